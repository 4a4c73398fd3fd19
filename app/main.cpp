// The nuvarel app: runs a script bundle in the script runtime on the main run loop.

#include "platform/core/Clock.h"
#include "platform/core/Queue.h"
#include "platform/runtime/Bridge.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

using namespace platform;

struct Options {
    std::string bundle;
    double runFor { -1 };
};

void usage(std::FILE* out)
{
    std::fputs("usage: nuvarel [--bundle FILE] [--run-for SECONDS]\n"
               "  --bundle FILE       the script bundle to run (default: main.jsbundle next to the app)\n"
               "  --run-for SECONDS   end the run after that long (default: until stopped; Ctrl-C ends it)\n",
        out);
}

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (argument == "--help" || argument == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (argument == "--bundle") {
            auto* file = value();
            if (!file) {
                std::fprintf(stderr, "nuvarel: --bundle needs a file\n");
                return false;
            }
            options.bundle = file;
        } else if (argument == "--run-for") {
            auto* text = value();
            char* end = nullptr;
            double seconds = text ? std::strtod(text, &end) : -1;
            if (!text || *end || !(seconds >= 0) || seconds > 1e9) {
                std::fprintf(stderr, "nuvarel: --run-for needs a number of seconds\n");
                return false;
            }
            options.runFor = seconds;
        } else {
            std::fprintf(stderr, "nuvarel: unknown option %s\n", argument.c_str());
            return false;
        }
    }
    return true;
}

std::string defaultBundle()
{
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return "main.jsbundle";
    return (executable.parent_path() / "main.jsbundle").string();
}

class AppBridgeDelegate final : public runtime::BridgeDelegate {
public:
    explicit AppBridgeDelegate(std::string bundle) : m_bundle(std::move(bundle)) { }
    std::string sourceURLForBridge(runtime::Bridge&) override { return m_bundle; }
    void bridgeDidFailLoading(runtime::Bridge&, const core::Error& error) override
    {
        std::fprintf(stderr, "nuvarel: the bundle %s could not run: %s\n", m_bundle.c_str(), error.description.c_str());
        failed = true;
        core::MainRunLoop::stop();
    }
    std::atomic<bool> failed { false };

private:
    std::string m_bundle;
};

}

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        usage(stderr);
        return 2;
    }
    if (options.bundle.empty())
        options.bundle = defaultBundle();

    // Ctrl-C and SIGTERM are taken by a thread of their own, so that stopping the run loop
    // never happens inside a signal handler. Blocked before any other thread starts, so
    // every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread([stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        core::MainRunLoop::stop();
    }).detach();

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    core::MainRunLoop::bindToCurrentThread();

    auto delegate = std::make_shared<AppBridgeDelegate>(options.bundle);
    auto bridge = runtime::Bridge::create(delegate);
    if (options.runFor >= 0)
        core::mainQueue()->asyncAfter(core::seconds(options.runFor), [] { core::MainRunLoop::stop(); });
    core::MainRunLoop::run();
    bridge->invalidate();
    return delegate->failed ? 1 : 0;
}
