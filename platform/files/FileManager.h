#pragma once

// File manager semantics over POSIX calls: existence, records, creation, atomic writes,
// copies, moves, removals, listings and storage space. Every call is synchronous, safe from
// any thread, and reports failures as values.
//
// Errors:
//   - a system call's failure is `systemError(errno)`: domain `posixErrorDomain`, code the
//     errno value, description strerror's English text ("No such file or directory"),
//     whatever the process locale;
//   - a folder where a file is wanted is `systemError(EISDIR)`;
//   - anything else that is not a regular file (FIFO, socket, device) where a regular file is
//     wanted is domain `fileManagerErrorDomain`, code `notRegularFileCode`
//     (test with `isNotRegularFile`).
//   - an existing destination of a creation, copy or move is `systemError(EEXIST)`;
//   - a file larger than a read allows is domain `fileManagerErrorDomain`, code
//     `tooLargeCode` (test with `isTooLarge`).

#include "platform/core/Error.h"
#include "platform/core/Result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform::files {

inline constexpr std::string_view posixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view fileManagerErrorDomain = "NVFileManagerErrorDomain";
inline constexpr int notRegularFileCode = 1;
inline constexpr int tooLargeCode = 2;

// strerror's English text for `code` (the "C" locale's), "Unknown error N" when unknown.
std::string systemErrorDescription(int code);
core::Error systemError(int code);
bool isNotRegularFile(const core::Error&);
bool isTooLarge(const core::Error&);

// An owned file descriptor, closed when destroyed. Move-only.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) { }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) { }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd { -1 };
};

enum class FileType { Regular, Directory, SymbolicLink, CharacterDevice, BlockDevice, FIFO, Socket, Unknown };

// What stat(2) (or lstat(2)) tells of a path.
struct FileRecord {
    FileType type { FileType::Unknown };
    uint64_t size { 0 };
    int64_t modificationSeconds { 0 }; // whole seconds since the epoch
    int64_t modificationNanoseconds { 0 }; // within the second
    mode_t mode { 0 }; // permission bits only
    dev_t device { 0 };
    ino_t inode { 0 };

    bool isRegular() const { return type == FileType::Regular; }
    bool isDirectory() const { return type == FileType::Directory; }
    bool isSymbolicLink() const { return type == FileType::SymbolicLink; }
    bool sameFileAs(const FileRecord& other) const { return device == other.device && inode == other.inode; }
};

struct StorageSpace {
    uint64_t free { 0 }; // f_bavail × f_frsize: what an unprivileged writer may use
    uint64_t total { 0 }; // f_blocks × f_frsize
};

class FileManager {
public:
    // Existence follows links: a dangling link does not exist.
    static bool fileExists(const std::string& path);
    static bool fileExists(const std::string& path, bool& isDirectory);
    static bool isDirectory(const std::string& path);

    // stat(2) (following links) and lstat(2).
    static core::Result<FileRecord> attributes(const std::string& path);
    static core::Result<FileRecord> linkAttributes(const std::string& path);
    // The path's record when it is a regular file (following links); EISDIR for a folder,
    // the not-regular error for anything else, the stat error when missing.
    static core::Result<FileRecord> regularFileAttributes(const std::string& path);

    // Names in a folder, without "." and "..", sorted bytewise.
    static core::Result<std::vector<std::string>> contentsOfDirectory(const std::string& path);

    // Makes a folder (0755); with `intermediates` also its missing parents, and an existing
    // folder is success (a file there is EEXIST, a file above it ENOTDIR). Without, anything
    // existing at the path is EEXIST.
    static core::Status createDirectory(const std::string& path, bool intermediates);

    // Creates a new file (O_CREAT | O_EXCL, `mode` before the umask) and returns it open for
    // writing; EEXIST when anything exists at the path (a dangling link included).
    static core::Result<FileDescriptor> createExclusive(const std::string& path, mode_t mode = 0644);
    // createExclusive, then writes `contents`; a failed write removes the file again.
    static core::Status createFile(const std::string& path, std::string_view contents, mode_t mode = 0644);

    // Opens for reading a regular file (following links) without blocking on a FIFO: opened
    // O_NONBLOCK, checked with fstat, O_NONBLOCK cleared. EISDIR for a folder, the not-regular
    // error for FIFOs, sockets and devices.
    static core::Result<FileDescriptor> openForReading(const std::string& path);
    // Opens for writing in place (O_CREAT, `append` ? O_APPEND : O_TRUNC). FIFOs and sockets
    // are refused (not-regular error) without blocking, folders are EISDIR, character and
    // block devices are written in place.
    static core::Result<FileDescriptor> openForWriting(const std::string& path, bool append, mode_t mode = 0644);

    // Writes all of `data`, retrying short writes and EINTR.
    static core::Status writeAll(int fd, std::string_view data);
    // Reads until `length` bytes or the end; the count read. EINTR is retried.
    static core::Result<size_t> readFully(int fd, char* buffer, size_t length);
    // The same at an offset (pread), the file position untouched.
    static core::Result<size_t> readFullyAt(int fd, char* buffer, size_t length, uint64_t offset);

    static constexpr uint64_t noSizeLimit = UINT64_MAX;
    // A whole regular file, opened as openForReading opens it. More than `maxBytes` (as
    // measured when opened, or as it grows while it is read) is the too-large error, and
    // nothing of the file is returned; no buffer beyond `maxBytes` is ever made.
    static core::Result<std::string> readContents(const std::string& path, uint64_t maxBytes = noSizeLimit);
    // The same from an open descriptor: what lies from its position to its end.
    static core::Result<std::string> readContents(int fd, uint64_t maxBytes = noSizeLimit);
    // Copies what `from` holds from its position to its end into `to` at its position (or
    // its end, when opened to append); the count copied. Between regular files the kernel
    // copies (copy_file_range, sharing extents where the file system can), else through a
    // buffer. EINTR is retried; a failure may leave part of the content written.
    static core::Result<uint64_t> copyContents(int from, int to);

    // Replaces `path`'s content as one step: a regular (or missing) target gets a synced
    // temporary file in the same folder, renamed over it, keeping an existing target's mode
    // (new files 0644 before the umask); any other existing target (a device) is written in
    // place; FIFOs and sockets are refused; a folder is EISDIR. A link is followed: its
    // target is replaced and the link stays. On any failure (a full disk included) the
    // target is left as it was and no temporary file stays behind.
    static core::Status writeAtomically(const std::string& path, std::string_view contents);
    // The same, and the replaced file gets exactly `mode`, whatever the umask or the old mode.
    static core::Status writeAtomically(const std::string& path, std::string_view contents, mode_t mode);

    // The same for content written in pieces: begin, write any number of times, commit. A
    // writer destroyed without commit removes its temporary file and leaves the target as it
    // was (written-in-place targets keep what was written).
    class AtomicWriter {
    public:
        // With `mode` the new file gets exactly that mode; without, the old file's (a new
        // one 0644 before the umask).
        static core::Result<AtomicWriter> begin(const std::string& path, std::optional<mode_t> mode = std::nullopt);
        AtomicWriter(AtomicWriter&&) noexcept;
        AtomicWriter& operator=(AtomicWriter&&) noexcept;
        ~AtomicWriter();

        int fd() const { return m_fd.get(); }
        core::Status write(std::string_view data);
        // Syncs, keeps the mode, renames into place. Once only.
        core::Status commit();

    private:
        AtomicWriter() = default;
        void discard();

        FileDescriptor m_fd;
        std::string m_target; // the resolved target path
        std::string m_temporary; // empty when writing in place
        bool m_done { false };
    };

    // Copies `source` to `destination`: files with their content and mode, folders
    // recursively, links as links (never followed, the top one included). EEXIST when the
    // destination exists; a partial copy is removed again.
    static core::Status copyItem(const std::string& source, const std::string& destination);
    // Moves without replacing (renameat2 RENAME_NOREPLACE); across file systems (EXDEV) a copy
    // then a removal of the source. EEXIST when the destination exists.
    static core::Status moveItem(const std::string& source, const std::string& destination);
    // Removes a file, link or folder with everything inside; links are removed, never
    // followed. A missing path is ENOENT.
    static core::Status removeItem(const std::string& path);

    // Storage space of the file system holding `path` (statvfs).
    static core::Result<StorageSpace> storageSpace(const std::string& path);

    // The last component ("a/b/" gives "b", "/" gives "/"), and the path without it.
    static std::string lastPathComponent(const std::string& path);
    static std::string deletingLastPathComponent(const std::string& path);
};

}
