/*
 * Keeps observer registrations in a mutex-guarded list and delivers each posted notification to
 * those whose name matches or is empty. post takes a snapshot of the matches under the lock, then
 * calls each callback directly or queues it, checking the shared removed flag just before every
 * call. This lets a removal made after the snapshot still stop delivery.
 */
#include "platform/core/NotificationCenter.h"

#include <algorithm>
#include <atomic>

namespace platform::core {

struct NotificationCenter::Observer {
    uint64_t token { 0 };
    std::string name;
    std::shared_ptr<Queue> queue;
    NotificationObserver callback;
    // Written by removeObserver under the lock and read by post and queued tasks without it.
    std::atomic<bool> removed { false };
};

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never deleted, so the centre stays usable during static destruction.
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

uint64_t NotificationCenter::addObserver(std::string name, std::shared_ptr<Queue> queueOrNull, NotificationObserver callback)
{
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->queue = std::move(queueOrNull);
    observer->callback = std::move(callback);
    std::lock_guard lock(m_mutex);
    // Tokens start at 1 and increase under the lock, so zero never names a registration.
    observer->token = m_nextToken++;
    m_observers.push_back(observer);
    return observer->token;
}

void NotificationCenter::removeObserver(uint64_t token)
{
    // Released after the lock: the registration may hold the last reference to its queue.
    std::shared_ptr<Observer> removed;
    std::lock_guard lock(m_mutex);
    auto found = std::find_if(m_observers.begin(), m_observers.end(), [&](auto& observer) { return observer->token == token; });
    if (found == m_observers.end())
        return;
    removed = std::move(*found);
    // A snapshot already taken by a concurrent post still holds this observer; the flag makes it
    // skip the call.
    removed->removed = true;
    m_observers.erase(found);
}

void NotificationCenter::post(std::string name, std::shared_ptr<void> object, Value::Map userInfo)
{
    auto notification = std::make_shared<const Notification>(Notification { std::move(name), std::move(object), std::move(userInfo) });
    // A snapshot, so callbacks may add, remove and post without holding our lock.
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(m_mutex);
        for (auto& observer : m_observers) {
            // An empty name matches everything: observers "" and "A" both get a post of "A", but
            // only "" gets "B".
            if (observer->name.empty() || observer->name == notification->name)
                matching.push_back(observer);
        }
    }
    for (auto& observer : matching) {
        if (observer->removed)
            continue;
        if (!observer->queue) {
            observer->callback(*notification);
            continue;
        }
        // Shared pointers keep the observer and notification alive until the task runs, even after
        // removal.
        observer->queue->async([observer, notification] {
            if (!observer->removed)
                observer->callback(*notification);
        });
    }
}

}
