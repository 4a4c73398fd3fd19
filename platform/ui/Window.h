#pragma once

// A window: the root of a view tree that is on the screen. It starts hidden and the size
// of the screen; makeKeyAndVisible() shows it and makes it the application's key window.
// Its root view controller's view fills it, and the views of presented controllers lie
// above, in presentation order. Touch events enter here (sendEvent) and go to the views
// they began in, after the gesture recognisers of those views and their ancestors.
// Main thread only.

#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

#include <memory>

namespace platform::ui {

struct Event;

enum class UserInterfaceStyle { Unspecified, Light, Dark };

// Windows stack by level, higher in front; among equal levels the one shown later is in
// front. A window below the normal level with a zero frame shows nothing.
using WindowLevel = double;
inline constexpr WindowLevel WindowLevelNormal = 0;
inline constexpr WindowLevel WindowLevelAlert = 2000;

class GestureRecognizer;

class Window : public View {
public:
    Window();
    explicit Window(Rect frame);

    std::shared_ptr<ViewController> rootViewController() const { return m_rootViewController; }
    // The old root's view leaves the window and the new one's fills it, announcing
    // disappearance and appearance when the window is visible.
    void setRootViewController(std::shared_ptr<ViewController>);

    void makeKeyAndVisible();
    void makeKeyWindow();
    bool isKeyWindow() const;
    bool isVisible() const { return !isHidden(); }
    void setHidden(bool) override;

    WindowLevel windowLevel() const { return m_windowLevel; }
    void setWindowLevel(WindowLevel level) { m_windowLevel = level; }

    UserInterfaceStyle overrideUserInterfaceStyle() const { return m_overrideUserInterfaceStyle; }
    void setOverrideUserInterfaceStyle(UserInterfaceStyle style) { m_overrideUserInterfaceStyle = style; }
    // The override, else the system's style (light).
    UserInterfaceStyle effectiveUserInterfaceStyle() const;

    // Where a presented controller's view goes: the whole window for the full-screen
    // styles; sheets are cards (see Window.cpp for their sizes).
    Rect frameForPresentation(ModalPresentationStyle) const;

    // Delivers one touch event: hit tests the touches that begin without a view, feeds the
    // gesture recognisers, then the views (phases in the order began, moved, ended,
    // cancelled).
    void sendEvent(const Event&);

    // The application.
    Responder* nextResponder() const override;

protected:
    virtual void becomeKeyWindow() { }
    virtual void resignKeyWindow() { }
    void layoutSubviews() override;

private:
    friend class Application;
    friend class GestureRecognizer;

    // Marks the recogniser's touches as taken from their views and returns those a view
    // already saw; only touches still down when `includeFinished` is false (outside event
    // delivery, a view has seen every lifted touch end).
    static TouchSet takeTouches(const GestureRecognizer&, bool includeFinished);
    static void cancelInViews(const TouchSet&, const Event&);

    std::shared_ptr<ViewController> m_rootViewController;
    UserInterfaceStyle m_overrideUserInterfaceStyle { UserInterfaceStyle::Unspecified };
    WindowLevel m_windowLevel { WindowLevelNormal };
};

}
