// How often an idle app wakes up: starts build/bin/nuvarel headless with a bundle that shows
// its root view and sets no timer, waits for the script's line that the root is shown and
// then a few seconds more for start-up to settle, and samples the context switches
// (voluntary + nonvoluntary, /proc/PID/task/TID/status) of every thread of the app twice,
// SECONDS apart. Each switch is counted as a wake-up.
//
//     idle_wakeups [--app PATH] [--seconds S (10)] [--settle S (3)] [--goal N (20)] [--check]
//                  [--without-network] [--in-wait] [--bundle FILE [--ready TEXT]] [--keep]
//                  [-- APP-ARGUMENTS...]
//
// --bundle runs another bundle; the wait for settling starts at its first line holding TEXT
// (by default its first line on stdout).
// --in-wait measures the app inside a timeline's `wait` step instead of its plain run loop.
// Prints each thread, each thread name, the total without the network thread and its share
// apart (its wait is worked on on its own), and the total. With --check the exit status is 1
// when the total is over the goal (without the network thread's share: --without-network).
// The network thread is the thread named "nv.net".
// Threads born during the window count all their switches ("+"), threads that ended are
// listed ("-") without a count.

#include "bench/BenchOptions.h"
#include "bench/BenchSupport.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A root view with one coloured view in it; nothing else runs after the top level.
const char* const idleBundle = R"JS(
AppRegistry.registerComponent('nuvarelAppV4', function (rootTag) {
    var box = UIManager.createView('RavorezIvidadView', { color: '#336699', frame: { x: 20, y: 40, width: 200, height: 100 } });
    UIManager.setChildren(rootTag, [box]);
    console.log('idle: root shown');
});
)JS";

struct Options {
    std::string app;
    std::string bundle;
    std::string ready { "idle: root shown" };
    double seconds { 10 };
    double settle { 3 };
    long goal { 20 };
    bool check { false };
    bool keep { false };
    bool withoutNetwork { false };
    bool inWait { false };
    std::vector<std::string> appArguments;
};

struct ThreadSample {
    std::string name;
    long switches { 0 };
};

using Sample = std::map<int, ThreadSample>;

std::string readText(const fs::path& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

long fieldOf(const std::string& status, const char* key)
{
    auto at = status.find(key);
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(key));
}

Sample sample(pid_t pid)
{
    Sample threads;
    std::error_code error;
    for (auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        int tid = std::atoi(entry.path().filename().c_str());
        std::string status = readText(entry.path() / "status");
        if (status.empty())
            continue;
        std::string name = readText(entry.path() / "comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        threads[tid] = { name, fieldOf(status, "\nvoluntary_ctxt_switches:") + fieldOf(status, "\nnonvoluntary_ctxt_switches:") };
    }
    return threads;
}

std::optional<int> networkThread(const Sample& threads)
{
    for (auto& [tid, thread] : threads) {
        if (thread.name == "nv.net")
            return tid;
    }
    return std::nullopt;
}

void parse(int argc, char** argv, Options& options)
{
    options.app = (fs::canonical("/proc/self/exe").parent_path() / "nuvarel").string();
    bool readyGiven = false;
    bench::CommandLine("idle_wakeups", "Counts the wake-ups of every thread of the idle app, started on a fresh home.")
        .text("--app", "PATH", options.app, "the app (nuvarel beside this program)")
        .number("--seconds", "S", options.seconds, "the measured window (10)", 0.001, 1e6)
        .number("--settle", "S", options.settle, "the wait after the ready line (3)", 0.0, 1e6)
        .number("--goal", "N", options.goal, "the most wake-ups --check accepts (20)", 0L, 1000000000L)
        .flag("--check", options.check, "exit status 1 when the total is over the goal")
        .flag("--without-network", options.withoutNetwork, "--check leaves the network thread out")
        .flag("--in-wait", options.inWait, "measure inside a timeline's wait step")
        .value("--bundle", "FILE", [&](std::string_view value) {
            options.bundle = value;
            if (!readyGiven)
                options.ready = "\n";
            return !value.empty();
        }, "run this bundle instead of the idle one")
        .value("--ready", "TEXT", [&](std::string_view value) {
            options.ready = value;
            readyGiven = true;
            return true;
        }, "the output that starts the settling (\"idle: root shown\"; with --bundle its first line)")
        .flag("--keep", options.keep, "keep the temporary folder")
        .rest("APP-ARGUMENTS...", options.appArguments, "passed to the app")
        .parse(argc, argv);
}

}

int main(int argc, char** argv)
{
    Options options;
    parse(argc, argv, options);
    bench::cleanUpOnSignals();
    fs::path directory = bench::makeTemporaryFolder("nv-idle");
    if (directory.empty())
        return 2;
    fs::path bundle = options.bundle.empty() ? directory / "idle.jsbundle" : fs::path(options.bundle);
    if (options.bundle.empty())
        std::ofstream(bundle) << idleBundle;
    fs::path out = directory / "stdout.txt", err = directory / "stderr.txt";

    // --run-for only as a net for a driver that dies; the run is ended by SIGTERM.
    std::vector<std::string> arguments = { options.app, "--bundle", bundle.string(), "--home", (directory / "home").string(),
        "--run-for", std::to_string(int(options.settle + options.seconds + 300)) };
    if (options.inWait) {
        std::ofstream(directory / "timeline.txt") << "wait " << int(options.settle + options.seconds + 300) << "\n";
        arguments.push_back("--timeline");
        arguments.push_back((directory / "timeline.txt").string());
    }
    arguments.insert(arguments.end(), options.appArguments.begin(), options.appArguments.end());
    pid_t pid = bench::startProgram(arguments, out.string(), err.string());
    if (pid < 0) {
        std::fprintf(stderr, "idle_wakeups: cannot start %s: %s\n", options.app.c_str(), std::strerror(-pid));
        return 2;
    }

    auto end = [&](int code) {
        if (pid > 0) {
            kill(pid, SIGTERM);
            bench::waitForProgram(pid);
        }
        if (!options.keep)
            fs::remove_all(directory);
        else
            std::printf("kept %s\n", directory.c_str());
        return code;
    };

    // One cap, for an app that never gets there.
    auto cap = std::chrono::steady_clock::now() + 120s;
    while (readText(out).find(options.ready) == std::string::npos) {
        int status = 0;
        if (bench::reapChild(pid, status, false)) {
            pid = 0;
            std::fprintf(stderr, "idle_wakeups: the app ended before showing its root:\n%s", readText(err).c_str());
            return end(2);
        }
        if (std::chrono::steady_clock::now() > cap) {
            std::fprintf(stderr, "idle_wakeups: no \"%s\" line after 120 s\n", options.ready.c_str());
            return end(2);
        }
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options.settle));
    Sample before = sample(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    Sample after = sample(pid);

    auto network = networkThread(after);
    long total = 0, networkShare = 0;
    struct Named {
        long wakeups { 0 };
        int threads { 0 };
    };
    std::map<std::string, Named> byName;
    std::printf("per thread (wake-ups in %.0f s after %.0f s of settling):\n", options.seconds, options.settle);
    for (auto& [tid, thread] : after) {
        auto earlier = before.find(tid);
        bool born = earlier == before.end();
        long wakeups = thread.switches - (born ? 0 : earlier->second.switches);
        std::string name = thread.name;
        if (network && tid == *network) {
            networkShare = wakeups;
            name += " (network thread)";
        } else {
            total += wakeups;
        }
        byName[name].wakeups += wakeups;
        ++byName[name].threads;
        std::printf("  %7d %-32s %6ld%s\n", tid, name.c_str(), wakeups, born ? " +" : "");
    }
    for (auto& [tid, thread] : before) {
        if (!after.contains(tid))
            std::printf("  %7d %-32s  ended -\n", tid, thread.name.c_str());
    }
    std::vector<std::pair<std::string, Named>> sorted(byName.begin(), byName.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.second.wakeups > b.second.wakeups; });
    std::printf("by name:\n");
    for (auto& [name, named] : sorted)
        std::printf("  %-32s %3d thread%s %6ld\n", name.c_str(), named.threads, named.threads == 1 ? " " : "s", named.wakeups);
    std::printf("threads: %zu\n", after.size());
    std::printf("network thread: %s, %ld wake-ups\n", network ? std::to_string(*network).c_str() : "not found", networkShare);
    std::printf("total without the network thread: %ld wake-ups in %.0f s\n", total, options.seconds);
    std::printf("total: %ld wake-ups in %.0f s (goal: at most %ld)\n", total + networkShare, options.seconds, options.goal);
    long checked = options.withoutNetwork ? total : total + networkShare;
    return end(options.check && checked > options.goal ? 1 : 0);
}
