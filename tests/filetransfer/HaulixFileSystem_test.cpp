// exists, ls, stat, lstat, cp, mv, mkdir, unlink, removeSession and df through the bridge,
// on real files in a temporary home, checked against the system's own tools where there is one.

#include "HaulixTestSupport.h"

#include <fcntl.h>

#include <cmath>
#include <fstream>
#include <map>

namespace {

using namespace haulix_test;

// A one-character string holding the NUL byte; appended to a path it gives a name no system call
// can take, and every method below is expected to refuse such a path as an invalid argument.
const std::string nul(1, '\0');

// Item `i` of a reply's argument list.
const Value& nth(const Value& list, size_t i)
{
    // Returned by reference when the index is past the end or the value is not a list, so calls
    // like nth(nth(reply, 1), 0) can be chained and indexed without checks; a default Value is
    // what the tests pass as null.
    static const Value none;
    return list.asList() && i < list.asList()->size() ? (*list.asList())[i] : none;
}

// Adds reply unwrapping, a comparison with the stat tool and sparse-file creation to the table
// fixture; every test drives the bridge through call or callback on real paths below `work`.
class FileSystemTest : public HaulixTableTest {
protected:
    // A callback method's arguments, failing the test when it answered otherwise.
    Value callback(const std::string& method, Value::List arguments)
    {
        // Any reply kind other than Called is recorded as a failure, but the arguments are still
        // returned so the remaining expectations of the test keep running.
        auto reply = call(method, std::move(arguments));
        EXPECT_EQ(reply.reply.kind, MethodReply::Kind::Called) << method << " " << reply;
        // Wrapped as a list Value so it compares directly with Value::list rows and can be indexed
        // with nth.
        return Value(reply.arguments());
    }

    // What `stat -c '%s %Y %F'` says of a path (following links): size, whole seconds, type.
    struct ToolStat {
        std::string size;
        long long seconds { 0 };
        std::string type;
    };
    static ToolStat systemStat(const std::string& path)
    {
        // -L makes a link report its target, as the bridge's stat does; %F prints text such as
        // "directory", "regular file" or "regular empty file".
        std::istringstream out(shell("stat -L -c '%s %Y %F' " + shellQuoted(path)));
        ToolStat result;
        // The size is kept as text so it compares with the record's decimal string with no
        // conversion or overflow.
        out >> result.size >> result.seconds;
        // The type text can hold spaces ("regular empty file"), so the rest of the line is read
        // after skipping the separating blank.
        std::getline(out >> std::ws, result.type);
        return result;
    }

    // Creates or truncates the file and extends it with ftruncate, so a file of any length exists
    // without writing its bytes; returns the full path.
    std::string sparse(const std::string& name, uint64_t size)
    {
        auto at = path(name);
        int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
        return at;
    }
};

TEST_F(FileSystemTest, ExistsFollowsLinksAndResolvesResourcesAndAssets)
{
    file("plain", "x");
    fs::create_directory(work / "folder");
    fs::create_directory_symlink(work / "folder", work / "to-folder");
    fs::create_symlink(work / "gone", work / "dangling");
    auto bundled = resource("img/logo.png", "png");
    auto photo = asset("PHOTO-1", "jpeg bytes");

    struct Row {
        Value path;
        bool exists, folder;
    };
    // Each row pairs a path with the expected [exists, isFolder] reply; the dangling link answers
    // false because exists follows links, a resource path climbing out with ".." is refused, and
    // null or NUL input answers false, false rather than an error.
    for (const auto& row : std::vector<Row> {
             { path("plain"), true, false },
             { path("folder"), true, true },
             { path("to-folder"), true, true },
             { path("dangling"), false, false },
             { path("missing"), false, false },
             { bundled, true, false },
             { "bundle-assets://img", true, true },
             { "bundle-assets://img/missing.png", false, false },
             { "bundle-assets://../home", false, false },
             { photo, true, false },
             { "assets-library://asset/asset.JPG?id=NOPE&ext=JPG", false, false },
             { Value(), false, false },
             { path("plain") + nul, false, false },
         }) {
        // Labels any failure inside the loop with the row's path as JSON.
        SCOPED_TRACE(row.path.toJSONString());
        EXPECT_EQ(callback("exists", { row.path }), Value::list({ row.exists, row.folder }));
    }
}

TEST_F(FileSystemTest, ExistsOfAnAssetAnswersOnTheMainThreadAfterTheCallReturned)
{
    // An asset's existence is answered from the main thread, while a plain path is answered on the
    // module queue labelled "Haulix.queue".
    auto reply = call("exists", { asset("PHOTO-2", "x") });
    EXPECT_TRUE(reply.onMainThread);
    EXPECT_EQ(Value(reply.arguments()), Value::list({ true, false }));
    auto plain = call("exists", { path("nothing") });
    EXPECT_EQ(plain.queueLabel, "Haulix.queue");
}

TEST_F(FileSystemTest, Ls)
{
    fs::create_directories(work / "folder/sub");
    for (const auto& name : { "b.txt", "a.txt", ".hidden", "with space" })
        writeBytes(work / "folder" / name, "");
    fs::create_directory(work / "empty");
    file("plain", "x");
    // The list comparison is order-sensitive and b.txt was created first, so ls must return names
    // sorted; a bundle-assets name is not resolved here and fails as a missing plain path.
    runTable("ls", {
        resolves("names only, no dot entries", { path("folder") }, Value::list({ ".hidden", "a.txt", "b.txt", "sub", "with space" })),
        resolves("an empty folder", { path("empty") }, Value(Value::List {})),
        rejects("a file", { path("plain") }, "ENOTDIR", "Not a directory '" + path("plain") + "'"),
        rejects("nothing there", { path("missing") }, "ENOENT", "No such file '" + path("missing") + "'"),
        rejects("a resource name is a plain path here", { "bundle-assets://img" }, "ENOENT", "No such file 'bundle-assets://img'"),
        rejects("null", { Value() }, "EINVAL", "Invalid argument 'path'"),
        rejects("NUL", { path("folder") + nul }, "EINVAL", "Invalid argument 'path'"),
    });
}

TEST_F(FileSystemTest, StatRecordsAgreeWithTheStatTool)
{
    file("five", "12345");
    file("empty", "");
    fs::create_directories(work / "folder/inner");
    fs::create_symlink(work / "five", work / "link");
    // 4 GiB plus one byte is 4294967297, beyond 32 bits, so the size field is checked for
    // truncation.
    sparse("huge", (uint64_t(4) << 30) + 1);
    for (const auto& name : { "five", "empty", "folder", "link", "huge" }) {
        SCOPED_TRACE(name);
        auto reply = callback("stat", { path(name) });
        // A stat reply is [error, record] with a null error on success.
        ASSERT_EQ(reply.asList()->size(), 2u) << reply.toJSONString();
        EXPECT_TRUE(reply.asList()->at(0).isNull());
        const auto& record = reply.asList()->at(1);
        ASSERT_TRUE(record.isMap());
        // Exactly the five keys size, lastModified, filename, path and type; the link reports
        // "file" because its target is a file.
        EXPECT_EQ(record.asMap()->size(), 5u) << record.toJSONString();
        EXPECT_TRUE(record["size"].isString()) << "size is decimal text";
        EXPECT_TRUE(record["lastModified"].isNumber()) << "lastModified is a number";
        EXPECT_EQ(record["filename"], Value(name));
        EXPECT_EQ(record["path"], Value(path(name)));
        EXPECT_EQ(record["type"], Value(std::string(name) == "folder" ? "directory" : "file"));
        // lastModified is in milliseconds and must be a multiple of 1000, so the fraction of a
        // second is dropped.
        EXPECT_EQ(std::fmod(*record["lastModified"].asDouble(), 1000.0), 0.0) << "whole seconds";
        auto tool = systemStat(path(name));
        EXPECT_EQ(record["size"], Value(tool.size));
        EXPECT_EQ(*record["lastModified"].asDouble(), tool.seconds * 1000.0);
        // The tool's "regular file" and "regular empty file" both collapse to the bridge's "file".
        EXPECT_EQ(record["type"], Value(tool.type == "directory" ? "directory" : "file")) << tool.type;
    }
    // Pins the exact decimal text for the sparse file, 2^32 + 1.
    EXPECT_EQ(nth(callback("stat", { path("huge") }), 1)["size"], Value("4294967297"));
}

TEST_F(FileSystemTest, LastModifiedDropsTheFractionTowardZero)
{
    struct Row {
        std::string name;
        timespec modified;
        double expected;
    };
    // Times are {seconds, nanoseconds} with the value seconds + nanoseconds/1e9; -2 + 0.5 is -1.5
    // s, which truncates toward zero to -1 s, so -1000 ms where flooring would give -2000; {-1,
    // 999999999} is just under zero and becomes 0.
    const std::vector<Row> rows {
        { "before-1970-half", { -2, 500000000 }, -1000.0 }, // 1969-12-31 23:59:58.5
        { "before-1970-whole", { -2, 0 }, -2000.0 },
        { "just-before-1970", { -1, 999999999 }, 0.0 },
        { "long-before-1970", { -946684801, 250000000 }, -946684800000.0 },
        { "epoch-half", { 0, 500000000 }, 0.0 },
        { "after-1970", { 1700000000, 987654321 }, 1700000000000.0 },
    };
    fs::create_directories(work / "times");
    for (const auto& row : rows) {
        auto at = (work / "times" / row.name).string();
        writeBytes(at, "t");
        // The first entry sets the access time and the second the modification time; flags 0 make
        // utimensat follow links.
        timespec times[2] = { row.modified, row.modified };
        ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, 0), 0) << row.name;
    }
    // A folder's time alike.
    fs::create_directories(work / "old-folder");
    // -1.5 s again, so a folder must also truncate to -1000 ms.
    timespec folderTimes[2] = { { -2, 500000000 }, { -2, 500000000 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path("old-folder").c_str(), folderTimes, 0), 0);
    // A missing or non-numeric lastModified becomes NaN, which equals nothing, so the expectation
    // fails instead of passing on a default.
    auto milliseconds = [](const Value& record) { return record["lastModified"].asDouble().value_or(std::nan("")); };
    EXPECT_EQ(milliseconds(nth(callback("stat", { path("old-folder") }), 1)), -1000.0);

    // lstat of a folder gives a list of records for its entries; they are keyed by filename to
    // check the listing path as well.
    auto listed = nth(callback("lstat", { path("times") }), 1);
    ASSERT_TRUE(listed.isList()) << listed.toJSONString();
    std::map<std::string, double> byName;
    for (const auto& record : *listed.asList())
        byName[*record["filename"].asString()] = milliseconds(record);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto at = (work / "times" / row.name).string();
        EXPECT_EQ(milliseconds(nth(callback("stat", { at }), 1)), row.expected);
        // lstat of a single file gives a list holding one record, hence the second nth.
        EXPECT_EQ(milliseconds(nth(nth(callback("lstat", { at }), 1), 0)), row.expected);
        EXPECT_EQ(byName[row.name], row.expected);
    }
}

TEST_F(FileSystemTest, StatOfWhatIsNotThere)
{
    auto photo = asset("PHOTO-3", std::string(777, 'j'));
    fs::create_symlink(work / "gone", work / "dangling");
    struct Row {
        Value target;
        Value expected;
    };
    // A missing or dangling path gives a one-element reply, while a name that cannot be resolved
    // or invalid input gives [message, null]; the asset succeeds with a map holding only a numeric
    // size of 777, not the five-key record.
    for (const auto& row : std::vector<Row> {
             { path("missing"), Value::list({ "failed to stat path `" + path("missing") + "` because it does not exist or it is not a folder" }) },
             { path("dangling"), Value::list({ "failed to stat path `" + path("dangling") + "` because it does not exist or it is not a folder" }) },
             { "bundle-assets://nothing.pdf", Value::list({ "failed to stat path, could not resolve URI", nullptr }) },
             { "assets-library://asset/asset.JPG?id=NOPE&ext=JPG", Value::list({ "failed to stat path, could not resolve URI", nullptr }) },
             // The photo stand-in's file is not an image gdk-pixbuf reads: no pixel sizes.
             { photo, Value::list({ nullptr, Value::map({ { "size", 777.0 } }) }) },
             { Value(), Value::list({ "Invalid argument 'target'", nullptr }) },
             { path("missing") + nul, Value::list({ "Invalid argument 'target'", nullptr }) },
         }) {
        SCOPED_TRACE(row.target.toJSONString());
        auto reply = callback("stat", { row.target });
        // Compared with numericEquals against the double 777.0 in the expected map.
        EXPECT_TRUE(reply.numericEquals(row.expected)) << reply.toJSONString();
    }
}

TEST_F(FileSystemTest, StatOfAResourceReportsItsPathInTheBundle)
{
    auto name = resource("sample/page.pdf", "%PDF-1.4");
    auto reply = callback("stat", { name });
    // A resource's path is its real location under the home's resources folder, not the
    // bundle-assets name that was passed.
    EXPECT_EQ(nth(reply, 1)["path"], Value((home->resources() / "sample/page.pdf").string()));
    // "%PDF-1.4" is eight bytes.
    EXPECT_EQ(nth(reply, 1)["size"], Value("8"));
    EXPECT_EQ(nth(reply, 1)["filename"], Value("page.pdf"));
}

TEST_F(FileSystemTest, LstatListsAFolderAndLeavesOutDanglingLinks)
{
    fs::create_directories(work / "folder/sub");
    file("folder/a.txt", "aaa");
    file("folder/b.txt", "b");
    fs::create_symlink(work / "folder/a.txt", work / "folder/to-a");
    fs::create_symlink(work / "gone", work / "folder/dangling");

    auto reply = callback("lstat", { path("folder") });
    ASSERT_TRUE(nth(reply, 0).isNull()) << reply.toJSONString();
    const auto& records = *nth(reply, 1).asList();
    std::vector<std::string> paths;
    for (const auto& record : records) {
        paths.push_back(*record["path"].asString());
        EXPECT_EQ(record.asMap()->size(), 5u);
    }
    // The dangling link is left out, so four records remain, sorted by path.
    EXPECT_EQ(paths, (std::vector<std::string> { path("folder") + "/a.txt", path("folder") + "/b.txt", path("folder") + "/sub", path("folder") + "/to-a" }));
    EXPECT_EQ(records[0]["size"], Value("3"));
    EXPECT_EQ(records[2]["type"], Value("directory"));
    // Links count as what they point to.
    EXPECT_EQ(records[3]["size"], Value("3"));
    EXPECT_EQ(records[3]["filename"], Value("to-a"));

    auto one = callback("lstat", { path("folder/b.txt") });
    // lstat of a plain file gives a one-record list rather than an error.
    ASSERT_EQ(nth(one, 1).asList()->size(), 1u);
    EXPECT_EQ(nth(nth(one, 1), 0)["path"], Value(path("folder/b.txt")));
}

TEST_F(FileSystemTest, LstatResolvesOnlyBundleResources)
{
    auto name = resource("docs/one.txt", "1");
    resource("docs/two.txt", "22");
    auto photo = asset("PHOTO-4", "x");
    // A bundle-assets folder name is resolved and listed; the second record is two.txt with its
    // real path under the resources folder.
    auto folder = callback("lstat", { "bundle-assets://docs" });
    ASSERT_EQ(nth(folder, 1).asList()->size(), 2u) << folder.toJSONString();
    EXPECT_EQ(nth(nth(folder, 1), 1)["path"], Value((home->resources() / "docs/two.txt").string()));
    struct Row {
        Value path;
        Value expected;
    };
    // Assets are not resolved by lstat, so the asset URI fails like a missing path and is echoed
    // in the message; only null input gets the two-element [message, null] form.
    for (const auto& row : std::vector<Row> {
             { path("missing"), Value::list({ "failed to lstat path `" + path("missing") + "` because it does not exist or it is not a folder" }) },
             { photo, Value::list({ "failed to lstat path `" + photo + "` because it does not exist or it is not a folder" }) },
             { "bundle-assets://docs/none", Value::list({ "failed to lstat path `bundle-assets://docs/none` because it does not exist or it is not a folder" }) },
             { Value(), Value::list({ "Invalid argument 'path'", nullptr }) },
         }) {
        SCOPED_TRACE(row.path.toJSONString());
        EXPECT_EQ(callback("lstat", { row.path }), row.expected);
    }
}

TEST_F(FileSystemTest, CpCopiesFilesFoldersResourcesAndAssets)
{
    file("source.txt", "source");
    fs::create_directories(work / "tree/inner");
    file("tree/inner/deep", "deep");
    fs::create_symlink("inner/deep", work / "tree/link");
    auto bundled = resource("sample/page.pdf", "%PDF");
    // 3 << 20 is 3 MiB of 'p' followed by "end", so a copy that stops early or drops the tail
    // fails the comparison.
    auto photo = asset("PHOTO-5", std::string(3 << 20, 'p') + "end");

    EXPECT_EQ(callback("cp", { path("source.txt"), path("copy.txt") }), Value::list({ nullptr, true }));
    EXPECT_EQ(readBytes(work / "copy.txt"), "source");
    // A folder is copied recursively.
    EXPECT_EQ(callback("cp", { path("tree"), path("tree-copy") }), Value::list({ nullptr, true }));
    EXPECT_EQ(readBytes(work / "tree-copy/inner/deep"), "deep");
    // The relative link is copied as a link with its target text unchanged, not followed into a
    // file.
    EXPECT_EQ(fs::read_symlink(work / "tree-copy/link"), "inner/deep");
    EXPECT_EQ(callback("cp", { bundled, path("page.pdf") }), Value::list({ nullptr, true }));
    EXPECT_EQ(readBytes(work / "page.pdf"), "%PDF");
    auto reply = call("cp", { photo, path("photo.jpg") });
    EXPECT_EQ(Value(reply.arguments()), Value::list({ nullptr, true }));
    // Checks where the reply for the asset copy came from.
    EXPECT_EQ(reply.queueLabel, "Haulix.queue") << "asset bytes are copied off the main thread";
    EXPECT_EQ(readBytes(work / "photo.jpg"), std::string(3 << 20, 'p') + "end");
}

// The read calls the thread `tid` of this process has made so far.
long long readCallsOfThread(pid_t tid)
{
    // The file holds "key: value" lines; pairs are read until "syscr:", the count of read system
    // calls.
    std::ifstream io("/proc/self/task/" + std::to_string(tid) + "/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value) {
        if (key == "syscr:")
            return value;
    }
    // Also reached when the file cannot be opened, since the loop then never runs.
    return -1;
}

TEST_F(FileSystemTest, CpCopiesAnAssetTenKilobytesARead)
{
    std::string bytes(1000000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31 + i / 997) & 0xff);
    auto photo = asset("PHOTO-BIG", bytes);
    pid_t copier = 0;
    // Runs a block on the module queue to learn the id of its thread, the one whose reads are
    // counted.
    nv::Haulix::methodQueueInstance()->sync([&] { copier = ::gettid(); });
    // Counting before and after means only reads made during the copy enter the difference checked
    // below.
    auto before = readCallsOfThread(copier);
    ASSERT_GE(before, 0) << "no I/O accounting for the module's thread";

    auto reply = call("cp", { photo, path("big.jpg") });
    EXPECT_EQ(Value(reply.arguments()), Value::list({ nullptr, true }));
    EXPECT_EQ(readBytes(work / "big.jpg"), bytes);
    // 97 reads of 10240 bytes, one of the 6720 left, and the read that finds the end.
    EXPECT_EQ(readCallsOfThread(copier) - before, 99);
}

TEST_F(FileSystemTest, CpRefusals)
{
    file("source.txt", "source");
    file("taken", "taken");
    auto photo = asset("PHOTO-6", "photo");
    struct Row {
        std::string label;
        Value source, destination;
        Value expected;
    };
    // Each refusal answers [message, false]; a missing source or folder gives the system's text,
    // an unresolved resource or asset names the URI, and invalid input names the argument as src
    // or dest.
    for (const auto& row : std::vector<Row> {
             { "onto a file", path("source.txt"), path("taken"), Value::list({ "File exists", false }) },
             { "an asset onto a file", photo, path("taken"), Value::list({ "File exists", false }) },
             { "missing source", path("missing"), path("x"), Value::list({ "No such file or directory", false }) },
             { "no such resource", "bundle-assets://nothing", path("x"), Value::list({ "Could not resolve URI bundle-assets://nothing", false }) },
             { "no such asset", "assets-library://asset/asset.JPG?id=NOPE&ext=JPG", path("x"),
                 Value::list({ "Could not resolve URI assets-library://asset/asset.JPG?id=NOPE&ext=JPG", false }) },
             { "into a missing folder", path("source.txt"), path("no/folder/x"), Value::list({ "No such file or directory", false }) },
             { "null source", Value(), path("x"), Value::list({ "Invalid argument 'src'", false }) },
             { "null destination", path("source.txt"), Value(), Value::list({ "Invalid argument 'dest'", false }) },
             { "NUL in destination", path("source.txt"), path("x") + nul, Value::list({ "Invalid argument 'dest'", false }) },
         }) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(callback("cp", { row.source, row.destination }), row.expected);
    }
    // After all refusals neither existing file changed and no "x" was created, so no failure left
    // a partial copy.
    EXPECT_EQ(readBytes(work / "taken"), "taken");
    EXPECT_EQ(readBytes(work / "source.txt"), "source");
    EXPECT_FALSE(fs::exists(work / "x"));
}

TEST_F(FileSystemTest, Mv)
{
    file("source.txt", "source");
    file("taken", "taken");
    fs::create_directories(work / "folder/inner");
    // mv refuses an existing destination and leaves both files as they were.
    EXPECT_EQ(callback("mv", { path("source.txt"), path("taken") }), Value::list({ "File exists", false }));
    EXPECT_EQ(readBytes(work / "source.txt"), "source");
    EXPECT_EQ(readBytes(work / "taken"), "taken");
    EXPECT_EQ(callback("mv", { path("source.txt"), path("moved.txt") }), Value::list({ nullptr, true }));
    EXPECT_FALSE(fs::exists(work / "source.txt"));
    EXPECT_EQ(readBytes(work / "moved.txt"), "source");
    // Folders are moved with their contents.
    EXPECT_EQ(callback("mv", { path("folder"), path("folder2") }), Value::list({ nullptr, true }));
    EXPECT_TRUE(fs::is_directory(work / "folder2/inner"));
    EXPECT_EQ(callback("mv", { path("missing"), path("x") }), Value::list({ "No such file or directory", false }));
    // A null source is reported as 'path' here, unlike cp's 'src'.
    EXPECT_EQ(callback("mv", { Value(), path("x") }), Value::list({ "Invalid argument 'path'", false }));
    EXPECT_EQ(callback("mv", { path("moved.txt"), Value() }), Value::list({ "Invalid argument 'dest'", false }));
}

TEST_F(FileSystemTest, Mkdir)
{
    file("plain", "x");
    fs::create_directory(work / "folder");
    // Missing parents are created; an existing target is refused with a message naming folder or
    // file, a parent that is a file gives EUNSPECIFIED with the system's text, and a NUL path
    // creates nothing, not even the part before the NUL.
    runTable("mkdir", {
        resolves("nested, parents missing", { path("a/b/c") }, true, [&] { EXPECT_TRUE(fs::is_directory(work / "a/b/c")); }),
        rejects("an existing folder", { path("folder") }, "EEXIST", "Directory '" + path("folder") + "' already exists"),
        rejects("an existing file", { path("plain") }, "EEXIST", "File '" + path("plain") + "' already exists"),
        rejects("below a file", { path("plain/below") }, "EUNSPECIFIED", "Error creating folder '" + path("plain/below") + "', error: Not a directory"),
        rejects("null", { Value() }, "EINVAL", "Invalid argument 'path'"),
        rejects("NUL", { path("z") + nul }, "EINVAL", "Invalid argument 'path'", [&] { EXPECT_FALSE(fs::exists(work / "z")); }),
    });
}

TEST_F(FileSystemTest, UnlinkRemovesEverythingButNeverFollowsLinks)
{
    fs::create_directories(work / "keep");
    file("keep/precious", "precious");
    fs::create_directories(work / "tree/inner");
    file("tree/inner/x", "x");
    fs::create_directory_symlink(work / "keep", work / "tree/link");
    fs::create_directory_symlink(work / "keep", work / "top-link");
    file("plain", "x");

    // The tree holds a link to keep; removing the tree must delete the link itself, which the
    // check on keep/precious confirms.
    EXPECT_EQ(callback("unlink", { path("tree") }), Value::list({ nullptr }));
    EXPECT_FALSE(fs::exists(work / "tree"));
    EXPECT_EQ(callback("unlink", { path("top-link") }), Value::list({ nullptr }));
    // is_symlink inspects the link itself, since exists would follow it to keep.
    EXPECT_FALSE(fs::is_symlink(work / "top-link"));
    EXPECT_EQ(readBytes(work / "keep/precious"), "precious");
    EXPECT_EQ(callback("unlink", { path("plain") }), Value::list({ nullptr }));
    EXPECT_FALSE(fs::exists(work / "plain"));
    // A missing path counts as success for unlink.
    EXPECT_EQ(callback("unlink", { path("missing") }), Value::list({ nullptr }));
    EXPECT_EQ(callback("unlink", { Value() }), Value::list({ "Invalid argument 'path'" }));
    EXPECT_EQ(callback("unlink", { path("keep") + nul }), Value::list({ "Invalid argument 'path'" }));
    EXPECT_TRUE(fs::exists(work / "keep/precious"));
}

TEST_F(FileSystemTest, UnlinkThatFailsReportsThePath)
{
    // A file below /proc cannot be removed by anyone, root included.
    EXPECT_EQ(callback("unlink", { "/proc/self/status" }), Value::list({ "failed to unlink file or path at /proc/self/status" }));
}

TEST_F(FileSystemTest, RemoveSessionStopsAtTheFirstFailure)
{
    file("one", "1");
    fs::create_directories(work / "two/inner");
    file("three", "3");
    // Paths are removed in order, and a missing path is a failure here, unlike unlink; one and two
    // are already gone, three is never reached.
    EXPECT_EQ(callback("removeSession", { Value::list({ path("one"), path("two"), path("missing"), path("three") }) }),
        Value::list({ "failed to remove session path at " + path("missing") }));
    EXPECT_FALSE(fs::exists(work / "one"));
    EXPECT_FALSE(fs::exists(work / "two"));
    EXPECT_TRUE(fs::exists(work / "three"));

    EXPECT_EQ(callback("removeSession", { Value::list({ path("three") }) }), Value::list({ nullptr }));
    EXPECT_FALSE(fs::exists(work / "three"));
    // An empty list succeeds with nothing to do.
    EXPECT_EQ(callback("removeSession", { Value(Value::List {}) }), Value::list({ nullptr }));
}

TEST_F(FileSystemTest, RemoveSessionRefusesBadEntriesBeforeRemovingAnything)
{
    file("one", "1");
    // A null list, a number, a null entry and a NUL entry each reject the whole list; "one" comes
    // first in each, so its survival shows the entries are checked before anything is removed.
    for (const auto& paths : std::vector<Value> {
             Value(),
             Value::list({ path("one"), 5 }),
             Value::list({ path("one"), Value() }),
             Value::list({ path("one"), path("x") + nul }),
         }) {
        SCOPED_TRACE(paths.toJSONString());
        EXPECT_EQ(callback("removeSession", { paths }), Value::list({ "Invalid argument 'paths'" }));
    }
    EXPECT_TRUE(fs::exists(work / "one"));
}

TEST_F(FileSystemTest, DfAgreesWithTheDfTool)
{
    // df takes no arguments and answers [null, {free, total}].
    auto reply = callback("df", {});
    ASSERT_TRUE(nth(reply, 0).isNull()) << reply.toJSONString();
    const auto& space = nth(reply, 1);
    ASSERT_TRUE(space["free"].isNumber());
    ASSERT_TRUE(space["total"].isNumber());
    EXPECT_EQ(space.asMap()->size(), 2u);
    // -B1 gives bytes, --output picks size and available columns, and tail -1 drops the header
    // line; the folder is the home's Documents.
    auto tool = shell("df -B1 --output=size,avail " + shellQuoted(home->home() / "Documents") + " | tail -1");
    std::istringstream numbers(tool);
    double size = 0, avail = 0;
    numbers >> size >> avail;
    // Total space does not move, so it must match exactly.
    EXPECT_EQ(*space["total"].asDouble(), size);
    // Other writers move the free space while we look; allow them 64 MiB.
    EXPECT_NEAR(*space["free"].asDouble(), avail, 64.0 * 1024 * 1024);
}

}
