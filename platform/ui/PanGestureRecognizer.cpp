/*
 * Tracks a pan in window coordinates from the point locationInView(nullptr) gives. The translation
 * is a base plus that point's movement since a start point, and rebase folds the translation so
 * far into the base when fingers are added or lifted, so the point's jump does not move the
 * translation. Moves record timed translation samples, trimmed to the velocity window, from which
 * the velocity comes. Touch callbacks drive the state from Possible to Began, Changed and then
 * Ended or Cancelled, or to Failed; reset ends tracking so the next touch starts afresh.
 */
#include "platform/ui/PanGestureRecognizer.h"

#include "platform/ui/Touch.h"
#include "platform/ui/View.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {

namespace {

bool running(GestureRecognizerState state) { return state == GestureRecognizerState::Began || state == GestureRecognizerState::Changed; }

// A vector in window coordinates as seen in `view` (null: the window).
Point vectorInView(Point vector, const View* view)
{
    if (!view)
        return vector;
    // Only the difference between the two converted points is returned, so the offset of the
    // view's origin drops out.
    Point origin = view->convertPointFrom({ 0, 0 }, nullptr);
    Point end = view->convertPointFrom(vector, nullptr);
    return { end.x - origin.x, end.y - origin.y };
}

Point vectorFromView(Point vector, const View* view)
{
    if (!view)
        return vector;
    Point origin = view->convertPointTo({ 0, 0 }, nullptr);
    Point end = view->convertPointTo(vector, nullptr);
    return { end.x - origin.x, end.y - origin.y };
}

}

bool PanGestureRecognizer::isRunning() const { return running(state()); }

Point PanGestureRecognizer::currentTranslation(Point centroid) const
{
    // Example: base (10, 0), start (100, 100) and point (130, 90) give (40, -10).
    return { m_translationBase.x + centroid.x - m_startCentroid.x, m_translationBase.y + centroid.y - m_startCentroid.y };
}

void PanGestureRecognizer::rebase(Point centroid)
{
    // With the example above, a second finger moving the point to (150, 120) makes the base (40,
    // -10) and the start (150, 120), so the translation stays (40, -10).
    m_translationBase = currentTranslation(m_lastCentroid);
    m_startCentroid = centroid;
    m_lastCentroid = centroid;
}

void PanGestureRecognizer::record(core::TimePoint time, Point centroid)
{
    m_lastCentroid = centroid;
    m_lastEventTime = time;
    m_samples.push_back({ time, currentTranslation(centroid) });
    // Drops the oldest sample only while the next one is also older than the window. One sample at
    // or past the window's edge therefore remains, and the count never drops below two.
    while (m_samples.size() > 2 && time - m_samples[1].time > velocityWindow)
        m_samples.pop_front();
}

Point PanGestureRecognizer::translationInView(const View* view) const
{
    if (!m_tracking)
        return {};
    return vectorInView(currentTranslation(m_lastCentroid), view);
}

void PanGestureRecognizer::setTranslation(Point translation, const View* view)
{
    Point inWindow = vectorFromView(translation, view);
    m_translationBase = inWindow;
    // Restarting from the last point makes the current translation equal the given one; velocity
    // restarts from a single sample.
    m_startCentroid = m_lastCentroid;
    m_samples.clear();
    m_samples.push_back({ m_lastEventTime, inWindow });
}

Point PanGestureRecognizer::windowVelocity() const
{
    if (m_samples.size() < 2)
        return {};
    auto& newest = m_samples.back();
    // A finger that rested before lifting throws nothing.
    if (m_lastEventTime - newest.time > velocityWindow)
        return {};
    for (auto& sample : m_samples) {
        auto elapsed = newest.time - sample.time;
        // Samples run oldest first, so the first one inside the window gives the longest span: 20
        // points over 0.05 s gives 400 points per second.
        if (elapsed > velocityWindow || elapsed <= core::Duration::zero())
            continue;
        double seconds = core::toSeconds(elapsed);
        return { (newest.translation.x - sample.translation.x) / seconds, (newest.translation.y - sample.translation.y) / seconds };
    }
    return {};
}

Point PanGestureRecognizer::velocityInView(const View* view) const { return vectorInView(windowVelocity(), view); }

void PanGestureRecognizer::touchesBegan(const TouchSet&, const Event& event)
{
    Point centroid = locationInView(nullptr);
    if (!m_tracking) {
        m_tracking = true;
        m_startCentroid = centroid;
        m_lastCentroid = centroid;
        m_translationBase = {};
        m_samples.clear();
        record(event.timestamp, centroid);
    } else {
        rebase(centroid);
        m_lastEventTime = event.timestamp;
    }
    // Too many touches fail the pan only while it is still Possible.
    if (state() == GestureRecognizerState::Possible && numberOfTouches() > m_maximumNumberOfTouches)
        setState(GestureRecognizerState::Failed);
}

void PanGestureRecognizer::touchesMoved(const TouchSet&, const Event& event)
{
    if (!m_tracking)
        return;
    record(event.timestamp, locationInView(nullptr));
    if (isRunning()) {
        setState(GestureRecognizerState::Changed);
        return;
    }
    if (state() != GestureRecognizerState::Possible)
        return;
    size_t down = numberOfTouches();
    if (down < m_minimumNumberOfTouches || down > m_maximumNumberOfTouches)
        return;
    Point translation = currentTranslation(m_lastCentroid);
    // Below beginDistance the pan stays Possible.
    if (std::hypot(translation.x, translation.y) < beginDistance)
        return;
    if (!shouldBegin()) {
        setState(GestureRecognizerState::Failed);
        return;
    }
    setState(GestureRecognizerState::Began);
}

void PanGestureRecognizer::touchesLifted(const Event& event, bool cancelled)
{
    if (!m_tracking)
        return;
    m_lastEventTime = event.timestamp;
    size_t down = numberOfTouches();
    if (down == 0) {
        if (isRunning())
            setState(cancelled ? GestureRecognizerState::Cancelled : GestureRecognizerState::Ended);
        else if (state() == GestureRecognizerState::Possible)
            setState(GestureRecognizerState::Failed);
        return;
    }
    // While some fingers remain, the translation carries on from their location, and a running pan
    // ends once fewer than the minimum are down.
    rebase(locationInView(nullptr));
    if (isRunning() && down < m_minimumNumberOfTouches)
        setState(cancelled ? GestureRecognizerState::Cancelled : GestureRecognizerState::Ended);
}

void PanGestureRecognizer::touchesEnded(const TouchSet&, const Event& event) { touchesLifted(event, false); }

void PanGestureRecognizer::touchesCancelled(const TouchSet&, const Event& event) { touchesLifted(event, true); }

void PanGestureRecognizer::reset()
{
    m_tracking = false;
    m_startCentroid = {};
    m_translationBase = {};
    m_lastCentroid = {};
    m_samples.clear();
}

}
