/*
 * Drives synthesized touches through a window on a virtual clock and checks delivery: hit-testing,
 * falling back to the controller, tap counts, the synthesizer's timing for taps, pans and pinches,
 * gesture recognizers taking touches, and cancelling or tearing down. TouchRecorder views and
 * TouchController append lines to the fixture's Log, which each test reads and empties with
 * take(). The synthesizer plays a gesture's first step at once. Its later steps arrive only when
 * m_clock is advanced, so the tests advance the clock to exact times. Timestamps are logged as
 * milliseconds since the fixture was built.
 */
#include "UITestSupport.h"

#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Touch.h"
#include "platform/ui/TouchSynthesizer.h"

#include <cmath>

using namespace uitest;
using namespace std::chrono_literals;

namespace {

struct Clocked {
    core::TimePoint start;
    std::string at(core::TimePoint t) const
    {
        // Truncates to whole milliseconds; a touch at the fixture's start prints "+0".
        return "+" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
    }
};

// Writes "name.phase tN (x,y) +ms" per touch, the location in its own coordinates.
class TouchRecorder : public View {
public:
    TouchRecorder(std::string name, Rect frame, Log& log, Clocked clock) : View(frame), m_name(std::move(name)), m_log(log), m_clock(clock) { }

    void touchesBegan(const TouchSet& touches, const Event&) override { record("began", touches); }
    void touchesMoved(const TouchSet& touches, const Event&) override { record("moved", touches); }
    void touchesEnded(const TouchSet& touches, const Event&) override { record("ended", touches); }
    void touchesCancelled(const TouchSet& touches, const Event&) override { record("cancelled", touches); }

private:
    // Writes one line per touch in the set; the location is rounded to the nearest whole point in
    // this view's coordinates.
    void record(const char* hook, const TouchSet& touches)
    {
        for (auto& touch : touches) {
            Point p = touch->locationInView(this);
            m_log.push_back(m_name + "." + hook + " t" + std::to_string(touch->tapCount()) + " (" + std::to_string(int(std::lround(p.x))) + ","
                + std::to_string(int(std::lround(p.y))) + ") " + m_clock.at(touch->timestamp()));
        }
    }

    std::string m_name;
    Log& m_log;
    Clocked m_clock;
};

class TouchController : public ViewController {
public:
    explicit TouchController(Log& log) : m_log(log) { }
    void touchesBegan(const TouchSet& touches, const Event&) override { m_log.push_back("controller.began x" + std::to_string(touches.size())); }
    void touchesEnded(const TouchSet& touches, const Event&) override { m_log.push_back("controller.ended x" + std::to_string(touches.size())); }

private:
    Log& m_log;
};

// Begins once its touch moved 20 points from where it went down.
class DragRecognizer : public GestureRecognizer {
public:
    explicit DragRecognizer(Log& log) : m_log(log) { }

protected:
    // Remembers where the touch went down, with no view passed to locationInView, so moves are
    // measured in the same space.
    void touchesBegan(const TouchSet&, const Event&) override { m_start = locationInView(nullptr); }
    void touchesMoved(const TouchSet&, const Event&) override
    {
        Point p = locationInView(nullptr);
        // While still possible, 20 points of travel begins the gesture; once running, each move
        // reports a change; otherwise the state is left as it is.
        if (state() == GestureRecognizerState::Possible && std::hypot(p.x - m_start.x, p.y - m_start.y) >= 20)
            setState(GestureRecognizerState::Began);
        else if (state() == GestureRecognizerState::Began || state() == GestureRecognizerState::Changed)
            setState(GestureRecognizerState::Changed);
    }
    void touchesEnded(const TouchSet&, const Event&) override
    {
        bool running = state() == GestureRecognizerState::Began || state() == GestureRecognizerState::Changed;
        // A sequence that ended before reaching 20 points, such as a tap, fails the recognizer
        // instead of ending it.
        setState(running ? GestureRecognizerState::Ended : GestureRecognizerState::Failed);
    }
    // Logs each reset, so a test can see where one recognizer cycle closes.
    void reset() override { m_log.push_back("recognizer.reset"); }

private:
    Log& m_log;
    Point m_start;
};

// window > root view (controller) > container (10, 100, 300, 300) > leaf (20, 20, 100, 100)
//                                                                 > right (150, 20, 100, 100)
class TouchTest : public UITest {
protected:
    TouchTest()
    {
        window = showWindow(controller);
        container = std::make_shared<View>(Rect(10, 100, 300, 300));
        controller->view()->addSubview(container);
        leaf = std::make_shared<TouchRecorder>("leaf", Rect(20, 20, 100, 100), m_log, clocked);
        right = std::make_shared<TouchRecorder>("right", Rect(150, 20, 100, 100), m_log, clocked);
        container->addSubview(leaf);
        container->addSubview(right);
        synthesizer = std::make_unique<TouchSynthesizer>(window);
    }

    // Returns the lines so far and leaves the log empty for the next step.
    Log take() { return std::exchange(m_log, {}); }

    // Declared before clocked and controller, which take references to it.
    Log m_log;
    // Reads the base fixture's virtual clock, which is built before this member, so every
    // timestamp is relative to the fixture's creation.
    Clocked clocked { m_clock->now() };
    std::shared_ptr<TouchController> controller { std::make_shared<TouchController>(m_log) };
    std::shared_ptr<Window> window;
    std::shared_ptr<View> container;
    std::shared_ptr<TouchRecorder> leaf;
    std::shared_ptr<TouchRecorder> right;
    std::unique_ptr<TouchSynthesizer> synthesizer;
};

}

TEST_F(TouchTest, TapGoesToTheViewUnderItAndUnhandledTouchesClimbTheChain)
{
    // leaf's (5, 5) is window (35, 125).
    EXPECT_EQ(synthesizer->tap({ 35, 125 }), leaf);
    // The tap's end is scheduled; nothing more is logged until the clock passes the tap duration,
    // 50 ms here.
    EXPECT_EQ(take(), Log({ "leaf.began t1 (5,5) +0" }));
    m_clock->advance(TouchSynthesizer::defaultTapDuration);
    EXPECT_EQ(take(), Log({ "leaf.ended t1 (5,5) +50" }));

    // On the container, which does not handle touches: its controller's view's controller does.
    m_clock->advance(1s);
    // Window (20, 300) is container (10, 200), below both leaf and right.
    EXPECT_EQ(synthesizer->tap({ 20, 300 }), container);
    m_clock->advance(1s);
    EXPECT_EQ(take(), Log({ "controller.began x1", "controller.ended x1" }));

    leaf->setUserInteractionEnabled(false);
    EXPECT_EQ(synthesizer->tap({ 35, 125 }), container) << "a view that takes no touches is passed over";
}

// Each case's wait is the gap after the previous tap ended. A gap of 100 ms or 300 ms and a shift
// of one point still count up; a gap of 400 ms or a shift of 25 points starts over at 1.
TEST_F(TouchTest, SuccessiveTapsCountUpOnlyWhenQuickAndClose)
{
    struct Step {
        core::Duration waitBefore;
        Point at;
        unsigned expectedCount;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        { "double tap", { { 0s, { 35, 125 }, 1 }, { 100ms, { 35, 125 }, 2 } } },
        { "triple tap", { { 0s, { 35, 125 }, 1 }, { 100ms, { 36, 126 }, 2 }, { 300ms, { 35, 125 }, 3 } } },
        { "too slow", { { 0s, { 35, 125 }, 1 }, { 400ms, { 35, 125 }, 1 } } },
        { "too far", { { 0s, { 35, 125 }, 1 }, { 100ms, { 60, 125 }, 1 } } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ten seconds between cases keeps one case's taps from counting toward the next.
        m_clock->advance(10s);
        for (auto& step : c.steps) {
            m_clock->advance(step.waitBefore);
            synthesizer->tap(step.at);
            m_clock->advance(TouchSynthesizer::defaultTapDuration);
        }
        Log log = take();
        ASSERT_EQ(log.size(), 2 * c.steps.size());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            // The first 14 characters run up to the tap count and its space, leaving the location
            // and time out of the check.
            EXPECT_EQ(log[2 * i].substr(0, 14), "leaf.began t" + std::to_string(c.steps[i].expectedCount) + " ");
            EXPECT_EQ(log[2 * i + 1].substr(0, 14), "leaf.ended t" + std::to_string(c.steps[i].expectedCount) + " ");
        }
    }
}

TEST_F(TouchTest, DoubleTapPlaysTwoTapsOnTheClock)
{
    bool done = false;
    synthesizer->doubleTap({ 35, 125 }, [&] { done = true; });
    m_clock->advance(1s);
    // The second tap goes down 100 ms after the first one lifts.
    EXPECT_EQ(take(), Log({ "leaf.began t1 (5,5) +0", "leaf.ended t1 (5,5) +50", "leaf.began t2 (5,5) +150", "leaf.ended t2 (5,5) +200" }));
    EXPECT_TRUE(done);
}

TEST_F(TouchTest, PanMovesArriveAtTheirScheduledTimes)
{
    bool done = false;
    // Four steps over one second: a move every 250 ms of 50 points each, taking leaf's x from 5 to
    // 205.
    synthesizer->pan({ 35, 125 }, { 235, 125 }, 1s, 4, [&] { done = true; });
    EXPECT_EQ(take(), Log({ "leaf.began t1 (5,5) +0" }));
    m_clock->advance(249ms);
    EXPECT_TRUE(m_log.empty());
    m_clock->advance(1ms);
    // The first move arrives exactly at 250 ms, not a millisecond before.
    EXPECT_EQ(take(), Log({ "leaf.moved t1 (55,5) +250" }));
    m_clock->advance(750ms);
    EXPECT_EQ(take(), Log({ "leaf.moved t1 (105,5) +500", "leaf.moved t1 (155,5) +750", "leaf.moved t1 (205,5) +1000", "leaf.ended t1 (205,5) +1000" }))
        << "the touch stays with the view it began in";
    EXPECT_TRUE(done);
}

TEST_F(TouchTest, PinchDeliversBothTouchesToTheViewUnderTheFirst)
{
    // Centre at leaf's (90, 50): the second touch starts over `right`.
    synthesizer->pinch({ 120, 170 }, 100, 20, 200ms, 2);
    m_clock->advance(1s);
    EXPECT_EQ(take(), Log({ "leaf.began t1 (40,50) +0", "leaf.began t1 (140,50) +0", "leaf.moved t1 (60,50) +100", "leaf.moved t1 (120,50) +100",
                          "leaf.moved t1 (80,50) +200", "leaf.moved t1 (100,50) +200", "leaf.ended t1 (80,50) +200", "leaf.ended t1 (100,50) +200" }));
}

TEST_F(TouchTest, GestureRecognizersSeeTouchesFirstAndTakeThemWhenTheyBegin)
{
    Log actions;
    auto recognizer = std::make_shared<DragRecognizer>(m_log);
    recognizer->addAction([&](GestureRecognizer& r) { actions.push_back(std::to_string(int(r.state()))); });
    container->addGestureRecognizer(recognizer);
    EXPECT_EQ(recognizer->view(), container);

    // Moves of 10 points: the recogniser begins on the second.
    synthesizer->pan({ 35, 125 }, { 75, 125 }, 400ms, 4);
    m_clock->advance(1s);
    EXPECT_EQ(take(), Log({ "leaf.began t1 (5,5) +0", "leaf.moved t1 (15,5) +100", "leaf.cancelled t1 (25,5) +200", "recognizer.reset" }));
    // The action sees each state as its integer value: Began 1, Changed 2, Ended 3.
    EXPECT_EQ(actions, Log({ "1", "2", "2", "3" })) << "began, changed, changed, ended";
    EXPECT_EQ(recognizer->state(), GestureRecognizerState::Possible);

    // A tap: the recogniser fails and the view gets the whole sequence.
    actions.clear();
    synthesizer->tap({ 35, 125 });
    m_clock->advance(1s);
    EXPECT_EQ(take(), Log({ "leaf.began t1 (5,5) +1000", "leaf.ended t1 (5,5) +1050", "recognizer.reset" }));
    EXPECT_TRUE(actions.empty());

    // Not cancelling: the view keeps its touches while the gesture runs.
    recognizer->setCancelsTouchesInView(false);
    synthesizer->pan({ 35, 125 }, { 75, 125 }, 400ms, 2);
    m_clock->advance(1s);
    Log log = take();
    // Two moves: began, two moves and ended all reach the leaf even though the gesture began.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& line) { return line.find("leaf.") == 0; }), 4);
    EXPECT_EQ(log.back(), "recognizer.reset");

    container->removeGestureRecognizer(recognizer);
    EXPECT_EQ(recognizer->view(), nullptr);
    synthesizer->pan({ 35, 125 }, { 75, 125 }, 400ms, 2);
    m_clock->advance(1s);
    EXPECT_EQ(take().size(), 4u) << "began, moved, moved, ended; no recogniser";
}

TEST_F(TouchTest, NothingUnderTheTouchPlaysNothing)
{
    window->setHidden(true);
    // A hidden window receives nothing, and a point left of the window hits no view either.
    EXPECT_EQ(synthesizer->tap({ 35, 125 }), nullptr);
    window->setHidden(false);
    EXPECT_EQ(synthesizer->tap({ -10, 125 }), nullptr);
    m_clock->advance(1s);
    EXPECT_TRUE(take().empty());
}

TEST_F(TouchTest, CancelAllEndsTouchesStillDown)
{
    synthesizer->pan({ 35, 125 }, { 75, 125 }, 1s, 2);
    // Cancels at the touch's current location, the start, and drops the pan's moves still
    // scheduled.
    synthesizer->cancelAll();
    m_clock->advance(2s);
    EXPECT_EQ(take(), Log({ "leaf.began t1 (5,5) +0", "leaf.cancelled t1 (5,5) +0" }));
}

TEST_F(TouchTest, TheWindowGoingAwayDropsPendingSteps)
{
    synthesizer->pan({ 35, 125 }, { 75, 125 }, 1s, 2);
    take();
    // Releasing the root controller and the window, and then advancing past the pan's end, must
    // play none of its scheduled moves.
    window->setRootViewController(nullptr);
    window.reset();
    m_clock->advance(2s);
    EXPECT_TRUE(take().empty());
}
