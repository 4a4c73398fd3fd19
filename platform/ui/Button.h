#pragma once

// A tap target with a title: a touch that comes down on the button and lifts inside its
// bounds runs the action once, on the main thread; one that lifts outside or is
// cancelled does nothing. While a touch is down inside, the button shows itself
// highlighted (its background dimmed). The title is a Label filling the button, centred.

#include "platform/ui/Label.h"

#include <functional>
#include <memory>
#include <string>

namespace platform::ui {

class Button : public View {
public:
    Button();
    explicit Button(std::string title);

    const std::string& title() const { return m_titleLabel->text(); }
    void setTitle(std::string title) { m_titleLabel->setText(std::move(title)); }
    const std::shared_ptr<Label>& titleLabel() const { return m_titleLabel; }

    // Replaces the action. It may change or release the button.
    void setAction(std::function<void()> action) { m_action = std::move(action); }
    bool isHighlighted() const { return m_highlighted; }

    // Runs the action as a tap would.
    void sendAction();

    void touchesBegan(const TouchSet&, const Event&) override;
    void touchesMoved(const TouchSet&, const Event&) override;
    void touchesEnded(const TouchSet&, const Event&) override;
    void touchesCancelled(const TouchSet&, const Event&) override;
    void draw(cairo_t*, Rect bounds) override;

protected:
    void layoutSubviews() override;
    void didChangeSize(Size) override;

private:
    bool inside(const TouchSet&) const;

    std::shared_ptr<Label> m_titleLabel;
    std::function<void()> m_action;
    bool m_tracking { false };
    bool m_highlighted { false };
};

}
