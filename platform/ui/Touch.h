#pragma once

// A finger on the screen and the event that carries touches to the window.
//
// One Touch object follows a finger from Began to Ended or Cancelled; each event updates
// it. Its view is fixed when it begins (by hit testing, unless the touch source chose one)
// and held strongly until the touch ends, as the platform does, so the view that saw a
// touch begin also sees it end even if it left the tree meanwhile.

#include "platform/core/Clock.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Responder.h"

#include <memory>
#include <vector>

namespace platform::ui {

class GestureRecognizer;
class View;
class Window;

enum class TouchPhase { Began, Moved, Stationary, Ended, Cancelled };

class Touch {
public:
    Touch(std::shared_ptr<Window>, Point locationInWindow, core::TimePoint timestamp, unsigned tapCount = 1);

    TouchPhase phase() const { return m_phase; }
    bool isFinished() const { return m_phase == TouchPhase::Ended || m_phase == TouchPhase::Cancelled; }
    core::TimePoint timestamp() const { return m_timestamp; }
    // Quick successive taps at one place count up: 2 for the second tap of a double tap.
    unsigned tapCount() const { return m_tapCount; }
    const std::shared_ptr<View>& view() const { return m_view; }
    std::shared_ptr<Window> window() const { return m_window.lock(); }
    const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return m_gestureRecognizers; }

    Point locationInWindow() const { return m_location; }
    Point previousLocationInWindow() const { return m_previousLocation; }
    // In the view's bounds coordinates; a null view means the window's.
    Point locationInView(const View*) const;
    Point previousLocationInView(const View*) const;

    // For touch sources: the touch's next phase. The previous location becomes the
    // current one before the move.
    void update(TouchPhase, Point locationInWindow, core::TimePoint timestamp);
    // For touch sources that deliver to a chosen view instead of the hit-tested one; only
    // before the touch began.
    void setView(std::shared_ptr<View> view) { m_view = std::move(view); }

private:
    friend class Window;

    Point convert(Point, const View*) const;

    TouchPhase m_phase { TouchPhase::Began };
    Point m_location;
    Point m_previousLocation;
    core::TimePoint m_timestamp;
    unsigned m_tapCount { 1 };
    std::shared_ptr<View> m_view;
    std::weak_ptr<Window> m_window;
    std::vector<std::shared_ptr<GestureRecognizer>> m_gestureRecognizers;
    bool m_deliveredToView { false };
    // Set once a recogniser took the sequence from the view.
    bool m_cancelledInView { false };
};

// The touches of one moment: all touches currently on the screen, each in its phase.
struct Event {
    core::TimePoint timestamp;
    TouchSet allTouches;

    TouchSet touchesForView(const View&) const;
    TouchSet touchesForGestureRecognizer(const GestureRecognizer&) const;
};

}
