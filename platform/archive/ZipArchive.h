#pragma once

// Zip archives unpacked with libarchive (ARCHIVE_EXTRACT_SECURE_NODOTDOT and _SYMLINKS; absolute
// names are refused before libarchive sees them, since entries are written below the
// staging folder's absolute path), defensively: names with "..", absolute names,
// names with a backslash, symlinks and every entry that is neither a regular file nor a
// folder are refused, and so are archives past the limits (entries, bytes actually
// written). An archive is unpacked whole or not at all: into a staging folder beside the
// destination, then, when it all went in, the destination's files the archive lacks are
// linked into the staging folder (a new archive overwrites files and never deletes any) and
// the two folders are swapped atomically (renameat2 RENAME_EXCHANGE, else two renames that
// repairInterruptedInstall puts right after a crash). Errors name the entry and the reason.
// Every call is synchronous; calls for one destination must not overlap.
//
// Names beside DEST (in its parent folder): DEST.staging (unpacking), DEST.ready (complete,
// about to be swapped in), DEST.old (the previous content, being removed).

#include "platform/core/Error.h"
#include "platform/core/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::archive {

inline constexpr std::string_view zipArchiveErrorDomain = "NVZipArchiveErrorDomain";

enum ZipArchiveErrorCode : int64_t {
    ZipArchiveErrorCannotOpen = 1,      // missing, unreadable, not a zip, truncated
    ZipArchiveErrorUnsafeEntry = 2,     // "..", absolute, backslash, link, device, through a link
    ZipArchiveErrorLimitExceeded = 3,   // too many entries or too many bytes
    ZipArchiveErrorCannotWrite = 4,     // a file system failure while unpacking or swapping
    ZipArchiveErrorEncrypted = 5,       // needs a password that was not given or is wrong
};

struct ExtractionLimits {
    uint64_t maxEntries { 10'000 };
    uint64_t maxBytes { 64ull * 1024 * 1024 }; // bytes written, whatever the headers say
};

class ZipArchiveDelegate {
public:
    virtual ~ZipArchiveDelegate();
    // After a successful unpack.
    virtual void zipArchiveDidUnzipArchiveAtPath(const std::string& /*path*/, const std::string& /*unzippedPath*/) { }
};

class ZipArchive {
public:
    // Unpacks `archivePath` into a fresh DEST.staging (any earlier one removed first); returns
    // its path. On failure nothing is left.
    static core::Result<std::string> unzipToStaging(const std::string& archivePath, const std::string& destination,
        const std::optional<std::string>& password = std::nullopt, const ExtractionLimits& = {});
    // Completes `staging` with the destination's files it lacks (with `overwrite` false the
    // destination's files win over the archive's), swaps it in and removes the old content.
    // The destination is made when missing. On failure the destination is unchanged and the
    // staging folder removed.
    static core::Status installStaging(const std::string& staging, const std::string& destination, bool overwrite = true);
    static void discardStaging(const std::string& staging);
    // After a crash: a destination missing while DEST.ready exists gets it, else DEST.old is
    // put back; then every leftover DEST.staging, DEST.ready and DEST.old is removed.
    static void repairInterruptedInstall(const std::string& destination);

    // unzipToStaging then installStaging; the delegate's notice follows a success.
    static core::Status unzipFileAtPath(const std::string& path, const std::string& destination, bool overwrite,
        const std::optional<std::string>& password, ZipArchiveDelegate* = nullptr, const ExtractionLimits& = {});
};

}
