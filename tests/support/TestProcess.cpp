/*
 * POSIX helpers for tests: temporary folders, loopback port probing, spawning and reaping child
 * processes, and reading pending signals from Linux /proc. spawnChild and runCommand run a command
 * found on PATH with both outputs appended to a log. runWatched instead runs a path with separate,
 * truncated output files and polls it against a deadline. runCommand, runWatched, stopChild and
 * childExited each reap the child once they see it end, so any later wait on that pid fails.
 */
#include "tests/support/TestProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace test_support {

// mkdtemp replaces the trailing XXXXXX in place and creates the folder with owner-only access;
// when the system temp folder cannot be found, /tmp is used.
std::filesystem::path makeTempFolder(const std::string& prefix)
{
    std::error_code error;
    auto base = std::filesystem::temp_directory_path(error);
    if (error)
        base = "/tmp";
    std::string pattern = (base / ("nv-" + prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

static sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The kernel picks the port for a bind to port 0, and the socket is closed right after, so another
// process may take that port before the caller binds it. 0 means the socket or the bind failed.
uint16_t freeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address = loopback(0);
    uint16_t port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// Makes one connection attempt and closes it; callers poll this until a server is listening.
bool loopbackAccepts(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = loopback(port);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

pid_t spawnChild(const std::vector<std::string>& argv, const std::filesystem::path& log)
{
    // The pointers alias argv's strings, so argv must outlive the spawn; the array ends in null as
    // posix_spawnp requires.
    std::vector<char*> args;
    for (auto& argument : argv)
        args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // O_APPEND lets several commands share one log without overwriting each other; stderr is then
    // made a duplicate of that stdout.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The child takes signals even when the caller blocks them for a signal-waiting thread.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0]; a nonzero result means no child exists, reported as
    // -1.
    int result = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

int runCommand(const std::vector<std::string>& argv, const std::filesystem::path& log)
{
    pid_t pid = spawnChild(argv, log);
    if (pid < 0)
        return -1;
    int status = 0;
    // EINTR from a signal restarts the wait; any other error gives -1, as does a child that was
    // killed by a signal.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An output that is not a regular file, such as /dev/full, is not read back.
static std::string readOutput(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) ? readFile(path) : std::string();
}

WatchedRun runWatched(const std::vector<std::string>& argv, const std::filesystem::path& outPath, const std::filesystem::path& errPath,
    std::function<bool(pid_t, const std::string&)> poke, std::chrono::seconds limit)
{
    std::vector<char*> args;
    for (auto& argument : argv)
        args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = -1;
    // Unlike spawnChild, posix_spawn does not search PATH, and no attributes are passed, so the
    // child inherits the caller's signal mask.
    int spawned = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    WatchedRun result;
    if (spawned != 0)
        return result;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // `ended` is cleared only when the deadline kills the child; a spawn failure returns before
    // this point with exitCode -1 and ended false.
    result.ended = true;
    while (waitpid(child, &status, WNOHANG) == 0) {
        // poke sees the whole stdout file each time; once it answers true it is replaced by an
        // empty function and never called again.
        if (poke && poke(child, readOutput(outPath)))
            poke = {};
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            waitpid(child, &status, 0);
            result.ended = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A signalled child gets 128 plus the signal, as shells report it: SIGKILL, signal 9, gives
    // 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = readOutput(outPath);
    result.err = readOutput(errPath);
    return result;
}

bool childExited(pid_t pid)
{
    int status = 0;
    // True only when this very call reaps the child; a child already reaped, or a pid that is not
    // our child, makes waitpid return -1 and so gives false.
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Whether the mask of the line "FIELD:" in a /proc status file holds `signal`.
static bool maskHolds(const std::filesystem::path& status, const std::string& field, int signal)
{
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return (std::strtoull(line.c_str() + field.size() + 1, nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

bool signalPending(pid_t pid, int signal)
{
    // ShdPnd holds signals pending for the whole process, and each thread's SigPnd under task/ is
    // checked too, since a signal can wait on one thread. A vanished process gives false, because
    // the ifstream and the directory iterator then find nothing.
    std::filesystem::path process = "/proc/" + std::to_string(pid);
    if (maskHolds(process / "status", "ShdPnd", signal))
        return true;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(process / "task", error)) {
        if (maskHolds(task.path() / "status", "SigPnd", signal))
            return true;
    }
    return false;
}

void stopChild(pid_t pid, std::chrono::milliseconds grace)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // The grace period starts after SIGTERM is sent; when it runs out, SIGKILL and a blocking wait
    // follow.
    auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t result = waitpid(pid, &status, WNOHANG);
        // ECHILD means the pid was already reaped or is no child of this process, so there is
        // nothing left to wait for.
        if (result == pid || (result < 0 && errno == ECHILD))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

std::string readFile(const std::filesystem::path& path)
{
    // Binary mode returns the bytes unchanged; a file that cannot be opened yields an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}
