/*
 * Unit tests for the reader's model built from parsed descriptions. NVPublication keeps its id and
 * pages only when the id is numeric and the pages form a list. NVReplicaPage reads each field on
 * its own. NVEnrichment validates an overlay in a fixed order: property kinds, then symbol path,
 * then page coordinates, then alignment. It logs only the first failing step and stores
 * coordinates at single precision. NVVisibleArea stamps each measurement from the installed clock,
 * and newestAreaPerPage must order by monotonic time even when the wall clock is set back.
 */
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/Value.h"
#include "reader/NVEnrichment.h"
#include "reader/NVPublication.h"
#include "reader/NVReplicaPage.h"
#include "reader/NVVisibleArea.h"
#include "reader/VisibleAreaMath.h"
#include "ValuePrinting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace nv;
using platform::core::LogCapture;
using platform::core::LogLevel;
using platform::core::Value;

namespace {

// A parse failure fails the current test but returns a null Value, so the remaining cases still
// run.
Value json(std::string_view text)
{
    auto value = Value::parseJSON(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(Value());
}

// Rounds through float to get the value the model stores, e.g. 0.3 becomes 0.30000001192092896.
double single(double x)
{
    return static_cast<double>(static_cast<float>(x));
}

// Builds an overlay map with all five keys the validator reads.
Value overlay(std::string symbolPath, Value xPage, Value yPage, Value xAlignment, Value yAlignment)
{
    return Value::map({ { "symbolPath", Value(std::move(symbolPath)) },
        { "xCoordinatePage", std::move(xPage) },
        { "yCoordinatePage", std::move(yPage) },
        { "xCoordinateAlignment", std::move(xAlignment) },
        { "yCoordinateAlignment", std::move(yAlignment) } });
}

// Takes the map by value and returns an edited copy, so shared bases like validOverlay stay
// intact. Callers pass maps only, since asMap is dereferenced unchecked.
Value with(Value map, const std::string& key, Value value)
{
    (*map.asMap())[key] = std::move(value);
    return map;
}

Value without(Value map, const std::string& key)
{
    map.asMap()->erase(key);
    return map;
}

// All coordinates 0.5 and a non-empty path pass every validation step; cases derive from it by
// changing one key.
const Value validOverlay = overlay("symbol.png", 0.5, 0.5, 0.5, 0.5);

class QuietLog : public ::testing::Test {
protected:
    // Turns off stderr output for the test's lifetime. LogCapture still records entries, as the
    // enrichment test relies on.
    QuietLog() { platform::core::setLogToStderr(false); }
    ~QuietLog() override { platform::core::setLogToStderr(true); }
};

}

// --- Publication ---

struct PublicationCase {
    const char* name;
    const char* description;
    // Expected id, or nullopt when the description is rejected.
    std::optional<Value> id;
    std::optional<std::vector<int64_t>> pageIds; // absent: no page list
};

// The id must be an integer or double, and the pages must be a list. If either fails, both
// accessors are empty and the count is 0. Inside a kept list, non-map elements are skipped and the
// remaining pages keep their order.
TEST(NVPublication, BuildsFromDescription)
{
    const PublicationCase cases[] = {
        { "pages without id", R"({"pages": [{"publicationPageId": 1}]})", std::nullopt, std::nullopt },
        { "string id", R"({"id": "12", "pages": [{"publicationPageId": 1}]})", std::nullopt, std::nullopt },
        { "boolean id", R"({"id": true, "pages": [{"publicationPageId": 1}]})", std::nullopt, std::nullopt },
        { "null id", R"({"id": null, "pages": []})", std::nullopt, std::nullopt },
        { "id without pages", R"({"id": 12})", std::nullopt, std::nullopt },
        { "pages as dictionary", R"({"id": 12, "pages": {"0": {}}})", std::nullopt, std::nullopt },
        { "pages as string", R"({"id": 12, "pages": "[]"})", std::nullopt, std::nullopt },
        { "not a dictionary", R"([{"id": 12, "pages": []}])", std::nullopt, std::nullopt },
        { "null", "null", std::nullopt, std::nullopt },
        { "empty pages", R"({"id": 12, "pages": []})", Value(12), std::vector<int64_t> {} },
        { "non-dictionary elements skipped", R"({"id": 3, "pages": [{"publicationPageId": 10}, 5, {"publicationPageId": 11}]})",
            Value(3), std::vector<int64_t> { 10, 11 } },
        { "every kind of junk element", R"({"id": 3, "pages": [null, [], "p", true, 1.5, {"publicationPageId": 20}]})",
            Value(3), std::vector<int64_t> { 20 } },
        { "fractional id", R"({"id": 12.5, "pages": [{"publicationPageId": 1}]})", Value(12.5), std::vector<int64_t> { 1 } },
        { "negative id", R"({"id": -4, "pages": []})", Value(-4), std::vector<int64_t> {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto publication = NVPublication::initWithDictionary(json(c.description));
        ASSERT_TRUE(publication);
        ASSERT_EQ(publication->publicationId().has_value(), c.id.has_value());
        if (c.id) {
            EXPECT_EQ(*publication->publicationId(), *c.id); // same kind and value
        }
        ASSERT_EQ(publication->replicaPages().has_value(), c.pageIds.has_value());
        if (!c.pageIds) {
            EXPECT_EQ(publication->pageCount(), 0);
            continue;
        }
        // Page order follows the description's order, with skipped elements closing the gap.
        ASSERT_EQ(publication->pageCount(), static_cast<int64_t>(c.pageIds->size()));
        for (size_t i = 0; i < c.pageIds->size(); ++i)
            EXPECT_EQ(*(*publication->replicaPages())[i]->pageID(), Value((*c.pageIds)[i]));
    }
}

// Without a description, both optionals are empty and the count is 0.
TEST(NVPublication, PlainConstructionIsEmpty)
{
    NVPublication publication;
    EXPECT_FALSE(publication.publicationId());
    EXPECT_FALSE(publication.replicaPages());
    EXPECT_EQ(publication.pageCount(), 0);
}

TEST(NVPublication, IdentifiersKeepTheScriptsNumberKind)
{
    // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so it shows whether
    // integer ids are kept as integers.
    auto publication = NVPublication::initWithDictionary(json(R"({"id": 7.0, "pages": [{"publicationPageId": 9007199254740993}, {"publicationPageId": 0.1}]})"));
    ASSERT_EQ(publication->pageCount(), 2);
    EXPECT_TRUE(publication->publicationId()->isDouble());
    auto& pages = *publication->replicaPages();
    // Held as given, so a 64-bit integer is not rounded to a double on its way back.
    EXPECT_EQ(pages[0]->pageID()->asInteger(), 9007199254740993);
    EXPECT_TRUE(pages[0]->pageID()->isInteger());
    EXPECT_EQ(pages[1]->pageID()->asDouble(), 0.1);
    // Whole identifiers compare by numeric value whatever the kind.
    EXPECT_TRUE(publication->publicationId()->numericEquals(Value(7)));
}

// --- Page ---

struct PageCase {
    const char* name;
    Value description;
    // Expected identifier, or nullopt when it is missing or not numeric.
    std::optional<Value> pageID;
    std::optional<std::string> pdfPath;
    std::optional<std::string> imagePath;
    // Symbol paths of the kept overlays, in description order.
    std::vector<std::string> overlaySymbols;
};

// A bad field never discards the others. Paths must be strings, and empty strings are kept.
// Overlays must be a list, from which non-maps and invalid overlays are dropped while order is
// kept.
TEST(NVReplicaPage, BuildsEachFieldOnItsOwn)
{
    const Value overlayA = with(validOverlay, "symbolPath", "a.png");
    const Value overlayB = with(validOverlay, "symbolPath", "b.png");
    // badOverlay fails only the page-coordinate step, with 1.001 above 1.
    const Value badOverlay = with(with(validOverlay, "symbolPath", "bad.png"), "xCoordinatePage", 1.001);
    const PageCase cases[] = {
        { "all fields",
            Value::map({ { "publicationPageId", 7 }, { "pdfPath", "p.pdf" }, { "imagePath", "p.jpg" }, { "enrichmentCoordinates", Value::list({ overlayA }) } }),
            Value(7), "p.pdf", "p.jpg", { "a.png" } },
        { "string identifier keeps the rest",
            Value::map({ { "publicationPageId", "7" }, { "pdfPath", "p.pdf" }, { "imagePath", "p.jpg" }, { "enrichmentCoordinates", Value::list({ overlayA }) } }),
            std::nullopt, "p.pdf", "p.jpg", { "a.png" } },
        { "boolean identifier", Value::map({ { "publicationPageId", true } }), std::nullopt, std::nullopt, std::nullopt, {} },
        { "fractional identifier", Value::map({ { "publicationPageId", 7.5 } }), Value(7.5), std::nullopt, std::nullopt, {} },
        { "no paths", Value::map({ { "publicationPageId", 1 } }), Value(1), std::nullopt, std::nullopt, {} },
        { "empty paths are kept", Value::map({ { "pdfPath", "" }, { "imagePath", "" } }), std::nullopt, "", "", {} },
        { "paths of other kinds", Value::map({ { "pdfPath", 3 }, { "imagePath", Value() } }), std::nullopt, std::nullopt, std::nullopt, {} },
        { "overlays as dictionary", Value::map({ { "enrichmentCoordinates", Value::map({ { "0", overlayA } }) } }),
            std::nullopt, std::nullopt, std::nullopt, {} },
        { "non-dictionary overlay skipped", Value::map({ { "enrichmentCoordinates", Value::list({ overlayA, "x", overlayB }) } }),
            std::nullopt, std::nullopt, std::nullopt, { "a.png", "b.png" } },
        { "invalid overlay left out", Value::map({ { "enrichmentCoordinates", Value::list({ overlayA, badOverlay, overlayB }) } }),
            std::nullopt, std::nullopt, std::nullopt, { "a.png", "b.png" } },
        { "not a dictionary", Value::list({ 1, 2 }), std::nullopt, std::nullopt, std::nullopt, {} },
    };
    // The invalid overlay logs, so stderr output is off while the cases run.
    platform::core::setLogToStderr(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = NVReplicaPage::initWithDictionary(c.description);
        ASSERT_TRUE(page);
        // Compares optional Values, so an absent id and a present one never match.
        EXPECT_EQ(page->pageID(), c.pageID);
        EXPECT_EQ(page->PDFPath(), c.pdfPath);
        EXPECT_EQ(page->imagePath(), c.imagePath);
        std::vector<std::string> symbols;
        for (auto& enrichment : page->enrichments())
            symbols.push_back(enrichment->symbolPath());
        EXPECT_EQ(symbols, c.overlaySymbols);
    }
    platform::core::setLogToStderr(true);
}

// --- Overlay ---

struct OverlayCase {
    const char* name;
    Value description;
    const char* rejection; // null when valid
};

using NVEnrichmentTest = QuietLog;

// Every rejection must produce exactly one Info entry: the step's prefix followed by the whole
// input's description. A valid overlay logs nothing. initWithDictionary returns null exactly when
// the check fails.
TEST_F(NVEnrichmentTest, ValidatesInOrderAndLogsTheFailingStep)
{
    // The four message prefixes, one per validation step in the order they run.
    constexpr const char* kind = "Unexpected enrichment property class. Raw values: ";
    constexpr const char* symbol = "Invalid enrichment symbol path. Raw values: ";
    constexpr const char* page = "Invalid enrichment page coordinate. Raw values: ";
    constexpr const char* alignment = "Invalid enrichment alignment coordinate. Raw values: ";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // Integers 0 and 1 and -0.0 are accepted, and 1.00000003 passes because it reads as 1 at
    // single precision. A nonexistent file path passes. Values beyond the float range fail the
    // coordinate step, while wrong kinds or missing keys fail the first step.
    const OverlayCase cases[] = {
        { "all halves", validOverlay, nullptr },
        { "page corner 0, 1", overlay("s", 0, 1, 0.5, 0.5), nullptr },
        { "alignment corner 1, 0", overlay("s", 0.5, 0.5, 1, 0), nullptr },
        { "negative zero", overlay("s", -0.0, 0.5, 0.5, -0.0), nullptr },
        { "1.00000003 reads as 1", overlay("s", 1.00000003, 1.00000003, 1.00000003, 1.00000003), nullptr },
        { "missing file stays", overlay("/no/such/dir/symbol.png", 0.5, 0.5, 0.5, 0.5), nullptr },
        { "page x 1.001", with(validOverlay, "xCoordinatePage", 1.001), page },
        { "page y -0.1", with(validOverlay, "yCoordinatePage", -0.1), page },
        { "page x 2 as integer", with(validOverlay, "xCoordinatePage", 2), page },
        { "page x NaN", with(validOverlay, "xCoordinatePage", nan), page },
        { "page y infinity", with(validOverlay, "yCoordinatePage", inf), page },
        { "page x minus infinity", with(validOverlay, "xCoordinatePage", -inf), page },
        { "page x beyond float range", with(validOverlay, "xCoordinatePage", 1e300), page },
        { "page y beyond float range, negative", with(validOverlay, "yCoordinatePage", -1e300), page },
        { "alignment x 1.001", with(validOverlay, "xCoordinateAlignment", 1.001), alignment },
        { "alignment y -0.1", with(validOverlay, "yCoordinateAlignment", -0.1), alignment },
        { "alignment y NaN", with(validOverlay, "yCoordinateAlignment", nan), alignment },
        { "coordinate as string", with(validOverlay, "xCoordinatePage", "0.5"), kind },
        { "coordinate as boolean", with(validOverlay, "yCoordinatePage", true), kind },
        { "coordinate as null", with(validOverlay, "xCoordinateAlignment", Value()), kind },
        { "missing alignment y", without(validOverlay, "yCoordinateAlignment"), kind },
        { "missing symbol path", without(validOverlay, "symbolPath"), kind },
        { "symbol path as number", with(validOverlay, "symbolPath", 5), kind },
        { "empty symbol path", with(validOverlay, "symbolPath", ""), symbol },
        // Order of the steps: the first failure is the one reported.
        { "empty path and bad kind", with(with(validOverlay, "symbolPath", ""), "xCoordinatePage", "x"), kind },
        { "empty path and bad page", with(with(validOverlay, "symbolPath", ""), "xCoordinatePage", 2.0), symbol },
        { "bad page and bad alignment", with(with(validOverlay, "xCoordinatePage", 2.0), "xCoordinateAlignment", 2.0), page },
        { "not a dictionary", Value::list({ validOverlay }), kind },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture per case, so each case sees only its own log entries.
        LogCapture log;
        EXPECT_EQ(NVEnrichment::isValidEnrichmentDictionary(c.description), c.rejection == nullptr);
        if (c.rejection) {
            auto entries = log.entries();
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].first, LogLevel::Info);
            // The expected text is the prefix plus the description() of the entire input value.
            EXPECT_EQ(entries[0].second, c.rejection + c.description.description());
        } else {
            EXPECT_TRUE(log.entries().empty());
        }
        // Construction must follow the same rule as the standalone check.
        EXPECT_EQ(NVEnrichment::initWithDictionary(c.description) != nullptr, c.rejection == nullptr);
    }
}

// 0.3 stores as its nearest float, 0.30000001192092896, and 1.00000003 stores as exactly 1.0.
// Integer inputs store as 0.0 and 1.0.
TEST(NVEnrichment, StoresCoordinatesAtSinglePrecision)
{
    auto enrichment = NVEnrichment::initWithDictionary(overlay("overlay.png", 0.3, 0.1, 0.7, 1.00000003));
    ASSERT_TRUE(enrichment);
    EXPECT_EQ(enrichment->symbolPath(), "overlay.png");
    EXPECT_EQ(enrichment->xCoordinatePage(), 0.30000001192092896);
    EXPECT_EQ(enrichment->yCoordinatePage(), single(0.1));
    EXPECT_EQ(enrichment->xCoordinateAlignment(), single(0.7));
    EXPECT_EQ(enrichment->yCoordinateAlignment(), 1.0);

    auto integers = NVEnrichment::initWithDictionary(overlay("i.png", 0, 1, 1, 0));
    ASSERT_TRUE(integers);
    EXPECT_EQ(integers->xCoordinatePage(), 0.0);
    EXPECT_EQ(integers->yCoordinatePage(), 1.0);
}

// Changing the description after construction leaves the stored symbol path as it was.
TEST(NVEnrichment, CopiesTheSymbolPath)
{
    Value description = validOverlay;
    auto enrichment = NVEnrichment::initWithDictionary(description);
    (*description.asMap())["symbolPath"] = "changed.png";
    EXPECT_EQ(enrichment->symbolPath(), "symbol.png");
}

// Both values must lie in [0, 1] inclusive. -0.0 is accepted. The next double above 1, any
// negative value down to the smallest denormal, NaN and infinities are rejected.
TEST(NVEnrichment, IsValidCoordinate)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x, y;
        bool valid;
    };
    const Case cases[] = {
        { 0, 0, true }, { 1, 1, true }, { 0, 1, true }, { 0.5, 0.25, true }, { -0.0, -0.0, true },
        { std::nextafter(1.0, 2.0), 0, false }, { 0, std::nextafter(1.0, 2.0), false },
        { -std::numeric_limits<double>::denorm_min(), 0, false }, { 0, -0.1, false },
        { nan, 0.5, false }, { 0.5, nan, false }, { nan, nan, false },
        { inf, 0.5, false }, { 0.5, -inf, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(NVEnrichment::isValidCoordinate(c.x, c.y), c.valid) << c.x << ", " << c.y;
}

// --- Visible area ---

TEST(NVVisibleArea, KeepsItsFieldsAndTakesTheDateFromTheClock)
{
    // The scoped virtual clock is installed for the test, so every date can be compared with
    // clock->now() exactly.
    platform::core::ScopedVirtualClock clock;
    auto first = NVVisibleArea::init({ 0.1, 0.2, 0.5, 0.75 }, 0.6, Value(7));
    // Rectangle, percentage and page id are kept as given, including the id's integer or double
    // kind.
    EXPECT_EQ(first->visibleRect(), (FractionRect { 0.1, 0.2, 0.5, 0.75 }));
    EXPECT_EQ(first->percentageInView(), 0.6);
    EXPECT_EQ(first->pageId(), Value(7));
    EXPECT_TRUE(first->pageId().isInteger());
    EXPECT_EQ(first->date(), clock->now());

    auto second = NVVisibleArea::init({ 0, 0, 1, 1 }, 1, Value(8.0));
    // Without advancing the clock, a later measurement is never dated earlier.
    EXPECT_LE(first->date(), second->date());
    EXPECT_TRUE(second->pageId().isDouble());

    clock->advance(platform::core::seconds(1.5));
    auto third = NVVisibleArea::init({ 0, 0, 1, 1 }, 1, Value(8));
    // Advancing 1.5 s moves the next date by exactly 1500 ms.
    EXPECT_EQ(third->date() - second->date(), std::chrono::milliseconds(1500));
}

namespace {

// The virtual clock with a wall time that can be set back, as an administrator or a time
// server may do, while the monotonic time goes on.
class WallSteppingClock final : public platform::core::Clock {
public:
    // Passes monotonic time and scheduling straight to the base clock and adds an adjustable
    // offset to wall time alone.
    explicit WallSteppingClock(std::shared_ptr<platform::core::VirtualClock> base) : m_base(std::move(base)) { }
    platform::core::TimePoint now() const override { return m_base->now(); }
    platform::core::WallTime wallNow() const override { return m_base->wallNow() + m_wallOffset; }
    uint64_t schedule(platform::core::TimePoint deadline, std::weak_ptr<platform::core::Queue> queue, platform::core::Task task) override
    {
        return m_base->schedule(deadline, std::move(queue), std::move(task));
    }
    void cancel(uint64_t id) override { m_base->cancel(id); }
    // Moves only the wall time; now() and scheduled deadlines are untouched.
    void stepWallClock(platform::core::Duration by) { m_wallOffset += by; }

private:
    std::shared_ptr<platform::core::VirtualClock> m_base;
    platform::core::Duration m_wallOffset { };
};

}

// The newer measurement is taken after the wall clock was set back an hour and the monotonic clock
// advanced 0.25 s. Its wall time is therefore earlier but its monotonic time later. Both share
// page 7, so exactly one survives, and it must be the newer in either input order.
TEST(NVVisibleArea, AWallClockSetBackDoesNotLetAnOlderMeasurementWin)
{
    auto base = std::make_shared<platform::core::VirtualClock>();
    auto clock = std::make_shared<WallSteppingClock>(base);
    // The installed clock is saved so it can be put back at the end of the test.
    auto previous = platform::core::clockPtr();
    platform::core::setClock(clock);

    auto older = NVVisibleArea::init({ 0, 0, 1, 0.5 }, 1, Value(7));
    clock->stepWallClock(-std::chrono::hours(1));
    base->advance(platform::core::seconds(0.25));
    auto newer = NVVisibleArea::init({ 0, 0.5, 1, 0.5 }, 1, Value(7));
    auto newest = nv::newestAreaPerPage({ older, newer });
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest.front(), newer);
    newest = nv::newestAreaPerPage({ newer, older });
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest.front(), newer);

    platform::core::setClock(previous);
}
