/*
 * Tests for nv::AppDelegate. Each test builds the delegate from a build-configuration lookup and a
 * temporary resources folder holding a small script bundle, gives it to the shared Application,
 * and then drives launch, background and foreground changes, and system callbacks through it. The
 * shared services are reset before and after every test, so no calls, delegates or registrations
 * carry over from one test to the next. Outside effects are checked through the strings in
 * CallJournal and MarketingCloud's call list, which show both which calls happened and in what
 * order.
 */
#include "app/AppDelegate.h"
#include "app/BackgroundManager.h"

#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/core/Queue.h"
#include "platform/runtime/Bridge.h"
#include "platform/runtime/RootView.h"
#include "platform/services/ApplicationServices.h"
#include "platform/services/BackgroundTaskScheduler.h"
#include "platform/core/CallJournal.h"
#include "platform/services/LinkManager.h"
#include "platform/services/MarketingCloud.h"
#include "platform/services/OrientationLock.h"
#include "platform/services/PushNotifications.h"
#include "platform/services/UserNotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace {

using namespace platform;
using platform::core::CallJournal;
using services::MarketingCloud;
using ui::Application;

// Registers the component under the module name the root view is expected to use. It gives the
// root tag one child view and stores rootTag and props in a global, which the launch test reads
// back by evaluating script.
const char* const bundleSource = R"JS(
AppRegistry.registerComponent("nuvarelAppV4", function (rootTag, props) {
    var tag = UIManager.createView("View", {});
    UIManager.setChildren(rootTag, [tag]);
    globalThis.started = { rootTag: rootTag, props: props };
});
)JS";

// The MarketingCloud calls, in order, that launch makes when LOAD_ADOBE_SDK is "true". Tests
// append the lifecycle calls they expect after them.
const std::vector<std::string> marketingCloudStart = {
    "setLogLevel 0",
    "configure adobe-test-id",
    "setWrapperType 1",
    "registerExtensions identity,lifecycle,signal,analytics",
    "start",
};

class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Makes the test thread the main thread, so that isMainThread in journal observers and
        // runUntilIdle both refer to this thread.
        core::MainRunLoop::bindToCurrentThread();
        core::setLogToStderr(false);
        resetEverything();
        // 17.0 is the baseline system version for every test. The older-system test lowers it, and
        // TearDown sets it back.
        ui::Device::current().setSystemVersion("17.0");

        // The folder name includes the process id and the test name, so concurrent test processes
        // and separate tests each get their own bundle.
        resources = std::filesystem::temp_directory_path() / ("nv-delegate-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(resources);
        std::ofstream(resources / "main.jsbundle") << bundleSource;
    }

    void TearDown() override
    {
        // lifecycleStart is made off the main thread, so TearDown waits for MarketingCloud's
        // pending work before it dismantles anything.
        MarketingCloud::shared().waitUntilIdle();
        if (delegate && delegate->window()) {
            // The bridge is invalidated while the delegate is still held. The runUntilIdle call
            // after the reset then runs whatever main-loop work was left queued.
            if (auto root = std::dynamic_pointer_cast<runtime::RootView>(delegate->window()->rootViewController()->view()))
                root->bridge()->invalidate();
        }
        delegate.reset();
        core::MainRunLoop::runUntilIdle();
        resetEverything();
        ui::Device::current().setSystemVersion("17.0");
        std::filesystem::remove_all(resources);
        core::setLogToStderr(true);
    }

    static void resetEverything()
    {
        // The completion sink is static state of AppDelegate, so it is cleared along with the
        // shared services.
        nv::AppDelegate::setBackgroundSessionCompletionSink(nullptr);
        Application::shared().resetForTesting();
        services::BackgroundTaskScheduler::shared().reset();
        nv::BackgroundManager::sharedManager().resetForTesting();
        services::ApplicationServices::shared().reset();
        MarketingCloud::shared().reset();
        services::PushNotifications::shared().reset();
        services::LinkManager::shared().reset();
        services::OrientationLock::shared().reset();
        services::UserNotificationCenter::current().reset();
        platform::core::CallJournal::shared().reset();
    }

    // A delegate whose LOAD_ADOBE_SDK is `loadSDK` (absent: not in the table); each lookup
    // is journaled.
    void makeDelegate(std::optional<std::string> loadSDK)
    {
        // Journals every key the delegate asks for. LOAD_ADOBE_SDK returns loadSDK, ADOBE_ID
        // returns a fixed id, and any other key is absent. The launch-order test depends on these
        // "BuildConfig." entries.
        auto lookup = [loadSDK](std::string_view key) -> std::optional<std::string> {
            platform::core::CallJournal::shared().record("BuildConfig." + std::string(key));
            if (key == "LOAD_ADOBE_SDK")
                return loadSDK;
            if (key == "ADOBE_ID")
                return "adobe-test-id";
            return std::nullopt;
        };
        delegate = std::make_shared<nv::AppDelegate>(lookup, resources);
        // Application keeps the delegate and calls it from finishLaunching, enterBackground and
        // enterForeground.
        Application::shared().setDelegate(delegate);
    }

    void launch(core::Value::Map options = {})
    {
        EXPECT_TRUE(Application::shared().finishLaunching(options));
        // Waits so that MarketingCloud's asynchronous work, including the off-main lifecycleStart,
        // is recorded before the test asserts.
        MarketingCloud::shared().waitUntilIdle();
    }

    std::shared_ptr<runtime::RootView> rootView() const
    {
        return std::dynamic_pointer_cast<runtime::RootView>(delegate->window()->rootViewController()->view());
    }

    // Returns the journal entries, in recorded order, that do not begin with prefix.
    std::vector<std::string> journalWithout(std::string_view prefix) const
    {
        std::vector<std::string> kept;
        for (auto& entry : platform::core::CallJournal::shared().entries()) {
            if (!entry.starts_with(prefix))
                kept.push_back(entry);
        }
        return kept;
    }

    std::filesystem::path resources;
    std::shared_ptr<nv::AppDelegate> delegate;
};

// Launch

TEST_F(AppDelegateTest, LaunchRunsItsStepsInOrder)
{
    // What had happened when each outside call was made, seen from the main thread.
    std::vector<std::string> seen;
    // Runs at every journal record. An entry recorded off the main thread is only flagged as such.
    // An entry recorded on the main thread is tagged with whether a key window and the
    // automatic-download task registration exist at that moment.
    platform::core::CallJournal::shared().setObserver([&seen](const std::string& entry) {
        if (!core::isMainThread())
            return seen.push_back(entry + " (off main)");
        auto window = Application::shared().keyWindow();
        bool registered = services::BackgroundTaskScheduler::shared().isRegistered(nv::automaticDownloadTaskIdentifier);
        seen.push_back(entry + (window ? " [window]" : "") + (registered ? " [task]" : ""));
    });
    makeDelegate("true");
    launch({ { "url", core::Value("nuvarel://start") } });

    // Read from the tags: platform services are configured before the window exists. The
    // notification delegate is set after the window is made but before the task is registered. The
    // SDK flag is read only after both. lifecycleStart comes last, off the main thread.
    EXPECT_EQ(seen, (std::vector<std::string> {
                        "ApplicationServices.configure",
                        "UserNotificationCenter.setDelegate [window]",
                        "BuildConfig.LOAD_ADOBE_SDK [window] [task]",
                        "MarketingCloud.setLogLevel 0 [window] [task]",
                        "BuildConfig.ADOBE_ID [window] [task]",
                        "MarketingCloud.configure adobe-test-id [window] [task]",
                        "MarketingCloud.setWrapperType 1 [window] [task]",
                        "MarketingCloud.registerExtensions identity,lifecycle,signal,analytics [window] [task]",
                        "MarketingCloud.start [window] [task]",
                        "MarketingCloud.lifecycleStart {} (off main)",
                    }));

    auto window = delegate->window();
    ASSERT_TRUE(window);
    EXPECT_EQ(Application::shared().keyWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->frame(), ui::Screen::main().bounds());
    EXPECT_EQ(window->overrideUserInterfaceStyle(), ui::UserInterfaceStyle::Light);

    auto root = rootView();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->moduleName(), "nuvarelAppV4");
    // The launch URL reaches the bridge's launch options, not the component's initial properties.
    EXPECT_TRUE(root->initialProperties().empty());
    EXPECT_EQ(root->backgroundColor(), ui::Color::white());
    EXPECT_EQ(root->bridge()->delegate(), delegate);
    EXPECT_EQ(root->bridge()->launchOptions().at("url"), core::Value("nuvarel://start"));
    EXPECT_EQ(services::UserNotificationCenter::current().delegate(), delegate);

    // The bundle ran and started the root component, whose view went into the root view.
    auto started = root->bridge()->evaluateScriptAndWait("JSON.stringify(globalThis.started)");
    ASSERT_TRUE(started.ok());
    // For example, if the root tag is 11, the script must have stored {"rootTag":11,"props":{}}.
    EXPECT_EQ(started.valueOr(core::Value()), core::Value("{\"rootTag\":" + std::to_string(root->rootTag()) + ",\"props\":{}}"));
    // The script's setChildren is applied on the main loop, so the loop is drained before the
    // subviews are counted.
    core::MainRunLoop::runUntilIdle();
    EXPECT_EQ(root->subviews().size(), 1u);
}

TEST_F(AppDelegateTest, OlderSystemsAndAConfiguredPlatformSkipTheirSteps)
{
    // With system version 12.4 and a default app already present, the configure call, the light
    // style and the task registration do not happen. The notification delegate is still set.
    ui::Device::current().setSystemVersion("12.4");
    services::ApplicationServices::shared().setHasDefaultApp(true);
    makeDelegate("false");
    launch();

    EXPECT_EQ(services::ApplicationServices::shared().configureCount(), 0);
    EXPECT_EQ(delegate->window()->overrideUserInterfaceStyle(), ui::UserInterfaceStyle::Unspecified);
    EXPECT_EQ(rootView()->backgroundColor(), ui::Color::white());
    EXPECT_FALSE(services::BackgroundTaskScheduler::shared().isRegistered(nv::automaticDownloadTaskIdentifier));
    EXPECT_EQ(services::UserNotificationCenter::current().delegate(), delegate);
}

TEST_F(AppDelegateTest, MissingBundleGivesNoURLAndTheLaunchStillSucceeds)
{
    makeDelegate("false");
    auto bridgeless = runtime::Bridge::create(std::weak_ptr<runtime::BridgeDelegate> {});
    // A bridge with an empty delegate is enough to ask for the URL. While the bundle exists, the
    // answer is its file URL.
    EXPECT_EQ(delegate->sourceURLForBridge(*bridgeless), core::fileURLFromPath((resources / "main.jsbundle").string()));
    bridgeless->invalidate();

    std::filesystem::remove(resources / "main.jsbundle");
    launch();
    EXPECT_TRUE(delegate->window());
    // Without the bundle the URL is empty, yet finishLaunching still succeeds and builds a window.
    EXPECT_EQ(delegate->sourceURLForBridge(*rootView()->bridge()), "");
    // A folder of the resource's name is no bundle either.
    std::filesystem::create_directory(resources / "main.jsbundle");
    EXPECT_EQ(delegate->sourceURLForBridge(*rootView()->bridge()), "");
}

TEST_F(AppDelegateTest, MarketingCloudRunsOnlyWhenLoadAdobeSDKIsExactlyTrue)
{
    const std::vector<std::string> lifecycle = { "lifecycleStart {}", "lifecyclePause", "lifecycleStart {}" };
    auto enabled = marketingCloudStart;
    enabled.insert(enabled.end(), lifecycle.begin(), lifecycle.end());
    // Only the exact string "true" enables the SDK. "True" differs only in case, and nullopt
    // stands for an absent key. When the SDK is enabled, the background and foreground switch adds
    // a pause and a second lifecycleStart.
    for (auto [value, expected] : std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> {
             { "true", enabled }, { "True", {} }, { "false", {} }, { std::nullopt, {} } }) {
        SCOPED_TRACE(value.value_or("(absent)"));
        resetEverything();
        makeDelegate(value);
        launch();
        Application::shared().enterBackground();
        Application::shared().enterForeground();
        MarketingCloud::shared().waitUntilIdle();
        EXPECT_EQ(MarketingCloud::shared().calls(), expected);
        EXPECT_EQ(MarketingCloud::shared().isStarted(), !expected.empty());
        rootView()->bridge()->invalidate();
    }
}

TEST_F(AppDelegateTest, LaunchIntoTheBackgroundBeginsNoSessionUntilTheForeground)
{
    // The system launches the application straight into the background to run its task.
    makeDelegate("true");
    // A background launch makes the start calls but begins no lifecycle session until
    // enterForeground.
    EXPECT_TRUE(Application::shared().finishLaunching({}, ui::LaunchMode::Background));
    MarketingCloud::shared().waitUntilIdle();
    EXPECT_TRUE(delegate->window()) << "the window is built in the background too";
    EXPECT_EQ(MarketingCloud::shared().calls(), marketingCloudStart);
    EXPECT_FALSE(MarketingCloud::shared().isLifecycleRunning());

    Application::shared().enterForeground();
    EXPECT_TRUE(MarketingCloud::shared().isLifecycleRunning());
}

TEST_F(AppDelegateTest, StateForTheFirstSessionIsReadAtLaunchNotInTheCompletion)
{
    // Start completions are held until after enterBackground. The expected order is the pause
    // first, then the released completion's lifecycleStart, which follows the foreground state
    // seen at launch rather than the state when the completion is released.
    MarketingCloud::shared().setHoldsStartCompletions(true);
    makeDelegate("true");
    launch();
    Application::shared().enterBackground();
    MarketingCloud::shared().releaseStartCompletions();
    MarketingCloud::shared().waitUntilIdle();
    auto expected = marketingCloudStart;
    expected.insert(expected.end(), { "lifecyclePause", "lifecycleStart {}" });
    EXPECT_EQ(MarketingCloud::shared().calls(), expected);
}

// Forwarded events

TEST_F(AppDelegateTest, SystemEventsReachTheirModules)
{
    makeDelegate("false");
    launch();
    auto& app = Application::shared();
    auto& links = services::LinkManager::shared();
    std::optional<ui::BackgroundFetchResult> fetched;
    // Preset so that the remote case's completion receives NewData, which is checked after the
    // loop.
    services::PushNotifications::shared().setFetchResult(ui::BackgroundFetchResult::NewData);

    struct Case {
        const char* name;
        std::function<void()> event;
        std::string recorded;
    };
    // The journal records only the token's length. The log check after the loop makes sure no
    // captured line contains this token written in hex.
    const std::vector<uint8_t> token = { 0xde, 0xad, 0xbe, 0xef };
    // The journal is reset before each event, so each case expects exactly one forwarded entry.
    const std::vector<Case> cases = {
        { "settings", [&] { delegate->didRegisterUserNotificationSettings(app, { { "types", core::Value(7) } }); },
            "PushNotifications.didRegisterUserNotificationSettings {\"types\":7}" },
        { "token", [&] { delegate->didRegisterForRemoteNotificationsWithDeviceToken(app, token); },
            "PushNotifications.didRegisterForRemoteNotificationsWithDeviceToken 4 bytes" },
        { "remote", [&] { delegate->didReceiveRemoteNotification(app, { { "aps", core::Value("x") } }, [&](auto result) { fetched = result; }); },
            "PushNotifications.didReceiveRemoteNotification {\"aps\":\"x\"}" },
        { "failure", [&] { delegate->didFailToRegisterForRemoteNotificationsWithError(app, { "APNS", 3010, "no push" }); },
            "PushNotifications.didFailToRegisterForRemoteNotificationsWithError APNS 3010" },
        { "local", [&] { delegate->didReceiveLocalNotification(app, { { "id", core::Value("n1") } }); },
            "PushNotifications.didReceiveLocalNotification {\"id\":\"n1\"}" },
        { "url", [&] { links.setOpenURLAnswer(true); EXPECT_TRUE(delegate->openURL(app, "nuvarel://edition/1", { { "source", core::Value("mail") } })); },
            "LinkManager.openURL nuvarel://edition/1 {\"source\":\"mail\"}" },
        { "url refused", [&] { links.setOpenURLAnswer(false); EXPECT_FALSE(delegate->openURL(app, "other://x", {})); },
            "LinkManager.openURL other://x {}" },
        { "activity", [&] {
              links.setContinueUserActivityAnswer(true);
              bool restored = false;
              EXPECT_TRUE(delegate->continueUserActivity(app, { { "webpageURL", core::Value("https://x.example/a") } }, [&](core::Value::List) { restored = true; }));
              // LinkManager keeps the restoration handler it received. Calling it must reach the
              // handler passed to continueUserActivity.
              links.lastRestorationHandler()({});
              EXPECT_TRUE(restored);
          },
            "LinkManager.continueUserActivity {\"webpageURL\":\"https://x.example/a\"}" },
    };
    core::LogCapture log;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::core::CallJournal::shared().reset();
        c.event();
        EXPECT_EQ(platform::core::CallJournal::shared().entries(), std::vector<std::string> { c.recorded });
    }
    EXPECT_EQ(fetched, ui::BackgroundFetchResult::NewData);
    EXPECT_EQ(services::PushNotifications::shared().deviceToken(), token);
    for (auto& line : log.lines())
        EXPECT_EQ(line.find("deadbeef"), std::string::npos) << line;

    // The delegate returns whatever mask OrientationLock currently holds, checked for two
    // different masks.
    for (unsigned mask : { services::orientationMaskPortrait, services::orientationMaskAll }) {
        services::OrientationLock::shared().setSupportedOrientations(mask);
        EXPECT_EQ(delegate->supportedInterfaceOrientationsForWindow(app, delegate->window().get()), mask);
    }
}

TEST_F(AppDelegateTest, NotificationInFrontIsPresentedWithBadgeSoundAndAlert)
{
    makeDelegate("false");
    launch();
    std::optional<unsigned> options;
    services::UserNotificationCenter::current().deliverWillPresent({ { "id", core::Value("n") } }, [&](unsigned o) { options = o; });
    // When delivered on the main thread, the answer arrives synchronously.
    EXPECT_EQ(options, 7u);

    // Delivered from another thread, the answer still comes on the main thread.
    options.reset();
    bool onMain = false;
    // The thread has been joined before the loop is drained, so the answer can only come through
    // work posted to the main loop.
    std::thread([&] {
        services::UserNotificationCenter::current().deliverWillPresent({}, [&](unsigned o) { options = o; onMain = core::isMainThread(); });
    }).join();
    core::MainRunLoop::runUntilIdle();
    EXPECT_EQ(options, 7u);
    EXPECT_TRUE(onMain);
}

TEST_F(AppDelegateTest, ResponseCompletionIsCalledRightAfterThePushModule)
{
    makeDelegate("false");
    launch();
    platform::core::CallJournal::shared().reset();
    // The completion's own record must directly follow the push module's entry.
    services::UserNotificationCenter::current().deliverResponse({ { "action", core::Value("open") } },
        [] { platform::core::CallJournal::shared().record("completion"); });
    EXPECT_EQ(platform::core::CallJournal::shared().entries(), (std::vector<std::string> {
                                                   "PushNotifications.didReceiveNotificationResponse {\"action\":\"open\"}",
                                                   "completion",
                                               }));
}

TEST_F(AppDelegateTest, BackgroundSessionHandlerGoesToTheTransferModuleOnlyForItsSession)
{
    makeDelegate("false");
    launch();
    auto& app = Application::shared();
    int calls = 0;
    auto handler = [&calls] { ++calls; };

    // No transfer module yet: nobody would call it, so it is called at once.
    for (auto identifier : { "download.background.session", "other.session" }) {
        calls = 0;
        delegate->handleEventsForBackgroundURLSession(app, identifier, handler);
        EXPECT_EQ(calls, 1) << identifier;
    }

    std::vector<std::function<void()>> handed;
    // With a sink installed, each handler for "download.background.session" goes to the sink: two
    // calls give two entries and no direct calls. Another identifier still runs at once. Calling a
    // handed completion runs the original handler.
    nv::AppDelegate::setBackgroundSessionCompletionSink([&](std::function<void()> completion) { handed.push_back(std::move(completion)); });
    calls = 0;
    delegate->handleEventsForBackgroundURLSession(app, "download.background.session", handler);
    delegate->handleEventsForBackgroundURLSession(app, "download.background.session", handler);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(handed.size(), 2u);
    delegate->handleEventsForBackgroundURLSession(app, "other.session", handler);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(handed.size(), 2u);
    handed.back()();
    EXPECT_EQ(calls, 2);
}

}
