/*
 * Tests for the virtual clock that stands in for the process clock within a scope, and for the
 * real clock's timer thread. Work is scheduled through a queue's asyncAfter or the clock's
 * schedule, both keyed on clock time, and advance moves virtual time forward and fires each entry
 * now due. Main-queue work runs inline when advancing on the main thread, while other queues, and
 * main work advanced from other threads, get the task posted. The clock holds queues weakly, and
 * ScopedVirtualClock puts back the clock it replaced.
 */
#include "platform/core/Clock.h"
#include "platform/core/Queue.h"
#include "tests/support/Waits.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace platform::core;
using namespace std::chrono_literals;

namespace {

class VirtualClockTest : public ::testing::Test {
protected:
    // Drains main-queue work left by earlier tests so it can't run during this test's advance
    // calls.
    void SetUp() override { MainRunLoop::runUntilIdle(); }

    ScopedVirtualClock m_clock;
    // Built after m_clock because members are initialised in declaration order; expected times
    // below are measured from this point.
    TimePoint m_start { m_clock->now() };
};

}

TEST_F(VirtualClockTest, RunsDueWorkInDeadlineOrderWithTiesInSchedulingOrder)
{
    struct Case {
        double at;
        const char* name;
    } cases[] = {
        { 0.3, "c" }, { 0.1, "a" }, { 0.2, "b1" }, { 0.2, "b2" }, { 0.5, "later" }, { 0.2, "b3" },
    };
    std::vector<std::string> ran;
    std::vector<Duration> times;
    for (auto& c : cases) {
        // c is captured by value because the loop variable moves on; times come from the virtual
        // clock, so they equal the deadlines exactly.
        mainQueue()->asyncAfter(seconds(c.at), [&, c] {
            ran.push_back(c.name);
            times.push_back(m_clock->now() - m_start);
        });
    }
    // Only "later" at 0.5 s lies beyond the 0.3 s advance, so one entry stays pending; the three
    // 0.2 s ties must keep their scheduling order b1, b2, b3.
    EXPECT_EQ(m_clock->pendingCount(), 6u);

    // On the main thread, main-queue work runs inside advance() itself.
    m_clock->advance(seconds(0.3));
    EXPECT_EQ(ran, (std::vector<std::string> { "a", "b1", "b2", "b3", "c" }));
    EXPECT_EQ(times, (std::vector<Duration> { seconds(0.1), seconds(0.2), seconds(0.2), seconds(0.2), seconds(0.3) }));
    EXPECT_EQ(m_clock->now() - m_start, seconds(0.3));
    EXPECT_EQ(m_clock->pendingCount(), 1u);
}

TEST_F(VirtualClockTest, WorkScheduledDuringAnAdvanceRunsWithinItWhenDue)
{
    std::vector<std::string> ran;
    mainQueue()->asyncAfter(seconds(0.1), [&] {
        ran.push_back("outer");
        // Scheduled at 0.1 s, this lands at 0.2 s, inside the first advance and after "sibling" at
        // 0.15 s; the 0.5 s one lands at 0.6 s and needs the second advance.
        mainQueue()->asyncAfter(seconds(0.1), [&] { ran.push_back("nested within"); });
        mainQueue()->asyncAfter(seconds(0.5), [&] { ran.push_back("nested beyond"); });
    });
    mainQueue()->asyncAfter(seconds(0.15), [&] { ran.push_back("sibling"); });

    m_clock->advance(seconds(0.3));
    EXPECT_EQ(ran, (std::vector<std::string> { "outer", "sibling", "nested within" }));
    m_clock->advance(seconds(0.3));
    EXPECT_EQ(ran.back(), "nested beyond");
    EXPECT_EQ(m_clock->pendingCount(), 0u);
}

TEST_F(VirtualClockTest, CancelledWorkNeverRuns)
{
    std::vector<std::string> ran;
    auto cancelled = m_clock->schedule(m_start + 100ms, mainQueue(), [&] { ran.push_back("cancelled"); });
    m_clock->schedule(m_start + 200ms, mainQueue(), [&] { ran.push_back("kept"); });
    m_clock->cancel(cancelled);
    // A repeated cancel and a cancel of an arbitrary id must change nothing: pendingCount stays 1.
    m_clock->cancel(cancelled);
    m_clock->cancel(12345);
    EXPECT_EQ(m_clock->pendingCount(), 1u);
    m_clock->advance(1s);
    EXPECT_EQ(ran, (std::vector<std::string> { "kept" }));
}

TEST_F(VirtualClockTest, TimeStandsStillUntilAdvanced)
{
    using namespace std::chrono;
    EXPECT_EQ(m_clock->wallNow(), sys_days(year(2026) / January / 1));
    EXPECT_EQ(m_clock->now(), m_start);
    m_clock->advance(90s);
    EXPECT_EQ(m_clock->wallNow(), sys_days(year(2026) / January / 1) + 90s);
    m_clock->advanceTo(m_start + 30s);
    EXPECT_EQ(m_clock->now(), m_start + 90s) << "time never goes back";
    EXPECT_EQ(&platform::core::clock(), &*m_clock);
}

TEST_F(VirtualClockTest, OtherQueuesAndOtherThreadsGetDueWorkPosted)
{
    auto queue = makeSerialQueue("test.virtual");
    std::string label = "not run";
    queue->asyncAfter(1s, [&] { label = Queue::currentLabel(); });
    m_clock->advance(999ms);
    // An empty sync waits for anything already posted to this serial queue, so the label check
    // shows whether the timer task was posted.
    queue->sync([] { });
    EXPECT_EQ(label, "not run");
    m_clock->advance(1ms);
    queue->sync([] { });
    EXPECT_EQ(label, "test.virtual");

    // Advanced from another thread, main-queue work waits for the main run loop.
    bool mainRan = false;
    mainQueue()->asyncAfter(1s, [&] { mainRan = true; });
    // Advancing from a plain thread only posts the main-queue task; runUntilIdle then runs exactly
    // that one.
    std::thread([&] { m_clock->advance(1s); }).join();
    EXPECT_FALSE(mainRan);
    EXPECT_EQ(MainRunLoop::runUntilIdle(), 1u);
    EXPECT_TRUE(mainRan);
}

TEST_F(VirtualClockTest, HoldsTheQueueWeaklyAndDropsWorkForAQueueThatIsGone)
{
    auto queue = makeSerialQueue("test.gone");
    std::weak_ptr<Queue> weak = queue;
    auto probe = std::make_shared<int>(0);
    bool ran = false;
    // probe is copied into the closure only so its use_count can show that the dropped closure was
    // destroyed.
    queue->asyncAfter(1s, [&ran, probe] { ran = true; });
    queue.reset();
    EXPECT_TRUE(weak.expired());
    m_clock->advance(2s);
    EXPECT_FALSE(ran);
    EXPECT_EQ(m_clock->pendingCount(), 0u);
    EXPECT_EQ(probe.use_count(), 1) << "the dropped task is released";
}

TEST_F(VirtualClockTest, ScopedVirtualClockRestoresTheClockBeforeIt)
{
    auto outer = clockPtr();
    {
        ScopedVirtualClock inner;
        EXPECT_EQ(&platform::core::clock(), &*inner);
        EXPECT_NE(clockPtr(), outer);
    }
    EXPECT_EQ(clockPtr(), outer);
}

// The process's real clock: a timer thread that sleeps until the earliest deadline. Work
// due before the deadline it sleeps towards, or after that deadline's work was cancelled,
// still runs.
TEST(RealClock, WorkRunsWhateverDeadlineTheTimerThreadSleepsTowards)
{
    auto& clock = platform::core::clock();
    auto queue = makeSerialQueue("test.real clock");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ran;
    auto record = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            ran.push_back(name);
            changed.notify_all();
        };
    };
    // Scheduled first, an hour out, so the timer thread is already sleeping towards it when the 10
    // ms entry arrives and must wake early.
    uint64_t far = clock.schedule(clock.now() + std::chrono::hours(1), queue, record("far"));
    clock.schedule(clock.now() + 10ms, queue, record("earlier"));
    uint64_t cancelled = clock.schedule(clock.now() + 50ms, queue, [] { });
    clock.cancel(cancelled);
    clock.schedule(clock.now() + 100ms, queue, record("after a cancelled one"));
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, test_support::kHangCap, [&] { return ran.size() >= 2; }));
        std::sort(ran.begin(), ran.end());
        EXPECT_EQ(ran, (std::vector<std::string> { "after a cancelled one", "earlier" }));
    }
    // The far entry is cancelled so it cannot fire after the locals it captures by reference are
    // gone; sync lets any task already posted finish first.
    clock.cancel(far);
    queue->sync([] { });
}
