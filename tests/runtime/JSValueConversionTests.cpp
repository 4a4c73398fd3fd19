/*
 * Tests the two-way conversion between core Values and script values in a bare JavaScriptCore
 * global context. The fixture evaluates a snippet and converts its result with valueFromJS. It can
 * also convert a Value with valueToJS, store it as the global `v`, and evaluate a check script
 * against it. The tests cover integer versus double kinds, UTF-8 text with replacement characters,
 * the two string-creation routes and takeString, which script objects become lists or maps, and
 * errors reported for cycles, throwing getters and excessive nesting.
 */
#include "platform/runtime/JSValueConversion.h"

#include "platform/core/Strings.h"
#include "platform/runtime/EngineStrings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace runtime_test {
namespace {

using platform::core::Value;
namespace core = platform::core;
using namespace platform::runtime;

// A bare context: conversions need no bridge.
class JSValueConversionTest : public ::testing::Test {
protected:
    // The fixture owns the context: it is created for each test and released in the destructor.
    JSValueConversionTest() : ctx(JSGlobalContextCreate(nullptr)) { }
    ~JSValueConversionTest() override { JSGlobalContextRelease(ctx); }

    JSValueRef evaluate(const std::string& source)
    {
        JSValueRef exception = nullptr;
        // An exception fails the test but the value is still returned. The engine returns null in
        // that case.
        JSValueRef value = JSEvaluateScript(ctx, JSString(source), nullptr, nullptr, 1, &exception);
        EXPECT_FALSE(exception) << jsToString(ctx, exception);
        return value;
    }
    Value fromJS(const std::string& source)
    {
        auto value = valueFromJS(ctx, evaluate(source));
        EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.error().description);
        // When conversion fails, a default Value is returned so the test can go on with the
        // failure recorded.
        return value.valueOr(Value());
    }
    // Hands `value` to the script as `v` and evaluates `check` there.
    Value inScript(const Value& value, const std::string& check)
    {
        JSValueRef exception = nullptr;
        JSValueRef converted = valueToJS(ctx, value, &exception);
        EXPECT_FALSE(exception);
        setProperty(ctx, JSContextGetGlobalObject(ctx), "v", converted);
        return fromJS(check);
    }

    JSGlobalContextRef ctx;
};

// Integral numbers up to 2^53 in magnitude become Integer, and -0 becomes Integer 0. The value
// 2^53 + 2 is integral but past that bound, so it stays Double, as do 1e300 and Infinity.
TEST_F(JSValueConversionTest, NumbersKeepTheirKind)
{
    struct Case {
        const char* script;
        Value::Type type;
        double value;
    } cases[] = {
        { "1", Value::Type::Integer, 1 },
        { "-0", Value::Type::Integer, 0 },
        { "1.5", Value::Type::Double, 1.5 },
        { "2 ** 53", Value::Type::Integer, 9007199254740992.0 },
        { "-(2 ** 53)", Value::Type::Integer, -9007199254740992.0 },
        { "2 ** 53 + 2", Value::Type::Double, 9007199254740994.0 },
        { "1e300", Value::Type::Double, 1e300 },
        { "Infinity", Value::Type::Double, INFINITY },
    };
    for (auto& c : cases) {
        Value value = fromJS(c.script);
        EXPECT_EQ(value.type(), c.type) << c.script;
        EXPECT_EQ(*value.asDouble(), c.value) << c.script;
    }
    EXPECT_TRUE(std::isnan(*fromJS("NaN").asDouble()));
    // Going the other way, 2^40 held as an int64 arrives in the script as the exact number.
    EXPECT_EQ(inScript(Value(int64_t(1) << 40), "v === 2 ** 40"), Value(true));
    EXPECT_EQ(inScript(Value(NAN), "Number.isNaN(v)"), Value(true));
}

TEST_F(JSValueConversionTest, StringsCrossAsUTF8WithReplacementForBrokenText)
{
    EXPECT_EQ(fromJS("'é😀'"), Value("é😀"));
    // A lone surrogate, whether high or low, becomes U+FFFD, which is EF BF BD in UTF-8. An
    // embedded NUL is kept, so the string has 10 bytes.
    EXPECT_EQ(fromJS("'a\\uD800b'"), Value("a\xEF\xBF\xBD" "b"));
    EXPECT_EQ(fromJS("'\\uDE00'"), Value("\xEF\xBF\xBD"));
    EXPECT_EQ(fromJS("'nul\\0inside'"), Value(std::string("nul\0inside", 10)));
    EXPECT_EQ(inScript(Value("é😀"), "v.length === 3 && v.codePointAt(1) === 0x1F600"), Value(true));
    // The stray 0xFF and the truncated 0xC3 each become one U+FFFD, giving length 3.
    EXPECT_EQ(inScript(Value(std::string("x\xFF\xC3")), "[v.length, v.charCodeAt(1), v.charCodeAt(2)]"), Value::list({ 3, 0xFFFD, 0xFFFD }));
    // The three bytes of an encoded surrogate are not accepted as one character. Each byte becomes
    // its own U+FFFD.
    EXPECT_EQ(inScript(Value(std::string("\xED\xA0\x80", 3)), "[...v].map(c => c.charCodeAt(0))"), Value::list({ 0xFFFD, 0xFFFD, 0xFFFD }));
    EXPECT_EQ(inScript(Value(std::string("a\0b", 3)), "v.length"), Value(3));
}

// The engine's one-byte route and the portable UTF-16 route give the script the same
// string, whatever the text; the runtime's contexts take the first where it exists.
TEST_F(JSValueConversionTest, StringRoutesGiveTheSameStrings)
{
    // The engine string functions are required for the fast route. If attach does not find them,
    // the rest of the test cannot run.
    EngineStrings::attach(ctx);
    ASSERT_TRUE(EngineStrings::isAttached(ctx)) << "the engine's string functions were not found";
    // A block of 3 << 20 = 3,145,728 bytes of printable ASCII, cycling through the 95 characters
    // from ' ' to '~'.
    std::string large(size_t(3) << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(' ' + i % 95);
    struct Case {
        const char* label;
        std::string text;
        Value expectedLength;
    } cases[] = {
        { "ASCII", "plain text", 10 },
        { "empty", "", 0 },
        { "embedded NUL", std::string("a\0b\0", 4), 4 },
        { "only NUL", std::string(1, '\0'), 1 },
        { "Latin-1", "caf\xC3\xA9 \xC3\xBF", 6 },
        { "beyond Latin-1", "日本 😀", 5 },
        { "not UTF-8", "x\xFF\xC3", 3 },
        { "large ASCII", large, Value(static_cast<long long>(large.size())) },
    };
    JSObjectRef global = JSContextGetGlobalObject(ctx);
    // Expected lengths count UTF-16 units. For example, "日本 😀" is 2 + 1 + 2 = 5 because the emoji
    // takes a surrogate pair, and "x\xFF\xC3" is 3 because each bad byte becomes one replacement.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        setProperty(ctx, global, "fastest", makeString(ctx, c.text));
        setProperty(ctx, global, "portable", makeString(ctx, c.text, StringRoute::Portable));
        EXPECT_EQ(fromJS("typeof fastest === 'string' && fastest === portable"), Value(true));
        EXPECT_EQ(fromJS("fastest.length"), c.expectedLength);
        auto back = valueFromJS(ctx, getProperty(ctx, global, "fastest"));
        ASSERT_TRUE(back.ok());
        // Text that is not valid UTF-8 cannot come back byte for byte, since its broken bytes were
        // replaced. Only valid text is checked as a round trip.
        if (core::isValidUTF8(c.text)) {
            EXPECT_TRUE(*back == Value(c.text));
        }
    }
    // Values cross by the same route.
    EXPECT_EQ(inScript(Value::map({ { "text", large } }), "v.text === fastest"), Value(true));
    // A text given up is made in pieces and released, whatever the script did to arrays.
    evaluate("Array.prototype.join = () => 'replaced';");
    // Each taken string must still equal the portable one after Array.prototype.join has been
    // replaced. So takeString's result cannot depend on that script-visible method.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("given up: ") + c.label);
        auto text = c.text;
        JSValueRef exception = nullptr;
        setProperty(ctx, global, "taken", takeString(ctx, std::move(text), &exception));
        EXPECT_FALSE(exception);
        setProperty(ctx, global, "portable", makeString(ctx, c.text, StringRoute::Portable));
        EXPECT_EQ(fromJS("typeof taken === 'string' && taken === portable"), Value(true));
    }
    std::string given = large;
    JSValueRef exception = nullptr;
    setProperty(ctx, global, "taken", takeString(ctx, std::move(given), &exception));
    // takeString consumes the string it is given, and the test requires the moved-from string to
    // be left empty.
    EXPECT_TRUE(given.empty()) << "the native text was kept";
    EXPECT_EQ(fromJS("taken.length === fastest.length && taken === fastest"), Value(true));
    EngineStrings::detach(ctx);
    EXPECT_FALSE(EngineStrings::isAttached(ctx));
    // Conversion still works after detach.
    EXPECT_EQ(inScript(Value("still a string"), "v"), Value("still a string"));
}

TEST_F(JSValueConversionTest, OnlyArraysAndPlainObjectsBecomeContainers)
{
    // Array holes and undefined properties both become null.
    EXPECT_EQ(fromJS("({a: [1, , 3], b: {c: null, d: undefined}, e: true})"),
        Value::map({ { "a", Value::list({ 1, nullptr, 3 }) }, { "b", Value::map({ { "c", nullptr }, { "d", nullptr } }) }, { "e", true } }));
    // An object with a null prototype still counts as a plain object.
    EXPECT_EQ(fromJS("const o = Object.create(null); o.k = 'v'; o"), Value::map({ { "k", "v" } }));
    // The comma expression yields the class instance. Instances, Dates, regexps, Maps, functions,
    // symbols, bigints, promises and undefined all convert to null rather than failing.
    for (const char* other : { "new Date(0)", "/x/", "new Map()", "(class A {}, new (class A { constructor() { this.x = 1 } })())", "() => 1", "Symbol('s')", "10n",
             "Promise.resolve()", "undefined" })
        EXPECT_TRUE(fromJS(other).isNull()) << other;
    // Only enumerable own properties are copied.
    EXPECT_EQ(fromJS("const h = {shown: 1}; Object.defineProperty(h, 'hidden', {value: 2, enumerable: false}); h"), Value::map({ { "shown", 1 } }));
    EXPECT_EQ(inScript(Value::map({ { "list", Value::list({ 1, "two", nullptr }) }, { "flag", false } }),
                  "Array.isArray(v.list) && v.list[1] === 'two' && v.list[2] === null && v.flag === false && Object.getPrototypeOf(v) === Object.prototype"),
        Value(true));
}

TEST_F(JSValueConversionTest, FailuresAreMessagesNotCrashes)
{
    // The array holds an object whose property points back at the array, so walking it would never
    // end.
    auto cyclic = valueFromJS(ctx, evaluate("const c = []; c.push({c}); c"));
    ASSERT_FALSE(cyclic.ok());
    EXPECT_EQ(cyclic.error().description, "the value is cyclic");
    auto throwing = valueFromJS(ctx, evaluate("({get bad() { throw new Error('getter'); }})"));
    ASSERT_FALSE(throwing.ok());
    // An exception thrown by a getter during reading becomes the error description, prefixed with
    // "reading it threw: ".
    EXPECT_EQ(throwing.error().description, "reading it threw: Error: getter");

    Value deep = 1;
    // Wrapping 1 in maxValueDepth + 1 maps nests it one level past the limit. valueToJS then sets
    // a RangeError instead of converting.
    for (int i = 0; i < maxValueDepth + 1; ++i)
        deep = Value::map({ { "d", std::move(deep) } });
    JSValueRef exception = nullptr;
    valueToJS(ctx, deep, &exception);
    ASSERT_TRUE(exception);
    EXPECT_EQ(jsToString(ctx, exception), "RangeError: value nested more than 256 levels deep");
}

}
}
