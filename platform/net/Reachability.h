#pragma once

// The network reachability monitor, as a stand-in: the process has one simulated network
// state (Wi-Fi at start) that tests and the timeline step `network none|wifi|cellular` set.
//
// - currentReachabilityStatus() reads that state; any thread.
// - A started monitor lives on by itself (the stand-in keeps it) until stopNotifier(), and
//   posts kReachabilityChangedNotification, with itself as the object, on the main queue at
//   each change of the state.
// - Every call is recorded in the CallJournal as "Reachability.<operation>".

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::net {

enum class NetworkStatus : int { NotReachable = 0, ReachableViaWiFi = 1, ReachableViaWWAN = 2 };

inline constexpr const char* kReachabilityChangedNotification = "kReachabilityChangedNotification";

class Reachability : public std::enable_shared_from_this<Reachability> {
public:
    // A new monitor for the internet connection.
    static std::shared_ptr<Reachability> reachabilityForInternetConnection();

    NetworkStatus currentReachabilityStatus() const;
    // Always true: the stand-in cannot fail to start.
    bool startNotifier();
    void stopNotifier();
    bool isNotifierStarted() const;

    // The simulated network state. A change posts to every started monitor; setting the
    // current state again posts nothing.
    static void setSimulatedStatus(NetworkStatus);
    static NetworkStatus simulatedStatus();
    // Stops every monitor and returns to Wi-Fi (tests).
    static void reset();
    // Started monitors, for tests.
    static size_t startedMonitorCount();

private:
    Reachability() = default;
};

// "none", "wifi" or "cellular"; absent for another word.
std::optional<NetworkStatus> networkStatusFromName(std::string_view);
const char* networkStatusName(NetworkStatus);

}
