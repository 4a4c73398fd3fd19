#pragma once

// The user-notification centre, as a stand-in. The application's delegate (held weakly)
// decides how a notification that arrives while the application is in front is presented
// and receives the user's responses. Nothing arrives by itself: tests (or the shell's
// timeline) deliver notifications and responses where the system would. Deliveries reach
// the delegate on the main thread: at once when made there, else posted to it.

#include "platform/core/Value.h"

#include <functional>
#include <memory>
#include <mutex>

namespace platform::services {

// Presentation options, a mask.
inline constexpr unsigned notificationPresentationBadge = 1;
inline constexpr unsigned notificationPresentationSound = 2;
inline constexpr unsigned notificationPresentationAlert = 4;

class UserNotificationCenter;

class UserNotificationCenterDelegate {
public:
    virtual ~UserNotificationCenterDelegate() = default;
    // The completion takes the presentation options.
    virtual void willPresentNotification(UserNotificationCenter&, const core::Value::Map& /*notification*/,
        std::function<void(unsigned)> completion)
    {
        if (completion)
            completion(0);
    }
    virtual void didReceiveNotificationResponse(UserNotificationCenter&, const core::Value::Map& /*response*/,
        std::function<void()> completion)
    {
        if (completion)
            completion();
    }
};

class UserNotificationCenter {
public:
    static UserNotificationCenter& current();

    std::shared_ptr<UserNotificationCenterDelegate> delegate() const;
    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate>);

    // Test hooks. Without a delegate, a notification is not presented (options 0) and a
    // response's completion is called at once.
    void deliverWillPresent(core::Value::Map notification, std::function<void(unsigned)> completion);
    void deliverResponse(core::Value::Map response, std::function<void()> completion);
    void reset();

private:
    UserNotificationCenter() = default;

    mutable std::mutex m_mutex;
    std::weak_ptr<UserNotificationCenterDelegate> m_delegate;
};

}
