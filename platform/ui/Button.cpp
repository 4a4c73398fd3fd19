/*
 * Tracks touches for a Button and draws its highlight. touchesBegan starts tracking and highlights
 * only when every touch lies inside the bounds, and touchesMoved keeps the highlight in step while
 * tracking. touchesEnded clears both flags and then fires the action once, if tracking and all
 * touches were still inside; touchesCancelled clears them without firing. The title label is kept
 * filling the bounds at each layout and resize.
 */
#include "platform/ui/Button.h"

#include "platform/ui/Touch.h"

#include <cairo.h>

namespace platform::ui {

Button::Button()
    : m_titleLabel(std::make_shared<Label>())
{
    m_titleLabel->setTextAlignment(TextAlignment::Center);
    m_titleLabel->setUserInteractionEnabled(false);
    addSubview(m_titleLabel);
}

Button::Button(std::string title)
    : Button()
{
    setTitle(std::move(title));
}

void Button::layoutSubviews()
{
    m_titleLabel->setFrame(bounds());
}

void Button::didChangeSize(Size)
{
    m_titleLabel->setFrame(bounds());
}

void Button::sendAction()
{
    // The action may release the button; keep it alive for the call.
    auto self = shared_from_this();
    // The action is copied first, so an action that calls setAction on this button does not
    // destroy the function while it runs.
    if (auto action = m_action)
        action();
}

bool Button::inside(const TouchSet& touches) const
{
    for (auto& touch : touches) {
        if (!bounds().contains(touch->locationInView(this)))
            return false;
    }
    return !touches.empty();
}

void Button::touchesBegan(const TouchSet& touches, const Event&)
{
    m_tracking = true;
    m_highlighted = inside(touches);
}

void Button::touchesMoved(const TouchSet& touches, const Event&)
{
    if (m_tracking)
        m_highlighted = inside(touches);
}

void Button::touchesEnded(const TouchSet& touches, const Event&)
{
    bool fire = m_tracking && inside(touches);
    m_tracking = false;
    m_highlighted = false;
    if (fire)
        sendAction();
}

void Button::touchesCancelled(const TouchSet&, const Event&)
{
    m_tracking = false;
    m_highlighted = false;
}

void Button::draw(cairo_t* cr, Rect)
{
    if (!m_highlighted)
        return;
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.15);
    Rect area = bounds();
    cairo_rectangle(cr, area.x, area.y, area.width, area.height);
    cairo_fill(cr);
    cairo_restore(cr);
}

}
