/*
 * Tests for PropertyList, which encodes and decodes property lists in XML and binary form and
 * reads and writes them as files. Values round-trip through both forms and are cross-checked
 * against Python's plistlib and plistutil, which runTool runs in the test folder. Other tests
 * check that values and files past the depth, value-count and size budgets are refused. The
 * expansion budgets are exercised in a forked child with capped address space, so blowing past
 * them shows up as an exit code rather than a crashed suite. Atomic writes must leave the old file
 * whole, and a sharded fuzz test mutates encoded samples to check that reads either fail or
 * re-encode to stable bytes.
 */
#include "platform/files/PropertyList.h"

#include "tests/files/FileSizeLimit.h"
#include "tests/files/PlistSamples.h"
#include "tests/files/TempHome.h"
#include "tests/files/ToolRun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform::files;
using namespace std::string_literals;
using test_support::runTool;
using test_support::shellQuote;
namespace fs = std::filesystem;

namespace {

using Format = PropertyList::Format;

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What plistlib makes of a file: each key with its value's Python repr, sorted, one a line.
std::string plistlibView(const fs::path& folder, const fs::path& file)
{
    test_support::writeFile(folder / "view.py",
        "import plistlib, sys\n"
        "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "for k in sorted(d): print(repr(k), repr(d[k]))\n");
    return runTool("python3 " + shellQuote((folder / "view.py").string()) + " " + shellQuote(file.string()));
}

// Each test gets its own temporary folder from TempHome, so files from one test never reach
// another.
class PropertyListTest : public ::testing::Test {
protected:
    test_support::TempHome temp;
    fs::path folder { temp.root() };
};

}

TEST_F(PropertyListTest, EveryKindOfValueSurvivesBothForms)
{
    PropertyValue sample(test_support::everyKindOfValue());
    for (auto format : { Format::XML, Format::Binary }) {
        SCOPED_TRACE(format == Format::XML ? "XML" : "binary");
        auto bytes = PropertyList::encode(sample, format);
        ASSERT_TRUE(bytes.ok()) << bytes.error().description;
        // Only the binary form starts with the bplist00 magic.
        EXPECT_EQ(bytes->starts_with("bplist00"), format == Format::Binary);
        auto back = PropertyList::decode(*bytes);
        ASSERT_TRUE(back.ok()) << back.error().description;
        // Equality after decoding means nothing was lost, including the int64 extremes, the NUL
        // byte in the data and the empty key.
        EXPECT_EQ(*back, sample);
    }
}

TEST_F(PropertyListTest, OtherToolsReadWhatWeWriteAndWeReadWhatTheyWrite)
{
    auto ours = folder / "ours.plist";
    ASSERT_TRUE(PropertyList::write(ours.string(), PropertyValue(test_support::everyKindOfValue()), Format::XML).ok());
    std::string view = plistlibView(folder, ours);
    // A carriage return stays one, for plistlib as for us.
    EXPECT_NE(view.find("'lines' 'one\\r\\ntwo\\rthree\\n\\tfour'"), std::string::npos) << view;
    EXPECT_NE(view.find("'data' b'\\x00\\x01\\xffraw'"), std::string::npos) << view;
    // PropertyList::earliestDate, as plistlib reads it from our XML.
    EXPECT_NE(view.find("'earliest date' datetime.datetime(1932, 12, 13, 20, 45, 52)"), std::string::npos) << view;
    EXPECT_NE(view.find("'smallest' -9223372036854775808"), std::string::npos) << view;

    // plistutil takes it to binary and back to XML unchanged.
    auto binary = folder / "ours.bplist";
    auto again = folder / "again.plist";
    // Converted to binary and back by plistutil, so the final XML went through plistutil's binary
    // writer and reader.
    runTool("plistutil -i " + shellQuote(ours.string()) + " -o " + shellQuote(binary.string()) + " -f bin");
    runTool("plistutil -i " + shellQuote(binary.string()) + " -o " + shellQuote(again.string()) + " -f xml");
    // (It writes carriage returns raw; the values are the same.)
    std::string theirs = readAll(again);
    // Each raw CR becomes the &#13; entity that our writer uses. After a replacement `at` points
    // at '&', so the next search moves past it.
    for (size_t at = theirs.find('\r'); at != std::string::npos; at = theirs.find('\r', at))
        theirs.replace(at, 1, "&#13;");
    EXPECT_EQ(theirs, readAll(ours));

    // plistlib's files, XML and binary, hold what plistlib was given.
    test_support::writeFile(folder / "make.py",
        "import plistlib, sys, datetime\n"
        "d = {'text': 'Zeitung \\u2014 \\u00fc', 'int': -5, 'big': 2**63 - 1, 'real': 2.5, 'yes': True, 'no': False,\n"
        "     'data': b'\\x00\\xff', 'date': datetime.datetime(2024, 5, 15, 6, 30, 1), 'list': [1, 'two', [], {}],\n"
        "     'dict': {'inner': {'x': 1.0}}, 'empty': ''}\n"
        "plistlib.dump(d, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_XML)\n"
        "plistlib.dump(d, open(sys.argv[2], 'wb'), fmt=plistlib.FMT_BINARY)\n");
    auto xml = folder / "theirs.plist";
    auto bin = folder / "theirs.bplist";
    runTool("python3 " + shellQuote((folder / "make.py").string()) + " " + shellQuote(xml.string()) + " " + shellQuote(bin.string()));
    using Map = PropertyValue::Map;
    using List = PropertyValue::List;
    // The date is make.py's naive datetime read as UTC: 2024-05-15 06:30:01 is 1715754601 seconds
    // after 1970.
    PropertyValue::Map expected {
        { "text", PropertyValue("Zeitung — ü") },
        { "int", PropertyValue(int64_t(-5)) },
        { "big", PropertyValue(std::numeric_limits<int64_t>::max()) },
        { "real", PropertyValue(2.5) },
        { "yes", PropertyValue(true) },
        { "no", PropertyValue(false) },
        { "data", PropertyValue(PropertyValue::Data { "\0\xFF"s }) },
        { "date", PropertyValue(PropertyValue::Date { 1715754601.0 }) },
        { "list", PropertyValue(List { PropertyValue(int64_t(1)), PropertyValue("two"), PropertyValue(List {}), PropertyValue(Map {}) }) },
        { "dict", PropertyValue(Map { { "inner", PropertyValue(Map { { "x", PropertyValue(1.0) } }) } }) },
        { "empty", PropertyValue("") },
    };
    // One expected map for both files, since readDictionary reads either form.
    for (const auto& file : { xml, bin }) {
        auto read = PropertyList::readDictionary(file.string());
        ASSERT_TRUE(read.ok()) << read.error().description;
        EXPECT_EQ(*read, expected) << file;
    }
}

// Binary dates keep fractions of a second and XML dates keep whole seconds, so each date is
// checked both ways.
TEST_F(PropertyListTest, DatesKeepTheirMicrosecondsInBinaryAndTheirSecondsInXML)
{
    // Before 2001, after it, within a second of it on either side, at the edges.
    const double dates[] = { 946684799.123456, 978307199.5, 978307200.25, 978307200.000001, 1715754601.999999, 1765584000.654321,
        PropertyList::earliestDate + 0.000001, PropertyList::latestDate + 0.5 - 0.5 };
    for (double date : dates) {
        SCOPED_TRACE(std::to_string(date));
        PropertyValue value(PropertyValue::Map { { "d", PropertyValue(PropertyValue::Date { date }) } });
        std::string bytes = *PropertyList::encode(value, Format::Binary);
        // Read and written again many times, it stays put.
        for (int round = 0; round < 3; ++round) {
            auto back = PropertyList::decode(bytes);
            ASSERT_TRUE(back.ok());
            double read = back->asMap()->at("d").asDate()->secondsSince1970;
            // Half a microsecond is as close as these doubles reliably come back.
            EXPECT_NEAR(read, date, 0.5e-6);
            bytes = *PropertyList::encode(*back, Format::Binary);
        }
        auto xml = PropertyList::decode(*PropertyList::encode(value, Format::XML));
        ASSERT_TRUE(xml.ok());
        // XML drops the fraction by flooring, so 978307199.5, half a second before 2001, reads
        // back as 978307199 and not 978307200.
        EXPECT_EQ(xml->asMap()->at("d").asDate()->secondsSince1970, std::floor(date));
    }
}

TEST_F(PropertyListTest, ValuesAFormCannotHoldAreRefused)
{
    using List = PropertyValue::List;
    // The loop wraps the innermost list maximumDepth - 1 times, so `deepest` holds exactly
    // maximumDepth lists and `tooDeep` one more.
    PropertyValue deepest = PropertyValue(List {});
    for (int i = 1; i < PropertyList::maximumDepth; ++i)
        deepest = PropertyValue(List { deepest });
    PropertyValue tooDeep = PropertyValue(List { deepest });
    struct Case {
        const char* label;
        PropertyValue value;
        bool xml;
        bool binary;
    };
    // Which form accepts each value. XML refuses control characters and U+FFFF, which binary still
    // holds. Both refuse NUL, invalid UTF-8, dates out of range or NaN, and nesting past
    // maximumDepth.
    const Case cases[] = {
        { "NUL in a text", PropertyValue("a\0b"s), false, false },
        { "invalid UTF-8", PropertyValue("\xE9t\xE9"), false, false },
        { "a control character", PropertyValue("bell\x07"), false, true },
        { "U+FFFF", PropertyValue("\xEF\xBF\xBF"), false, true },
        { "U+FFFD", PropertyValue("\xEF\xBF\xBD"), true, true },
        { "tab, line feed, carriage return", PropertyValue("\t\n\r"), true, true },
        { "a key with a control character", PropertyValue(PropertyValue::Map { { "k\x01", PropertyValue(1) } }), false, true },
        { "a list holding a bad text", PropertyValue(List { PropertyValue("ok"), PropertyValue("\x1F") }), false, true },
        { "a second before the earliest date", PropertyValue(PropertyValue::Date { PropertyList::earliestDate - 1 }), false, false },
        { "a second after the latest date", PropertyValue(PropertyValue::Date { PropertyList::latestDate + 1 }), false, false },
        { "a NaN date", PropertyValue(PropertyValue::Date { std::nan("") }), false, false },
        { "the deepest nesting", deepest, true, true },
        { "one level deeper", tooDeep, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PropertyList::encode(c.value, Format::XML).ok(), c.xml);
        EXPECT_EQ(PropertyList::encode(c.value, Format::Binary).ok(), c.binary);
        if (!c.xml) {
            // Every XML refusal in the table reports EINVAL.
            EXPECT_EQ(PropertyList::encode(c.value, Format::XML).error().code, EINVAL);
        }
    }
    // What is written at the deepest nesting reads back.
    auto bytes = PropertyList::encode(deepest, Format::Binary);
    ASSERT_TRUE(bytes.ok());
    auto back = PropertyList::decode(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().description;
    EXPECT_EQ(*back, deepest);
}

TEST_F(PropertyListTest, FilesNestedTooDeepOrCyclicAreRefusedWithoutCrashing)
{
    struct Case {
        const char* label;
        std::string bytes;
        bool readable;
    };
    // deeplyNestedXML wraps its arrays in a dict, so maximumDepth - 1 arrays plus the dict already
    // reach maximumDepth levels. The binary helper counts only arrays, so there maximumDepth
    // itself is the limit.
    const Case cases[] = {
        { "XML at the limit", test_support::deeplyNestedXML(PropertyList::maximumDepth - 1), true },
        { "XML one deeper", test_support::deeplyNestedXML(PropertyList::maximumDepth), false },
        { "XML 300,000 deep", test_support::deeplyNestedXML(300000), false },
        { "XML with the closers hidden in comments",
            "<plist><dict><key>a</key>" + [] {
                std::string s;
                for (int i = 0; i < 100000; ++i)
                    s += "<array><!-- </array> -->";
                return s;
            }() + "</dict></plist>",
            false },
        { "binary at the limit", test_support::deeplyNestedBinary(PropertyList::maximumDepth), true },
        { "binary one deeper", test_support::deeplyNestedBinary(PropertyList::maximumDepth + 1), false },
        { "binary 300,000 deep", test_support::deeplyNestedBinary(300000), false },
        { "binary with a cycle", test_support::deeplyNestedBinary(3, true), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto value = PropertyList::decode(c.bytes);
        EXPECT_EQ(value.ok(), c.readable) << (value.ok() ? "" : value.error().description);
    }
}

// How decode() answers in a child process allowed only 512 MiB more address space than it
// starts with: 0 read, 1 refused as too large once expanded, 2 refused otherwise, 4 out of
// memory (or killed by a signal: 128 + its number).
int decodeInLittleMemory(const std::string& bytes)
{
    // The child runs the decode under the memory cap, and the parent only reads how it exited.
    pid_t child = ::fork();
    if (child == 0) {
        // (A hung child ends on its own rather than hanging the suite.)
        ::alarm(600);
        // VmSize is given in kB, hence the factor of 1024 below.
        std::ifstream status("/proc/self/status");
        rlim_t size = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmSize:"))
                size = std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
        }
        // The soft limit is the current size plus 512 MiB, and the hard limit stays unlimited.
        struct rlimit limit { size + (rlim_t(512) << 20), RLIM_INFINITY };
        // Exit code 3 means the limit could not be read or set, which matches no expected answer.
        if (size == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(3);
        // (Nothing may leave the child but through _exit: the test runner would go on in it.)
        try {
            // Exit code 1 is chosen by searching the error text for "too large once expanded".
            auto value = PropertyList::decode(bytes);
            ::_exit(value.ok() ? 0 : value.error().description.find("too large once expanded") != std::string::npos ? 1 : 2);
        } catch (...) {
            ::_exit(4);
        }
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(PropertyListTest, FilesThatExpandPastTheBudgetsAreRefusedInLittleMemory)
{
    // An ASCII text object of `size` bytes of 't', with a header that uses the long length form
    // from 15 bytes up.
    auto text = [](size_t size) { return test_support::binaryObjectHeader(0x5, size) + std::string(size, 't'); };
    struct Case {
        const char* label;
        std::string bytes;
        int answer;
    };
    const Case cases[] = {
        { "10 levels of shared lists", test_support::sharedListsBinary(10, text(1)), 0 },
        // 342 bytes, 2^25 values once expanded.
        { "24 levels of shared lists", test_support::sharedListsBinary(24, text(1)), 1 },
        { "40 levels of shared lists", test_support::sharedListsBinary(40, text(1)), 1 },
        // 131,071 values, but 128 MiB of text.
        { "a 4 KiB text reached 2^15 times", test_support::sharedListsBinary(15, text(4096)), 1 },
        { "a 4 KiB data reached 2^15 times", test_support::sharedListsBinary(15, test_support::binaryObjectHeader(0x4, 4096) + std::string(4096, 'd')), 1 },
        { "XML of more values than the budget",
            "<plist><array>" + [] {
                std::string s;
                // Each "<true/>" takes 7 bytes.
                s.reserve(PropertyList::maximumValues * 7);
                for (uint64_t i = 0; i < PropertyList::maximumValues; ++i)
                    s += "<true/>";
                return s;
            }() + "</array></plist>",
            1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A decoder that expanded first and counted later would run out of the 512 MiB and answer
        // 4 or a signal, not 1.
        EXPECT_EQ(decodeInLittleMemory(c.bytes), c.answer);
    }

    // What is shared within the budgets reads as the tree it stands for.
    auto value = PropertyList::decode(test_support::sharedListsBinary(10, text(20)));
    ASSERT_TRUE(value.ok()) << value.error().description;
    const PropertyValue* node = &value->asMap()->at("a");
    for (int level = 0; level < 10; ++level) {
        ASSERT_TRUE(node->asList());
        ASSERT_EQ(node->asList()->size(), 2u);
        // Both entries of each list are the same shared list, so following the front reaches every
        // level.
        EXPECT_EQ(node->asList()->front(), node->asList()->back());
        node = &node->asList()->front();
    }
    EXPECT_EQ(*node, PropertyValue(std::string(20, 't')));
}

TEST_F(PropertyListTest, WhatTheReaderWouldRefuseIsNeverWritten)
{
    auto path = folder / "kept.plist";
    ASSERT_TRUE(PropertyList::write(path.string(), PropertyValue(PropertyValue::Map { { "old", PropertyValue("value") } }), Format::XML).ok());
    std::string before = readAll(path);

    // More data than the reader takes (each copy counts, as it would once written).
    PropertyValue::List copies(5, PropertyValue(PropertyValue::Data { std::string(16 << 20, 'd') }));
    PropertyValue large(PropertyValue::Map { { "large", PropertyValue(std::move(copies)) } });
    for (auto format : { Format::XML, Format::Binary }) {
        SCOPED_TRACE(format == Format::XML ? "XML" : "binary");
        // The reason is known without writing, and write() refuses in both forms.
        EXPECT_TRUE(PropertyList::unstorableReason(large, format).has_value());
        EXPECT_FALSE(PropertyList::write(path.string(), large, format).ok());
    }
    // Bytes over the read limit: the file stays as it was.
    auto status = PropertyList::writeFileAtomically(path.string(), std::string(PropertyList::maximumFileSize + 1, ' '));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, EFBIG);
    EXPECT_EQ(readAll(path), before);
    EXPECT_TRUE(PropertyList::writeFileAtomically((folder / "limit").string(), std::string(PropertyList::maximumFileSize, ' ')).ok());
}

TEST_F(PropertyListTest, TextsOtherToolsCannotHaveWrittenAreReadAsTextsWeCanWrite)
{
    // Raw bytes in XML and a binary ASCII string holding NUL and a byte above 0x7F.
    std::string xml = "<plist version=\"1.0\"><dict><key>k\xFF</key><string>caf\xE9</string></dict></plist>";
    // A hand-built binary list. A one-pair dict points to the key "k" and to a 5-byte ASCII string
    // "a\0b\xFFc". Then comes the offset table (8, 11, 13) and a trailer with one-byte offsets and
    // references, 3 objects, top object 0 and the table at byte 19.
    std::string binary = "bplist00"s + "\xD1\x01\x02" + "\x51k" + "\x55" + "a\0b\xFF" "c"s + "\x08\x0B\x0D" + std::string(6, '\0') + "\x01\x01" +
        std::string(7, '\0') + "\x03" + std::string(8, '\0') + std::string(7, '\0') + "\x13";
    auto fromXML = PropertyList::decode(xml);
    ASSERT_TRUE(fromXML.ok()) << fromXML.error().description;
    // Each byte that is not valid UTF-8 (0xFF, 0xE9) reads as U+FFFD.
    EXPECT_EQ(*fromXML, PropertyValue(PropertyValue::Map { { "k\xEF\xBF\xBD", PropertyValue("caf\xEF\xBF\xBD") } }));
    auto fromBinary = PropertyList::decode(binary);
    ASSERT_TRUE(fromBinary.ok()) << fromBinary.error().description;
    // The binary text ends at its NUL, so only "a" remains.
    EXPECT_EQ(*fromBinary, PropertyValue(PropertyValue::Map { { "k", PropertyValue("a") } }));
    for (const auto* value : { &*fromXML, &*fromBinary })
        EXPECT_TRUE(PropertyList::encode(*value, Format::XML).ok());
}

TEST_F(PropertyListTest, OnlyRegularFilesOfAtMost64MiBAreRead)
{
    // A missing file reads as "no file" without error, but readDictionary refuses it.
    auto missing = PropertyList::readFile((folder / "missing.plist").string());
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(PropertyList::readDictionary((folder / "missing.plist").string()).ok());

    fs::create_directory(folder / "a folder");
    ASSERT_EQ(::mkfifo((folder / "a fifo").c_str(), 0600), 0);
    auto huge = folder / "huge.plist";
    // One byte is written, then the file is extended to maximumFileSize + 1 bytes.
    ASSERT_EQ(::truncate((test_support::writeFile(huge, "x"), huge.c_str()), PropertyList::maximumFileSize + 1), 0);
    auto limit = folder / "limit.plist";
    std::string atLimit = *PropertyList::encode(PropertyValue(PropertyValue::Map {}), Format::XML);
    test_support::writeFile(limit, atLimit);
    // An encoded empty dict padded with NULs to exactly maximumFileSize bytes.
    ASSERT_EQ(::truncate(limit.c_str(), PropertyList::maximumFileSize), 0);
    for (const char* name : { "a folder", "a fifo", "huge.plist" }) {
        SCOPED_TRACE(name);
        // The folder, the FIFO and the oversized file are refused by both readers.
        EXPECT_FALSE(PropertyList::readFile((folder / name).string()).ok());
        EXPECT_FALSE(PropertyList::readDictionary((folder / name).string()).ok());
    }
    // 64 MiB exactly is read (the padding of NULs after the plist makes it no plist).
    auto bytes = PropertyList::readFile(limit.string());
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ((*bytes)->size(), size_t(PropertyList::maximumFileSize));

    auto list = folder / "list.plist";
    ASSERT_TRUE(PropertyList::write(list.string(), PropertyValue(PropertyValue::List { PropertyValue(1) }), Format::XML).ok());
    // readDictionary refuses a top level that is a list, though it is a valid plist.
    EXPECT_FALSE(PropertyList::readDictionary(list.string()).ok());
}

TEST_F(PropertyListTest, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile)
{
    auto path = folder / "kept.plist";
    ASSERT_TRUE(PropertyList::write(path.string(), PropertyValue(PropertyValue::Map { { "old", PropertyValue("value") } }), Format::XML, 0644).ok());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mode passed to write() is applied exactly: 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::string before = readAll(path);
    // 64 KiB of text, well past the 16 KiB limit set below.
    PropertyValue big(PropertyValue::Map { { "big", PropertyValue(std::string(64 * 1024, 'x')) } });
    {
        // Scoped, so the file-size limit and the SIGXFSZ handler are restored before the checks
        // that follow.
        test_support::FileSizeLimit limit(16 * 1024);
        ASSERT_TRUE(limit.isSet());
        auto status = PropertyList::write(path.string(), big, Format::XML);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code, EFBIG) << status.error().description;
    }
    EXPECT_EQ(readAll(path), before);
    // A temporary file named after kept.plist would be counted here, so only the file itself may
    // remain.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        files += entry.path().filename().string().starts_with("kept.plist");
    EXPECT_EQ(files, 1u);
}

// Mutated property lists, XML and binary: reading never crashes, and whatever reads is
// written and read again to the same bytes. 10^5 inputs in four shards, so that each
// stays well within the test timeout on a loaded machine under the sanitizers.
class PropertyListFuzzTest : public PropertyListTest, public ::testing::WithParamInterface<int> { };

TEST_P(PropertyListFuzzTest, FuzzedInputsAreReadOrRefusedCleanly)
{
    // The seeds are both forms of the full sample, a small binary list with a real and date 0, and
    // loose hand-written XML.
    std::vector<std::string> seeds;
    PropertyValue sample(test_support::everyKindOfValue());
    for (auto format : { Format::XML, Format::Binary })
        seeds.push_back(*PropertyList::encode(sample, format));
    seeds.push_back(*PropertyList::encode(PropertyValue(PropertyValue::List { PropertyValue(1.5), PropertyValue(PropertyValue::Date { 0 }) }), Format::Binary));
    seeds.push_back("<plist><dict><key>k</key><array><integer>1</integer><real>2</real><true/><date>2020-01-01T00:00:00Z</date></array></dict></plist>");
    // Fragments of either form and awkward bytes, spliced in to reach parser states that random
    // bytes seldom hit.
    const std::string tokens[] = { "<dict>", "</dict>", "<array>", "</array>", "<key>", "</key>", "<string>", "<data>", "<!--", "-->", "<![CDATA[", "]]>",
        "&amp;", "&#", "&#x110000;", "<integer>", "<real>", "<date>", "\xFF", "\xC0\x80", "bplist00", "\x0F", "\x1F\xFF" };

    // NV_FUZZ_SEED tries other inputs.
    const char* seed = std::getenv("NV_FUZZ_SEED");
    // Each shard multiplies the seed by 4 and adds its index, so the four shards draw different
    // streams and a given seed reproduces them.
    std::mt19937_64 random((seed ? std::strtoull(seed, nullptr, 10) : 20261213) * 4 + GetParam());
    // 25,000 inputs per shard.
    constexpr int inputs = 100000 / 4;
    int read = 0;
    for (int n = 0; n < inputs; ++n) {
        std::string bytes = seeds[random() % seeds.size()];
        int edits = 1 + int(random() % 8);
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            size_t at = random() % bytes.size();
            // The six edits flip one bit, replace a byte, erase up to 16 bytes, insert a token,
            // truncate, or insert 1 to 8 random bytes. Truncating to empty ends the edits early.
            switch (random() % 6) {
            case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8))); break;
            case 1: bytes[at] = static_cast<char>(random()); break;
            case 2: bytes.erase(at, 1 + random() % 16); break;
            case 3: bytes.insert(at, tokens[random() % std::size(tokens)]); break;
            case 4: bytes.resize(at); break;
            case 5: bytes.insert(at, test_support::randomBytes(random, 1 + random() % 8)); break;
            }
        }
        auto value = PropertyList::decode(bytes);
        if (!value.ok())
            continue;
        ++read;
        // Whatever reads and encodes must decode again and re-encode to identical bytes, so one
        // round already reaches a fixed point.
        for (auto format : { Format::XML, Format::Binary }) {
            auto encoded = PropertyList::encode(*value, format);
            if (!encoded.ok())
                continue;
            auto again = PropertyList::decode(*encoded);
            ASSERT_TRUE(again.ok()) << "input " << n << ": " << again.error().description;
            auto reencoded = PropertyList::encode(*again, format);
            ASSERT_TRUE(reencoded.ok()) << "input " << n;
            ASSERT_EQ(*reencoded, *encoded) << "input " << n;
        }
    }
    // The mutations are mild enough that some inputs still read.
    EXPECT_GT(read, inputs / 100);
}

// Four shards, indexed 0 to 3 through GetParam.
INSTANTIATE_TEST_SUITE_P(Shards, PropertyListFuzzTest, ::testing::Range(0, 4));
