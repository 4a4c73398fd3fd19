/*
 * Computes a two-finger scale from a pair of touches held weakly: touchesBegan forms the pair and
 * records their starting distance, touchesMoved turns the current distance into a scale, keeps
 * timed samples of it and begins the gesture once the distance has changed by beginDistance points
 * and shouldBegin agrees, and touchesEnded or touchesCancelled end it or discard the pair. A zero
 * m_initialDistance marks that no usable pair is being measured yet. velocity reads the samples,
 * and reset returns every field to its default for the next gesture.
 */
#include "platform/ui/PinchGestureRecognizer.h"

#include "platform/ui/Touch.h"

#include <cmath>

namespace platform::ui {

bool PinchGestureRecognizer::isRunning() const
{
    return state() == GestureRecognizerState::Began || state() == GestureRecognizerState::Changed;
}

// Empty as soon as either touch of the pair is gone or finished. touchesLifted relies on this to
// tell that the pair broke up.
std::optional<double> PinchGestureRecognizer::fingerDistance() const
{
    auto first = m_pair[0].lock();
    auto second = m_pair[1].lock();
    if (!first || !second || first->isFinished() || second->isFinished())
        return std::nullopt;
    Point a = first->locationInWindow();
    Point b = second->locationInWindow();
    return std::hypot(b.x - a.x, b.y - a.y);
}

// Takes the first two unfinished touches in the order touches() lists them. With fewer than two
// down, the old pair is left as it was.
void PinchGestureRecognizer::formPair()
{
    std::vector<std::shared_ptr<Touch>> down;
    for (auto& touch : touches()) {
        if (!touch->isFinished())
            down.push_back(touch);
    }
    if (down.size() < 2)
        return;
    m_pair = { down[0], down[1] };
}

double PinchGestureRecognizer::velocity() const
{
    if (m_samples.size() < 2)
        return 0;
    auto& newest = m_samples.back();
    if (m_lastEventTime - newest.time > velocityWindow)
        return 0;
    for (auto& sample : m_samples) {
        auto elapsed = newest.time - sample.time;
        if (elapsed > velocityWindow || elapsed <= core::Duration::zero())
            continue;
        return (newest.scale - sample.scale) / core::toSeconds(elapsed);
    }
    return 0;
}

void PinchGestureRecognizer::touchesBegan(const TouchSet&, const Event& event)
{
    m_lastEventTime = event.timestamp;
    // Once a distance is recorded, more fingers going down change nothing: touches beyond the pair
    // are ignored.
    if (m_initialDistance > 0)
        return;
    if (!fingerDistance())
        formPair();
    // Fingers on one spot give no scale; wait for them to part.
    if (auto distance = fingerDistance(); distance && *distance > 0) {
        m_initialDistance = *distance;
        m_scale = 1;
        m_samples.clear();
        m_samples.push_back({ event.timestamp, 1 });
    }
}

void PinchGestureRecognizer::touchesMoved(const TouchSet& touches, const Event& event)
{
    m_lastEventTime = event.timestamp;
    auto distance = fingerDistance();
    if (!distance)
        return;
    // The pair went down on one spot. A move retries the start, which records the distance once
    // they have parted; this move does not count toward the scale.
    if (!(m_initialDistance > 0)) {
        touchesBegan(touches, event);
        return;
    }
    // For example, fingers 100 points apart at the start and 150 now give a scale of 1.5.
    m_scale = *distance / m_initialDistance;
    m_samples.push_back({ event.timestamp, m_scale });
    // Drops the oldest sample only while the second one is also outside the window, so one sample
    // at or past the window's edge stays to span it.
    while (m_samples.size() > 2 && event.timestamp - m_samples[1].time > velocityWindow)
        m_samples.pop_front();
    if (isRunning()) {
        setState(GestureRecognizerState::Changed);
        return;
    }
    // The threshold is on the distance in points, not on the scale: going from 100 to 102 points
    // apart does not begin, and 100 to 103 does. Only a Possible gesture can begin.
    if (state() != GestureRecognizerState::Possible || std::abs(*distance - m_initialDistance) < beginDistance)
        return;
    if (!shouldBegin()) {
        setState(GestureRecognizerState::Failed);
        return;
    }
    setState(GestureRecognizerState::Began);
}

void PinchGestureRecognizer::touchesLifted(const Event& event, bool cancelled)
{
    m_lastEventTime = event.timestamp;
    // While both fingers of the pair are still down, other touches lifting change nothing.
    if (fingerDistance())
        return;
    if (isRunning()) {
        setState(cancelled ? GestureRecognizerState::Cancelled : GestureRecognizerState::Ended);
        return;
    }
    // A pair broke up before pinching; another pair may still form.
    m_initialDistance = 0;
    m_pair = {};
    // Fails only once no touches remain at all; until then a later touchesBegan may still measure
    // a new pair.
    if (state() == GestureRecognizerState::Possible && numberOfTouches() == 0)
        setState(GestureRecognizerState::Failed);
}

void PinchGestureRecognizer::touchesEnded(const TouchSet&, const Event& event) { touchesLifted(event, false); }

void PinchGestureRecognizer::touchesCancelled(const TouchSet&, const Event& event) { touchesLifted(event, true); }

void PinchGestureRecognizer::reset()
{
    m_pair = {};
    m_initialDistance = 0;
    m_scale = 1;
    m_samples.clear();
}

}
