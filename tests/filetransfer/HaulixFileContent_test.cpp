// createFile, createFileASCII, writeFile, writeFileArray, readFile, hash and slice on real
// files in a temporary home: every code and text, order of checks, encodings, byte lists,
// FIFOs and devices, and photo-library and bundle sources.

#include "HaulixTestSupport.h"

#include "platform/core/Strings.h"
#include "platform/files/PhotoLibrary.h"

#include <cmath>
#include <future>
#include <limits>

namespace {

using namespace haulix_test;

// The success value that the createFile and createFileASCII rows expect: a list with a single null
// Value in it.
const Value kNullList = Value::list({ Value() });
// NaN and the infinities are fed in as byte values and slice bounds. The rows that use them show
// what each becomes.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Root passes file permission checks, so the unreadable-source test skips itself when the
// effective user id is 0.
bool runningAsRoot() { return ::geteuid() == 0; }

// Adds two builders of checks for table rows. Each returns a lambda holding copies of its
// arguments, so the lambda stays valid after the builder returns.
class FileContentTest : public HaulixTableTest {
protected:
    std::function<void()> holds(const std::string& target, const std::string& bytes)
    {
        return [target, bytes] {
            // is_regular_file follows links, so a link to a regular file with the right bytes also
            // passes.
            EXPECT_TRUE(fs::is_regular_file(target)) << target;
            EXPECT_EQ(readBytes(target), bytes) << target;
        };
    }
    std::function<void()> absent(const std::string& target)
    {
        // symlink_status does not follow links, so even a dangling link at target counts as
        // present and fails the check.
        return [target] { EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << target; };
    }
};

TEST_F(FileContentTest, CreateFile)
{
    // The file holds "old" through every row. The rows naming it show that the existence check
    // comes before decoding the content and before looking up a uri source.
    auto existing = file("existing.txt", "old");
    // The folder serves both as a target that already exists and as a uri source that is a
    // directory.
    fs::create_directories(work / "folder");
    // The length 13 is given because the literal starts with a NUL byte, which would otherwise end
    // the string at once. It is 2 raw bytes plus 11 characters.
    auto source = file("source.bin", std::string("\x00\xff uri source", 13));
    // Holds 100000 bytes, for the row that copies a larger uri source.
    auto big = file("big.bin", std::string(100000, 'b'));
    // Inside its own initializer the name fifo already means the local variable, so this-> is
    // needed to reach the fixture's fifo maker.
    auto fifo = this->fifo("fifo");
    // Eight bytes with a NUL after "nul". The row checks that the call is refused and that no file
    // named by the part before the NUL appears.
    auto nul = std::string("nul\0name", 8);
    runTable("createFile", {
        resolves("utf8", { path("a"), "héllo", "utf8" }, kNullList, holds(path("a"), "héllo")),
        resolves("upper-case encoding", { path("b"), "SGk=", "BASE64" }, kNullList, holds(path("b"), "Hi")),
        resolves("base64", { path("c"), "AP8=", "base64" }, kNullList, holds(path("c"), std::string("\x00\xff", 2))),
        resolves("ascii is lossy", { path("d"), "héllo €", "ascii" }, kNullList, holds(path("d"), "h?llo ?")),
        resolves("any other name is lossy ascii", { path("e"), "ça", "mybase64" }, kNullList, holds(path("e"), "?a")),
        resolves("an absent encoding is any other name", { path("f"), "ok ü", Value() }, kNullList, holds(path("f"), "ok ?")),
        resolves("an empty text makes an empty file", { path("g"), "", "utf8" }, kNullList, holds(path("g"), "")),
        resolves("uri", { path("h"), "Haulix-file://" + source, "uri" }, kNullList, holds(path("h"), readBytes(source))),
        resolves("uri prefix removed everywhere", { path("i"), work.string() + "/Haulix-file://source.bin", "URI" }, kNullList,
            holds(path("i"), readBytes(source))),
        resolves("uri streams a larger file", { path("j"), big, "uri" }, kNullList, holds(path("j"), std::string(100000, 'b'))),
        rejects("invalid base64", { path("k"), "S!k=", "base64" }, "EINVAL", "Could not decode base64 data for '" + path("k") + "'",
            absent(path("k"))),
        rejects("base64 with a line break", { path("k"), "SGk=\n", "base64" }, "EINVAL",
            "Could not decode base64 data for '" + path("k") + "'", absent(path("k"))),
        rejects("existing file", { existing, "x", "utf8" }, "EEXIST", "File '" + existing + "' already exists", holds(existing, "old")),
        rejects("existing file before a content failure", { existing, "!!!", "base64" }, "EEXIST",
            "File '" + existing + "' already exists", holds(existing, "old")),
        rejects("existing file before a missing uri source", { existing, path("none"), "uri" }, "EEXIST",
            "File '" + existing + "' already exists"),
        rejects("existing folder", { path("folder"), "x", "utf8" }, "EEXIST", "File '" + path("folder") + "' already exists"),
        rejects("missing folder", { path("no/such/file"), "x", "utf8" }, "EUNSPECIFIED",
            "Failed to create new file at path '" + path("no/such/file") + "', please ensure the folder exists"),
        rejects("uri source missing", { path("l"), path("none"), "uri" }, "ENOENT", "No such file '" + path("none") + "'",
            absent(path("l"))),
        rejects("uri source a folder", { path("l"), path("folder"), "uri" }, "EISDIR",
            "Expecting a file but '" + path("folder") + "' is a directory", absent(path("l"))),
        rejects("uri source a FIFO", { path("l"), fifo, "uri" }, "EINVAL", "Expecting a file but '" + fifo + "' is not a regular file",
            absent(path("l"))),
        rejects("uri source a device", { path("l"), "/dev/zero", "uri" }, "EINVAL",
            "Expecting a file but '/dev/zero' is not a regular file", absent(path("l"))),
        rejects("uri source is not resolved", { path("l"), "bundle-assets://x", "uri" }, "ENOENT", "No such file 'bundle-assets://x'"),
        rejects("null path", { Value(), "x", "utf8" }, "EINVAL", "Invalid argument 'path'"),
        rejects("null data", { path("m"), Value(), "utf8" }, "EINVAL", "Invalid argument 'data'", absent(path("m"))),
        rejects("NUL in path", { nul, "x", "utf8" }, "EINVAL", "Invalid argument 'path'", absent(path("nul"))),
    });
}

TEST_F(FileContentTest, CreateFileFromAnUnreadableSource)
{
    if (runningAsRoot())
        GTEST_SKIP() << "root reads every file";
    auto source = file("secret", "s");
    // With every permission bit removed, opening the source for reading fails. The row expects
    // EUNSPECIFIED carrying the system's text Permission denied, and no target file.
    fs::permissions(source, fs::perms::none);
    runTable("createFile", { rejects("unreadable", { path("n"), source, "uri" }, "EUNSPECIFIED", "Permission denied", absent(path("n"))) });
}

TEST_F(FileContentTest, CreateFileASCII)
{
    auto existing = file("existing", "old");
    // Each element is truncated toward zero and its low 8 bits are kept. -56 is 200 mod 256, so
    // C8. 256 gives 00, while 511 and -1 give FF. 255.9 gives 255 and -1.5 gives -1, both FF. 1e20
    // and -1e20 are multiples of 256, so 00. 2^32 + 65 gives 41. NaN and infinities become 0, true
    // gives 1 and false gives 0. Any text, null or list element refuses the call before a file is
    // made, though the existence check comes first.
    runTable("createFileASCII", {
        resolves("bytes", { path("a"), Value::list({ 72, 105 }) }, kNullList, holds(path("a"), "Hi")),
        resolves("low 8 bits of the integer part",
            { path("b"), Value::list({ 200, -56, 256, 511, -1, 255.9, -1.5, 1e20, -1e20, 4294967296.0 + 65 }) }, kNullList,
            holds(path("b"), std::string("\xc8\xc8\x00\xff\xff\xff\xff\x00\x00\x41", 10))),
        resolves("NaN and infinities are 0", { path("c"), Value::list({ kNaN, kInfinity, -kInfinity, 7 }) }, kNullList,
            holds(path("c"), std::string("\0\0\0\x07", 4))),
        resolves("booleans", { path("d"), Value::list({ true, false }) }, kNullList, holds(path("d"), std::string("\x01\x00", 2))),
        resolves("empty list", { path("e"), Value::List {} }, kNullList, holds(path("e"), "")),
        rejects("a text element", { path("f"), Value::list({ 1, "2" }) }, "EINVAL", "Invalid argument 'data'", absent(path("f"))),
        rejects("a null element", { path("f"), Value::list({ 1, Value() }) }, "EINVAL", "Invalid argument 'data'", absent(path("f"))),
        rejects("a list element", { path("f"), Value::list({ Value::list({ 1 }) }) }, "EINVAL", "Invalid argument 'data'",
            absent(path("f"))),
        rejects("existing", { existing, Value::list({ 1 }) }, "EEXIST", "File '" + existing + "' already exists", holds(existing, "old")),
        rejects("existing before a bad element", { existing, Value::list({ "x" }) }, "EEXIST", "File '" + existing + "' already exists"),
        rejects("missing folder", { path("no/file"), Value::list({ 1 }) }, "EUNSPECIFIED",
            "failed to create new file at path '" + path("no/file") + "', please ensure the folder exists"),
        rejects("null path", { Value(), Value::list({ 1 }) }, "EINVAL", "Invalid argument 'path'"),
        rejects("null data", { path("g"), Value() }, "EINVAL", "Invalid argument 'data'", absent(path("g"))),
        rejects("NUL in path", { std::string("g\0", 2), Value::list({ 1 }) }, "EINVAL", "Invalid argument 'path'"),
    });
}

TEST_F(FileContentTest, WriteFile)
{
    // Writing "short" over this longer content shows that a non-appending write truncates the
    // rest.
    auto longer = file("longer", "a much longer old content");
    auto grows = file("grows", "start;");
    auto kept = file("kept", "kept");
    auto emptied = file("emptied", "soon empty");
    // A regular file standing where a parent folder of the target is wanted.
    auto blocker = file("blocker", "a file where a folder is wanted");
    fs::create_directories(work / "folder");
    auto fifo = this->fifo("fifo");
    // Rows resolve with the number of bytes written after encoding: "héllo" is 6 bytes in UTF-8,
    // and "SGk=" decodes to 2. Unlike createFile, ascii and a null encoding write UTF-8 here, and
    // mybase64 decodes. Parent folders are made, but only once the data decodes, so invalid base64
    // leaves no none folder. Making blocker/sub below a file gives ENOTDIR, while writeFileArray's
    // blocker/x meets File exists. /dev/full opens but fails the write.
    runTable("writeFile", {
        resolves("utf8 into new folders", { path("new/deep/a.txt"), "utf8", "héllo", false }, 6, holds(path("new/deep/a.txt"), "héllo")),
        resolves("replaces a longer file", { longer, "utf8", "short", false }, 5, holds(longer, "short")),
        resolves("appends", { grows, "utf8", "more", true }, 4, holds(grows, "start;more")),
        resolves("mybase64 decodes", { path("b"), "mybase64", "SGk=", false }, 2, holds(path("b"), "Hi")),
        resolves("BASE64 decodes", { path("c"), "BASE64", "AP8=", false }, 2, holds(path("c"), std::string("\x00\xff", 2))),
        resolves("ascii writes UTF-8", { path("d"), "ascii", "é", false }, 2, holds(path("d"), "é")),
        resolves("an absent encoding writes UTF-8", { path("e"), Value(), "ü", false }, 2, holds(path("e"), "ü")),
        resolves("an empty text empties the file", { emptied, "utf8", "", false }, 0, holds(emptied, "")),
        resolves("an empty text appends nothing", { kept, "utf8", "", true }, 0, holds(kept, "kept")),
        resolves("empty base64 empties", { path("f"), "base64", "", false }, 0, holds(path("f"), "")),
        rejects("invalid base64", { kept, "base64", "@@@@", false }, "EINVAL", "Could not decode base64 data for '" + kept + "'",
            holds(kept, "kept")),
        rejects("invalid base64 appending", { kept, "base64", "QQ", true }, "EINVAL", "Could not decode base64 data for '" + kept + "'",
            holds(kept, "kept")),
        rejects("invalid base64 creates nothing", { path("none/x"), "base64", "Q===", false }, "EINVAL",
            "Could not decode base64 data for '" + path("none/x") + "'", absent(path("none"))),
        rejects("a folder", { path("folder"), "utf8", "x", false }, "EISDIR", "Expecting a file but '" + path("folder") + "' is a directory"),
        rejects("a parent that cannot be made", { blocker + "/sub/x", "utf8", "x", false }, "ENOTDIR",
            "Failed to create parent directory of '" + blocker + "/sub/x'; error: Not a directory"),
        rejects("a FIFO", { fifo, "utf8", "x", false }, "EINVAL", "Expecting a file but '" + fifo + "' is not a regular file"),
        rejects("a FIFO appending", { fifo, "utf8", "x", true }, "EINVAL", "Expecting a file but '" + fifo + "' is not a regular file"),
        rejects("a full device", { "/dev/full", "utf8", "x", false }, "EUNSPECIFIED", "No space left on device"),
        rejects("a full device appending", { "/dev/full", "base64", "SGk=", true }, "EUNSPECIFIED", "No space left on device"),
        rejects("null path", { Value(), "utf8", "x", false }, "EINVAL", "Invalid argument 'path'"),
        rejects("null data", { path("g"), "utf8", Value(), false }, "EINVAL", "Invalid argument 'data'", absent(path("g"))),
        rejects("NUL in path", { std::string("g\0x", 3), "utf8", "x", false }, "EINVAL", "Invalid argument 'path'", absent(path("g"))),
    });
    EXPECT_EQ(readBytes("/dev/null"), "");
}

TEST_F(FileContentTest, WriteFileFromASource)
{
    auto source = file("source", std::string(30000, 's'));
    // The first row overwrites this file with 30000 bytes, and later failing rows check that it
    // still holds them, so the row order matters.
    auto target = file("target", "old target");
    auto appended = file("appended", "head:");
    auto same = file("same", "same");
    auto photo = asset("PHOTO-1", std::string(25000, 'p'));
    auto bundled = resource("sample/page.txt", "bundled page");
    fs::create_directories(work / "folder");
    auto fifo = this->fifo("fifo");
    // With uri, the data names a source whose bytes are copied, and the result is the copied byte
    // count. The same-file check runs before writing, so same keeps its bytes even when appending.
    // A missing bundle resource or asset gives EUNSPECIFIED "failed to resolve path", while a
    // missing plain file gives ENOENT and leaves no target.
    runTable("writeFile", {
        resolves("a file", { target, "uri", source, false }, 30000, holds(target, std::string(30000, 's'))),
        resolves("a file appended", { appended, "uri", source, true }, 30000, holds(appended, "head:" + std::string(30000, 's'))),
        resolves("into new folders", { path("n/e/w"), "URI", source, false }, 30000, holds(path("n/e/w"), std::string(30000, 's'))),
        resolves("a bundle resource", { path("b"), "uri", bundled, false }, 12, holds(path("b"), "bundled page")),
        resolves("a photo-library asset", { path("p"), "uri", photo, false }, 25000, holds(path("p"), std::string(25000, 'p'))),
        rejects("a missing source", { target, "uri", path("none"), false }, "ENOENT", "No such file '" + path("none") + "'",
            holds(target, std::string(30000, 's'))),
        rejects("a missing source leaves no target", { path("t2"), "uri", path("none"), false }, "ENOENT",
            "No such file '" + path("none") + "'", absent(path("t2"))),
        rejects("a folder source", { target, "uri", path("folder"), false }, "EISDIR",
            "Expecting a file but '" + path("folder") + "' is a directory"),
        rejects("a FIFO source", { target, "uri", fifo, false }, "EINVAL", "Expecting a file but '" + fifo + "' is not a regular file"),
        rejects("the same file", { same, "uri", same, false }, "EINVAL", "Source and destination are the same file '" + same + "'",
            holds(same, "same")),
        rejects("the same file appending", { same, "uri", same, true }, "EINVAL", "Source and destination are the same file '" + same + "'",
            holds(same, "same")),
        rejects("a missing resource", { target, "uri", "bundle-assets://none.txt", false }, "EUNSPECIFIED", "failed to resolve path"),
        rejects("a missing asset", { target, "uri", "assets-library://asset/asset.JPG?id=NONE&ext=JPG", false }, "EUNSPECIFIED",
            "failed to resolve path"),
        rejects("into a folder", { path("folder"), "uri", source, false }, "EISDIR",
            "Expecting a file but '" + path("folder") + "' is a directory"),
        rejects("into a FIFO", { fifo, "uri", source, false }, "EINVAL", "Expecting a file but '" + fifo + "' is not a regular file"),
        rejects("into a full device", { "/dev/full", "uri", source, false }, "EUNSPECIFIED", "No space left on device"),
        rejects("into a full device appending", { "/dev/full", "uri", source, true }, "EUNSPECIFIED", "No space left on device"),
        rejects("an asset into a full device", { "/dev/full", "uri", photo, false }, "EUNSPECIFIED", "No space left on device"),
    });

    // A reply for an asset source comes from the main thread, and a reply for a plain-file source
    // from the queue labelled Haulix.queue.
    auto fromAsset = call("writeFile", { path("p2"), "uri", photo, false });
    EXPECT_TRUE(fromAsset.onMainThread) << "replies after an asset lookup come from the main thread";
    auto fromFile = call("writeFile", { path("p3"), "uri", source, false });
    EXPECT_EQ(fromFile.queueLabel, "Haulix.queue");

    // Every photo-library lookup now fails. The reply carries the module's own text rather than
    // the error's, and no target is made. The failure is cleared right after the call, so later
    // calls see working lookups.
    platform::files::PhotoLibrary::setLookupFailure(platform::core::Error("ALAssetsLibraryErrorDomain", -1, "failed"));
    auto failed = call("writeFile", { path("p4"), "uri", photo, false });
    platform::files::PhotoLibrary::setLookupFailure(std::nullopt);
    EXPECT_EQ(failed.message(), "failed to resolve path");
    EXPECT_FALSE(fs::exists(path("p4")));
}

TEST_F(FileContentTest, WriteFileArray)
{
    auto grows = file("grows", "ab");
    auto replaced = file("replaced", "a longer old content");
    auto kept = file("kept", "kept");
    auto blocker = file("blocker", "x");
    fs::create_directories(work / "folder");
    auto fifo = this->fifo("fifo");
    // Bytes follow createFileASCII's rule: 200 and -56 both give C8, and 1e20 and NaN give 00.
    // Every element is checked before the target opens. The text element leaves kept as is even
    // when appending, and the map element leaves no h folder. The result is the count of bytes
    // written, 0 for an empty list, which still creates or empties the file. Making the parent
    // blocker over an existing file fails with File exists, reported as EUNSPECIFIED.
    runTable("writeFileArray", {
        resolves("a new file", { path("a"), Value::list({ 72, 105 }), false }, 2, holds(path("a"), "Hi")),
        resolves("200 is C8", { path("b"), Value::list({ 200 }), false }, 1, holds(path("b"), "\xc8")),
        resolves("-56 and 1e20", { path("c"), Value::list({ -56, 1e20, kNaN }), false }, 3, holds(path("c"), std::string("\xc8\0\0", 3))),
        resolves("into new folders", { path("d/e/f"), Value::list({ 65 }), false }, 1, holds(path("d/e/f"), "A")),
        resolves("appends", { grows, Value::list({ 99 }), true }, 1, holds(grows, "abc")),
        resolves("replaces", { replaced, Value::list({ 122 }), false }, 1, holds(replaced, "z")),
        resolves("an empty list empties", { path("g"), Value::List {}, false }, 0, holds(path("g"), "")),
        rejects("a text element writes nothing", { kept, Value::list({ 1, "x" }), true }, "EINVAL", "Invalid argument 'data'",
            holds(kept, "kept")),
        rejects("a map element creates nothing", { path("h/i"), Value::list({ Value::map({}) }), false }, "EINVAL",
            "Invalid argument 'data'", absent(path("h"))),
        rejects("a folder", { path("folder"), Value::list({ 1 }), false }, "EISDIR",
            "Expecting a file but '" + path("folder") + "' is a directory"),
        rejects("a parent that cannot be made", { blocker + "/x", Value::list({ 1 }), false }, "EUNSPECIFIED",
            "Failed to create parent directory of '" + blocker + "/x'; error: File exists"),
        rejects("a FIFO", { fifo, Value::list({ 1 }), false }, "EINVAL", "Expecting a file but '" + fifo + "' is not a regular file"),
        rejects("a full device", { "/dev/full", Value::list({ 1 }), false }, "EUNSPECIFIED", "No space left on device"),
        rejects("a full device appending", { "/dev/full", Value::list({ 1 }), true }, "EUNSPECIFIED", "No space left on device"),
        rejects("null path", { Value(), Value::list({ 1 }), false }, "EINVAL", "Invalid argument 'path'"),
        rejects("null data", { path("j"), Value(), false }, "EINVAL", "Invalid argument 'data'", absent(path("j"))),
        rejects("NUL in path", { std::string("j\0", 2), Value::list({ 1 }), false }, "EINVAL", "Invalid argument 'path'"),
    });
}

TEST_F(FileContentTest, ReadFile)
{
    auto text = file("text", "héllo");
    // The literal is split so the escape \xfe ends before A, which is itself a hex digit and would
    // otherwise be taken into the escape. FF FE is not valid UTF-8, so the utf8 read falls back to
    // Latin-1 and gives ÿþA.
    auto latin = file("latin", "\xff\xfe" "A");
    // The explicit length keeps the NUL byte and the 7F after it.
    auto bytes = file("bytes", std::string("\xff\x80\x00\x7f", 4));
    fs::create_directories(work / "folder");
    auto fifo = this->fifo("fifo");
    auto photo = asset("PHOTO-2", "asset bytes");
    auto bundled = resource("r/page.txt", "resource");
    // The link points at text by its full path, and the read follows it.
    fs::create_symlink(text, work / "link");
    // Encoding names compare case-insensitively here, yet uri, other names and a null encoding are
    // refused, the null printing as (null). ascii gives signed bytes, so FF is -1 and 80 is -128.
    // base64 of FF 80 00 7F is /4AAfw==. A path below a regular file gives ENOENT. Bundle
    // resources and assets are resolved for reading, unlike in hash, and missing ones report
    // ENOENT with the name as given.
    runTable("readFile", {
        resolves("utf8", { text, "utf8" }, "héllo"),
        resolves("upper-case encoding", { text, "UTF8" }, "héllo"),
        resolves("utf8 falls back to Latin-1", { latin, "utf8" }, "ÿþA"),
        resolves("base64", { bytes, "base64" }, "/4AAfw=="),
        resolves("ascii is a byte list", { bytes, "ascii" }, Value::list({ -1, -128, 0, 127 })),
        resolves("an empty file", { file("empty", ""), "base64" }, ""),
        resolves("through a link", { path("link"), "utf8" }, "héllo"),
        resolves("a bundle resource", { bundled, "utf8" }, "resource"),
        resolves("a photo-library asset", { photo, "base64" }, "YXNzZXQgYnl0ZXM="),
        rejects("uri is no reading", { text, "uri" }, "EINVAL", "Invalid encoding 'uri', must be one of utf8, base64, ascii"),
        rejects("unknown encoding", { text, "Latin1" }, "EINVAL", "Invalid encoding 'Latin1', must be one of utf8, base64, ascii"),
        rejects("absent encoding", { text, Value() }, "EINVAL", "Invalid encoding '(null)', must be one of utf8, base64, ascii"),
        rejects("a folder", { path("folder"), "utf8" }, "EISDIR", "Expecting a file but '" + path("folder") + "' is a directory"),
        rejects("nothing there", { path("none"), "utf8" }, "ENOENT", "No such file '" + path("none") + "'"),
        rejects("below a file", { text + "/x", "utf8" }, "ENOENT", "No such file '" + text + "/x'"),
        rejects("a FIFO", { fifo, "utf8" }, "EINVAL", "Expecting a file but '" + fifo + "' is not a regular file"),
        rejects("a device", { "/dev/zero", "base64" }, "EINVAL", "Expecting a file but '/dev/zero' is not a regular file"),
        rejects("a missing resource", { "bundle-assets://r/none.txt", "utf8" }, "ENOENT", "No such file 'bundle-assets://r/none.txt'"),
        rejects("a missing asset", { "assets-library://asset/asset.PNG?id=X&ext=PNG", "utf8" }, "ENOENT",
            "No such file 'assets-library://asset/asset.PNG?id=X&ext=PNG'"),
        rejects("null path", { Value(), "utf8" }, "EINVAL", "Invalid argument 'path'"),
        rejects("NUL in path", { std::string("a\0b", 3), "utf8" }, "EINVAL", "Invalid argument 'path'"),
    });

    // An asset read replies on the main thread, with the asset's bytes as UTF-8 text.
    auto fromAsset = call("readFile", { photo, "utf8" });
    EXPECT_EQ(fromAsset.value(), Value("asset bytes"));
    EXPECT_TRUE(fromAsset.onMainThread);
}

// Texts of several MiB, read by the script itself: what its promise holds is the file's
// reading, character for character, whatever the text's kind.
TEST_F(FileContentTest, LargeTextsReachTheScriptIntact)
{
    // 3 << 20 is 3 MiB, or 3145728 bytes. The repeated helper appends whole pieces until the text
    // reaches that size, so it can overshoot by less than one piece.
    constexpr size_t size = size_t(3) << 20;
    auto repeated = [](std::string_view piece) {
        std::string text;
        while (text.size() < size)
            text += piece;
        return text;
    };
    std::string random(size, '\0');
    // A linear congruential generator from seed 7 that takes the top byte of each 32-bit state.
    // Unsigned arithmetic wraps modulo 2^32, so every run produces the same bytes.
    uint32_t state = 7;
    for (auto& byte : random) {
        state = state * 1103515245 + 12345;
        byte = static_cast<char>(state >> 24);
    }
    // sizeof counts the terminating NUL, so sizeof - 1 drops it while keeping the NUL in the
    // middle. A string_view built from the pointer alone would stop at that inner NUL.
    static constexpr char mixedPiece[] = "plain ASCII, é à ÿ, 日本語, 😀, a NUL \0 and more\n";
    auto mixed = repeated(std::string_view(mixedPiece, sizeof mixedPiece - 1));
    // The bytes E9, FF and FE make this invalid UTF-8, so a utf8 read falls back to Latin-1. The
    // expected text is that reading converted to UTF-8.
    auto latin1 = repeated("caf\xe9 \xff\xfe A\n");
    // Each case holds the bytes written, the encoding asked for, and the text the script must end
    // up holding.
    struct TextCase {
        std::string label;
        std::string bytes;
        std::string encoding;
        std::string expected;
    } cases[] = {
        { "ASCII as utf8", repeated("the quick brown fox jumps over the lazy dog\n"), "utf8", repeated("the quick brown fox jumps over the lazy dog\n") },
        { "random bytes as base64", random, "base64", platform::core::base64Encode(random) },
        { "UTF-8 beyond Latin-1, with NUL", mixed, "utf8", mixed },
        { "not UTF-8: the Latin-1 reading", latin1, "utf8", platform::core::latin1ToUTF8(latin1) },
        { "a small text", "héllo", "utf8", "héllo" },
    };
    // texts collects each result under its label, so polling can tell when a promise has settled.
    ASSERT_TRUE(bridge->evaluateScriptAndWait("globalThis.texts = {};").ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // &c - cases is the index of the case, giving each file its own name.
        auto target = file("large-" + std::to_string(&c - cases), c.bytes);
        // The label as a JSON string literal, usable both as a JavaScript key and in the in test.
        auto label = Value(c.label).toJSONString();
        // Both promise branches store into texts. A rejection therefore shows up as a 'failed: '
        // text that fails the comparison, rather than leaving the poll to time out.
        ASSERT_TRUE(bridge->evaluateScriptAndWait("NativeModules.Haulix.readFile(" + Value(target).toJSONString() + ", " + Value(c.encoding).toJSONString()
            + ").then(text => { texts[" + label + "] = text; }, error => { texts[" + label + "] = 'failed: ' + error.message; });").ok());
        ASSERT_TRUE(test_support::pollUntil([&] {
            auto settled = bridge->evaluateScriptAndWait(label + " in texts");
            return settled.ok() && *settled == Value(true);
        })) << "the promise never settled";
        auto held = bridge->evaluateScriptAndWait("texts[" + label + "]");
        ASSERT_TRUE(held.ok() && held->asString());
        // Comparing sizes first gives a short message on a mismatch. The equality below uses
        // EXPECT_TRUE, so a failure does not print two multi-MiB texts.
        EXPECT_EQ(held->asString()->size(), c.expected.size());
        EXPECT_TRUE(*held->asString() == c.expected) << "the script's text differs from the file's reading";
    }
}

// A large read continues off the method queue: a call made after it answers while the read is
// still held back, and the read answers in full afterwards.
TEST_F(FileContentTest, OtherCallsAnswerWhileALargeReadIsUnderWay)
{
    // 4 << 20 is 4 MiB of 'r'. Its base64 form has 5592408 characters: ceil(4194304 / 3) = 1398102
    // groups of 4.
    auto bytes = std::string(size_t(4) << 20, 'r');
    auto large = file("large", bytes);
    auto small = file("small", "s");
    // release gates a task placed on the file-read queue. Until it is set, that task blocks the
    // queue, so the large read behind it cannot finish.
    std::promise<void> release;
    auto released = release.get_future().share();
    // The shared future is copied into the task, and released.wait() blocks the queue until
    // set_value runs.
    nv::Haulix::fileReadQueue()->async([released] { released.wait(); });
    // The read starts before the hash, and each pushes a tag into answers when its promise
    // resolves.
    ASSERT_TRUE(bridge->evaluateScriptAndWait("globalThis.answers = []; NativeModules.Haulix.readFile(" + Value(large).toJSONString()
        + ", 'base64').then(text => answers.push('read ' + text.length));"
          "NativeModules.Haulix.hash(" + Value(small).toJSONString() + ", 'md5').then(digest => answers.push('hash ' + digest));").ok());
    // Returns the array as JSON, or an empty string when evaluation fails.
    auto answers = [&] {
        auto json = bridge->evaluateScriptAndWait("JSON.stringify(answers)");
        return json.ok() && json->asString() ? *json->asString() : std::string();
    };
    auto count = [&] {
        // Reads answers.length, giving 0 when it cannot be read as an integer.
        auto list = bridge->evaluateScriptAndWait("answers.length").valueOr(Value());
        return list.asInteger().value_or(0);
    };
    // Waits for a first answer while the read is still blocked. The result is kept rather than
    // asserted, so the release below always runs.
    bool hashed = test_support::pollUntil([&] { return count() > 0; });
    // Whatever happens below, the read queue goes free again.
    auto answeredMeanwhile = answers();
    release.set_value();
    ASSERT_TRUE(hashed) << "nothing answered";
    // Only the hash of small may be there at this point.
    EXPECT_EQ(answeredMeanwhile, R"(["hash 03c7c0ace395d80182db07ae2c30f034"])") << "the hash waited for the read";
    ASSERT_TRUE(test_support::pollUntil([&] { return count() == 2; }));
    // The read's tag carries the base64 length, computed here from the same bytes.
    EXPECT_EQ(answers(), R"(["hash 03c7c0ace395d80182db07ae2c30f034","read )" + std::to_string(platform::core::base64Encode(bytes).size()) + R"("])");
}

TEST_F(FileContentTest, ReadFileRefusesFilesTooLargeToReadAtOnce)
{
    // Writes an empty file and extends it with resize_file, so every byte reads as zero without
    // being written.
    auto sparse = [&](const std::string& name, uint64_t size) {
        auto target = path(name);
        writeBytes(target, "");
        fs::resize_file(target, size);
        return target;
    };
    auto gib = sparse("gib", uint64_t(1) << 30);
    // One byte over 1 GiB (1073741824 bytes), the size the text readings in these rows refuse.
    auto overGib = sparse("over-gib", (uint64_t(1) << 30) + 1);
    // 16 MiB + 1, or 16777217 bytes, one byte over the cap on byte lists.
    auto overMib16 = sparse("over-mib16", (uint64_t(16) << 20) + 1);
    auto photo = asset("BIG", "");
    // The asset starts empty, and its file under the home's PhotoLibrary folder is then grown to
    // 16 MiB + 1, so the cap is checked on assets too.
    fs::resize_file(home->home() / "PhotoLibrary/BIG.JPG", (uint64_t(16) << 20) + 1);
    auto tooLarge = [](const std::string& p) { return "File '" + p + "' is too large to read at once"; };
    // Each of these reads is refused with EUNSPECIFIED on size, whatever the encoding. A file of
    // exactly 1 GiB is checked only as a byte list, where the 16 MiB cap refuses it.
    runTable("readFile", {
        rejects("over 1 GiB", { overGib, "base64" }, "EUNSPECIFIED", tooLarge(overGib)),
        rejects("over 1 GiB as utf8", { overGib, "utf8" }, "EUNSPECIFIED", tooLarge(overGib)),
        rejects("over 16 MiB as a byte list", { overMib16, "ascii" }, "EUNSPECIFIED", tooLarge(overMib16)),
        rejects("an asset over 16 MiB as a byte list", { photo, "ascii" }, "EUNSPECIFIED", tooLarge(photo)),
        rejects("1 GiB as a byte list", { gib, "ascii" }, "EUNSPECIFIED", tooLarge(gib)),
    });
    // The 16 MiB cap is the byte list's alone: as a text the same size reads.
    auto asText = call("readFile", { overMib16, "utf8" });
    ASSERT_TRUE(asText.resolved()) << asText.code() << asText.message();
    // The 16777217 NUL bytes are valid UTF-8 at one byte each, so the text has the file's length.
    EXPECT_EQ(asText.value().asString()->size(), (size_t(16) << 20) + 1);
}

// A lookup that fails reads as no asset, in every method that resolves its source; the
// answer still comes from the main thread.
TEST_F(FileContentTest, FailedPhotoLibraryLookups)
{
    auto photo = asset("PHOTO-F", "bytes");
    auto kept = file("kept", "kept");
    // Every lookup now fails, and each method reports it its own way: readFile as ENOENT, slice as
    // EINVAL "Could not resolve URI", and writeFile as EUNSPECIFIED. Each leaves kept as is.
    platform::files::PhotoLibrary::setLookupFailure(platform::core::Error("ALAssetsLibraryErrorDomain", -3311, "denied"));
    runTable("readFile", { rejects("readFile", { photo, "utf8" }, "ENOENT", "No such file '" + photo + "'") });
    runTable("slice", { rejects("slice", { photo, kept, 0, 5 }, "EINVAL", "Could not resolve URI " + photo, holds(kept, "kept")) });
    runTable("writeFile", { rejects("writeFile", { kept, "uri", photo, true }, "EUNSPECIFIED", "failed to resolve path", holds(kept, "kept")) });
    // Made while lookups still fail, so the main-thread check covers the failing path.
    auto reply = call("readFile", { photo, "utf8" });
    // Cleared before the checks, so the read just below and later tests see working lookups.
    platform::files::PhotoLibrary::setLookupFailure(std::nullopt);
    EXPECT_TRUE(reply.onMainThread);
    EXPECT_EQ(call("readFile", { photo, "utf8" }).value(), Value("bytes"));
}

// Runs an outside digest tool on a file; its hex digest.
std::string toolDigest(const std::string& tool, const std::string& target)
{
    // The tools print the hex digest, a space and the name, so the text up to the first space is
    // the digest. If no space appears, find gives npos and the whole output is kept.
    auto out = shell(tool + " " + shellQuoted(target));
    return out.substr(0, out.find(' '));
}

TEST_F(FileContentTest, HashMatchesTheDigestTools)
{
    // 1 MiB of bytes from a second generator, seed 12345, taking the top byte of each state.
    std::string random(1 << 20, '\0');
    uint32_t state = 12345;
    for (auto& c : random) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    // Lengths 55, 56 and 64 sit at the padding edge of the 64-byte-block algorithms. 55 bytes
    // leave room in one block for the padding byte and the 8-byte length, 56 do not, and 64 fill a
    // block exactly.
    std::vector<std::string> files = { file("empty", ""), file("abc", "abc"), file("55", std::string(55, 'x')),
        file("56", std::string(56, 'y')), file("64", std::string(64, 'z')), file("random", random) };
    for (auto algorithm : { "md5", "sha1", "sha224", "sha256", "sha384", "sha512" }) {
        for (const auto& target : files) {
            auto reply = call("hash", { target, algorithm });
            ASSERT_TRUE(reply.resolved()) << reply;
            // The outside tool is the algorithm name followed by sum, such as sha224sum.
            EXPECT_EQ(reply.value(), Value(toolDigest(std::string(algorithm) + "sum", target))) << algorithm << " " << target;
        }
    }
}

TEST_F(FileContentTest, HashCodesAndTheirOrder)
{
    auto target = file("file", "abc");
    fs::create_directories(work / "folder");
    auto fifo = this->fifo("fifo");
    auto loop = path("loop");
    // The link points at itself, so resolving it never reaches a file, and the row expects ENOENT
    // for it.
    fs::create_symlink(loop, loop);
    auto invalid = [](const std::string& a) { return "Invalid algorithm '" + a + "', must be one of md5, sha1, sha224, sha256, sha384, sha512"; };
    runTable("hash", {
        resolves("sha256", { target, "sha256" }, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
        rejects("case-sensitive", { target, "SHA256" }, "EINVAL", invalid("SHA256")),
        rejects("unknown", { target, "crc32" }, "EINVAL", invalid("crc32")),
        rejects("absent", { target, Value() }, "EINVAL", invalid("(null)")),
        rejects("a folder before the algorithm", { path("folder"), "nope" }, "EISDIR",
            "Expecting a file but '" + path("folder") + "' is a directory"),
        rejects("nothing there before the algorithm", { path("none"), "nope" }, "ENOENT", "No such file '" + path("none") + "'"),
        // The existence test comes first: whatever keeps it from finding a file is "no such file".
        rejects("a name too long for the file system", { std::string(5000, 'n'), "md5" }, "ENOENT",
            "No such file '" + std::string(5000, 'n') + "'"),
        rejects("a component too long for the file system", { path(std::string(300, 'n')), "md5" }, "ENOENT",
            "No such file '" + path(std::string(300, 'n')) + "'"),
        rejects("a loop of links", { loop, "md5" }, "ENOENT", "No such file '" + loop + "'"),
        rejects("a FIFO", { fifo, "md5" }, "EINVAL", "Expecting a file but '" + fifo + "' is not a regular file"),
        rejects("a device", { "/dev/zero", "md5" }, "EINVAL", "Expecting a file but '/dev/zero' is not a regular file"),
        rejects("names are not resolved", { resource("r.txt", "r"), "md5" }, "ENOENT", "No such file 'bundle-assets://r.txt'"),
        rejects("null path", { Value(), "md5" }, "EINVAL", "Invalid argument 'path'"),
        rejects("NUL in path", { std::string("a\0", 2), "md5" }, "EINVAL", "Invalid argument 'path'"),
    });
}

// Each slice test starts from a 30000-byte source, made fresh in SetUp.
class SliceTest : public FileContentTest {
protected:
    void SetUp() override
    {
        FileContentTest::SetUp();
        std::string bytes(30000, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
        source = file("source", bytes);
    }

    // dd's copy of [start, end) of `from`, to compare with.
    std::string ddCopy(const std::string& from, uint64_t start, uint64_t end)
    {
        // Every call reuses this one path, overwriting the previous copy.
        auto expected = path("expected");
        // skip_bytes and count_bytes make dd treat skip and count as byte counts rather than
        // blocks. When end is not past start, count is 0 and dd leaves an empty file.
        shell("dd if=" + shellQuoted(from) + " of=" + shellQuoted(expected) + " iflag=skip_bytes,count_bytes skip=" + std::to_string(start)
            + " count=" + std::to_string(end > start ? end - start : 0) + " status=none");
        return expected;
    }

    // cmp exits nonzero on any difference or a missing file, so echo prints same only when both
    // files match byte for byte.
    bool same(const std::string& a, const std::string& b) { return shell("cmp " + shellQuoted(a) + " " + shellQuoted(b) + " && echo same") == "same\n"; }

    // Path of the pattern file, set in SetUp.
    std::string source;
};

TEST_F(SliceTest, CopiesARangeInPiecesOfAtMost10240Bytes)
{
    // Records log lines while the test runs. The read chunk lines show the piece sizes the copy
    // used.
    platform::core::LogCapture log;
    auto dest = path("dest");
    auto reply = call("slice", { source, dest, 0, 25000 });
    ASSERT_TRUE(reply.resolved()) << reply;
    EXPECT_EQ(reply.value(), Value(dest));
    // A slice from a plain file replies on Haulix.queue.
    EXPECT_EQ(reply.queueLabel, "Haulix.queue");
    EXPECT_TRUE(same(dest, ddCopy(source, 0, 25000)));
    std::vector<std::string> pieces;
    for (const auto& line : log.lines()) {
        if (line.find("read chunk") != std::string::npos)
            pieces.push_back(line);
    }
    // 25000 = 10240 + 10240 + 4520: full pieces until only the remainder is left.
    EXPECT_EQ(pieces, (std::vector<std::string> { "read chunk 10240", "read chunk 10240", "read chunk 4520" }));
}

TEST_F(SliceTest, RangesAgainstDd)
{
    struct Case {
        const char* label;
        double start, end;
        uint64_t ddStart, ddEnd;
    };
    // Bounds are truncated toward zero, a negative or NaN start counts as 0, and the end is
    // clipped to the size. When the clipped end is not past the start, or the start is at or
    // beyond the size, dest ends up empty (ddStart = ddEnd = 0). For example, 29990 to infinity
    // gives the last 10 bytes, and 0 to -1 gives none.
    for (const auto& c : std::vector<Case> {
             { "end beyond the size", 20000, 90000, 20000, 30000 },
             { "end equal to start", 5000, 5000, 0, 0 },
             { "end before start", 5000, 100, 0, 0 },
             { "start beyond the size", 40000, 50000, 0, 0 },
             { "start at the size", 30000, 30001, 0, 0 },
             { "negative start counts as 0", -100, 5000, 0, 5000 },
             { "negative end", 0, -1, 0, 0 },
             { "fractions are cut", 10.9, 20.9, 10, 20 },
             { "a whole piece", 10240, 20480, 10240, 20480 },
             { "huge numbers", 1e300, 1e301, 0, 0 },
             { "NaN start", kNaN, 100, 0, 100 },
             { "infinite end", 29990, kInfinity, 29990, 30000 },
         }) {
        SCOPED_TRACE(c.label);
        // dest starts with other content, so each row also checks that the slice replaces it
        // rather than writing over its start.
        auto dest = file("dest", "old content to be replaced");
        auto reply = call("slice", { source, dest, c.start, c.end });
        ASSERT_TRUE(reply.resolved()) << reply;
        EXPECT_TRUE(same(dest, ddCopy(source, c.ddStart, c.ddEnd)));
    }
}

TEST_F(SliceTest, Codes)
{
    fs::create_directories(work / "folder");
    auto kept = file("kept", "kept");
    auto fifo = this->fifo("fifo");
    auto photo = asset("PHOTO-3", "0123456789");
    // Bundle resources and assets are resolved for slicing. The asset range 2 to 100 is clipped to
    // its 10 bytes, giving 23456789. Names that cannot be resolved give EINVAL, not ENOENT, and
    // dest's missing parent folder is not made, unlike in writeFile. Source failures leave kept
    // untouched.
    runTable("slice", {
        resolves("a bundle resource", { resource("res.bin", "abcdef"), path("r"), 1, 4 }, path("r"), holds(path("r"), "bcd")),
        resolves("a photo-library asset", { photo, path("p"), 2, 100 }, path("p"), holds(path("p"), "23456789")),
        rejects("src a folder, dest untouched", { path("folder"), kept, 0, 10 }, "EISDIR",
            "Expecting a file but '" + path("folder") + "' is a directory", holds(kept, "kept")),
        rejects("src missing, dest not made", { path("none"), path("d1"), 0, 10 }, "ENOENT", "No such file '" + path("none") + "'",
            absent(path("d1"))),
        rejects("src unresolvable", { "bundle-assets://none", kept, 0, 10 }, "EINVAL", "Could not resolve URI bundle-assets://none",
            holds(kept, "kept")),
        rejects("src a missing asset", { "assets-library://asset/asset.JPG?id=NONE&ext=JPG", kept, 0, 10 }, "EINVAL",
            "Could not resolve URI assets-library://asset/asset.JPG?id=NONE&ext=JPG", holds(kept, "kept")),
        rejects("src a FIFO", { fifo, kept, 0, 10 }, "EINVAL", "Expecting a file but '" + fifo + "' is not a regular file",
            holds(kept, "kept")),
        rejects("src a device", { "/dev/zero", kept, 0, 10 }, "EINVAL", "Expecting a file but '/dev/zero' is not a regular file"),
        rejects("dest a folder", { source, path("folder"), 0, 10 }, "EISDIR", "Expecting a file but '" + path("folder") + "' is a directory"),
        rejects("dest a FIFO", { source, fifo, 0, 10 }, "EINVAL", "Expecting a file but '" + fifo + "' is not a regular file"),
        rejects("the same file", { source, source, 0, 10 }, "EINVAL", "Source and destination are the same file '" + source + "'",
            holds(source, readBytes(source))),
        rejects("dest in a missing folder", { source, path("no/dest"), 0, 10 }, "ENOENT",
            "File '" + path("no/dest") + "' does not exist and could not be created"),
        rejects("dest a full device", { source, "/dev/full", 0, 20000 }, "EUNSPECIFIED", "No space left on device"),
        rejects("asset into a full device", { photo, "/dev/full", 0, 10 }, "EUNSPECIFIED", "No space left on device"),
        rejects("null src", { Value(), kept, 0, 1 }, "EINVAL", "Invalid argument 'src'"),
        rejects("null dest", { source, Value(), 0, 1 }, "EINVAL", "Invalid argument 'dest'"),
        rejects("NUL in src", { std::string("s\0", 2), kept, 0, 1 }, "EINVAL", "Invalid argument 'src'"),
        rejects("NUL in dest", { source, std::string("d\0", 2), 0, 1 }, "EINVAL", "Invalid argument 'dest'"),
    });
    // Slicing from an asset replies on the main thread, and p2 gets bytes 0 to 3.
    auto fromAsset = call("slice", { photo, path("p2"), 0, 3 });
    EXPECT_TRUE(fromAsset.onMainThread);
    EXPECT_EQ(readBytes(path("p2")), "012");
}

// A sparse file just over 4 GiB with a marked tail, made once for the tests that need it.
class SparseFileTest : public FileContentTest {
protected:
    // 4 GiB + 1 is 4294967297 bytes, more than a 32-bit size can hold.
    static constexpr uint64_t kSize = (uint64_t(4) << 30) + 1;

    // Built once per suite in a folder outside the per-test home, and shared by the three tests
    // below.
    static void SetUpTestSuite()
    {
        // The process id in the name keeps concurrent runs apart.
        directory = fs::temp_directory_path() / ("nv-haulix-sparse-" + std::to_string(::getpid()));
        fs::create_directories(directory);
        sparse = (directory / "sparse.bin").string();
        writeBytes(sparse, "head");
        // Extends "head" with zeros up to kSize - 5000. On file systems with holes these zeros
        // take no disk space.
        fs::resize_file(sparse, kSize - 5000);
        // Appending 4999 't' and a '!' brings the size to exactly kSize, with '!' as the last
        // byte.
        std::ofstream(sparse, std::ios::binary | std::ios::app) << std::string(4999, 't') << "!";
    }
    static void TearDownTestSuite() { fs::remove_all(directory); }

    static inline fs::path directory;
    static inline std::string sparse;
};

TEST_F(SparseFileTest, HashEqualsSha256sum)
{
    ASSERT_EQ(fs::file_size(sparse), kSize);
    // The tool reads the 4 GiB alongside the module, to keep the test's time in bounds.
    auto expected = std::async(std::launch::async, [] { return toolDigest("sha256sum", sparse); });
    // The module hashes while the tool digests on its own thread, and get() below waits for the
    // tool.
    auto reply = call("hash", { sparse, "sha256" });
    ASSERT_TRUE(reply.resolved()) << reply;
    EXPECT_EQ(reply.value(), Value(expected.get()));
}

TEST_F(SparseFileTest, SliceNearTheEndEqualsDd)
{
    auto dest = path("tail");
    // kSize - 12000 is 4294955297, and both bounds are far below 2^53, so the doubles hold them
    // exactly. The end, kSize + 100, is clipped to kSize, leaving 12000 bytes: 7000 zeros followed
    // by the 5000-byte tail.
    uint64_t start = kSize - 12000;
    auto reply = call("slice", { sparse, dest, double(start), double(kSize + 100) });
    ASSERT_TRUE(reply.resolved()) << reply;
    EXPECT_EQ(fs::file_size(dest), 12000u);
    auto expected = path("expected");
    // With no count given, dd copies from start to the end of the file.
    shell("dd if=" + shellQuoted(sparse) + " of=" + shellQuoted(expected) + " iflag=skip_bytes skip=" + std::to_string(start) + " status=none");
    EXPECT_EQ(shell("cmp " + shellQuoted(dest) + " " + shellQuoted(expected) + " && echo same"), "same\n");
    // The copy must end with the marker written last in SetUpTestSuite.
    EXPECT_EQ(readBytes(dest).back(), '!');
}

TEST_F(SparseFileTest, TooLargeForReadFile)
{
    // The file is over 1 GiB, so a base64 read is refused on size.
    auto reply = call("readFile", { sparse, "base64" });
    ASSERT_TRUE(reply.rejected());
    EXPECT_EQ(reply.code(), "EUNSPECIFIED");
    EXPECT_EQ(reply.message(), "File '" + sparse + "' is too large to read at once");
}

}
