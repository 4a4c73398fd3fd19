/*
 * Tests of Timer under a virtual clock. Repeating and one-shot timers fire at exact multiples of
 * their interval as the clock advances. Invalidation stops further fires, releases the callback
 * and drops a fire that is already queued. A repeating timer that falls behind fires once instead
 * of catching up. When the clock is advanced on the main thread, the tests expect fires to have
 * run by the time advance returns. When it is advanced from another thread, fires are posted to
 * the main queue and only run once MainRunLoop drains it. pendingCount must be zero after every
 * invalidation.
 */
#include "platform/core/Clock.h"
#include "platform/core/Queue.h"
#include "tests/support/Waits.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace platform::core;
using namespace std::chrono_literals;

namespace {

class TimerTest : public ::testing::Test {
protected:
    // Drains the main run loop first, so work left over from an earlier test cannot run inside
    // this one.
    void SetUp() override { MainRunLoop::runUntilIdle(); }

    // m_clock is declared before m_start, and members initialise in declaration order, so m_start
    // reads the virtual clock once it is installed.
    ScopedVirtualClock m_clock;
    TimePoint m_start { m_clock->now() };
};

}

TEST(Timer, RepeatingTimerFiresOncePerIntervalOverAnAdvance)
{
    // Worked cases. A 0.3 s interval over 1.0 s fires at 0.3, 0.6 and 0.9, because 1.2 lies past
    // the advance. A 1.0 s interval over 0.999 s never fires. 0.4 over 0.8 counts the fire that
    // falls exactly at the end of the advance.
    struct Case {
        double interval;
        double advance;
        int fires;
    } cases[] = {
        { 0.25, 1.0, 4 },
        { 0.3, 1.0, 3 },
        { 0.1, 1.0, 10 },
        { 1.0, 0.999, 0 },
        { 0.4, 0.8, 2 },
    };
    for (auto& c : cases) {
        // Each case gets its own virtual clock, so fire times are measured from a fresh start and
        // earlier cases leave nothing scheduled.
        ScopedVirtualClock virtualClock;
        auto start = virtualClock->now();
        std::vector<Duration> fireTimes;
        auto timer = Timer::scheduledRepeating(seconds(c.interval), [&] { fireTimes.push_back(virtualClock->now() - start); });
        virtualClock->advance(seconds(c.advance));
        ASSERT_EQ(static_cast<int>(fireTimes.size()), c.fires) << "every " << c.interval << " s over " << c.advance << " s";
        // Fire i must land exactly at (i + 1) intervals, compared as Durations with no tolerance.
        for (int i = 0; i < c.fires; ++i)
            EXPECT_EQ(fireTimes[i], (i + 1) * seconds(c.interval));
        timer->invalidate();
        EXPECT_EQ(virtualClock->pendingCount(), 0u);
    }
}

TEST_F(TimerTest, OnceTimerFiresOnceAndThenIsInvalid)
{
    int fires = 0;
    // A one-shot timer fires once in a 10 s advance and then reports itself invalid without an
    // explicit invalidate.
    auto timer = Timer::scheduledOnce(500ms, [&] { ++fires; });
    EXPECT_TRUE(timer->isValid());
    m_clock->advance(10s);
    EXPECT_EQ(fires, 1);
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(m_clock->pendingCount(), 0u);
}

TEST_F(TimerTest, InvalidateInsideTheCallbackStopsFurtherFires)
{
    int fires = 0;
    std::shared_ptr<Timer> timer;
    // The callback captures timer by reference. It is assigned before the first fire because fires
    // only happen during advance. With 100 ms over 1 s, the fires at 100 and 200 ms happen and the
    // other eight are cancelled.
    timer = Timer::scheduledRepeating(100ms, [&] {
        if (++fires == 2)
            timer->invalidate();
    });
    m_clock->advance(1s);
    EXPECT_EQ(fires, 2);
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(m_clock->pendingCount(), 0u);
}

TEST_F(TimerTest, ATimerNobodyHoldsKeepsFiringUntilInvalidated)
{
    int fires = 0;
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<Timer> weak;
    {
        // The only strong reference in the test goes out of scope here, yet the timer keeps
        // firing. The scheduled timer is kept alive by something other than the caller. captured
        // is copied into the callback so its use_count shows whether the callback is still held.
        auto timer = Timer::scheduledRepeating(500ms, [&fires, captured] { ++fires; });
        weak = timer;
    }
    m_clock->advance(1s);
    EXPECT_EQ(fires, 2);
    auto timer = weak.lock();
    ASSERT_TRUE(timer);
    // Two owners: the test's pointer and the copy inside the callback.
    EXPECT_EQ(captured.use_count(), 2);
    timer->invalidate();
    EXPECT_EQ(captured.use_count(), 1) << "invalidate releases the callback";
    timer.reset();
    EXPECT_TRUE(weak.expired()) << "nothing holds an invalidated timer";
    // After the timer expires, advancing further produces no new fires.
    m_clock->advance(1s);
    EXPECT_EQ(fires, 2);
}

TEST_F(TimerTest, AFireAlreadyPostedIsDroppedByInvalidate)
{
    int fires = 0;
    // The 1 s fire is posted from the helper thread but has not run when join returns. invalidate
    // must then suppress it when the queue drains.
    auto timer = Timer::scheduledRepeating(1s, [&] { ++fires; });
    // Advanced off the main thread, the fire is posted to the main queue and waits there.
    std::thread([&] { m_clock->advance(1s); }).join();
    timer->invalidate();
    MainRunLoop::runUntilIdle();
    EXPECT_EQ(fires, 0);
}

TEST_F(TimerTest, ALateFireDoesNotQueueUpTheMissedOnes)
{
    std::vector<Duration> fireTimes;
    // With a 250 ms interval, the off-thread 1 s advance passes four deadlines, but only one fire
    // is waiting when the queue drains, and it sees now at 1 s.
    auto timer = Timer::scheduledRepeating(250ms, [&] { fireTimes.push_back(m_clock->now() - m_start); });
    // The main thread is busy for a second: only the first fire is waiting when it is back.
    std::thread([&] { m_clock->advance(1s); }).join();
    MainRunLoop::runUntilIdle();
    EXPECT_EQ(fireTimes, (std::vector<Duration> { 1s }));
    // The schedule continues one interval later, at 1250 ms, with no burst of missed fires.
    m_clock->advance(250ms);
    EXPECT_EQ(fireTimes, (std::vector<Duration> { 1s, 1250ms }));
    timer->invalidate();
}

// Uses the real clock with no fixture. runUntil keeps the main loop turning until three fires have
// happened or the hang cap expires.
TEST(Timer, FiresOnTheMainRunLoopWithTheRealClock)
{
    int fires = 0;
    bool onMain = true;
    std::shared_ptr<Timer> timer;
    timer = Timer::scheduledRepeating(1ms, [&] {
        // onMain stays true only if every fire ran on the main thread and on the queue labelled
        // "main".
        onMain = onMain && isMainThread() && Queue::currentLabel() == "main";
        if (++fires == 3)
            timer->invalidate();
    });
    ASSERT_TRUE(MainRunLoop::runUntil([&] { return fires == 3; }, test_support::kHangCap));
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(timer->isValid());
}
