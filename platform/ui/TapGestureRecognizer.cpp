/*
 * Counts taps from the touch callbacks. touchesBegan records each finger and where it came down,
 * and touchesMoved and touchesEnded fail on too much movement. touchesEnded closes a tap once all
 * its fingers have lifted and stores their centroid. One timer from failAfter is armed during each
 * tap and between taps; m_timerGeneration turns any older timer into a no-op, and reset clears the
 * tap state and disarms the timer.
 */
#include "platform/ui/TapGestureRecognizer.h"

#include "platform/core/Queue.h"
#include "platform/ui/Touch.h"
#include "platform/ui/View.h"

#include <cmath>

namespace platform::ui {

namespace {

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

}

Point TapGestureRecognizer::locationInView(const View* view) const
{
    // While any finger of the current tap is still down, the base class location is reported
    // instead of the last tap's.
    bool tapInProgress = std::any_of(m_tapTouches.begin(), m_tapTouches.end(), [](auto& start) {
        auto touch = start.touch.lock();
        return touch && !touch->isFinished();
    });
    if (tapInProgress || !m_hasLocation)
        return GestureRecognizer::locationInView(view);
    // m_location is in window coordinates and is converted into the view when one is given.
    return view ? view->convertPointFrom(m_location, nullptr) : m_location;
}

void TapGestureRecognizer::touchesBegan(const TouchSet& touches, const Event&)
{
    // failAfter bumps the generation, so the interval timer armed when the previous tap lifted can
    // no longer fire.
    if (m_tapTouches.empty()) {
        // A new tap: the wait between taps is over; the tap's own time starts.
        failAfter(maximumTapDuration);
        // Compares the first touch of the set with the first tap's centroid; the first tap itself
        // is never checked against anything.
        if (m_tapsCompleted > 0 && distance(touches.front()->locationInWindow(), m_firstTapLocation) > maximumTapDistance) {
            setState(GestureRecognizerState::Failed);
            return;
        }
    }
    for (auto& touch : touches)
        m_tapTouches.push_back({ touch, touch->locationInWindow() });
    if (m_tapTouches.size() > m_touchesRequired)
        setState(GestureRecognizerState::Failed);
}

void TapGestureRecognizer::touchesMoved(const TouchSet& touches, const Event&)
{
    if (movedTooFar(touches))
        setState(GestureRecognizerState::Failed);
}

void TapGestureRecognizer::touchesEnded(const TouchSet& touches, const Event&)
{
    if (movedTooFar(touches)) {
        setState(GestureRecognizerState::Failed);
        return;
    }
    Point sum;
    for (auto& start : m_tapTouches) {
        auto touch = start.touch.lock();
        // Some finger of this tap is still down, so the tap is judged only when the last finger
        // lifts.
        if (touch && !touch->isFinished())
            return;
        if (touch) {
            sum.x += touch->locationInWindow().x;
            sum.y += touch->locationInWindow().y;
        }
    }
    // Every finger of the tap lifted.
    if (m_tapTouches.size() != m_touchesRequired) {
        setState(GestureRecognizerState::Failed);
        return;
    }
    // Centroid of the lifted fingers: for example, (0, 0) and (10, 20) give (5, 10).
    m_location = { sum.x / m_tapTouches.size(), sum.y / m_tapTouches.size() };
    m_hasLocation = true;
    m_tapTouches.clear();
    if (++m_tapsCompleted == 1)
        m_firstTapLocation = m_location;
    if (m_tapsCompleted >= m_tapsRequired) {
        // Disarms the pending tap-duration timer before recognising.
        ++m_timerGeneration;
        setState(GestureRecognizerState::Ended);
        return;
    }
    failAfter(maximumTapInterval);
}

void TapGestureRecognizer::touchesCancelled(const TouchSet&, const Event&) { setState(GestureRecognizerState::Failed); }

void TapGestureRecognizer::reset()
{
    m_tapsCompleted = 0;
    m_tapTouches.clear();
    m_hasLocation = false;
    ++m_timerGeneration;
}

bool TapGestureRecognizer::awaitsFurtherTouches() const { return m_tapsCompleted > 0 && m_tapsCompleted < m_tapsRequired && m_tapTouches.empty(); }

bool TapGestureRecognizer::canPrevent(const GestureRecognizer& other) const
{
    auto* tap = dynamic_cast<const TapGestureRecognizer*>(&other);
    // A single-tap recogniser (1) never prevents a double-tap one (2), because 2 <= 1 is false;
    // any recogniser that is not a tap recogniser can be prevented.
    return !tap || tap->m_tapsRequired <= m_tapsRequired;
}

bool TapGestureRecognizer::movedTooFar(const TouchSet& touches) const
{
    for (auto& touch : touches) {
        auto it = std::find_if(m_tapTouches.begin(), m_tapTouches.end(), [&](auto& start) { return start.touch.lock() == touch; });
        if (it != m_tapTouches.end() && distance(touch->locationInWindow(), it->location) > maximumMovement)
            return true;
    }
    return false;
}

void TapGestureRecognizer::failAfter(core::Duration delay)
{
    auto generation = ++m_timerGeneration;
    // Captures a weak pointer so that a pending timer does not keep the recogniser alive;
    // shared_from_this requires the recogniser to be owned by a shared_ptr.
    auto weak = std::weak_ptr(std::static_pointer_cast<TapGestureRecognizer>(shared_from_this()));
    core::mainQueue()->asyncAfter(delay, [weak, generation] {
        auto self = weak.lock();
        // Fails only if no later timer or reset has bumped the generation, the recogniser is still
        // Possible and it is not held back by a failure requirement.
        if (self && self->m_timerGeneration == generation && self->state() == GestureRecognizerState::Possible && !self->isWaitingForFailure())
            self->setState(GestureRecognizerState::Failed);
    });
}

}
