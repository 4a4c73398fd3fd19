#pragma once

// The application's delegate: hooks for the life-cycle events. Every hook is a no-op by
// default, so a delegate overrides only what it needs. Called on the main thread, each
// just before the matching notification is posted. The system's other events (links,
// remote notifications, background URL sessions, orientations) have no notification: the
// shell's timeline and tests call their hooks directly, on the main thread.

#include "platform/core/Error.h"
#include "platform/core/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

class Application;
class Window;

enum class BackgroundFetchResult { NewData, NoData, Failed };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;

    // The application's main window, if the delegate keeps one.
    virtual std::shared_ptr<Window> window() const { return nullptr; }

    virtual bool didFinishLaunching(Application&, const core::Value::Map& /*launchOptions*/) { return true; }
    virtual void willResignActive(Application&) { }
    virtual void didEnterBackground(Application&) { }
    virtual void willEnterForeground(Application&) { }
    virtual void didBecomeActive(Application&) { }

    // A mask of (1 << InterfaceOrientation); absent for the orientations the application
    // declares.
    virtual std::optional<unsigned> supportedInterfaceOrientationsForWindow(Application&, Window*) { return std::nullopt; }
    // The completion tells the system that the session's events have all been handled.
    virtual void handleEventsForBackgroundURLSession(Application&, const std::string& /*identifier*/, std::function<void()> completion)
    {
        if (completion)
            completion();
    }

    virtual void didRegisterUserNotificationSettings(Application&, const core::Value::Map& /*settings*/) { }
    virtual void didRegisterForRemoteNotificationsWithDeviceToken(Application&, const std::vector<uint8_t>& /*token*/) { }
    virtual void didFailToRegisterForRemoteNotificationsWithError(Application&, const core::Error&) { }
    virtual void didReceiveRemoteNotification(Application&, const core::Value::Map& /*notification*/,
        std::function<void(BackgroundFetchResult)> completion)
    {
        if (completion)
            completion(BackgroundFetchResult::NoData);
    }
    virtual void didReceiveLocalNotification(Application&, const core::Value::Map& /*notification*/) { }

    // Whether the URL or the activity was handled.
    virtual bool openURL(Application&, const std::string& /*url*/, const core::Value::Map& /*options*/) { return false; }
    virtual bool continueUserActivity(Application&, const core::Value::Map& /*activity*/,
        std::function<void(core::Value::List)> /*restorationHandler*/) { return false; }

protected:
    ApplicationDelegate() = default;
};

}
