#pragma once

// What the benchmarks share: timing and medians, a signal for a waiting benchmark thread,
// the resident-set watch, their folders and running the outside tools they compare with,
// and the clean-up of both when a signal ends the benchmark.

#include "platform/files/Container.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
inline double millisecondsSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The middle sample, or the mean of the two middle ones; 0 without samples.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The sample below which the fraction P of them lie; 0 without samples.
inline double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// Raised by whatever finishes (a module method, a queue task, an event sink), waited on by
// the benchmark thread. Each wait() takes one raise: it returns at once for a raise not yet
// waited for, else blocks until the next one. Any thread may raise; one thread waits.
class Signal {
public:
    void raise(double value = 0)
    {
        std::lock_guard lock(m_mutex);
        m_value = value;
        ++m_raised;
        m_condition.notify_all();
    }
    // The value of the latest raise.
    double wait()
    {
        std::unique_lock lock(m_mutex);
        ++m_taken;
        m_condition.wait(lock, [&] { return m_raised >= m_taken; });
        return m_value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    uint64_t m_raised { 0 };
    uint64_t m_taken { 0 };
    double m_value { 0 };
};

// The largest resident set seen while it runs, sampled every 5 ms from /proc.
class ResidentSetWatch {
public:
    ResidentSetWatch() : m_start(current()), m_peak(m_start)
    {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                m_peak = std::max(m_peak.load(), current());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~ResidentSetWatch() { stop(); }
    ResidentSetWatch(const ResidentSetWatch&) = delete;
    ResidentSetWatch& operator=(const ResidentSetWatch&) = delete;

    // Growth over the start, in bytes.
    long long stop()
    {
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
            m_peak = std::max(m_peak.load(), current());
        }
        return m_peak.load() - m_start;
    }
    long long peak() const { return m_peak.load(); }

    static long long current()
    {
        long long pages = 0, resident = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%lld %lld", &pages, &resident) != 2)
                resident = 0;
            std::fclose(statm);
        }
        return resident * ::sysconf(_SC_PAGESIZE);
    }

private:
    long long m_start;
    std::atomic<long long> m_peak;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// What a signal leaves behind unless someone removes it: the temporary folders and the
// child processes still running.
namespace detail {
struct Leftovers {
    std::mutex mutex;
    std::vector<std::filesystem::path> folders;
    std::vector<pid_t> children;
};
inline Leftovers& leftovers()
{
    static Leftovers instance;
    return instance;
}
}

// The folder is removed when SIGINT, SIGTERM or SIGHUP ends the benchmark.
inline void removeOnSignal(const std::filesystem::path& folder)
{
    auto& left = detail::leftovers();
    std::lock_guard lock(left.mutex);
    left.folders.push_back(folder);
}

// The child is stopped (SIGTERM, SIGKILL after 5 s) when a signal ends the benchmark, until
// reapChild reaps it.
inline void stopOnSignal(pid_t pid)
{
    auto& left = detail::leftovers();
    std::lock_guard lock(left.mutex);
    left.children.push_back(pid);
}

// For a child someone else reaps (a fixture that stops its own server): call it before the
// reap, so that the list never holds a process id already reaped.
inline void forgetChild(pid_t pid)
{
    auto& left = detail::leftovers();
    std::lock_guard lock(left.mutex);
    std::erase(left.children, pid);
}

// Reaps the child once it has ended, if it has (or waits for that when WAIT), and takes it
// off the list in the same step: a signal arriving meanwhile never sends SIGTERM to a
// process id that was already reaped and may belong to another process by then. True when
// reaped; its wait status in STATUS.
inline bool reapChild(pid_t pid, int& status, bool wait)
{
    siginfo_t info {};
    int flags = WEXITED | WNOWAIT | (wait ? 0 : WNOHANG);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) < 0) {
        if (errno != EINTR)
            return false;
    }
    if (info.si_pid != pid)
        return false;
    auto& left = detail::leftovers();
    std::lock_guard lock(left.mutex);
    std::erase(left.children, pid);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return true;
}

// To be called first in main, before any thread starts: SIGINT, SIGTERM and SIGHUP are
// blocked in every thread (threads inherit the mask) and taken by one waiting thread, which
// stops the children, removes the folders with ordinary code and exits with 128 + the signal.
inline void cleanUpOnSignals()
{
    static sigset_t signals;
    sigemptyset(&signals);
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([] {
        int received = 0;
        while (sigwait(&signals, &received) != 0) { }
        auto& left = detail::leftovers();
        left.mutex.lock(); // kept until the exit: nothing is added meanwhile
        for (pid_t pid : left.children)
            ::kill(pid, SIGTERM);
        for (pid_t pid : left.children) {
            int status = 0;
            int polls = 0;
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                if (++polls == 500)
                    ::kill(pid, SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        for (auto& folder : left.folders) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        ::_exit(128 + received);
    }).detach();
}

// A fresh folder PREFIX-XXXXXX in PARENT, by default the system's temporary folder, removed
// on a signal too; an empty path, said on stderr, when it cannot be made.
inline std::filesystem::path makeTemporaryFolder(const std::string& prefix, std::filesystem::path parent = {})
{
    std::error_code error;
    if (parent.empty())
        parent = std::filesystem::temp_directory_path(error);
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (error || !::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "cannot make a folder %s\n", pattern.c_str());
        return {};
    }
    removeOnSignal(pattern);
    return pattern;
}

// Sets the app's container up in ROOT: its home in "home", its resource folder in
// "resources". False, said on stderr, when it cannot.
inline bool setUpBenchHome(const std::filesystem::path& root)
{
    std::error_code error;
    std::filesystem::create_directories(root / "resources", error);
    auto status = platform::files::Container::setUp((root / "home").string(), (root / "resources").string());
    if (!status)
        std::fprintf(stderr, "container: %s\n", status.error().description.c_str());
    return bool(status);
}

// Starts a program with its input from /dev/null and its output and errors to the given
// files (/dev/null for none), in DIRECTORY when one is given; stopped on a signal until
// waitForProgram reaps it. The process id, or -errno when it could not start.
inline pid_t startProgram(std::vector<std::string> arguments, const std::string& out = "/dev/null",
    const std::string& err = "/dev/null", const std::string& directory = {})
{
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // The program gets the signals this process blocks for its waiting thread.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int spawned = 0;
    {
        // Held so that a signal between the start and the entry cannot miss the child.
        auto& left = detail::leftovers();
        std::lock_guard lock(left.mutex);
        spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        if (spawned == 0)
            left.children.push_back(pid);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -spawned;
}

// Waits for a program startProgram started to end; its wait status.
inline int waitForProgram(pid_t pid)
{
    int status = 0;
    reapChild(pid, status, true);
    return status;
}

// Runs an outside program, such as the tool a benchmark compares with, in DIRECTORY when
// one is given, with its output discarded. False when it could not run or did not exit
// with 0.
inline bool runQuietly(std::vector<std::string> arguments, const std::string& directory = {})
{
    pid_t pid = startProgram(std::move(arguments), "/dev/null", "/dev/null", directory);
    if (pid < 0)
        return false;
    int status = waitForProgram(pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}
