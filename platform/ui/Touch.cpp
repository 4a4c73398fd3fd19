/*
 * Implements the Touch record and the Event queries. A touch keeps its current and previous window
 * locations and converts them into a view's coordinates on request. update shifts both locations
 * along at each phase. Event picks out its touches by the view or recogniser each one is bound to.
 */
#include "platform/ui/Touch.h"

#include "platform/ui/View.h"
#include "platform/ui/Window.h"

#include <algorithm>

namespace platform::ui {

// Previous and current locations start equal, so the first reported movement is zero.
Touch::Touch(std::shared_ptr<Window> window, Point locationInWindow, core::TimePoint timestamp, unsigned tapCount)
    : m_location(locationInWindow)
    , m_previousLocation(locationInWindow)
    , m_timestamp(timestamp)
    , m_tapCount(tapCount)
    , m_window(window)
{
}

Point Touch::convert(Point point, const View* view) const
{
    // A null view returns the window location unchanged.
    if (!view)
        return point;
    auto window = m_window.lock();
    return view->convertPointFrom(point, window.get());
}

Point Touch::locationInView(const View* view) const { return convert(m_location, view); }

Point Touch::previousLocationInView(const View* view) const { return convert(m_previousLocation, view); }

void Touch::update(TouchPhase phase, Point locationInWindow, core::TimePoint timestamp)
{
    m_previousLocation = m_location;
    m_location = locationInWindow;
    m_phase = phase;
    m_timestamp = timestamp;
}

TouchSet Event::touchesForView(const View& view) const
{
    TouchSet result;
    for (auto& touch : allTouches) {
        // Matched by identity against each touch's fixed view.
        if (touch->view().get() == &view)
            result.push_back(touch);
    }
    return result;
}

TouchSet Event::touchesForGestureRecognizer(const GestureRecognizer& recognizer) const
{
    TouchSet result;
    for (auto& touch : allTouches) {
        auto& recognizers = touch->gestureRecognizers();
        if (std::any_of(recognizers.begin(), recognizers.end(), [&](auto& r) { return r.get() == &recognizer; }))
            result.push_back(touch);
    }
    return result;
}

}
