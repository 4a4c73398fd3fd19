// Layout and display after each turn of the main run loop, with no one asking for them.

#include "UITestSupport.h"

#include "platform/ui/DisplayPass.h"
#include "tests/support/Waits.h"

using namespace uitest;

namespace {

class LoggingView : public View {
public:
    explicit LoggingView(Log& log) : m_log(log) { }

protected:
    void layoutSubviews() override
    {
        m_log.push_back("layout");
        // As a scroll view that moved: what is visible must be drawn again.
        scheduleDisplayPass();
    }

private:
    Log& m_log;
};

class TurnPassTest : public UITest {
protected:
    TurnPassTest()
    {
        window = showWindow(std::make_shared<ViewController>());
        window->rootViewController()->view()->addSubview(view);
        display = addDisplayObserver([this] { log.push_back("display"); });
        core::MainRunLoop::runUntilIdle();
        log.clear();
    }

    Log log;
    std::shared_ptr<Window> window;
    std::shared_ptr<LoggingView> view { std::make_shared<LoggingView>(log) };
    std::shared_ptr<void> display;
};

}

TEST_F(TurnPassTest, AViewMarkedInATaskIsLaidOutThenDisplayedBeforeTheLoopWaits)
{
    core::mainQueue()->async([this] {
        view->setNeedsLayout();
        log.push_back("marked");
    });
    bool done = false;
    core::mainQueue()->async([&] { done = true; });
    // The turn ran both tasks; the pass follows before runUntil looks again.
    EXPECT_TRUE(core::MainRunLoop::runUntil([&] { return !log.empty() && log.back() == "display"; }, test_support::kHangCap));
    EXPECT_EQ(log, (Log { "marked", "layout", "display" }));
    EXPECT_FALSE(view->needsLayout());

    log.clear();
    core::MainRunLoop::runUntilIdle();
    EXPECT_TRUE(log.empty()) << "nothing marked, nothing laid out";

    view->setNeedsLayout();
    core::MainRunLoop::runUntilIdle();
    EXPECT_EQ(log, (Log { "layout", "display" })) << "running the loop until idle ends with the pass";
}

TEST_F(TurnPassTest, AHiddenWindowIsNotLaidOut)
{
    window->setHidden(true);
    view->setNeedsLayout();
    core::MainRunLoop::runUntilIdle();
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(view->needsLayout());
}
