// The reachability stand-in: the simulated network, started monitors that live on by
// themselves and post on the main queue at each change.

#include "platform/net/Reachability.h"

#include "platform/core/NotificationCenter.h"
#include "platform/core/Queue.h"
#include "platform/core/CallJournal.h"

#include <gtest/gtest.h>

#include <thread>

using namespace platform;
using net::NetworkStatus;
using net::Reachability;

namespace {

class ReachabilityTest : public ::testing::Test {
protected:
    // Binds the main run loop to the test thread, so runUntilIdle here is what delivers posted
    // notices. It then clears the monitors' shared state and the call journal, so each test starts
    // from the simulated Wi-Fi state with an empty log.
    void SetUp() override
    {
        core::MainRunLoop::bindToCurrentThread();
        Reachability::reset();
        platform::core::CallJournal::shared().reset();
        // The observer takes any sender (nullptr). It records the posting monitor and the status
        // read while the notice is handled, not the status at the time of the change.
        m_token = core::NotificationCenter::defaultCenter().addObserver(net::kReachabilityChangedNotification, nullptr, [this](const core::Notification& n) {
            EXPECT_TRUE(core::isMainThread());
            auto monitor = std::static_pointer_cast<Reachability>(n.object);
            m_seen.push_back({ monitor.get(), monitor->currentReachabilityStatus() });
        });
    }
    void TearDown() override
    {
        // The observer goes before the reset and the drain, so notices still queued then run
        // without reaching this fixture.
        core::NotificationCenter::defaultCenter().removeObserver(m_token);
        Reachability::reset();
        core::MainRunLoop::runUntilIdle();
    }

    std::vector<std::pair<Reachability*, NetworkStatus>> m_seen;
    uint64_t m_token { 0 };
};

}

TEST_F(ReachabilityTest, StartsOnWiFi)
{
    EXPECT_EQ(Reachability::reachabilityForInternetConnection()->currentReachabilityStatus(), NetworkStatus::ReachableViaWiFi);
    // Pins the enum's integer values.
    EXPECT_EQ(static_cast<int>(NetworkStatus::NotReachable), 0);
    EXPECT_EQ(static_cast<int>(NetworkStatus::ReachableViaWiFi), 1);
    EXPECT_EQ(static_cast<int>(NetworkStatus::ReachableViaWWAN), 2);
}

TEST_F(ReachabilityTest, AStartedMonitorLivesOnAndPostsEachChangeOnTheMainQueue)
{
    Reachability* started = nullptr;
    {
        auto monitor = Reachability::reachabilityForInternetConnection();
        EXPECT_TRUE(monitor->startNotifier());
        started = monitor.get();
    }
    // The local shared pointer is gone, yet the started monitor is still counted, so the raw
    // pointer kept above stays valid for the comparisons below.
    EXPECT_EQ(Reachability::startedMonitorCount(), 1u);

    // Changes from another thread arrive on the main queue, in order; the same state again
    // is no change.
    std::thread([] {
        // NotReachable twice, then WWAN: the repeat is no change, so two notices are expected.
        Reachability::setSimulatedStatus(NetworkStatus::NotReachable);
        Reachability::setSimulatedStatus(NetworkStatus::NotReachable);
        Reachability::setSimulatedStatus(NetworkStatus::ReachableViaWWAN);
    }).join();
    EXPECT_TRUE(m_seen.empty()) << "nothing is posted synchronously";
    // Runs the queued notices here, on the bound main thread.
    core::MainRunLoop::runUntilIdle();
    ASSERT_EQ(m_seen.size(), 2u);
    EXPECT_EQ(m_seen[0].first, started);
    // Each notice reads the state when it is handled: both see the latest.
    EXPECT_EQ(m_seen[1].second, NetworkStatus::ReachableViaWWAN);
}

TEST_F(ReachabilityTest, AStoppedMonitorIsSilent)
{
    auto monitor = Reachability::reachabilityForInternetConnection();
    monitor->startNotifier();
    Reachability::setSimulatedStatus(NetworkStatus::NotReachable);
    // The stop comes after the change was queued but before the queue ran, and that queued notice
    // is dropped.
    monitor->stopNotifier();
    core::MainRunLoop::runUntilIdle();
    EXPECT_TRUE(m_seen.empty()) << "stopped before the main queue got to it";
    EXPECT_FALSE(monitor->isNotifierStarted());
    Reachability::setSimulatedStatus(NetworkStatus::ReachableViaWiFi);
    core::MainRunLoop::runUntilIdle();
    EXPECT_TRUE(m_seen.empty());
}

TEST_F(ReachabilityTest, CallsAreRecorded)
{
    auto monitor = Reachability::reachabilityForInternetConnection();
    monitor->startNotifier();
    (void)monitor->currentReachabilityStatus();
    auto entries = platform::core::CallJournal::shared().entries();
    // The calls appear in order, and only these, because SetUp emptied the journal.
    std::vector<std::string> expected { "Reachability.reachabilityForInternetConnection", "Reachability.startNotifier", "Reachability.currentReachabilityStatus" };
    EXPECT_EQ(entries, expected);
}

TEST_F(ReachabilityTest, NamesOfStates)
{
    for (auto status : { NetworkStatus::NotReachable, NetworkStatus::ReachableViaWiFi, NetworkStatus::ReachableViaWWAN })
        EXPECT_EQ(net::networkStatusFromName(net::networkStatusName(status)), status);
    // A string that is not one of the produced names, and the empty string, give no status.
    EXPECT_FALSE(net::networkStatusFromName("WiFi"));
    EXPECT_FALSE(net::networkStatusFromName(""));
}
