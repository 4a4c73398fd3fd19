/*
 * Drives synthesised touches through a window that holds a root view and a recording leaf, with
 * tap recognisers attached to either one. It then checks a time-stamped log of what fired, when
 * and in which order. Tests move the clock with m_clock->advance, which lets touch lifts and
 * delayed checks run, so every "+N" in an expected log counts milliseconds on that clock since
 * `start`. Log lines come from view touch callbacks, recogniser actions with their location, and
 * recogniser resets. The tests cover tap limits, double-tap timing, failure requirements,
 * delegates and the reader's single/double-tap arrangement.
 */
#include "UITestSupport.h"

#include "platform/ui/TapGestureRecognizer.h"
#include "platform/ui/Touch.h"
#include "platform/ui/TouchSynthesizer.h"

#include <cmath>

using namespace uitest;
using namespace std::chrono_literals;

namespace {

// Rounds to whole points so logged locations compare exactly, e.g. (10.4, 9.6) becomes (10,10).
std::string describe(Point p) { return "(" + std::to_string(int(std::lround(p.x))) + "," + std::to_string(int(std::lround(p.y))) + ")"; }

class Recorder {
public:
    // Times are written from `start`, which the test may move.
    Recorder(Log& log, const core::TimePoint& start) : m_log(log), m_start(start) { }
    // Elapsed time is truncated to whole milliseconds; because `start` is held by reference, a
    // test that reassigns it restarts the count for later lines.
    void operator()(const std::string& line) const { m_log.push_back(line + " +" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(core::clock().now() - m_start).count())); }

private:
    Log& m_log;
    const core::TimePoint& m_start;
};

class RecordingView : public View {
public:
    RecordingView(Rect frame, Recorder record) : View(frame), m_record(record) { }
    void touchesBegan(const TouchSet&, const Event&) override { m_record("view.began"); }
    // Moves are not logged, so a pan leaves only began and ended or cancelled lines.
    void touchesMoved(const TouchSet&, const Event&) override { }
    void touchesEnded(const TouchSet&, const Event&) override { m_record("view.ended"); }
    void touchesCancelled(const TouchSet&, const Event&) override { m_record("view.cancelled"); }

private:
    Recorder m_record;
};

// Records its resets, so a test sees when the bookkeeping ran.
class RecordingTap : public TapGestureRecognizer {
public:
    RecordingTap(std::string name, Recorder record) : m_name(std::move(name)), m_record(record) { }

protected:
    void reset() override
    {
        // The base reset runs first, so the logged line marks the point where this recogniser has
        // finished its sequence.
        TapGestureRecognizer::reset();
        m_record(m_name + ".reset");
    }

    std::string m_name;
    Recorder m_record;
};

// The reader's double-tap recogniser: gives up `tapDelay` after each touch-down unless it
// has recognised by then, whatever sequence it is in when the check runs.
class ShortTapRecognizer : public RecordingTap {
public:
    ShortTapRecognizer(core::Duration tapDelay, Recorder record) : RecordingTap("double", record), m_tapDelay(tapDelay)
    {
        setNumberOfTapsRequired(2);
    }

protected:
    void touchesBegan(const TouchSet& touches, const Event& event) override
    {
        // The base handles the touch first. Then a check is queued from every touch-down,
        // including the second tap's. It captures a shared pointer, so the recogniser lives until
        // the check runs. A check that finds it Ended leaves it; in any other state, even in a
        // newer sequence, the check fails it.
        TapGestureRecognizer::touchesBegan(touches, event);
        auto self = std::static_pointer_cast<ShortTapRecognizer>(shared_from_this());
        core::mainQueue()->asyncAfter(m_tapDelay, [self] {
            if (self->state() != GestureRecognizerState::Ended)
                self->setState(GestureRecognizerState::Failed);
        });
    }

private:
    core::Duration m_tapDelay;
};

// The page cell's answer: every single-tap recogniser waits for the double tap to fail.
class DoubleTapDelegate : public GestureRecognizerDelegate {
public:
    bool shouldBeRequiredToFailBy(GestureRecognizer&, GestureRecognizer& other) override
    {
        // Called on the recogniser this delegate belongs to. It returns true only for tap
        // recognisers that need exactly one tap, so those wait for this one to fail. Non-tap and
        // multi-tap recognisers (the cast gives null or the count differs) do not wait.
        auto* tap = dynamic_cast<TapGestureRecognizer*>(&other);
        return tap && tap->numberOfTapsRequired() == 1;
    }
};

class ConfigurableDelegate : public GestureRecognizerDelegate {
public:
    // The defaults let every touch through, allow beginning and keep recognition exclusive, so a
    // test changes only the flag it studies.
    bool receives { true };
    bool begins { true };
    bool simultaneous { false };
    bool shouldReceiveTouch(GestureRecognizer&, const Touch&) override { return receives; }
    bool shouldBegin(GestureRecognizer&) override { return begins; }
    bool shouldRecognizeSimultaneouslyWith(GestureRecognizer&, GestureRecognizer&) override { return simultaneous; }
};

// window > root view (double-tap recogniser goes here) > leaf (20, 100, 200, 200)
// Window (30, 110) is the leaf's (10, 10) and the root's (30, 110).
class TapGestureTest : public UITest {
protected:
    // `record` is usable here because `log` and `start` are declared before it and so are
    // constructed first; the leaf gets its own copy of the recorder.
    TapGestureTest()
    {
        window = showWindow(std::make_shared<ViewController>());
        root = window->rootViewController()->view();
        leaf = std::make_shared<RecordingView>(Rect(20, 100, 200, 200), record);
        root->addSubview(leaf);
        synthesizer = std::make_unique<TouchSynthesizer>(window);
    }

    // Hands over the log so far and leaves it empty, so each check sees only the lines written
    // since the last take.
    Log take() { return std::exchange(log, {}); }

    std::shared_ptr<RecordingTap> addTap(const std::shared_ptr<View>& view, std::string name, unsigned taps = 1)
    {
        auto tap = std::make_shared<RecordingTap>(name, record);
        tap->setNumberOfTapsRequired(taps);
        // The location is taken in the view the recogniser is attached to. A leaf tap therefore
        // logs leaf coordinates and a root tap logs root coordinates; e.g. window (30, 110) logs
        // as (10,10) on the leaf.
        tap->addAction([this, name, view = view.get()](GestureRecognizer& r) { record(name + " " + describe(r.locationInView(view))); });
        view->addGestureRecognizer(tap);
        return tap;
    }

    // The reader's arrangement: a single tap on the leaf, a short double tap on the root.
    std::shared_ptr<ShortTapRecognizer> addReaderTaps(core::Duration tapDelay)
    {
        single = addTap(leaf, "single");
        auto doubleTap = std::make_shared<ShortTapRecognizer>(tapDelay, record);
        // The delegate is set only on the double tap, so its answer alone makes the single tap
        // wait for it.
        doubleTap->setDelegate(doubleTapDelegate);
        // Logged in root coordinates, so the usual tap at window (30, 110) appears as (30,110).
        doubleTap->addAction([this](GestureRecognizer& r) { record("double " + describe(r.locationInView(root.get()))); });
        root->addGestureRecognizer(doubleTap);
        return doubleTap;
    }

    // Taps at window (30, 110) starting at the given offsets from now.
    void tapAt(std::vector<core::Duration> starts)
    {
        core::Duration elapsed {};
        for (auto start : starts) {
            // The clock moves by the gap between consecutive offsets, so each tap starts at its
            // offset from the call; e.g. {0ms, 150ms} puts touch-downs at 0 and 150.
            m_clock->advance(start - elapsed);
            elapsed = start;
            synthesizer->tap({ 30, 110 });
        }
        // Two more seconds let any pending lift, delayed check or interval timeout run before the
        // test reads the log.
        m_clock->advance(2s);
    }

    Log log;
    core::TimePoint start { m_clock->now() };
    Recorder record { log, start };
    std::shared_ptr<Window> window;
    std::shared_ptr<View> root;
    std::shared_ptr<RecordingView> leaf;
    std::shared_ptr<RecordingTap> single;
    std::shared_ptr<DoubleTapDelegate> doubleTapDelegate { std::make_shared<DoubleTapDelegate>() };
    std::unique_ptr<TouchSynthesizer> synthesizer;
};

}

TEST_F(TapGestureTest, SingleTapRecognisesWhenItLiftsAndTakesTheTouchFromTheView)
{
    auto tap = addTap(leaf, "tap");
    synthesizer->tap({ 30, 110 });
    m_clock->advance(1s);
    // Recognised at the lift, 50 ms after touch-down. The recogniser then cancels the view's
    // touch, so the view logs cancelled instead of ended, and the reset returns the recogniser to
    // Possible.
    EXPECT_EQ(take(), Log({ "view.began +0", "tap (10,10) +50", "view.cancelled +50", "tap.reset +50" }));
    EXPECT_EQ(tap->state(), GestureRecognizerState::Possible);

    // With cancelling off, the view sees its own lift; the times continue from the first tap
    // because `start` is not moved, hence +1000.
    tap->setCancelsTouchesInView(false);
    synthesizer->tap({ 30, 110 });
    m_clock->advance(1s);
    EXPECT_EQ(take(), Log({ "view.began +1000", "tap (10,10) +1050", "view.ended +1050", "tap.reset +1050" }));
}

TEST_F(TapGestureTest, TapFailsOnMovementExtraTouchesOrAPressTooLong)
{
    auto tap = addTap(leaf, "tap");
    // Eight points of movement still counts as a tap, and twelve does not. Finger counts that
    // don't match the required number fail, as does a 1.6 s hold, which restores the default
    // duration so later cases press for 50 ms.
    struct Case {
        const char* name;
        std::function<void(TouchSynthesizer&)> play;
        unsigned touchesRequired;
        bool recognised;
    } cases[] = {
        { "moves 8 points", [](auto& s) { s.pan({ 30, 110 }, { 38, 110 }, 50ms, 2); }, 1, true },
        { "moves 12 points", [](auto& s) { s.pan({ 30, 110 }, { 42, 110 }, 50ms, 1); }, 1, false },
        { "two fingers, one required", [](auto& s) { s.pinch({ 60, 150 }, 40, 40, 50ms, 1); }, 1, false },
        { "two fingers, two required", [](auto& s) { s.pinch({ 60, 150 }, 40, 40, 50ms, 1); }, 2, true },
        { "one finger, two required", [](auto& s) { s.tap({ 30, 110 }); }, 2, false },
        { "held 1.6 s", [](auto& s) { s.setTapDuration(1600ms); s.tap({ 30, 110 }); s.setTapDuration(TouchSynthesizer::defaultTapDuration); }, 1, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Left at the last case's value, 1, until the two-finger check below sets 2.
        tap->setNumberOfTouchesRequired(c.touchesRequired);
        c.play(*synthesizer);
        // Three seconds covers the 1.6 s hold and any pending timeout, so each case is resolved
        // before the next begins.
        m_clock->advance(3s);
        Log got = take();
        // Only action lines start with "tap (", so this detects recognition without relying on
        // times, which keep growing across cases because `start` is not reset in the loop.
        bool recognised = std::any_of(got.begin(), got.end(), [](auto& line) { return line.starts_with("tap ("); });
        EXPECT_EQ(recognised, c.recognised);
        EXPECT_EQ(tap->state(), GestureRecognizerState::Possible) << "reset after every sequence";
    }
    // The two-finger tap reports the centroid: leaf (40, 50) is window (60, 150).
    tap->setNumberOfTouchesRequired(2);
    // Restarted so the times below count from this pinch alone.
    start = core::clock().now();
    synthesizer->pinch({ 60, 150 }, 40, 40, 50ms, 1);
    m_clock->advance(1s);
    EXPECT_EQ(take(), Log({ "view.began +0", "tap (40,50) +50", "view.cancelled +50", "tap.reset +50" }));
}

TEST_F(TapGestureTest, TwoTapRecogniserNeedsQuickCloseTaps)
{
    // With cancelling off, the view keeps its touches; the comparison below keeps only action
    // lines anyway.
    auto tap = addTap(leaf, "double", 2);
    tap->setCancelsTouchesInView(false);
    struct Case {
        const char* name;
        core::Duration secondStart;
        Point secondAt;
        const char* expected; // null: not recognised
    } cases[] = {
        { "second tap 100 ms after the first lifted", 150ms, { 30, 110 }, "double (10,10) +200" },
        { "second tap 30 points away: where the last tap lifted", 150ms, { 60, 110 }, "double (40,10) +200" },
        { "second tap 60 points away", 150ms, { 90, 110 }, nullptr },
        { "second tap 400 ms after the first lifted", 450ms, { 30, 110 }, nullptr },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case restarts the count. The first tap is down at 0 and lifts at 50, so a second
        // tap starting at 150 lifts at 200, which is when recognition is logged.
        start = core::clock().now();
        synthesizer->tap({ 30, 110 });
        m_clock->advance(c.secondStart);
        synthesizer->tap(c.secondAt);
        m_clock->advance(2s);
        Log got = take();
        Log recognised;
        std::copy_if(got.begin(), got.end(), std::back_inserter(recognised), [](auto& line) { return line.starts_with("double ("); });
        EXPECT_EQ(recognised, c.expected ? Log { c.expected } : Log {});
    }

    // One tap alone fails once the wait for a second one runs out.
    synthesizer->tap({ 30, 110 });
    // The lift is at 50 ms, so the wait for a second tap ends at 50 ms plus the maximum interval;
    // one millisecond short of that, the recogniser is still Possible and has not reset.
    m_clock->advance(50ms + TapGestureRecognizer::maximumTapInterval - 1ms);
    EXPECT_EQ(tap->state(), GestureRecognizerState::Possible);
    EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](auto& line) { return line.starts_with("double.reset"); }));
    m_clock->advance(1ms);
    // At the exact deadline it fails and resets, which is the newest line in the log.
    EXPECT_TRUE(log.back().starts_with("double.reset")) << log.back();
}

// The reader's page: single taps on the page view wait for the cell's short double tap to
// fail, which it does `tapDelay` after each touch-down unless it recognised.
TEST_F(TapGestureTest, SingleTapWaitsForTheShortDoubleTapToFail)
{
    struct Case {
        const char* name;
        core::Duration tapDelay;
        std::vector<core::Duration> tapStarts;
        Log expected;
    } cases[] = {
        { "one tap: reported when the double tap gives up", 300ms, { 0ms },
            { "view.began +0", "view.ended +50", "single (10,10) +300", "single.reset +300", "double.reset +300" } },
        { "double tap within the delay: only the double tap", 300ms, { 0ms, 150ms },
            { "view.began +0", "view.ended +50", "view.began +150", "double (30,110) +200", "view.cancelled +200", "single.reset +200",
                "double.reset +200" } },
        { "second tap 200 ms after the first touch-down", 300ms, { 0ms, 200ms },
            { "view.began +0", "view.ended +50", "view.began +200", "double (30,110) +250", "view.cancelled +250", "single.reset +250",
                "double.reset +250" } },
        { "second tap 400 ms after the first touch-down: two single taps", 300ms, { 0ms, 400ms },
            { "view.began +0", "view.ended +50", "single (10,10) +300", "single.reset +300", "double.reset +300", "view.began +400",
                "view.ended +450", "single (10,10) +700", "single.reset +700", "double.reset +700" } },
        { "no delay: single taps at once", 0ms, { 0ms },
            { "view.began +0", "single (10,10) +50", "view.cancelled +50", "single.reset +50", "double.reset +50" } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Recognisers from earlier cases are removed first, walking a copy because removing one
        // changes the view's list; addReaderTaps then installs a fresh pair.
        for (auto& recognizer : std::vector(root->gestureRecognizers()))
            root->removeGestureRecognizer(recognizer);
        for (auto& recognizer : std::vector(leaf->gestureRecognizers()))
            leaf->removeGestureRecognizer(recognizer);
        addReaderTaps(c.tapDelay);
        start = core::clock().now();
        // Worked for taps at 0 and 400 with a 300 ms delay. The first check fails the double tap
        // at 300 and releases the single tap, whose finger already lifted at 50, so the view saw
        // its lift. The touch-down at 400 queues a check at 700 and repeats this. With no delay,
        // the double tap has failed before the lift, so the single tap recognises at 50 and
        // cancels the view's touch.
        tapAt(c.tapStarts);
        EXPECT_EQ(take(), c.expected);
    }
}

TEST_F(TapGestureTest, HeldSingleTapIsNotResetUntilResolved)
{
    // The double tap's check from this touch-down is due at 300 ms; the test inspects the single
    // tap around it.
    auto doubleTap = addReaderTaps(300ms);
    synthesizer->tap({ 30, 110 });
    m_clock->advance(100ms);
    // At 100 ms the finger has lifted (at 50) but the single tap is held waiting for the double
    // tap to fail, so it is still Possible.
    EXPECT_TRUE(single->isWaitingForFailure());
    EXPECT_EQ(single->state(), GestureRecognizerState::Possible);
    EXPECT_EQ(take(), Log({ "view.began +0", "view.ended +50" })) << "no reset while held";
    // 200 ms more reaches the 300 ms check: the double tap fails, which releases the single tap;
    // it recognises, and both reset.
    m_clock->advance(200ms);
    EXPECT_FALSE(single->isWaitingForFailure());
    EXPECT_EQ(take(), Log({ "single (10,10) +300", "single.reset +300", "double.reset +300" }));
}

// The check scheduled by one touch-down may run in the next sequence, and fails it.
TEST_F(TapGestureTest, ShortTapCheckFailsTheSequenceItFindsAndTheNextOneStillWorks)
{
    addReaderTaps(300ms);
    synthesizer->setTapDuration(150ms);
    // Down at 0, up at 150; down at 250 (a second tap in time), up at 400: the first
    // check runs at 300, while the second tap is down.
    tapAt({ 0ms, 250ms });
    // The single tap resets at 300, when it recognises. The double tap's reset waits until the
    // second lift at 400, when the sequence it failed ends.
    EXPECT_EQ(take(), Log({ "view.began +0", "view.ended +150", "view.began +250", "single (10,10) +300", "single.reset +300", "view.ended +400",
                          "double.reset +400" }))
        << "the first tap is reported when the double tap fails; the second tap began while the single tap was held, so it "
           "is not the single tap's";

    // Back to the default 50 ms press; a fresh single tap then follows the usual pattern, so the
    // failed sequence left nothing behind.
    synthesizer->setTapDuration(TouchSynthesizer::defaultTapDuration);
    start = core::clock().now();
    tapAt({ 0ms });
    EXPECT_EQ(take(), Log({ "view.began +0", "view.ended +50", "single (10,10) +300", "single.reset +300", "double.reset +300" }));
}

TEST_F(TapGestureTest, DelegateDecidesWhatTheRecogniserSeesAndWhetherItBegins)
{
    auto tap = addTap(leaf, "tap");
    auto delegate = std::make_shared<ConfigurableDelegate>();
    tap->setDelegate(delegate);

    delegate->receives = false;
    synthesizer->tap({ 30, 110 });
    m_clock->advance(1s);
    EXPECT_EQ(take(), Log({ "view.began +0", "view.ended +50" })) << "never saw the touch: no recognition, no reset";

    delegate->receives = true;
    // Refusing to begin fails the tap, so the view keeps its touch and ends normally; the reset
    // comes at the lift, +1050, with times continuing from the first sequence.
    delegate->begins = false;
    synthesizer->tap({ 30, 110 });
    m_clock->advance(1s);
    EXPECT_EQ(take(), Log({ "view.began +1000", "view.ended +1050", "tap.reset +1050" })) << "told not to begin: failed";

    // Dropping the test's only shared pointer destroys the delegate; the recogniser then reports
    // none.
    delegate.reset();
    EXPECT_EQ(tap->delegate(), nullptr) << "held weakly";
}

// Two single-tap recognisers on one branch: the leaf's is told of the touch first.
TEST_F(TapGestureTest, FirstToRecogniseWinsUnlessSimultaneousOrRequiredToWait)
{
    struct Case {
        const char* name;
        bool simultaneous;
        bool leafWaitsForRoot;
        Log expected;
    } cases[] = {
        { "exclusive", false, false, { "leafTap (10,10) +50", "view.cancelled +50", "leafTap.reset +50", "rootTap.reset +50" } },
        { "simultaneous", true, false,
            { "leafTap (10,10) +50", "rootTap (30,110) +50", "view.cancelled +50", "leafTap.reset +50", "rootTap.reset +50" } },
        { "leaf requires the root to fail", false, true,
            { "rootTap (30,110) +50", "view.cancelled +50", "leafTap.reset +50", "rootTap.reset +50" } },
    };
    // Fresh recognisers each case, removed at its end, so a failure requirement or delegate from
    // one case does not carry over.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto leafTap = addTap(leaf, "leafTap");
        auto rootTap = addTap(root, "rootTap");
        auto delegate = std::make_shared<ConfigurableDelegate>();
        delegate->simultaneous = c.simultaneous;
        // The delegate sits on the root tap alone, so its answer governs whether the pair may both
        // recognise.
        rootTap->setDelegate(delegate);
        if (c.leafWaitsForRoot)
            leafTap->requireToFail(rootTap);
        start = core::clock().now();
        synthesizer->tap({ 30, 110 });
        m_clock->advance(1s);
        Log got = take();
        got.erase(got.begin()); // view.began
        EXPECT_EQ(got, c.expected);
        leaf->removeGestureRecognizer(leafTap);
        root->removeGestureRecognizer(rootTap);
    }
}

// A tap does not prevent a recogniser that needs more taps: without a failure
// requirement, both a single and a double tap fire.
TEST_F(TapGestureTest, SingleTapDoesNotPreventDoubleTap)
{
    // Nothing here makes either recogniser wait for the other.
    addTap(leaf, "single");
    addTap(root, "double", 2);
    tapAt({ 0ms, 150ms });
    Log got = take();
    Log recognised;
    // Only action lines contain " (", so resets and view lines drop out; the first tap fires
    // single at 50, and the second fires both at 200, its lift.
    std::copy_if(got.begin(), got.end(), std::back_inserter(recognised), [](auto& line) { return line.find(" (") != std::string::npos; });
    EXPECT_EQ(recognised, Log({ "single (10,10) +50", "single (10,10) +200", "double (30,110) +200" }));
}

// Begins as soon as a finger is down, ends when it lifts.
class PressRecognizer : public GestureRecognizer {
protected:
    // No check of position or time: any touch-down begins it and any lift ends it.
    void touchesBegan(const TouchSet&, const Event&) override { setState(GestureRecognizerState::Began); }
    void touchesEnded(const TouchSet&, const Event&) override { setState(GestureRecognizerState::Ended); }
};

TEST_F(TapGestureTest, RunningGestureOnTheParentFailsTheChildsTap)
{
    auto tap = addTap(leaf, "tap");
    auto press = std::make_shared<PressRecognizer>();
    // The state is logged as its integer value.
    press->addAction([this](GestureRecognizer& r) { record("press." + std::to_string(int(r.state()))); });
    root->addGestureRecognizer(press);
    synthesizer->tap({ 30, 110 });
    EXPECT_EQ(tap->state(), GestureRecognizerState::Failed) << "at once, not when it would have recognised";
    m_clock->advance(1s);
    // The tap never recognised, so only its reset appears, at the lift; the press writes no reset
    // line because it does not log resets.
    EXPECT_EQ(take(), Log({ "press.1 +0", "press.3 +50", "tap.reset +50" })) << "the press took the touch before the view saw it";

    auto delegate = std::make_shared<ConfigurableDelegate>();
    delegate->simultaneous = true;
    // Allowing simultaneous recognition lets the tap recognise at the lift alongside the running
    // press.
    press->setDelegate(delegate);
    start = core::clock().now();
    synthesizer->tap({ 30, 110 });
    m_clock->advance(1s);
    EXPECT_EQ(take(), Log({ "press.1 +0", "tap (10,10) +50", "press.3 +50", "tap.reset +50" }));
}

// Released by a delayed failure while its finger is still down, a recogniser takes the
// touch from the view then, and goes on with the sequence.
TEST_F(TapGestureTest, RecognitionReleasedOutsideTouchDeliveryCancelsTheViewsTouch)
{
    // No delegate is set, so the only recogniser waiting on this one is the press below.
    auto doubleTap = std::make_shared<ShortTapRecognizer>(300ms, record);
    root->addGestureRecognizer(doubleTap);
    auto press = std::make_shared<PressRecognizer>();
    // The press cannot begin until the double tap fails, which its 300 ms check does while the 1 s
    // press is still down.
    press->requireToFail(doubleTap);
    press->addAction([this](GestureRecognizer& r) { record("press." + std::to_string(int(r.state()))); });
    leaf->addGestureRecognizer(press);

    synthesizer->setTapDuration(1s);
    synthesizer->tap({ 30, 110 });
    m_clock->advance(2s);
    // At 300 the press begins and takes the touch, so the view is cancelled then; at the 1000 ms
    // lift the press ends and the failed double tap resets.
    EXPECT_EQ(take(), Log({ "view.began +0", "press.1 +300", "view.cancelled +300", "press.3 +1000", "double.reset +1000" }));
    EXPECT_EQ(press->state(), GestureRecognizerState::Possible);
    EXPECT_EQ(doubleTap->state(), GestureRecognizerState::Possible);
}
