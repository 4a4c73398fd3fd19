/*
 * Simulates network reachability with one process-wide status and a list of started monitors, both
 * guarded by one mutex. Monitors are made only by the factory, so each is owned by a shared_ptr.
 * While a monitor is on the started list, the list keeps it alive. setSimulatedStatus changes the
 * status and, for each monitor started at that moment, queues a main-queue post of the change
 * notification. That post is skipped if the monitor has been stopped before it runs. The factory
 * and the instance start, stop and status calls are recorded in the call journal.
 */
#include "platform/net/Reachability.h"

#include "platform/core/NotificationCenter.h"
#include "platform/core/Queue.h"
#include "platform/core/CallJournal.h"

#include <algorithm>
#include <string>

namespace platform::net {

namespace {

// Shared by every monitor; the mutex guards both status and started.
struct SimulatedNetwork {
    std::mutex mutex;
    NetworkStatus status { NetworkStatus::ReachableViaWiFi };
    // The stand-in keeps started monitors alive, as the platform's run loop does.
    std::vector<std::shared_ptr<Reachability>> started;
};

SimulatedNetwork& network()
{
    // Allocated once and never deleted, so it stays usable even from calls made while static
    // objects are being destroyed at exit.
    static auto* instance = new SimulatedNetwork;
    return *instance;
}

void record(const std::string& entry)
{
    platform::core::CallJournal::shared().record("Reachability." + entry);
}

}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection()
{
    record("reachabilityForInternetConnection");
    // std::make_shared cannot reach the private constructor, hence the plain new inside this
    // member function.
    return std::shared_ptr<Reachability>(new Reachability);
}

NetworkStatus Reachability::currentReachabilityStatus() const
{
    record("currentReachabilityStatus");
    return simulatedStatus();
}

bool Reachability::startNotifier()
{
    record("startNotifier");
    auto& state = network();
    std::lock_guard lock(state.mutex);
    // shared_from_this works here because the factory's shared_ptr is the only way to own a
    // monitor.
    auto self = shared_from_this();
    // A second start of the same monitor is ignored, so one stopNotifier always removes it.
    if (std::find(state.started.begin(), state.started.end(), self) == state.started.end())
        state.started.push_back(std::move(self));
    return true;
}

void Reachability::stopNotifier()
{
    record("stopNotifier");
    auto& state = network();
    std::lock_guard lock(state.mutex);
    // Removes by pointer equality; stopping a monitor that was never started leaves the list
    // unchanged.
    std::erase(state.started, shared_from_this());
}

bool Reachability::isNotifierStarted() const
{
    auto& state = network();
    std::lock_guard lock(state.mutex);
    // Compares raw pointers, so this const method needs no shared_from_this.
    return std::any_of(state.started.begin(), state.started.end(), [this](auto& monitor) { return monitor.get() == this; });
}

void Reachability::setSimulatedStatus(NetworkStatus status)
{
    auto& state = network();
    std::vector<std::shared_ptr<Reachability>> monitors;
    {
        std::lock_guard lock(state.mutex);
        // Setting the status it already has returns here, before any post is queued.
        if (state.status == status)
            return;
        state.status = status;
        // The list is copied under the lock so the posts are queued outside it; each queued lambda
        // holds its monitor alive until it runs.
        monitors = state.started;
    }
    for (auto& monitor : monitors) {
        core::mainQueue()->async([monitor] {
            // A monitor stopped before the main queue got here says nothing more.
            if (monitor->isNotifierStarted())
                core::NotificationCenter::defaultCenter().post(kReachabilityChangedNotification, monitor);
        });
    }
}

NetworkStatus Reachability::simulatedStatus()
{
    auto& state = network();
    std::lock_guard lock(state.mutex);
    return state.status;
}

void Reachability::reset()
{
    auto& state = network();
    std::vector<std::shared_ptr<Reachability>> released;
    {
        std::lock_guard lock(state.mutex);
        state.status = NetworkStatus::ReachableViaWiFi;
        // The swap moves the monitors out under the lock, and any last references are dropped when
        // released goes out of scope after the lock is gone.
        released.swap(state.started);
    }
}

size_t Reachability::startedMonitorCount()
{
    auto& state = network();
    std::lock_guard lock(state.mutex);
    return state.started.size();
}

std::optional<NetworkStatus> networkStatusFromName(std::string_view name)
{
    // Matches exact lowercase words only; "WiFi" or "" yields nullopt.
    if (name == "none")
        return NetworkStatus::NotReachable;
    if (name == "wifi")
        return NetworkStatus::ReachableViaWiFi;
    if (name == "cellular")
        return NetworkStatus::ReachableViaWWAN;
    return std::nullopt;
}

const char* networkStatusName(NetworkStatus status)
{
    switch (status) {
    case NetworkStatus::NotReachable:
        return "none";
    case NetworkStatus::ReachableViaWiFi:
        return "wifi";
    case NetworkStatus::ReachableViaWWAN:
        return "cellular";
    }
    // Reached only for a value outside the three enumerators, such as an integer 7 cast to
    // NetworkStatus.
    return "none";
}

}
