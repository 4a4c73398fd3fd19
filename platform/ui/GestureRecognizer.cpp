#include "platform/ui/GestureRecognizer.h"

#include "platform/ui/Touch.h"
#include "platform/ui/View.h"

#include <algorithm>

namespace platform::ui {

TouchSet GestureRecognizer::touches() const
{
    TouchSet result;
    for (auto& weak : m_touches) {
        if (auto touch = weak.lock())
            result.push_back(std::move(touch));
    }
    return result;
}

size_t GestureRecognizer::numberOfTouches() const
{
    auto all = touches();
    return std::count_if(all.begin(), all.end(), [](auto& touch) { return !touch->isFinished(); });
}

Point GestureRecognizer::locationInView(const View* view) const
{
    auto all = touches();
    Point sum;
    size_t count = 0;
    for (auto& touch : all) {
        if (touch->isFinished())
            continue;
        Point p = touch->locationInView(view);
        sum.x += p.x;
        sum.y += p.y;
        ++count;
    }
    if (count == 0) {
        // After the last touch lifted, where it lifted: what an ended gesture reports.
        if (all.empty())
            return {};
        return all.back()->locationInView(view);
    }
    return { sum.x / count, sum.y / count };
}

bool GestureRecognizer::isFinished() const
{
    return m_state == GestureRecognizerState::Ended || m_state == GestureRecognizerState::Cancelled
        || m_state == GestureRecognizerState::Failed;
}

void GestureRecognizer::setState(GestureRecognizerState state)
{
    m_state = state;
    if (state == GestureRecognizerState::Possible || state == GestureRecognizerState::Failed)
        return;
    // Keep ourselves alive: an action may remove us from the view.
    auto self = shared_from_this();
    auto actions = m_actions;
    for (auto& action : actions)
        action(*this);
}

void GestureRecognizer::deliverTouches(TouchPhase phase, const TouchSet& touches, const Event& event)
{
    if (touches.empty() || !m_enabled)
        return;
    if (phase == TouchPhase::Began) {
        for (auto& touch : touches) {
            bool known = std::any_of(m_touches.begin(), m_touches.end(), [&](auto& weak) { return weak.lock() == touch; });
            if (!known)
                m_touches.push_back(touch);
        }
    }
    if (isFinished())
        return;
    switch (phase) {
    case TouchPhase::Began:
        touchesBegan(touches, event);
        break;
    case TouchPhase::Moved:
        touchesMoved(touches, event);
        break;
    case TouchPhase::Ended:
        touchesEnded(touches, event);
        break;
    case TouchPhase::Cancelled:
        touchesCancelled(touches, event);
        break;
    case TouchPhase::Stationary:
        break;
    }
}

void GestureRecognizer::resetIfSequenceEnded()
{
    std::erase_if(m_touches, [](auto& weak) { return weak.expired(); });
    if (m_touches.empty() || numberOfTouches() > 0)
        return;
    m_touches.clear();
    // A gesture left running when its last touch lifted would never end: cancel it.
    if (m_state == GestureRecognizerState::Began || m_state == GestureRecognizerState::Changed)
        setState(GestureRecognizerState::Cancelled);
    m_state = GestureRecognizerState::Possible;
    reset();
}

}
