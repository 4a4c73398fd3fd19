#pragma once

// A continuous recogniser for dragging fingers. It begins once the centroid of its touches
// has moved `beginDistance` points from where they went down, with between the minimum and
// maximum number of touches down, and changes with every move after that; it ends when the
// touches lift (or fewer than the minimum remain) and fails if they lift before it began.
//
// The translation counts from where the touches went down and stays continuous when
// fingers are added or lifted. Recognisers of inner views see a move first, so with the
// recognisers' arbitration (the first to recognise on a branch wins) the innermost pan
// that begins takes the drag, and an outer one gets it only when the inner ones declined
// (shouldBegin) and failed.

#include "platform/core/Clock.h"
#include "platform/ui/GestureRecognizer.h"

#include <cstddef>
#include <deque>
#include <limits>

namespace platform::ui {

class PanGestureRecognizer : public GestureRecognizer {
public:
    static constexpr double beginDistance = 10;
    // The velocity is the movement over this much of the most recent drag.
    static constexpr core::Duration velocityWindow = std::chrono::milliseconds(100);

    PanGestureRecognizer() = default;

    size_t minimumNumberOfTouches() const { return m_minimumNumberOfTouches; }
    void setMinimumNumberOfTouches(size_t count) { m_minimumNumberOfTouches = std::max<size_t>(count, 1); }
    size_t maximumNumberOfTouches() const { return m_maximumNumberOfTouches; }
    void setMaximumNumberOfTouches(size_t count) { m_maximumNumberOfTouches = count; }

    // In the view's coordinates (null: the window's), as a vector: a view's scale changes
    // it, its scrolling does not.
    Point translationInView(const View*) const;
    void setTranslation(Point, const View*);
    // Points per second, in the view's coordinates.
    Point velocityInView(const View*) const;

protected:
    // Asked once the movement is enough to begin; false fails the gesture.
    virtual bool shouldBegin() { return true; }

    void touchesBegan(const TouchSet&, const Event&) override;
    void touchesMoved(const TouchSet&, const Event&) override;
    void touchesEnded(const TouchSet&, const Event&) override;
    void touchesCancelled(const TouchSet&, const Event&) override;
    void reset() override;

private:
    struct Sample {
        core::TimePoint time;
        Point translation;
    };

    bool isRunning() const;
    // Window coordinates.
    Point currentTranslation(Point centroid) const;
    void rebase(Point centroid);
    void record(core::TimePoint, Point centroid);
    void touchesLifted(const Event&, bool cancelled);
    Point windowVelocity() const;

    size_t m_minimumNumberOfTouches { 1 };
    size_t m_maximumNumberOfTouches { std::numeric_limits<size_t>::max() };
    bool m_tracking { false };
    Point m_startCentroid;
    Point m_translationBase;
    Point m_lastCentroid;
    core::TimePoint m_lastEventTime {};
    std::deque<Sample> m_samples;
};

}
