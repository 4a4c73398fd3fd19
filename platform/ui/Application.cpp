/*
 * Drives the application's lifecycle state machine on the main thread. Launch, activation,
 * resignation, background and foreground transitions each update the state, call the delegate,
 * post a notification on the default NotificationCenter and republish the state to
 * core::AppLifecycle. Background time is a deadline plus a one-shot expiry timer, and background
 * tasks keep the application from being marked suspended. It also tracks windows weakly, rotates
 * them through a transition coordinator and answers URL checks from a registered scheme set.
 */
#include "platform/ui/Application.h"

#include "platform/core/AppLifecycle.h"
#include "platform/core/Log.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/OnceCallback.h"
#include "platform/core/Queue.h"
#include "platform/core/Strings.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/DisplayPass.h"
#include "platform/ui/TransitionCoordinator.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

#include <algorithm>
#include <cctype>

namespace platform::ui {

const char* const ApplicationDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
const char* const ApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
const char* const ApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
const char* const ApplicationWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
const char* const ApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
const char* const ApplicationWillChangeStatusBarOrientationNotification = "UIApplicationWillChangeStatusBarOrientationNotification";
const char* const ApplicationDidChangeStatusBarOrientationNotification = "UIApplicationDidChangeStatusBarOrientationNotification";
const char* const StatusBarOrientationUserInfoKey = "UIApplicationStatusBarOrientationUserInfoKey";

namespace {

void warn(const std::string& message) { core::writeLog(core::LogLevel::Warning, "Application: " + message); }

// The scheme of an absolute URL, lowercased; empty when there is none.
std::string schemeOf(const std::string& url)
{
    // The scheme must be a letter followed by letters, digits, '+', '-' or '.', up to the first
    // colon. "Mailto:x" gives "mailto"; ":x", "1a:x" and "a b:x" give empty.
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return {};
    if (!std::isalpha(static_cast<unsigned char>(url[0])))
        return {};
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = url[i];
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return {};
    }
    return core::toLower(url.substr(0, colon));
}

}

Application& Application::shared()
{
    // Never destroyed: windows and timers may refer to it until the process ends.
    static Application* application = new Application;
    return *application;
}

void Application::post(const char* name, core::Value::Map userInfo)
{
    core::NotificationCenter::defaultCenter().post(name, nullptr, std::move(userInfo));
}

bool Application::finishLaunching(const core::Value::Map& launchOptions, LaunchMode mode)
{
    NV_ASSERT_MAIN_THREAD();
    if (m_launched) {
        warn("already launched");
        return false;
    }
    m_launched = true;
    // In background mode the state is set and the allowance started before didFinishLaunching, so
    // the delegate already sees Background and can begin tasks against the deadline.
    if (mode == LaunchMode::Background) {
        setState(ApplicationState::Background);
        startBackgroundAllowance();
    }
    bool result = true;
    if (auto delegate = this->delegate())
        result = delegate->didFinishLaunching(*this, launchOptions);
    post(ApplicationDidFinishLaunchingNotification, launchOptions);
    // A background launch that began no task ends suspended here; a normal launch goes on to
    // activation.
    if (mode == LaunchMode::Background)
        updateSuspension();
    else
        becomeActive();
    return result;
}

void Application::becomeActive()
{
    NV_ASSERT_MAIN_THREAD();
    if (!m_launched)
        return;
    // From Background the path goes through enterForeground, which moves to Inactive and then
    // calls back here to reach Active.
    if (applicationState() == ApplicationState::Background) {
        enterForeground();
        return;
    }
    // Only Inactive becomes Active, so a second call while Active posts nothing.
    if (applicationState() != ApplicationState::Inactive)
        return;
    setState(ApplicationState::Active);
    if (auto delegate = this->delegate())
        delegate->didBecomeActive(*this);
    post(ApplicationDidBecomeActiveNotification);
}

void Application::resignActive()
{
    NV_ASSERT_MAIN_THREAD();
    if (!m_launched || applicationState() != ApplicationState::Active)
        return;
    setState(ApplicationState::Inactive);
    if (auto delegate = this->delegate())
        delegate->willResignActive(*this);
    post(ApplicationWillResignActiveNotification);
}

void Application::enterBackground()
{
    NV_ASSERT_MAIN_THREAD();
    if (!m_launched || applicationState() == ApplicationState::Background)
        return;
    // An Active application first passes through Inactive with its own callbacks; from Inactive
    // this call does nothing.
    resignActive();
    setState(ApplicationState::Background);
    startBackgroundAllowance();
    if (auto delegate = this->delegate())
        delegate->didEnterBackground(*this);
    post(ApplicationDidEnterBackgroundNotification);
    updateSuspension();
}

void Application::startBackgroundAllowance()
{
    // Example: with a 30-second allowance, entering the background at time T sets the deadline to
    // T+30, and any earlier expiry timer is replaced so only one is pending.
    m_backgroundDeadline = core::clock().now() + m_backgroundAllowance;
    if (m_expiryTimer)
        m_expiryTimer->invalidate();
    m_expiryTimer = core::Timer::scheduledOnce(m_backgroundAllowance, [this] { expireBackgroundTime(); });
}

void Application::enterForeground()
{
    NV_ASSERT_MAIN_THREAD();
    if (!m_launched || applicationState() != ApplicationState::Background)
        return;
    // The pending expiry is cancelled and the deadline cleared, so backgroundTimeRemaining reports
    // no limit again.
    if (m_expiryTimer)
        m_expiryTimer->invalidate();
    m_expiryTimer = nullptr;
    m_backgroundDeadline.reset();
    m_suspended = false;
    setState(ApplicationState::Inactive);
    if (auto delegate = this->delegate())
        delegate->willEnterForeground(*this);
    post(ApplicationWillEnterForegroundNotification);
    becomeActive();
}

std::vector<std::shared_ptr<Window>> Application::windows() const
{
    std::vector<std::shared_ptr<Window>> result;
    for (auto& weak : m_windows) {
        if (auto window = weak.lock())
            result.push_back(std::move(window));
    }
    return result;
}

void Application::addWindow(const std::shared_ptr<Window>& window)
{
    installLayoutAndDisplayTurnPass();
    // Expired entries are pruned, and a window already present is not added twice.
    std::erase_if(m_windows, [](auto& weak) { return weak.expired(); });
    for (auto& weak : m_windows) {
        if (weak.lock() == window)
            return;
    }
    m_windows.push_back(window);
}

void Application::setKeyWindow(const std::shared_ptr<Window>& window)
{
    auto old = keyWindow();
    if (old == window)
        return;
    addWindow(window);
    // m_keyWindow is updated before either callback runs; the old window resigns before the new
    // one becomes key.
    m_keyWindow = window;
    if (old)
        old->resignKeyWindow();
    window->becomeKeyWindow();
}

void Application::rotate(InterfaceOrientation orientation, bool animated)
{
    NV_ASSERT_MAIN_THREAD();
    if (orientation == InterfaceOrientation::Unknown) {
        warn("refusing to rotate to an unknown orientation");
        return;
    }
    auto old = statusBarOrientation();
    if (orientation == old)
        return;
    // The will-notification carries the new orientation; the did-notification below carries the
    // old one.
    post(ApplicationWillChangeStatusBarOrientationNotification, { { StatusBarOrientationUserInfoKey, static_cast<int>(orientation) } });
    Screen::main().setOrientation(orientation);
    Rect bounds = Screen::main().bounds();
    auto coordinator = std::make_shared<TransitionCoordinator>(bounds.size(), animated, rotationDuration);
    auto windows = this->windows();
    // Every controller on each window's presentation chain hears of the new size before any window
    // is resized and laid out.
    for (auto& window : windows) {
        for (auto controller = window->rootViewController(); controller; controller = controller->presentedViewController())
            controller->viewWillTransitionToSize(bounds.size(), *coordinator);
    }
    for (auto& window : windows) {
        window->setFrame(bounds);
        window->layoutIfNeeded();
    }
    // Animations run after layout, and the did-notification is posted before the coordinator's
    // completion is scheduled.
    coordinator->runAnimations();
    post(ApplicationDidChangeStatusBarOrientationNotification, { { StatusBarOrientationUserInfoKey, static_cast<int>(old) } });
    coordinator->scheduleCompletion();
}

BackgroundTaskIdentifier Application::beginBackgroundTask(std::string name, std::function<void()> expirationHandler)
{
    NV_ASSERT_MAIN_THREAD();
    // A task is refused only in the background with the deadline passed; outside the background
    // one can always begin.
    if (applicationState() == ApplicationState::Background && backgroundTimeRemaining() <= core::Duration::zero()) {
        warn("no background time left for task \"" + name + "\"");
        return kInvalidBackgroundTask;
    }
    auto identifier = m_nextTask++;
    // Identifiers count up and, when they reach the invalid value, restart at 1.
    if (m_nextTask == kInvalidBackgroundTask)
        m_nextTask = 1;
    m_tasks.push_back({ identifier, std::move(name), std::move(expirationHandler) });
    m_suspended = false;
    publishLifecycle();
    return identifier;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier)
{
    NV_ASSERT_MAIN_THREAD();
    auto it = std::find_if(m_tasks.begin(), m_tasks.end(), [&](auto& task) { return task.identifier == identifier; });
    if (it == m_tasks.end()) {
        warn("ending unknown background task " + std::to_string(identifier));
        return;
    }
    // Ending the last task in the background marks the application suspended.
    m_tasks.erase(it);
    updateSuspension();
}

core::Duration Application::backgroundTimeRemaining() const
{
    // The time is unlimited outside the background. Example: a deadline of T+30 read at T+10 gives
    // 20 seconds, and read at T+35 gives zero rather than a negative duration.
    if (applicationState() != ApplicationState::Background || !m_backgroundDeadline)
        return core::Duration::max();
    return std::max(*m_backgroundDeadline - core::clock().now(), core::Duration::zero());
}

void Application::expireBackgroundTime()
{
    // The fired timer is forgotten, so later calls do not invalidate it.
    m_expiryTimer = nullptr;
    if (applicationState() != ApplicationState::Background)
        return;
    // Each task's handler once, even if an earlier handler began or ended others.
    std::vector<BackgroundTaskIdentifier> expiring;
    // Identifiers are snapshotted and each is looked up again, since a handler may end its own or
    // another task and so change m_tasks.
    for (auto& task : m_tasks)
        expiring.push_back(task.identifier);
    for (auto identifier : expiring) {
        auto it = std::find_if(m_tasks.begin(), m_tasks.end(), [&](auto& task) { return task.identifier == identifier; });
        if (it == m_tasks.end() || !it->expirationHandler)
            continue;
        // The handler is taken out before it runs, so it cannot run a second time for the same
        // task.
        auto handler = std::exchange(it->expirationHandler, nullptr);
        handler();
    }
    // Tasks still listed after every handler ran are warned about and dropped, which lets the
    // application suspend.
    for (auto& task : m_tasks)
        warn("background task \"" + task.name + "\" did not end before its time ran out");
    m_tasks.clear();
    updateSuspension();
}

void Application::updateSuspension()
{
    // Suspended exactly when in the background with no task left.
    m_suspended = applicationState() == ApplicationState::Background && m_tasks.empty();
    publishLifecycle();
}

void Application::publishLifecycle()
{
    using core::AppLifecycleState;
    // Suspension overrides the state; otherwise Background, Active and Inactive map one to one.
    if (m_suspended)
        core::AppLifecycle::setState(AppLifecycleState::Suspended);
    else if (applicationState() == ApplicationState::Background)
        core::AppLifecycle::setState(AppLifecycleState::Background);
    else
        core::AppLifecycle::setState(applicationState() == ApplicationState::Active ? AppLifecycleState::Active : AppLifecycleState::Inactive);
}

void Application::handleEventsForBackgroundURLSession(const std::string& identifier)
{
    NV_ASSERT_MAIN_THREAD();
    auto task = std::make_shared<BackgroundTaskIdentifier>(kInvalidBackgroundTask);
    // The shared slot lets the expiration handler and the delegate's completion end the same task.
    // Whichever runs first swaps in kInvalidBackgroundTask, so the other finds nothing to end.
    // Ending is posted to the main queue rather than done inline.
    auto end = [task] {
        core::mainQueue()->async([task] {
            if (*task != kInvalidBackgroundTask)
                Application::shared().endBackgroundTask(std::exchange(*task, kInvalidBackgroundTask));
        });
    };
    *task = beginBackgroundTask("URLSession " + identifier, end);
    // Without a delegate the completion runs at once, which queues the end of the task.
    auto completion = core::OnceCallback<>(end).function();
    if (auto delegate = this->delegate())
        delegate->handleEventsForBackgroundURLSession(*this, identifier, completion);
    else
        completion();
}

bool Application::canOpenURL(const std::string& url) const
{
    auto scheme = schemeOf(url);
    // Both sides are lowercased, so "HTTP:x" matches a registered "http".
    return !scheme.empty() && m_openableSchemes.count(scheme);
}

void Application::setOpenableURLSchemes(std::set<std::string> schemes)
{
    m_openableSchemes.clear();
    for (auto& scheme : schemes)
        m_openableSchemes.insert(core::toLower(scheme));
}

void Application::openURL(const std::string& url, std::function<void(bool)> completion)
{
    NV_ASSERT_MAIN_THREAD();
    bool opened = canOpenURL(url);
    if (opened)
        m_openedURLs.push_back(url);
    if (completion)
        core::mainQueue()->async([completion = std::move(completion), opened] { completion(opened); });
}

void Application::resetForTesting()
{
    NV_ASSERT_MAIN_THREAD();
    if (m_expiryTimer)
        m_expiryTimer->invalidate();
    m_expiryTimer = nullptr;
    m_state = ApplicationState::Inactive;
    m_suspended = false;
    // Published after the state fields are cleared, so core::AppLifecycle returns to Inactive
    // before the rest is reset.
    publishLifecycle();
    m_launched = false;
    m_delegate.reset();
    m_windows.clear();
    m_keyWindow.reset();
    m_tasks.clear();
    m_nextTask = 1;
    m_backgroundAllowance = defaultBackgroundTimeAllowance;
    m_backgroundDeadline.reset();
    m_openableSchemes.clear();
    m_openedURLs.clear();
    m_networkActivityIndicatorVisible = false;
    // The orientation is set on the screen directly, so no orientation notifications are posted.
    Screen::main().setOrientation(InterfaceOrientation::Portrait);
}

std::shared_ptr<ViewController> topMostPresentedViewController()
{
    auto window = Application::shared().keyWindow();
    if (!window)
        return nullptr;
    auto controller = window->rootViewController();
    if (!controller)
        return nullptr;
    // Walks the presentation chain from the key window's root and stops before the first
    // controller being dismissed. With root presenting A presenting B and A being dismissed, the
    // result is root.
    for (auto next = controller->presentedViewController(); next && !next->isBeingDismissed(); next = next->presentedViewController())
        controller = next;
    return controller;
}

}
