// The typed reader of stored JSON: defaults for what is missing, the first member that does
// not fit named, and never an exception.

#include "platform/core/JsonReader.h"

#include <gtest/gtest.h>

#include <functional>

using platform::core::JsonReader;

namespace {

// nlohmann's parse throws on malformed text, so every fixture here must be well formed for the
// reader's own failures to be what is tested.
nlohmann::json parse(const char* text) { return nlohmann::json::parse(text); }

}

TEST(JsonReader, ReadsFittingMembersAndDefaultsMissingOnes)
{
    // "big" is UINT64_MAX, which fits unsignedInteger; "absent" is null, which optionalText treats
    // like a missing member.
    auto json = parse(R"({"text":"t","flag":true,"count":-3,"big":18446744073709551615,"real":1.5,"map":{"a":"b"},
        "list":["x","y"],"nested":{"inner":7},"absent":null})");
    JsonReader reader(json);
    EXPECT_EQ(reader.text("text"), "t");
    EXPECT_EQ(reader.text("missing", "fallback"), "fallback");
    EXPECT_TRUE(reader.flag("flag", false));
    EXPECT_EQ(reader.integer("count", 0), -3);
    EXPECT_EQ(reader.unsignedInteger("big", 0), UINT64_MAX);
    EXPECT_EQ(reader.number("real", 0), 1.5);
    // An integer member also reads as a number, converted to double.
    EXPECT_EQ(reader.number("count", 0), -3.0);
    EXPECT_EQ(reader.textMap("map"), (std::map<std::string, std::string> { { "a", "b" } }));
    EXPECT_EQ(reader.texts("list"), (std::vector<std::string> { "x", "y" }));
    EXPECT_EQ(reader.object("nested").integer("inner", 0), 7);
    EXPECT_EQ(reader.optionalText("absent"), std::nullopt);
    EXPECT_EQ(reader.optionalText("missing"), std::nullopt);
    // require records nothing here because both names are present; a missing one becomes the
    // problem, as a case below shows.
    reader.require({ "text", "flag" });
    EXPECT_TRUE(reader.fits()) << reader.problem();
}

TEST(JsonReader, NamesTheFirstMemberThatDoesNotFit)
{
    struct Case {
        const char* name;
        const char* json;
        std::function<void(const JsonReader&)> read;
        const char* problem;
    };
    // Each case does a read that fails and gives the path the reader must report: "(record)" when
    // the root is not an object, a dotted path through nested objects, and a bracketed index for
    // list elements. The failing read returns its default, an empty map, or the texts that did
    // fit, and only the first failure is kept.
    const Case cases[] = {
        { "not an object", "[1]", [](const JsonReader& r) { r.text("a"); }, "(record)" },
        { "text of another type", R"({"a":1})", [](const JsonReader& r) { EXPECT_EQ(r.text("a", "d"), "d"); }, "a" },
        { "a flag that is a number", R"({"a":1})", [](const JsonReader& r) { EXPECT_FALSE(r.flag("a", false)); }, "a" },
        { "an integer out of range", R"({"a":1000})", [](const JsonReader& r) { EXPECT_EQ(r.integer("a", 5, 0, 999), 5); }, "a" },
        { "an integer below range", R"({"a":-2})", [](const JsonReader& r) { EXPECT_EQ(r.integer("a", 5, -1), 5); }, "a" },
        { "a fraction for an integer", R"({"a":1.5})", [](const JsonReader& r) { EXPECT_EQ(r.integer("a", 5), 5); }, "a" },
        { "a negative unsigned", R"({"a":-1})", [](const JsonReader& r) { EXPECT_EQ(r.unsignedInteger("a", 5), 5u); }, "a" },
        { "a map with a number", R"({"m":{"k":1}})", [](const JsonReader& r) { EXPECT_TRUE(r.textMap("m").empty()); }, "m.k" },
        { "a list with a number keeps the texts", R"({"l":["a",2,"c"]})",
            [](const JsonReader& r) { EXPECT_EQ(r.texts("l"), (std::vector<std::string> { "a", "c" })); }, "l[1]" },
        { "nested path", R"({"o":{"p":{"q":false}}})", [](const JsonReader& r) { r.object("o").object("p").text("q"); }, "o.p.q" },
        { "a required member missing", R"({"a":"x"})", [](const JsonReader& r) { r.require({ "a", "b", "c" }); }, "b" },
        { "the first problem is kept", R"({"a":1,"b":2})", [](const JsonReader& r) { r.text("a"); r.text("b"); }, "a" },
        { "an element that is not an object spoils the list", R"({"l":[{},3]})",
            [](const JsonReader& r) { EXPECT_TRUE(r.objects("l").empty()); }, "l[1]" },
        { "an optional text of another type", R"({"a":[]})", [](const JsonReader& r) { EXPECT_EQ(r.optionalText("a"), std::nullopt); }, "a" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto json = parse(c.json);
        JsonReader reader(json);
        // The read goes through a const reference, so recording a problem must work on a const
        // reader.
        c.read(reader);
        EXPECT_FALSE(reader.fits());
        EXPECT_EQ(reader.problem(), c.problem);
    }
}

TEST(JsonReader, ElementsReadAloneFitOrFailEachOnTheirOwn)
{
    auto json = parse(R"({"records":[{"id":1},{"id":"two"},7,{"id":4}]})");
    JsonReader reader(json);
    // With true each element gets its own reader: a bad element gives a reader already marked with
    // its problem, such as "records[2]" for the 7, instead of spoiling the parent.
    auto records = reader.objects("records", true);
    ASSERT_EQ(records.size(), 4u);
    std::vector<uint64_t> good;
    std::vector<std::string> bad;
    for (const auto& record : records) {
        // Reading "two" as unsigned fails only that record's reader, whose problem path carries
        // the element index.
        auto id = record.unsignedInteger("id", 0);
        if (record.fits())
            good.push_back(id);
        else
            bad.push_back(record.problem());
    }
    EXPECT_EQ(good, (std::vector<uint64_t> { 1, 4 }));
    EXPECT_EQ(bad, (std::vector<std::string> { "records[1].id", "records[2]" }));
    EXPECT_TRUE(reader.fits()) << "the whole is not spoilt by one element";
}
