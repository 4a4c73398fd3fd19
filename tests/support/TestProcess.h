#pragma once

// Small process and socket helpers for the test servers.

#include "tests/support/Waits.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

// A fresh folder under the system temp folder, "nv-PREFIX-XXXXXX"; empty path on failure.
std::filesystem::path makeTempFolder(const std::string& prefix);
// A port on 127.0.0.1 that was free a moment ago (bound to 0, read back, closed).
uint16_t freeLoopbackPort();
// True once a TCP connection to 127.0.0.1:port succeeds.
bool loopbackAccepts(uint16_t port);
// Starts argv[0] (searched in PATH) with stdout and stderr appended to `log`; -1 on failure.
pid_t spawnChild(const std::vector<std::string>& argv, const std::filesystem::path& log);
// Runs a command to its end; its exit status, or -1 when it could not run.
int runCommand(const std::vector<std::string>& argv, const std::filesystem::path& log);
// SIGTERM, waits up to `grace`, then SIGKILL; always reaps.
void stopChild(pid_t, std::chrono::milliseconds grace = std::chrono::seconds(5));
// True when the child already exited (reaped then).
bool childExited(pid_t);
// True while `signal`, sent to the process, waits to be taken by it or by one of its
// threads (from /proc); false once taken or when the process is gone.
bool signalPending(pid_t, int signal);
std::string readFile(const std::filesystem::path&);

// The end of a watched run: the exit status (128 + the signal for a signalled child, -1 when
// it could not start), whether it ended by itself within the limit, and its two outputs.
struct WatchedRun {
    int exitCode { -1 };
    // The signal that killed the child, 0 when it exited by itself.
    int signal { 0 };
    bool ended { false };
    std::string out;
    std::string err;
};
// Runs argv (argv[0] a path) with stdin from /dev/null and stdout and stderr written to the
// two files (an output that is not a regular file, such as /dev/full, reads back empty).
// While it runs, `poke(pid, stdout so far)` is called every few milliseconds until it
// answers true; past `limit` the child is killed.
WatchedRun runWatched(const std::vector<std::string>& argv, const std::filesystem::path& outPath, const std::filesystem::path& errPath,
    std::function<bool(pid_t, const std::string&)> poke = {}, std::chrono::seconds limit = kHangCap);

}
