/*
 * Gives a controller a view that is made on first use, a list of child controllers, a four-state
 * appearance cycle, and modal presentation and dismissal over a window. Presentation and dismissal
 * share one sequence: work out whose trees appear and whose disappear, begin those transitions,
 * and rearrange the window's subviews under detail::AppearanceSuppression. They then finish at
 * once, or after presentationDuration on the main queue. The finish step updates the links and
 * ends the transitions, appearing ones before disappearing ones. The m_beingPresented and
 * m_beingDismissed flags hold from begin to finish, and both entry points refuse to start while
 * any of them is set.
 */
#include "platform/ui/ViewController.h"

#include "platform/core/Log.h"
#include "platform/ui/Appearance.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TransitionCoordinator.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

#include <algorithm>

namespace platform::ui {

namespace {

using Controllers = std::vector<std::shared_ptr<ViewController>>;

void warn(const std::string& message) { core::writeLog(core::LogLevel::Warning, "ViewController: " + message); }

void append(Controllers& to, Controllers from) { to.insert(to.end(), from.begin(), from.end()); }

// Appearing controllers finish first, then disappearing ones, then the caller's completion.
void endTransitions(const Controllers& appearing, const Controllers& disappearing, const std::function<void()>& completion)
{
    for (auto& controller : appearing)
        controller->endAppearanceTransition();
    for (auto& controller : disappearing)
        controller->endAppearanceTransition();
    if (completion)
        completion();
}

// The presentation chain that ends at `top`: its bottom (not presented) first.
Controllers chainEndingAt(std::shared_ptr<ViewController> top)
{
    Controllers chain;
    // Follows presenting links downward from `top`. Example: A presents B, B presents C. Then
    // chainEndingAt(C) collects C, B, A and reverses them to A, B, C.
    for (auto controller = std::move(top); controller; controller = controller->presentingViewController())
        chain.push_back(controller);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// False when the view is not loaded. Otherwise it compares window identity, not equality.
bool isInWindow(const ViewController& controller, const Window& window)
{
    auto view = controller.viewIfLoaded();
    return view && view->window().get() == &window;
}

}

ModalPresentationStyle effectiveStyle(ModalPresentationStyle style)
{
    // Every style other than Automatic passes through unchanged.
    return style == ModalPresentationStyle::Automatic ? ModalPresentationStyle::PageSheet : style;
}

ViewController::~ViewController() = default;

std::shared_ptr<View> ViewController::view()
{
    NV_ASSERT_MAIN_THREAD();
    // m_loadingView makes a call to view() from inside loadView() return the current m_view, which
    // may still be null, instead of recursing.
    if (m_view || m_loadingView)
        return m_view;
    m_loadingView = true;
    loadView();
    m_loadingView = false;
    // viewDidLoad runs only once a view exists. It runs again after setView(nullptr) followed by
    // another call here, because that reloads the view.
    if (!m_view) {
        warn("loadView() made no view; using a plain one");
        setView(std::make_shared<View>(Screen::main().bounds()));
    }
    viewDidLoad();
    return m_view;
}

void ViewController::setView(std::shared_ptr<View> view)
{
    NV_ASSERT_MAIN_THREAD();
    if (m_view == view)
        return;
    // Clears the old view's back-link only if it still names this controller, so a view that was
    // handed to another controller keeps that link.
    if (m_view && m_view->m_viewController.lock().get() == this)
        m_view->m_viewController.reset();
    m_view = std::move(view);
    if (m_view)
        m_view->m_viewController = weak_from_this();
}

void ViewController::loadView() { setView(std::make_shared<View>(Screen::main().bounds())); }

void ViewController::addChildViewController(std::shared_ptr<ViewController> child)
{
    NV_ASSERT_MAIN_THREAD();
    // A null child, or one already under this parent, is a no-op, and no move callbacks run.
    if (!child || child->parentViewController().get() == this)
        return;
    // Walks from this controller up to the root. Meeting the child on the way means that adding it
    // would make a cycle.
    for (auto ancestor = shared_from_this(); ancestor; ancestor = ancestor->parentViewController()) {
        if (ancestor == child) {
            warn("refusing to add a controller as a child of itself or of its descendant");
            return;
        }
    }
    if (child->presentingViewController()) {
        warn("refusing to add a presented controller as a child");
        return;
    }
    // A child of another parent is detached first. willMove(null) is sent here, and didMove(null)
    // is sent by removeFromParentViewController.
    if (child->parentViewController()) {
        child->willMoveToParentViewController(nullptr);
        child->removeFromParentViewController();
    }
    child->willMoveToParentViewController(this);
    // The parent owns the child strongly, and the child points back weakly.
    // didMoveToParentViewController(this) is left to the caller.
    m_children.push_back(child);
    child->m_parent = weak_from_this();
}

void ViewController::removeFromParentViewController()
{
    NV_ASSERT_MAIN_THREAD();
    auto parent = parentViewController();
    if (!parent)
        return;
    // `self` keeps this controller alive while it is erased, because the parent's vector may hold
    // its last strong reference.
    auto self = shared_from_this();
    auto& siblings = parent->m_children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
    m_parent.reset();
    didMoveToParentViewController(nullptr);
}

void ViewController::beginAppearanceTransition(bool isAppearing, bool animated)
{
    NV_ASSERT_MAIN_THREAD();
    if (isAppearing) {
        // A second begin in the same direction is ignored. Example: begin(true) while Appearing
        // changes nothing. begin(false) from Appearing moves to Disappearing and bumps the
        // counter.
        if (m_appearanceState == AppearanceState::Appearing || m_appearanceState == AppearanceState::Appeared)
            return;
        m_appearanceState = AppearanceState::Appearing;
        m_appearanceAnimated = animated;
        // Each accepted begin bumps the counter, so an end deferred for an earlier begin can tell
        // that it is stale.
        ++m_appearanceTransition;
        viewWillAppear(animated);
    } else {
        if (m_appearanceState == AppearanceState::Disappearing || m_appearanceState == AppearanceState::Disappeared)
            return;
        m_appearanceState = AppearanceState::Disappearing;
        m_appearanceAnimated = animated;
        ++m_appearanceTransition;
        viewWillDisappear(animated);
    }
}

void ViewController::endAppearanceTransition()
{
    NV_ASSERT_MAIN_THREAD();
    if (m_appearanceState == AppearanceState::Appearing) {
        // As on the platform, the view is laid out before it has appeared: at the end of
        // the layout pass under way, else by a pass of its window now.
        if (detail::LayoutPassScope::active()) {
            // The closure holds only a weak pointer and this transition's number. Example: the end
            // is deferred at transition 3, then begin(false) makes the count 4. When the pass
            // ends, 4 is not 3, so the deferred end does nothing.
            detail::afterLayoutPass([weakThis = weak_from_this(), transition = m_appearanceTransition] {
                auto self = weakThis.lock();
                if (self && self->m_appearanceTransition == transition)
                    self->endAppearanceTransition();
            });
            return;
        }
        if (auto window = m_view ? m_view->window() : nullptr)
            window->layoutIfNeeded();
        // Checked again because laying out the window may have changed the state, in which case
        // viewDidAppear is not sent.
        if (m_appearanceState != AppearanceState::Appearing)
            return;
        m_appearanceState = AppearanceState::Appeared;
        viewDidAppear(m_appearanceAnimated);
    } else if (m_appearanceState == AppearanceState::Disappearing) {
        // Ending in Disappeared or Appeared leaves the state untouched.
        m_appearanceState = AppearanceState::Disappeared;
        viewDidDisappear(m_appearanceAnimated);
    }
}

void ViewController::viewWillTransitionToSize(Size size, TransitionCoordinator& coordinator)
{
    // Iterates a copy, so that a child added or removed during forwarding cannot invalidate the
    // loop.
    auto children = m_children;
    for (auto& child : children)
        child->viewWillTransitionToSize(size, coordinator);
}

Responder* ViewController::nextResponder() const
{
    if (m_view) {
        if (auto superview = m_view->superview())
            return superview.get();
    }
    if (auto presenting = presentingViewController())
        return presenting.get();
    return parentViewController().get();
}

// Climbs parent links to the root. A controller with no parent returns itself.
std::shared_ptr<ViewController> ViewController::presentationContext()
{
    auto controller = shared_from_this();
    while (auto parent = controller->parentViewController())
        controller = parent;
    return controller;
}

void ViewController::presentViewController(std::shared_ptr<ViewController> presented, bool animated, std::function<void()> completion)
{
    NV_ASSERT_MAIN_THREAD();
    if (!presented)
        return;
    // The presenter is the top-most parent, not necessarily this controller, and every check below
    // is made against it.
    auto presenter = presentationContext();
    auto window = presenter->m_view ? presenter->m_view->window() : nullptr;
    if (!window) {
        warn("refusing to present: the presenting controller's view is not in a window");
        return;
    }
    if (presenter->m_presented) {
        warn("refusing to present: the controller already presents one");
        return;
    }
    if (presenter->m_beingPresented || presenter->m_beingDismissed) {
        warn("refusing to present while a presentation or dismissal is under way");
        return;
    }
    // The chain is used both to refuse presenting a controller that is already in it and to find
    // the views that a full-screen presentation covers.
    auto chain = chainEndingAt(presenter);
    if (presented->presentingViewController() || presented->parentViewController()
        || std::find(chain.begin(), chain.end(), presented) != chain.end()
        || (presented->m_view && presented->m_view->window())) {
        warn("refusing to present a controller that is already shown, presented or contained");
        return;
    }

    // The links are set before the presented view is loaded, so its viewDidLoad already sees
    // presentingViewController.
    presenter->m_presented = presented;
    presented->m_presenting = presenter;
    presented->m_beingPresented = true;

    auto style = effectiveStyle(presented->m_modalPresentationStyle);
    // In a window that is not visible, the views still move but no appearance transitions begin or
    // end.
    bool shown = window->isVisible();
    // A full-screen presentation hides everything below it once it is in place.
    Controllers covered;
    // Only chain controllers whose views sit directly in the window are covered. The other styles
    // cover nothing.
    if (style == ModalPresentationStyle::FullScreen) {
        for (auto& controller : chain) {
            if (controller->m_view && controller->m_view->superview() == window)
                covered.push_back(controller);
        }
    }
    Controllers disappearing;
    if (shown) {
        for (auto& controller : covered)
            append(disappearing, detail::controllersInTree(*controller->m_view));
    }
    // Loads the presented view if needed. Its tree appears only when the window is shown.
    auto view = presented->view();
    Controllers appearing = shown ? detail::controllersInTree(*view) : Controllers {};

    // Disappearing transitions begin before appearing ones, which gives the order documented in
    // the header.
    for (auto& controller : disappearing)
        controller->beginAppearanceTransition(false, animated);
    for (auto& controller : appearing)
        controller->beginAppearanceTransition(true, animated);
    {
        // The frame change and the insertion happen under detail::AppearanceSuppression, because
        // the transitions for this move were begun explicitly above.
        detail::AppearanceSuppression suppression;
        view->setFrame(window->frameForPresentation(style));
        window->addSubview(view);
    }

    // The presenter and the presented controller are held strongly and the window weakly. If the
    // window is gone when finish runs, covered views stay put but the transitions still end.
    auto finish = [presenter, window = std::weak_ptr<Window>(window), covered = std::move(covered), appearing = std::move(appearing),
                      disappearing = std::move(disappearing), presented, completion = std::move(completion)]() mutable {
        presenter->finishPresentation(window.lock(), std::move(covered), std::move(appearing), std::move(disappearing),
            std::move(presented), std::move(completion));
    };
    // When not animated, everything, including the completion, finishes before this call returns.
    if (animated)
        core::mainQueue()->asyncAfter(presentationDuration, std::move(finish));
    else
        finish();
}

void ViewController::finishPresentation(std::shared_ptr<Window> window, Controllers covered, Controllers appearing,
    Controllers disappearing, std::shared_ptr<ViewController> presented, std::function<void()> completion)
{
    presented->m_beingPresented = false;
    // Covered views are removed only if the window still exists and this presentation still
    // stands. Each view is checked again so that one already moved elsewhere is left alone.
    if (window && m_presented == presented) {
        detail::AppearanceSuppression suppression;
        for (auto& controller : covered) {
            if (controller->m_view && controller->m_view->superview() == window)
                controller->m_view->removeFromSuperview();
        }
    }
    endTransitions(appearing, disappearing, completion);
}

void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion)
{
    NV_ASSERT_MAIN_THREAD();
    auto context = presentationContext();
    // A context that presents something dismisses it. Otherwise its own presenter dismisses it.
    auto presenter = context->m_presented ? context : context->presentingViewController();
    if (!presenter || !presenter->m_presented) {
        // With nothing to dismiss the completion runs at once. The busy refusal below, by
        // contrast, never calls it.
        if (completion)
            completion();
        return;
    }
    Controllers dismissed;
    // The list runs lowest first. Example: A presents B, B presents C. A dismiss from A gives [B,
    // C]. A dismiss from B or from C gives [C].
    for (auto controller = presenter->m_presented; controller; controller = controller->m_presented)
        dismissed.push_back(controller);
    bool busy = presenter->m_beingPresented || presenter->m_beingDismissed
        || std::any_of(dismissed.begin(), dismissed.end(), [](auto& c) { return c->m_beingPresented || c->m_beingDismissed; });
    if (busy) {
        warn("refusing to dismiss while a presentation or dismissal is under way");
        return;
    }
    for (auto& controller : dismissed)
        controller->m_beingDismissed = true;

    std::shared_ptr<Window> window;
    // Takes the window of the first dismissed view that is in one. Without a window, no views move
    // and no transitions begin.
    for (auto& controller : dismissed) {
        if (controller->m_view && (window = controller->m_view->window()))
            break;
    }
    bool shown = window && window->isVisible();

    // What shows once the dismissed controllers are gone: from the presenter down to the
    // first full-screen presentation, whose presenter stays covered.
    Controllers uncovered;
    if (window) {
        auto remaining = chainEndingAt(presenter);
        // Walks down from the presenter and prepends each loaded view that is out of the window,
        // which keeps the list bottom-first. It stops after a full-screen controller, but the
        // check is skipped at i == 0. Example: R presents F full screen, F presents S as a sheet,
        // S presents G full screen. A dismiss from S uncovers S, then F, then breaks, so R stays
        // out.
        for (size_t i = remaining.size(); i-- > 0;) {
            auto& controller = remaining[i];
            if (controller->m_view && !isInWindow(*controller, *window))
                uncovered.insert(uncovered.begin(), controller);
            if (i > 0 && effectiveStyle(controller->m_modalPresentationStyle) == ModalPresentationStyle::FullScreen)
                break;
        }
    }
    Controllers disappearing;
    Controllers appearing;
    if (shown) {
        // Top-most first, so the highest dismissed tree gets its disappear callbacks first.
        for (auto it = dismissed.rbegin(); it != dismissed.rend(); ++it) {
            if (isInWindow(**it, *window))
                append(disappearing, detail::controllersInTree(*(*it)->m_view));
        }
        for (auto& controller : uncovered)
            append(appearing, detail::controllersInTree(*controller->m_view));
    }

    for (auto& controller : disappearing)
        controller->beginAppearanceTransition(false, animated);
    for (auto& controller : appearing)
        controller->beginAppearanceTransition(true, animated);
    if (window && !uncovered.empty()) {
        // Back under the lowest of the dismissed views.
        detail::AppearanceSuppression suppression;
        // Finds the lowest dismissed view among the window's subviews. If none is found the index
        // stays at the end. Uncovered views are inserted there bottom-first, so they sit beneath
        // the dismissed views until those are removed.
        auto& subviews = window->subviews();
        size_t index = subviews.size();
        for (auto& controller : dismissed) {
            auto it = std::find(subviews.begin(), subviews.end(), controller->m_view);
            if (it != subviews.end())
                index = std::min(index, size_t(it - subviews.begin()));
        }
        for (auto& controller : uncovered) {
            bool isRoot = !controller->presentingViewController();
            // The root fills the window. Presented controllers get the frame for their style.
            controller->m_view->setFrame(isRoot ? window->bounds() : window->frameForPresentation(effectiveStyle(controller->m_modalPresentationStyle)));
            window->insertSubview(controller->m_view, index++);
        }
    }

    auto finish = [presenter, dismissed = std::move(dismissed), appearing = std::move(appearing), disappearing = std::move(disappearing),
                      completion = std::move(completion)]() mutable {
        presenter->finishDismissal(std::move(dismissed), std::move(appearing), std::move(disappearing), std::move(completion));
    };
    // Same timing as presentation: either after presentationDuration, or before this call returns.
    if (animated)
        core::mainQueue()->asyncAfter(presentationDuration, std::move(finish));
    else
        finish();
}

void ViewController::finishDismissal(Controllers dismissed, Controllers appearing, Controllers disappearing, std::function<void()> completion)
{
    {
        detail::AppearanceSuppression suppression;
        for (auto& controller : dismissed) {
            // Only views whose superview is a window are removed, so a dismissed view that was
            // re-homed in an ordinary view stays there.
            if (controller->m_view && std::dynamic_pointer_cast<Window>(controller->m_view->superview()))
                controller->m_view->removeFromSuperview();
        }
    }
    // This releases the presenter's strong hold on the dismissed chain. The `dismissed` vector
    // keeps those controllers alive until endTransitions has run.
    m_presented = nullptr;
    for (auto& controller : dismissed) {
        controller->m_presenting.reset();
        controller->m_presented = nullptr;
        // Clearing the flags re-enables presentation and dismissal for these controllers.
        controller->m_beingDismissed = false;
    }
    endTransitions(appearing, disappearing, completion);
}

}
