/*
 * Unpacks a zip archive into a staging folder beside the destination, then installs that folder
 * over the destination. unzipToStaging makes and resolves the staging folder. unpackInto first
 * checks the names in the raw central directory for backslashes, then streams each entry from
 * libarchive's reader into its disk writer, refusing unsafe names, links, other entry types and
 * anything past the entry or byte limits. installStaging merges the destination's content into
 * staging with mergeMissing, renames staging to the ready name and swaps it in, by renameat2
 * exchange or by two renames through the old name. repairInterruptedInstall uses the same three
 * sibling names to finish or roll back a swap left half done, and unzipFileAtPath runs it before
 * each unpack.
 */
#include "platform/archive/ZipArchive.h"

#include "platform/files/FileManager.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <algorithm>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::archive {

using platform::files::FileManager;

ZipArchiveDelegate::~ZipArchiveDelegate() = default;

namespace {

// Every error from this file carries zipArchiveErrorDomain, so callers can tell archive failures
// from other core::Error values by domain and code.
core::Error archiveError(ZipArchiveErrorCode code, std::string description)
{
    return core::Error(std::string(zipArchiveErrorDomain), code, std::move(description));
}

// Quotes the entry name before the reason, so each refusal names the entry it stopped at.
core::Error entryError(ZipArchiveErrorCode code, std::string_view name, std::string_view reason)
{
    return archiveError(code, "Entry \"" + std::string(name) + "\": " + std::string(reason));
}

// The three siblings share the destination's parent folder, so the renames between them and the
// destination stay within one folder: "/data/x" gives "/data/x.staging", "/data/x.ready" and
// "/data/x.old".
std::string stagingPath(const std::string& destination) { return destination + ".staging"; }
std::string readyPath(const std::string& destination) { return destination + ".ready"; }
std::string oldPath(const std::string& destination) { return destination + ".old"; }

bool exists(const std::string& path) { return FileManager::linkAttributes(path).ok(); }

// A failed removal is ignored here; the mkdir or rename that follows then reports the leftover.
void removeIfPresent(const std::string& path)
{
    if (exists(path))
        (void)FileManager::removeItem(path);
}

// Keeps a lone "/" and strips the rest, so "/a/b//" becomes "/a/b" and the sibling suffixes land
// on the last component rather than after a slash.
std::string trimTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The reason a name may not be unpacked, or empty when it is safe.
std::string_view unsafeNameReason(std::string_view name)
{
    if (name.empty())
        return "an empty name";
    if (name.front() == '/')
        return "an absolute name";
    if (name.find('\\') != std::string_view::npos)
        return "a backslash in the name";
    // Splits on '/' and compares every segment, including the empty one after a trailing slash:
    // "x/../y" is refused at its second segment, while "..a" and "a/..." pass.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        if (name.substr(start, end - start) == "..")
            return "a \"..\" in the name";
        start = end + 1;
    }
    return {};
}

// Reads `bytes` bytes as a little-endian number, last byte first: the bytes 0x34 0x12 with bytes=2
// give 0x1234.
uint64_t little(const unsigned char* p, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

// The entry names as the central directory spells them: libarchive turns backslashes into
// slashes, which would let a name meant for another separator through. None when the
// directory cannot be found (libarchive then says what is wrong).
std::optional<std::vector<std::string>> centralDirectoryNames(const std::string& archivePath)
{
    files::FileDescriptor fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat record {};
    // A file under 22 bytes cannot hold an end record, so it returns none, as do a file that will
    // not open and one that is not regular; the unpack then relies on libarchive's own checks.
    if (!fd || ::fstat(fd.get(), &record) != 0 || !S_ISREG(record.st_mode) || record.st_size < 22)
        return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(record.st_size);
    // The tail covers the largest end record, 22 bytes plus a 65535-byte comment, and the 20-byte
    // Zip64 locator before it. A 1000-byte file gives min(1000, 65577) = 1000 and is read whole
    // from offset 0.
    const uint64_t tailSize = std::min<uint64_t>(size, 22 + 65535 + 20);
    std::string tail(tailSize, '\0');
    auto read = FileManager::readFullyAt(fd.get(), tail.data(), tailSize, size - tailSize);
    if (!read || *read != tailSize)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
    int64_t end = -1;
    // Scans backwards so the signature nearest the end wins, and starts 22 bytes before the tail's
    // end so every field read below stays inside the buffer.
    for (int64_t i = static_cast<int64_t>(tailSize) - 22; i >= 0; --i) {
        if (little(bytes + i, 4) == 0x06054b50) {
            end = i;
            break;
        }
    }
    if (end < 0)
        return std::nullopt;
    // The entry count, directory size and directory offset sit at fixed places in the end record;
    // an all-ones value in any of them sends the reading to the Zip64 record.
    uint64_t count = little(bytes + end + 10, 2);
    uint64_t directorySize = little(bytes + end + 12, 4);
    uint64_t directoryOffset = little(bytes + end + 16, 4);
    if (count == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        // Zip64: the locator stands just before the end record.
        if (end < 20 || little(bytes + end - 20, 4) != 0x07064b50)
            return std::nullopt;
        // The locator gives the Zip64 record's absolute file offset; its 56 bytes cover the three
        // 8-byte fields read at 32, 40 and 48.
        const uint64_t recordOffset = little(bytes + end - 20 + 8, 8);
        unsigned char zip64[56];
        auto got = FileManager::readFullyAt(fd.get(), reinterpret_cast<char*>(zip64), sizeof zip64, recordOffset);
        if (!got || *got != sizeof zip64 || little(zip64, 4) != 0x06064b50)
            return std::nullopt;
        count = little(zip64 + 32, 8);
        directorySize = little(zip64 + 40, 8);
        directoryOffset = little(zip64 + 48, 8);
    }
    // Refuses a directory that reaches past the file's end or exceeds 256 MiB, so header sizes
    // alone cannot drive a huge allocation. The second test subtracts first, so it cannot
    // overflow.
    if (directoryOffset > size || directorySize > size - directoryOffset || directorySize > 256ull * 1024 * 1024)
        return std::nullopt;
    std::string directory(directorySize, '\0');
    auto got = FileManager::readFullyAt(fd.get(), directory.data(), directorySize, directoryOffset);
    if (!got || *got != directorySize)
        return std::nullopt;
    std::vector<std::string> names;
    const auto* p = reinterpret_cast<const unsigned char*>(directory.data());
    uint64_t at = 0;
    // Walks 46-byte fixed headers, each followed by its name, extra and comment fields. The walk
    // ends quietly at the declared count, at a header without the signature or at the directory's
    // end, so the list may be shorter than the count.
    while (at + 46 <= directorySize && little(p + at, 4) == 0x02014b50 && names.size() < count) {
        const uint64_t nameLength = little(p + at + 28, 2);
        const uint64_t extraLength = little(p + at + 30, 2);
        const uint64_t commentLength = little(p + at + 32, 2);
        // Only a name that runs past the directory makes the result none; a long extra or comment
        // field just ends the walk at the next bounds test.
        if (at + 46 + nameLength > directorySize)
            return std::nullopt;
        names.emplace_back(directory.data() + at + 46, nameLength);
        at += 46 + nameLength + extraLength + commentLength;
    }
    return names;
}

// Owns a libarchive read handle and frees it on every return path of unpackInto.
struct ReadArchive {
    struct archive* handle { archive_read_new() };
    ~ReadArchive() { archive_read_free(handle); }
};

// Owns the disk writer the same way; freeing it also closes it when still open.
struct WriteDisk {
    struct archive* handle { archive_write_disk_new() };
    ~WriteDisk() { archive_write_free(handle); }
};

// Prefers libarchive's own message and falls back when it gives none or an empty one.
std::string libarchiveText(struct archive* handle, std::string_view fallback)
{
    const char* text = archive_error_string(handle);
    return text && *text ? std::string(text) : std::string(fallback);
}

core::Status unpackInto(const std::string& archivePath, const std::string& staging,
    const std::optional<std::string>& password, const ExtractionLimits& limits)
{
    // Only backslashes are checked in this pass, because libarchive would show them as slashes.
    // When the directory cannot be read, the pass is skipped and the reader below reports the
    // problem.
    if (auto names = centralDirectoryNames(archivePath)) {
        for (const auto& name : *names) {
            if (name.find('\\') != std::string::npos)
                return entryError(ZipArchiveErrorUnsafeEntry, name, "a backslash in the name");
        }
    }

    ReadArchive reader;
    archive_read_support_format_zip(reader.handle);
    if (password)
        archive_read_add_passphrase(reader.handle, password->c_str());
    if (archive_read_open_filename(reader.handle, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
        return archiveError(ZipArchiveErrorCannotOpen,
            "Archive \"" + archivePath + "\": " + libarchiveText(reader.handle, "cannot be opened"));

    WriteDisk writer;
    // The staging folder was made fresh and resolved: every path below it is ours, and the
    // checks refuse ".." and links on the way (absolute names are refused above, as the
    // entries are written under the staging folder's absolute path).
    archive_write_disk_set_options(writer.handle,
        ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_TIME);

    // `entries` counts every header, folders included; `written` sums the decoded bytes of all
    // files together, not per entry.
    uint64_t entries = 0;
    uint64_t written = 0;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF)
            break;
        // Warnings are accepted; ARCHIVE_FAILED, ARCHIVE_FATAL or a missing entry ends the whole
        // unpack.
        if (status < ARCHIVE_WARN || !entry) {
            return archiveError(ZipArchiveErrorCannotOpen,
                "Archive \"" + archivePath + "\": " + libarchiveText(reader.handle, "unreadable"));
        }
        const char* rawName = archive_entry_pathname(entry);
        std::string name = rawName ? rawName : "";
        // Counted before the other checks, so with maxEntries 10000 the 10001st header fails after
        // 10000 entries were written into staging, which the caller then discards.
        if (++entries > limits.maxEntries)
            return entryError(ZipArchiveErrorLimitExceeded, name,
                "more than " + std::to_string(limits.maxEntries) + " entries");
        if (auto reason = unsafeNameReason(name); !reason.empty())
            return entryError(ZipArchiveErrorUnsafeEntry, name, reason);
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry))
            return entryError(ZipArchiveErrorUnsafeEntry, name, "a link");
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR)
            return entryError(ZipArchiveErrorUnsafeEntry, name, "neither a file nor a folder");
        // Without a password an encrypted entry fails here; with a wrong one it fails on its first
        // data block below.
        if (archive_entry_is_encrypted(entry) && !password)
            return entryError(ZipArchiveErrorEncrypted, name, "encrypted");

        // Readable and writable by us whatever the archive says, as unzip makes them.
        const mode_t perm = archive_entry_perm(entry) & 0777;
        // A file marked 0444 is written 0644 and a folder marked 0555 becomes 0755, so the later
        // merge and removal steps can write into and delete what was unpacked.
        archive_entry_set_perm(entry, type == AE_IFDIR ? (perm | 0700) : (perm | 0600));
        // Rewrites the name under the resolved staging path, so the writer places the entry there
        // whatever the process's working folder.
        archive_entry_set_pathname(entry, (staging + "/" + name).c_str());
        if (archive_write_header(writer.handle, entry) < ARCHIVE_WARN)
            return entryError(ZipArchiveErrorCannotWrite, name, libarchiveText(writer.handle, "cannot be written"));

        if (type == AE_IFREG) {
            for (;;) {
                const void* block = nullptr;
                size_t size = 0;
                la_int64_t offset = 0;
                int read = archive_read_data_block(reader.handle, &block, &size, &offset);
                if (read == ARCHIVE_EOF)
                    break;
                // A read failure in an encrypted entry is reported as Encrypted whatever
                // libarchive's reason; any other read failure is reported as CannotOpen.
                if (read < ARCHIVE_WARN) {
                    ZipArchiveErrorCode code = archive_entry_is_encrypted(entry) ? ZipArchiveErrorEncrypted
                                                                                 : ZipArchiveErrorCannotOpen;
                    return entryError(code, name, libarchiveText(reader.handle, "unreadable"));
                }
                written += size;
                // Checked before the write, so the block that crosses maxBytes is never written.
                // With 64 MiB allowed, a 40 MiB file followed by a 30 MiB one fails inside the
                // second.
                if (written > limits.maxBytes)
                    return entryError(ZipArchiveErrorLimitExceeded, name,
                        "more than " + std::to_string(limits.maxBytes) + " bytes in the archive");
                if (archive_write_data_block(writer.handle, block, size, offset) < ARCHIVE_WARN)
                    return entryError(ZipArchiveErrorCannotWrite, name, libarchiveText(writer.handle, "cannot be written"));
            }
        }
        // Finishing an entry applies its deferred metadata, such as the times asked for above, so
        // a failure there fails the unpack too.
        if (archive_write_finish_entry(writer.handle) < ARCHIVE_WARN)
            return entryError(ZipArchiveErrorCannotWrite, name, libarchiveText(writer.handle, "cannot be written"));
    }
    // Closing applies what the writer deferred to the end, such as folder times, so its result is
    // checked as well.
    if (archive_write_close(writer.handle) < ARCHIVE_WARN)
        return archiveError(ZipArchiveErrorCannotWrite, libarchiveText(writer.handle, "cannot finish writing"));
    return {};
}

core::Status linkOrCopy(const std::string& source, const std::string& destination)
{
    // A hard link shares the data of the existing file instead of copying it. Any linkat failure,
    // for example across file systems, falls back to copyItem.
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), 0) == 0)
        return {};
    return FileManager::copyItem(source, destination);
}

// Puts into `staging` what `old` holds and `staging` lacks; with `overwrite` false, `old`'s
// files also replace the archive's.
core::Status mergeMissing(const std::string& old, const std::string& staging, bool overwrite)
{
    // Recurses folder by folder. Items present in staging but absent from `old` are left alone, so
    // the archive's files are never deleted.
    auto names = FileManager::contentsOfDirectory(old);
    if (!names)
        return names.error();
    for (const auto& name : *names) {
        const std::string from = old + "/" + name;
        const std::string to = staging + "/" + name;
        auto fromRecord = FileManager::linkAttributes(from);
        if (!fromRecord)
            return fromRecord.error();
        auto toRecord = FileManager::linkAttributes(to);
        // An item missing from staging is added: a folder is recreated and filled recursively, and
        // a file is linked or copied.
        if (!toRecord) {
            if (fromRecord->isDirectory()) {
                if (auto made = FileManager::createDirectory(to, false); !made)
                    return made;
                if (auto merged = mergeMissing(from, to, overwrite); !merged)
                    return merged;
            } else if (auto linked = linkOrCopy(from, to); !linked) {
                return linked;
            }
            continue;
        }
        // Folders on both sides merge recursively, whatever `overwrite` says.
        if (toRecord->isDirectory() && fromRecord->isDirectory()) {
            if (auto merged = mergeMissing(from, to, overwrite); !merged)
                return merged;
            continue;
        }
        // Any other pairing, file against file or a file against a folder, keeps the archive's
        // item when `overwrite` is true and otherwise replaces it with `old`'s, copying a whole
        // folder.
        if (!overwrite) {
            if (auto removed = FileManager::removeItem(to); !removed)
                return removed;
            if (auto copied = fromRecord->isDirectory() ? FileManager::copyItem(from, to) : linkOrCopy(from, to); !copied)
                return copied;
        }
    }
    return {};
}

// Both overloads file the failure under CannotWrite with the step first; the errno overload turns
// the code into text.
core::Error fileSystemError(std::string_view step, const core::Error& cause)
{
    return archiveError(ZipArchiveErrorCannotWrite, std::string(step) + ": " + cause.description);
}

core::Error fileSystemError(std::string_view step, int code)
{
    return archiveError(ZipArchiveErrorCannotWrite, std::string(step) + ": " + files::systemErrorDescription(code));
}

}

core::Result<std::string> ZipArchive::unzipToStaging(const std::string& archivePath, const std::string& destinationPath,
    const std::optional<std::string>& password, const ExtractionLimits& limits)
{
    // installStaging and repairInterruptedInstall trim the same way, so all three derive identical
    // sibling names.
    const std::string destination = trimTrailingSlashes(destinationPath);
    const std::string parent = FileManager::deletingLastPathComponent(destination);
    if (auto made = FileManager::createDirectory(parent, true); !made)
        return fileSystemError("Cannot make \"" + parent + "\"", made.error());
    const std::string staging = stagingPath(destination);
    // A leftover from an earlier run is removed first; if that removal fails, mkdir below fails
    // because the folder still exists.
    removeIfPresent(staging);
    if (::mkdir(staging.c_str(), 0755) != 0)
        return fileSystemError("Cannot make \"" + staging + "\"", errno);
    // The resolved path contains no symlinks, so libarchive's link checks start from a real
    // folder. The caller still gets back the unresolved staging path.
    char resolved[PATH_MAX];
    if (!::realpath(staging.c_str(), resolved)) {
        int code = errno;
        discardStaging(staging);
        return fileSystemError("Cannot resolve \"" + staging + "\"", code);
    }
    if (auto unpacked = unpackInto(archivePath, resolved, password, limits); !unpacked) {
        discardStaging(staging);
        return unpacked.error();
    }
    return staging;
}

core::Status ZipArchive::installStaging(const std::string& staging, const std::string& destinationPath, bool overwrite)
{
    const std::string destination = trimTrailingSlashes(destinationPath);
    const std::string ready = readyPath(destination);
    const std::string old = oldPath(destination);
    removeIfPresent(ready);
    removeIfPresent(old);

    // A destination that is a plain file is not merged; the swap below just replaces it.
    const bool hadDestination = FileManager::isDirectory(destination);
    if (hadDestination) {
        // The merge happens before the destination is touched, so a failure here leaves the
        // destination as it was.
        if (auto merged = mergeMissing(destination, staging, overwrite); !merged) {
            discardStaging(staging);
            return fileSystemError("Cannot keep the files of \"" + destination + "\"", merged.error());
        }
    }
    // Complete from here on: a crash leaves it to repairInterruptedInstall.
    if (::rename(staging.c_str(), ready.c_str()) != 0) {
        int code = errno;
        discardStaging(staging);
        return fileSystemError("Cannot move \"" + staging + "\"", code);
    }
    // With no destination, one rename installs the folder.
    if (!exists(destination)) {
        if (::rename(ready.c_str(), destination.c_str()) != 0) {
            int code = errno;
            discardStaging(ready);
            return fileSystemError("Cannot move into \"" + destination + "\"", code);
        }
        return {};
    }
    // One call swaps the two names, so the destination always names complete content. Afterwards
    // `ready` holds the previous content and is removed.
    if (::renameat2(AT_FDCWD, ready.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
        removeIfPresent(ready);
        return {};
    }
    // Only these errors mean the exchange is unsupported; any other error aborts with the
    // destination untouched.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        int code = errno;
        discardStaging(ready);
        return fileSystemError("Cannot swap into \"" + destination + "\"", code);
    }
    // No atomic exchange on this file system: two renames.
    if (::rename(destination.c_str(), old.c_str()) != 0) {
        int code = errno;
        discardStaging(ready);
        return fileSystemError("Cannot move \"" + destination + "\" aside", code);
    }
    // If this second rename fails, the previous content is moved back. A crash between the two
    // renames leaves DEST.old and DEST.ready for repairInterruptedInstall.
    if (::rename(ready.c_str(), destination.c_str()) != 0) {
        int code = errno;
        (void)::rename(old.c_str(), destination.c_str());
        discardStaging(ready);
        return fileSystemError("Cannot move into \"" + destination + "\"", code);
    }
    removeIfPresent(old);
    return {};
}

void ZipArchive::discardStaging(const std::string& staging) { removeIfPresent(staging); }

void ZipArchive::repairInterruptedInstall(const std::string& destinationPath)
{
    const std::string destination = trimTrailingSlashes(destinationPath);
    const std::string ready = readyPath(destination);
    const std::string old = oldPath(destination);
    // Only a missing destination is restored, from DEST.ready before DEST.old. When the
    // destination exists both are leftovers, since after an exchange DEST.ready holds the previous
    // content.
    if (!exists(destination)) {
        if (FileManager::isDirectory(ready))
            (void)::rename(ready.c_str(), destination.c_str());
        else if (FileManager::isDirectory(old))
            (void)::rename(old.c_str(), destination.c_str());
    }
    removeIfPresent(stagingPath(destination));
    removeIfPresent(ready);
    removeIfPresent(old);
}

core::Status ZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination, bool overwrite,
    const std::optional<std::string>& password, ZipArchiveDelegate* delegate, const ExtractionLimits& limits)
{
    // Runs first, so leftovers from a crashed install are settled before new sibling folders are
    // made.
    repairInterruptedInstall(destination);
    auto staging = unzipToStaging(path, destination, password, limits);
    if (!staging)
        return staging.error();
    if (auto installed = installStaging(*staging, destination, overwrite); !installed)
        return installed;
    // The delegate is optional and hears only of a complete install.
    if (delegate)
        delegate->zipArchiveDidUnzipArchiveAtPath(path, destination);
    return {};
}

}
