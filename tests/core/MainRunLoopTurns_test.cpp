// The main run loop's turns: the tasks pending when a turn begins, then the observers.

#include "platform/core/Clock.h"
#include "platform/core/Queue.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace platform::core;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = std::chrono::milliseconds(5000);

class MainRunLoopTurns : public ::testing::Test {
protected:
    MainRunLoopTurns() { MainRunLoop::runUntilIdle(); }

    // Posts a task that logs `name` and then posts `followUp` (if any).
    void post(std::string name, std::string followUp = "")
    {
        mainQueue()->async([this, name, followUp] {
            log.push_back(name);
            if (!followUp.empty())
                post(followUp);
        });
    }
    std::shared_ptr<void> observe(std::string name)
    {
        return MainRunLoop::addTurnObserver([this, name] { log.push_back(name); });
    }

    std::vector<std::string> log;
};

}

TEST_F(MainRunLoopTurns, RunRunsTheObserversAfterEachTurnAndOnceAtTheStart)
{
    auto observer = observe("turn");
    post("a", "c");
    post("b");
    // The stop comes from a task of the third turn; the loop returns after it.
    mainQueue()->async([this] { post("stop"); });
    mainQueue()->async([this] {
        mainQueue()->async([this] {
            mainQueue()->async([this] {
                log.push_back("stopping");
                MainRunLoop::stop();
            });
        });
    });
    MainRunLoop::run();
    std::vector<std::string> expected { "turn", "a", "b", "turn", "c", "stop", "turn", "stopping" };
    EXPECT_EQ(log, expected) << "tasks posted during a turn wait for the next one";
}

TEST_F(MainRunLoopTurns, RunUntilIdleEndsWithTheObserversAndRunsWhatTheyPost)
{
    auto first = observe("first");
    bool posted = false;
    auto poster = MainRunLoop::addTurnObserver([&] {
        log.push_back("poster");
        if (!std::exchange(posted, true))
            post("from an observer");
    });
    EXPECT_EQ(MainRunLoop::runUntilIdle(), 1u);
    EXPECT_EQ(MainRunLoop::runUntilIdle(), 0u);
    std::vector<std::string> expected { "first", "poster", "from an observer", "first", "poster", "first", "poster" };
    EXPECT_EQ(log, expected);

    log.clear();
    poster.reset();
    post("a");
    EXPECT_EQ(MainRunLoop::runUntilIdle(), 1u);
    EXPECT_EQ(log, (std::vector<std::string> { "a", "first" })) << "a dropped token ends its observer";
}

TEST_F(MainRunLoopTurns, RunUntilRunsTheObserversAfterTurnsThatDidWork)
{
    auto observer = observe("turn");
    bool done = false;
    post("a");
    mainQueue()->async([&] { mainQueue()->async([&] { done = true; }); });
    EXPECT_TRUE(MainRunLoop::runUntil([&] { return done; }, kPatience));
    EXPECT_EQ(log, (std::vector<std::string> { "a", "turn" })) << "the second turn ended early: the predicate held";

    log.clear();
    EXPECT_FALSE(MainRunLoop::runUntil([] { return false; }, 10ms));
    EXPECT_TRUE(log.empty()) << "no turn, no observers";
}

// An idle wait on a predicate that other threads change only with a post must sleep: the
// predicate is looked at after wake-ups, not every few milliseconds.
TEST_F(MainRunLoopTurns, RunUntilAPostedPredicateSleepsUntilAPostOrAStop)
{
    using Wake = MainRunLoop::PredicateWake;
    int checks = 0;
    EXPECT_FALSE(MainRunLoop::runUntil([&] { return ++checks, false; }, 300ms, Wake::Posted));
    EXPECT_LE(checks, 4) << "nothing happened during the wait, yet the predicate was checked again and again";

    enum class Then { Post, Stop };
    for (Then then : { Then::Post, Then::Stop }) {
        std::atomic<bool> flag { false };
        std::thread other([&] {
            flag = true;
            if (then == Then::Post)
                mainQueue()->async([] { });
            else
                MainRunLoop::stop();
        });
        // Past the cap the predicate would hold too: only a wait that ended early counts.
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(MainRunLoop::runUntil([&] { return flag.load(); }, 120s, Wake::Posted));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 120s) << "not woken";
        other.join();
    }
    // The stop above is still pending for the next run(): taken here.
    MainRunLoop::run();
}

TEST_F(MainRunLoopTurns, AnObserverThatRunsTheLoopDoesNotRunTheObserversAgain)
{
    int depth = 0, deepest = 0;
    auto observer = MainRunLoop::addTurnObserver([&] {
        ++depth;
        deepest = std::max(deepest, depth);
        MainRunLoop::runUntilIdle();
        --depth;
    });
    post("a");
    MainRunLoop::runUntilIdle();
    EXPECT_EQ(deepest, 1);
}

TEST_F(MainRunLoopTurns, AdvancingTheVirtualClockRunsDueTasksWithoutObservers)
{
    ScopedVirtualClock clock;
    auto observer = observe("turn");
    mainQueue()->asyncAfter(1s, [this] { log.push_back("due"); });
    clock->advance(1s);
    EXPECT_EQ(log, (std::vector<std::string> { "due" }));
    MainRunLoop::runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string> { "due", "turn" }));
}
