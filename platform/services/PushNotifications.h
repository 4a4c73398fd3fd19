#pragma once

// The push-notification module of the script runtime's ecosystem, as a stand-in: records
// what the application hands it (here and in the CallJournal) and calls the fetch
// completion it is given. The device token is personal data: it is kept for tests to
// read but never logged or journaled (only its length is). Thread-safe.

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/ui/ApplicationDelegate.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::services {

class PushNotifications {
public:
    static PushNotifications& shared();

    void didRegisterUserNotificationSettings(const core::Value::Map& settings);
    void didRegisterForRemoteNotificationsWithDeviceToken(const std::vector<uint8_t>& token);
    // Calls the completion with the fetch result (setFetchResult) before it returns.
    void didReceiveRemoteNotification(const core::Value::Map& notification, std::function<void(ui::BackgroundFetchResult)> completion);
    void didFailToRegisterForRemoteNotificationsWithError(const core::Error&);
    void didReceiveNotificationResponse(const core::Value::Map& response);
    void didReceiveLocalNotification(const core::Value::Map& notification);

    // Test hooks.
    // "operation <argument as JSON>"; the token as "operation <n> bytes".
    std::vector<std::string> calls() const;
    std::vector<uint8_t> deviceToken() const;
    void setFetchResult(ui::BackgroundFetchResult);
    void reset();

private:
    PushNotifications() = default;
    void record(std::string call);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<uint8_t> m_deviceToken;
    ui::BackgroundFetchResult m_fetchResult { ui::BackgroundFetchResult::NoData };
};

}
