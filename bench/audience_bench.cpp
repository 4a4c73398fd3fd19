// The audience client and NativeModules.AtInternet, in one run:
//   hits built and queued per second through the module (the bridge's call path, no
//     JavaScript): `screen` calls answered while the sender waits              target >= 50,000/s
//   hits delivered one at a time to a loopback nginx answering 204, from the first build to
//     the last answer                                vs  curl -K with the same URLs on one
//                                                        connection          target >= 0.8x curl
//
// A plain timing program: each figure is the median of --runs samples, ours and curl's taken
// alternately so that load from other processes falls on both.
//
//   build/bin/audience_bench [--hits N (5000)] [--build-hits N (20000)] [--runs N (3)]

#include "bench/BenchOptions.h"
#include "bench/BenchSupport.h"

#include "modules/atinternet/AtInternet.h"
#include "platform/core/Queue.h"
#include "platform/files/Container.h"
#include "platform/runtime/Bridge.h"
#include "platform/services/AudienceTracker.h"
#include "tests/support/NginxFixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace bench;
using platform::core::Value;
using platform::runtime::MethodReply;
using platform::services::AudienceTracker;

class NoBundle final : public platform::runtime::BridgeDelegate {
public:
    std::string sourceURLForBridge(platform::runtime::Bridge&) override { return {}; }
};

void waitIdle(const std::shared_ptr<AudienceTracker>& tracker)
{
    std::promise<void> done;
    auto future = done.get_future();
    tracker->whenIdle([&] { done.set_value(); });
    future.wait();
}

// Seconds for `count` screen calls through the bridge to be answered.
double buildAndQueue(platform::runtime::Bridge& bridge, size_t count)
{
    std::atomic<size_t> answered { 0 };
    std::promise<void> all;
    auto allDone = all.get_future();
    auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        bridge.callMethod("AtInternet", "screen", { Value::map({ { "name", "page " + std::to_string(i) }, { "chapter1", "edition" } }) },
            [&](const MethodReply&) {
                if (++answered == count)
                    all.set_value();
            });
    }
    allDone.wait();
    return secondsSince(start);
}

}

int main(int argc, char** argv)
{
    size_t hits = 5000, buildHits = 20000;
    int runs = 3;
    CommandLine("audience_bench", "Audience hits built through the module, and delivered to a loopback nginx against curl.")
        .number("--hits", "N", hits, "hits delivered to nginx (5000)", size_t(1), size_t(100000000))
        .number("--build-hits", "N", buildHits, "hits built and queued (20000)", size_t(1), size_t(100000000))
        .number("--runs", "N", runs, "runs, reported as medians (3)", 1, 1000)
        .parse(argc, argv);
    cleanUpOnSignals();
    platform::core::MainRunLoop::bindToCurrentThread();
    fs::path root = makeTemporaryFolder("audience-bench");
    if (root.empty() || !setUpBenchHome(root))
        return 1;

    test_support::NginxOptions options;
    options.extraServerConfig = "location = /hit { access_log off; return 204; }\n";
    auto started = test_support::NginxFixture::start(options);
    if (!started) {
        std::fprintf(stderr, "nginx: %s\n", started.error().description.c_str());
        return 1;
    }
    auto nginx = std::move(*started);
    stopOnSignal(nginx->pid());
    removeOnSignal(nginx->folder());
    AudienceTracker::setInitialCollectorURL(nginx->url(""));

    auto delegate = std::make_shared<NoBundle>();
    auto bridge = platform::runtime::Bridge::create(delegate);
    bridge->flush();
    auto tracker = AudienceTracker::defaultTracker();

    // The same URLs for curl, one per hit, as our client builds them.
    fs::path curlConfig = root / "curl.conf";
    {
        std::ofstream config(curlConfig);
        for (size_t i = 0; i < hits; ++i)
            config << "url = \"" << nginx->url("/hit") << "?v=1&hid=3f0e4c1a-9b8d-4e2f-a1b2-c3d4e5f6a7b8&ts=1767225600000&t=screen&name=page%20" << i
                   << "&ch1=edition&vid=3f0e4c1a-9b8d-4e2f-a1b2-c3d4e5f6a7b8&pm=none\"\noutput = \"/dev/null\"\n";
    }

    std::vector<double> build, client, ours, curl;
    for (int run = 0; run < runs; ++run) {
        // The tracker's queue is held while the build rate is taken, so that sending does not
        // share the machine with it; the hits go out afterwards, before the next figure.
        std::promise<void> gate;
        std::shared_future<void> held = gate.get_future().share();
        tracker->whenIdle([held] { held.wait(); });
        build.push_back(buildAndQueue(*bridge, buildHits));
        // The client's share: the same hits built straight on the tracker.
        auto clientStart = Clock::now();
        for (size_t i = 0; i < buildHits; ++i) {
            platform::services::AudienceHitContent content;
            content.name = "page " + std::to_string(i);
            content.chapter1 = "edition";
            tracker->sendScreen(content);
        }
        client.push_back(secondsSince(clientStart));
        gate.set_value();
        waitIdle(tracker);

        auto start = Clock::now();
        buildAndQueue(*bridge, hits);
        waitIdle(tracker);
        ours.push_back(secondsSince(start));

        start = Clock::now();
        if (!runQuietly({ "curl", "-s", "-K", curlConfig.string() })) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        curl.push_back(secondsSince(start));
    }
    for (size_t i = 0; i < build.size(); ++i)
        std::fprintf(stderr, "run %zu: build %.3f s, ours %.3f s, curl %.3f s\n", i, build[i], ours[i], curl[i]);
    double buildRate = double(buildHits) / median(build);
    std::printf("| measure | ours | reference | ratio | target |\n|---|---|---|---|---|\n");
    std::printf("| hits built and queued through the module | %.0f /s | | | >= 50,000 /s |\n", buildRate);
    std::printf("| the same, built on the tracker directly (no bridge) | %.0f /s | | | |\n", double(buildHits) / median(client));
    std::printf("| %zu hits delivered to nginx (204) | %.3f s (%.0f /s) | curl -K: %.3f s (%.0f /s) | %.2fx | >= 0.8x |\n", hits, median(ours),
        double(hits) / median(ours), median(curl), double(hits) / median(curl), median(curl) / median(ours));

    bridge->invalidate();
    bridge.reset();
    tracker.reset();
    AudienceTracker::resetDefaultTracker();
    platform::core::MainRunLoop::runUntilIdle();
    forgetChild(nginx->pid());
    nginx.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
