/*
 * Tests that unzipping an archive gives the same tree as `unzip -o` and leaves nothing behind.
 * Archives come from the zip tool or from a Python zipfile script driven by a JSON list of
 * entries. Each case unpacks with `ZipArchive::unzipFileAtPath` into a fresh `Folder`, then
 * compares the result through `snapshot`, and checks with `leftovers` that no `.staging`, `.ready`
 * or `.old` sibling is left. Bad, oversized and truncated archives must fail and leave the folder
 * exactly as it was. `repairInterruptedInstall` is checked against each half-finished state of
 * that sibling swap.
 */
#include "platform/archive/ZipArchive.h"
#include "tests/files/ToolRun.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

using platform::archive::ExtractionLimits;
using platform::archive::ZipArchive;
using platform::archive::ZipArchiveDelegate;
using test_support::runTool;
using test_support::shellQuote;
namespace fs = std::filesystem;

namespace {

// Owns a fresh temporary folder and removes it when the scope ends, errors ignored, so a failed
// assertion still cleans up.
struct Folder {
    fs::path path { test_support::makeTempFolder("archive") };
    ~Folder() { std::error_code ignored; fs::remove_all(path, ignored); }
};

// Every path below `root` with its kind and content: "dir", "link:TARGET" or the bytes.
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    // `symlink_status` makes a dangling link at `root` count as present; an absent root gives an
    // empty map, which a refused first install compares against.
    if (!fs::exists(fs::symlink_status(root)))
        return tree;
    // The iterator does not follow directory symlinks by default, so a link is recorded as
    // `link:TARGET` and its target is never walked.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto relative = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            tree[relative] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[relative] = "dir";
        else
            tree[relative] = test_support::readFile(it->path());
    }
    return tree;
}

// Writes a zip with Python's zipfile. Each entry: name, and "data" (a file), "dir": true,
// "link" (a symlink to that target), "zeros" (that many zero bytes); "deflate", "zip64".
void pythonZip(const fs::path& archive, const nlohmann::json& entries)
{
    static const char* script = R"PY(
import json, sys, zipfile
out, entries = sys.argv[1], json.load(open(sys.argv[2]))
with zipfile.ZipFile(out, 'w') as z:
    for e in entries:
        info = zipfile.ZipInfo(e['name'], date_time=(2024, 5, 6, 7, 8, 10))
        info.create_system = 3
        info.compress_type = zipfile.ZIP_DEFLATED if e.get('deflate') else zipfile.ZIP_STORED
        if e.get('dir'):
            info.external_attr = (0o40755 << 16) | 0x10
            z.writestr(info, b'')
        elif 'link' in e:
            info.external_attr = 0o120777 << 16
            z.writestr(info, e['link'].encode())
        else:
            info.external_attr = 0o100644 << 16
            data = b'\0' * e['zeros'] if 'zeros' in e else e.get('data', '').encode()
            with z.open(info, 'w', force_zip64=bool(e.get('zip64'))) as f:
                f.write(data)
)PY";
    // The entry list goes to a JSON file beside the archive because the script reads it from
    // `sys.argv[2]`; it is deleted once the archive is written.
    const fs::path list = archive.string() + ".json";
    test_support::writeFile(list, entries.dump());
    // Each argument is shell-quoted, the script included, since `runTool` passes a single command
    // line to the shell.
    runTool("python3 -c " + shellQuote(script) + " " + shellQuote(archive.string()) + " " + shellQuote(list.string()));
    fs::remove(list);
}

void writeTree(const fs::path& root, const std::map<std::string, std::string>& files)
{
    for (const auto& [name, bytes] : files) {
        // Parent folders are made first, so a name such as `survey/assets/a b.css` needs no
        // separate directory entry.
        fs::create_directories((root / name).parent_path());
        test_support::writeFile(root / name, bytes);
    }
}

// True if any sibling named after `destination` with one of the install suffixes exists, dangling
// links included.
bool leftovers(const fs::path& destination)
{
    for (const char* suffix : { ".staging", ".ready", ".old" }) {
        if (fs::exists(fs::symlink_status(destination.string() + suffix)))
            return true;
    }
    return false;
}

// Keeps each completion notice so a test can check that exactly one arrives, naming the archive
// and the destination.
class RecordingDelegate : public ZipArchiveDelegate {
public:
    void zipArchiveDidUnzipArchiveAtPath(const std::string& path, const std::string& unzippedPath) override
    {
        notices.emplace_back(path, unzippedPath);
    }
    std::vector<std::pair<std::string, std::string>> notices;
};

}

// Archives from both writers unpack to the tree `unzip -o` makes.
TEST(ZipArchive, UnpacksWhatInfoZipAndPythonWriteAsUnzipDoes)
{
    Folder folder;
    const fs::path source = folder.path / "source";
    writeTree(source, {
        { "nuvarel-qo-sdk.min.js", std::string(300'000, 'j') },
        { "survey/index.html", "<p>ü</p>" },
        { "survey/assets/a b.css", "body{}" },
        { "empty.txt", "" },
    });
    // An empty folder has no file to be written through, so it checks that directory entries
    // themselves are unpacked.
    fs::create_directories(source / "empty-folder");

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases {
        { "zip deflated", [&](const fs::path& out) { runTool("cd " + shellQuote(source) + " && zip -q -r -X " + shellQuote(out) + " ."); } },
        { "zip stored", [&](const fs::path& out) { runTool("cd " + shellQuote(source) + " && zip -q -0 -r -X " + shellQuote(out) + " ."); } },
        { "python mixed with zip64", [&](const fs::path& out) {
              // Mirrors the tree written above, with explicit directory entries, mixed stored and
              // deflated data, and a zip64 entry, which the zip tool does not produce for files
              // this small.
              pythonZip(out, nlohmann::json::array({
                  { { "name", "nuvarel-qo-sdk.min.js" }, { "data", std::string(300'000, 'j') }, { "deflate", true }, { "zip64", true } },
                  { { "name", "survey/" }, { "dir", true } },
                  { { "name", "survey/index.html" }, { "data", "<p>ü</p>" } },
                  { { "name", "survey/assets/a b.css" }, { "data", "body{}" }, { "deflate", true } },
                  { { "name", "empty.txt" }, { "data", "" } },
                  { { "name", "empty-folder/" }, { "dir", true } },
              }));
          } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = folder.path / (std::string(c.name) + ".zip");
        c.make(archive);
        const fs::path ours = folder.path / (std::string(c.name) + "-ours");
        const fs::path theirs = folder.path / (std::string(c.name) + "-unzip");
        RecordingDelegate delegate;
        auto status = ZipArchive::unzipFileAtPath(archive, ours, true, std::nullopt, &delegate);
        ASSERT_TRUE(status.ok()) << status.error().description;
        // The reference unpack goes to its own folder so both trees can be compared whole.
        runTool("unzip -o -q " + shellQuote(archive) + " -d " + shellQuote(theirs));
        // `diff -r` prints nothing when the trees match, so only matching trees print exactly
        // "same\n".
        EXPECT_EQ(runTool("diff -r " + shellQuote(ours) + " " + shellQuote(theirs) + " && echo same"), "same\n");
        // `snapshot` adds what `diff` may pass over: entry kinds, link targets and empty folders.
        EXPECT_EQ(snapshot(ours), snapshot(theirs));
        ASSERT_EQ(delegate.notices.size(), 1u);
        EXPECT_EQ(delegate.notices[0], std::make_pair(archive.string(), ours.string()));
        EXPECT_FALSE(leftovers(ours));
    }
}

// A new archive overwrites files of the same name and keeps those it lacks.
TEST(ZipArchive, AnInstallKeepsTheFilesTheNewArchiveLacks)
{
    Folder folder;
    const fs::path destination = folder.path / "sdk";
    // `sdk.zip` and `survey/old.css` are absent from the new archive, so they must survive the
    // install unchanged.
    writeTree(destination, { { "sdk.zip", "old archive" }, { "survey/index.html", "old survey" },
        { "survey/old.css", "kept" }, { "nuvarel-qo-sdk.min.js", "old script" } });
    const fs::path archive = folder.path / "new.zip";
    pythonZip(archive, nlohmann::json::array({
        { { "name", "nuvarel-qo-sdk.min.js" }, { "data", "new script" } },
        { { "name", "survey/index.html" }, { "data", "new survey" } },
        { { "name", "extra/new.txt" }, { "data", "new" } },
    }));
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive, destination, true, std::nullopt).ok());
    EXPECT_EQ(snapshot(destination), (std::map<std::string, std::string> {
        { "extra", "dir" }, { "extra/new.txt", "new" }, { "nuvarel-qo-sdk.min.js", "new script" },
        { "sdk.zip", "old archive" }, { "survey", "dir" }, { "survey/index.html", "new survey" },
        { "survey/old.css", "kept" } }));
    EXPECT_FALSE(leftovers(destination));
}

struct BadArchiveCase {
    const char* name;
    // When `entries` is null the archive is written from `raw` verbatim, for input that is not a
    // zip at all; `namedEntry` is the entry name the error must quote, or null when there is none.
    nlohmann::json entries; // null: `raw` is the archive's bytes
    std::string raw;
    const char* namedEntry;
};

// Each bad archive is refused whole: nothing changes in or beside the destination.
void expectRefused(const std::vector<BadArchiveCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const fs::path destination = folder.path / "sdk";
        // The destination already holds an install, so a refusal must leave it, and not just an
        // empty folder, unchanged.
        writeTree(destination, { { "nuvarel-qo-sdk.min.js", "installed" }, { "survey/index.html", "installed survey" } });
        const auto before = snapshot(folder.path);
        // The archive is written outside `folder.path` so that creating it does not change the
        // snapshot taken just before.
        const fs::path archive = folder.path.parent_path() / (folder.path.filename().string() + "-bad.zip");
        if (c.entries.is_null())
            test_support::writeFile(archive, c.raw);
        else
            pythonZip(archive, c.entries);
        auto status = ZipArchive::unzipFileAtPath(archive, destination, true, std::nullopt);
        // Removed before the assertions, because a failing `ASSERT` returns early and would leave
        // it behind.
        fs::remove(archive);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().domain, platform::archive::zipArchiveErrorDomain);
        if (c.namedEntry) {
            // The offending entry must appear in double quotes, e.g. `"../escaped.txt"`.
            EXPECT_NE(status.error().description.find(std::string("\"") + c.namedEntry + "\""), std::string::npos)
                << status.error().description;
        }
        // The whole parent is compared, not just the destination, so any sibling the install left
        // also fails the case.
        EXPECT_EQ(snapshot(folder.path), before);
        // Covers the absolute-path case, whose entry would land outside every test folder.
        EXPECT_FALSE(fs::exists("/tmp/nv-absolute-escape.txt"));
    }
}

TEST(ZipArchive, UnsafeOrBrokenArchivesAreRefusedWithNothingWritten)
{
    using nlohmann::json;
    // Each bad entry comes after a valid one, so a refusal must also take back the valid entry
    // unpacked before it.
    const json safe = { { "name", "nuvarel-qo-sdk.min.js" }, { "data", "script" } };
    expectRefused({
        { "dot dot", json::array({ safe, { { "name", "../escaped.txt" }, { "data", "x" } } }), {}, "../escaped.txt" },
        { "dot dot inside", json::array({ safe, { { "name", "a/../../escaped.txt" }, { "data", "x" } } }), {}, "a/../../escaped.txt" },
        { "absolute", json::array({ safe, { { "name", "/tmp/nv-absolute-escape.txt" }, { "data", "x" } } }), {}, "/tmp/nv-absolute-escape.txt" },
        { "backslash", json::array({ safe, { { "name", "a\\b.txt" }, { "data", "x" } } }), {}, "a\\b.txt" },
        { "symlink", json::array({ safe, { { "name", "link" }, { "link", "/etc" } } }), {}, "link" },
        { "file through a symlink", json::array({ { { "name", "link" }, { "link", ".." } }, { { "name", "link/escaped.txt" }, { "data", "x" } } }), {}, "link" },
        { "not a zip", nullptr, "this is not an archive at all", nullptr },
        { "empty file", nullptr, "", nullptr },
    });
}

// The default caps: 10,000 entries and 64 MiB written.
TEST(ZipArchive, ArchivesPastTheCapsAreRefusedWithNothingWritten)
{
    using nlohmann::json;
    const json safe = { { "name", "nuvarel-qo-sdk.min.js" }, { "data", "script" } };
    json tooMany = json::array();
    // 10,001 entries is one over the default cap; they run `f0` to `f10000`, so the last is the
    // one past the limit and the one the error names.
    for (int i = 0; i < 10'001; ++i)
        tooMany.push_back({ { "name", "f" + std::to_string(i) }, { "data", "" } });
    expectRefused({
        { "zip bomb", json::array({ safe, { { "name", "bomb" }, { "zeros", 65 << 20 }, { "deflate", true } } }), {}, "bomb" },
        { "too many entries", tooMany, {}, "f10000" },
    });
}

TEST(ZipArchive, ATruncatedArchiveIsRefused)
{
    Folder folder;
    const fs::path archive = folder.path / "whole.zip";
    pythonZip(archive, nlohmann::json::array({ { { "name", "nuvarel-qo-sdk.min.js" }, { "data", std::string(100'000, 'x') }, { "deflate", true } },
        { { "name", "b.txt" }, { "data", "b" } } }));
    std::string bytes = test_support::readFile(archive);
    const fs::path truncated = folder.path / "truncated.zip";
    // Keeping only the first half drops the central directory, which the zip format stores at the
    // end of the file.
    test_support::writeFile(truncated, bytes.substr(0, bytes.size() / 2));
    const fs::path destination = folder.path / "sdk";
    auto status = ZipArchive::unzipFileAtPath(truncated, destination, true, std::nullopt);
    ASSERT_FALSE(status.ok());
    // A failed first install must not create the destination at all.
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(leftovers(destination));
}

// The limits count bytes actually written, whatever the entry headers claim.
TEST(ZipArchive, LimitsApplyToWhatIsWritten)
{
    Folder folder;
    const fs::path archive = folder.path / "a.zip";
    pythonZip(archive, nlohmann::json::array({ { { "name", "a" }, { "zeros", 600 }, { "deflate", true } },
        { { "name", "b" }, { "zeros", 600 }, { "deflate", true } } }));
    // Two entries of 600 zeros make 1200 bytes: limits of {2 entries, 1200 bytes} just fit, 1199
    // bytes is one short, and one entry is one too few.
    EXPECT_TRUE(ZipArchive::unzipFileAtPath(archive, folder.path / "fits", true, std::nullopt, nullptr, { 2, 1200 }).ok());
    EXPECT_FALSE(ZipArchive::unzipFileAtPath(archive, folder.path / "bytes", true, std::nullopt, nullptr, { 2, 1199 }).ok());
    EXPECT_FALSE(ZipArchive::unzipFileAtPath(archive, folder.path / "entries", true, std::nullopt, nullptr, { 1, 1200 }).ok());
    EXPECT_FALSE(fs::exists(folder.path / "bytes"));
    EXPECT_FALSE(fs::exists(folder.path / "entries"));
}

// A crash between the steps of an install is put right by the next one.
TEST(ZipArchive, AnInterruptedSwapIsRepaired)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> tree; // below the parent folder
        std::map<std::string, std::string> expected; // the destination afterwards
    };
    // Each tree is a state a crash can leave. With `.ready` and `.old` but no destination,
    // `.ready` is moved in. With `.old` and `.staging`, `.old` comes back and `.staging` is
    // dropped. With the destination present, it is kept and the sibling is dropped.
    const std::vector<Case> cases {
        { "moved aside, new one not yet in", { { "sdk.ready/a", "new" }, { "sdk.old/a", "old" } }, { { "a", "new" } } },
        { "moved aside, nothing ready", { { "sdk.old/a", "old" }, { "sdk.staging/a", "half" } }, { { "a", "old" } } },
        { "swapped, old content not yet removed", { { "sdk/a", "new" }, { "sdk.ready/a", "old" } }, { { "a", "new" } } },
        { "unpacking", { { "sdk/a", "old" }, { "sdk.staging/a", "half" } }, { { "a", "old" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        writeTree(folder.path, c.tree);
        ZipArchive::repairInterruptedInstall(folder.path / "sdk");
        EXPECT_EQ(snapshot(folder.path / "sdk"), c.expected);
        EXPECT_FALSE(leftovers(folder.path / "sdk"));
    }
}
