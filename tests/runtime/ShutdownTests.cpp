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
    stop();
    busyWarningAfter = std::chrono::seconds(2);
    start();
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
