/*
 * Names, notes and sweeps part files. begin builds TARGET.part-PID-N from a per-process counter
 * and links a journal entry "PID-N" to it; end finds that entry again from the part file's own
 * name; sweepStale removes what ended processes left. The parsers decimal, processOfEntry and
 * entryOfPartName define a valid entry, so begin's names, end's lookups and both sweeps agree on
 * one form. hasEnded never counts this process as ended, so its own part files survive any sweep.
 */
#include "filetransfer/HaulixPartFiles.h"

#include "filetransfer/HaulixFS.h"

#include "platform/files/Container.h"
#include "platform/files/FileManager.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace nv::HaulixPartFiles {

namespace files = platform::files;

namespace {

constexpr std::string_view kMarker = ".part-";

// Atomic, so threads that begin part files at the same time still get distinct N values within one
// process.
std::atomic<uint64_t> nextPartNumber { 1 };

std::string journalDir()
{
    return files::Container::applicationSupportDir() + "/Haulix/parts";
}

// Accepts only a whole run of decimal digits that fits uint64_t: "", "12a" and an overflowing run
// all give none, and from_chars takes no sign or spaces.
std::optional<uint64_t> decimal(std::string_view text)
{
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "PID-N" of plain decimal digits; the process id.
std::optional<pid_t> processOfEntry(std::string_view entry)
{
    // The first dash splits the entry, so "12-3-4" fails because its second half "3-4" is not
    // decimal.
    auto dash = entry.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto pid = decimal(entry.substr(0, dash));
    // A pid of 0 or one beyond pid_t's range is refused: 0 would name no single process for kill.
    if (!pid || !decimal(entry.substr(dash + 1)) || *pid == 0 || *pid > uint64_t(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    return static_cast<pid_t>(*pid);
}

// The "PID-N" that ends a part file's name, when it is one.
std::optional<std::string> entryOfPartName(std::string_view name)
{
    // The last marker counts, so "a.part-1-2.part-34-5" gives "34-5"; a name that is only the
    // marker (at 0) names no target and is refused.
    auto at = name.rfind(kMarker);
    if (at == std::string_view::npos || at == 0)
        return std::nullopt;
    auto entry = name.substr(at + kMarker.size());
    if (!processOfEntry(entry))
        return std::nullopt;
    return std::string(entry);
}

// This process is never ended, even though kill would succeed for it anyway.
bool hasEnded(pid_t pid)
{
    if (pid == ::getpid())
        return false;
    // Only ESRCH means the process is gone; a failure for lack of permission (EPERM) leaves the
    // process counted as running.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool isRegularFile(const std::string& path)
{
    // lstat, not stat: a symbolic link standing where a part file should be is not a regular file
    // and is never followed or removed.
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Entries of running processes are kept. For ended ones the part file is removed only if it checks
// out, but the entry itself is dropped either way.
void sweepJournal()
{
    auto folder = journalDir();
    auto entries = files::FileManager::contentsOfDirectory(folder);
    if (!entries)
        return;
    for (const auto& entry : *entries) {
        auto pid = processOfEntry(entry);
        if (!pid || !hasEnded(*pid))
            continue;
        auto link = folder + "/" + entry;
        // A link target that fills the whole 4096-byte buffer may have been cut short, so only a
        // shorter result is trusted.
        std::string target(4096, '\0');
        auto length = ::readlink(link.c_str(), target.data(), target.size());
        if (length > 0 && size_t(length) < target.size()) {
            target.resize(size_t(length));
            auto name = files::FileManager::lastPathComponent(target);
            // The target must end in the very marker of this entry: an entry "7-3" whose link
            // points at a file named "x.part-7-4", or at a directory, leaves that file alone.
            if (entryOfPartName(name) == entry && isRegularFile(target))
                ::unlink(target.c_str());
        }
        ::unlink(link.c_str());
    }
}

void sweepTemporaryFolder()
{
    auto folder = HaulixFS::getDocumentDir() + "/Haulix_tmp";
    auto names = files::FileManager::contentsOfDirectory(folder);
    if (!names)
        return;
    for (const auto& name : *names) {
        auto entry = entryOfPartName(name);
        // entryOfPartName has already checked the entry, so dereferencing processOfEntry's result
        // cannot fail here.
        if (!entry || !hasEnded(*processOfEntry(*entry)))
            continue;
        auto path = folder + "/" + name;
        if (isRegularFile(path))
            ::unlink(path.c_str());
    }
}

}

std::string begin(const std::string& target)
{
    // Example: pid 812 on its third call gives entry "812-3" and part "TARGET.part-812-3".
    auto entry = std::to_string(::getpid()) + "-" + std::to_string(nextPartNumber++);
    auto part = target + std::string(kMarker) + entry;
    auto folder = journalDir();
    // The entry links to the part file, not the reverse. Only a missing folder (ENOENT) leads to
    // creating it and one retry; any other failure just leaves the part file without a note.
    if (::symlink(part.c_str(), (folder + "/" + entry).c_str()) != 0 && errno == ENOENT) {
        if (files::FileManager::createDirectory(folder, true))
            (void)::symlink(part.c_str(), (folder + "/" + entry).c_str());
    }
    return part;
}

void end(const std::string& partPath)
{
    // A path without a valid ".part-PID-N" ending has no entry, so nothing is unlinked.
    if (auto entry = entryOfPartName(files::FileManager::lastPathComponent(partPath)))
        ::unlink((journalDir() + "/" + *entry).c_str());
}

void sweepStale()
{
    static std::mutex mutex;
    static std::set<std::string> sweptHomes;
    {
        std::lock_guard lock(mutex);
        // The home is recorded before sweeping, and outside the lock, so a second call for the
        // same home returns at once even while the first is still sweeping.
        if (!sweptHomes.insert(files::Container::home()).second)
            return;
    }
    sweepJournal();
    sweepTemporaryFolder();
}

}
