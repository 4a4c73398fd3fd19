/*
 * Keeps the app's home and resource folders in one process-wide, mutex-guarded State that setUp
 * writes and every accessor reads. setUp makes the home path absolute, strips trailing slashes and
 * creates home and its standard subfolders. It publishes the paths only after all of these exist.
 * The folder getters append fixed subpaths to the stored home, so before setUp they yield paths
 * rooted at / such as /Documents. appGroupDir checks a group name against a list file in the
 * resource folder and creates that group's folder on demand.
 */
#include "platform/files/Container.h"

#include "platform/core/Strings.h"
#include "platform/files/FileManager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {

namespace {

struct State {
    std::mutex mutex;
    std::string home;
    std::string resourceDir;
};

State& state()
{
    // The State is allocated once and never deleted, so it stays usable during static destruction
    // at exit.
    static State* s = new State;
    return *s;
}

core::Error posixError(int code, const std::string& what)
{
    // The error carries the POSIX domain and errno, with strerror's text appended to the
    // description of the action.
    return core::Error("NSPOSIXErrorDomain", code, what + ": " + std::strerror(code));
}

std::string absolute(const std::string& path)
{
    // Empty and absolute paths pass unchanged. Any other path is joined to the current directory;
    // if getcwd fails, the result is "/" + path.
    if (path.empty() || path.front() == '/')
        return path;
    std::string cwd;
    if (char* c = ::getcwd(nullptr, 0)) {
        cwd = c;
        std::free(c);
    }
    return cwd + "/" + path;
}

// Makes `path` and its missing parents; an existing folder is fine.
core::Status makeFolders(const std::string& path, mode_t mode)
{
    if (path.empty())
        return {};
    // Each prefix that ends at a slash is made in turn, then the whole path: for /a/b that is /a,
    // then /a/b. Starting at 1 means a leading slash never yields an empty prefix.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), mode) != 0) {
            int code = errno;
            struct stat st;
            // An EEXIST on something that is not a folder is reported as ENOTDIR; any other mkdir
            // failure keeps its own errno.
            if (code != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return posixError(code == EEXIST ? ENOTDIR : code, "cannot make folder " + part);
        }
    }
    return {};
}

std::string homeOrEmpty()
{
    std::lock_guard lock(state().mutex);
    return state().home;
}

bool isSafeName(const std::string& name)
{
    // A group must be exactly one path component, so it cannot climb out of AppGroups or name a
    // nested folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

}

core::Status Container::setUp(const std::string& home, const std::string& resourceDir)
{
    // A NUL would silently cut the path short at the C API.
    if (home.empty() || home.find('\0') != std::string::npos)
        return core::Error("NSPOSIXErrorDomain", EINVAL, "invalid home folder");
    std::string root = absolute(home);
    // Trailing slashes are dropped but a lone / is kept, so the subfolder paths below never
    // contain //.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (auto status = makeFolders(root, 0700); !status)
        return status;
    // A fresh home is private; an existing one keeps the mode its owner gave it.
    for (const char* sub : { "/Documents", "/Library/Caches", "/Library/Application Support", "/Library/Preferences", "/tmp" }) {
        if (auto status = makeFolders(root + sub, 0700); !status)
            return status;
    }
    // A setUp that fails above returns before this point and leaves any earlier home and resource
    // folder in place.
    std::lock_guard lock(state().mutex);
    state().home = root;
    state().resourceDir = absolute(resourceDir);
    return {};
}

std::string Container::defaultHome()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME is honoured; a relative or empty one falls back to HOME.
    if (xdg && *xdg == '/')
        return std::string(xdg) + "/nuvarel";
    const char* home = std::getenv("HOME");
    // Without HOME the result starts at /.local/share.
    return std::string(home && *home ? home : "") + "/.local/share/nuvarel";
}

std::string Container::home() { return homeOrEmpty(); }

std::string Container::resourceDir()
{
    std::lock_guard lock(state().mutex);
    return state().resourceDir;
}

std::string Container::documentsDir() { return homeOrEmpty() + "/Documents"; }
std::string Container::cachesDir() { return homeOrEmpty() + "/Library/Caches"; }
std::string Container::applicationSupportDir() { return homeOrEmpty() + "/Library/Application Support"; }
std::string Container::preferencesDir() { return homeOrEmpty() + "/Library/Preferences"; }
std::string Container::tmpDir() { return homeOrEmpty() + "/tmp"; }
std::string Container::photoLibraryDir() { return homeOrEmpty() + "/PhotoLibrary"; }

std::optional<std::string> Container::appGroupDir(const std::string& group)
{
    if (!isSafeName(group))
        return std::nullopt;
    auto list = FileManager::readContents(resourceDir() + "/app-groups.txt");
    bool listed = false;
    // Surrounding whitespace on each line is ignored before comparing. A missing or unreadable
    // list allows no group.
    for (const auto& line : list ? core::split(*list, '\n') : std::vector<std::string> {})
        listed = listed || core::trimWhitespace(line) == group;
    if (!listed)
        return std::nullopt;
    std::string home = homeOrEmpty();
    if (home.empty())
        return std::nullopt;
    std::string dir = home + "/AppGroups/" + group;
    // The folder is made on every call; makeFolders accepts an existing folder, so repeated calls
    // return the same path.
    if (!makeFolders(dir, 0700))
        return std::nullopt;
    return dir;
}

}
