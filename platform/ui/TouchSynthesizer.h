#pragma once

// Plays touch gestures into a window, as fingers on the screen would. The first event of
// a gesture is delivered before the call returns; the rest are posted to the main queue
// after their offsets on the process clock, so under a virtual clock a test advances the
// clock to play them. Every touch of a gesture goes to the view hit under its first
// touch (and from there up the responder chain); timestamps are the process clock's.
//
// Tap counts follow the platform: a touch that begins within multiTapInterval of the end
// of a tap and within multiTapDistance of it counts one more (the second tap of a double
// tap has a tapCount of 2).
//
// Pending events hold the gesture, not the synthesizer: a gesture plays to its end even
// if the synthesizer goes away, but not if the window does.

#include "platform/core/Clock.h"
#include "platform/ui/Geometry.h"

#include <functional>
#include <memory>

namespace platform::ui {

class View;
class Window;

class TouchSynthesizer {
public:
    static constexpr core::Duration defaultTapDuration = std::chrono::milliseconds(50);
    static constexpr core::Duration defaultDoubleTapGap = std::chrono::milliseconds(100);
    static constexpr core::Duration multiTapInterval = std::chrono::milliseconds(350);
    static constexpr double multiTapDistance = 10;
    static constexpr core::Duration swipeDuration = std::chrono::milliseconds(150);
    static constexpr int swipeSteps = 5;

    using Completion = std::function<void()>;

    explicit TouchSynthesizer(std::shared_ptr<Window>);
    ~TouchSynthesizer();

    // Each returns the view the gesture goes to (hit under the first touch), or null when
    // nothing is hit there; a gesture without a view is not played.
    std::shared_ptr<View> tap(Point, Completion = {});
    // Two taps, the second starting `gap` after the first one ends.
    std::shared_ptr<View> doubleTap(Point, Completion = {});
    // Down at `from`, `steps` moves evenly spread over `duration` ending at `to`, up there.
    std::shared_ptr<View> pan(Point from, Point to, core::Duration, int steps, Completion = {});
    std::shared_ptr<View> swipe(Point from, Point to, Completion = {});
    // Two touches on opposite sides of `center` (horizontally), their distance going from
    // `startDistance` to `endDistance` in `steps` moves over `duration`.
    std::shared_ptr<View> pinch(Point center, double startDistance, double endDistance, core::Duration, int steps, Completion = {});

    core::Duration tapDuration() const { return m_tapDuration; }
    void setTapDuration(core::Duration duration) { m_tapDuration = duration; }
    core::Duration doubleTapGap() const { return m_doubleTapGap; }
    void setDoubleTapGap(core::Duration gap) { m_doubleTapGap = gap; }

    // Cancels every touch still down (as when the system takes the screen).
    void cancelAll();

private:
    struct State;
    struct Gesture;

    static std::shared_ptr<Gesture> makeTap(Point, core::Duration);
    std::shared_ptr<View> start(std::shared_ptr<Gesture>);

    std::shared_ptr<State> m_state;
    core::Duration m_tapDuration { defaultTapDuration };
    core::Duration m_doubleTapGap { defaultDoubleTapGap };
};

}
