#pragma once

// A controller of one view (made on first use) and of child controllers.
//
// Ownership: a parent holds its children strongly and a presenting controller the one it
// presents; the links back (parentViewController, presentingViewController) are weak.
// Controllers must be owned through std::shared_ptr (make_shared) before their view is
// loaded: the view links back to its controller weakly. Main thread only.
//
// Appearance: a controller appears when its view enters a visible window and disappears
// when it leaves, or when its window is shown or hidden. viewWill* runs before the change
// and viewDid* after it; between viewWillAppear and viewDidAppear the window is laid out
// (a view that appears during a layout pass gets viewDidAppear when the pass ends); a parent's callback runs before those of the children whose views
// lie inside its view, which is how children get them forwarded. Presentation and
// dismissal announce their own changes with the animated flag they were given:
//
//   present (full screen):  presenter viewWillDisappear, presented viewWillAppear,
//                           presented viewDidAppear, presenter viewDidDisappear
//   dismiss:                presented viewWillDisappear, presenter viewWillAppear,
//                           presenter viewDidAppear, presented viewDidDisappear
//
// An animated presentation or dismissal completes after presentationDuration on the
// process clock (the did-callbacks and the completion run then); one not animated
// completes before the call returns. A full-screen presentation takes the views below it
// out of the window when it completes; over-full-screen and the sheet styles leave them.

#include "platform/core/Queue.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Responder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

class TransitionCoordinator;
class View;
class Window;

enum class ModalPresentationStyle { Automatic, FullScreen, OverFullScreen, PageSheet, FormSheet };

// Automatic is a page sheet, as on the platform's current systems.
ModalPresentationStyle effectiveStyle(ModalPresentationStyle);

enum class AppearanceState { Disappeared, Appearing, Appeared, Disappearing };

class ViewController : public Responder, public std::enable_shared_from_this<ViewController> {
public:
    static constexpr core::Duration presentationDuration = std::chrono::milliseconds(300);

    ViewController() = default;
    ~ViewController() override;
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // Loads the view first if needed: loadView(), then viewDidLoad().
    std::shared_ptr<View> view();
    std::shared_ptr<View> viewIfLoaded() const { return m_view; }
    bool isViewLoaded() const { return m_view != nullptr; }
    // Replaces the view without loading (null unloads it).
    void setView(std::shared_ptr<View>);

    const std::string& title() const { return m_title; }
    void setTitle(std::string title) { m_title = std::move(title); }

    // Containment. addChildViewController calls willMoveToParentViewController(this);
    // the caller adds the child's view and then calls didMoveToParentViewController(this).
    // removeFromParentViewController calls didMoveToParentViewController(null); the caller
    // calls willMoveToParentViewController(null) first and removes the view.
    std::shared_ptr<ViewController> parentViewController() const { return m_parent.lock(); }
    const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return m_children; }
    void addChildViewController(std::shared_ptr<ViewController>);
    void removeFromParentViewController();
    virtual void willMoveToParentViewController(ViewController*) { }
    virtual void didMoveToParentViewController(ViewController*) { }

    // Presentation. A controller inside a container presents from its top-most parent, as
    // the platform's default presentation context does. Refused (with a warning, and
    // without calling the completion) when the presenter's view is not in a window, the
    // presenter already presents one, a transition is under way, or the controller is
    // already presented or contained elsewhere.
    void presentViewController(std::shared_ptr<ViewController>, bool animated, std::function<void()> completion = {});
    // Dismisses the controller this one presents, with everything above it; a controller
    // that presents nothing asks its presenter to dismiss it. With nothing to dismiss the
    // completion runs at once.
    void dismissViewControllerAnimated(bool animated, std::function<void()> completion = {});
    std::shared_ptr<ViewController> presentedViewController() const { return m_presented; }
    std::shared_ptr<ViewController> presentingViewController() const { return m_presenting.lock(); }
    bool isBeingPresented() const { return m_beingPresented; }
    bool isBeingDismissed() const { return m_beingDismissed; }
    ModalPresentationStyle modalPresentationStyle() const { return m_modalPresentationStyle; }
    void setModalPresentationStyle(ModalPresentationStyle style) { m_modalPresentationStyle = style; }

    // Appearance, driven by the window; custom containers may drive a child by hand.
    AppearanceState appearanceState() const { return m_appearanceState; }
    void beginAppearanceTransition(bool isAppearing, bool animated);
    void endAppearanceTransition();

    // Forwards to the children by default: an override calls the base.
    virtual void viewWillTransitionToSize(Size, TransitionCoordinator&);

    // The view's superview; else the presenting controller; else the parent.
    Responder* nextResponder() const override;

protected:
    // Makes the view; the default is a plain view of the screen's size.
    virtual void loadView();
    virtual void viewDidLoad() { }
    virtual void viewWillAppear(bool /*animated*/) { }
    virtual void viewDidAppear(bool /*animated*/) { }
    virtual void viewWillDisappear(bool /*animated*/) { }
    virtual void viewDidDisappear(bool /*animated*/) { }
    // Around the view's own layoutSubviews.
    virtual void viewWillLayoutSubviews() { }
    virtual void viewDidLayoutSubviews() { }

private:
    friend class View;
    friend class Window;

    std::shared_ptr<ViewController> presentationContext();
    void finishPresentation(std::shared_ptr<Window>, std::vector<std::shared_ptr<ViewController>> covered,
        std::vector<std::shared_ptr<ViewController>> appearing, std::vector<std::shared_ptr<ViewController>> disappearing,
        std::shared_ptr<ViewController> presented, std::function<void()> completion);
    void finishDismissal(std::vector<std::shared_ptr<ViewController>> dismissed,
        std::vector<std::shared_ptr<ViewController>> appearing, std::vector<std::shared_ptr<ViewController>> disappearing,
        std::function<void()> completion);

    std::shared_ptr<View> m_view;
    std::string m_title;
    std::weak_ptr<ViewController> m_parent;
    std::vector<std::shared_ptr<ViewController>> m_children;
    std::shared_ptr<ViewController> m_presented;
    std::weak_ptr<ViewController> m_presenting;
    bool m_beingPresented { false };
    bool m_beingDismissed { false };
    ModalPresentationStyle m_modalPresentationStyle { ModalPresentationStyle::Automatic };
    AppearanceState m_appearanceState { AppearanceState::Disappeared };
    bool m_appearanceAnimated { false };
    // Counts the transitions begun, so that a did-appear deferred to the end of a layout
    // pass is dropped when another transition began meanwhile.
    uint64_t m_appearanceTransition { 0 };
    bool m_loadingView { false };
};

}
