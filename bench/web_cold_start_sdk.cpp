// The engagement SDK's cold start: from main() (and from the first sharedSDK) to the load-
// finished notice with the built-in bundle, in a fresh process with a fresh home. Nothing
// listens at the bundle origin, so the download check fails at once, as offline.
//
//   web_cold_start_sdk [--home FOLDER] [HOME]

#include "bench/BenchOptions.h"
#include "bench/BenchSupport.h"
#include "engagement/QoSDK.h"
#include "engagement/QoSDKDownloader.h"
#include "platform/core/Queue.h"
#include "platform/files/Container.h"
#include "platform/ui/Screen.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace bench;

int main(int argc, char** argv)
{
    auto start = Clock::now();
    std::string homeGiven;
    auto setHome = [&](std::string_view value) { return !(homeGiven = value).empty(); };
    CommandLine("web_cold_start_sdk", "The engagement SDK's first load with the built-in bundle, timed from main() (needs a display).")
        .value("--home", "FOLDER", setHome, "the app's home (a fresh temporary folder)")
        .positional("HOME", setHome, "the same as --home")
        .parse(argc, argv);
    cleanUpOnSignals();
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    platform::core::MainRunLoop::bindToCurrentThread();
    platform::ui::Screen::main().setScale(1);
    std::filesystem::path home;
    if (!homeGiven.empty()) {
        home = homeGiven;
    } else {
        home = makeTemporaryFolder("nv-sdk");
        if (home.empty())
            return 2;
    }
    auto resources = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    if (!platform::files::Container::setUp(home.string(), resources.string()).ok()) {
        std::fprintf(stderr, "cannot set up the home folder\n");
        return 2;
    }
    nv::QoSDKDownloader::setBundleOrigin("https://127.0.0.1:9");

    auto sdkStart = Clock::now();
    std::optional<bool> loaded;
    nv::QoSDK::sharedSDK()->initWithQOTag(std::string("bench"), [&](bool ok) { loaded = ok; });
    platform::core::MainRunLoop::runUntil([&] { return loaded.has_value(); }, std::chrono::seconds(60));
    auto end = Clock::now();
    if (!loaded || !*loaded) {
        std::fprintf(stderr, "the SDK did not load\n");
        return 1;
    }
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("loaded_ms %.1f\n", ms(end - start));
    std::printf("from_shared_sdk_ms %.1f\n", ms(end - sdkStart));
    std::fflush(stdout);
    std::_Exit(0);
}
