// The tracking models: parse from dictionaries, write compact JSON with every member, and
// the texts read back by python3's json module and run by node as a real track call.

#include "engagement/QoModels.h"

#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace nv;
using platform::core::Result;

namespace {

// Parses `input` as the named class; the written text, or the parse error's description
// prefixed with "FAIL ".
std::string parseAndWrite(const std::string& className, const Value& input)
{
    // Generic lambda for every class's parse result. A failure gives "FAIL " plus the error
    // description, and a success gives the object's compact JSON.
    auto run = [&](auto result) -> std::string {
        if (!result)
            return "FAIL " + result.error().description;
        return result.value()->toJSONString();
    };
    if (className == "QoBundle")
        return run(QoBundle::parse(input));
    if (className == "QoEventData")
        return run(QoEventData::parse(input));
    if (className == "QoPublication")
        return run(QoPublication::parse(input));
    if (className == "QoPage")
        return run(QoPage::parse(input));
    if (className == "QoArticle")
        return run(QoArticle::parse(input));
    if (className == "QoUserData")
        return run(QoUserData::parse(input));
    if (className == "QoDevice")
        return run(QoDevice::parse(input));
    if (className == "QoDeviceContext")
        return run(QoDeviceContext::parse(input));
    if (className == "QoJsMessageObject")
        return run(QoJsMessageObject::parse(input));
    // A misspelled class name in the table shows up as a FAIL text instead of a crash.
    return "FAIL unknown class " + className;
}

// An unparseable text records a non-fatal failure and yields a null Value, so the comparison still
// runs and reports both sides.
Value json(const std::string& text)
{
    auto value = Value::parseJSON(text);
    EXPECT_TRUE(value) << "not JSON: " << text;
    return value.value_or(Value());
}

// True when the text has white space outside its strings.
bool hasLooseWhiteSpace(const std::string& text)
{
    // Tracks whether the scan is inside a JSON string, and a backslash skips the next character so
    // \" does not end it. Example: {"a b":1} gives false, because the space is inside quotes,
    // while {"a": 1} gives true.
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            return true;
        }
    }
    return false;
}

// Input pages carry only the required keys. The Out texts show the optional members written as
// null, in the written order.
const char* page1 = R"({"pageReference":"p1","pagePosition":1,"section":"Front","articles":[]})";
const char* page2 = R"({"pageReference":"p2","pagePosition":2,"section":"News","articles":[]})";
const char* page1Out = R"({"pageReference":"p1","pagePosition":1,"section":"Front","thumbnailURL":null,"percentageInView":null,"articles":[],"properties":null})";
const char* page2Out = R"({"pageReference":"p2","pagePosition":2,"section":"News","thumbnailURL":null,"percentageInView":null,"articles":[],"properties":null})";

// The pages text is inserted raw, so cases can give lists, dictionaries or nested page lists.
std::string publicationWith(const std::string& pages)
{
    return R"({"publicationReference":"pub","publicationName":"Daily","pages":)" + pages + "}";
}

// extra goes in just before "publication" and must end with a comma.
std::string bundleWith(const std::string& extra)
{
    return R"({"bundleReference":"b1","bundleDateTime":"2026-12-13T06:00:00","bundleName":"Morning","editionName":"North",)" + extra
        + R"("publication":)" + publicationWith("[]") + "}";
}

const char* emptyPublicationOut = R"({"publicationReference":"pub","publicationName":"Daily","format":null,"type":null,"pages":[],"properties":null})";

struct Case {
    const char* name;
    std::string className;
    std::string input;
    // The expected JSON, or "FAIL" followed by a fragment of the error.
    std::string expected;
};

// Each row names a class, a JSON input and either the exact expected output or a fragment of the
// error. Error paths name the failing member, with list indexes, such as publication.pages[1].
std::vector<Case> cases()
{
    // The expected output for bundleWith: the unknown key dropped, productName and properties
    // null, and the publication with no pages.
    std::string bundleOut = std::string(R"({"bundleReference":"b1","bundleDateTime":"2026-12-13T06:00:00","bundleName":"Morning","editionName":"North","productName":null,"publication":)")
        + emptyPublicationOut + R"(,"properties":null})";
    // Integer members truncate toward zero: 3.7 gives 3 and -3.9 gives -3. Text is read past
    // leading spaces up to the first non-digit, so "  -17th" gives -17; text with no digits gives
    // 0, and true gives 1. The 64-bit minimum is kept, while 9223372036854775808 or 1e19 fails.
    // Numbers and booleans become text. Number members read decimal text only, so "inf", "nan" and
    // "0x1F" give 0. Non-dictionary page entries are skipped, and nested page lists are flattened
    // in order.
    return {
        { "user data from nothing has its three members, all null", "QoUserData", "{}", R"({"userReference":null,"type":null,"properties":null})" },
        { "event data whose bundle fails keeps no bundle", "QoEventData", R"({"bundle":{"bundleReference":"b"}})", R"({"bundle":null,"properties":null})" },
        { "bundle in full, the extra key left out", "QoBundle", bundleWith(R"("colour":"red",)"), bundleOut },
        { "bundle without editionName fails", "QoBundle",
            R"({"bundleReference":"b","bundleDateTime":"d","bundleName":"n","publication":)" + publicationWith("[]") + "}", "FAIL missing required keys: editionName" },
        { "bundle with editionName null fails", "QoBundle", R"({"bundleReference":"b","bundleDateTime":"d","bundleName":"n","editionName":null,"publication":)" + publicationWith("[]") + "}",
            "FAIL editionName" },
        { "pagePosition 3.7 is 3", "QoPage", R"({"pageReference":"p","pagePosition":3.7,"section":"s","articles":[]})",
            R"({"pageReference":"p","pagePosition":3,"section":"s","thumbnailURL":null,"percentageInView":null,"articles":[],"properties":null})" },
        { "pagePosition -3.9 is -3", "QoPage", R"({"pageReference":"p","pagePosition":-3.9,"section":"s","articles":[]})",
            R"({"pageReference":"p","pagePosition":-3,"section":"s","thumbnailURL":null,"percentageInView":null,"articles":[],"properties":null})" },
        { "pagePosition from the text 42", "QoPage", R"({"pageReference":"p","pagePosition":"42","section":"s","articles":[]})",
            R"({"pageReference":"p","pagePosition":42,"section":"s","thumbnailURL":null,"percentageInView":null,"articles":[],"properties":null})" },
        { "pagePosition from text with white space and a tail", "QoPage", R"({"pageReference":"p","pagePosition":"  -17th","section":"s","articles":[]})",
            R"({"pageReference":"p","pagePosition":-17,"section":"s","thumbnailURL":null,"percentageInView":null,"articles":[],"properties":null})" },
        { "pagePosition from text without digits is 0", "QoPage", R"({"pageReference":"p","pagePosition":"page","section":"s","articles":[]})",
            R"({"pageReference":"p","pagePosition":0,"section":"s","thumbnailURL":null,"percentageInView":null,"articles":[],"properties":null})" },
        { "pagePosition true is 1", "QoPage", R"({"pageReference":"p","pagePosition":true,"section":"s","articles":[]})",
            R"({"pageReference":"p","pagePosition":1,"section":"s","thumbnailURL":null,"percentageInView":null,"articles":[],"properties":null})" },
        { "pagePosition at the 64-bit edge", "QoPage", R"({"pageReference":"p","pagePosition":"-9223372036854775808","section":"s","articles":[]})",
            R"({"pageReference":"p","pagePosition":-9223372036854775808,"section":"s","thumbnailURL":null,"percentageInView":null,"articles":[],"properties":null})" },
        { "pagePosition text beyond 64 bits fails", "QoPage", R"({"pageReference":"p","pagePosition":"9223372036854775808","section":"s","articles":[]})", "FAIL pagePosition" },
        { "pagePosition number beyond 64 bits fails", "QoPage", R"({"pageReference":"p","pagePosition":1e19,"section":"s","articles":[]})", "FAIL pagePosition" },
        { "pagePosition as a list fails", "QoPage", R"({"pageReference":"p","pagePosition":[1],"section":"s","articles":[]})", "FAIL pagePosition" },
        { "pagePosition as a dictionary fails", "QoPage", R"({"pageReference":"p","pagePosition":{"n":1},"section":"s","articles":[]})", "FAIL pagePosition" },
        { "page without pagePosition fails", "QoPage", R"({"pageReference":"p","section":"s","articles":[]})", "FAIL missing required keys: pagePosition" },
        { "a page without pagePosition fails its bundle, with the path", "QoBundle",
            R"({"bundleReference":"b","bundleDateTime":"d","bundleName":"n","editionName":"e","publication":)"
                + publicationWith(std::string("[") + page1 + R"(,{"pageReference":"p","section":"s","articles":[]}])") + "}",
            "FAIL publication.pages[1]: missing required keys: pagePosition" },
        { "articleReference 12 is the text 12, share true stays true", "QoArticle",
            R"({"articleReference":12,"title":"T","percentageInView":true,"wordCount":"  250 words"})",
            R"({"articleReference":"12","title":"T","author":null,"percentageInView":true,"wordCount":250,"properties":null})" },
        { "a fractional number as text, a boolean as text", "QoArticle", R"({"articleReference":12.5,"title":false})",
            R"({"articleReference":"12.5","title":"0","author":null,"percentageInView":null,"wordCount":null,"properties":null})" },
        { "numbers from text take decimal notation only", "QoDevice",
            R"({"screenWidth":"320.5","screenHeight":"inf","os":"17","brand":"Apple"})",
            R"({"os":"17","brand":"Apple","model":null,"screenWidth":320.5,"screenHeight":0,"deviceType":null,"properties":null})" },
        { "nan, hexadecimal and no digits give 0; exponent and sign kept", "QoArticle",
            R"({"articleReference":"a","title":"t","percentageInView":"nan","wordCount":"0x1F"})",
            R"({"articleReference":"a","title":"t","author":null,"percentageInView":0,"wordCount":0,"properties":null})" },
        { "exponent and leading point", "QoDevice", R"({"screenWidth":" -1.5e3px","screenHeight":".25"})",
            R"({"os":null,"brand":null,"model":null,"screenWidth":-1500,"screenHeight":0.25,"deviceType":null,"properties":null})" },
        { "an integral number is written without a fraction", "QoDevice", R"({"screenWidth":1024.0,"screenHeight":768})",
            R"({"os":null,"brand":null,"model":null,"screenWidth":1024,"screenHeight":768,"deviceType":null,"properties":null})" },
        { "text given a list fails", "QoDevice", R"({"os":["17"]})", "FAIL os" },
        { "number given a dictionary fails", "QoDevice", R"({"screenWidth":{}})", "FAIL screenWidth" },
        { "a number in the page list is skipped, the pages kept", "QoPublication", publicationWith(std::string("[") + page1 + ",5," + page2 + "]"),
            std::string(R"({"publicationReference":"pub","publicationName":"Daily","format":null,"type":null,"pages":[)") + page1Out + "," + page2Out + R"(],"properties":null})" },
        { "nested page lists are flattened in place", "QoPublication", publicationWith(std::string("[[") + page1 + ",[\"x\",null]],[[" + page2 + "]]]"),
            std::string(R"({"publicationReference":"pub","publicationName":"Daily","format":null,"type":null,"pages":[)") + page1Out + "," + page2Out + R"(],"properties":null})" },
        { "a page lacking section fails the publication", "QoPublication",
            publicationWith(std::string("[") + page1 + R"(,{"pageReference":"p","pagePosition":2,"articles":[]}])"), "FAIL pages[1]: missing required keys: section" },
        { "a flattened page keeps its position in the error path", "QoPublication", publicationWith(R"([[1,{"pageReference":"p"}]])"), "FAIL pages[0][1]: missing required keys" },
        { "pages given a dictionary fails", "QoPublication", publicationWith(page1), "FAIL pages" },
        { "properties written back unchanged", "QoUserData", R"({"userReference":"u","properties":{"a":[1,{"b":[true,null,"x"]}],"c":{"d":2.5}}})",
            R"({"userReference":"u","type":null,"properties":{"a":[1,{"b":[true,null,"x"]}],"c":{"d":2.5}}})" },
        { "properties as an empty list is an empty object", "QoUserData", R"({"properties":[]})", R"({"userReference":null,"type":null,"properties":{}})" },
        { "properties as a non-empty list is kept", "QoUserData", R"({"properties":[1,"a"]})", R"({"userReference":null,"type":null,"properties":[1,"a"]})" },
        { "properties as text fails", "QoUserData", R"({"properties":"x"})", "FAIL properties" },
        { "device context with an app that is no dictionary leaves it unset", "QoDeviceContext", R"({"app":"x","device":{"os":"17"}})",
            R"({"app":null,"appContext":null,"device":{"os":"17","brand":null,"model":null,"screenWidth":null,"screenHeight":null,"deviceType":null,"properties":null},"properties":null})" },
        { "a required publication given text fails", "QoBundle", R"({"bundleReference":"b","bundleDateTime":"d","bundleName":"n","editionName":"e","publication":"x"})",
            "FAIL publication: expected a dictionary" },
        { "rateApp without payload", "QoJsMessageObject", R"({"message":"rateApp"})", R"({"message":"rateApp","payload":null,"properties":null})" },
        { "payload kept", "QoJsMessageObject", R"({"message":"showSurvey","payload":{"surveyId":3}})", R"({"message":"showSurvey","payload":{"surveyId":3},"properties":null})" },
        { "payload as an empty list is an empty dictionary", "QoJsMessageObject", R"({"message":"m","payload":[]})", R"({"message":"m","payload":{},"properties":null})" },
        { "payload as a non-empty list rejects the message", "QoJsMessageObject", R"({"message":"m","payload":[1]})", "FAIL payload" },
        { "message without message fails", "QoJsMessageObject", R"({"payload":{}})", "FAIL missing required keys: message" },
        { "message null fails", "QoJsMessageObject", R"({"message":null})", "FAIL missing required keys: message" },
        { "message as a string fails", "QoJsMessageObject", R"("rateApp")", "FAIL expected a dictionary" },
        { "message as a list fails", "QoJsMessageObject", R"([{"message":"rateApp"}])", "FAIL expected a dictionary" },
    };
}

// Writes the text to a file in the folder and returns its path as a string for the command line.
std::string writeScript(const std::filesystem::path& folder, const char* name, const char* text)
{
    auto path = folder / name;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // command runs.
    std::ofstream(path) << text;
    return path.string();
}

class Models : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a new temporary folder; an empty path means it could not be made.
        m_folder = test_support::makeTempFolder("models");
        ASSERT_FALSE(m_folder.empty());
    }
    // Removes the texts, scripts and logs that the python and node runs leave behind.
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    std::filesystem::path m_folder;
};

}

TEST_F(Models, ParseAndWriteTable)
{
    for (auto& c : cases()) {
        SCOPED_TRACE(c.name);
        auto input = Value::parseJSON(c.input);
        ASSERT_TRUE(input) << c.input;
        auto written = parseAndWrite(c.className, *input);
        // substr(5) skips the five characters "FAIL ". For example, expected "FAIL pagePosition"
        // only checks that "pagePosition" appears somewhere in the error text.
        if (c.expected.starts_with("FAIL")) {
            ASSERT_TRUE(written.starts_with("FAIL")) << written;
            EXPECT_NE(written.find(c.expected.substr(5)), std::string::npos) << written;
            continue;
        }
        ASSERT_FALSE(written.starts_with("FAIL")) << written;
        // Written output must be compact: no white space outside strings.
        EXPECT_FALSE(hasLooseWhiteSpace(written)) << written;
        // Structural equality: an integer and a double of the same value differ here.
        EXPECT_EQ(json(written), json(c.expected)) << written;
    }
}

// Every written text as python3's json module reads it: strict JSON (no NaN or Infinity),
// the same members and values of the same JSON types as expected.
TEST_F(Models, WrittenTextsReadBackByPython)
{
    // Expected and written texts alternate line by line, and the python script reads them in
    // pairs.
    std::ofstream lines(m_folder / "texts.jsonl");
    size_t count = 0;
    for (auto& c : cases()) {
        if (c.expected.starts_with("FAIL"))
            continue;
        auto written = parseAndWrite(c.className, *Value::parseJSON(c.input));
        lines << c.expected << '\n' << written << '\n';
        ++count;
    }
    // Texts with characters that must survive: quotes, backslashes, line separators,
    // characters beyond the basic plane, a script end tag, and invalid UTF-8 replaced.
    auto user = std::make_shared<QoUserData>();
    user->userReference = "quote \" back \\ slash / \xE2\x80\xA8 \xE2\x80\xA9 \xF0\x9F\x93\xB0 </script> \x01";
    // \xC3\x28 is an invalid UTF-8 sequence; the expected line shows it written as U+FFFD followed
    // by "(".
    user->type = std::string("bad \xC3\x28 byte");
    auto text = user->toJSONString();
    EXPECT_EQ(text.find("\xE2\x80\xA8"), std::string::npos) << "U+2028 goes out escaped";
    lines << R"({"userReference":"quote \" back \\ slash / \u2028 \u2029 \ud83d\udcf0 </script> \u0001","type":"bad \ufffd( byte","properties":null})" << '\n' << text << '\n';
    ++count;
    // Values no parse makes: non-finite numbers are written as null.
    auto device = std::make_shared<QoDevice>();
    // Non-finite values are set directly, since no parse produces them.
    device->screenWidth = Value(std::numeric_limits<double>::infinity());
    device->screenHeight = Value(std::nan(""));
    lines << R"({"os":null,"brand":null,"model":null,"screenWidth":null,"screenHeight":null,"deviceType":null,"properties":null})" << '\n' << device->toJSONString() << '\n';
    ++count;
    lines.close();

    // parse_constant rejects NaN, Infinity and -Infinity, so a non-finite number written as such
    // fails. same() also compares Python types, so 1 against 1.0 or true against 1 differs. The
    // empty line after the final newline is skipped by the check for an empty expected text.
    auto script = writeScript(m_folder, "check.py", R"(
import json, sys
def strict(text):
    def refuse(name):
        raise ValueError("non-standard constant " + name)
    return json.loads(text, parse_constant=refuse)
def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
checked = 0
for expected, written in zip(lines[0::2], lines[1::2]):
    if not expected:
        continue
    if not same(strict(expected), strict(written)):
        print("differs:", expected, "|", written)
        sys.exit(1)
    checked += 1
print(checked)
)");
    auto log = m_folder / "python.log";
    // The exit status must be 0, and the log is shown when it is not.
    ASSERT_EQ(test_support::runCommand({ "python3", script, (m_folder / "texts.jsonl").string() }, log), 0) << test_support::readFile(log);
    // The output must be exactly the pair count, so every pair was checked and none was skipped.
    EXPECT_EQ(test_support::readFile(log), std::to_string(count) + "\n");
}

// The texts as the host places them: a real NuvarelQO.track(...) call run by node, whose
// stub sees objects equal to what was written.
TEST_F(Models, TrackCallRunByNode)
{
    // The bundle's properties carry an escaped U+2028 that must reach node's stub unchanged.
    auto bundle = QoBundle::parse(*Value::parseJSON(bundleWith(R"("properties":{"edition":"\u2028north"},)")));
    ASSERT_TRUE(bundle);
    auto eventData = std::make_shared<QoEventData>();
    eventData->bundle = bundle.value();
    auto user = QoUserData::parse(Value::map({ { "userReference", "reader \"one\" \xE2\x80\xA9" } }));
    ASSERT_TRUE(user);
    auto context = std::make_shared<QoDeviceContext>();
    context->app = std::make_shared<QoApp>();
    context->app->appName = "Nuvarel";
    // An empty string must stay an empty string and not become null.
    context->app->appInstanceReference = "";
    context->device = std::make_shared<QoDevice>();
    // Both float values convert to double exactly, so the expected numbers stay 1024 and 768.5.
    context->device->screenWidth = Value(static_cast<double>(1024.0f));
    context->device->screenHeight = Value(static_cast<double>(768.5f));

    // The written JSON texts are pasted directly as JavaScript arguments, with origin and screen
    // as string literals.
    std::string call = "NuvarelQO.track(\"elementInViewChanged\", " + eventData->toJSONString() + ", \"reader\", \"page 1\", "
        + user.value()->toJSONString() + ", " + context->toJSONString() + ")";
    // The stub throws unless data, user and context are plain objects, and it writes all six
    // arguments as JSON to stdout, which lands in the log.
    std::string program = R"(
const NuvarelQO = {
  track(type, data, origin, screen, user, context) {
    for (const v of [data, user, context]) {
      if (typeof v !== "object" || v === null || Array.isArray(v)) throw new TypeError("not an object");
    }
    process.stdout.write(JSON.stringify([type, data, origin, screen, user, context]));
  }
};
)" + call + ";\n";
    auto script = m_folder / "track.js";
    std::ofstream(script) << program;
    auto log = m_folder / "node.log";
    // A zero exit means the call parsed as JavaScript and the stub did not throw.
    ASSERT_EQ(test_support::runCommand({ "node", script.string() }, log), 0) << test_support::readFile(log);

    auto seen = Value::parseJSON(test_support::readFile(log));
    ASSERT_TRUE(seen) << test_support::readFile(log);
    auto expected = Value::list({ "elementInViewChanged", eventData->toValue(), "reader", "page 1", user.value()->toValue(), context->toValue() });
    // JSON.stringify writes integral numbers without a fraction, so a double may come back as an
    // integer; numericEquals is used rather than ==.
    EXPECT_TRUE(seen->numericEquals(expected)) << seen->toJSONString() << "\n" << expected.toJSONString();
    auto& seenContext = seen->asList()->at(5);
    // Unset members arrive as null, not as missing keys.
    EXPECT_TRUE(seenContext["appContext"].isNull());
    EXPECT_TRUE(seenContext["device"]["os"].isNull());
    EXPECT_EQ(*seenContext["app"]["appInstanceReference"].asString(), "");
    // U+2028 comes back as the raw character after node's round trip.
    EXPECT_EQ(*seen->asList()->at(1)["bundle"]["properties"]["edition"].asString(), "\xE2\x80\xA8north");
}

TEST_F(Models, DeepListsFlattenWithoutRecursion)
{
    // Lists nested far deeper than any page list, with one page at the bottom.
    Value nested = *Value::parseJSON(page1);
    // 2000 single-element list levels wrap page1, deeper than any table case.
    for (int i = 0; i < 2000; ++i) {
        Value::List level;
        level.push_back(std::move(nested));
        nested = Value(std::move(level));
    }
    Value::Map publication { { "publicationReference", "pub" }, { "publicationName", "Daily" }, { "pages", std::move(nested) } };
    auto parsed = QoPublication::parse(Value(std::move(publication)));
    ASSERT_TRUE(parsed) << parsed.error().description;
    // Flattening leaves exactly the one page at the bottom.
    ASSERT_EQ(parsed.value()->pages->size(), 1u);
    EXPECT_EQ(*parsed.value()->pages->front()->pageReference, "p1");
}

TEST_F(Models, EveryClassAnswersKeepOptionalNilValues)
{
    // Checked at compile time, so the answer is a constant expression.
    static_assert(QoBaseObject::keepOptionalNilValues());
    static_assert(QoJsMessageObject::keepOptionalNilValues());
    // A device context built in code: unset members of every level are null.
    QoDeviceContext context;
    context.app = std::make_shared<QoApp>();
    context.device = std::make_shared<QoDevice>();
    EXPECT_EQ(json(context.toJSONString()),
        json(R"({"app":{"appName":null,"appVersion":null,"appInstanceReference":null,"properties":null},"appContext":null,)"
             R"("device":{"os":null,"brand":null,"model":null,"screenWidth":null,"screenHeight":null,"deviceType":null,"properties":null},"properties":null})"));
}
