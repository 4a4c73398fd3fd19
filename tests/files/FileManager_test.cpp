// The file manager against the real file system in a temporary folder.

#include "platform/files/FileManager.h"
#include "tests/files/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::files::FileManager;
using platform::files::FileType;

// Reads a whole file as raw bytes; a missing file gives an empty string.
std::string readBytes(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

void writeBytes(const fs::path& path, const std::string& bytes)
{
    // The temporary stream is flushed and closed at the end of the statement, so the bytes are on
    // disk before the next line runs.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

mode_t modeOf(const fs::path& path)
{
    // lstat, so a link reports its own mode rather than its target's.
    struct stat st;
    ::lstat(path.c_str(), &st);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
}

bool isErrno(const platform::core::Error& error, int code)
{
    // The domain must be the POSIX one as well, not only the number.
    return error.domain == platform::files::posixErrorDomain && error.code == code;
}

class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fresh folder per test; mkdtemp fills in the XXXXXX in place.
        std::string pattern = (fs::temp_directory_path() / "nuvarel-fm-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        root = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        // Gives the owner full rights first so a folder whose mode was narrowed can still be
        // emptied; both calls ignore errors.
        fs::permissions(root, fs::perms::owner_all, ignored);
        fs::remove_all(root, ignored);
    }

    std::string at(const std::string& name) const { return (root / name).string(); }
    // Writes the bytes to name under root and returns the full path.
    std::string file(const std::string& name, const std::string& bytes) const
    {
        writeBytes(root / name, bytes);
        return at(name);
    }

    fs::path root;
};

TEST_F(FileManagerTest, ErrorDescriptionsAreStrerrorsEnglishTextWhateverTheLocale)
{
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied because the string setlocale returns may be overwritten by the next setlocale call.
    std::string saved = previous ? previous : "C";
    // Any installed non-English locale would translate strerror; the description must not.
    for (const char* locale : { "de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8" })
        std::setlocale(LC_ALL, locale);
    EXPECT_EQ(platform::files::systemErrorDescription(ENOENT), "No such file or directory");
    EXPECT_EQ(platform::files::systemErrorDescription(ENOSPC), "No space left on device");
    EXPECT_EQ(platform::files::systemErrorDescription(EEXIST), "File exists");
    // Restored before the remaining checks, which hold in any locale.
    std::setlocale(LC_ALL, saved.c_str());
    auto error = platform::files::systemError(EISDIR);
    // systemError builds an error in this domain from the code, with the same English description.
    EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error.code, EISDIR);
    EXPECT_EQ(error.description, "Is a directory");
}

TEST_F(FileManagerTest, ExistenceFollowsLinks)
{
    auto plain = file("plain", "x");
    fs::create_directory(root / "folder");
    fs::create_symlink(plain, root / "to-file");
    fs::create_directory_symlink(root / "folder", root / "to-folder");
    fs::create_symlink(root / "gone", root / "dangling");

    struct Row {
        std::string name;
        bool exists;
        bool directory;
    };
    // Links are followed: a link to a folder counts as a folder, while a dangling link and a path
    // below a plain file do not exist.
    for (const auto& row : std::vector<Row> { { "plain", true, false }, { "folder", true, true }, { "to-file", true, false },
             { "to-folder", true, true }, { "dangling", false, false }, { "missing", false, false }, { "plain/below", false, false } }) {
        SCOPED_TRACE(row.name);
        // Starts from the opposite of the expected value, so the check below shows fileExists
        // really wrote the out parameter, missing paths included.
        bool directory = !row.directory;
        EXPECT_EQ(FileManager::fileExists(at(row.name), directory), row.exists);
        EXPECT_EQ(directory, row.directory);
        EXPECT_EQ(FileManager::isDirectory(at(row.name)), row.directory);
    }
    // A path holding a NUL is reported missing rather than cut short at the NUL to "plain".
    EXPECT_FALSE(FileManager::fileExists(at("plain") + std::string(1, '\0') + "x"));
}

TEST_F(FileManagerTest, RecordsComeFromStatAndLstat)
{
    auto plain = file("plain", std::string(1234, 'a'));
    ::chmod(plain.c_str(), 0640);
    fs::create_symlink(plain, root / "link");
    // UTIME_OMIT leaves the access time alone; the modification time is set to 1700000000 s and
    // 987654321 ns so nanoseconds are checked too.
    struct timespec times[2] = { { 0, UTIME_OMIT }, { 1700000000, 987654321 } };
    ::utimensat(AT_FDCWD, plain.c_str(), times, 0);

    // attributes follows the link, so the record is the plain file's: its 1234 bytes, its time and
    // its 0640 mode.
    auto record = FileManager::attributes(at("link"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, FileType::Regular);
    EXPECT_EQ(record->size, 1234u);
    EXPECT_EQ(record->modificationSeconds, 1700000000);
    EXPECT_EQ(record->modificationNanoseconds, 987654321);
    EXPECT_EQ(record->mode, 0640u);

    auto link = FileManager::linkAttributes(at("link"));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->type, FileType::SymbolicLink);
    EXPECT_TRUE(record->sameFileAs(*FileManager::attributes(plain)));
    // linkAttributes describes the link itself, a different file from its target.
    EXPECT_FALSE(link->sameFileAs(*record));

    auto missing = FileManager::attributes(at("missing"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isErrno(missing.error(), ENOENT));
    EXPECT_EQ(missing.error().description, "No such file or directory");
}

TEST_F(FileManagerTest, RegularFileChecksAndNonBlockingOpens)
{
    file("plain", "content");
    fs::create_directory(root / "folder");
    // A FIFO and a bound Unix socket give two special file types to refuse.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // bind creates the socket file at the path.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at("socket").c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    auto regular = FileManager::openForReading(at("plain"));
    ASSERT_TRUE(regular);
    EXPECT_EQ(::fcntl(regular->get(), F_GETFL) & O_NONBLOCK, 0) << "O_NONBLOCK must be cleared after the checks";
    char buffer[16];
    // "content" is 7 bytes, so the 16-byte read stops short at end of file and returns 7.
    EXPECT_EQ(*FileManager::readFully(regular->get(), buffer, sizeof buffer), 7u);

    EXPECT_TRUE(isErrno(FileManager::openForReading(at("folder")).error(), EISDIR));
    EXPECT_TRUE(isErrno(FileManager::regularFileAttributes(at("folder")).error(), EISDIR));
    // Devices count as special for reading, /dev/zero and /dev/null included, and are refused with
    // the not-regular error both when opening and when asking for regular-file attributes.
    for (const std::string& special : { at("fifo"), at("socket"), std::string("/dev/zero"), std::string("/dev/null") }) {
        SCOPED_TRACE(special);
        EXPECT_TRUE(platform::files::isNotRegularFile(FileManager::openForReading(special).error()));
        EXPECT_TRUE(platform::files::isNotRegularFile(FileManager::regularFileAttributes(special).error()));
    }
    EXPECT_TRUE(isErrno(FileManager::openForReading(at("missing")).error(), ENOENT));

    // Writers: FIFOs (without a reader: no hang) and sockets refused, devices written in place.
    EXPECT_TRUE(platform::files::isNotRegularFile(FileManager::openForWriting(at("fifo"), false).error()));
    EXPECT_TRUE(platform::files::isNotRegularFile(FileManager::openForWriting(at("socket"), true).error()));
    EXPECT_TRUE(isErrno(FileManager::openForWriting(at("folder"), false).error(), EISDIR));
    // For writing, /dev/null is accepted and takes any bytes.
    auto null = FileManager::openForWriting("/dev/null", false);
    ASSERT_TRUE(null);
    EXPECT_TRUE(FileManager::writeAll(null->get(), "into nothing"));
    auto full = FileManager::openForWriting("/dev/full", false);
    ASSERT_TRUE(full);
    // /dev/full accepts the open but fails the write with ENOSPC, whose text is checked.
    auto written = FileManager::writeAll(full->get(), "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().description, "No space left on device");
    ::close(sock);
}

TEST_F(FileManagerTest, ReadsAtAnOffsetLeaveThePositionAlone)
{
    auto fd = FileManager::openForReading(file("digits", "0123456789"));
    ASSERT_TRUE(fd);
    char buffer[8] = {};
    // 4 bytes from offset 3 of "0123456789" are "3456".
    EXPECT_EQ(*FileManager::readFullyAt(fd->get(), buffer, 4, 3), 4u);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    // Offset 8 leaves only "89", so 2 bytes; offset 50 lies past the end and gives 0.
    EXPECT_EQ(*FileManager::readFullyAt(fd->get(), buffer, 8, 8), 2u) << "short at the end";
    EXPECT_EQ(*FileManager::readFullyAt(fd->get(), buffer, 8, 50), 0u);
    // The reads at offsets never moved the position, so a plain read still starts at "0".
    EXPECT_EQ(*FileManager::readFully(fd->get(), buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "012");
    // An invalid descriptor gives EBADF.
    EXPECT_TRUE(isErrno(FileManager::readFully(-1, buffer, 1).error(), EBADF));
}

TEST_F(FileManagerTest, ReadContentsReadsWholeFilesWithinTheLimit)
{
    std::string big(200000, 'x');
    // A NUL in the middle checks that contents are not cut short at it.
    big[123456] = '\0';
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t limit;
        bool tooLarge;
    };
    // The limit is inclusive: 4 bytes under a limit of 4 pass, 5 fail, and 200000 bytes under
    // 199999 fail.
    const Case cases[] = {
        { "empty", "", 0, false },
        { "exactly at the limit", "abcd", 4, false },
        { "one byte over", "abcde", 4, true },
        { "large, with NUL, no limit", big, FileManager::noSizeLimit, false },
        { "large, over", big, 199999, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = FileManager::readContents(file("content", c.bytes), c.limit);
        if (c.tooLarge) {
            ASSERT_FALSE(read);
            EXPECT_TRUE(platform::files::isTooLarge(read.error()));
            // For example "The file is larger than 4 bytes".
            EXPECT_EQ(read.error().description, "The file is larger than " + std::to_string(c.limit) + " bytes");
        } else {
            ASSERT_TRUE(read) << read.error().description;
            EXPECT_EQ(*read, c.bytes);
        }
    }

    // From an open descriptor: what lies past its position; the limit counts only that.
    auto fd = FileManager::openForReading(file("digits", "0123456789"));
    ASSERT_TRUE(fd);
    char skipped[4];
    ASSERT_EQ(*FileManager::readFully(fd->get(), skipped, 4), 4u);
    // Of 10 bytes, 4 are already read: the 6 that remain fit the limit of 6 exactly.
    auto rest = FileManager::readContents(fd->get(), 6);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "456789");

    // A pipe has no size to measure: the limit holds as it is read.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::write(pipeEnds[1], "0123456789", 10), 10);
    ::close(pipeEnds[1]);
    // The write end is closed, so reading ends after 10 bytes; 10 exceeds the limit of 9 and must
    // fail.
    auto piped = FileManager::readContents(pipeEnds[0], 9);
    ::close(pipeEnds[0]);
    ASSERT_FALSE(piped);
    EXPECT_TRUE(platform::files::isTooLarge(piped.error()));

    // Missing files, folders and FIFOs fail as openForReading does, without blocking.
    EXPECT_TRUE(isErrno(FileManager::readContents(at("missing")).error(), ENOENT));
    // root is a folder, giving EISDIR.
    EXPECT_TRUE(isErrno(FileManager::readContents(root.string()).error(), EISDIR));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // A FIFO with no writer is refused as not regular rather than read.
    EXPECT_TRUE(platform::files::isNotRegularFile(FileManager::readContents(at("fifo")).error()));
}

TEST_F(FileManagerTest, CopyContentsCopiesFromThePositionToTheEnd)
{
    // 3 MiB.
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    struct Case {
        const char* name;
        std::string source;
        bool appendTarget;
        size_t skip;
        std::string expected;
    };
    const Case cases[] = {
        { "empty", "", false, 0, "" },
        { "larger than one buffer", big, false, 0, big },
        { "from the position", "0123456789", false, 3, "3456789" },
        // The kernel's copy refuses targets opened to append: the buffer copies instead.
        { "onto the end of an appended file", "tail", true, 0, "head:tail" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = FileManager::openForReading(file("source", c.source));
        ASSERT_TRUE(in);
        // Moves the source position forward, e.g. 3 bytes into "0123456789", so the copy should
        // give "3456789".
        ASSERT_EQ(::lseek(in->get(), static_cast<off_t>(c.skip), SEEK_SET), static_cast<off_t>(c.skip));
        std::string target = c.appendTarget ? file("target", "head:") : at("target");
        // Removed so openForWriting makes a fresh file instead of reusing one from an earlier
        // case.
        if (!c.appendTarget)
            ::unlink(target.c_str());
        auto out = FileManager::openForWriting(target, c.appendTarget);
        ASSERT_TRUE(out);
        auto copied = FileManager::copyContents(in->get(), out->get());
        ASSERT_TRUE(copied) << copied.error().description;
        // The count copied is the source size less the skip: 10 - 3 = 7.
        EXPECT_EQ(*copied, c.source.size() - c.skip);
        EXPECT_EQ(readBytes(target), c.expected);
    }

    // Through pipes (no kernel copy between files) too.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    auto in = FileManager::openForReading(file("source", "through a pipe"));
    ASSERT_TRUE(in);
    // The 14 bytes fit in the pipe's buffer, so the copy finishes before anything reads from it.
    auto copied = FileManager::copyContents(in->get(), pipeEnds[1]);
    ::close(pipeEnds[1]);
    ASSERT_TRUE(copied);
    // The write end was closed above, so readContents reads to end of file.
    EXPECT_EQ(*FileManager::readContents(pipeEnds[0]), "through a pipe");
    ::close(pipeEnds[0]);

    // A write that fails is the copy's failure.
    auto out = FileManager::openForWriting(at("small"), false);
    ASSERT_TRUE(out);
    in = FileManager::openForReading(file("source", big));
    ASSERT_TRUE(in);
    // With this 1 MiB FileSizeLimit in place, the 3 MiB copy must fail with EFBIG rather than
    // report a count.
    test_support::FileSizeLimit limit(1 << 20);
    ASSERT_TRUE(limit.isSet());
    auto failed = FileManager::copyContents(in->get(), out->get());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(isErrno(failed.error(), EFBIG)) << failed.error().description;
}

TEST_F(FileManagerTest, OpenForWritingTruncatesOrAppends)
{
    auto target = file("target", "old content");
    {
        // true appends: the old content stays and "+more" follows it; each descriptor is closed at
        // the end of its block, before the file is read back.
        auto fd = FileManager::openForWriting(target, true);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(FileManager::writeAll(fd->get(), "+more"));
    }
    EXPECT_EQ(readBytes(target), "old content+more");
    {
        // false truncates, leaving only "new".
        auto fd = FileManager::openForWriting(target, false);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(FileManager::writeAll(fd->get(), "new"));
    }
    EXPECT_EQ(readBytes(target), "new");
}

TEST_F(FileManagerTest, ExclusiveCreationRefusesAnythingThere)
{
    auto fresh = at("fresh");
    ASSERT_TRUE(FileManager::createFile(fresh, "hello"));
    EXPECT_EQ(readBytes(fresh), "hello");
    // Masking 0022 from both sides lets the check hold under umasks 0, 002 and 022.
    EXPECT_EQ(modeOf(fresh) & ~0022u, 0644u & ~0022u);

    fs::create_symlink(root / "nowhere", root / "dangling");
    fs::create_directory(root / "folder");
    for (const auto& name : { "fresh", "dangling", "folder" }) {
        SCOPED_TRACE(name);
        // Each existing entry is refused with EEXIST: a file, a dangling link and a folder.
        auto created = FileManager::createExclusive(at(name));
        ASSERT_FALSE(created);
        EXPECT_TRUE(isErrno(created.error(), EEXIST));
    }
    EXPECT_EQ(readBytes(fresh), "hello");
    EXPECT_FALSE(fs::exists(root / "nowhere")) << "a dangling link must not be followed into a new file";
    // A missing parent folder gives ENOENT.
    EXPECT_TRUE(isErrno(FileManager::createExclusive(at("no/such/folder")).error(), ENOENT));
}

TEST_F(FileManagerTest, AtomicWriteReplacesARegularFileKeepingItsMode)
{
    auto target = file("target", "old");
    ::chmod(target.c_str(), 0600);
    struct stat before;
    ::stat(target.c_str(), &before);
    // A reader holding the old file keeps seeing the old content: the file was replaced.
    std::ifstream held(target, std::ios::binary);

    ASSERT_TRUE(FileManager::writeAtomically(target, "new content"));
    EXPECT_EQ(readBytes(target), "new content");
    // The old mode 0600 carries over to the replacement.
    EXPECT_EQ(modeOf(target), 0600u);
    struct stat after;
    ::stat(target.c_str(), &after);
    // A different inode shows the file was replaced, not rewritten in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    std::string old;
    held >> old;
    EXPECT_EQ(old, "old");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST_F(FileManagerTest, AtomicWriteWithAModeGivesExactlyThatMode)
{
    // Whatever the umask and the old file's mode.
    mode_t saved = ::umask(0077);
    struct Row {
        const char* label;
        std::optional<mode_t> old;
        mode_t mode;
    };
    // Each row names a target, its old mode if one exists, and the mode asked for; under the 0077
    // umask set above, a file made with 0644 or 0640 left to the umask would end up 0600.
    const Row rows[] = { { "new file", std::nullopt, 0644 }, { "a 0644 file made private", 0644, 0600 }, { "a 0600 file opened", 0600, 0640 } };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Distinct names moded0 to moded2, one per row.
        std::string target = at("moded" + std::to_string(n++));
        if (row.old) {
            file(fs::path(target).filename().string(), "old");
            ::chmod(target.c_str(), *row.old);
        }
        ASSERT_TRUE(FileManager::writeAtomically(target, "new", row.mode));
        EXPECT_EQ(readBytes(target), "new");
        EXPECT_EQ(modeOf(target), row.mode);
    }
    ::umask(saved);
    // A failed write (a full disk) leaves the old file and its mode as they were.
    auto kept = file("kept", "old bytes");
    ::chmod(kept.c_str(), 0640);
    {
        // With a 4-byte limit the 16 bytes cannot be written, and the call fails with EFBIG.
        test_support::FileSizeLimit limit(4);
        ASSERT_TRUE(limit.isSet());
        auto status = FileManager::writeAtomically(kept, "longer new bytes", 0600);
        ASSERT_FALSE(status);
        EXPECT_TRUE(isErrno(status.error(), EFBIG));
    }
    EXPECT_EQ(readBytes(kept), "old bytes");
    EXPECT_EQ(modeOf(kept), 0640u);
    // root holds moded0, moded1, moded2 and kept: no temporary file remains after the failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 4);
}

TEST_F(FileManagerTest, AtomicWriteThroughALinkReplacesItsTargetAndKeepsTheLink)
{
    fs::create_directory(root / "real");
    auto target = file("real/data", "old");
    // The link is relative, so it resolves from root to real/data.
    fs::create_symlink("real/data", root / "link");
    ASSERT_TRUE(FileManager::writeAtomically(at("link"), "new"));
    // The link stays a link; only the file it names is replaced.
    EXPECT_TRUE(fs::is_symlink(root / "link"));
    EXPECT_EQ(readBytes(target), "new");
}

TEST_F(FileManagerTest, AtomicWriteCasesOtherThanARegularFile)
{
    // Missing: made with 0644 before the umask.
    ASSERT_TRUE(FileManager::writeAtomically(at("new"), "made"));
    EXPECT_EQ(readBytes(root / "new"), "made");
    // A device is written in place.
    ASSERT_TRUE(FileManager::writeAtomically("/dev/null", "gone"));
    auto full = FileManager::writeAtomically("/dev/full", "x");
    ASSERT_FALSE(full);
    EXPECT_TRUE(isErrno(full.error(), ENOSPC));
    // Folders and FIFOs are refused, without a hang.
    fs::create_directory(root / "folder");
    EXPECT_TRUE(isErrno(FileManager::writeAtomically(at("folder"), "x").error(), EISDIR));
    ::mkfifo(at("fifo").c_str(), 0600);
    EXPECT_TRUE(platform::files::isNotRegularFile(FileManager::writeAtomically(at("fifo"), "x").error()));
    EXPECT_TRUE(isErrno(FileManager::writeAtomically(at("no/folder/file"), "x").error(), ENOENT));
    // The temporary file's name fits whatever the target's length.
    auto longest = file(std::string(255, 'n'), "old");
    ASSERT_TRUE(FileManager::writeAtomically(longest, "new"));
    EXPECT_EQ(readBytes(longest), "new");
}

TEST_F(FileManagerTest, AnUncommittedWriterLeavesTheTargetAndNoTemporaryFile)
{
    auto target = file("target", "kept");
    {
        auto writer = FileManager::AtomicWriter::begin(target);
        ASSERT_TRUE(writer);
        // The writer is destroyed at the end of the block without a commit.
        ASSERT_TRUE(writer->write("half of it"));
    }
    EXPECT_EQ(readBytes(target), "kept");
    // Only target remains: the unfinished temporary file was removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

    auto writer = FileManager::AtomicWriter::begin(target);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("one,"));
    ASSERT_TRUE(writer->write("two"));
    ASSERT_TRUE(writer->commit());
    // A second commit fails.
    EXPECT_FALSE(writer->commit());
    EXPECT_EQ(readBytes(target), "one,two");
}

TEST_F(FileManagerTest, CreateDirectoryWithAndWithoutIntermediates)
{
    // Without intermediates, the missing parents a and a/b give ENOENT.
    EXPECT_TRUE(isErrno(FileManager::createDirectory(at("a/b/c"), false).error(), ENOENT));
    ASSERT_TRUE(FileManager::createDirectory(at("a/b/c"), true));
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
    EXPECT_TRUE(FileManager::createDirectory(at("a/b/c"), true)) << "an existing folder is success";
    // A trailing slash names the same folder.
    EXPECT_TRUE(FileManager::createDirectory(at("a/b/c/"), true));
    EXPECT_TRUE(isErrno(FileManager::createDirectory(at("a/b/c"), false).error(), EEXIST));

    file("plain", "x");
    // An existing plain file gives EEXIST even with intermediates; a path below it gives ENOTDIR.
    EXPECT_TRUE(isErrno(FileManager::createDirectory(at("plain"), true).error(), EEXIST));
    EXPECT_TRUE(isErrno(FileManager::createDirectory(at("plain/below"), true).error(), ENOTDIR));
    fs::create_directory_symlink(root / "a", root / "to-a");
    // Folder links along the way are followed, so the new folders end up under a.
    EXPECT_TRUE(FileManager::createDirectory(at("to-a/through/link"), true));
    EXPECT_TRUE(fs::is_directory(root / "a/through/link"));
    // A relative path is made relative to the working folder.
    auto previous = fs::current_path();
    // Restored right after the call, before the check, so a failing check cannot leave root as the
    // working folder.
    fs::current_path(root);
    EXPECT_TRUE(FileManager::createDirectory("relative/one", true));
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_directory(root / "relative/one"));
}

TEST_F(FileManagerTest, ListingNamesWithoutDotEntries)
{
    fs::create_directory(root / "folder");
    for (const auto& name : { "b", "a", ".hidden", "c d" })
        writeBytes(root / "folder" / name, "");
    fs::create_directory(root / "folder/sub");
    auto names = FileManager::contentsOfDirectory(at("folder"));
    ASSERT_TRUE(names);
    // Compared as an ordered vector, so the names must come back sorted by byte value, '.' before
    // letters and "c d" before "sub"; "." and ".." are left out and hidden names kept.
    EXPECT_EQ(*names, (std::vector<std::string> { ".hidden", "a", "b", "c d", "sub" }));
    fs::create_directory(root / "empty");
    EXPECT_TRUE(FileManager::contentsOfDirectory(at("empty"))->empty());
    // A plain file gives ENOTDIR.
    EXPECT_TRUE(isErrno(FileManager::contentsOfDirectory(at("folder/a")).error(), ENOTDIR));
    EXPECT_TRUE(isErrno(FileManager::contentsOfDirectory(at("missing")).error(), ENOENT));
}

TEST_F(FileManagerTest, CopyKeepsLinksAsLinksAndFoldersWhole)
{
    fs::create_directories(root / "tree/inner");
    file("tree/top.txt", "top");
    file("tree/inner/deep.bin", std::string("\0\1\2\3", 4));
    ::chmod(at("tree/top.txt").c_str(), 0751);
    file("outside", "outside");
    fs::create_symlink(root / "outside", root / "tree/link-out");
    fs::create_symlink("inner", root / "tree/link-in");
    fs::create_symlink(root / "gone", root / "tree/dangling");

    // The copy keeps modes and bytes, NULs included, and copies each link as a link with its
    // stored text unchanged, whether absolute, relative or dangling.
    ASSERT_TRUE(FileManager::copyItem(at("tree"), at("copy")));
    EXPECT_EQ(readBytes(root / "copy/top.txt"), "top");
    EXPECT_EQ(modeOf(root / "copy/top.txt"), 0751u);
    EXPECT_EQ(readBytes(root / "copy/inner/deep.bin"), std::string("\0\1\2\3", 4));
    EXPECT_TRUE(fs::is_symlink(root / "copy/link-out"));
    // The absolute link still points at the original outside file, not into the copy.
    EXPECT_EQ(fs::read_symlink(root / "copy/link-out"), root / "outside");
    EXPECT_EQ(fs::read_symlink(root / "copy/link-in"), "inner");
    EXPECT_TRUE(fs::is_symlink(root / "copy/dangling"));

    // A link at the top is copied as a link too.
    ASSERT_TRUE(FileManager::copyItem(at("tree/link-out"), at("link-copy")));
    // Copying a link on its own gave a link with the same absolute target.
    EXPECT_EQ(fs::read_symlink(root / "link-copy"), root / "outside");
}

TEST_F(FileManagerTest, CopyAndMoveRefuseAnExistingDestinationAndChangeNothing)
{
    auto source = file("source", "source");
    auto destination = file("destination", "destination");
    fs::create_symlink(root / "gone", root / "dangling");
    // A dangling link counts as an existing destination and is not followed to create root/gone.
    for (const auto& target : { destination, at("dangling") }) {
        SCOPED_TRACE(target);
        auto copied = FileManager::copyItem(source, target);
        ASSERT_FALSE(copied);
        EXPECT_TRUE(isErrno(copied.error(), EEXIST));
        auto moved = FileManager::moveItem(source, target);
        ASSERT_FALSE(moved);
        EXPECT_TRUE(isErrno(moved.error(), EEXIST));
    }
    EXPECT_EQ(readBytes(source), "source");
    EXPECT_EQ(readBytes(destination), "destination");
    // Neither call wrote through the dangling link.
    EXPECT_FALSE(fs::exists(root / "gone"));
    // A missing source gives ENOENT from both.
    EXPECT_TRUE(isErrno(FileManager::copyItem(at("missing"), at("x")).error(), ENOENT));
    EXPECT_TRUE(isErrno(FileManager::moveItem(at("missing"), at("x")).error(), ENOENT));
}

TEST_F(FileManagerTest, AFailedCopyLeavesNoPartialDestination)
{
    // A FIFO deep in a folder is not copied (reading it could hang): the copy fails and the
    // part already copied is removed again.
    fs::create_directories(root / "tree/z");
    file("tree/a", "a");
    ASSERT_EQ(::mkfifo(at("tree/z/fifo").c_str(), 0600), 0);
    // The copy fails with the not-regular error at the FIFO, and nothing of copy remains, not even
    // what was copied before it.
    auto copied = FileManager::copyItem(at("tree"), at("copy"));
    ASSERT_FALSE(copied);
    EXPECT_TRUE(platform::files::isNotRegularFile(copied.error()));
    EXPECT_FALSE(fs::exists(root / "copy"));
    // The source tree is untouched.
    EXPECT_TRUE(fs::exists(root / "tree/a"));
}

TEST_F(FileManagerTest, MoveRenamesFilesAndFolders)
{
    fs::create_directories(root / "folder/inner");
    file("folder/inner/x", "x");
    // Within one file system the folder moves whole, contents included.
    ASSERT_TRUE(FileManager::moveItem(at("folder"), at("moved")));
    EXPECT_FALSE(fs::exists(root / "folder"));
    EXPECT_EQ(readBytes(root / "moved/inner/x"), "x");
}

TEST_F(FileManagerTest, MoveAcrossFileSystemsCopiesThenRemoves)
{
    // /dev/shm is a tmpfs on Linux; the temporary folder usually is not the same file system.
    fs::path shm = "/dev/shm";
    struct stat a, b;
    // Skipped when /dev/shm is missing, not writable, or on the same device as root, since then
    // the move would not cross file systems.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev || ::access(shm.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second writable file system";
    std::string pattern = (shm / "nuvarel-fm-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    fs::path other = pattern;
    fs::create_directories(root / "folder/inner");
    file("folder/inner/x", "x");
    // A relative link inside the moved folder must arrive with the same text.
    fs::create_symlink("inner/x", root / "folder/link");
    // Between devices the move copies the tree and then removes the source, so both sides are
    // checked.
    auto moved = FileManager::moveItem(at("folder"), (other / "moved").string());
    EXPECT_TRUE(moved) << moved.error().description;
    EXPECT_FALSE(fs::exists(root / "folder"));
    EXPECT_EQ(readBytes(other / "moved/inner/x"), "x");
    EXPECT_EQ(fs::read_symlink(other / "moved/link"), "inner/x");
    file("exists", "here");
    writeBytes(other / "taken", "taken");
    // An existing destination on the other file system is refused with EEXIST, and both files keep
    // their bytes.
    auto refused = FileManager::moveItem(at("exists"), (other / "taken").string());
    EXPECT_TRUE(isErrno(refused.error(), EEXIST));
    EXPECT_EQ(readBytes(other / "taken"), "taken");
    EXPECT_EQ(readBytes(root / "exists"), "here");
    // The other folder lies outside root, so TearDown would not remove it.
    fs::remove_all(other);
}

TEST_F(FileManagerTest, RemovalNeverFollowsLinks)
{
    fs::create_directories(root / "keep");
    file("keep/precious", "precious");
    fs::create_directories(root / "tree/inner");
    file("tree/inner/x", "x");
    // A link inside the tree points at keep, whose file must survive removing the tree.
    fs::create_directory_symlink(root / "keep", root / "tree/link-to-keep");
    fs::create_directory_symlink(root / "keep", root / "link-at-top");

    // Removing the tree takes the link inside it, not keep's contents.
    ASSERT_TRUE(FileManager::removeItem(at("tree")));
    EXPECT_FALSE(fs::exists(root / "tree"));
    ASSERT_TRUE(FileManager::removeItem(at("link-at-top")));
    // Removing a top-level link deletes only the link; is_symlink false shows it is gone.
    EXPECT_FALSE(fs::is_symlink(root / "link-at-top"));
    EXPECT_EQ(readBytes(root / "keep/precious"), "precious");

    EXPECT_TRUE(isErrno(FileManager::removeItem(at("missing")).error(), ENOENT));
    ASSERT_TRUE(FileManager::removeItem(at("keep/precious")));
    EXPECT_FALSE(fs::exists(root / "keep/precious"));
}

TEST_F(FileManagerTest, StorageSpaceIsStatvfsInBytes)
{
    auto space = FileManager::storageSpace(root.string());
    ASSERT_TRUE(space);
    struct statvfs info;
    ASSERT_EQ(::statvfs(root.c_str(), &info), 0);
    // Total is the block count times the fragment size, both from statvfs.
    EXPECT_EQ(space->total, uint64_t(info.f_blocks) * info.f_frsize);
    // Free space moves with other writers; a megabyte of slack is plenty.
    auto expectedFree = uint64_t(info.f_bavail) * info.f_frsize;
    EXPECT_LE(space->free > expectedFree ? space->free - expectedFree : expectedFree - space->free, 1u << 20);
    // Free never exceeds total.
    EXPECT_LE(space->free, space->total);
    EXPECT_TRUE(isErrno(FileManager::storageSpace(at("missing")).error(), ENOENT));
}

TEST_F(FileManagerTest, PathComponents)
{
    struct Row {
        std::string path, last, rest;
    };
    // Trailing and repeated slashes are ignored: "/a/b/" gives "b" and "/a", "a//b" gives "b" and
    // "a"; "/" stays "/" for both, a bare name has an empty parent and "/c" has "/".
    for (const auto& row : std::vector<Row> { { "/a/b/c.txt", "c.txt", "/a/b" }, { "/a/b/", "b", "/a" }, { "c", "c", "" }, { "/c", "c", "/" },
             { "/", "/", "/" }, { "", "", "" }, { "a//b", "b", "a" } }) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(FileManager::lastPathComponent(row.path), row.last);
        EXPECT_EQ(FileManager::deletingLastPathComponent(row.path), row.rest);
    }
}

TEST_F(FileManagerTest, PathsHoldingNulAreRefused)
{
    auto withNul = at("a") + std::string(1, '\0') + "b";
    EXPECT_TRUE(isErrno(FileManager::attributes(withNul).error(), EINVAL));
    EXPECT_TRUE(isErrno(FileManager::createExclusive(withNul).error(), EINVAL));
    EXPECT_TRUE(isErrno(FileManager::writeAtomically(withNul, "x").error(), EINVAL));
    EXPECT_TRUE(isErrno(FileManager::removeItem(withNul).error(), EINVAL));
    EXPECT_TRUE(isErrno(FileManager::openForReading(withNul).error(), EINVAL));
    // None of the calls created root/a, so none cut the path at the NUL.
    EXPECT_FALSE(fs::exists(root / "a"));
}

}
