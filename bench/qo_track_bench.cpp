// Engagement track throughput: 10,000 facade tracks from the main thread until the page ran
// them all, against evaluating the same prebuilt track texts straight into the web view in
// the same run; and the track call's own cost on the caller (median and 99th percentile).
// Run under xvfb-run with DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1:
//   xvfb-run -a build/bin/qo_track_bench [--events N] [--rounds N] [EVENTS] [ROUNDS]

#include "bench/BenchOptions.h"
#include "bench/BenchSupport.h"
#include "engagement/QoModels.h"
#include "engagement/QoSDK.h"
#include "engagement/QoSDKDownloader.h"
#include "engagement/QoSDKHelper.h"
#include "engagement/QoSDKWebview.h"
#include "platform/core/Queue.h"
#include "platform/files/Container.h"
#include "platform/web/WebView.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;
using platform::core::MainRunLoop;

namespace {

// Makes any missing parent folders, then truncates and rewrites the file in binary mode. The
// stream is a temporary, so it is flushed and closed at the end of the statement. A failed write
// is not reported.
void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The page counts tracks and says when it has seen the target.
const char* kScript = R"js(
window.NuvarelQO = {
  seen: 0, target: 0,
  initialize: function (o) { if (!o || typeof o.tag !== "string") throw new TypeError("tag"); },
  expect: function (n) { this.seen = 0; this.target = n; },
  track: function (type, data, origin, screen, user, context) {
    if (typeof type !== "string" || typeof data !== "object" || typeof context !== "object") throw new TypeError("track");
    if (++this.seen === this.target) window.webkit.messageHandlers.benchDone.postMessage(this.seen);
  },
  submitSurvey: function () { }, cancelSurvey: function () { }, resetStorage: function () { }
};
)js";

// One event whose bundle holds a publication with a single page and no articles. Both legs track
// this same object, so the payload never differs between them.
std::shared_ptr<nv::QoEventData> sampleEvent()
{
    auto page = std::make_shared<nv::QoPage>();
    page->pageReference = "page-3";
    page->pagePosition = 3;
    page->section = "News";
    page->percentageInView = platform::core::Value(0.75);
    page->articles = std::vector<std::shared_ptr<nv::QoArticle>> {};
    auto publication = std::make_shared<nv::QoPublication>();
    publication->publicationReference = "nuvarel-daily";
    publication->publicationName = "Nuvarel Daily";
    publication->pages = std::vector<std::shared_ptr<nv::QoPage>> { page };
    auto bundle = std::make_shared<nv::QoBundle>();
    bundle->bundleReference = "2026-12-13";
    bundle->bundleDateTime = "2026-12-13T05:00:00Z";
    bundle->bundleName = "Morning edition";
    bundle->editionName = "National";
    bundle->publication = publication;
    auto event = std::make_shared<nv::QoEventData>();
    event->bundle = bundle;
    return event;
}

}

int main(int argc, char** argv)
{
    // The last argument 0 keeps any value already set in the environment. Both are set before
    // anything creates the web view.
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    int events = 10000;
    int rounds = 5;
    // Events run from 1 to 100000000 and rounds from 1 to 100000. The option and the positional
    // share one setter.
    auto setEvents = [&](std::string_view value) { return CommandLine::parseNumber(value, events, 1, 100000000); };
    auto setRounds = [&](std::string_view value) { return CommandLine::parseNumber(value, rounds, 1, 100000); };
    CommandLine("qo_track_bench", "Engagement tracks through the facade against direct evaluation in the same web view (needs a display).")
        .value("--events", "N", setEvents, "tracks a round (10000)")
        .value("--rounds", "N", setRounds, "rounds (5)")
        .positional("EVENTS", setEvents, "the same as --events")
        .positional("ROUNDS", setRounds, "the same as --rounds")
        .parse(argc, argv);
    cleanUpOnSignals();
    // Binds this thread to the main run loop, which every later runUntil spins, so it must come
    // before them.
    MainRunLoop::bindToCurrentThread();

    // An empty path means no folder could be made.
    fs::path root = makeTemporaryFolder("qo-track-bench");
    if (root.empty())
        return 1;
    writeFile(root / "res" / "QoSDKResources.bundle" / "zorv_index.html", "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body></body></html>");
    writeFile(root / "res" / "nuvarel-qo-sdk.min.js", kScript);
    // Runs after the resources are written, so the res folder it is given already holds the index
    // page and the script.
    if (!platform::files::Container::setUp((root / "home").string(), (root / "res").string()).ok())
        return 1;
    nv::QoSDKHelper::resetStoredIndexUrlForTesting();
    // No server: the download check fails at once and the bundle above loads.
    nv::QoSDKDownloader::setBundleOrigin("https://127.0.0.1:9");

    auto sdk = nv::QoSDK::create();
    bool loaded = false;
    // A false result leaves loaded false. runUntil then gives up after 30 s and the program exits
    // with 1.
    sdk->initWithQOTag(std::string("bench"), [&](bool ok) { loaded = ok; });
    if (!MainRunLoop::runUntil([&] { return loaded; }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the bundle did not load\n");
        return 1;
    }
    auto view = sdk->qoSdkWebView()->sdkWebView();
    bool done = false;
    // The page posts benchDone once seen reaches the target set by expect.
    view->addScriptMessageHandler("benchDone", [&](const platform::web::ScriptMessage&) { done = true; });
    // Resets the page's counter and target and waits up to 10 s for that evaluation. done is
    // cleared only afterwards, so a signal left from the previous leg cannot end the next wait.
    // The result of runUntil is not checked.
    auto expect = [&](int n) {
        bool ready = false;
        view->evaluateJavaScript("NuvarelQO.expect(" + std::to_string(n) + ")", [&](auto) { ready = true; });
        MainRunLoop::runUntil([&] { return ready; }, std::chrono::seconds(10));
        done = false;
    };

    auto event = sampleEvent();
    auto context = sdk->generateDeviceContext();
    // The texts are built before any timing, so the direct leg pays only for evaluation. Each one
    // uses screen "page-i", as the facade leg does.
    std::vector<std::string> texts;
    texts.reserve(events);
    for (int i = 0; i < events; ++i)
        texts.push_back(nv::QoSDKWebview::trackScript(std::string("pageView"), event.get(), std::string("reader"), std::string("page-" + std::to_string(i)),
            nullptr, context.get()));

    std::vector<double> facadeRates;
    std::vector<double> directRates;
    std::vector<double> callCosts;
    // Only facade legs push, one entry per track: 10000 events and 5 rounds give 50000 entries.
    // The size_t cast keeps the product out of int range at the largest bounds.
    callCosts.reserve(static_cast<size_t>(events) * rounds);
    for (int round = 0; round < rounds; ++round) {
        // Alternate which goes first.
        for (int leg = 0; leg < 2; ++leg) {
            // Round 0 gives facade then direct; round 1 gives direct then facade. The order
            // alternates to even out warm-up effects.
            bool facadeLeg = (leg == 0) == (round % 2 == 0);
            expect(events);
            // The clock starts after expect, so the counter reset is not part of the leg's time.
            auto start = Clock::now();
            if (facadeLeg) {
                for (int i = 0; i < events; ++i) {
                    auto before = Clock::now();
                    // Only the time this call takes on the caller is recorded. Any work finished
                    // later by the page counts toward the leg's total instead.
                    sdk->track(std::string("pageView"), event, std::string("reader"), std::string("page-" + std::to_string(i)), nullptr);
                    callCosts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
                }
            } else {
                // No completion callback is passed. The leg ends only when the page reports the
                // last track.
                for (const auto& text : texts)
                    view->evaluateJavaScript(text);
            }
            // Gives each leg up to 120 s to deliver every event.
            if (!MainRunLoop::runUntil([&] { return done; }, std::chrono::seconds(120))) {
                std::fprintf(stderr, "the page did not see all events\n");
                return 1;
            }
            // The rate is events over elapsed seconds: 10000 tracks in 0.5 s give 20000 events/s.
            double seconds = secondsSince(start);
            (facadeLeg ? facadeRates : directRates).push_back(events / seconds);
        }
    }
    double facade = median(facadeRates);
    double direct = median(directRates);
    std::printf("events per round: %d, rounds: %d\n", events, rounds);
    std::printf("facade track:       %10.0f events/s (median)\n", facade);
    std::printf("direct evaluation:  %10.0f events/s (median)\n", direct);
    // The check on direct keeps the ratio from dividing by zero; the ratio prints as 0 in that
    // case.
    std::printf("ratio facade/direct: %.2fx (goal >= 0.7x)\n", direct > 0 ? facade / direct : 0);
    std::printf("track call on the caller: median %.2f us, p99 %.2f us (goal: median < 5 us)\n", median(callCosts), percentile(callCosts, 0.99));

    // The view is released before the SDK. The run loop then spins a full 200 ms, since its
    // predicate never holds, so teardown tasks can run before the folder is removed.
    view.reset();
    sdk.reset();
    MainRunLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
