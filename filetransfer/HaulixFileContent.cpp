// createFile, createFileASCII, writeFile, writeFileArray, readFile, hash, slice.
//
// Readers take only regular files, opened without blocking (a FIFO never hangs the queue);
// writers refuse FIFOs and sockets and write character devices in place. Copies stream
// through one small buffer; hashes stream the file. Work whose source is a photo-library
// asset continues on the main thread, where the lookup answers, and replies from there.

#include "filetransfer/Haulix.h"

#include "filetransfer/HaulixArguments.h"
#include "filetransfer/HaulixFS.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/ThreadCheck.h"
#include "platform/files/Digest.h"
#include "platform/files/FileManager.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

namespace nv {

namespace core = platform::core;
namespace files = platform::files;
using files::FileManager;

namespace {

// Both copyAsset and copyRange move data through a buffer of this many bytes, so each read or
// write takes at most 10240 bytes.
constexpr size_t kCopyPieceSize = 10240;
// hash reads the file in pieces of 1 MiB (1 << 20 bytes) and feeds each piece to the digest.
constexpr size_t kHashBufferSize = 1 << 20;
// The cap for "utf8" and "base64" reads is 1 GiB; "ascii" reads use the smaller list limit below
// instead.
constexpr uint64_t kReadFileLimit = uint64_t(1) << 30;
// A byte list costs far more per byte in the script than a text.
constexpr uint64_t kReadFileListLimit = uint64_t(16) << 20;
// From this size on, readFile reads and encodes off the method queue.
constexpr uint64_t kQueuedReadSize = uint64_t(1) << 20;

// createFile and createFileASCII resolve with this: a list whose one element is a null value.
core::Value nullList() { return core::Value(core::Value::List { core::Value() }); }
// Byte counts reach the script as a signed long long value.
core::Value count(uint64_t n) { return core::Value(static_cast<long long>(n)); }

// Rejections with their code and message.
struct Failure {
    // The rejection code, such as "EISDIR" or "EUNSPECIFIED"; message is the text shown with it.
    std::string code;
    std::string message;
};

void reject(const Haulix::Promise& promise, const Failure& failure) { promise.reject(failure.code, failure.message); }

// The helpers below build the rejections shared by all methods, so the same condition gives the
// same code and wording everywhere.
Failure isDirectory(const std::string& path) { return { "EISDIR", "Expecting a file but '" + path + "' is a directory" }; }
Failure noSuchFile(const std::string& path) { return { "ENOENT", "No such file '" + path + "'" }; }
Failure notRegular(const std::string& path) { return { "EINVAL", "Expecting a file but '" + path + "' is not a regular file" }; }
Failure couldNotCreate(const std::string& path) { return { "ENOENT", "File '" + path + "' does not exist and could not be created" }; }
Failure sameFile(const std::string& path) { return { "EINVAL", "Source and destination are the same file '" + path + "'" }; }
Failure badBase64(const std::string& path) { return { "EINVAL", "Could not decode base64 data for '" + path + "'" }; }
Failure invalid(std::string_view name) { return { "EINVAL", haulix::invalidArgument(name) }; }
// Any error without a more specific mapping is passed on as "EUNSPECIFIED" with the platform
// error's own description.
Failure unspecified(const core::Error& error) { return { "EUNSPECIFIED", error.description }; }

// Matches only errors of the POSIX domain, so an error from another domain with the same number is
// not taken for it.
bool isPosix(const core::Error& error, int code) { return error.domain == files::posixErrorDomain && error.code == code; }

// What opening a file to read it tells the script.
Failure readerFailure(const core::Error& error, const std::string& path)
{
    // The checks go in order: a folder, then a missing entry (ENOTDIR when a path component is not
    // a folder), then a non-regular file; anything else falls through to "EUNSPECIFIED".
    if (isPosix(error, EISDIR))
        return isDirectory(path);
    if (isPosix(error, ENOENT) || isPosix(error, ENOTDIR))
        return noSuchFile(path);
    if (files::isNotRegularFile(error))
        return notRegular(path);
    return unspecified(error);
}

// A text argument that must be there and hold no NUL.
std::optional<Failure> checkText(const Haulix::Text& text, std::string_view name, bool isPath)
{
    // A missing text is always refused; the NUL test applies only when isPath is set, and every
    // caller in this file sets it.
    if (!text || (isPath && haulix::holdsNul(*text)))
        return invalid(name);
    return std::nullopt;
}

// Whatever is at `path` (a dangling link included).
bool anythingAt(const std::string& path) { return FileManager::linkAttributes(path).ok(); }

// An existing target that no writer may take: a folder, a FIFO or a socket.
std::optional<Failure> checkWritableTarget(const std::string& path, bool& exists)
{
    // When attributes cannot be read for any reason, the target is treated as new and the caller
    // goes on to create it.
    auto record = FileManager::attributes(path);
    // exists is written before any return, so the caller always sees a value set by this call.
    exists = record.ok();
    if (!exists)
        return std::nullopt;
    if (record->isDirectory())
        return isDirectory(path);
    // Character devices and other types pass this test, which is how writers reach them in place.
    if (record->type == files::FileType::FIFO || record->type == files::FileType::Socket)
        return notRegular(path);
    return std::nullopt;
}

// The missing parent folders of a new target.
core::Status createParents(const std::string& path)
{
    // When deletingLastPathComponent yields nothing, there is no folder to make and success is
    // returned.
    auto parent = FileManager::deletingLastPathComponent(path);
    if (parent.empty())
        return {};
    // The same call that HaulixFS::createDirectories makes.
    return FileManager::createDirectory(parent, true);
}

Failure parentFailure(const char* code, const std::string& path, const core::Error& error)
{
    // The underlying error's description is appended, so the script sees why the folder could not
    // be made.
    return { code, "Failed to create parent directory of '" + path + "'; error: " + error.description };
}

// Reads the asset from offset 0 upward and writes each piece in full before the next read; the
// first read that returns 0 bytes ends the copy and yields the total.
core::Result<uint64_t> copyAsset(const files::PhotoAsset& asset, int output)
{
    std::vector<char> buffer(kCopyPieceSize);
    uint64_t copied = 0;
    for (;;) {
        // The running total is the offset, so a short read simply makes the next call start where
        // this one stopped.
        auto got = asset.getBytes(buffer.data(), static_cast<int64_t>(copied), buffer.size());
        if (!got)
            return got.error();
        if (*got == 0)
            return copied;
        if (auto written = FileManager::writeAll(output, std::string_view(buffer.data(), *got)); !written)
            return written.error();
        copied += *got;
    }
}

// Non-ASCII characters become "?", one per character.
std::string lossyASCII(std::string_view text)
{
    // Making the text valid UTF-8 first lets the byte walk treat each byte as ASCII, a lead byte
    // or a continuation byte; a lead byte gives "?" and continuations are dropped, so "aé" (61 C3
    // A9) becomes "a?".
    auto valid = core::toValidUTF8(text);
    std::string out;
    // The output is never longer than the valid text, so this reserve is enough.
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) {
        auto byte = static_cast<unsigned char>(valid[i]);
        if (byte < 0x80)
            out.push_back(static_cast<char>(byte));
        else if ((byte & 0xC0) != 0x80)
            out.push_back('?');
    }
    return out;
}

// Creates `path` exclusively with `contents`; a failed write removes it again.
std::optional<Failure> createNewFile(const std::string& path, std::string_view contents, const std::string& creationMessage)
{
    // Exclusive creation fails if anything appeared after the caller's existence test, so an
    // existing file is never overwritten here.
    auto created = FileManager::createExclusive(path);
    if (!created) {
        // EEXIST here means something was created at the path between the caller's check and this
        // call.
        if (isPosix(created.error(), EEXIST))
            return Failure { "EEXIST", "File '" + path + "' already exists" };
        // Every other creation failure gives the caller's message, which asks that the folder
        // exist.
        return Failure { "EUNSPECIFIED", creationMessage };
    }
    // On a failed write the half-written file is removed, so the script never finds a partial new
    // file.
    if (auto written = FileManager::writeAll(created->get(), contents); !written) {
        ::unlink(path.c_str());
        return unspecified(written.error());
    }
    return std::nullopt;
}

// writeFile's "uri": the source, already resolved, copied into `path`.
void writeFromSource(const std::string& path, bool append, std::optional<std::string> resolved,
    HaulixFS::Asset asset, const Haulix::Promise& promise)
{
    // Stays empty when the source is a photo-library asset; its truthiness tells the file case
    // from the asset case further down.
    files::FileDescriptor input;
    if (!asset) {
        // Only a file source can fail to resolve; an asset arrives already looked up.
        if (!resolved)
            return promise.reject("EUNSPECIFIED", "failed to resolve path");
        auto opened = FileManager::openForReading(*resolved);
        if (!opened)
            return reject(promise, readerFailure(opened.error(), *resolved));
        input = std::move(*opened);
    }

    bool exists = false;
    // The target is checked after the source opened, so a missing source is reported before any
    // target problem.
    if (auto failure = checkWritableTarget(path, exists))
        return reject(promise, *failure);
    // Comparing device and inode catches the same file reached by another spelling or a hard link,
    // so a file is never copied onto itself; when either stat call fails the check is skipped.
    if (exists && input) {
        struct stat in { }, out { };
        if (::fstat(input.get(), &in) == 0 && ::stat(path.c_str(), &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            return reject(promise, sameFile(path));
    }
    // Parent folders are made only for a new target; a failure there is rejected as "ENOTDIR".
    if (!exists) {
        if (auto made = createParents(path); !made)
            return reject(promise, parentFailure("ENOTDIR", path, made.error()));
    }

    // The lambda captures by reference and is used only before this function returns; it copies
    // from the asset or from the opened descriptor.
    auto copyInto = [&](int output) { return asset ? copyAsset(*asset, output) : FileManager::copyContents(input.get(), output); };

    // Appending writes straight into the target, so a copy that fails halfway leaves the bytes
    // already appended.
    if (append) {
        auto output = FileManager::openForWriting(path, true);
        // An existing target that cannot be opened gets the reader mapping; a new one is reported
        // as not creatable.
        if (!output)
            return reject(promise, exists ? readerFailure(output.error(), path) : couldNotCreate(path));
        auto copied = copyInto(output->get());
        if (!copied)
            return reject(promise, unspecified(copied.error()));
        return promise.resolve(count(*copied));
    }
    // A copy that fails halfway leaves the target as it was.
    auto writer = FileManager::AtomicWriter::begin(path);
    if (!writer)
        return reject(promise, exists ? readerFailure(writer.error(), path) : couldNotCreate(path));
    // The copy goes into the writer's descriptor; the target keeps its old content until commit
    // succeeds.
    auto copied = copyInto(writer->fd());
    if (!copied)
        return reject(promise, unspecified(copied.error()));
    if (auto committed = writer->commit(); !committed)
        return reject(promise, unspecified(committed.error()));
    // Resolves with the number of bytes copied, which may differ from the source's size if it
    // changed during the copy.
    promise.resolve(count(*copied));
}

// Only a size strictly above the limit is refused: with the 16 MiB list limit, a file of exactly
// 16 MiB is read and one byte more is not.
std::optional<Failure> checkReadableSize(uint64_t size, uint64_t limit, const std::string& path)
{
    if (size > limit)
        return Failure { "EUNSPECIFIED", "File '" + path + "' is too large to read at once" };
    return std::nullopt;
}

void completeRead(std::string bytes, const std::string& encoding, const Haulix::Promise& promise)
{
    // "base64" gives the encoded text, "ascii" a list of byte values, and any other name here
    // (only "utf8" reaches it) gives the text itself.
    if (encoding == "base64")
        return promise.resolve(core::base64Encode(bytes));
    if (encoding == "ascii")
        return promise.resolve(core::Value(haulix::listFromBytes(bytes)));
    if (core::isValidUTF8(bytes))
        return promise.resolve(std::move(bytes));
    // Bytes that are not valid UTF-8 are taken as Latin-1, one character per byte: a lone 0xE9
    // becomes "é" (C3 A9).
    promise.resolve(core::latin1ToUTF8(bytes));
}

// A large reply text is fresh memory touched once: in huge pages it takes a page fault per
// 2 MiB instead of per 4 KiB. Advice only; nothing changes where it is not followed.
void adviseHugePages(char* data, size_t length)
{
    // Huge pages are 2 MiB (2 << 20 bytes).
    constexpr uintptr_t hugePage = uintptr_t(2) << 20;
    // begin rounds the start up and end rounds the last address down to a 2 MiB boundary; data at
    // 0x10000100 with 5 MiB gives begin 0x10200000 and end 0x10400000, so one whole 2 MiB page is
    // advised.
    auto begin = (reinterpret_cast<uintptr_t>(data) + hugePage - 1) & ~(hugePage - 1);
    auto end = (reinterpret_cast<uintptr_t>(data) + length) & ~(hugePage - 1);
    // A buffer that holds no whole aligned huge page gets no advice.
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Encodes as it reads, through one small buffer, into a text sized from the file's size:
// the whole content is never held twice, and a big read touches only the reply's memory.
void readBase64(int input, uint64_t size, uint64_t limit, const std::string& path, const Haulix::Promise& promise)
{
    // A multiple of 3, so each piece but the last encodes without padding.
    constexpr size_t pieceSize = size_t(3) << 18;
    // The 768 KiB piece buffer lives on the heap, not on the stack.
    std::unique_ptr<char[]> buffer(new char[pieceSize]);
    std::string text;
    // Base64 needs 4 characters per started group of 3 bytes: 10 bytes reserve (12 / 3) * 4 = 16
    // characters.
    text.reserve((size + 2) / 3 * 4);
    // Advice covers the reserved capacity, which the appends below fill without reallocating while
    // the file keeps its measured size.
    adviseHugePages(text.data(), text.capacity());
    uint64_t total = 0;
    for (;;) {
        // readFully fills the whole buffer unless the file ends, so a short count marks the last
        // piece.
        auto got = FileManager::readFully(input, buffer.get(), pieceSize);
        if (!got)
            return reject(promise, unspecified(got.error()));
        // The file may have grown since it was measured: never past the limit.
        if (total + *got > limit)
            return reject(promise, *checkReadableSize(total + *got, limit, path));
        total += *got;
        // Each full piece is a multiple of 3 bytes, so the joined encodings equal the encoding of
        // the whole file; only the last, short piece may carry padding.
        text += core::base64Encode(std::string_view(buffer.get(), *got));
        // A file whose size is an exact multiple of the piece takes one more read, which returns 0
        // bytes and ends the loop.
        if (*got < pieceSize)
            break;
    }
    promise.resolve(std::move(text));
}

void readOpened(int input, uint64_t size, uint64_t limit, const std::string& path, const std::string& encoding, const Haulix::Promise& promise)
{
    // Only base64 streams; the other encodings need all bytes at once, to check UTF-8 or build the
    // list.
    if (encoding == "base64")
        return readBase64(input, size, limit, path, promise);
    // The file may grow while it is read: never past the limit.
    auto bytes = FileManager::readContents(input, limit);
    // A read stopped by the limit is reported through the same size message, with limit + 1
    // standing for the size seen.
    if (!bytes) {
        if (files::isTooLarge(bytes.error()))
            return reject(promise, *checkReadableSize(limit + 1, limit, path));
        return reject(promise, unspecified(bytes.error()));
    }
    completeRead(std::move(*bytes), encoding, promise);
}

void readResolved(const std::string& given, const std::string& encoding, std::optional<std::string> resolved, HaulixFS::Asset asset,
    const Haulix::Promise& promise)
{
    // "ascii" replies are lists, so they get the 16 MiB cap; the others get 1 GiB.
    uint64_t limit = encoding == "ascii" ? kReadFileListLimit : kReadFileLimit;
    if (asset) {
        // A negative asset size counts as 0, which reads nothing and replies with empty content.
        auto size = static_cast<uint64_t>(std::max<int64_t>(asset->size(), 0));
        if (auto failure = checkReadableSize(size, limit, given))
            return reject(promise, *failure);
        // The text is allocated at the reported size and trimmed to what was read, so an asset
        // that ends early yields fewer bytes, never trailing NULs.
        std::string bytes(size, '\0');
        size_t total = 0;
        while (total < size) {
            auto got = asset->getBytes(bytes.data() + total, static_cast<int64_t>(total), size - total);
            if (!got)
                return reject(promise, unspecified(got.error()));
            // A read of 0 bytes means the asset ended before its reported size.
            if (*got == 0)
                break;
            total += *got;
        }
        bytes.resize(total);
        return completeRead(std::move(bytes), encoding, promise);
    }
    // Neither a path nor an asset: rejected as "ENOENT" under the name the script gave.
    if (!resolved)
        return reject(promise, noSuchFile(given));
    const auto& path = *resolved;
    auto input = FileManager::openForReading(path);
    if (!input)
        return reject(promise, readerFailure(input.error(), path));
    // The size comes from the open descriptor, so it describes the file actually read, not
    // whatever is at the path later.
    struct stat record { };
    if (::fstat(input->get(), &record) != 0)
        return reject(promise, unspecified(files::systemError(errno)));
    auto size = static_cast<uint64_t>(record.st_size);
    if (auto failure = checkReadableSize(size, limit, path))
        return reject(promise, *failure);
    // The checks and the opening above run in call order on the method queue; the file is
    // open before any later call runs, so replacing it afterwards does not change what is
    // read. A large read and its encoding continue on a queue of their own, so that the
    // calls behind it need not wait for them.
    if (size < kQueuedReadSize)
        return readOpened(input->get(), size, limit, path, encoding, promise);
    // The descriptor moves into a shared pointer held by the task, so it stays open after
    // readResolved returns, until the queued read finishes.
    Haulix::fileReadQueue()->async([input = std::make_shared<files::FileDescriptor>(std::move(*input)), size, limit, path, encoding, promise] {
        readOpened(input->get(), size, limit, path, encoding, promise);
    });
}

// slice's copy from `start` up to `end` (exclusive) or `limit`, whichever comes first.
template<typename Read>
core::Result<uint64_t> copyRange(int64_t start, int64_t end, int64_t limit, int output, Read&& read)
{
    // Reads at explicit offsets and writes each piece in full, stopping at end - start bytes, at
    // limit, or when the source returns 0 bytes.
    std::vector<char> buffer(kCopyPieceSize);
    int64_t copied = 0;
    // Offsets past the end (or an end before the start) copy nothing, without overflow below.
    if (end <= start || start >= limit)
        return uint64_t(0);
    // start is at least 0 and below limit here, so end - start cannot overflow.
    while (copied < end - start) {
        int64_t piece = static_cast<int64_t>(kCopyPieceSize);
        // The last piece is trimmed to stop at limit: start 0, end 25000 and size 20000 give limit
        // 20000, pieces of 10240 and 9760, then a piece of 0 ends the loop with 20000 copied.
        if (start + copied + piece > limit)
            piece = limit - start - copied;
        if (piece <= 0)
            break;
        // Each piece's size goes to the system log.
        core::systemLog("read chunk %lu", static_cast<unsigned long>(piece));
        // Each read names its offset, so no shared file position is relied on.
        auto got = read(buffer.data(), static_cast<size_t>(piece), start + copied);
        if (!got)
            return got.error();
        // A read of 0 bytes means the source ended before limit, for example a file that shrank;
        // what was copied so far counts.
        if (*got == 0)
            break;
        if (auto written = FileManager::writeAll(output, std::string_view(buffer.data(), *got)); !written)
            return written.error();
        copied += static_cast<int64_t>(*got);
    }
    return static_cast<uint64_t>(copied);
}

void sliceResolved(const std::string& src, const std::string& dest, int64_t start, int64_t end, std::optional<std::string> resolved,
    HaulixFS::Asset asset, const Haulix::Promise& promise)
{
    // Empty for an asset source; the same-file test below runs only when it holds a file.
    files::FileDescriptor input;
    int64_t size = 0;
    if (asset) {
        // The asset reports its own size; a negative one makes limit negative, so nothing is
        // copied.
        size = asset->size();
    } else {
        // An unresolved source is rejected as "EINVAL" with the URI the script gave.
        if (!resolved)
            return promise.reject("EINVAL", "Could not resolve URI " + src);
        auto opened = FileManager::openForReading(*resolved);
        if (!opened)
            return reject(promise, readerFailure(opened.error(), *resolved));
        input = std::move(*opened);
        struct stat record { };
        if (::fstat(input.get(), &record) != 0)
            return reject(promise, unspecified(files::systemError(errno)));
        size = record.st_size;
    }

    // The target checks match writeFromSource: folders, FIFOs and sockets are refused, and a
    // target that is the source itself is rejected.
    bool exists = false;
    if (auto failure = checkWritableTarget(dest, exists))
        return reject(promise, *failure);
    if (exists && input) {
        struct stat in { }, out { };
        if (::fstat(input.get(), &in) == 0 && ::stat(dest.c_str(), &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            return reject(promise, sameFile(dest));
    }
    // No parent folders are made and no atomic writer is used here, so a failed copy leaves what
    // was already written.
    auto output = FileManager::openForWriting(dest, false);
    if (!output)
        return reject(promise, exists ? readerFailure(output.error(), dest) : couldNotCreate(dest));

    // The copy stops at whichever comes first, the source's end or the requested end.
    int64_t limit = std::min(size, end);
    // The two readers are lambdas of different types, so copyRange is instantiated once for each.
    core::Result<uint64_t> copied = asset
        ? copyRange(start, end, limit, output->get(), [&](char* buffer, size_t length, int64_t offset) {
              return asset->getBytes(buffer, offset, length);
          })
        : copyRange(start, end, limit, output->get(), [&](char* buffer, size_t length, int64_t offset) {
              return FileManager::readFullyAt(input.get(), buffer, length, static_cast<uint64_t>(offset));
          });
    if (!copied)
        return reject(promise, unspecified(copied.error()));
    // Resolves with the destination path, not with a byte count.
    promise.resolve(dest);
}

// Converts a script number to an offset: NaN gives 0, magnitudes of 9.2e18 and beyond clamp to the
// int64 limits so the cast stays in range, and other values truncate toward zero (12.7 gives 12,
// -3.5 gives -3).
int64_t toOffset(double number)
{
    if (std::isnan(number))
        return 0;
    if (number >= 9.2e18)
        return INT64_MAX;
    if (number <= -9.2e18)
        return INT64_MIN;
    return static_cast<int64_t>(number);
}

}

// Creates a file that must not exist yet; anything at the path, a dangling link included, is
// refused with "EEXIST" before any data is looked at.
void Haulix::createFile(Text path, Text data, Text encoding, Promise promise)
{
    NV_ASSERT_ON_QUEUE(*methodQueue());
    if (auto failure = checkText(path, "path", true))
        return reject(promise, *failure);
    if (!data)
        return reject(promise, invalid("data"));
    if (anythingAt(*path))
        return promise.reject("EEXIST", "File '" + *path + "' already exists");

    // An absent encoding gives an empty name, which like every unknown name takes the lossy ASCII
    // branch.
    auto name = encoding ? core::toLower(*encoding) : std::string();
    auto creationMessage = "Failed to create new file at path '" + *path + "', please ensure the folder exists";
    // With "uri", data names a source file whose content is copied into the new file.
    if (name == "uri") {
        auto source = *data;
        for (size_t at = source.find(m_filePathPrefix); at != std::string::npos; at = source.find(m_filePathPrefix, at))
            source.erase(at, m_filePathPrefix.size());
        // The NUL test runs on the text after prefix removal, which is what gets opened.
        if (haulix::holdsNul(source))
            return reject(promise, invalid("data"));
        // The source opens before the target is made, so a missing source leaves no empty target
        // behind.
        auto input = FileManager::openForReading(source);
        if (!input)
            return reject(promise, readerFailure(input.error(), source));
        auto created = FileManager::createExclusive(*path);
        if (!created) {
            if (isPosix(created.error(), EEXIST))
                return promise.reject("EEXIST", "File '" + *path + "' already exists");
            return promise.reject("EUNSPECIFIED", creationMessage);
        }
        // A failed copy removes the new target again.
        auto copied = FileManager::copyContents(input->get(), created->get());
        if (!copied) {
            ::unlink(path->c_str());
            return reject(promise, unspecified(copied.error()));
        }
        return promise.resolve(nullList());
    }

    std::string content;
    // "utf8" stores the text unchanged and "base64" stores the decoded bytes; malformed base64 is
    // rejected before anything is created.
    if (name == "utf8") {
        content = *data;
    } else if (name == "base64") {
        auto decoded = core::base64DecodeValidated(*data);
        if (!decoded)
            return reject(promise, badBase64(*path));
        content = std::move(*decoded);
    } else {
        // Every other encoding stores the lossy ASCII form, one "?" per non-ASCII character.
        content = lossyASCII(*data);
    }
    if (auto failure = createNewFile(*path, content, creationMessage))
        return reject(promise, *failure);
    promise.resolve(nullList());
}

// Creates a new file from a list of byte values; a list that cannot become bytes is refused before
// anything is created.
void Haulix::createFileASCII(Text path, List data, Promise promise)
{
    NV_ASSERT_ON_QUEUE(*methodQueue());
    if (auto failure = checkText(path, "path", true))
        return reject(promise, *failure);
    if (!data)
        return reject(promise, invalid("data"));
    if (anythingAt(*path))
        return promise.reject("EEXIST", "File '" + *path + "' already exists");
    auto bytes = haulix::bytesFromList(*data);
    if (!bytes)
        return reject(promise, invalid("data"));
    if (auto failure = createNewFile(*path, *bytes, "failed to create new file at path '" + *path + "', please ensure the folder exists"))
        return reject(promise, *failure);
    promise.resolve(nullList());
}

// Writes text, decoded base64, or a source's content into path, creating missing parent folders;
// without append, the replacement goes through writeAtomically.
void Haulix::writeFile(Text path, Text encoding, Text data, bool append, Promise promise)
{
    NV_ASSERT_ON_QUEUE(*methodQueue());
    if (auto failure = checkText(path, "path", true))
        return reject(promise, *failure);
    if (!data)
        return reject(promise, invalid("data"));
    auto name = encoding ? core::toLower(*encoding) : std::string();

    // A folder target is refused before the source is resolved; the rest runs in the resolution
    // callback, which for photo-library assets is on the main thread.
    if (name == "uri") {
        if (auto record = FileManager::attributes(*path); record && record->isDirectory())
            return reject(promise, isDirectory(*path));
        // path and promise are captured by value because the callback may run after writeFile has
        // returned.
        HaulixFS::getPathFromUri(*data, [path = *path, append, promise](std::optional<std::string> resolved, HaulixFS::Asset asset) {
            writeFromSource(path, append, std::move(resolved), std::move(asset), promise);
        });
        return;
    }

    std::string content;
    // Any encoding name containing "base64" decodes; every other name, absent included, writes the
    // text's bytes unchanged.
    if (name.find("base64") != std::string::npos) {
        auto decoded = core::base64DecodeValidated(*data);
        if (!decoded)
            return reject(promise, badBase64(*path));
        content = std::move(*decoded);
    } else {
        content = *data;
    }

    bool exists = false;
    if (auto failure = checkWritableTarget(*path, exists))
        return reject(promise, *failure);
    // EEXIST is tolerated: something made at the path after the check is then written as an
    // existing file.
    if (!exists) {
        if (auto made = createParents(*path); !made)
            return reject(promise, parentFailure("ENOTDIR", *path, made.error()));
        auto created = FileManager::createExclusive(*path);
        if (!created && !isPosix(created.error(), EEXIST))
            return reject(promise, couldNotCreate(*path));
    }
    // Appending writes straight into the file; a failure partway leaves the bytes written so far.
    if (append) {
        auto output = FileManager::openForWriting(*path, true);
        if (!output)
            return reject(promise, readerFailure(output.error(), *path));
        if (auto written = FileManager::writeAll(output->get(), content); !written)
            return reject(promise, unspecified(written.error()));
    } else if (auto written = FileManager::writeAtomically(*path, content); !written) {
        // Errors that mean "not a regular file" or "a folder" get the reader mapping; all others
        // are "EUNSPECIFIED".
        return reject(promise, files::isNotRegularFile(written.error()) || isPosix(written.error(), EISDIR)
                ? readerFailure(written.error(), *path)
                : unspecified(written.error()));
    }
    // Resolves with the bytes written, after decoding: base64 "AAAA" gives 3.
    promise.resolve(count(content.size()));
}

// Unlike writeFile, a new file is written at once through its exclusive descriptor, and any
// failure to create it, EEXIST included, is rejected as not creatable.
void Haulix::writeFileArray(Text path, List data, bool append, Promise promise)
{
    NV_ASSERT_ON_QUEUE(*methodQueue());
    if (auto failure = checkText(path, "path", true))
        return reject(promise, *failure);
    if (!data)
        return reject(promise, invalid("data"));
    bool exists = false;
    if (auto failure = checkWritableTarget(*path, exists))
        return reject(promise, *failure);
    auto bytes = haulix::bytesFromList(*data);
    if (!bytes)
        return reject(promise, invalid("data"));

    if (!exists) {
        if (auto made = createParents(*path); !made)
            return reject(promise, parentFailure("EUNSPECIFIED", *path, made.error()));
        auto created = FileManager::createExclusive(*path);
        if (!created)
            return reject(promise, couldNotCreate(*path));
        // A failed first write removes the new file again.
        if (auto written = FileManager::writeAll(created->get(), *bytes); !written) {
            ::unlink(path->c_str());
            return reject(promise, unspecified(written.error()));
        }
    } else if (append) {
        auto output = FileManager::openForWriting(*path, true);
        if (!output)
            return reject(promise, readerFailure(output.error(), *path));
        if (auto written = FileManager::writeAll(output->get(), *bytes); !written)
            return reject(promise, unspecified(written.error()));
    } else if (auto written = FileManager::writeAtomically(*path, *bytes); !written) {
        return reject(promise, files::isNotRegularFile(written.error()) || isPosix(written.error(), EISDIR)
                ? readerFailure(written.error(), *path)
                : unspecified(written.error()));
    }
    // Resolves with the number of elements in the given list.
    promise.resolve(count(data->size()));
}

// The encoding is checked before the path is resolved; the message quotes the script's own
// spelling, or "(null)" when absent.
void Haulix::readFile(Text path, Text encoding, Promise promise)
{
    NV_ASSERT_ON_QUEUE(*methodQueue());
    if (auto failure = checkText(path, "path", true))
        return reject(promise, *failure);
    auto name = encoding ? core::toLower(*encoding) : std::string();
    if (name != "utf8" && name != "base64" && name != "ascii")
        return promise.reject("EINVAL", "Invalid encoding '" + (encoding ? *encoding : std::string("(null)")) + "', must be one of utf8, base64, ascii");
    // The lowercased name is captured, so readResolved only sees "utf8", "base64" or "ascii".
    HaulixFS::getPathFromUri(*path, [given = *path, name, promise](std::optional<std::string> resolved, HaulixFS::Asset asset) {
        readResolved(given, name, std::move(resolved), std::move(asset), promise);
    });
}

void Haulix::hash(Text path, Text algorithm, Promise promise)
{
    NV_ASSERT_ON_QUEUE(*methodQueue());
    if (auto failure = checkText(path, "path", true))
        return reject(promise, *failure);
    // Whatever keeps the existence test from finding the file (a name too long, a loop of
    // links) is "no such file"; only a file that exists but cannot be examined is EUNKNOWN.
    bool folder = false;
    // fileExists also reports whether the entry is a folder.
    if (!FileManager::fileExists(*path, folder))
        return reject(promise, noSuchFile(*path));
    if (folder)
        return reject(promise, isDirectory(*path));
    // Attributes are read after the existence test so only a regular file is hashed; failing to
    // read them is "EUNKNOWN".
    auto record = FileManager::attributes(*path);
    if (!record)
        return promise.reject("EUNKNOWN", record.error().description);
    if (record->isDirectory())
        return reject(promise, isDirectory(*path));
    if (!record->isRegular())
        return reject(promise, notRegular(*path));
    // An absent algorithm name is treated like an unknown one.
    auto kind = algorithm ? files::digestAlgorithmNamed(*algorithm) : std::nullopt;
    if (!kind) {
        return promise.reject("EINVAL", "Invalid algorithm '" + (algorithm ? *algorithm : std::string("(null)"))
                + "', must be one of md5, sha1, sha224, sha256, sha384, sha512");
    }

    auto input = FileManager::openForReading(*path);
    if (!input)
        return reject(promise, readerFailure(input.error(), *path));
    ::posix_fadvise(input->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The file streams through the digest in 1 MiB pieces, so its size never has to fit in memory.
    files::Digest digest(*kind);
    std::unique_ptr<char[]> buffer(new char[kHashBufferSize]);
    for (;;) {
        auto got = FileManager::readFully(input->get(), buffer.get(), kHashBufferSize);
        if (!got)
            return reject(promise, unspecified(got.error()));
        if (*got == 0)
            break;
        digest.update(buffer.get(), *got);
    }
    // The reply is whatever the digest's finish returns.
    promise.resolve(digest.finish());
}

// Copies bytes from start up to end into dest; the offsets are script numbers converted by
// toOffset.
void Haulix::slice(Text src, Text dest, double start, double end, Promise promise)
{
    NV_ASSERT_ON_QUEUE(*methodQueue());
    if (auto failure = checkText(src, "src", true))
        return reject(promise, *failure);
    if (auto failure = checkText(dest, "dest", true))
        return reject(promise, *failure);
    // A negative start becomes 0; end keeps its sign, so an end of 0 or below copies nothing:
    // start -5 and end 100 copy bytes 0 to 99.
    int64_t from = std::max<int64_t>(toOffset(start), 0);
    int64_t to = toOffset(end);
    // The resolution callback receives copies of both paths and the promise, since it may run
    // later on the main thread.
    HaulixFS::getPathFromUri(*src, [src = *src, dest = *dest, from, to, promise](std::optional<std::string> resolved, HaulixFS::Asset asset) {
        sliceResolved(src, dest, from, to, std::move(resolved), std::move(asset), promise);
    });
}

}
