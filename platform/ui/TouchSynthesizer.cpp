/*
 * Plays scripted touch gestures into a window from the main queue. A gesture is a list of frames,
 * each with an offset from the gesture's start and one phase and location per finger. start sends
 * frame 0 at once to the view hit-tested under the first finger; each later frame is posted for
 * its deadline, then updates the touches and sends them. The shared State outlives the synthesizer
 * while steps are pending. It tracks active gestures for cancelAll and remembers the last
 * one-finger tap, so quick repeats get rising tap counts.
 */
#include "platform/ui/TouchSynthesizer.h"

#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/Touch.h"
#include "platform/ui/Window.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace platform::ui {

namespace {

struct Finger {
    TouchPhase phase;
    Point location;
};

struct Frame {
    core::Duration offset;
    std::vector<Finger> fingers;
};

Point interpolate(Point from, Point to, double t) { return { from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t }; }

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Always through the clock, even when already due, so that steps keep their order with
// other delayed work and a virtual clock's advance plays them all.
void postAfter(core::Duration delay, core::Task task)
{
    // Negative delays, from steps that are already late, are clamped to zero.
    core::mainQueue()->asyncAfter(std::max(delay, core::Duration::zero()), std::move(task));
}

}

// next is the index of the frame to play and starts at 1 because start sends frame 0; over turns
// steps already posted into no-ops once the gesture has finished or been cancelled.
struct TouchSynthesizer::Gesture {
    std::vector<Frame> frames;
    Completion completion;
    TouchSet touches;
    core::TimePoint start;
    size_t next { 1 };
    bool over { false };
};

struct TouchSynthesizer::State : std::enable_shared_from_this<State> {
    struct LastTap {
        core::TimePoint end;
        Point location;
        unsigned count;
    };

    std::weak_ptr<Window> window;
    std::optional<LastTap> lastTap;
    std::vector<std::shared_ptr<Gesture>> active;

    unsigned tapCountFor(Point location, core::TimePoint now) const
    {
        // Example: a tap within multiTapInterval of the last one lifting and within
        // multiTapDistance of it gets count 2, the next one 3; any other tap restarts at 1.
        if (lastTap && now - lastTap->end <= multiTapInterval && distance(location, lastTap->location) <= multiTapDistance)
            return lastTap->count + 1;
        return 1;
    }

    std::shared_ptr<View> start(std::shared_ptr<Gesture> gesture)
    {
        NV_ASSERT_MAIN_THREAD();
        auto window = this->window.lock();
        if (!window || gesture->frames.empty() || gesture->frames.front().fingers.empty())
            return nullptr;
        auto& first = gesture->frames.front();
        // Every finger's touch is bound to this one view, the view under the first finger.
        auto view = window->hitTest(first.fingers.front().location);
        if (!view) {
            core::writeLog(core::LogLevel::Warning, "TouchSynthesizer: no view to touch there; the gesture is not played");
            return nullptr;
        }
        auto now = core::clock().now();
        gesture->start = now;
        bool single = first.fingers.size() == 1;
        for (auto& finger : first.fingers) {
            // Only one-finger gestures take part in tap counting; multi-finger touches always
            // start at 1.
            auto touch = std::make_shared<Touch>(window, finger.location, now, single ? tapCountFor(finger.location, now) : 1);
            touch->setView(view);
            gesture->touches.push_back(std::move(touch));
        }
        active.push_back(gesture);
        send(*gesture, window, now);
        scheduleNext(gesture);
        return view;
    }

    void send(Gesture& gesture, const std::shared_ptr<Window>& window, core::TimePoint now)
    {
        TouchSet current;
        for (auto& touch : gesture.touches) {
            // Stationary touches are left out of the event.
            if (touch->phase() != TouchPhase::Stationary)
                current.push_back(touch);
        }
        window->sendEvent(Event { now, current });
    }

    void finish(const std::shared_ptr<Gesture>& gesture)
    {
        gesture->over = true;
        // Removed from active before the completion runs, so a completion that calls cancelAll
        // does not meet this gesture again.
        std::erase(active, gesture);
        // exchange clears the completion before calling it, so it runs at most once.
        if (auto completion = std::exchange(gesture->completion, nullptr))
            completion();
    }

    void scheduleNext(const std::shared_ptr<Gesture>& gesture)
    {
        if (gesture->next >= gesture->frames.size()) {
            finish(gesture);
            return;
        }
        // Deadlines count from the gesture's start, not from the previous step, so one late step
        // does not push the later ones back.
        auto deadline = gesture->start + gesture->frames[gesture->next].offset;
        // The task holds State strongly, so pending steps still play after the TouchSynthesizer is
        // destroyed.
        postAfter(deadline - core::clock().now(), [self = shared_from_this(), gesture] { self->play(gesture); });
    }

    void play(const std::shared_ptr<Gesture>& gesture)
    {
        if (gesture->over)
            return;
        auto window = this->window.lock();
        if (!window) {
            // With the window gone, the gesture stops without running its completion.
            gesture->over = true;
            std::erase(active, gesture);
            return;
        }
        auto now = core::clock().now();
        auto& frame = gesture->frames[gesture->next++];
        // Fingers pair with touches by index; any extra fingers or touches are left as they are.
        for (size_t i = 0; i < gesture->touches.size() && i < frame.fingers.size(); ++i)
            gesture->touches[i]->update(frame.fingers[i].phase, frame.fingers[i].location, now);
        send(*gesture, window, now);
        // Tap counting follows one-finger gestures only: a Moved step forgets the last tap, and an
        // Ended step records it with its tap count if no frame moved the finger from where it
        // began.
        if (gesture->touches.size() == 1) {
            auto& touch = gesture->touches.front();
            if (touch->phase() == TouchPhase::Moved)
                lastTap.reset();
            else if (touch->phase() == TouchPhase::Ended && !lastTapMoved(*gesture))
                lastTap = LastTap { now, touch->locationInWindow(), touch->tapCount() };
        }
        scheduleNext(gesture);
    }

    static bool lastTapMoved(const Gesture& gesture)
    {
        auto& first = gesture.frames.front().fingers.front().location;
        // True if the first finger of any frame lies anywhere other than where the gesture began.
        return std::any_of(gesture.frames.begin(), gesture.frames.end(), [&](auto& frame) { return frame.fingers.front().location != first; });
    }
};

TouchSynthesizer::TouchSynthesizer(std::shared_ptr<Window> window)
    : m_state(std::make_shared<State>())
{
    // Only a weak reference to the window is kept, and each step checks that the window is still
    // alive.
    m_state->window = window;
}

TouchSynthesizer::~TouchSynthesizer() = default;

std::shared_ptr<View> TouchSynthesizer::start(std::shared_ptr<Gesture> gesture) { return m_state->start(std::move(gesture)); }

std::shared_ptr<TouchSynthesizer::Gesture> TouchSynthesizer::makeTap(Point point, core::Duration duration)
{
    auto gesture = std::make_shared<Gesture>();
    gesture->frames = { { {}, { { TouchPhase::Began, point } } }, { duration, { { TouchPhase::Ended, point } } } };
    return gesture;
}

std::shared_ptr<View> TouchSynthesizer::tap(Point point, Completion completion)
{
    auto gesture = makeTap(point, m_tapDuration);
    gesture->completion = std::move(completion);
    return start(std::move(gesture));
}

std::shared_ptr<View> TouchSynthesizer::doubleTap(Point point, Completion completion)
{
    // The first tap runs without a completion; the caller's completion goes to the second tap.
    auto view = tap(point);
    if (!view)
        return nullptr;
    auto second = makeTap(point, m_tapDuration);
    second->completion = std::move(completion);
    // The second tap starts after the first tap's duration plus the gap and is hit-tested again at
    // that point; if that test finds no view, the completion never runs.
    postAfter(m_tapDuration + m_doubleTapGap, [state = m_state, second] { state->start(second); });
    return view;
}

std::shared_ptr<View> TouchSynthesizer::pan(Point from, Point to, core::Duration duration, int steps, Completion completion)
{
    steps = std::max(steps, 1);
    duration = std::max(duration, core::Duration::zero());
    auto gesture = std::make_shared<Gesture>();
    gesture->frames.push_back({ {}, { { TouchPhase::Began, from } } });
    // Example: 100 ms and 4 steps give moves at 25, 50, 75 and 100 ms, each a further quarter of
    // the way; Ended follows at the same 100 ms offset, at `to`.
    for (int i = 1; i <= steps; ++i)
        gesture->frames.push_back({ duration * i / steps, { { TouchPhase::Moved, interpolate(from, to, double(i) / steps) } } });
    gesture->frames.push_back({ duration, { { TouchPhase::Ended, to } } });
    gesture->completion = std::move(completion);
    return start(std::move(gesture));
}

std::shared_ptr<View> TouchSynthesizer::swipe(Point from, Point to, Completion completion)
{
    return pan(from, to, swipeDuration, swipeSteps, std::move(completion));
}

std::shared_ptr<View> TouchSynthesizer::pinch(Point center, double startDistance, double endDistance, core::Duration duration, int steps, Completion completion)
{
    steps = std::max(steps, 1);
    duration = std::max(duration, core::Duration::zero());
    auto fingersAt = [&](double d, TouchPhase phase) {
        // Places two fingers on a horizontal line through center, d apart: center (100, 50) with d
        // 40 gives (80, 50) and (120, 50).
        return std::vector<Finger> { { phase, { center.x - d / 2, center.y } }, { phase, { center.x + d / 2, center.y } } };
    };
    auto gesture = std::make_shared<Gesture>();
    gesture->frames.push_back({ {}, fingersAt(startDistance, TouchPhase::Began) });
    // The distance between the fingers moves linearly from startDistance to endDistance over the
    // steps.
    for (int i = 1; i <= steps; ++i)
        gesture->frames.push_back({ duration * i / steps, fingersAt(startDistance + (endDistance - startDistance) * i / steps, TouchPhase::Moved) });
    gesture->frames.push_back({ duration, fingersAt(endDistance, TouchPhase::Ended) });
    gesture->completion = std::move(completion);
    return start(std::move(gesture));
}

void TouchSynthesizer::cancelAll()
{
    NV_ASSERT_MAIN_THREAD();
    auto window = m_state->window.lock();
    auto now = core::clock().now();
    // Iterates over a copy because finish erases each gesture from active.
    auto gestures = m_state->active;
    for (auto& gesture : gestures) {
        for (auto& touch : gesture->touches) {
            // Only unfinished touches are cancelled; touches that already ended keep their phase.
            if (!touch->isFinished())
                touch->update(TouchPhase::Cancelled, touch->locationInWindow(), now);
        }
        if (window)
            m_state->send(*gesture, window, now);
        // finish marks the gesture over, so its posted steps do nothing, and runs its completion.
        m_state->finish(gesture);
    }
}

}
