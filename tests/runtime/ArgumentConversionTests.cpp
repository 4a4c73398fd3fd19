/*
 * Tests how arguments from script reach native module methods. A table of calls to
 * NativeModules.Probe checks the conversion for each parameter kind, and further tests cover
 * synchronous TypeErrors, argument counts, and reading and calling missing modules and members.
 * Each script call goes through the RuntimeTest fixture's eval or await, and error messages are
 * compared as text. The last two tests call saturatingCast and parseScriptDate directly, without a
 * script.
 */
#include "RuntimeFixture.h"

#include "platform/runtime/ArgumentConversion.h"

#include <cfloat>
#include <chrono>

namespace runtime_test {
namespace {

// method names a Probe method and argument is script source passed as its single argument; a
// non-empty expected is compared numerically, so 2 and 2.0 match.
struct ConversionCase {
    const char* method;
    const char* argument;
    // JSON of the value the method received, or empty when the call must throw `error`.
    const char* expected;
    const char* error = "";
};

// null and undefined become null for strings, lists and data, 0 for numbers and false for
// booleans, while wrong kinds throw. Integer kinds truncate toward zero and clamp to their range,
// with NaN as 0, and int64 results are expected as decimal strings. Dates take milliseconds or an
// ISO string with milliseconds and an offset, else null; the three full strings name one instant,
// since 10:15 at +01:00, 09:15 at Z and 04:15 at -0500 agree. Data from a string gives its UTF-8
// bytes.
const ConversionCase conversionCases[] = {
    { "string", "'hi'", "\"hi\"" },
    { "string", "'é😀'", "\"é😀\"" },
    { "string", "null", "null" },
    { "string", "undefined", "null" },
    { "string", "5", "", "Probe.string: argument 1 must be a string, got number" },
    { "string", "{}", "", "Probe.string: argument 1 must be a string, got object" },
    { "string", "[1]", "", "must be a string, got array" },
    { "string", "() => 1", "", "must be a string, got function" },
    { "requiredString", "'x'", "\"x\"" },
    { "requiredString", "null", "", "Probe.requiredString: argument 1 must be a string, got null" },
    { "list", "[1, 'a', null, [true]]", "[1, \"a\", null, [true]]" },
    { "list", "null", "null" },
    { "list", "'x'", "", "Probe.list: argument 1 must be an array, got string" },
    { "map", "{a: 1, b: {c: 'd'}}", "{\"a\": 1, \"b\": {\"c\": \"d\"}}" },
    { "map", "[1]", "", "must be an object, got array" },
    { "map", "new Date(0)", "", "must be an object, got object" },
    { "real", "2.5", "2.5" },
    { "real", "null", "0" },
    { "real", "true", "1" },
    { "real", "'3'", "", "Probe.real: argument 1 must be a number, got string" },
    { "single", "1e40", "3.4028234663852886e38" },
    { "int32", "2.9", "2" },
    { "int32", "-2.9", "-2" },
    { "int32", "1e10", "2147483647" },
    { "int32", "-1e10", "-2147483648" },
    { "int32", "NaN", "0" },
    { "int32", "Infinity", "2147483647" },
    { "int32", "null", "0" },
    { "int32", "{}", "", "must be a number, got object" },
    { "int64", "2 ** 62", "\"4611686018427387904\"" },
    { "int64", "1e19", "\"9223372036854775807\"" },
    { "int64", "-1e19", "\"-9223372036854775808\"" },
    { "uint32", "-5", "0" },
    { "uint32", "4294967296", "4294967295" },
    { "int16", "40000", "32767" },
    { "boolean", "true", "true" },
    { "boolean", "0", "false" },
    { "boolean", "2", "true" },
    { "boolean", "NaN", "false" },
    { "boolean", "null", "false" },
    { "boolean", "'true'", "", "Probe.boolean: argument 1 must be a boolean, got string" },
    { "boolean", "{}", "", "must be a boolean, got object" },
    { "flag", "true", "1" },
    { "flag", "false", "0" },
    { "flag", "'yes'", "", "Probe.flag: argument 1 must be a boolean, got string" },
    { "date", "0", "0" },
    { "date", "1700000000123", "1700000000123" },
    { "date", "'2026-12-13T10:15:30.250+01:00'", "1797153330250" },
    { "date", "'2026-12-13T09:15:30.250Z'", "1797153330250" },
    { "date", "'2026-12-13T04:15:30.250-0500'", "1797153330250" },
    { "date", "'2026-02-30T00:00:00.000Z'", "null" },
    { "date", "'2026-12-13'", "null" },
    { "date", "'2026-12-13T10:15:30Z'", "null" },
    { "date", "true", "null" },
    { "date", "NaN", "null" },
    { "data", "'é'", "[195, 169]" },
    { "data", "5", "null" },
    { "data", "null", "null" },
    { "color", "'#ff0000'", "[255, 0, 0, 255]" },
    { "color", "'#ff000080'", "[255, 0, 0, 128]" },
    { "color", "{r: 0, g: 1, b: 0}", "[0, 255, 0, 255]" },
    { "color", "'red'", "", "Probe.color: argument 1 must be a color" },
    { "any", "{a: [1, {b: null}], c: 'x'}", "{\"a\": [1, {\"b\": null}], \"c\": \"x\"}" },
    { "any", "() => 1", "null" },
    { "any", "undefined", "null" },
};

TEST_F(RuntimeTest, ArgumentsConvertByTheParameterKind)
{
    for (auto& c : conversionCases) {
        SCOPED_TRACE(std::string(c.method) + "(" + c.argument + ")");
        // The call is awaited inside async script code; outcome.ok is false when it threw or
        // rejected, and value then holds the error object.
        auto outcome = await(std::string("return await NativeModules.Probe.") + c.method + "(" + c.argument + ");");
        if (*c.expected) {
            ASSERT_TRUE(outcome.ok) << outcome.message();
            auto expected = Value::parseJSON(c.expected);
            ASSERT_TRUE(expected);
            EXPECT_TRUE(outcome.value.numericEquals(*expected)) << outcome.value.description() << " != " << c.expected;
        } else {
            ASSERT_FALSE(outcome.ok) << outcome.value.description();
            EXPECT_EQ(outcome.value["name"], Value("TypeError"));
            // Rows that give only a fragment without the Probe prefix need just that fragment
            // somewhere in the message.
            EXPECT_NE(outcome.message().find(c.error), std::string::npos) << outcome.message();
        }
    }
}

TEST_F(RuntimeTest, WrongKindsThrowSynchronouslyAndTheScriptCarriesOn)
{
    // The throw happens at the call, before any promise exists, so try/catch sees it.
    Value caught = eval("let m = ''; try { NativeModules.Probe.string(1); } catch (e) { m = e.message; } m");
    // Messages name the module, the method and the one-based argument position.
    EXPECT_EQ(caught, Value("Probe.string: argument 1 must be a string, got number"));
    EXPECT_EQ(eval("1 + 1"), Value(2));
}

TEST_F(RuntimeTest, ArgumentCountMustMatchTheDeclaration)
{
    auto tooFew = await("return await NativeModules.Probe.three(1);");
    EXPECT_FALSE(tooFew.ok);
    // Too few and too many arguments both fail, with the declared and the given count in the
    // message.
    EXPECT_EQ(tooFew.message(), "Probe.three: expected 3 arguments, got 1");
    auto tooMany = await("return await NativeModules.Probe.three(1, 'b', true, 4);");
    EXPECT_EQ(tooMany.message(), "Probe.three: expected 3 arguments, got 4");

    // The selector's first part is the name; the alias reaches the same method.
    auto named = await("return await NativeModules.Probe.three(1.5, null, 1);");
    ASSERT_TRUE(named.ok) << named.message();
    // The results show a number, a string and a boolean parameter, so 1 arrives as true and null
    // stays null.
    EXPECT_EQ(named.value, Value::list({ 1.5, nullptr, true }));
    auto aliased = await("return await NativeModules.Probe.trio(2, 'b', false);");
    EXPECT_EQ(aliased.value, Value::list({ 2, "b", false }));
}

TEST_F(RuntimeTest, UnknownModulesAndMembersReadAsUndefinedForProbing)
{
    // Scripts probe for optional modules and methods by reading them.
    EXPECT_EQ(eval(R"([
        typeof NativeModules.Missing,
        typeof NativeModules.Probe.notThere,
        NativeModules.Missing && NativeModules.Missing.flush ? 'has' : 'lacks',
        typeof NativeModules.Probe.string === 'function',
        NativeModules.Missing?.flush?.() ?? 'chained',
        NativeModules.Probe.notThere?.(1) ?? 'chained',
        'Missing' in NativeModules,
        'Probe' in NativeModules,
    ].join())"),
        Value("undefined,undefined,lacks,true,chained,chained,false,true"));
    // Constant members read as plain values, here an object with two numbers.
    EXPECT_EQ(eval("JSON.stringify(NativeModules.Probe.limits)"), Value("{\"max\":10,\"ratio\":0.5}"));
}

TEST_F(RuntimeTest, CallingAMissingMemberFailsWithTheEnginesTypeError)
{
    struct Case {
        const char* call;
        const char* names;
    } cases[] = {
        { "NativeModules.Probe.nope(1)", "NativeModules.Probe.nope" },
        { "NativeModules.Missing.call()", "NativeModules.Missing.call" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.call);
        // The caught value is a list of whether the error is a TypeError and its message, or null
        // when nothing threw.
        Value caught = eval(std::string("try { ") + c.call + "; null } catch (e) { [e instanceof TypeError, e.message] }");
        ASSERT_TRUE(caught.isList()) << caught.description();
        auto& parts = *caught.asList();
        EXPECT_EQ(parts.at(0), Value(true));
        // The engine's message names the expression.
        ASSERT_TRUE(parts.at(1).isString());
        EXPECT_NE(parts.at(1).asString()->find(c.names), std::string::npos) << parts.at(1).description();
    }
    // A real method keeps its own clear errors.
    EXPECT_EQ(eval("try { NativeModules.Probe.string(); } catch (e) { e.message }"), Value("Probe.string: expected 1 argument, got 0"));
}

TEST(ArgumentConversion, SaturatingCastsTruncateAndClamp)
{
    using platform::runtime::saturatingCast;
    EXPECT_EQ(saturatingCast<int64_t>(9.3e18), INT64_MAX);
    EXPECT_EQ(saturatingCast<int64_t>(-9.3e18), INT64_MIN);
    EXPECT_EQ(saturatingCast<int64_t>(9223372036854775807.0), INT64_MAX); // 2^63 after rounding
    EXPECT_EQ(saturatingCast<uint64_t>(-1.0), 0u);
    // Integer sources clamp the same way: 300 gives 255 for uint8_t and -300 gives -128 for
    // int8_t.
    EXPECT_EQ(saturatingCast<uint8_t>(int64_t(300)), 255);
    EXPECT_EQ(saturatingCast<int8_t>(int64_t(-300)), -128);
    // Truncation goes toward zero, so -0.99 becomes 0, not -1.
    EXPECT_EQ(saturatingCast<int>(-0.99), 0);
    // Floating targets clamp too: -1e300 lies below float's range and gives -FLT_MAX.
    EXPECT_EQ(saturatingCast<float>(-1e300), -FLT_MAX);
}

TEST(ArgumentConversion, ScriptDatesNeedTheWholeForm)
{
    using namespace std::chrono;
    auto parsed = platform::runtime::parseScriptDate("2024-02-29T23:59:59.999-00:30");
    ASSERT_TRUE(parsed);
    // The offset -00:30 puts local time half an hour behind UTC, so the instant is 30 minutes
    // after the same clock time in UTC.
    EXPECT_EQ(duration_cast<milliseconds>(parsed->time_since_epoch()).count(), 1709251199999 + 30 * 60 * 1000);
    // Rejected: a leap day in a non-leap year, hour 24, no offset, a one-digit offset, text after
    // the zone, two fraction digits and an empty string.
    for (const char* bad : { "2023-02-29T00:00:00.000Z", "2024-01-01T24:00:00.000Z", "2024-01-01T00:00:00.000", "2024-01-01T00:00:00.000+1", "2024-01-01T00:00:00.000Zjunk",
             "2024-01-01T00:00:00.00Z", "" })
        EXPECT_FALSE(platform::runtime::parseScriptDate(bad)) << bad;
}

}
}
