/*
 * The ConsentTest fixture sets the device, application, call journal and service delays to known
 * values in SetUp, puts a white root controller in a key window, and creates a bridge without a
 * bundle; TearDown undoes this in reverse. Its helpers send bridge calls and then wait on the
 * module's method queue and the main run loop, so each returns after the module has acted. advance
 * moves the virtual clock and drains the run loop so timers fire. near, overWhite and darkPixels
 * compare rendered pixels, and consentDefaultsByPlistlib reads the stored consent through an
 * outside parser.
 */
#pragma once

// The consent module behind a real bridge (no bundle) in a temporary app home, on the phone
// preset with a visible key window, under a virtual clock. Calls are made as the script
// makes them; callback calls are counted per load.

#include "modules/consent/NuvarelRnSourcepointWrapper.h"
#include "platform/core/Clock.h"
#include "platform/core/Queue.h"
#include "platform/files/Container.h"
#include "platform/runtime/Bridge.h"
#include "platform/core/CallJournal.h"
#include "platform/services/ConsentClient.h"
#include "platform/services/ConsentScreens.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/TouchSynthesizer.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "tests/files/TempHome.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace consent_test {

namespace fs = std::filesystem;
namespace core = platform::core;
namespace ui = platform::ui;
namespace graphics = platform::graphics;
namespace services = platform::services;
using core::Value;
using platform::runtime::MethodReply;
using namespace std::chrono_literals;

// Returns an empty source URL, so the bridge runs without a script bundle.
class NoBundle final : public platform::runtime::BridgeDelegate {
public:
    std::string sourceURLForBridge(platform::runtime::Bridge&) override { return {}; }
};

// What one load's callbacks received.
struct LoadCalls {
    // Guards the counts, which the reply handler updates from the bridge while the test reads
    // them.
    std::mutex mutex;
    int errors { 0 };
    int successes { 0 };
    // One entry per callback call, in arrival order.
    std::vector<size_t> argumentCounts;

    int errorCount()
    {
        std::lock_guard lock(mutex);
        return errors;
    }
    int successCount()
    {
        std::lock_guard lock(mutex);
        return successes;
    }
};

// Runs a command through popen and returns all of its standard output. It returns empty text if
// the pipe cannot be opened and ignores the exit status.
inline std::string shell(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

class ConsentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ui::Device::current().configure(ui::DeviceProfile::phone());
        ui::Application::shared().resetForTesting();
        platform::core::CallJournal::shared().reset();
        // The delays are shared across tests, so they are reset here and again in TearDown.
        services::ConsentClient::setServiceDelays(services::ConsentClient::defaultAnswerDelay, services::ConsentClient::defaultScreenDelay);
        // A fresh home gives each test empty user defaults.
        home = std::make_unique<test_support::TempHome>();
        root = std::make_shared<ui::ViewController>();
        window = std::make_shared<ui::Window>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        root->view()->setBackgroundColor(graphics::Color::white());
        bridge = platform::runtime::Bridge::create(delegate);
        bridge->flush();
    }

    void TearDown() override
    {
        // A test may already have invalidated and reset the bridge.
        if (bridge) {
            bridge->invalidate();
            bridge.reset();
        }
        // Runs work posted during invalidation before the window and root go away.
        core::MainRunLoop::runUntilIdle();
        window.reset();
        root.reset();
        ui::Application::shared().resetForTesting();
        services::ConsentClient::setServiceDelays(services::ConsentClient::defaultAnswerDelay, services::ConsentClient::defaultScreenDelay);
        // The home is removed last, after everything that could still write to it.
        home.reset();
    }

    std::shared_ptr<nv::NuvarelRnSourcepointWrapper> module() const { return bridge->module<nv::NuvarelRnSourcepointWrapper>(); }

    // Runs a method without replies and waits until it has run on the module's queue.
    void call(const std::string& method, Value::List arguments)
    {
        bridge->callMethod("NuvarelRnSourcepointWrapper", method, std::move(arguments));
        waitForModuleQueue();
    }

    void waitForModuleQueue()
    {
        // An empty sync returns only after all earlier work on the module's queue has run; the run
        // loop then drains what that work posted to the main queue.
        module()->methodQueue()->sync([] { });
        core::MainRunLoop::runUntilIdle();
    }

    void initialize(int64_t account = 22, std::string property = "nuvarel.example")
    {
        call("initializeConsentManager", { Value(account), Value(property) });
    }

    // Starts a load; its callbacks count into the returned record.
    std::shared_ptr<LoadCalls> load(const std::string& method, Value::List arguments = {})
    {
        auto calls = std::make_shared<LoadCalls>();
        bridge->callMethod("NuvarelRnSourcepointWrapper", method, std::move(arguments), [calls](const MethodReply& reply) {
            // Only callback calls are counted; callback 0 is the error callback and any other
            // index counts as a success.
            if (reply.kind != MethodReply::Kind::Called)
                return;
            std::lock_guard lock(calls->mutex);
            (reply.callbackIndex == 0 ? calls->errors : calls->successes)++;
            calls->argumentCounts.push_back(reply.arguments.size());
        });
        waitForModuleQueue();
        return calls;
    }
    std::shared_ptr<LoadCalls> loadMessage() { return load("loadMessage"); }
    std::shared_ptr<LoadCalls> loadPrivacyManager(Value viewId = Value("pm-1")) { return load("loadGDPRPrivacyManager", { viewId }); }

    // The promise's answer: resolved value or {code, message, ...}.
    MethodReply grants()
    {
        // The lock and the optional are local and captured by reference. runUntil spins the main
        // run loop until the reply arrives or kHangCap passes.
        std::mutex mutex;
        std::optional<MethodReply> answer;
        bridge->callMethod("NuvarelRnSourcepointWrapper", "getAllVendorGrants", {}, [&](const MethodReply& reply) {
            std::lock_guard lock(mutex);
            answer = reply;
        });
        core::MainRunLoop::runUntil([&] {
            std::lock_guard lock(mutex);
            return answer.has_value();
        }, test_support::kHangCap);
        std::lock_guard lock(mutex);
        MethodReply invalid;
        invalid.kind = MethodReply::Kind::Invalid;
        // With no reply the result is Invalid, which resolvedText reports as a failure.
        return answer.value_or(invalid);
    }

    void advance(core::Duration duration)
    {
        // Timers due within the duration fire, and the run loop then runs what they posted.
        clock->advance(duration);
        core::MainRunLoop::runUntilIdle();
    }

    std::shared_ptr<ui::ViewController> presented() const { return root->presentedViewController(); }

    // Taps as a finger would and lets the consequences (dismissal included) play out.
    void tap(ui::Point point)
    {
        ui::TouchSynthesizer fingers(window);
        ASSERT_TRUE(fingers.tap(point)) << "nothing under the tap";
        // A second of clock time lets the tap's consequences, including an animated dismissal,
        // complete.
        advance(1s);
    }

    ui::Bitmap screenshot(const std::string& name)
    {
        window->layoutIfNeeded();
        auto bitmap = ui::renderView(*window);
        // PNGs go under the build directory in test-output/consent for inspection.
        fs::path folder = fs::path(NV_BINARY_DIR) / "test-output" / "consent";
        fs::create_directories(folder);
        EXPECT_TRUE(bitmap.writePNG((folder / (name + ".png")).string()));
        return bitmap;
    }

    fs::path defaultsPath() const { return home->home() / "Library" / "Preferences" / "com.nuvarelmobile.plist"; }

    // The user defaults' "consent." keys as Python's plistlib reads the file, in JSON.
    std::string consentDefaultsByPlistlib() const
    {
        // Keeps only keys starting with "consent." and prints compact JSON with sorted keys. With
        // no such keys it prints {} plus print's newline, which is why the tests compare against
        // "{}\n".
        return shell("python3 -c 'import plistlib, json, sys; d = plistlib.load(open(sys.argv[1], \"rb\")); "
                     "print(json.dumps({k: v for k, v in d.items() if k.startswith(\"consent.\")}, sort_keys=True, separators=(\",\", \":\")))' '"
            + defaultsPath().string() + "'");
    }

    // Declared first, so it is destroyed last, after the bridge and window that use it.
    core::ScopedVirtualClock clock;
    std::unique_ptr<test_support::TempHome> home;
    std::shared_ptr<ui::ViewController> root;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<NoBundle> delegate = std::make_shared<NoBundle>();
    std::shared_ptr<platform::runtime::Bridge> bridge;
};

// Pixels match within a small tolerance (text antialiasing stays out of the probes).
inline ::testing::AssertionResult near(ui::Pixel actual, graphics::Color expected, int tolerance = 3)
{
    // Maps a 0–1 channel to 0–255 with rounding; 0.4 gives int(102.5) = 102.
    auto channel = [](double c) { return int(c * 255 + 0.5); };
    // The expected alpha is ignored, so translucent colours are composited first with overWhite.
    int r = channel(expected.r), g = channel(expected.g), b = channel(expected.b);
    if (std::abs(actual.r - r) <= tolerance && std::abs(actual.g - g) <= tolerance && std::abs(actual.b - b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << int(actual.r) << ", " << int(actual.g) << ", " << int(actual.b) << ") is not ("
                                         << r << ", " << g << ", " << b << ")";
}

// Colour over white at the colour's alpha.
inline graphics::Color overWhite(graphics::Color c)
{
    // For example, black at alpha 0.4 gives 0 * 0.4 + 0.6 = 0.6 per channel, which is 153 after
    // rounding.
    return { c.r * c.a + (1 - c.a), c.g * c.a + (1 - c.a), c.b * c.a + (1 - c.a), 1 };
}

// Dark pixels in a rectangle (points): text drawn there.
inline int darkPixels(const ui::Bitmap& bitmap, ui::Rect area, int threshold = 128)
{
    int count = 0;
    double scale = bitmap.scale();
    // The rectangle is in points and is scaled to pixels; at scale 3 a 40-point-tall area covers
    // 120 rows.
    for (int y = int(area.y * scale); y < int((area.y + area.height) * scale); ++y) {
        for (int x = int(area.x * scale); x < int((area.x + area.width) * scale); ++x) {
            auto p = bitmap.pixelAt(x, y);
            // A pixel counts as dark only when all three channels are below the threshold.
            if (p.r < threshold && p.g < threshold && p.b < threshold)
                ++count;
        }
    }
    return count;
}

}
