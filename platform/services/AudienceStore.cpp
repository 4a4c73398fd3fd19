/*
 * Keeps each unsent hit as its own file in one directory, named from the wall-clock milliseconds
 * and a process-wide counter so that a plain sort of the names gives save order. save makes the
 * directory on demand and writes the file atomically. names lists only regular, non-hidden ".hit"
 * entries without following symlinks, and oldest and trim both work from that sorted list. read
 * rejects anything that is not a regular file or is larger than 2 MiB, and every method asserts
 * that it runs on the store's queue.
 */
#include "platform/services/AudienceStore.h"

#include "platform/core/Clock.h"
#include "platform/core/Strings.h"
#include "platform/core/ThreadCheck.h"
#include "platform/files/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace platform::services {

namespace {

// read accepts no stored file larger than this; a bigger one reads as absent.
constexpr off_t largestStoredHit = 2 * 1024 * 1024;

core::Error storeError(const std::string& what, int code)
{
    return core::Error(std::string(files::posixErrorDomain), code, what + ": " + files::systemErrorDescription(code));
}

bool isHitName(const char* name)
{
    // The length test needs at least one character before ".hit", so a file named just ".hit" is
    // skipped, as are hidden names.
    return name[0] != '.' && std::strlen(name) > 4 && core::hasSuffix(name, ".hit");
}

}

core::Result<std::string> AudienceStore::save(const std::string& query)
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    // One counter serves every store in the process and breaks ties between saves made in the same
    // millisecond.
    static std::atomic<uint64_t> sequence { 0 };
    if (::mkdir(m_directory.c_str(), 0700) != 0 && errno != EEXIST)
        return storeError("Cannot make the offline store", errno);
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(core::clock().wallNow().time_since_epoch()).count();
    char name[64];
    // Zero padding makes text order match number order; for example, millisecond 5 with sequence
    // 12 gives "0000000000005-0000000012.hit".
    std::snprintf(name, sizeof name, "%013" PRId64 "-%010" PRIu64 ".hit", int64_t(now), ++sequence);
    auto written = files::FileManager::writeAtomically(m_directory + "/" + name, query, 0600);
    if (!written)
        return core::Error(written.error().domain, written.error().code, "Cannot save the hit: " + written.error().description);
    return std::string(name);
}

std::vector<std::string> AudienceStore::names() const
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    std::vector<std::string> names;
    DIR* directory = ::opendir(m_directory.c_str());
    if (!directory)
        return names;
    while (dirent* entry = ::readdir(directory)) {
        struct stat info {};
        if (isHitName(entry->d_name) && ::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(info.st_mode))
            names.emplace_back(entry->d_name);
    }
    ::closedir(directory);
    // readdir returns entries in no set order, so sorting is what makes the first name the oldest.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> AudienceStore::oldest() const
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    auto all = names();
    if (all.empty())
        return std::nullopt;
    return all.front();
}

std::optional<std::string> AudienceStore::read(const std::string& name) const
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    std::string path = m_directory + "/" + name;
    // O_NOFOLLOW refuses a symlink and O_NONBLOCK keeps open from waiting on a FIFO; the fstat
    // check below then drops anything that is not a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > largestStoredHit) {
        ::close(fd);
        return std::nullopt;
    }
    std::string contents(size_t(info.st_size), '\0');
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t got = ::read(fd, contents.data() + done, contents.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file or an error other than EINTR stops the loop early.
        if (got <= 0)
            break;
        done += size_t(got);
    }
    ::close(fd);
    // A file that shrank between fstat and read comes back shorter, without trailing zero bytes.
    contents.resize(done);
    return contents;
}

void AudienceStore::remove(const std::string& name)
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    std::string path = m_directory + "/" + name;
    ::unlink(path.c_str());
}

size_t AudienceStore::trim(size_t capacity)
{
    NV_ASSERT_ON_QUEUE(*m_queue);
    auto all = names();
    size_t dropped = 0;
    // Written as i + capacity < size so nothing underflows when capacity exceeds the count; 1005
    // names with capacity 1000 remove indices 0 to 4, the oldest five.
    for (size_t i = 0; i + capacity < all.size(); ++i) {
        remove(all[i]);
        ++dropped;
    }
    return dropped;
}

}
