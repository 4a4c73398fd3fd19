/*
 * Tests UserDefaults, a key-value store kept in a property-list file. Values of every kind must
 * round-trip through the file and agree with what python3's plistlib reads and writes. Writes must
 * replace the file by rename, a corrupt file must be set aside under a ".corrupt" name, unstorable
 * text must be refused with EINVAL, and a failed write must keep the value in memory. Changes from
 * many threads must all be kept, and UserDefaults::standard must follow the current TempHome.
 */
#include "platform/files/UserDefaults.h"

#include "platform/core/Log.h"
#include "tests/files/TempHome.h"
#include "tests/files/ToolRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <thread>

using namespace platform::files;
using namespace std::string_literals;
using test_support::runTool;
using test_support::shellQuote;
namespace fs = std::filesystem;

namespace {

// Covers each value kind plus edge cases: non-ASCII text, empty text, both int64 limits, a real
// with no exact binary form, bytes with NUL and 0xFF, a fractional and a zero date, an empty
// nested list and a nested map. It is called twice so the written and expected maps are built
// separately.
PropertyValue::Map sampleValues()
{
    using Map = PropertyValue::Map;
    using List = PropertyValue::List;
    return Map {
        { "text", PropertyValue("Zeitung — ümlaut ✓") },
        { "empty text", PropertyValue("") },
        { "integer", PropertyValue(int64_t(42)) },
        { "negative", PropertyValue(int64_t(-7)) },
        { "smallest", PropertyValue(std::numeric_limits<int64_t>::min()) },
        { "largest", PropertyValue(std::numeric_limits<int64_t>::max()) },
        { "real", PropertyValue(0.1) },
        { "yes", PropertyValue(true) },
        { "no", PropertyValue(false) },
        { "data", PropertyValue(PropertyValue::Data { "\0\x01\xFFraw"s }) },
        { "date", PropertyValue(PropertyValue::Date { 1765584000.25 }) },
        { "old date", PropertyValue(PropertyValue::Date { 0.0 }) },
        { "list", PropertyValue(List { PropertyValue("a"), PropertyValue(int64_t(1)), PropertyValue(List {}) }) },
        { "dictionary", PropertyValue(Map { { "md5", PropertyValue("d41d8cd98f00b204e9800998ecf8427e") }, { "url", PropertyValue("file:///a%20b") } }) },
    };
}

}

TEST(UserDefaults, EveryKindOfValueSurvivesTheFile)
{
    test_support::TempHome temp;
    std::string path = (temp.home() / "Library/Preferences/test.plist").string();
    {
        // The scope ends before rereading, so the second object must load every value from the
        // file, not from memory.
        UserDefaults defaults(path);
        for (const auto& [key, value] : sampleValues())
            ASSERT_TRUE(defaults.set(key, value).ok()) << key;
    }
    UserDefaults reread(path);
    EXPECT_EQ(reread.dictionaryRepresentation(), sampleValues());
    EXPECT_EQ(reread.string("text"), "Zeitung — ümlaut ✓");
    EXPECT_EQ(reread.integer("negative"), -7);
    // These lines pin down the getters' conversions. The real 0.1 read as an integer gives 0, and
    // an integer read as a number gives 42.0 or as a boolean gives true. A string getter on an
    // integer or a missing key gives nullopt rather than a conversion.
    EXPECT_EQ(reread.integer("real"), 0);
    EXPECT_EQ(reread.number("integer"), 42.0);
    EXPECT_EQ(reread.boolean("yes"), true);
    EXPECT_EQ(reread.boolean("integer"), true);
    EXPECT_EQ(reread.data("data"), "\0\x01\xFFraw"s);
    EXPECT_EQ(reread.date("date")->secondsSince1970, 1765584000.25);
    EXPECT_EQ(reread.string("integer"), std::nullopt);
    EXPECT_EQ(reread.string("missing"), std::nullopt);
    EXPECT_EQ(reread.object("missing"), std::nullopt);

    // Another reader of property lists sees the same values.
    std::string script = "import plistlib,sys\n"
                         "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                         "print(d['text'], d['negative'], d['smallest'], d['real'], d['yes'], d['data'].hex(), "
                         "d['date'].isoformat(), d['list'], d['dictionary']['url'])\n";
    test_support::writeFile(temp.root() / "read.py", script);
    // plistlib's printout must match exactly, including the smallest int64, the real printed back
    // as 0.1, the data as hex and the date's quarter second.
    EXPECT_EQ(runTool("python3 " + shellQuote((temp.root() / "read.py").string()) + " " + shellQuote(path)),
        "Zeitung — ümlaut ✓ -7 -9223372036854775808 0.1 True 0001ff726177 2025-12-13T00:00:00.250000 ['a', 1, []] file:///a%20b\n");
}

TEST(UserDefaults, AFileWrittenByAnotherToolIsRead)
{
    test_support::TempHome temp;
    auto path = temp.root() / "other.plist";
    std::string script = "import plistlib,sys,datetime\n"
                         "plistlib.dump({'name': 'edition', 'count': 3, 'when': datetime.datetime(2024, 2, 29, 12, 0, 0),"
                         " 'flags': [True, False], 'blob': b'\\x00\\x01'}, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_XML)\n";
    test_support::writeFile(temp.root() / "write.py", script);
    // The output is ignored; runTool throws if python3 fails, so a missing file fails here rather
    // than in the reads below.
    runTool("python3 " + shellQuote((temp.root() / "write.py").string()) + " " + shellQuote(path.string()));
    UserDefaults defaults(path.string());
    EXPECT_EQ(defaults.string("name"), "edition");
    EXPECT_EQ(defaults.integer("count"), 3);
    EXPECT_EQ(defaults.date("when")->secondsSince1970, 1709208000.0);
    EXPECT_EQ(defaults.object("flags"), PropertyValue(PropertyValue::List { PropertyValue(true), PropertyValue(false) }));
    EXPECT_EQ(defaults.data("blob"), "\0\x01"s);
}

TEST(UserDefaults, WritesReplaceTheFileAtomicallyAndLeaveNoTemporaryFiles)
{
    test_support::TempHome temp;
    auto folder = temp.home() / "Library/Preferences";
    auto path = folder / "atomic.plist";
    UserDefaults defaults(path.string());
    ASSERT_TRUE(defaults.set("a", PropertyValue("1")).ok());
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(defaults.set("b", PropertyValue("2")).ok());
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // A rename puts a new inode at the path, while a rewrite in place keeps the old one, so
    // differing st_ino values show that the file was replaced.
    EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not renamed over";
    ASSERT_TRUE(defaults.remove("a").ok());
    EXPECT_EQ(UserDefaults(path.string()).dictionaryRepresentation(), (PropertyValue::Map { { "b", PropertyValue("2") } }));
    // Counts every entry whose name starts with "atomic.plist", so leftover temporaries with that
    // prefix would push the count above one.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        files += entry.path().filename().string().starts_with("atomic.plist");
    EXPECT_EQ(files, 1u);
}

TEST(UserDefaults, ACorruptFileIsSetAsideWithALogLineAndTheDefaultsStartEmpty)
{
    test_support::TempHome temp;
    auto path = temp.home() / "Library/Preferences/corrupt.plist";
    // Four bad inputs: a binary header followed by junk, a well-formed plist whose root is an
    // array rather than a dictionary, NUL bytes, and a lone brace.
    for (const std::string& bytes : { "bplist00\xFF\xFF garbage"s, "<plist><array><string>not a dictionary</string></array></plist>"s, "\0\0\0"s, "{"s }) {
        test_support::writeFile(path, bytes);
        // The previous round's .corrupt file is removed so that the exists check below proves this
        // round created it.
        fs::remove(path.string() + ".corrupt");
        // The capture starts before the constructor, because the "set aside" line is logged while
        // loading.
        platform::core::LogCapture log;
        UserDefaults defaults(path.string());
        EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
        EXPECT_TRUE(fs::exists(path.string() + ".corrupt"));
        EXPECT_FALSE(fs::exists(path));
        bool logged = false;
        for (const auto& line : log.lines())
            logged |= line.find("set aside") != std::string::npos;
        EXPECT_TRUE(logged);
        // With the bad file moved away, a set must write a fresh file that a new reader can see.
        ASSERT_TRUE(defaults.set("fresh", PropertyValue(true)).ok());
        EXPECT_EQ(UserDefaults(path.string()).boolean("fresh"), true);
    }
}

TEST(UserDefaults, TextsThatCannotBeStoredAreRefusedChangingNothing)
{
    test_support::TempHome temp;
    auto path = temp.root() / "refuse.plist";
    UserDefaults defaults(path.string());
    ASSERT_TRUE(defaults.set("kept", PropertyValue("yes")).ok());
    // Refused cases: text with an embedded NUL, bytes that are not UTF-8, a key containing NUL,
    // and a bad string nested in a list, so the check must reach inside containers.
    const std::pair<std::string, PropertyValue> refused[] = {
        { "nul", PropertyValue("a\0b"s) },
        { "latin1", PropertyValue("\xE9t\xE9") },
        { "key\0x"s, PropertyValue("v") },
        { "nested", PropertyValue(PropertyValue::List { PropertyValue("ok"), PropertyValue("\xFF") }) },
    };
    for (const auto& [key, value] : refused) {
        auto status = defaults.set(key, value);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code, EINVAL);
    }
    // A fresh reader sees only "kept", so none of the refused sets reached the file.
    EXPECT_EQ(UserDefaults(path.string()).dictionaryRepresentation(), (PropertyValue::Map { { "kept", PropertyValue("yes") } }));
}

TEST(UserDefaults, AWriteThatFailsIsReportedAndTheValueStaysInMemory)
{
    test_support::TempHome temp;
    // A regular file stands where the parent folder should be, so creating the folder cannot
    // succeed and the write fails with ENOTDIR.
    test_support::writeFile(temp.root() / "not-a-folder", "x");
    UserDefaults defaults((temp.root() / "not-a-folder/defaults.plist").string());
    auto status = defaults.set("k", PropertyValue(int64_t(1)));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, ENOTDIR);
    // The set reports failure, yet the value is still readable from memory.
    EXPECT_EQ(defaults.integer("k"), 1);
}

TEST(UserDefaults, ChangesFromManyThreadsAreAllKept)
{
    test_support::TempHome temp;
    auto path = temp.root() / "threads.plist";
    UserDefaults defaults(path.string());
    std::vector<std::thread> threads;
    // Eight threads each set 25 distinct keys, 200 in all, while also reading k0-0 during the
    // writes.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // ASSERT_TRUE inside the lambda only returns from the lambda, not from the test.
                ASSERT_TRUE(defaults.set("k" + std::to_string(t) + "-" + std::to_string(i), PropertyValue(int64_t(t * 100 + i))).ok());
                (void)defaults.integer("k0-0");
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // A fresh reader proves that the final file holds all 200 keys, with none lost to overlapping
    // writes.
    auto values = UserDefaults(path.string()).dictionaryRepresentation();
    ASSERT_EQ(values.size(), 200u);
    // The last key of the last thread holds 7 * 100 + 24 = 724.
    EXPECT_EQ(values.at("k7-24"), PropertyValue(int64_t(724)));
}

TEST(UserDefaults, TheStandardDefaultsLiveInTheContainersPreferences)
{
    // The path is saved before this TempHome is destroyed so it can be compared after the scope.
    std::string firstPath;
    {
        test_support::TempHome temp;
        // standard() is first used after the home is set up, and its path must lie in that home's
        // Library/Preferences.
        auto& standard = UserDefaults::standard();
        firstPath = (temp.home() / "Library/Preferences/com.nuvarelmobile.plist").string();
        EXPECT_EQ(standard.path(), firstPath);
        ASSERT_TRUE(standard.set("bundle md5", PropertyValue("abc")).ok());
        EXPECT_TRUE(fs::exists(firstPath));
    }
    // A new home: the defaults are those of the new home's file.
    test_support::TempHome second;
    // After the first home is deleted and a second one is set up, standard() must report the new
    // path and no longer hold the old key, so it follows the container's current home.
    EXPECT_EQ(UserDefaults::standard().string("bundle md5"), std::nullopt);
    EXPECT_EQ(UserDefaults::standard().path(), (second.home() / "Library/Preferences/com.nuvarelmobile.plist").string());
}
