/*
 * Implements a window as the root view. It starts hidden, registers with the Application when
 * shown, and drives appearance through detail::AppearanceChange around each show or hide. The root
 * controller's view sits at index 0 with presented views above it, and frameForPresentation and
 * layoutSubviews place them for each presentation style. sendEvent assigns each beginning touch a
 * view and its recognizers, feeds the recognizers inside a GestureRecognizer::DeliveryScope, and
 * cancels in views any touches claimed by a recognizer. It then delivers the remaining touches to
 * views phase by phase, grouped by view.
 */
#include "platform/ui/Window.h"

#include "platform/ui/Appearance.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Touch.h"

#include <algorithm>

namespace platform::ui {

namespace {

// Sheets: on a phone a card over the full width, below a strip that shows what is under
// it; on a pad a centred card (a form sheet is smaller than a page sheet).
constexpr double kSheetTopInset = 10;
// Form sheets use this fixed size, clamped to the window by frameForPresentation.
constexpr Size kPadFormSheetSize { 540, 620 };
constexpr double kPadPageSheetWidth = 704;

// Grouped by view, views in the order their first touch appears.
template<typename Hook>
void deliverByView(const TouchSet& touches, Hook&& hook)
{
    // Example: t1 on view A, t2 on B, t3 on A. The groups become A:[t1, t3] and B:[t2], so A's
    // hook runs first.
    std::vector<std::pair<std::shared_ptr<View>, TouchSet>> groups;
    for (auto& touch : touches) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](auto& group) { return group.first == touch->view(); });
        if (it == groups.end())
            groups.push_back({ touch->view(), { touch } });
        else
            it->second.push_back(touch);
    }
    for (auto& [view, group] : groups)
        hook(*view, group);
}

}

Window::Window()
    : Window(Screen::main().bounds())
{
}

Window::Window(Rect frame)
    : View(frame)
{
    // Calls View::setHidden directly, so construction neither registers with the Application nor
    // sends appearance. shared_from_this would also throw inside a constructor.
    View::setHidden(true);
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller)
{
    NV_ASSERT_MAIN_THREAD();
    if (controller == m_rootViewController)
        return;
    auto old = std::exchange(m_rootViewController, controller);
    // The old root's view is removed only if it is still a direct subview of this window.
    if (old && old->viewIfLoaded() && old->viewIfLoaded()->superview().get() == this)
        old->viewIfLoaded()->removeFromSuperview();
    if (!controller)
        return;
    auto view = controller->view();
    view->setFrame(bounds());
    view->setAutoresizingMask(Autoresizing::FlexibleSize);
    // Index 0 keeps the root beneath every presented view.
    insertSubview(view, 0);
}

void Window::makeKeyAndVisible()
{
    NV_ASSERT_MAIN_THREAD();
    makeKeyWindow();
    setHidden(false);
}

void Window::makeKeyWindow()
{
    NV_ASSERT_MAIN_THREAD();
    // The cast requires the window to be owned by a shared_ptr.
    Application::shared().setKeyWindow(std::static_pointer_cast<Window>(shared_from_this()));
}

bool Window::isKeyWindow() const { return Application::shared().keyWindow().get() == this; }

void Window::setHidden(bool hidden)
{
    NV_ASSERT_MAIN_THREAD();
    // Repeating the current state is a no-op, so appearance callbacks do not repeat.
    if (hidden == isHidden())
        return;
    if (!hidden)
        Application::shared().addWindow(std::static_pointer_cast<Window>(shared_from_this()));
    // The AppearanceChange is created before the hidden flag flips and finished after it, so its
    // callbacks bracket the change. It is appearing when the window is shown.
    detail::AppearanceChange change(*this, !hidden, false);
    View::setHidden(hidden);
    change.finish();
}

UserInterfaceStyle Window::effectiveUserInterfaceStyle() const
{
    // An unspecified override resolves to Light.
    return m_overrideUserInterfaceStyle == UserInterfaceStyle::Unspecified ? UserInterfaceStyle::Light : m_overrideUserInterfaceStyle;
}

Rect Window::frameForPresentation(ModalPresentationStyle style) const
{
    Rect whole = bounds();
    // Full-screen and over-full-screen presentations use the whole bounds. Automatic counts as a
    // page sheet.
    switch (effectiveStyle(style)) {
    case ModalPresentationStyle::PageSheet:
    case ModalPresentationStyle::FormSheet:
        break;
    default:
        return whole;
    }
    if (Device::current().userInterfaceIdiom() == UserInterfaceIdiom::Phone)
        return { whole.x, whole.y + kSheetTopInset, whole.width, std::max(whole.height - kSheetTopInset, 0.0) };
    Size size = effectiveStyle(style) == ModalPresentationStyle::FormSheet
        ? kPadFormSheetSize
        : Size { kPadPageSheetWidth, whole.height - 2 * kSheetTopInset };
    size.width = std::min(size.width, whole.width);
    size.height = std::max(std::min(size.height, whole.height), 0.0);
    // Centres the card. Example, 1024×768 pad: a page sheet is 704×748 at (160, 10), and a form
    // sheet is 540×620 at (242, 74).
    return { whole.x + (whole.width - size.width) / 2, whole.y + (whole.height - size.height) / 2, size.width, size.height };
}

void Window::layoutSubviews()
{
    // The root fills the window; presented views keep their places for the new size.
    if (!m_rootViewController)
        return;
    // Follows the presentation chain from the root, skipping views that a full-screen presentation
    // took out of the window.
    for (auto controller = m_rootViewController; controller; controller = controller->presentedViewController()) {
        auto view = controller->viewIfLoaded();
        if (!view || view->superview().get() != this)
            continue;
        bool isRoot = controller == m_rootViewController;
        view->setFrame(isRoot ? bounds() : frameForPresentation(controller->modalPresentationStyle()));
    }
}

Responder* Window::nextResponder() const { return &Application::shared(); }

void Window::sendEvent(const Event& event)
{
    NV_ASSERT_MAIN_THREAD();
    // `self` keeps the window alive through recognizer and view callbacks.
    auto self = shared_from_this();

    // Only touches in their Began phase get a view and recognizers. Later phases reuse what was
    // assigned here.
    for (auto& touch : event.allTouches) {
        if (touch->phase() != TouchPhase::Began)
            continue;
        if (!touch->m_view)
            touch->m_view = hitTest(touch->locationInWindow());
        touch->m_gestureRecognizers.clear();
        // Climbs from the hit view through its superviews, so recognizers closest to the touch
        // come first.
        for (auto view = touch->m_view; view; view = view->superview()) {
            for (auto& recognizer : view->gestureRecognizers()) {
                // One holding a recognition for another's failure is done with touches.
                if (!recognizer->isEnabled() || recognizer->isWaitingForFailure())
                    continue;
                if (auto delegate = recognizer->delegate(); delegate && !delegate->shouldReceiveTouch(*recognizer, *touch))
                    continue;
                touch->m_gestureRecognizers.push_back(recognizer);
            }
        }
    }

    constexpr TouchPhase phases[] = { TouchPhase::Began, TouchPhase::Moved, TouchPhase::Ended, TouchPhase::Cancelled };
    auto touchesIn = [&](TouchPhase phase, auto&& accept) {
        TouchSet result;
        for (auto& touch : event.allTouches) {
            if (touch->phase() == phase && accept(*touch))
                result.push_back(touch);
        }
        return result;
    };

    // Recognisers see the touches first; they are settled when the scope closes.
    GestureRecognizer::DeliveryScope scope;
    // Each recognizer appears once, in the order it is first met across the event's touches.
    std::vector<std::shared_ptr<GestureRecognizer>> recognizers;
    for (auto& touch : event.allTouches) {
        for (auto& recognizer : touch->m_gestureRecognizers) {
            if (std::find(recognizers.begin(), recognizers.end(), recognizer) == recognizers.end())
                recognizers.push_back(recognizer);
        }
    }
    auto touchesFor = [&](TouchPhase phase, const std::shared_ptr<GestureRecognizer>& recognizer) {
        return touchesIn(phase, [&](const Touch& touch) {
            auto& list = touch.m_gestureRecognizers;
            return std::find(list.begin(), list.end(), recognizer) != list.end();
        });
    };
    // Each recognizer starts tracking its beginning touches before any phase is delivered.
    for (auto& recognizer : recognizers)
        recognizer->trackTouches(touchesFor(TouchPhase::Began, recognizer));
    // Phases go Began, Moved, Ended, Cancelled. Stationary touches are never delivered.
    for (auto phase : phases) {
        for (auto& recognizer : recognizers)
            recognizer->deliverTouches(phase, touchesFor(phase, recognizer), event);
    }

    // A recogniser that began or recognised takes its touches from their views.
    TouchSet taken;
    for (auto& recognizer : recognizers) {
        auto state = recognizer->state();
        bool claimed = state == GestureRecognizerState::Began || state == GestureRecognizerState::Changed
            || state == GestureRecognizerState::Ended;
        if (claimed && recognizer->cancelsTouchesInView()) {
            // `true` also takes touches that ended in this same event.
            auto more = takeTouches(*recognizer, true);
            taken.insert(taken.end(), more.begin(), more.end());
        }
    }
    // Recognition is settled before views see anything.
    scope.recognitionDone();

    cancelInViews(taken, event);
    for (auto phase : phases) {
        // Touches cancelled in view are skipped here, including those just taken above.
        auto touches = touchesIn(phase, [](const Touch& touch) { return touch.m_view && !touch.m_cancelledInView; });
        deliverByView(touches, [&](View& view, const TouchSet& group) {
            // Marked as delivered so that a later take sends these touches touchesCancelled.
            for (auto& touch : group)
                touch->m_deliveredToView = true;
            switch (phase) {
            case TouchPhase::Began:
                view.touchesBegan(group, event);
                break;
            case TouchPhase::Moved:
                view.touchesMoved(group, event);
                break;
            case TouchPhase::Ended:
                view.touchesEnded(group, event);
                break;
            case TouchPhase::Cancelled:
                view.touchesCancelled(group, event);
                break;
            case TouchPhase::Stationary:
                break;
            }
        });
    }
}

TouchSet Window::takeTouches(const GestureRecognizer& recognizer, bool includeFinished)
{
    TouchSet taken;
    for (auto& touch : recognizer.touches()) {
        // A touch already cancelled in its view is skipped, so it is never cancelled twice.
        if (touch->m_cancelledInView || (!includeFinished && touch->isFinished()))
            continue;
        touch->m_cancelledInView = true;
        // Every taken touch is marked, but only those its view has already seen are returned for
        // touchesCancelled.
        if (touch->m_deliveredToView)
            taken.push_back(touch);
    }
    return taken;
}

void Window::cancelInViews(const TouchSet& touches, const Event& event)
{
    deliverByView(touches, [&](View& view, const TouchSet& group) { view.touchesCancelled(group, event); });
}

}
