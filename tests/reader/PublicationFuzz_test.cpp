// Random publication descriptions: deep nesting, NaN, infinities, huge numbers, booleans
// and strings where numbers belong, junk elements. The model must never crash and must
// keep its invariants.

#include "platform/core/Log.h"
#include "platform/core/Value.h"
#include "reader/NVPublication.h"
#include "ValuePrinting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace nv;
using platform::core::Value;

namespace {

// Builds random description values from one seeded mt19937_64. Every draw goes through uniform or
// integer, so a seed always reproduces the same descriptions.
class DescriptionGenerator {
public:
    explicit DescriptionGenerator(uint64_t seed) : m_random(seed) { }

    // Counts the overlays built valid that end up in the description's page list.
    Value publication(int& validOverlays)
    {
        Value::Map map;
        // The id is present 90% of the time, and an integer in 70% of those. Otherwise it is a
        // random scalar: null, boolean, number or string.
        if (chance(0.9))
            map["id"] = chance(0.7) ? Value(integer(-1000, 1000)) : scalar();
        if (chance(0.9)) {
            Value::List pages;
            int valid = 0;
            // Up to 12 elements, each a page map 80% of the time and an arbitrary value otherwise.
            // That value may itself be a map, which is why the test counts map elements rather
            // than built pages.
            int count = static_cast<int>(integer(0, 12));
            for (int i = 0; i < count; ++i)
                pages.push_back(chance(0.8) ? page(valid) : anyValue(0));
            // Valid overlays are added to the caller's count only when the list is actually
            // stored. A list replaced by junk never reaches the model.
            if (chance(0.95)) {
                map["pages"] = Value(std::move(pages));
                validOverlays += valid;
            } else {
                map["pages"] = anyValue(0);
            }
        }
        // try_emplace keeps an extra key from overwriting an id or page list already set.
        if (chance(0.2))
            map.try_emplace(text(), anyValue(0));
        return Value(std::move(map));
    }

private:
    // Each page field is present 80% of the time, and its value is usually of the right kind.
    Value page(int& validOverlays)
    {
        Value::Map map;
        if (chance(0.8))
            map["publicationPageId"] = chance(0.6) ? Value(integer(0, 500)) : scalar();
        if (chance(0.8))
            map["pdfPath"] = chance(0.8) ? Value(text()) : scalar();
        if (chance(0.8))
            map["imagePath"] = chance(0.8) ? Value(text()) : scalar();
        if (chance(0.8)) {
            Value::List overlays;
            int valid = 0;
            int count = static_cast<int>(integer(0, 6));
            for (int i = 0; i < count; ++i) {
                // 30% of overlays are built valid, 50% mangled and 20% arbitrary values.
                double roll = uniform();
                if (roll < 0.3) {
                    overlays.push_back(validOverlay());
                    ++valid;
                } else if (roll < 0.8) {
                    overlays.push_back(mangledOverlay());
                } else {
                    overlays.push_back(anyValue(0));
                }
            }
            // As in publication, the overlays count only when the list lands under its key.
            if (chance(0.9)) {
                map["enrichmentCoordinates"] = Value(std::move(overlays));
                validOverlays += valid;
            } else {
                map["enrichmentCoordinates"] = anyValue(0);
            }
        }
        return Value(std::move(map));
    }

    Value validOverlay()
    {
        // Draws a coordinate that passes validation: 10% the integer endpoints 0 or 1, otherwise a
        // double in [0, 1). The "s" prefix keeps the symbol path non-empty.
        auto inRange = [&] {
            double roll = uniform();
            if (roll < 0.1)
                return Value(integer(0, 1));
            return Value(uniform());
        };
        return Value::map({ { "symbolPath", Value("s" + text()) },
            { "xCoordinatePage", inRange() }, { "yCoordinatePage", inRange() },
            { "xCoordinateAlignment", inRange() }, { "yCoordinateAlignment", inRange() } });
    }

    // Each key is dropped 10% of the time or given a random number or scalar. The symbol path is
    // then often rewritten to text or an empty string, so some mangled overlays still turn out
    // valid.
    Value mangledOverlay()
    {
        Value::Map map;
        for (const char* key : { "symbolPath", "xCoordinatePage", "yCoordinatePage", "xCoordinateAlignment", "yCoordinateAlignment" }) {
            if (chance(0.9))
                map[key] = chance(0.5) ? number() : scalar();
        }
        if (chance(0.7))
            map["symbolPath"] = chance(0.8) ? Value(text()) : Value("");
        return Value(std::move(map));
    }

    Value number()
    {
        // Edge values for double and single precision: NaN, infinities, magnitudes around the
        // single-precision limit, values a hair above 1, the smallest denormal and negative zero.
        const double specials[] = {
            std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(), 1e300, -1e300, 3.5e38, 3.4028235e38,
            std::numeric_limits<double>::denorm_min(), -0.0, 1.0000001, 1.00000003, -1e-45, 0.0, 1.0,
        };
        double roll = uniform();
        // 30% a special value, 20% a raw 64-bit integer, 10% a boolean and 40% a double in [-2,
        // 2).
        if (roll < 0.3)
            return Value(specials[integer(0, std::size(specials) - 1)]);
        if (roll < 0.5)
            return Value(static_cast<int64_t>(m_random()));
        if (roll < 0.6)
            return Value(chance(0.5));
        return Value(uniform() * 4 - 2);
    }

    Value scalar()
    {
        // Picks uniformly among null, boolean, number, a numeric-looking string and random text.
        switch (integer(0, 4)) {
        case 0: return Value();
        case 1: return Value(chance(0.5));
        case 2: return number();
        case 3: return Value(std::to_string(uniform()));
        default: return Value(text());
        }
    }

    Value anyValue(int depth)
    {
        // Nesting is capped past depth 10, and each level is a scalar 45% of the time, so the
        // recursion stays shallow.
        if (depth > 10 || chance(0.45))
            return scalar();
        Value::List list;
        Value::Map map;
        bool asList = chance(0.5);
        int count = static_cast<int>(integer(0, 4));
        for (int i = 0; i < count; ++i) {
            if (asList)
                list.push_back(anyValue(depth + 1));
            else
                map[text()] = anyValue(depth + 1);
        }
        return asList ? Value(std::move(list)) : Value(std::move(map));
    }

    std::string text()
    {
        // Sometimes a fixed key, including names the model reads, an empty string and a few odd
        // strings; otherwise random bytes.
        static const char* const keys[] = { "id", "pages", "symbolPath", "pdfPath", "x", "", "\xc3\xa9\"\\", "0.5" };
        if (chance(0.3))
            return keys[integer(0, std::size(keys) - 1)];
        std::string out;
        int length = static_cast<int>(integer(1, 8));
        for (int i = 0; i < length; ++i)
            out.push_back(static_cast<char>(integer(1, 255)));
        return out;
    }

    bool chance(double p) { return uniform() < p; }
    double uniform() { return std::uniform_real_distribution<double>(0, 1)(m_random); }
    // uniform_int_distribution includes both ends, so integer(0, 4) yields five values.
    int64_t integer(int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(m_random); }

    std::mt19937_64 m_random;
};

// The same number of the same kind; NaN counts as itself.
bool sameNumber(const Value& a, const Value& b)
{
    // Requires the same kind, then equal values, or NaN on both sides, since NaN never compares
    // equal to itself.
    if (a.type() != b.type())
        return false;
    auto x = a.asDouble();
    auto y = b.asDouble();
    return a == b || (x && y && std::isnan(*x) && std::isnan(*y));
}

bool inUnitRange(double x)
{
    // Inclusive range [0, 1], with NaN counted as out of range.
    return !std::isnan(x) && x >= 0 && x <= 1;
}

}

TEST(PublicationFuzz, RandomDescriptionsKeepTheModelsInvariants)
{
    // Rejected overlays are logged, so stderr logging is off for the 3000 rounds and turned back
    // on at the end.
    platform::core::setLogToStderr(false);
    // A fixed seed gives the same descriptions on every run, so any failure can be reproduced.
    DescriptionGenerator generator(0x5eed'2026);
    int publications = 0;
    int keptOverlays = 0;
    for (int round = 0; round < 3000; ++round) {
        int validOverlays = 0;
        Value description = generator.publication(validOverlays);
        auto publication = NVPublication::initWithDictionary(description);
        ASSERT_TRUE(publication);

        const Value& id = description["id"];
        // The model keeps pages and id only when pages is a list and id is an integer or double.
        // Otherwise both accessors are empty and the count is 0.
        const bool usable = description["pages"].isList() && (id.isInteger() || id.isDouble());
        ASSERT_EQ(publication->replicaPages().has_value(), usable) << description.description();
        ASSERT_EQ(publication->publicationId().has_value(), usable);
        if (!usable) {
            ASSERT_EQ(publication->pageCount(), 0);
            continue;
        }
        ++publications;
        EXPECT_TRUE(sameNumber(*publication->publicationId(), id)) << id.description();

        // Only map elements become pages; every other element is skipped.
        int64_t mapElements = 0;
        for (const Value& element : *description["pages"].asList())
            mapElements += element.isMap();
        ASSERT_EQ(publication->pageCount(), mapElements);

        int pageOverlays = 0;
        for (const auto& page : *publication->replicaPages()) {
            ASSERT_TRUE(page);
            // A page id, when kept, is numeric.
            if (page->pageID()) {
                EXPECT_TRUE(page->pageID()->isInteger() || page->pageID()->isDouble());
            }
            for (const auto& enrichment : page->enrichments()) {
                ASSERT_TRUE(enrichment);
                EXPECT_FALSE(enrichment->symbolPath().empty());
                EXPECT_TRUE(inUnitRange(enrichment->xCoordinatePage()));
                EXPECT_TRUE(inUnitRange(enrichment->yCoordinatePage()));
                EXPECT_TRUE(inUnitRange(enrichment->xCoordinateAlignment()));
                EXPECT_TRUE(inUnitRange(enrichment->yCoordinateAlignment()));
                // Stored at single precision.
                EXPECT_EQ(enrichment->xCoordinatePage(), static_cast<double>(static_cast<float>(enrichment->xCoordinatePage())));
                ++pageOverlays;
            }
        }
        // Every overlay built valid is kept; a mangled one may happen to be valid too.
        EXPECT_GE(pageOverlays, validOverlays);
        keptOverlays += pageOverlays;
    }
    platform::core::setLogToStderr(true);
    // The generator must actually exercise the interesting paths.
    EXPECT_GT(publications, 1000);
    EXPECT_GT(keptOverlays, 1000);
}
