#include "platform/services/PushNotifications.h"

#include "platform/core/CallJournal.h"

namespace platform::services {

PushNotifications& PushNotifications::shared()
{
    static PushNotifications notifications;
    return notifications;
}

void PushNotifications::record(std::string call)
{
    // The journal is written before m_mutex is taken; only the local list is guarded by it.
    platform::core::CallJournal::shared().record("PushNotifications." + call);
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

void PushNotifications::didRegisterUserNotificationSettings(const core::Value::Map& settings)
{
    record("didRegisterUserNotificationSettings " + core::Value(settings).toJSONString());
}

void PushNotifications::didRegisterForRemoteNotificationsWithDeviceToken(const std::vector<uint8_t>& token)
{
    // Only the byte count goes into the call string: a 32-byte token is recorded as "... 32
    // bytes". The bytes themselves are kept below for deviceToken().
    record("didRegisterForRemoteNotificationsWithDeviceToken " + std::to_string(token.size()) + " bytes");
    std::lock_guard lock(m_mutex);
    m_deviceToken = token;
}

void PushNotifications::didReceiveRemoteNotification(const core::Value::Map& notification, std::function<void(ui::BackgroundFetchResult)> completion)
{
    record("didReceiveRemoteNotification " + core::Value(notification).toJSONString());
    ui::BackgroundFetchResult result;
    {
        std::lock_guard lock(m_mutex);
        // The result is copied under the lock and the completion is called after the lock is
        // released, so a completion that calls setFetchResult or calls() does not block on this
        // non-recursive mutex.
        result = m_fetchResult;
    }
    if (completion)
        completion(result);
}

void PushNotifications::didFailToRegisterForRemoteNotificationsWithError(const core::Error& error)
{
    record("didFailToRegisterForRemoteNotificationsWithError " + error.domain + " " + std::to_string(error.code));
}

void PushNotifications::didReceiveNotificationResponse(const core::Value::Map& response)
{
    record("didReceiveNotificationResponse " + core::Value(response).toJSONString());
}

void PushNotifications::didReceiveLocalNotification(const core::Value::Map& notification)
{
    record("didReceiveLocalNotification " + core::Value(notification).toJSONString());
}

std::vector<std::string> PushNotifications::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<uint8_t> PushNotifications::deviceToken() const
{
    std::lock_guard lock(m_mutex);
    return m_deviceToken;
}

void PushNotifications::setFetchResult(ui::BackgroundFetchResult result)
{
    std::lock_guard lock(m_mutex);
    m_fetchResult = result;
}

void PushNotifications::reset()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
    m_deviceToken.clear();
    m_fetchResult = ui::BackgroundFetchResult::NoData;
}

}
