#pragma once

// Notifications by name, as the platform's notification centre delivers them.
//
// - Observers are called in registration order. One registered without a queue is
//   called synchronously on the posting thread; one with a queue gets the notification
//   posted to that queue, which the registration holds strongly until it is removed.
// - Once removeObserver() returns, the observer is never called again (a call already
//   running on another thread finishes). Removing any observer and posting again from
//   inside a callback are safe; an observer added during a post sees the next one.

#include "platform/core/Queue.h"
#include "platform/core/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::core {

struct Notification {
    std::string name;
    std::shared_ptr<void> object;
    Value::Map userInfo;
};

using NotificationObserver = std::function<void(const Notification&)>;

class NotificationCenter {
public:
    // The process-wide centre; never destroyed.
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // An empty name observes every notification. Returns a token for removeObserver().
    uint64_t addObserver(std::string name, std::shared_ptr<Queue> queueOrNull, NotificationObserver);
    // Unknown or already removed tokens are ignored.
    void removeObserver(uint64_t token);
    void post(std::string name, std::shared_ptr<void> object = nullptr, Value::Map userInfo = {});

private:
    struct Observer;

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Observer>> m_observers;
    uint64_t m_nextToken { 1 };
};

}
