/*
 * Tests the Application singleton's life cycle, background-task timing, rotation, device presets,
 * URL opening and window tracking. The fixture subscribes to the five life-cycle notifications and
 * installs a RecordingDelegate. Both write "name/state" entries into one shared Log, so each
 * expectation checks the exact interleaving of delegate calls and notifications and the state seen
 * during each. Background time moves only through m_clock->advance, so expiries happen exactly
 * when a test advances it. take() empties the log so each step checks only what it caused.
 */
#include "UITestSupport.h"

#include "platform/core/AppLifecycle.h"
#include "platform/core/Log.h"
#include "platform/core/NotificationCenter.h"
#include "platform/ui/Screen.h"

#include <thread>

using namespace uitest;
using namespace std::chrono_literals;

namespace {

// Gives the lowercase word used in log entries; "?" covers a value outside the enum.
std::string stateName(ApplicationState state)
{
    switch (state) {
    case ApplicationState::Active:
        return "active";
    case ApplicationState::Inactive:
        return "inactive";
    case ApplicationState::Background:
        return "background";
    }
    return "?";
}

// Records each hook with the application state read at the moment of the call; the "delegate."
// prefix tells these entries apart from notification names in the same log.
class RecordingDelegate : public ApplicationDelegate {
public:
    explicit RecordingDelegate(Log& log) : m_log(log) { }

    bool didFinishLaunching(Application& app, const core::Value::Map&) override
    {
        record("didFinishLaunching", app);
        return true;
    }
    void willResignActive(Application& app) override { record("willResignActive", app); }
    void didEnterBackground(Application& app) override { record("didEnterBackground", app); }
    void willEnterForeground(Application& app) override { record("willEnterForeground", app); }
    void didBecomeActive(Application& app) override { record("didBecomeActive", app); }

private:
    void record(const std::string& hook, Application& app) { m_log.push_back("delegate." + hook + "/" + stateName(app.applicationState())); }
    // A reference into the fixture's m_log, so the delegate must not be called after the fixture
    // is gone.
    Log& m_log;
};

class ApplicationTest : public UITest {
protected:
    ApplicationTest()
    {
        // Each observer reads the state when its notification arrives, so the log shows whether
        // the post came before or after the state change.
        for (auto* name : { ApplicationDidFinishLaunchingNotification, ApplicationWillResignActiveNotification, ApplicationDidEnterBackgroundNotification,
                 ApplicationWillEnterForegroundNotification, ApplicationDidBecomeActiveNotification }) {
            m_tokens.push_back(core::NotificationCenter::defaultCenter().addObserver(name, nullptr, [this](const core::Notification& n) {
                m_log.push_back(n.name + "/" + stateName(app().applicationState()));
            }));
        }
        app().setDelegate(m_delegate);
    }
    ~ApplicationTest() override
    {
        // The observers capture `this`; removing them keeps later notifications from reaching a
        // destroyed fixture.
        for (auto token : m_tokens)
            core::NotificationCenter::defaultCenter().removeObserver(token);
    }

    Application& app() { return Application::shared(); }
    Log take() { return std::exchange(m_log, {}); }

    Log m_log;
    // Declared after m_log, so the delegate is built with a reference to a member that already
    // exists (members are constructed in declaration order).
    std::shared_ptr<RecordingDelegate> m_delegate { std::make_shared<RecordingDelegate>(m_log) };
    std::vector<uint64_t> m_tokens;
};

}

TEST_F(ApplicationTest, LifeCycleCallsTheDelegateThenPostsInOrder)
{
    // Before finishLaunching the state is inactive and enterBackground is ignored, so nothing is
    // logged.
    EXPECT_EQ(app().applicationState(), ApplicationState::Inactive);
    app().enterBackground();
    EXPECT_TRUE(take().empty()) << "nothing happens before launch";

    EXPECT_TRUE(app().finishLaunching());
    // Launch calls the delegate before each matching post, and the state is inactive until the
    // didBecomeActive pair.
    EXPECT_EQ(take(), Log({ "delegate.didFinishLaunching/inactive", "UIApplicationDidFinishLaunchingNotification/inactive",
                          "delegate.didBecomeActive/active", "UIApplicationDidBecomeActiveNotification/active" }));

    app().enterBackground();
    // Leaving the foreground passes through inactive before background, with the delegate called
    // before each post.
    EXPECT_EQ(take(), Log({ "delegate.willResignActive/inactive", "UIApplicationWillResignActiveNotification/inactive",
                          "delegate.didEnterBackground/background", "UIApplicationDidEnterBackgroundNotification/background" }));
    // Entering the background again, or resigning while in it, posts nothing, since neither
    // changes the state.
    app().enterBackground();
    app().resignActive();
    EXPECT_TRUE(take().empty());

    app().enterForeground();
    EXPECT_EQ(take(), Log({ "delegate.willEnterForeground/inactive", "UIApplicationWillEnterForegroundNotification/inactive",
                          "delegate.didBecomeActive/active", "UIApplicationDidBecomeActiveNotification/active" }));

    // From active, resignActive then becomeActive is a round trip through inactive in the same
    // delegate-then-post order.
    app().resignActive();
    app().becomeActive();
    EXPECT_EQ(take(), Log({ "delegate.willResignActive/inactive", "UIApplicationWillResignActiveNotification/inactive",
                          "delegate.didBecomeActive/active", "UIApplicationDidBecomeActiveNotification/active" }));
    // A second finishLaunching returns false.
    EXPECT_FALSE(app().finishLaunching()) << "launches once";
}

TEST_F(ApplicationTest, LaunchIntoTheBackgroundStaysThereUntilTheForeground)
{
    app().setBackgroundTimeAllowance(30s);
    // A background launch never reaches active: the delegate and the notification both see
    // background, and no willResignActive or didEnterBackground is sent.
    EXPECT_TRUE(app().finishLaunching({}, LaunchMode::Background));
    EXPECT_EQ(take(), Log({ "delegate.didFinishLaunching/background", "UIApplicationDidFinishLaunchingNotification/background" }))
        << "never active, and no entry into a background it started in";
    // The allowance is set before launch and all 30 s remain right after it; with no task running
    // the app is suspended at once.
    EXPECT_EQ(app().backgroundTimeRemaining(), 30s);
    EXPECT_TRUE(app().isSuspended());

    // The allowance runs from the launch: a task begun now expires with it.
    int expired = 0;
    // Beginning a task lifts suspension; advancing the full 30 s expires it, since the allowance
    // began at launch and not when the task did.
    app().beginBackgroundTask("download", [&] { ++expired; });
    EXPECT_FALSE(app().isSuspended());
    m_clock->advance(30s);
    EXPECT_EQ(expired, 1);

    // Coming forward from a background launch follows the same order as any return to the
    // foreground.
    app().enterForeground();
    EXPECT_EQ(take(), Log({ "delegate.willEnterForeground/inactive", "UIApplicationWillEnterForegroundNotification/inactive",
                          "delegate.didBecomeActive/active", "UIApplicationDidBecomeActiveNotification/active" }));
    EXPECT_FALSE(app().isSuspended());
}

TEST_F(ApplicationTest, BackgroundTaskExpiryCallsEachHandlerOnceOnTheClock)
{
    app().finishLaunching();
    app().setBackgroundTimeAllowance(30s);
    int expired = 0;
    BackgroundTaskIdentifier task = kInvalidBackgroundTask;
    // The handler ends its own task. `task` is assigned before the handler can run, because expiry
    // happens only on a clock advance.
    task = app().beginBackgroundTask("upload", [&] {
        ++expired;
        app().endBackgroundTask(task);
    });
    EXPECT_NE(task, kInvalidBackgroundTask);
    // In the foreground time is unlimited, reported as Duration::max().
    EXPECT_EQ(app().backgroundTimeRemaining(), core::Duration::max()) << "unlimited in the foreground";

    app().enterBackground();
    EXPECT_FALSE(app().isSuspended()) << "a task is running";
    // After 29 s of the 30 s allowance the task still runs with 1 s left; the next second expires
    // it exactly once.
    m_clock->advance(29s);
    EXPECT_EQ(expired, 0);
    EXPECT_EQ(app().backgroundTimeRemaining(), 1s);
    m_clock->advance(1s);
    EXPECT_EQ(expired, 1);
    // The handler's endBackgroundTask leaves no tasks, so the app suspends with no time left, and
    // 60 s more call no handler again.
    EXPECT_EQ(app().backgroundTaskCount(), 0u);
    EXPECT_TRUE(app().isSuspended());
    EXPECT_EQ(app().backgroundTimeRemaining(), 0s);
    m_clock->advance(60s);
    EXPECT_EQ(expired, 1);
    // With the allowance used up, a new task is refused with kInvalidBackgroundTask until the
    // foreground restores it.
    EXPECT_EQ(app().beginBackgroundTask("late", nullptr), kInvalidBackgroundTask) << "no time left";

    app().enterForeground();
    EXPECT_FALSE(app().isSuspended());
    EXPECT_NE(app().beginBackgroundTask("again", nullptr), kInvalidBackgroundTask);
}

TEST_F(ApplicationTest, BackgroundTimeEndsOnlyWhileInTheBackground)
{
    // Each case begins a task, enters the background and lets 10 s pass, optionally ends the task
    // or returns to the foreground, then lets 60 s more pass; only a task still running in the
    // background past the allowance expires.
    struct Case {
        const char* name;
        bool endTaskEarly;
        bool returnEarly;
        int expectedExpirations;
        bool expectedSuspended;
    } cases[] = {
        { "task ends before expiry", true, false, 0, true },
        { "app returns before expiry", false, true, 0, false },
        { "task outlives the allowance", false, false, 1, true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // resetForTesting returns the app to its state before launch, so each case starts the same
        // way.
        app().resetForTesting();
        app().finishLaunching();
        int expired = 0;
        auto task = app().beginBackgroundTask(c.name, [&] { ++expired; });
        app().enterBackground();
        m_clock->advance(10s);
        if (c.endTaskEarly)
            app().endBackgroundTask(task);
        if (c.returnEarly)
            app().enterForeground();
        // Made just before the long advance, so the capture holds only messages from the expiry;
        // the third case's handler leaves its task running, and the task is ended with that
        // warning.
        core::LogCapture capture;
        m_clock->advance(60s);
        EXPECT_EQ(expired, c.expectedExpirations);
        EXPECT_EQ(app().isSuspended(), c.expectedSuspended);
        EXPECT_EQ(capture.contains("did not end before its time ran out"), c.expectedExpirations > 0) << "a task its handler left running is ended with a warning";
    }
}

TEST_F(ApplicationTest, EnteringTheBackgroundWithoutTasksSuspends)
{
    app().finishLaunching();
    app().enterBackground();
    // With no tasks, entering the background suspends at once; a task wakes the app, and ending it
    // suspends it again.
    EXPECT_TRUE(app().isSuspended());
    auto task = app().beginBackgroundTask("wake", nullptr);
    EXPECT_FALSE(app().isSuspended());
    app().endBackgroundTask(task);
    EXPECT_TRUE(app().isSuspended());
    core::LogCapture capture;
    // Ending the same task a second time is logged as an unknown task rather than failing.
    app().endBackgroundTask(task);
    EXPECT_TRUE(capture.contains("unknown background task"));
}

// The layers below ui (the network thread) follow the life cycle through core::AppLifecycle.
TEST_F(ApplicationTest, EveryChangeOfStateOrSuspensionReachesTheLayersBelow)
{
    using core::AppLifecycle;
    using core::AppLifecycleState;
    std::vector<AppLifecycleState> heard;
    // Each step clears `heard`, runs one call and checks the exact sequence of core::AppLifecycle
    // states it produced, and that AppLifecycle::isSuspended agrees with the application.
    auto observer = AppLifecycle::addObserver([&](AppLifecycleState state) { heard.push_back(state); });
    BackgroundTaskIdentifier task = kInvalidBackgroundTask;
    // Entering the background with no task gives Background then Suspended; beginning a task gives
    // Background again; coming forward gives Inactive then Active.
    const std::vector<std::pair<std::function<void()>, std::vector<AppLifecycleState>>> steps = {
        { [&] { app().finishLaunching(); }, { AppLifecycleState::Active } },
        { [&] { app().resignActive(); }, { AppLifecycleState::Inactive } },
        { [&] { app().enterBackground(); }, { AppLifecycleState::Background, AppLifecycleState::Suspended } },
        { [&] { task = app().beginBackgroundTask("wake", nullptr); }, { AppLifecycleState::Background } },
        { [&] { app().endBackgroundTask(task); }, { AppLifecycleState::Suspended } },
        { [&] { app().enterForeground(); }, { AppLifecycleState::Inactive, AppLifecycleState::Active } },
        { [&] { app().resetForTesting(); }, { AppLifecycleState::Inactive } },
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        heard.clear();
        steps[i].first();
        EXPECT_EQ(heard, steps[i].second) << "step " << i;
        EXPECT_EQ(AppLifecycle::isSuspended(), app().isSuspended()) << "step " << i;
    }
    AppLifecycle::removeObserver(observer);
}

TEST_F(ApplicationTest, RotationChangesScreenStatusBarAndWindowSize)
{
    struct Case {
        DeviceProfile profile;
        InterfaceOrientation orientation;
        Size size;
    } cases[] = {
        { DeviceProfile::phone(), InterfaceOrientation::LandscapeLeft, { 844, 390 } },
        { DeviceProfile::phone(), InterfaceOrientation::LandscapeRight, { 844, 390 } },
        { DeviceProfile::phone(), InterfaceOrientation::PortraitUpsideDown, { 390, 844 } },
        { DeviceProfile::pad(), InterfaceOrientation::LandscapeRight, { 1024, 768 } },
        { DeviceProfile::pad(), InterfaceOrientation::Portrait, { 768, 1024 } },
    };
    // Each case picks a device, resets the app, shows a window and presents a page sheet over its
    // root before rotating.
    for (auto& c : cases) {
        Device::current().configure(c.profile);
        app().resetForTesting();
        auto window = showWindow(std::make_shared<ViewController>());
        auto sheet = std::make_shared<ViewController>();
        sheet->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
        window->rootViewController()->presentViewController(sheet, false);
        std::vector<int> observed;
        // Collects the orientation from each status-bar change notification's user info, as an
        // integer.
        auto token = core::NotificationCenter::defaultCenter().addObserver(ApplicationDidChangeStatusBarOrientationNotification, nullptr,
            [&](const core::Notification& n) { observed.push_back(int(*n.userInfo.at(StatusBarOrientationUserInfoKey).asInteger())); });

        // Landscape swaps the portrait width and height; portrait upside down keeps them.
        app().rotate(c.orientation, false);
        core::NotificationCenter::defaultCenter().removeObserver(token);
        EXPECT_EQ(app().statusBarOrientation(), c.orientation);
        EXPECT_EQ(Screen::main().bounds(), Rect(0, 0, c.size.width, c.size.height));
        EXPECT_EQ(window->frame().size(), c.size);
        EXPECT_EQ(window->rootViewController()->view()->frame().size(), c.size);
        EXPECT_EQ(sheet->view()->frame(), window->frameForPresentation(ModalPresentationStyle::PageSheet)) << "sheets are placed again";
        // One notification per rotation and none for Portrait; its user-info value is Portrait in
        // every case, the orientation each case starts from, so it carries the orientation being
        // left.
        EXPECT_EQ(observed, std::vector<int>(c.orientation == InterfaceOrientation::Portrait ? 0 : 1, int(InterfaceOrientation::Portrait)));
    }
    // After rotating to Unknown the status bar reads Portrait.
    app().rotate(InterfaceOrientation::Unknown);
    EXPECT_EQ(app().statusBarOrientation(), InterfaceOrientation::Portrait);
}

TEST_F(ApplicationTest, DevicePresets)
{
    struct Case {
        DeviceProfile profile;
        UserInterfaceIdiom idiom;
        Size points;
        double scale;
    } cases[] = {
        { DeviceProfile::phone(), UserInterfaceIdiom::Phone, { 390, 844 }, 3 },
        { DeviceProfile::pad(), UserInterfaceIdiom::Pad, { 768, 1024 }, 2 },
    };
    for (auto& c : cases) {
        Device::current().configure(c.profile);
        EXPECT_EQ(Device::current().userInterfaceIdiom(), c.idiom);
        EXPECT_EQ(Screen::main().bounds().size(), c.points);
        EXPECT_EQ(Screen::main().scale(), c.scale);
        // The native size is the point size times the scale: 390 by 844 at scale 3 gives 1170 by
        // 2532.
        EXPECT_EQ(Screen::main().nativeSize(), Size(c.points.width * c.scale, c.points.height * c.scale));
    }
    Device::current().setSystemVersion("16.4");
    EXPECT_EQ(Device::current().systemVersion(), "16.4");
}

TEST_F(ApplicationTest, OpeningURLsFollowsTheOpenableSchemes)
{
    app().setOpenableURLSchemes({ "https", "Mailto" });
    struct Case {
        const char* url;
        bool openable;
    } cases[] = {
        { "https://example.com/a", true },
        { "HTTPS://example.com", true },
        { "mailto:someone@example.com", true },
        { "http://example.com", false },
        { "nuvarel://page/3", false },
        { "no scheme here", false },
        { ":empty", false },
        { "", false },
    };
    for (auto& c : cases)
        EXPECT_EQ(app().canOpenURL(c.url), c.openable) << c.url;

    std::vector<bool> results;
    // Completions are queued to the main run loop and run by runUntilIdle in call order; only the
    // URL that opened is recorded in openedURLs.
    app().openURL("https://example.com/a", [&](bool ok) { results.push_back(ok); });
    app().openURL("ftp://example.com", [&](bool ok) { results.push_back(ok); });
    EXPECT_TRUE(results.empty()) << "completions come on the next turn";
    core::MainRunLoop::runUntilIdle();
    EXPECT_EQ(results, std::vector<bool>({ true, false }));
    EXPECT_EQ(app().openedURLs(), std::vector<std::string>({ "https://example.com/a" }));
}

TEST_F(ApplicationTest, KeyWindowMovesAndWindowsAreHeldWeakly)
{
    // The window shown last becomes key, and windows() lists them in the order shown.
    auto first = showWindow(std::make_shared<ViewController>());
    auto second = showWindow(std::make_shared<ViewController>());
    EXPECT_TRUE(second->isKeyWindow());
    EXPECT_FALSE(first->isKeyWindow());
    EXPECT_EQ(app().windows(), std::vector<std::shared_ptr<Window>>({ first, second }));
    // Windows are held weakly: dropping the last strong reference removes the window from
    // windows() and leaves no key window, without making the first one key again.
    second.reset();
    EXPECT_EQ(app().keyWindow(), nullptr);
    EXPECT_EQ(app().windows(), std::vector<std::shared_ptr<Window>>({ first }));
}

TEST(MainThread, OffMainThreadEntryAbortsInDebugBuilds)
{
    // The threadsafe style re-runs the test binary for the death test, so the thread spawned
    // inside it runs in a fresh process; EXPECT_DEBUG_DEATH expects the abort only in debug
    // builds.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEBUG_DEATH(std::thread([] { Application::shared().becomeActive(); }).join(), "called off the main thread");
}
