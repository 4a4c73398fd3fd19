/*
 * Keeps the application's notification delegate as a weak pointer behind a mutex. It routes test
 * deliveries to that delegate on the main thread, and runs the default completion when no delegate
 * is alive.
 */
#include "platform/services/UserNotificationCenter.h"

#include "platform/core/Queue.h"
#include "platform/core/CallJournal.h"

namespace platform::services {

namespace {

void onMainThread(std::function<void()> task)
{
    // On the main thread the task runs before the caller returns; elsewhere it is queued and runs
    // later.
    if (core::isMainThread())
        task();
    else
        core::mainQueue()->async(std::move(task));
}

}

UserNotificationCenter& UserNotificationCenter::current()
{
    static UserNotificationCenter center;
    return center;
}

std::shared_ptr<UserNotificationCenterDelegate> UserNotificationCenter::delegate() const
{
    std::lock_guard lock(m_mutex);
    // Locking yields a strong reference, which keeps the delegate alive for the whole callback
    // even if its owner drops it meanwhile.
    return m_delegate.lock();
}

void UserNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate)
{
    platform::core::CallJournal::shared().record(delegate.expired() ? "UserNotificationCenter.setDelegate none" : "UserNotificationCenter.setDelegate");
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

void UserNotificationCenter::deliverWillPresent(core::Value::Map notification, std::function<void(unsigned)> completion)
{
    onMainThread([this, notification = std::move(notification), completion = std::move(completion)]() mutable {
        // The delegate is looked up when the task runs, not when the delivery is made, so a posted
        // delivery reaches whichever delegate is set by then.
        if (auto delegate = this->delegate())
            delegate->willPresentNotification(*this, notification, std::move(completion));
        else if (completion)
            completion(0);
    });
}

void UserNotificationCenter::deliverResponse(core::Value::Map response, std::function<void()> completion)
{
    onMainThread([this, response = std::move(response), completion = std::move(completion)]() mutable {
        if (auto delegate = this->delegate())
            delegate->didReceiveNotificationResponse(*this, response, std::move(completion));
        else if (completion)
            completion();
    });
}

void UserNotificationCenter::reset()
{
    std::lock_guard lock(m_mutex);
    m_delegate.reset();
}

}
