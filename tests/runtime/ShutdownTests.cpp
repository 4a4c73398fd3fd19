#include "RuntimeFixture.h"

#include "platform/core/Clock.h"
#include "tests/support/Waits.h"

#include <future>

namespace runtime_test {
namespace {

using platform::core::LogLevel;

// A script that stays in one call until the test lets it go: console.log('block') waits.
class BusyScriptTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        onConsole = [this](std::string_view line) {
            if (line != "block")
                return;
            m_blocked = true;
            m_gate.wait();
        };
        RuntimeTest::SetUp();
    }

    void TearDown() override
    {
        letGo();
        RuntimeTest::TearDown();
    }

    // Starts a script that blocks, then carries on with `after`; returns once it blocks.
    void block(const std::string& after = "")
    {
        bridge->evaluateScript("console.log('block'); " + after);
        ASSERT_TRUE(platform::core::MainRunLoop::runUntil([&] { return m_blocked.load(); }, test_support::kHangCap));
    }

    void letGo()
    {
        if (!m_released) {
            m_released = true;
            m_release.set_value();
        }
    }

    // The runtime again, warning of a turn longer than `threshold`.
    void restartWarningAfter(std::chrono::milliseconds threshold)
    {
        stop();
        busyWarningAfter = threshold;
        start();
    }

    size_t busyWarnings(const platform::core::LogCapture& log)
    {
        size_t count = 0;
        for (auto& [level, text] : log.entries())
            count += level == LogLevel::Warning && text.find("the JS thread has been busy for more than") != std::string::npos;
        return count;
    }

private:
    std::promise<void> m_release;
    std::shared_future<void> m_gate { m_release.get_future().share() };
    std::atomic<bool> m_blocked { false };
    bool m_released { false };
};

TEST_F(BusyScriptTest, ABusyJSThreadLogsOneWarningWhileItRuns)
{
    restartWarningAfter(std::chrono::seconds(2));
    platform::core::ScopedVirtualClock clock;
    platform::core::LogCapture log;
    block();
    clock->advance(std::chrono::milliseconds(1999));
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(platform::core::MainRunLoop::runUntil([&] { return busyWarnings(log) == 1; }, test_support::kHangCap));
    EXPECT_TRUE(log.contains("Runtime: the JS thread has been busy for more than 2 s running a script"));
    clock->advance(std::chrono::seconds(10));
    letGo();
    bridge->flush();
    // Quick turns afterwards warn about nothing.
    eval("1 + 1");
    clock->advance(std::chrono::seconds(10));
    bridge->flush();
    platform::core::MainRunLoop::runUntilIdle();
    EXPECT_EQ(busyWarnings(log), 1u);
}

// A virtual clock installed for the test's lifetime that counts the work scheduled on it.
class CountingClock final : public platform::core::Clock {
public:
    using TimePoint = platform::core::TimePoint;

    TimePoint now() const override { return m_clock.now(); }
    platform::core::WallTime wallNow() const override { return m_clock.wallNow(); }
    uint64_t schedule(TimePoint deadline, std::weak_ptr<platform::core::Queue> queue, platform::core::Task task) override
    {
        ++m_scheduled;
        return m_clock.schedule(deadline, std::move(queue), std::move(task));
    }
    void cancel(uint64_t id) override { m_clock.cancel(id); }

    void advanceTo(TimePoint target) { m_clock.advanceTo(target); }
    void advance(std::chrono::milliseconds duration) { m_clock.advance(duration); }
    size_t pendingCount() const { return m_clock.pendingCount(); }
    int scheduled() const { return m_scheduled; }

private:
    platform::core::VirtualClock m_clock;
    std::atomic<int> m_scheduled { 0 };
};

class InstalledCountingClock {
public:
    InstalledCountingClock() { platform::core::setClock(m_clock); }
    ~InstalledCountingClock() { platform::core::setClock(std::move(m_previous)); }
    CountingClock* operator->() { return m_clock.get(); }

private:
    std::shared_ptr<CountingClock> m_clock { std::make_shared<CountingClock>() };
    std::shared_ptr<platform::core::Clock> m_previous { platform::core::clockPtr() };
};

// A long turn warns once it has run past the threshold, at most a quarter of it late,
// wherever it falls among the short turns before it.
struct LongTurnCase {
    const char* name;
    // A short turn this long before the long one starts; none when negative.
    int shortTurnBeforeMs;
    // When the warning is due after the long turn's start.
    int dueAfterMs;
};

class LongTurnTest : public BusyScriptTest, public ::testing::WithParamInterface<LongTurnCase> { };

TEST_P(LongTurnTest, WarnsOnceBetweenTheThresholdAndAQuarterPastIt)
{
    constexpr auto threshold = std::chrono::milliseconds(2000);
    restartWarningAfter(threshold);
    InstalledCountingClock clock;
    platform::core::LogCapture log;
    if (GetParam().shortTurnBeforeMs >= 0) {
        eval("1 + 1");
        clock->advance(std::chrono::milliseconds(GetParam().shortTurnBeforeMs));
    }
    auto started = clock->now();
    block();
    clock->advanceTo(started + threshold - std::chrono::milliseconds(1));
    EXPECT_EQ(busyWarnings(log), 0u);
    clock->advanceTo(started + std::chrono::milliseconds(GetParam().dueAfterMs) - std::chrono::milliseconds(1));
    EXPECT_EQ(busyWarnings(log), 0u);
    clock->advanceTo(started + std::chrono::milliseconds(GetParam().dueAfterMs));
    EXPECT_EQ(busyWarnings(log), 1u);
    EXPECT_TRUE(log.contains("Runtime: the JS thread has been busy for more than 2 s running a script; the app cannot stop the script until it returns"));
    // A turn is warned about once, however long it runs.
    clock->advance(std::chrono::seconds(60));
    EXPECT_EQ(busyWarnings(log), 1u);
    EXPECT_EQ(clock->pendingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongTurnTest,
    ::testing::Values(
        LongTurnCase { "FirstTurnOnTheClock", -1, 2000 },
        LongTurnCase { "JustAfterAShortTurn", 100, 2400 },
        LongTurnCase { "MidwayAfterAShortTurn", 1500, 2000 },
        LongTurnCase { "AfterTheCheckLapsed", 2500, 2000 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusyScriptTest, AStreamOfShortTurnsArmsOneCheckAtATimeAndNeverWarns)
{
    constexpr auto threshold = std::chrono::milliseconds(2000);
    restartWarningAfter(threshold);
    InstalledCountingClock clock;
    platform::core::LogCapture log;
    // 40 s of turns, every 10 ms; each turn is shorter than the threshold.
    constexpr int turns = 4000;
    for (int i = 0; i < turns; ++i) {
        eval("1 + 1");
        EXPECT_LE(clock->pendingCount(), 1u);
        clock->advance(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(busyWarnings(log), 0u);
    // Not a check per turn: at most one per quarter of the threshold.
    EXPECT_LE(clock->scheduled(), 1 + int(turns * 10 / (threshold.count() / 4)));
    EXPECT_GE(clock->scheduled(), 1);
}

TEST_F(BusyScriptTest, NothingIsArmedWhileTheJSThreadIsIdle)
{
    constexpr auto threshold = std::chrono::milliseconds(2000);
    restartWarningAfter(threshold);
    InstalledCountingClock clock;
    platform::core::LogCapture log;
    // Idle from the start: nothing is scheduled, however long the clock runs.
    clock->advance(std::chrono::minutes(10));
    EXPECT_EQ(clock->scheduled(), 0);
    EXPECT_EQ(clock->pendingCount(), 0u);

    // After a few turns the check lapses at its first look at the idle thread.
    eval("1 + 1");
    eval("2 + 2");
    EXPECT_EQ(clock->pendingCount(), 1u);
    clock->advance(threshold);
    EXPECT_EQ(clock->pendingCount(), 0u);
    int scheduled = clock->scheduled();
    clock->advance(std::chrono::minutes(10));
    EXPECT_EQ(clock->scheduled(), scheduled);
    EXPECT_EQ(clock->pendingCount(), 0u);
    EXPECT_EQ(busyWarnings(log), 0u);
}

TEST_F(BusyScriptTest, ABoundedInvalidateReportsAScriptThatDidNotStopAndKeepsWhatItUses)
{
    block("console.log('carried on');");
    EXPECT_FALSE(bridge->invalidate(std::chrono::milliseconds(50)));
    EXPECT_FALSE(bridge->isValid());
    // Nothing new reaches the script meanwhile.
    EXPECT_FALSE(run("1").ok());

    // The script still has its context when it returns; the next wait sees the release.
    letGo();
    EXPECT_TRUE(bridge->invalidate(std::chrono::seconds(10)));
    EXPECT_EQ(console(), (std::vector<std::string> { "block", "carried on" }));
}

TEST_F(BusyScriptTest, DroppingTheBridgeAfterATimedOutInvalidateLeavesTheReleaseToTheJSThread)
{
    block("console.log('carried on');");
    std::weak_ptr<platform::core::Queue> jsQueue = bridge->jsQueue();
    EXPECT_FALSE(bridge->invalidate(std::chrono::milliseconds(10)));
    bridge.reset();
    EXPECT_FALSE(jsQueue.expired());
    letGo();
    ASSERT_TRUE(platform::core::MainRunLoop::runUntil([&] { return jsQueue.expired(); }, test_support::kHangCap));
    EXPECT_EQ(console(), (std::vector<std::string> { "block", "carried on" }));
}

TEST_F(RuntimeTest, AnInvalidateWithoutABusyScriptStopsAtOnce)
{
    EXPECT_TRUE(bridge->invalidate(std::chrono::seconds(10)));
    EXPECT_TRUE(bridge->invalidate(std::chrono::milliseconds(0)));
}

}
}
