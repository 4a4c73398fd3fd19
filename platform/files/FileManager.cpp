/*
 * Implements FileManager's POSIX file operations. Each returns a Result or Status whose errors
 * carry errno in the POSIX domain with English text, or the file manager's own codes for
 * non-regular files and oversize reads. Paths containing NUL are refused with EINVAL before any
 * system call. Opening goes through openChecked, which opens non-blocking, checks the type on the
 * descriptor, then restores blocking mode. Reads and writes build on readFully and writeAll, which
 * retry EINTR. AtomicWriter writes a temporary file beside the resolved target and renames it into
 * place on commit, discarding it on failure or destruction.
 */
#include "platform/files/FileManager.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform::files {

using core::Error;
using core::Result;
using core::Status;

std::string systemErrorDescription(int code)
{
    // strerror follows LC_MESSAGES; a "C" locale object gives the English text on any thread.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (cLocale != static_cast<locale_t>(0))
        return strerror_l(code, cLocale);
    return "Unknown error " + std::to_string(code);
}

Error systemError(int code)
{
    return Error(std::string(posixErrorDomain), code, systemErrorDescription(code));
}

bool isNotRegularFile(const Error& error)
{
    return error.domain == fileManagerErrorDomain && error.code == notRegularFileCode;
}

bool isTooLarge(const Error& error)
{
    return error.domain == fileManagerErrorDomain && error.code == tooLargeCode;
}

static Error tooLargeError(uint64_t maxBytes)
{
    return Error(std::string(fileManagerErrorDomain), tooLargeCode, "The file is larger than " + std::to_string(maxBytes) + " bytes");
}

static Error notRegularFileError()
{
    return Error(std::string(fileManagerErrorDomain), notRegularFileCode, "Not a regular file");
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Takes other's descriptor and closes the one held before, if any.
    if (this != &other)
        reset(other.release());
    return *this;
}

void FileDescriptor::reset(int fd)
{
    // A negative value means no descriptor, so reset(-1) closes whatever is held and leaves the
    // object empty.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

static FileType typeOf(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return FileType::Regular;
    case S_IFDIR: return FileType::Directory;
    case S_IFLNK: return FileType::SymbolicLink;
    case S_IFCHR: return FileType::CharacterDevice;
    case S_IFBLK: return FileType::BlockDevice;
    case S_IFIFO: return FileType::FIFO;
    case S_IFSOCK: return FileType::Socket;
    default: return FileType::Unknown;
    }
}

static FileRecord recordOf(const struct stat& st)
{
    FileRecord record;
    record.type = typeOf(st.st_mode);
    record.size = static_cast<uint64_t>(st.st_size);
    record.modificationSeconds = st.st_mtim.tv_sec;
    record.modificationNanoseconds = st.st_mtim.tv_nsec;
    // Only the permission, setuid, setgid and sticky bits are kept; the file type is recorded
    // separately in type.
    record.mode = st.st_mode & 07777;
    record.device = st.st_dev;
    record.inode = st.st_ino;
    return record;
}

static bool hasNul(const std::string& path)
{
    return path.find('\0') != std::string::npos;
}

bool FileManager::fileExists(const std::string& path)
{
    bool ignored;
    return fileExists(path, ignored);
}

bool FileManager::fileExists(const std::string& path, bool& isDirectory)
{
    isDirectory = false;
    // attributes follows links, so a dangling link counts as missing and a link to a folder counts
    // as a directory.
    auto record = attributes(path);
    if (!record)
        return false;
    isDirectory = record->isDirectory();
    return true;
}

bool FileManager::isDirectory(const std::string& path)
{
    bool directory = false;
    return fileExists(path, directory) && directory;
}

Result<FileRecord> FileManager::attributes(const std::string& path)
{
    if (hasNul(path))
        return systemError(EINVAL);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return systemError(errno);
    return recordOf(st);
}

Result<FileRecord> FileManager::linkAttributes(const std::string& path)
{
    if (hasNul(path))
        return systemError(EINVAL);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return systemError(errno);
    return recordOf(st);
}

Result<FileRecord> FileManager::regularFileAttributes(const std::string& path)
{
    auto record = attributes(path);
    if (!record)
        return record;
    if (record->isDirectory())
        return systemError(EISDIR);
    if (!record->isRegular())
        return notRegularFileError();
    return record;
}

Result<std::vector<std::string>> FileManager::contentsOfDirectory(const std::string& path)
{
    if (hasNul(path))
        return systemError(EINVAL);
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return systemError(errno);
    std::vector<std::string> names;
    // readdir reports errors only through errno, so errno is cleared before each call to tell the
    // end of the folder from a failure.
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
        errno = 0;
    }
    int readError = errno;
    ::closedir(dir);
    if (readError)
        return systemError(readError);
    // Names are sorted bytewise, so listings do not depend on the order the file system returns.
    std::sort(names.begin(), names.end());
    return names;
}

Status FileManager::createDirectory(const std::string& path, bool intermediates)
{
    if (hasNul(path) || path.empty())
        return systemError(path.empty() ? ENOENT : EINVAL);
    if (!intermediates) {
        if (::mkdir(path.c_str(), 0755) != 0)
            return systemError(errno);
        return {};
    }
    // Make each missing component from the top; an existing folder (or a link to one) is fine.
    size_t position = 0;
    while (true) {
        // position starts at 0, so the first search begins at index 1 and skips a leading slash.
        // For /a/b the components are /a then /a/b; for a/b they are a then a/b.
        position = path.find('/', position + 1);
        std::string component = path.substr(0, position);
        // Components made only of slashes, such as the "/" from //x, name the root and are
        // skipped.
        if (!component.empty() && component.find_first_not_of('/') != std::string::npos) {
            if (::mkdir(component.c_str(), 0755) != 0) {
                int code = errno;
                if (code != EEXIST)
                    return systemError(code);
                if (!isDirectory(component))
                    return systemError(position == std::string::npos ? EEXIST : ENOTDIR);
            }
        }
        if (position == std::string::npos)
            break;
    }
    return {};
}

Result<FileDescriptor> FileManager::createExclusive(const std::string& path, mode_t mode)
{
    if (hasNul(path))
        return systemError(EINVAL);
    // O_CREAT with O_EXCL fails with EEXIST if anything exists at path, including a dangling link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return systemError(errno);
    return FileDescriptor(fd);
}

Status FileManager::createFile(const std::string& path, std::string_view contents, mode_t mode)
{
    auto fd = createExclusive(path, mode);
    if (!fd)
        return fd.error();
    auto written = writeAll(fd->get(), contents);
    if (!written) {
        // The descriptor is closed before the partial file is unlinked, so a failed write leaves
        // nothing behind.
        fd->reset();
        ::unlink(path.c_str());
        return written.error();
    }
    // close can report a deferred write error, so its result is checked and the file is removed on
    // failure.
    if (::close(fd->release()) != 0) {
        int code = errno;
        ::unlink(path.c_str());
        return systemError(code);
    }
    return {};
}

// Opens with O_NONBLOCK so a FIFO without a peer cannot hang us, checks what was opened,
// then restores blocking I/O.
static Result<FileDescriptor> openChecked(const std::string& path, int flags, mode_t mode, bool allowDevices)
{
    if (hasNul(path))
        return systemError(EINVAL);
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        int code = errno;
        // A FIFO opened for writing without a reader fails with ENXIO: it is a FIFO all the same.
        if (code == ENXIO || code == EOPNOTSUPP) {
            auto record = FileManager::attributes(path);
            if (record && (record->type == FileType::FIFO || record->type == FileType::Socket))
                return notRegularFileError();
        }
        return systemError(code);
    }
    // The descriptor is owned from here, so every early return below closes it.
    FileDescriptor owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return systemError(errno);
    FileType type = typeOf(st.st_mode);
    if (type == FileType::Directory)
        return systemError(EISDIR);
    bool device = type == FileType::CharacterDevice || type == FileType::BlockDevice;
    // Devices pass only when allowDevices is set, which openForWriting does and openForReading
    // does not.
    if (type != FileType::Regular && !(allowDevices && device))
        return notRegularFileError();
    int current = ::fcntl(fd, F_GETFL);
    // Clearing O_NONBLOCK makes later reads and writes on the checked file block normally.
    if (current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0)
        return systemError(errno);
    return owned;
}

Result<FileDescriptor> FileManager::openForReading(const std::string& path)
{
    return openChecked(path, O_RDONLY, 0, false);
}

Result<FileDescriptor> FileManager::openForWriting(const std::string& path, bool append, mode_t mode)
{
    // O_TRUNC only after the checks: truncating is harmless on a regular file or a device,
    // and a folder or FIFO is refused before anything is changed.
    auto record = attributes(path);
    if (record) {
        if (record->isDirectory())
            return systemError(EISDIR);
        if (record->type == FileType::FIFO || record->type == FileType::Socket)
            return notRegularFileError();
    }
    // Devices are allowed here, so writing to a character device opens it in place.
    auto fd = openChecked(path, O_WRONLY | O_CREAT | (append ? O_APPEND : 0), mode, true);
    if (!fd)
        return fd;
    if (!append) {
        struct stat st;
        // Truncation applies only to regular files; a device is written as it is.
        if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd->get(), 0) != 0)
            return systemError(errno);
    }
    return fd;
}

Status FileManager::writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return systemError(errno);
        }
        // A write of zero bytes on a non-empty buffer would loop forever, so it is treated as EIO.
        if (written == 0)
            return systemError(EIO);
        data.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

Result<size_t> FileManager::readFully(int fd, char* buffer, size_t length)
{
    size_t total = 0;
    while (total < length) {
        ssize_t count = ::read(fd, buffer + total, length - total);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return systemError(errno);
        }
        // End of file stops the loop early, so the count may be below length; callers tell a short
        // file from a full read by it.
        if (count == 0)
            break;
        total += static_cast<size_t>(count);
    }
    return total;
}

Result<std::string> FileManager::readContents(const std::string& path, uint64_t maxBytes)
{
    auto input = openForReading(path);
    if (!input)
        return input.error();
    return readContents(input->get(), maxBytes);
}

Result<std::string> FileManager::readContents(int fd, uint64_t maxBytes)
{
    uint64_t expected = 0;
    struct stat st;
    // For a regular file, the size remaining from the current offset sizes the buffer up front.
    // Pipes and devices start at 0 and grow as they are read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t position = ::lseek(fd, 0, SEEK_CUR);
        if (position >= 0 && st.st_size > position)
            expected = static_cast<uint64_t>(st.st_size - position);
    }
    // A file already over the limit is refused before any of it is read.
    if (expected > maxBytes)
        return tooLargeError(maxBytes);
    std::string bytes(static_cast<size_t>(expected), '\0');
    size_t total = 0;
    for (;;) {
        if (total == bytes.size()) {
            // Full as measured: one byte more tells the end from a file that grew.
            char probe = 0;
            auto got = readFully(fd, &probe, 1);
            if (!got)
                return got.error();
            if (*got == 0)
                break;
            // total equals the buffer size here, so a probe byte past maxBytes is the first byte
            // over the limit.
            if (total + 1 > maxBytes)
                return tooLargeError(maxBytes);
            // Growth doubles with a 64 KiB floor and is capped at maxBytes: a 100000-byte buffer
            // that gets a probe byte grows to min(200000, maxBytes).
            bytes.resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(bytes.size() * 2, 65536), maxBytes)));
            bytes[total++] = probe;
            continue;
        }
        auto got = readFully(fd, bytes.data() + total, bytes.size() - total);
        if (!got)
            return got.error();
        if (*got == 0)
            break;
        total += *got;
    }
    bytes.resize(total);
    return bytes;
}

Result<uint64_t> FileManager::copyContents(int from, int to)
{
    uint64_t copied = 0;
    struct stat in, out;
    // copy_file_range is tried only between two regular files; any other pair goes straight to the
    // buffered loop.
    bool inKernel = ::fstat(from, &in) == 0 && ::fstat(to, &out) == 0 && S_ISREG(in.st_mode) && S_ISREG(out.st_mode);
    while (inKernel) {
        // Null offsets make the kernel use and advance both descriptors' file positions; each call
        // asks for up to 1 GiB.
        ssize_t count = ::copy_file_range(from, nullptr, to, nullptr, size_t(1) << 30, 0);
        if (count > 0) {
            copied += static_cast<uint64_t>(count);
            continue;
        }
        // Some file systems answer 0 at once for files that hold data: the buffer decides.
        if (count == 0 && copied > 0)
            return copied;
        if (count < 0 && errno == EINTR)
            continue;
        // These errors mean the kernel path is unavailable for this pair, so the loop falls back
        // to read and write from the current positions.
        if (count < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF
            && errno != EPERM && errno != ETXTBSY)
            return systemError(errno);
        inKernel = false;
    }
    std::vector<char> buffer(size_t(1) << 20);
    for (;;) {
        auto count = readFully(from, buffer.data(), buffer.size());
        if (!count)
            return count.error();
        if (*count == 0)
            return copied;
        if (auto written = writeAll(to, std::string_view(buffer.data(), *count)); !written)
            return written.error();
        copied += *count;
    }
}

Result<size_t> FileManager::readFullyAt(int fd, char* buffer, size_t length, uint64_t offset)
{
    size_t total = 0;
    while (total < length) {
        // pread does not move the descriptor's file position, and each retry reads at offset +
        // total.
        ssize_t count = ::pread(fd, buffer + total, length - total, static_cast<off_t>(offset + total));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return systemError(errno);
        }
        if (count == 0)
            break;
        total += static_cast<size_t>(count);
    }
    return total;
}

Status FileManager::writeAtomically(const std::string& path, std::string_view contents)
{
    // Without a mode, begin keeps an existing file's mode or opens a new one with 0644 under the
    // umask.
    auto writer = AtomicWriter::begin(path);
    if (!writer)
        return writer.error();
    auto written = writer->write(contents);
    if (!written)
        return written;
    return writer->commit();
}

Status FileManager::writeAtomically(const std::string& path, std::string_view contents, mode_t mode)
{
    auto writer = AtomicWriter::begin(path, mode);
    if (!writer)
        return writer.error();
    auto written = writer->write(contents);
    if (!written)
        return written;
    return writer->commit();
}

// A link's final target, so the rename replaces the file and keeps the link.
static Result<std::string> resolveLinks(const std::string& path)
{
    std::string current = path;
    // At most 40 links are followed before ELOOP is returned, which also ends a cycle of links.
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st;
        // A path that is missing or is not a link is the answer, so a dangling link resolves to
        // its missing target.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        // st_size holds the length of the link's target text; a zero size falls back to PATH_MAX.
        std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t length = ::readlink(current.c_str(), buffer.data(), buffer.size() - 1);
        if (length < 0)
            return systemError(errno);
        std::string target(buffer.data(), static_cast<size_t>(length));
        if (!target.empty() && target[0] == '/')
            current = target;
        else {
            size_t slash = current.rfind('/');
            // A relative target is taken against the link's folder, so link /d/l pointing to x
            // resolves to /d/x. A link path without a slash resolves to the bare target.
            current = slash == std::string::npos ? target : current.substr(0, slash + 1) + target;
        }
    }
    return systemError(ELOOP);
}

Result<FileManager::AtomicWriter> FileManager::AtomicWriter::begin(const std::string& path, std::optional<mode_t> wantedMode)
{
    if (hasNul(path))
        return systemError(EINVAL);
    auto target = resolveLinks(path);
    if (!target)
        return target.error();
    AtomicWriter writer;
    writer.m_target = *target;

    mode_t mode = 0;
    bool fixMode = false;
    struct stat st;
    if (::stat(writer.m_target.c_str(), &st) == 0) {
        FileType type = typeOf(st.st_mode);
        if (type == FileType::Directory)
            return systemError(EISDIR);
        // Devices and other non-regular targets are written in place through openForWriting, which
        // refuses FIFOs and sockets. With no temporary, commit only closes the descriptor.
        if (type != FileType::Regular) {
            auto fd = openForWriting(writer.m_target, false);
            if (!fd)
                return fd.error();
            writer.m_fd = std::move(*fd);
            return writer;
        }
        // An existing regular file's permission bits carry over to its replacement.
        mode = st.st_mode & 07777;
        fixMode = true;
    } else if (errno != ENOENT)
        return systemError(errno);
    if (wantedMode) {
        mode = *wantedMode & 07777;
        fixMode = true;
    }

    std::string folder = deletingLastPathComponent(writer.m_target);
    // The temporary lives in the target's own folder, so the final rename stays within one file
    // system.
    std::string base = folder.empty() ? std::string() : (folder == "/" ? folder : folder + "/");
    // Each thread has its own generator, seeded once, so threads do not share generator state.
    static thread_local std::mt19937_64 random { std::random_device {}() };
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        // Short whatever the target's name, so a name near NAME_MAX still has room.
        std::string temporary = base + ".nuvarel-" + suffix;
        // On a name collision the loop tries another random suffix, up to 100 times. When a mode
        // will be set explicitly, the file starts at 0600, so it is no more open than the final
        // mode before fchmod runs.
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fixMode ? 0600 : 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return systemError(errno);
        }
        writer.m_fd.reset(fd);
        writer.m_temporary = temporary;
        // fchmod sets the exact mode regardless of the umask, which open's mode argument would
        // not.
        if (fixMode && ::fchmod(fd, mode) != 0) {
            int code = errno;
            writer.discard();
            return systemError(code);
        }
        return writer;
    }
    return systemError(EEXIST);
}

FileManager::AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : m_fd(std::move(other.m_fd))
    , m_target(std::move(other.m_target))
    , m_temporary(std::move(other.m_temporary))
    , m_done(std::exchange(other.m_done, true))
{
}

FileManager::AtomicWriter& FileManager::AtomicWriter::operator=(AtomicWriter&& other) noexcept
{
    if (this != &other) {
        // Any temporary this writer held is discarded before it takes over the other's.
        discard();
        m_fd = std::move(other.m_fd);
        m_target = std::move(other.m_target);
        m_temporary = std::move(other.m_temporary);
        m_done = std::exchange(other.m_done, true);
    }
    return *this;
}

FileManager::AtomicWriter::~AtomicWriter()
{
    discard();
}

void FileManager::AtomicWriter::discard()
{
    m_fd.reset();
    // The temporary is unlinked only while uncommitted; after a successful commit its name now
    // belongs to the target.
    if (!m_done && !m_temporary.empty())
        ::unlink(m_temporary.c_str());
    m_done = true;
}

Status FileManager::AtomicWriter::write(std::string_view data)
{
    if (m_done || !m_fd)
        return systemError(EBADF);
    return writeAll(m_fd.get(), data);
}

Status FileManager::AtomicWriter::commit()
{
    if (m_done || !m_fd)
        return systemError(EBADF);
    // No temporary means the target was opened in place, so committing only closes it.
    if (m_temporary.empty()) {
        m_done = true;
        if (::close(m_fd.release()) != 0)
            return systemError(errno);
        return {};
    }
    // fsync runs before the rename, so the target name is not switched to a file whose data is
    // still unwritten.
    if (::fsync(m_fd.get()) != 0) {
        int code = errno;
        discard();
        return systemError(code);
    }
    if (::close(m_fd.release()) != 0) {
        int code = errno;
        discard();
        return systemError(code);
    }
    // rename replaces the target in one step. On failure the temporary is removed and the old file
    // stays as it was.
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        int code = errno;
        discard();
        return systemError(code);
    }
    m_done = true;
    return {};
}

static Status copyRecursively(const std::string& source, const std::string& destination)
{
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0)
        return systemError(errno);
    switch (typeOf(st.st_mode)) {
    case FileType::SymbolicLink: {
        // A link is recreated with the same target text rather than followed.
        std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t length = ::readlink(source.c_str(), buffer.data(), buffer.size() - 1);
        if (length < 0)
            return systemError(errno);
        buffer[static_cast<size_t>(length)] = '\0';
        if (::symlink(buffer.data(), destination.c_str()) != 0)
            return systemError(errno);
        return {};
    }
    case FileType::Directory: {
        // The folder is made owner-writable so its children can be created; it gets the source's
        // exact mode after they are copied.
        if (::mkdir(destination.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0)
            return systemError(errno);
        auto names = FileManager::contentsOfDirectory(source);
        if (!names)
            return names.error();
        for (const auto& name : *names) {
            auto copied = copyRecursively(source + "/" + name, destination + "/" + name);
            if (!copied)
                return copied;
        }
        if (::chmod(destination.c_str(), st.st_mode & 07777) != 0)
            return systemError(errno);
        return {};
    }
    case FileType::Regular: {
        auto in = FileManager::openForReading(source);
        if (!in)
            return in.error();
        // O_EXCL refuses anything already at the destination, including something that appeared
        // after copyItem's check.
        int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
        if (fd < 0)
            return systemError(errno);
        FileDescriptor out(fd);
        if (auto copied = FileManager::copyContents(in->get(), out.get()); !copied)
            return copied.error();
        if (::close(out.release()) != 0)
            return systemError(errno);
        return {};
    }
    default:
        // FIFOs, sockets and devices are not copied and give the not-regular error.
        return notRegularFileError();
    }
}

static bool existsWithoutFollowing(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

Status FileManager::copyItem(const std::string& source, const std::string& destination)
{
    if (hasNul(source) || hasNul(destination))
        return systemError(EINVAL);
    // On failure, lstat's errno becomes the returned error.
    if (!existsWithoutFollowing(source))
        return systemError(errno);
    if (existsWithoutFollowing(destination))
        return systemError(EEXIST);
    auto copied = copyRecursively(source, destination);
    // EEXIST can only mean something appeared at the destination meanwhile: not ours to remove.
    bool raced = !copied && copied.error().domain == posixErrorDomain && copied.error().code == EEXIST;
    // A partial copy is removed, so a failure leaves no half-made destination.
    if (!copied && !raced && existsWithoutFollowing(destination))
        (void)removeItem(destination);
    return copied;
}

Status FileManager::moveItem(const std::string& source, const std::string& destination)
{
    if (hasNul(source) || hasNul(destination))
        return systemError(EINVAL);
    // RENAME_NOREPLACE refuses to overwrite an existing destination in the same step as the
    // rename.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    int code = errno;
    if (code == EINVAL || code == ENOSYS) {
        // A file system without RENAME_NOREPLACE: check, then rename (a narrow race we accept).
        if (existsWithoutFollowing(destination))
            return systemError(EEXIST);
        if (::rename(source.c_str(), destination.c_str()) == 0)
            return {};
        code = errno;
    }
    // Only a cross-device move falls back to copying. The source is removed only after the copy
    // has fully succeeded.
    if (code != EXDEV)
        return systemError(code);
    auto copied = copyItem(source, destination);
    if (!copied)
        return copied;
    return removeItem(source);
}

static Status removeRecursively(int parent, const char* name)
{
    // unlinkat removes files and links directly. Unlinking a folder fails with EISDIR or EPERM, so
    // only those two errors lead into the folder branch.
    if (::unlinkat(parent, name, 0) == 0)
        return {};
    int code = errno;
    if (code != EISDIR && code != EPERM)
        return systemError(code);
    // A folder: empty it through descriptors opened O_NOFOLLOW so no link is ever followed.
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return systemError(errno == ENOTDIR ? code : errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int openError = errno;
        ::close(fd);
        return systemError(openError);
    }
    // Names are gathered first, so deleting entries does not disturb readdir's iteration.
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..")
            names.emplace_back(entryName);
    }
    Status result;
    for (const auto& child : names) {
        auto removed = removeRecursively(::dirfd(dir), child.c_str());
        // Removal continues past failures to delete as much as it can; only the first error is
        // kept and returned.
        if (!removed && result.ok())
            result = removed;
    }
    ::closedir(dir);
    if (!result)
        return result;
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0)
        return systemError(errno);
    return {};
}

Status FileManager::removeItem(const std::string& path)
{
    if (hasNul(path))
        return systemError(EINVAL);
    if (path.empty())
        return systemError(ENOENT);
    return removeRecursively(AT_FDCWD, path.c_str());
}

Result<StorageSpace> FileManager::storageSpace(const std::string& path)
{
    if (hasNul(path))
        return systemError(EINVAL);
    struct statvfs info;
    if (::statvfs(path.c_str(), &info) != 0)
        return systemError(errno);
    StorageSpace space;
    // f_bavail counts the blocks available to unprivileged users; multiplying by the fragment size
    // gives bytes.
    space.free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    space.total = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    return space;
}

std::string FileManager::lastPathComponent(const std::string& path)
{
    // Trailing slashes are ignored: /a/b/ gives b, a path of only slashes gives /, and an empty
    // path gives an empty string.
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path.empty() ? std::string() : "/";
    size_t start = path.rfind('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string FileManager::deletingLastPathComponent(const std::string& path)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path.empty() ? std::string() : "/";
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos)
        return std::string();
    // Repeated slashes before the last component are dropped: /a//b gives /a, /b gives /, and b
    // gives an empty string.
    size_t keep = path.find_last_not_of('/', slash);
    if (keep == std::string::npos)
        return "/";
    return path.substr(0, keep + 1);
}

}
