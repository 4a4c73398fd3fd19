// exists, ls, stat, lstat, cp, mv, mkdir, unlink, removeSession, df.

#include "filetransfer/Haulix.h"

#include "filetransfer/HaulixArguments.h"
#include "filetransfer/HaulixFS.h"
#include "platform/files/FileManager.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace nv {

namespace core = platform::core;
namespace files = platform::files;

using core::Value;
using files::FileManager;

namespace {

// The modification time without its fraction, toward zero: the system gives whole seconds
// rounded down and a positive fraction, so 1.5 s before 1970 is -2 s and 0.5 s.
int64_t wholeSeconds(const files::FileRecord& record)
{
    // Only a negative time with a fraction moves up one: -1.5 s arrives as -2 s and 0.5 s and
    // becomes -1, while 2.5 s arrives as 2 s and 0.5 s and stays 2.
    if (record.modificationSeconds < 0 && record.modificationNanoseconds > 0)
        return record.modificationSeconds + 1;
    return record.modificationSeconds;
}

// The script's record of one path that exists: exactly these five keys; "size" is text.
Value::Map statRecord(const std::string& path, const files::FileRecord& record)
{
    // "lastModified" is milliseconds built from the whole seconds, so a file modified 1.5 s after
    // 1970 reports 1000; "type" has only two values, so anything that is not a directory is
    // reported as a file.
    return {
        { "size", Value(std::to_string(record.size)) },
        { "filename", Value(FileManager::lastPathComponent(path)) },
        { "path", Value(path) },
        { "lastModified", Value(static_cast<double>(wholeSeconds(record)) * 1000.0) },
        { "type", Value(record.isDirectory() ? "directory" : "file") },
    };
}

bool usablePath(const Haulix::Text& path)
{
    // A missing argument or one holding a NUL character fails this check, and every method here
    // makes it before touching the file system.
    return path && !haulix::holdsNul(*path);
}

constexpr size_t kAssetPieceSize = 10240;

// Copies an asset's bytes into a new file at `destination`, 10240 bytes a read; an existing
// destination is refused like a file copy's. A partial file is removed again.
core::Status writeAsset(const files::PhotoAsset& asset, const std::string& destination)
{
    // createExclusive fails when the destination already exists, so an existing file is never
    // overwritten and the cleanup below never removes it.
    auto file = FileManager::createExclusive(destination);
    if (!file)
        return file.error();
    std::vector<char> buffer(kAssetPieceSize);
    int64_t offset = 0;
    core::Status result;
    while (true) {
        // Reads go on from the running offset until the asset reports zero bytes; a failed read or
        // a failed write stops the loop with its error kept in result.
        auto count = asset.getBytes(buffer.data(), offset, buffer.size());
        if (!count) {
            result = count.error();
            break;
        }
        if (*count == 0)
            break;
        auto written = FileManager::writeAll(file->get(), std::string_view(buffer.data(), *count));
        if (!written) {
            result = written;
            break;
        }
        offset += static_cast<int64_t>(*count);
    }
    // The handle is closed only when every piece was read and written, and a failing close turns
    // the result into the system error taken from errno.
    if (result && ::close(file->release()) != 0)
        result = files::systemError(errno);
    // On any failure the incomplete destination is deleted; the removal's own result is ignored
    // and the earlier error is what the caller gets.
    if (!result) {
        file->reset();
        (void)FileManager::removeItem(destination);
    }
    return result;
}

}

void Haulix::exists(Text path, Callback callback)
{
    // Bad input answers "not found" rather than an error. A URI that resolves to a path is checked
    // on disk, while one that resolves only to an asset counts as present and never as a
    // directory.
    if (!usablePath(path))
        return callback({ false, false });
    HaulixFS::getPathFromUri(*path, [callback](std::optional<std::string> resolved, HaulixFS::Asset asset) {
        if (resolved) {
            bool isDirectory = false;
            bool found = FileManager::fileExists(*resolved, isDirectory);
            return callback({ found, isDirectory });
        }
        callback({ asset != nullptr, false });
    });
}

void Haulix::ls(Text path, Promise promise)
{
    if (!usablePath(path))
        return promise.reject("EINVAL", haulix::invalidArgument("path"));
    // The checks run in order, so a missing path gives ENOENT, an existing file ENOTDIR, and only
    // a failed listing EUNSPECIFIED; the entry names are returned without the directory prefix.
    bool isDirectory = false;
    if (!FileManager::fileExists(*path, isDirectory))
        return promise.reject("ENOENT", "No such file '" + *path + "'");
    if (!isDirectory)
        return promise.reject("ENOTDIR", "Not a directory '" + *path + "'");
    auto names = FileManager::contentsOfDirectory(*path);
    if (!names)
        return promise.reject("EUNSPECIFIED", names.error().description);
    Value::List list;
    for (auto& name : *names)
        list.emplace_back(std::move(name));
    promise.resolve(Value(std::move(list)));
}

void Haulix::stat(Text target, Callback callback)
{
    if (!usablePath(target))
        return callback({ haulix::invalidArgument("target"), nullptr });
    // A resolved path gets the five-key record with its size as text; an asset gets its own
    // metadata with "size" replaced by a number, so the two answers differ in shape.
    HaulixFS::getPathFromUri(*target, [callback](std::optional<std::string> resolved, HaulixFS::Asset asset) {
        if (resolved) {
            auto record = FileManager::attributes(*resolved);
            if (!record)
                return callback({ "failed to stat path `" + *resolved + "` because it does not exist or it is not a folder" });
            return callback({ nullptr, statRecord(*resolved, *record) });
        }
        if (asset) {
            auto record = asset->metadata();
            record["size"] = Value(static_cast<double>(asset->size()));
            return callback({ nullptr, std::move(record) });
        }
        callback({ "failed to stat path, could not resolve URI", nullptr });
    });
}

void Haulix::lstat(Text path, Callback callback)
{
    if (!usablePath(path))
        return callback({ haulix::invalidArgument("path"), nullptr });
    // The path is resolved synchronously here, unlike stat; a failed resolution and a missing
    // target give the same message, which names the resolved path when there is one.
    auto resolved = HaulixFS::getPathOfAsset(*path);
    bool isDirectory = false;
    if (!resolved || !FileManager::fileExists(*resolved, isDirectory))
        return callback({ "failed to lstat path `" + (resolved ? *resolved : *path) + "` because it does not exist or it is not a folder" });

    Value::List records;
    // Anything that is not a directory yields a one-element list; a directory yields one record
    // per entry and no record of the directory itself.
    if (!isDirectory) {
        auto record = FileManager::attributes(*resolved);
        if (!record)
            return callback({ record.error().description, nullptr });
        records.emplace_back(statRecord(*resolved, *record));
        return callback({ nullptr, std::move(records) });
    }
    auto names = FileManager::contentsOfDirectory(*resolved);
    if (!names)
        return callback({ names.error().description, nullptr });
    for (const auto& name : *names) {
        // The entry is joined with one slash, so each record carries the full path while its
        // "filename" stays the entry's name.
        auto entry = *resolved + "/" + name;
        // An entry without a record (a link whose target is gone) has nothing to report.
        if (auto record = FileManager::attributes(entry))
            records.emplace_back(statRecord(entry, *record));
    }
    callback({ nullptr, std::move(records) });
}

void Haulix::cp(Text src, Text dest, Callback callback)
{
    if (!usablePath(src))
        return callback({ haulix::invalidArgument("src"), false });
    if (!usablePath(dest))
        return callback({ haulix::invalidArgument("dest"), false });
    // The texts are copied into the lambdas, which run when the lookup answers and may do so after
    // this call has returned.
    auto source = *src;
    auto destination = *dest;
    HaulixFS::getPathFromUri(source, [callback, source, destination](std::optional<std::string> resolved, HaulixFS::Asset asset) {
        if (resolved) {
            // A resolved path is copied by the file manager in one call; only an asset goes
            // through the chunked write below.
            auto copied = FileManager::copyItem(*resolved, destination);
            if (!copied)
                return callback({ copied.error().description, false });
            return callback({ nullptr, true });
        }
        if (!asset)
            return callback({ "Could not resolve URI " + source, false });
        // The lookup answered on the main thread; the bytes are copied off it.
        Haulix::methodQueueInstance()->async([callback, asset, destination] {
            auto written = writeAsset(*asset, destination);
            if (!written)
                return callback({ written.error().description, false });
            callback({ nullptr, true });
        });
    });
}

void Haulix::mv(Text path, Text dest, Callback callback)
{
    if (!usablePath(path))
        return callback({ haulix::invalidArgument("path"), false });
    if (!usablePath(dest))
        return callback({ haulix::invalidArgument("dest"), false });
    // There is no URI lookup here: both arguments are used as plain paths.
    auto moved = FileManager::moveItem(*path, *dest);
    if (!moved)
        return callback({ moved.error().description, false });
    callback({ nullptr, true });
}

void Haulix::mkdir(Text path, Promise promise)
{
    if (!usablePath(path))
        return promise.reject("EINVAL", haulix::invalidArgument("path"));
    bool isDirectory = false;
    // Any existing item refuses creation, and the message says whether it was a directory or a
    // file.
    if (FileManager::fileExists(*path, isDirectory))
        return promise.reject("EEXIST", std::string(isDirectory ? "Directory" : "File") + " '" + *path + "' already exists");
    auto made = FileManager::createDirectory(*path, true);
    if (!made)
        return promise.reject("EUNSPECIFIED", "Error creating folder '" + *path + "', error: " + made.error().description);
    promise.resolve(true);
}

void Haulix::unlink(Text path, Callback callback)
{
    if (!usablePath(path))
        return callback({ haulix::invalidArgument("path") });
    auto removed = FileManager::removeItem(*path);
    // A path that is gone, whatever the removal said, counts as removed.
    if (!removed && FileManager::linkAttributes(*path))
        return callback({ "failed to unlink file or path at " + *path });
    callback({ nullptr });
}

void Haulix::removeSession(List paths, Callback callback)
{
    if (!paths)
        return callback({ haulix::invalidArgument("paths") });
    // Every entry is checked before anything is removed.
    for (const auto& entry : *paths) {
        // A single entry that is not text or that holds a NUL rejects the whole list, with nothing
        // removed.
        if (!entry.asString() || haulix::holdsNul(*entry.asString()))
            return callback({ haulix::invalidArgument("paths") });
    }
    for (const auto& entry : *paths) {
        const auto& path = *entry.asString();
        // Removal stops at the first failure; entries before it stay removed and later ones are
        // not tried. An empty list succeeds.
        if (!FileManager::removeItem(path))
            return callback({ "failed to remove session path at " + path });
    }
    callback({ nullptr });
}

void Haulix::df(Callback callback)
{
    // Free and total space are those of the volume holding the document directory, sent as
    // doubles.
    auto space = FileManager::storageSpace(HaulixFS::getDocumentDir());
    if (!space)
        return callback({ "failed to get storage usage." });
    callback({ nullptr, Value::map({
                            { "free", Value(static_cast<double>(space->free)) },
                            { "total", Value(static_cast<double>(space->total)) },
                        }) });
}

}
