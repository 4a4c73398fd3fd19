// NativeModules.Plist over real files in a temporary bundle folder, called through the
// bridge as the script calls it, and from real JavaScript; the files are checked with
// Python's plistlib and plistutil.

#include "modules/plist/Plist.h"
#include "platform/core/Queue.h"
#include "platform/files/PropertyList.h"
#include "platform/runtime/Bridge.h"
#include "tests/files/FileSizeLimit.h"
#include "tests/files/PlistSamples.h"
#include "tests/files/TempHome.h"
#include "tests/files/ToolRun.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::core::Value;
using platform::files::PropertyList;
using platform::files::PropertyValue;
using platform::runtime::MethodReply;
using test_support::runTool;
using test_support::shellQuote;
using namespace std::string_literals;

// Bridge delegate that answers every request for a source URL with an empty string.
class NoBundle final : public platform::runtime::BridgeDelegate {
public:
    std::string sourceURLForBridge(platform::runtime::Bridge&) override { return {}; }
};

// Reads the whole file as raw bytes; when the file cannot be opened, both iterators are at end and
// the result is an empty string.
std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One reply from the module; code() gives "(none)" when the reply value has no string "code"
// member.
struct Answer {
    MethodReply reply;
    bool resolved() const { return reply.kind == MethodReply::Kind::Resolved; }
    std::string code() const { return reply.value["code"].asString() ? *reply.value["code"].asString() : "(none)"; }
};

// Printed on assertion failures: the reply kind as a number, the value as JSON and any error
// description.
std::ostream& operator<<(std::ostream& out, const Answer& a)
{
    return out << "kind " << int(a.reply.kind) << " " << a.reply.value.toJSONString() << (a.reply.error ? " error " + a.reply.error->description : "");
}

class PlistTest : public ::testing::Test {
protected:
    // Creates a fresh bridge for each test and writes view.py, which prints a plist as tagged text
    // with dictionary keys sorted, for example {k: text:v}, so the output can be compared as a
    // string.
    void SetUp() override
    {
        bridge = platform::runtime::Bridge::create(std::make_shared<NoBundle>());
        bridge->flush();
        // The script tests bool before int because a Python bool is also an int and would
        // otherwise print as int:1.
        test_support::writeFile(home.root() / "view.py",
            "import plistlib, sys, base64, datetime\n"
            "def show(v):\n"
            "    if isinstance(v, bytes): return 'data:' + base64.b64encode(v).decode()\n"
            "    if isinstance(v, datetime.datetime): return 'date:' + v.isoformat()\n"
            "    if isinstance(v, bool): return 'bool:' + str(v)\n"
            "    if isinstance(v, int): return 'int:' + str(v)\n"
            "    if isinstance(v, float): return 'real:' + repr(v)\n"
            "    if isinstance(v, str): return 'text:' + v\n"
            "    if isinstance(v, list): return '[' + ', '.join(show(i) for i in v) + ']'\n"
            "    return '{' + ', '.join(k + ': ' + show(v[k]) for k in sorted(v)) + '}'\n"
            "print(show(plistlib.load(open(sys.argv[1], 'rb'))))\n");
    }

    // Invalidates and releases the bridge, then drains the main run loop so no queued work from
    // this test runs during the next one.
    void TearDown() override
    {
        bridge->invalidate();
        bridge.reset();
        platform::core::MainRunLoop::runUntilIdle();
    }

    // Calls a module method through the bridge and turns the main run loop until the reply arrives
    // or test_support::kHangCap passes; on timeout it records a failure and returns a default
    // Answer.
    Answer call(const std::string& method, Value::List arguments)
    {
        std::mutex mutex;
        std::optional<MethodReply> answer;
        bridge->callMethod("Plist", method, std::move(arguments), [&](const MethodReply& reply) {
            // The reply callback may run on another thread, so answer is only touched under the
            // mutex.
            std::lock_guard lock(mutex);
            // Only the first reply is kept, so a second callback cannot overwrite it.
            if (!answer)
                answer = reply;
        });
        bool answered = platform::core::MainRunLoop::runUntil([&] {
            std::lock_guard lock(mutex);
            return answer.has_value();
        }, test_support::kHangCap);
        if (!answered) {
            ADD_FAILURE() << method << " did not answer";
            return {};
        }
        std::lock_guard lock(mutex);
        return { *answer };
    }

    // Runs `expression` (a promise) in the script; its value, or {error: {...}} for what it
    // threw or rejected with.
    Value script(const std::string& expression)
    {
        // Wraps the expression in an async function whose outcome is stored in globalThis.__done,
        // as {value} or as {error} with name, message, code and domain; an undefined result is
        // turned into null.
        auto started = bridge->evaluateScriptAndWait("globalThis.__done = undefined; (async () => " + expression +
            ")().then(v => { __done = {value: v === undefined ? null : v}; }, e => { __done = {error: {name: e.name, message: e.message, code: e.code,"
            " domain: e.domain}}; }); 0");
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().description);
        Value done;
        // Polls __done on each turn of the loop; a failed evaluation also gives null and keeps the
        // poll going, and on timeout the null done is returned.
        platform::core::MainRunLoop::runUntil([&] {
            done = bridge->evaluateScriptAndWait("globalThis.__done === undefined ? null : __done").valueOr(Value());
            return !done.isNull();
        }, test_support::kHangCap);
        return done;
    }

    // Full path of a plist named name inside the temporary home's resources folder.
    fs::path bundle(const std::string& name) const { return home.resources() / name; }
    std::string view(const fs::path& file) { return runTool("python3 " + shellQuote((home.root() / "view.py").string()) + " " + shellQuote(file.string())); }
    // The value that createPlist and every update resolve with: the file's full path under
    // "plistPath".
    Value pathReply(const std::string& name) const { return Value::Map { { "plistPath", Value(bundle(name).string()) } }; }

    // Stops the test if the reply is not a rejection, then checks its code, message and domain
    // members.
    void expectRejected(const Answer& answer, const std::string& code, const std::string& message, const std::string& domain)
    {
        ASSERT_EQ(answer.reply.kind, MethodReply::Kind::Rejected) << answer;
        EXPECT_EQ(answer.code(), code);
        EXPECT_EQ(answer.reply.value["message"], Value(message));
        EXPECT_EQ(answer.reply.value["domain"], Value(domain));
    }

    // The rejection of a call made on the module itself, without the bridge: it carries the
    // native error, which the script sees only through its domain.
    template<typename... Arguments>
    platform::runtime::PromiseRejection rejectionOf(void (nv::Plist::*method)(Arguments...), auto... arguments)
    {
        // Calls the module's method directly, bypassing the bridge, with a promise whose reject
        // handler captures the rejection.
        std::optional<platform::runtime::PromiseRejection> rejection;
        platform::runtime::Promise promise([](Value) { }, [&](platform::runtime::PromiseRejection r) { rejection = std::move(r); });
        (bridge->module<nv::Plist>().get()->*method)(arguments..., promise);
        // The rejection is checked right after the call returns, so the method must reject
        // synchronously; otherwise an empty PromiseRejection is returned.
        EXPECT_TRUE(rejection.has_value());
        return rejection.value_or(platform::runtime::PromiseRejection {});
    }

    // Temporary home supplying root(), resources() and home() for the test files.
    test_support::TempHome home;
    std::shared_ptr<platform::runtime::Bridge> bridge;
};

// The rejection code for a missing file; most missing-file cases below also expect the message
// "Requested plist doesn't exist".
const char* const notFound = "plist Doesn't exist";
const char* const keyMissing = "key Doesn't exist";

// A first createPlist writes an XML file holding an empty dictionary with mode 0644; a second one
// rejects without touching it.
TEST_F(PlistTest, CreateWritesAnEmptyDictionaryOnceAndRefusesASecondTime)
{
    auto first = call("createPlist", { "state.plist" });
    ASSERT_TRUE(first.resolved()) << first;
    EXPECT_EQ(first.reply.value, pathReply("state.plist"));
    EXPECT_EQ(view(bundle("state.plist")), "{}\n");
    std::string created = readAll(bundle("state.plist"));
    EXPECT_TRUE(created.starts_with("<?xml")) << created;
    struct stat st;
    ASSERT_EQ(::stat(bundle("state.plist").c_str(), &st), 0);
    // Only the permission bits are compared, so file type bits in st_mode do not matter.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The expected rejection for an existing name uses the same text as both code and message,
    // with the domain plist_not_found.
    expectRejected(call("createPlist", { "state.plist" }), "A plist already exits with the same name", "A plist already exits with the same name",
        "plist_not_found");
    EXPECT_EQ(readAll(bundle("state.plist")), created);
    // A folder of that name exists too.
    fs::create_directory(bundle("folder.plist"));
    // An existing directory with the requested name is refused the same way an existing file is.
    expectRejected(call("createPlist", { "folder.plist" }), "A plist already exits with the same name", "A plist already exits with the same name", "plist_not_found");
}

// Every method must refuse names that are empty, "." or "..", contain a slash or an embedded NUL,
// or are not a string, before touching any file.
TEST_F(PlistTest, NamesThatAreNotOneFileNameAreRefusedByEveryMethod)
{
    fs::create_directories(home.root() / "outside");
    // A real plist one level above the resources folder, which "../outside.plist" would reach if
    // the name were accepted.
    test_support::writeFile(home.root() / "outside.plist", *PropertyList::encode(PropertyValue(PropertyValue::Map { { "k", PropertyValue("v") } }), PropertyList::Format::XML));
    // Value() is a null argument, and the s literal keeps the NUL inside "a\0b".
    const Value names[] = { Value(""), Value("."), Value(".."), Value("../outside.plist"), Value("a/b.plist"), Value("/etc/passwd"), Value("a\0b"s), Value() };
    for (const auto& name : names) {
        SCOPED_TRACE(name.toJSONString());
        const std::pair<std::string, Value::List> calls[] = {
            { "createPlist", { name } },
            { "getDataFromPlist", { name, "k" } },
            { "updatePlistWithString", { name, "k", "v" } },
            { "updatePlistWithNumber", { name, "k", 1 } },
            { "updatePlistWithData", { name, "k", "v" } },
        };
        for (const auto& [method, arguments] : calls) {
            SCOPED_TRACE(method);
            expectRejected(call(method, arguments), "plist Invalid name", "The plist name must be a single file name", "plist_invalid_name");
        }
    }
    // The file outside the bundle still holds its single key, and no folder "a" was made for
    // "a/b.plist".
    EXPECT_EQ(view(home.root() / "outside.plist"), "{k: text:v}\n");
    EXPECT_FALSE(fs::exists(home.root() / "a"));
}

// Each update is followed by a read of the same key, and at the end the whole file is compared
// through plistlib.
TEST_F(PlistTest, UpdatesStoreEachKindAndReadsGiveItBack)
{
    ASSERT_TRUE(call("createPlist", { "all.plist" }).resolved());
    struct Case {
        const char* method;
        const char* key;
        Value argument;
        std::string stored;  // as plistlib sees it
        Value read;          // the read's "Value"; null when the read rejects
    };
    // Numbers are truncated toward zero and clamped to the 32-bit range: 2.9 becomes 2, -2.9
    // becomes -2, 1e12 becomes 2147483647, and NaN or null becomes 0. Dates keep whole seconds in
    // UTC, so +02:00 and .250 both vanish. Data stores the string's UTF-8 bytes and reads back as
    // base64. Empty strings and empty data are stored, but read back as a missing key.
    const Case cases[] = {
        { "updatePlistWithString", "text", "Zeitung — ü <&>", "text:Zeitung — ü <&>", "Zeitung — ü <&>" },
        { "updatePlistWithString", "lines", "a\r\nb", "text:a\r\nb", "a\r\nb" },
        { "updatePlistWithString", "empty", "", "text:", Value() },
        { "updatePlistWithNumber", "zero", 0, "int:0", 0 },
        { "updatePlistWithNumber", "fraction", 2.9, "int:2", 2 },
        { "updatePlistWithNumber", "negative fraction", -2.9, "int:-2", -2 },
        { "updatePlistWithNumber", "huge", 1e12, "int:2147483647", 2147483647 },
        { "updatePlistWithNumber", "tiny", -1e12, "int:-2147483648", -2147483648LL },
        { "updatePlistWithNumber", "nan", std::nan(""), "int:0", 0 },
        { "updatePlistWithNumber", "null", Value(), "int:0", 0 },
        { "updatePlistWithBool", "yes", true, "bool:True", true },
        { "updatePlistWithBool", "no", false, "bool:False", false },
        { "updatePlistWithDate", "millis", 1715754601250.0, "date:2024-05-15T06:30:01", "2024-05-15T06:30:01.000Z" },
        { "updatePlistWithDate", "text date", "2024-05-15T08:30:01.250+02:00", "date:2024-05-15T06:30:01", "2024-05-15T06:30:01.000Z" },
        { "updatePlistWithDate", "old", "1950-01-01T00:00:00.000Z", "date:1950-01-01T00:00:00", "1950-01-01T00:00:00.000Z" },
        { "updatePlistWithArray", "list", Value::list({ 1, 2.5, "x", true, Value::list({}), Value::map({ { "k", "v" } }) }),
            "[int:1, real:2.5, text:x, bool:True, [], {k: text:v}]", Value::list({ 1, 2.5, "x", true, Value::list({}), Value::map({ { "k", "v" } }) }) },
        { "updatePlistWithArray", "empty list", Value::list({}), "[]", Value::list({}) },
        { "updatePlistWithDictionary", "map", Value::map({ { "a", Value::map({ { "b", Value::list({ false }) } }) }, { "n", -3 } }), "{a: {b: [bool:False]}, n: int:-3}",
            Value::map({ { "a", Value::map({ { "b", Value::list({ false }) } }) }, { "n", -3 } }) },
        { "updatePlistWithData", "data", "hello ✓", "data:aGVsbG8g4pyT", "aGVsbG8g4pyT" },
        { "updatePlistWithData", "empty data", "", "data:", Value() },
    };
    std::string expectedView;
    // A std::map keeps keys sorted, matching view.py's sorted() order.
    std::map<std::string, std::string> stored;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.key);
        auto answer = call(c.method, { "all.plist", c.key, c.argument });
        ASSERT_TRUE(answer.resolved()) << answer;
        EXPECT_EQ(answer.reply.value, pathReply("all.plist"));
        stored[c.key] = c.stored;
        auto read = call("getDataFromPlist", { "all.plist", c.key });
        if (c.read.isNull()) {
            expectRejected(read, keyMissing, "Requested value for key doesn't exist", "value_not_found");
        } else {
            ASSERT_TRUE(read.resolved()) << read;
            EXPECT_EQ(read.reply.value, Value(Value::Map { { "Value", c.read } }));
        }
    }
    // Every key is still there: an update keeps the others.
    std::string expected = "{";
    // Joins "key: value" pairs with ", " after the first, giving text like {empty: text:,
    // fraction: int:2, ...}.
    for (const auto& [key, value] : stored)
        expected += (expected.size() > 1 ? ", " : "") + key + ": " + value;
    EXPECT_EQ(view(bundle("all.plist")), expected + "}\n");
    // The full path reads the same file, and plistutil takes it through binary unchanged.
    auto byPath = call("getDataFromPlistPath", { bundle("all.plist").string(), "map" });
    EXPECT_EQ(byPath.reply.value, call("getDataFromPlist", { "all.plist", "map" }).reply.value);
    auto binary = home.root() / "all.bplist";
    // Converts the file to binary with plistutil; both forms must read back as equal dictionaries.
    runTool("plistutil -i " + shellQuote(bundle("all.plist").string()) + " -o " + shellQuote(binary.string()) + " -f bin");
    EXPECT_EQ(PropertyList::readDictionary(binary.string()).value(), PropertyList::readDictionary(bundle("all.plist").string()).value());
}

// None of these updates may change a byte of the file, and each one must reject with
// value_invalid.
TEST_F(PlistTest, UpdatesWithoutAKeyOrAStorableValueAreRefusedWritingNothing)
{
    ASSERT_TRUE(call("createPlist", { "v.plist" }).resolved());
    ASSERT_TRUE(call("updatePlistWithString", { "v.plist", "kept", "yes" }).resolved());
    std::string before = readAll(bundle("v.plist"));
    // The refused inputs include an empty or null key, a null value, control characters, an
    // embedded NUL, a null element inside a list or dictionary, an unparsable date, and dates one
    // second outside the edges accepted below.
    const std::pair<std::string, Value::List> calls[] = {
        { "updatePlistWithString", { "v.plist", "", "v" } },
        { "updatePlistWithString", { "v.plist", Value(), "v" } },
        { "updatePlistWithNumber", { "v.plist", "", 1 } },
        { "updatePlistWithBool", { "v.plist", Value(), true } },
        { "updatePlistWithString", { "v.plist", "k", Value() } },
        { "updatePlistWithString", { "v.plist", "k", "bell \x07" } },
        { "updatePlistWithString", { "v.plist", "k", "cut\0here"s } },
        { "updatePlistWithString", { "v.plist", "key \x01", "v" } },
        { "updatePlistWithDate", { "v.plist", "k", Value() } },
        { "updatePlistWithDate", { "v.plist", "k", "yesterday" } },
        { "updatePlistWithDate", { "v.plist", "k", "1932-12-13T20:45:51.000Z" } },
        { "updatePlistWithDate", { "v.plist", "k", "2069-01-19T03:14:08.000Z" } },
        { "updatePlistWithArray", { "v.plist", "k", Value() } },
        { "updatePlistWithArray", { "v.plist", "k", Value::list({ 1, Value() }) } },
        { "updatePlistWithDictionary", { "v.plist", "k", Value::map({ { "a", Value::map({ { "b", Value() } }) } }) } },
        { "updatePlistWithDictionary", { "v.plist", "k", Value() } },
        { "updatePlistWithData", { "v.plist", "k", Value() } },
        { "updatePlistWithData", { "v.plist", "k", 42 } },
        { "updatePlistWithArray", { "v.plist", "k", [] {
             // A list nested 600 levels deep must also be refused.
             Value nested = Value::list({});
             for (int i = 0; i < 600; ++i)
                 nested = Value::list({ nested });
             return *nested.asList();
         }() } },
    };
    for (const auto& [method, arguments] : calls) {
        SCOPED_TRACE(method + " " + Value(arguments).toJSONString());
        expectRejected(call(method, arguments), "value Invalid", "An update needs a non-empty key and a value a plist can hold", "value_invalid");
        // The file's bytes are compared after each refused call, not just once at the end.
        EXPECT_EQ(readAll(bundle("v.plist")), before);
    }
    // The edges of the dates a plist can hold are stored.
    for (const char* edge : { "1932-12-13T20:45:52.000Z", "2069-01-19T03:14:07.000Z" }) {
        ASSERT_TRUE(call("updatePlistWithDate", { "v.plist", "edge", edge }).resolved());
        EXPECT_EQ(call("getDataFromPlist", { "v.plist", "edge" }).reply.value, Value(Value::Map { { "Value", edge } }));
    }
}

// Every update and both readers reject a missing file with plist_not_found, and nothing is
// created.
TEST_F(PlistTest, MissingFilesAreReportedAndNeverCreated)
{
    for (const auto& method : { "updatePlistWithString", "updatePlistWithNumber", "updatePlistWithBool", "updatePlistWithDate", "updatePlistWithArray",
             "updatePlistWithDictionary", "updatePlistWithData" }) {
        SCOPED_TRACE(method);
        // The null value makes no difference, because the missing file is reported first.
        expectRejected(call(method, { "never.plist", "k", Value() }), notFound, "Requested plist doesn't exist", "plist_not_found");
    }
    expectRejected(call("getDataFromPlist", { "never.plist", "k" }), notFound, "Requested plist doesn't exist", "plist_not_found");
    // A missing full path, an empty string and a null argument all count as a missing file.
    for (const auto& path : { Value((home.home() / "Documents/never.plist").string()), Value(""), Value() })
        expectRejected(call("getDataFromPlistPath", { path, "k" }), notFound, "Requested plist doesn't exist", "plist_not_found");
    EXPECT_FALSE(fs::exists(bundle("never.plist")));
}

// For files that exist but hold no readable dictionary, both readers report a missing key, updates
// reject with plist_not_dictionary, and the bytes stay as they were.
TEST_F(PlistTest, FilesThatHoldNoDictionaryAreNeitherReadNorUpdated)
{
    // A binary plist nested 100000 levels deep.
    auto deepest = test_support::deeplyNestedBinary(100000);
    // Only the first half of a valid binary plist, which cuts its trailing data.
    std::string valid = *PropertyList::encode(PropertyValue(test_support::everyKindOfValue()), PropertyList::Format::Binary);
    const std::pair<std::string, std::string> files[] = {
        { "empty.plist", "" },
        { "list.plist", "<plist version=\"1.0\"><array><string>k</string></array></plist>" },
        { "text.plist", "just text" },
        { "truncated.plist", valid.substr(0, valid.size() / 2) },
        { "deep.plist", deepest },
    };
    for (const auto& [name, bytes] : files)
        test_support::writeFile(bundle(name), bytes);
    fs::create_directory(bundle("folder.plist"));
    // A FIFO with no writer; if a read waited on it, call() would fail the test after kHangCap.
    ASSERT_EQ(::mkfifo(bundle("fifo.plist").c_str(), 0600), 0);
    test_support::writeFile(bundle("huge.plist"), valid);
    // Extends a valid file by zero bytes to one byte over PropertyList::maximumFileSize, so its
    // size alone makes it unreadable.
    ASSERT_EQ(::truncate(bundle("huge.plist").c_str(), PropertyList::maximumFileSize + 1), 0);
    for (const char* name : { "empty.plist", "list.plist", "text.plist", "truncated.plist", "deep.plist", "folder.plist", "fifo.plist", "huge.plist" }) {
        SCOPED_TRACE(name);
        expectRejected(call("getDataFromPlist", { name, "k" }), keyMissing, "Requested value for key doesn't exist", "value_not_found");
        expectRejected(call("getDataFromPlistPath", { bundle(name).string(), "text" }), keyMissing, "Requested value for key doesn't exist", "value_not_found");
        expectRejected(call("updatePlistWithString", { name, "k", "v" }), "plist Not a dictionary", "Requested plist doesn't hold a dictionary",
            "plist_not_dictionary");
    }
    // The list file and the deeply nested file keep their exact bytes after the refused updates.
    EXPECT_EQ(readAll(bundle("list.plist")), files[1].second);
    EXPECT_EQ(readAll(bundle("deep.plist")), deepest);
}

// Files written by plistlib, as XML in the bundle and as binary under Documents, and a binary
// conversion by plistutil, must all read the same way; updating one rewrites it as XML.
TEST_F(PlistTest, FilesOfOtherToolsAreReadInBothFormsAndUpdatedAsXML)
{
    test_support::writeFile(home.root() / "make.py",
        "import plistlib, sys, datetime\n"
        "d = {'text': 'caf\\u00e9', 'int': -5, 'zero': 0, 'real': 2.5, 'yes': True, 'no': False, 'data': b'\\x00\\xff',\n"
        "     'date': datetime.datetime(1999, 12, 31, 23, 59, 59, 500000), 'list': [1, 'two'], 'dict': {'inner': 1.0}, 'empty': ''}\n"
        "plistlib.dump(d, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_XML)\n"
        "plistlib.dump(d, open(sys.argv[2], 'wb'), fmt=plistlib.FMT_BINARY)\n");
    // The binary copy lives outside the bundle, so it is reachable only through
    // getDataFromPlistPath.
    runTool("python3 " + shellQuote((home.root() / "make.py").string()) + " " + shellQuote(bundle("xml.plist").string()) + " " +
        shellQuote((home.home() / "Documents/binary.plist").string()));
    // And a binary file made by plistutil.
    runTool("plistutil -i " + shellQuote(bundle("xml.plist").string()) + " -o " + shellQuote(bundle("util.plist").string()) + " -f bin");
    // The plistutil output must start with the binary signature, or the test would not cover
    // binary input.
    ASSERT_TRUE(readAll(bundle("util.plist")).starts_with("bplist00"));

    // The bytes 00 FF come back as the base64 text "AP8=", and the real value 1.0 inside the
    // nested dictionary is compared as 1.0.
    const std::pair<const char*, Value> expected[] = {
        { "text", "café" }, { "int", -5 }, { "zero", 0 }, { "real", 2.5 }, { "yes", true }, { "no", false }, { "data", "AP8=" },
        { "list", Value::list({ 1, "two" }) }, { "dict", Value::map({ { "inner", 1.0 } }) },
    };
    for (const auto& path : { bundle("xml.plist"), home.home() / "Documents/binary.plist", bundle("util.plist") }) {
        SCOPED_TRACE(path.string());
        for (const auto& [key, value] : expected) {
            SCOPED_TRACE(key);
            auto answer = call("getDataFromPlistPath", { path.string(), key });
            ASSERT_TRUE(answer.resolved()) << answer;
            EXPECT_EQ(answer.reply.value["Value"], value);
        }
        // The empty string written by plistlib reads back as a missing key, just like a key that
        // is absent.
        expectRejected(call("getDataFromPlistPath", { path.string(), "empty" }), keyMissing, "Requested value for key doesn't exist", "value_not_found");
        expectRejected(call("getDataFromPlistPath", { path.string(), "absent" }), keyMissing, "Requested value for key doesn't exist", "value_not_found");
    }
    // XML keeps whole seconds; the binary forms keep the fraction.
    EXPECT_EQ(call("getDataFromPlistPath", { bundle("xml.plist").string(), "date" }).reply.value["Value"], Value("1999-12-31T23:59:59.000Z"));
    // The plistutil file was made from the XML one, so it already lacks the half second.
    EXPECT_EQ(call("getDataFromPlistPath", { bundle("util.plist").string(), "date" }).reply.value["Value"], Value("1999-12-31T23:59:59.000Z"));
    EXPECT_EQ(call("getDataFromPlistPath", { (home.home() / "Documents/binary.plist").string(), "date" }).reply.value["Value"],
        Value("1999-12-31T23:59:59.500Z"));

    // An update of a binary file writes XML holding every old key.
    std::string before = view(bundle("util.plist"));
    ASSERT_TRUE(call("updatePlistWithNumber", { "util.plist", "added", 7 }).resolved());
    EXPECT_TRUE(readAll(bundle("util.plist")).starts_with("<?xml"));
    std::string after = view(bundle("util.plist"));
    // view.py sorts keys, so "added" comes just before the first key "data"; the expected text is
    // the old text with "added: int:7, " inserted there.
    EXPECT_EQ(after, before.substr(0, before.find("data:")) + "added: int:7, " + before.substr(before.find("data:")));
}

// A write that fails partway must reject and keep the old file intact, with no extra file left
// beside it.
TEST_F(PlistTest, AFailedWriteIsReportedAndLeavesTheOldFileWhole)
{
    ASSERT_TRUE(call("createPlist", { "kept.plist" }).resolved());
    ASSERT_TRUE(call("updatePlistWithString", { "kept.plist", "old", "value" }).resolved());
    std::string before = readAll(bundle("kept.plist"));
    Answer answer;
    {
        // The size limit lasts only for this block, so later reads and the directory listing run
        // without it.
        test_support::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.isSet());
        // A 64 KiB value cannot fit under a 4096-byte limit.
        answer = call("updatePlistWithString", { "kept.plist", "big", std::string(64 * 1024, 'x') });
    }
    expectRejected(answer, "plist Write failed", "The plist could not be written", "plist_write_failed");
    EXPECT_EQ(readAll(bundle("kept.plist")), before);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(home.resources()))
        files += entry.path().filename().string().starts_with("kept.plist");
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(call("getDataFromPlist", { "kept.plist", "old" }).reply.value["Value"], Value("value"));
}

// Small binary files that reuse shared objects must be refused instead of expanded, and their
// bytes kept.
TEST_F(PlistTest, FilesThatExpandPastTheReadersBudgetsAreNeitherReadNorReplaced)
{
    // 24 levels of lists, each holding the next twice: a few hundred bytes, 2^25 values.
    auto text = test_support::binaryObjectHeader(0x5, 1) + "t";
    test_support::writeFile(bundle("shared.plist"), test_support::sharedListsBinary(24, text));
    // 2^10 references to 50 KiB of data: readable, but 67 MiB of base64 as XML.
    auto data = test_support::binaryObjectHeader(0x4, 50 << 10) + std::string(50 << 10, 'd');
    test_support::writeFile(bundle("large.plist"), test_support::sharedListsBinary(10, data));
    for (const char* name : { "shared.plist", "large.plist" }) {
        SCOPED_TRACE(name);
        std::string before = readAll(bundle(name));
        // Both files stay under 60 KiB on disk, even though their expanded contents are far
        // larger.
        EXPECT_LT(before.size(), size_t(60 << 10));
        // Only the read of the file with 2^25 values is checked; it must report a missing key.
        if (std::string(name) == "shared.plist")
            expectRejected(call("getDataFromPlist", { name, "a" }), keyMissing, "Requested value for key doesn't exist", "value_not_found");
        Answer answer = call("updatePlistWithString", { name, "b", "value" });
        ASSERT_EQ(answer.reply.kind, MethodReply::Kind::Rejected) << answer;
        // The deep sharing file is refused as not a dictionary, while the large-data file reads
        // but fails when written as XML.
        EXPECT_EQ(answer.code(), std::string(name) == "shared.plist" ? "plist Not a dictionary" : "plist Write failed");
        EXPECT_EQ(readAll(bundle(name)), before);
    }
    // No temporary file is left beside them.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.resources()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // The resources folder must hold only these names, so any temporary file left by the failed
    // writes would show up here.
    EXPECT_EQ(names, (std::vector<std::string> { "app-groups.txt", "large.plist", "shared.plist" }));
}

// Calls the module directly to inspect the native error inside each rejection: its domain, code
// 100 and description.
TEST_F(PlistTest, EveryRejectionCarriesANativeErrorWithCode100)
{
    using Text = nv::Plist::Text;
    ASSERT_TRUE(call("createPlist", { "made.plist" }).resolved());
    test_support::writeFile(bundle("list.plist"), "<plist><array/></plist>");
    struct Case {
        const char* label;
        platform::runtime::PromiseRejection rejection;
        const char* domain;
        const char* description;
    };
    const Case cases[] = {
        { "missing", rejectionOf(&nv::Plist::getDataFromPlist, Text("none.plist"), Text("k")), "plist_not_found", "Requested plist doesn't exist" },
        { "no key", rejectionOf(&nv::Plist::getDataFromPlist, Text("made.plist"), Text("k")), "value_not_found", "Requested key doesn't exist" },
        { "exists", rejectionOf(&nv::Plist::createPlist, Text("made.plist")), "plist_not_found", "A plist already exits with the same name" },
        { "bad name", rejectionOf(&nv::Plist::createPlist, Text("..")), "plist_invalid_name", "The plist name must be a single file name" },
        { "no dictionary", rejectionOf(&nv::Plist::updatePlistWithBool, Text("list.plist"), Text("k"), true), "plist_not_dictionary",
            "Requested plist doesn't hold a dictionary" },
        { "no value", rejectionOf(&nv::Plist::updatePlistWithString, Text("made.plist"), Text("k"), Text()), "value_invalid",
            "An update needs a non-empty key and a value a plist can hold" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(c.rejection.error.has_value());
        EXPECT_EQ(c.rejection.error->domain, c.domain);
        EXPECT_EQ(c.rejection.error->code, 100);
        EXPECT_EQ(c.rejection.error->description, c.description);
    }
    // A failed write carries the system's description.
    platform::runtime::PromiseRejection failed;
    {
        // An 8192-byte value under a 1024-byte limit makes the write fail.
        test_support::FileSizeLimit limit(1024);
        failed = rejectionOf(&nv::Plist::updatePlistWithString, Text("made.plist"), Text("big"), Text(std::string(8192, 'x')));
    }
    EXPECT_EQ(failed.code, "plist Write failed");
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.error->domain, "plist_write_failed");
    EXPECT_EQ(failed.error->code, 100);
    // The description carries the operating system's own text for an oversized file.
    EXPECT_NE(failed.error->description.find("File too large"), std::string::npos) << failed.error->description;
}

// Arguments of the wrong JavaScript type must reject with TypeError and leave the file untouched;
// valid calls resolve, and module rejections reach the script with code, message and domain.
TEST_F(PlistTest, TheScriptGetsTypeErrorsForWrongKindsAndErrorsWithDomains)
{
    ASSERT_TRUE(call("createPlist", { "js.plist" }).resolved());
    std::string before = readAll(bundle("js.plist"));
    const char* wrongKinds[] = {
        "NativeModules.Plist.createPlist(5)",
        "NativeModules.Plist.updatePlistWithString('js.plist', {}, 'v')",
        "NativeModules.Plist.updatePlistWithString('js.plist', 'k', 5)",
        "NativeModules.Plist.updatePlistWithNumber('js.plist', 'k', '5')",
        "NativeModules.Plist.updatePlistWithBool('js.plist', 'k', 'yes')",
        "NativeModules.Plist.updatePlistWithArray('js.plist', 'k', {a: 1})",
        "NativeModules.Plist.updatePlistWithDictionary('js.plist', 'k', [1])",
    };
    for (const char* expression : wrongKinds) {
        SCOPED_TRACE(expression);
        auto outcome = script(expression);
        EXPECT_EQ(outcome["error"]["name"], Value("TypeError")) << outcome.toJSONString();
    }
    EXPECT_EQ(readAll(bundle("js.plist")), before);

    // The date is given with .250 milliseconds and reads back with .000, because only whole
    // seconds are kept.
    EXPECT_EQ(script("NativeModules.Plist.updatePlistWithDate('js.plist', 'when', '2024-05-15T06:30:01.250Z')")["value"], pathReply("js.plist"));
    EXPECT_EQ(script("NativeModules.Plist.updatePlistWithData('js.plist', 'bytes', 'hi')")["value"], pathReply("js.plist"));
    EXPECT_EQ(script("NativeModules.Plist.getDataFromPlist('js.plist', 'when')")["value"], Value(Value::Map { { "Value", "2024-05-15T06:30:01.000Z" } }));
    // The two characters "hi" are stored as data and read back as base64.
    EXPECT_EQ(script("NativeModules.Plist.getDataFromPlist('js.plist', 'bytes')")["value"], Value(Value::Map { { "Value", "aGk=" } }));
    auto rejected = script("NativeModules.Plist.getDataFromPlist('missing.plist', 'k')")["error"];
    EXPECT_EQ(rejected["code"], Value(notFound));
    EXPECT_EQ(rejected["message"], Value("Requested plist doesn't exist"));
    EXPECT_EQ(rejected["domain"], Value("plist_not_found"));
    // A null key and a null value pass the script's type checks and reach the module, which
    // rejects them as invalid.
    EXPECT_EQ(script("NativeModules.Plist.updatePlistWithString('js.plist', null, null)")["error"]["code"], Value("value Invalid"));
}

}
