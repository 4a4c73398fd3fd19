/*
 * Tests of Value, a dynamic value with null, bool, integer, double, string, list and map kinds.
 * Parsing JSON keeps integers apart from doubles. Numbers compare by numeric value across kinds.
 * Integer reads truncate and clamp. Round trips through JSON text keep the structure. Serialising
 * never fails on non-finite numbers or invalid text. Parsing refuses malformed or very deep input.
 * Missing members read as null, and truthiness has fixed rules per kind.
 */
#include "platform/core/Value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using platform::core::Value;

TEST(Value, RemembersTheKindOfEachNumber)
{
    // The kind follows the text. "12.0" and "1e3" are Double even though they are integral. An
    // integer literal too large for int64 becomes a Double instead of failing or wrapping.
    struct Case {
        const char* json;
        Value::Type type;
    } cases[] = {
        { "true", Value::Type::Bool },
        { "12", Value::Type::Integer },
        { "-12", Value::Type::Integer },
        { "12.0", Value::Type::Double },
        { "1e3", Value::Type::Double },
        { "18446744073709551615", Value::Type::Double },
        { "null", Value::Type::Null },
    };
    for (auto& c : cases) {
        auto v = Value::parseJSON(c.json);
        ASSERT_TRUE(v) << c.json;
        EXPECT_EQ(v->type(), c.type) << c.json;
    }
}

TEST(Value, NumbersCompareByNumericValue)
{
    // Bools compare as 1 and 0 against numbers. NaN never equals itself. A number never equals a
    // string, even one with the same digits. Strings compare by content. The two int64 cases
    // differ by one, so the comparison must keep full integer precision.
    struct Case {
        Value a, b;
        bool equal;
    } cases[] = {
        { 12, 12.0, true },
        { 12, 12.5, false },
        { true, 1, true },
        { false, 0.0, true },
        { int64_t(9007199254740993), int64_t(9007199254740993), true },
        { int64_t(9007199254740993), int64_t(9007199254740992), false },
        { std::nan(""), std::nan(""), false },
        { 12, "12", false },
        { "a", "a", true },
    };
    for (auto& c : cases)
        EXPECT_EQ(c.a.numericEquals(c.b), c.equal) << c.a.description() << " vs " << c.b.description();
}

TEST(Value, IntegerReadsTruncateAndSaturate)
{
    // Conversion truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. Values beyond the int64
    // range, infinity included, clamp to the limits. NaN gives 0. A string gives no integer at
    // all.
    EXPECT_EQ(Value(2.9).asInteger(), 2);
    EXPECT_EQ(Value(-2.9).asInteger(), -2);
    EXPECT_EQ(Value(1e300).asInteger(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(Value(-1e300).asInteger(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(Value(std::numeric_limits<double>::infinity()).asInteger(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(Value(std::nan("")).asInteger(), 0);
    EXPECT_FALSE(Value("3").asInteger());
}

TEST(Value, JSONRoundTripKeepsStructure)
{
    // Nests a list inside a map and a map inside the list, with null and false entries, so the
    // round trip covers every container and scalar path.
    auto v = Value::map({ { "id", 7 }, { "pages", Value::list({ Value::map({ { "x", 0.25 } }), "s", nullptr, false }) } });
    auto text = v.toJSONString();
    auto back = Value::parseJSON(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
    // The text is compact, with no spaces, and 0.25 is written in its short form.
    EXPECT_EQ(text, R"({"id":7,"pages":[{"x":0.25},"s",null,false]})");
}

TEST(Value, NonFiniteDoublesAndInvalidTextStillSerialise)
{
    // Infinity and NaN serialise as null. Each invalid byte of the string is replaced by the same
    // three-byte sequence instead of making serialisation fail.
    auto v = Value::list({ std::numeric_limits<double>::infinity(), std::nan(""), std::string("\xff\xfe") });
    EXPECT_EQ(v.toJSONString(), "[null,null,\"\xEF\xBF\xBD\xEF\xBF\xBD\"]");
}

TEST(Value, ParseRefusesMalformedAndOverlyDeepText)
{
    EXPECT_FALSE(Value::parseJSON("{"));
    EXPECT_FALSE(Value::parseJSON("[1,]"));
    EXPECT_FALSE(Value::parseJSON(""));
    // Nesting 100000 deep is refused while 100 deep parses, so a depth limit lies between the two.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_FALSE(Value::parseJSON(deep));
    std::string fine(100, '[');
    fine += std::string(100, ']');
    EXPECT_TRUE(Value::parseJSON(fine));
}

TEST(Value, MissingMembersReadAsNull)
{
    // operator[] gives null both for a missing key and for a non-map value. find returns nullptr
    // for a missing key.
    auto v = Value::map({ { "a", 1 } });
    EXPECT_EQ(v["a"], Value(1));
    EXPECT_TRUE(v["b"].isNull());
    EXPECT_TRUE(Value(3)["a"].isNull());
    EXPECT_EQ(v.find("b"), nullptr);
}

TEST(Value, TruthFollowsTheScript)
{
    // Null, false, zero, NaN and the empty string are false. The string "0", negative numbers, and
    // empty lists and maps are true.
    struct Case {
        Value v;
        bool truth;
    } cases[] = {
        { nullptr, false }, { false, false }, { 0, false }, { 0.0, false }, { std::nan(""), false }, { "", false },
        { true, true }, { -1, true }, { 0.5, true }, { "0", true }, { Value::List {}, true }, { Value::Map {}, true },
    };
    for (auto& c : cases)
        EXPECT_EQ(c.v.truthy(), c.truth) << c.v.description();
}
