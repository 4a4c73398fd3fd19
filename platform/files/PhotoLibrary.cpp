/*
 * Turns "assets-library" URLs into files in the container's photo-library folder and serves them
 * as PhotoAsset objects. Each lookup is answered asynchronously on the main queue. The answer is
 * either an open asset, null when the URL or file is unusable, or a test failure set through
 * setLookupFailure. That failure is shared process-wide under a mutex and captured when each
 * lookup is made.
 */
#include "platform/files/PhotoLibrary.h"

#include "platform/core/Queue.h"
#include "platform/files/Container.h"
#include "platform/core/CallJournal.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {

namespace {

std::mutex g_failureMutex;
std::optional<core::Error> g_failure;

// An empty string is rejected, so an empty extension or ID fails the parse.
bool allOf(const std::string& s, bool (*accept)(char))
{
    if (s.empty())
        return false;
    for (char c : s) {
        if (!accept(c))
            return false;
    }
    return true;
}

// ASCII ranges only, unaffected by the locale as isalnum would be.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isIdChar(char c) { return isAlnum(c) || c == '-'; }

// "assets-library://asset/asset.EXT?id=ID&ext=EXT" → "ID.EXT"; none for anything else.
std::optional<std::string> assetFileName(const std::string& url)
{
    static const std::string prefix = "assets-library://asset/asset.";
    if (url.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::string rest = url.substr(prefix.size());
    size_t query = rest.find("?id=");
    if (query == std::string::npos)
        return std::nullopt;
    std::string ext = rest.substr(0, query);
    rest = rest.substr(query + 4);
    size_t amp = rest.find("&ext=");
    if (amp == std::string::npos)
        return std::nullopt;
    std::string id = rest.substr(0, amp);
    std::string ext2 = rest.substr(amp + 5);
    // Everything after "&ext=" must equal ext exactly, so extra parameters are refused. Limiting
    // the ID to letters, digits and "-" keeps "/" and "." out, so the joined path stays directly
    // in the photo-library folder.
    if (!allOf(ext, isAlnum) || ext != ext2 || !allOf(id, isIdChar))
        return std::nullopt;
    return id + "." + ext;
}

// Owns the descriptor it is given and closes it when destroyed; the size is the one measured at
// open.
class FileAsset final : public PhotoAsset {
public:
    FileAsset(int fd, int64_t size, std::string path) : m_fd(fd), m_size(size), m_path(std::move(path)) { }
    ~FileAsset() override { ::close(m_fd); }

    int64_t size() const override { return m_size; }

    // pread leaves the file position alone. It returns fewer bytes near the end and 0 past it;
    // only EINTR is retried.
    core::Result<size_t> getBytes(char* buffer, int64_t offset, size_t length) const override
    {
        if (offset < 0)
            return core::Error("NSPOSIXErrorDomain", EINVAL, std::strerror(EINVAL));
        for (;;) {
            ssize_t n = ::pread(m_fd, buffer, length, offset);
            if (n >= 0)
                return static_cast<size_t>(n);
            if (errno != EINTR)
                return core::Error("NSPOSIXErrorDomain", errno, std::strerror(errno));
        }
    }

    core::Value::Map metadata() const override
    {
        int width = 0;
        int height = 0;
        // Reads the image header by path, not by descriptor, so the file now at the path is
        // measured. Unrecognised images or non-positive sizes give an empty map.
        if (!gdk_pixbuf_get_file_info(m_path.c_str(), &width, &height) || width <= 0 || height <= 0)
            return {};
        return { { "PixelWidth", core::Value(width) }, { "PixelHeight", core::Value(height) } };
    }

private:
    int m_fd;
    int64_t m_size;
    std::string m_path;
};

std::shared_ptr<PhotoAsset> openAsset(const std::string& url)
{
    auto name = assetFileName(url);
    if (!name)
        return nullptr;
    std::string path = Container::photoLibraryDir() + "/" + *name;
    // Every failure (bad URL, missing file, FIFO, folder) becomes the same null result.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // Reads block normally from here on; O_NONBLOCK only kept a FIFO from hanging the open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_shared<FileAsset>(fd, static_cast<int64_t>(st.st_size), path);
}

}

void PhotoLibrary::assetForURL(const std::string& url, std::function<void(std::shared_ptr<PhotoAsset>)> result,
    std::function<void(core::Error)> failure)
{
    platform::core::CallJournal::shared().record("PhotoLibrary.assetForURL " + url);
    std::optional<core::Error> forcedFailure;
    {
        std::lock_guard lock(g_failureMutex);
        // The failure is copied under the lock, so a later setLookupFailure does not change this
        // pending lookup.
        forcedFailure = g_failure;
    }
    // Always posted, even on the main thread, so the answer comes after this call returned.
    core::mainQueue()->async([url, result = std::move(result), failure = std::move(failure), forcedFailure]() {
        // With a forced failure, result is never called; otherwise result always runs, with null
        // when the asset cannot be opened, and failure is never called.
        if (forcedFailure) {
            if (failure)
                failure(*forcedFailure);
            return;
        }
        auto asset = openAsset(url);
        if (result)
            result(std::move(asset));
    });
}

void PhotoLibrary::setLookupFailure(std::optional<core::Error> error)
{
    std::lock_guard lock(g_failureMutex);
    // Passing nullopt clears the forced failure for lookups made afterwards.
    g_failure = std::move(error);
}

}
