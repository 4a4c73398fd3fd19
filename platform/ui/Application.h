#pragma once

// The running application: its life-cycle state, windows, interface orientation,
// background execution time and URL opening. One per process (shared()); main thread
// only, except the state and orientation reads, which any thread may make.
//
// Life cycle. The application starts inactive and not launched. Each transition calls the
// delegate's hook, then posts the notification of the same name on the default
// NotificationCenter, with the state already changed:
//
//   finishLaunching   didFinishLaunching; then becomeActive. Launched in the background
//                     (as the system does to run a background task), the state is
//                     background, with its allowance, before didFinishLaunching, and
//                     stays so until enterForeground; didEnterBackground is not called
//   becomeActive      inactive -> active: didBecomeActive
//   resignActive      active -> inactive: willResignActive
//   enterBackground   (resignActive first when active) -> background: didEnterBackground
//   enterForeground   background -> inactive: willEnterForeground; then becomeActive
//
// Background time. Entering the background starts an allowance (30 s unless set) on the
// process clock. When it runs out the expiration handler of every task still running is
// called once, on the main thread, in the order the tasks began; tasks their handlers
// did not end are then ended with a warning. The application is suspended (isSuspended())
// when it is in the background with no task running: right after entering it without
// one, when its last task ends, or at expiry. Returning to the foreground clears both.
//
// Rotation. rotate() sets the interface (status-bar) orientation, which swaps the
// screen's bounds for landscape, tells each window's root controller and the
// controllers it presents through viewWillTransitionToSize, resizes the windows to the
// screen and then runs the transition (see TransitionCoordinator).

#include "platform/core/Clock.h"
#include "platform/core/Value.h"
#include "platform/ui/ApplicationDelegate.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Screen.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform::ui {

class ViewController;
class Window;

enum class ApplicationState { Active, Inactive, Background };
enum class LaunchMode { Foreground, Background };

using BackgroundTaskIdentifier = unsigned;
constexpr BackgroundTaskIdentifier kInvalidBackgroundTask = 0;

extern const char* const ApplicationDidFinishLaunchingNotification;
extern const char* const ApplicationWillResignActiveNotification;
extern const char* const ApplicationDidEnterBackgroundNotification;
extern const char* const ApplicationWillEnterForegroundNotification;
extern const char* const ApplicationDidBecomeActiveNotification;
// userInfo: StatusBarOrientationUserInfoKey -> the new (will) or old (did) orientation, as an integer.
extern const char* const ApplicationWillChangeStatusBarOrientationNotification;
extern const char* const ApplicationDidChangeStatusBarOrientationNotification;
extern const char* const StatusBarOrientationUserInfoKey;

class Application final : public Responder {
public:
    static constexpr core::Duration defaultBackgroundTimeAllowance = std::chrono::seconds(30);
    static constexpr core::Duration rotationDuration = std::chrono::milliseconds(300);

    static Application& shared();

    ApplicationState applicationState() const { return m_state.load(); }
    bool isSuspended() const { return m_suspended.load(); }
    bool isLaunched() const { return m_launched; }

    // Held weakly: the owner of the application (the shell) keeps its delegate.
    std::shared_ptr<ApplicationDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) { m_delegate = std::move(delegate); }

    // Life-cycle drivers (the shell's timeline, tests). A call that does not fit the
    // current state changes nothing.
    bool finishLaunching(const core::Value::Map& launchOptions = {}, LaunchMode = LaunchMode::Foreground);
    void becomeActive();
    void resignActive();
    void enterBackground();
    void enterForeground();

    // Windows that have been shown and still exist, in the order they were first shown.
    std::vector<std::shared_ptr<Window>> windows() const;
    std::shared_ptr<Window> keyWindow() const { return m_keyWindow.lock(); }

    InterfaceOrientation statusBarOrientation() const { return Screen::main().orientation(); }
    // Unknown is refused; the current orientation changes nothing.
    void rotate(InterfaceOrientation, bool animated = true);

    BackgroundTaskIdentifier beginBackgroundTask(std::string name, std::function<void()> expirationHandler);
    // Unknown or ended identifiers are ignored with a warning.
    void endBackgroundTask(BackgroundTaskIdentifier);
    // Wakes the application for the events of the background URL session `identifier`:
    // background time begins and the delegate's handleEventsForBackgroundURLSession gets a
    // completion that ends it (the first call counts; the time's expiry ends it too).
    void handleEventsForBackgroundURLSession(const std::string& identifier);
    size_t backgroundTaskCount() const { return m_tasks.size(); }
    // Duration::max() in the foreground; in the background what is left of the allowance.
    core::Duration backgroundTimeRemaining() const;
    core::Duration backgroundTimeAllowance() const { return m_backgroundAllowance; }
    void setBackgroundTimeAllowance(core::Duration allowance) { m_backgroundAllowance = allowance; }

    // An URL can be opened when its scheme (case-insensitive) is in the set.
    bool canOpenURL(const std::string& url) const;
    void setOpenableURLSchemes(std::set<std::string>);
    // Records the URL when it can be opened; the completion gets the outcome on the next
    // turn of the main queue.
    void openURL(const std::string& url, std::function<void(bool)> completion = {});
    const std::vector<std::string>& openedURLs() const { return m_openedURLs; }

    bool isNetworkActivityIndicatorVisible() const { return m_networkActivityIndicatorVisible; }
    void setNetworkActivityIndicatorVisible(bool visible) { m_networkActivityIndicatorVisible = visible; }

    // The end of the responder chain.
    Responder* nextResponder() const override { return nullptr; }

    // Back to the state of a fresh process: not launched, inactive, no windows, no tasks,
    // portrait. For tests.
    void resetForTesting();

private:
    friend class Window;

    struct BackgroundTask {
        BackgroundTaskIdentifier identifier;
        std::string name;
        std::function<void()> expirationHandler;
    };

    Application() = default;

    void addWindow(const std::shared_ptr<Window>&);
    void setKeyWindow(const std::shared_ptr<Window>&);
    void setState(ApplicationState state)
    {
        m_state = state;
        publishLifecycle();
    }
    void startBackgroundAllowance();
    void expireBackgroundTime();
    void updateSuspension();
    // Tells the layers below ui (core::AppLifecycle) the state and suspension.
    void publishLifecycle();
    void post(const char* name, core::Value::Map userInfo = {});

    std::atomic<ApplicationState> m_state { ApplicationState::Inactive };
    std::atomic<bool> m_suspended { false };
    bool m_launched { false };
    std::weak_ptr<ApplicationDelegate> m_delegate;
    std::vector<std::weak_ptr<Window>> m_windows;
    std::weak_ptr<Window> m_keyWindow;

    std::vector<BackgroundTask> m_tasks;
    BackgroundTaskIdentifier m_nextTask { 1 };
    core::Duration m_backgroundAllowance { defaultBackgroundTimeAllowance };
    std::optional<core::TimePoint> m_backgroundDeadline;
    std::shared_ptr<core::Timer> m_expiryTimer;

    std::set<std::string> m_openableSchemes;
    std::vector<std::string> m_openedURLs;
    bool m_networkActivityIndicatorVisible { false };
};

// From the key window's root controller, follows presented controllers while the next one
// is not being dismissed. Null without a key window or root controller.
std::shared_ptr<ViewController> topMostPresentedViewController();

}
