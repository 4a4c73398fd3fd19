// The life-cycle state the ui layer pushes down: observers hear each change once, in order,
// and nothing after their removal.

#include "platform/core/AppLifecycle.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using platform::core::AppLifecycle;
using platform::core::AppLifecycleState;

namespace {

// Every test starts and ends in Inactive, since the state is shared process-wide and one test's
// last setState would otherwise shape the next test's notifications.
class AppLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override { AppLifecycle::setState(AppLifecycleState::Inactive); }
    void TearDown() override { AppLifecycle::setState(AppLifecycleState::Inactive); }
};

TEST_F(AppLifecycleTest, ObserversHearEachChangeOnceInOrder)
{
    std::vector<AppLifecycleState> heard;
    // The lambda captures heard by reference, so the observer must be removed before heard goes
    // out of scope.
    auto id = AppLifecycle::addObserver([&](AppLifecycleState state) { heard.push_back(state); });
    // The repeated Active and Suspended steps check that setting the state already held notifies
    // no one: eight steps, six expected notifications.
    const std::vector<AppLifecycleState> steps = { AppLifecycleState::Active, AppLifecycleState::Active, AppLifecycleState::Inactive,
        AppLifecycleState::Background, AppLifecycleState::Suspended, AppLifecycleState::Suspended, AppLifecycleState::Background,
        AppLifecycleState::Inactive };
    for (auto state : steps) {
        AppLifecycle::setState(state);
        EXPECT_EQ(AppLifecycle::state(), state);
        // isSuspended holds only for Suspended; the neighbouring Background must read false.
        EXPECT_EQ(AppLifecycle::isSuspended(), state == AppLifecycleState::Suspended);
    }
    AppLifecycle::removeObserver(id);
    EXPECT_EQ(heard, (std::vector<AppLifecycleState> { AppLifecycleState::Active, AppLifecycleState::Inactive,
                         AppLifecycleState::Background, AppLifecycleState::Suspended, AppLifecycleState::Background,
                         AppLifecycleState::Inactive }));
}

TEST_F(AppLifecycleTest, ARemovedObserverHearsNothingMore)
{
    int first = 0, second = 0;
    auto a = AppLifecycle::addObserver([&](AppLifecycleState) { ++first; });
    auto b = AppLifecycle::addObserver([&](AppLifecycleState) { ++second; });
    AppLifecycle::setState(AppLifecycleState::Active);
    // After a is removed only b hears Inactive, and after b is removed nobody hears the last
    // Active, so first stays 1 and second ends at 2.
    AppLifecycle::removeObserver(a);
    AppLifecycle::setState(AppLifecycleState::Inactive);
    AppLifecycle::removeObserver(b);
    AppLifecycle::setState(AppLifecycleState::Active);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

TEST_F(AppLifecycleTest, AnyThreadReadsTheLatestState)
{
    AppLifecycle::setState(AppLifecycleState::Suspended);
    bool suspended = false;
    // join orders the write to suspended before the read below; the check is that another thread
    // sees the state set on this one.
    std::thread reader([&] { suspended = AppLifecycle::isSuspended(); });
    reader.join();
    EXPECT_TRUE(suspended);
}

}
