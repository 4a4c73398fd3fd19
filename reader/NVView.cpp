/*
 * Keeps a reader component's property values and hands them to the reader controller, which is
 * created as a child of the nearest ancestor view controller at the first layout pass that finds
 * one. Each setter stores its value, forwards it to a live controller and marks it as received, so
 * loadConfiguration replays only received values onto a new controller. Reports from the
 * controller reach this view's event callbacks through the Reports delegate. Leaving the superview
 * releases the controller, and a later layout pass can embed a new one.
 */
#include "reader/NVView.h"

#include "platform/core/ThreadCheck.h"
#include "platform/ui/ViewController.h"
#include "reader/NVRavorezIvidadViewController.h"
#include "reader/ScriptNumber.h"

namespace nv {

using platform::core::Value;

// The reader's reports for one host view: sent through that view's callbacks when they
// differ from what this view sent last.
class NVView::Reports final : public NVRavorezIvidadDelegate {
public:
    explicit Reports(NVView& view) : m_view(&view) { }

    void detach() { m_view = nullptr; }

    void didScrollToPages(const PageList& pages) override
    {
        // The record is updated even when no callback is set, so a callback set later is not sent
        // an unchanged list.
        if (!scrollToPagesUpdateHasChanges(pages, m_lastReportedPages))
            return;
        m_lastReportedPages = pages;
        if (m_view && m_view->m_onActivePageChanged)
            m_view->m_onActivePageChanged(*activePageChangedBody(pages).asMap());
    }

    void pageTapped(const Value& pageId, platform::graphics::Point position) override
    {
        // Taps are not compared with earlier ones; each one is sent.
        if (m_view && m_view->m_onClick)
            m_view->m_onClick(*clickBody(pageId, position.x, position.y).asMap());
    }

    void onPercentageInViewChanged(const VisibleAreaList& areas) override
    {
        if (!percentageInViewUpdateHasChanges(areas, m_lastReportedVisibleAreas))
            return;
        m_lastReportedVisibleAreas = areas;
        if (m_view && m_view->m_onPercentageInViewChanged)
            m_view->m_onPercentageInViewChanged(*percentageInViewBody(areas).asMap());
    }

    void shouldResetSavedDataForAnalytics() override
    {
        // Emptying both records lets the next page and area reports go out even if they match the
        // ones sent before.
        m_lastReportedPages.clear();
        m_lastReportedVisibleAreas.clear();
    }

private:
    NVView* m_view;
    PageList m_lastReportedPages;
    VisibleAreaList m_lastReportedVisibleAreas;
};

std::shared_ptr<NVView> NVView::create()
{
    return std::make_shared<NVView>();
}

NVView::NVView()
    : m_delegate(std::make_shared<Reports>(*this))
{
}

NVView::~NVView()
{
    // The controller holds this delegate too and may outlive the view; detaching first makes any
    // later report skip the callbacks instead of reaching a destroyed view.
    static_cast<Reports&>(*m_delegate).detach();
    detachController();
}

void NVView::setPublication(std::shared_ptr<const NVPublication> publication)
{
    NV_ASSERT_MAIN_THREAD();
    m_publication = std::move(publication);
    if (m_controller)
        m_controller->setPublication(m_publication);
    m_publicationWasSet = true;
}

void NVView::setShowDebugOutlines(bool show)
{
    NV_ASSERT_MAIN_THREAD();
    m_showDebugOutlines = show;
    if (m_controller)
        m_controller->setShowDebugOutlines(show);
    m_showDebugOutlinesWasSet = true;
}

void NVView::setDualPageModeAllowed(bool allowed)
{
    NV_ASSERT_MAIN_THREAD();
    m_dualPageModeAllowed = allowed;
    if (m_controller)
        m_controller->setDualPageModeAllowed(allowed);
    m_dualPageModeAllowedWasSet = true;
}

void NVView::setInitialPage(int64_t page)
{
    NV_ASSERT_MAIN_THREAD();
    m_initialPage = page;
    if (m_controller)
        m_controller->setInitialPage(page);
    m_initialPageWasSet = true;
}

void NVView::setPagePlaceholderPath(std::optional<std::string> path)
{
    NV_ASSERT_MAIN_THREAD();
    m_pagePlaceholderPath = std::move(path);
    if (m_controller)
        m_controller->setPlaceholderPath(m_pagePlaceholderPath);
    m_pagePlaceholderPathWasSet = true;
}

void NVView::setTapDelayNumber(std::optional<double> number)
{
    NV_ASSERT_MAIN_THREAD();
    m_tapDelayNumber = number;
    // An absent number gives a delay of 0, while the number itself stays absent.
    m_tapDelay = toSinglePrecision(number.value_or(0));
    if (m_controller)
        m_controller->setTapDelay(m_tapDelay);
    m_tapDelayWasSet = true;
}

void NVView::setTapDelay(double delay)
{
    NV_ASSERT_MAIN_THREAD();
    m_tapDelay = delay;
    // The reverse of setTapDelayNumber: the delay keeps full precision and the number gets its
    // single-precision value.
    m_tapDelayNumber = toSinglePrecision(delay);
    if (m_controller)
        m_controller->setTapDelay(delay);
    m_tapDelayWasSet = true;
}

std::shared_ptr<platform::ui::ViewController> NVView::parentController() const
{
    // Walks up the responder chain and returns the first view controller; nullptr when none is
    // found, e.g. before the view is in a hierarchy.
    for (auto* responder = nextResponder(); responder; responder = responder->nextResponder()) {
        if (auto* controller = dynamic_cast<platform::ui::ViewController*>(responder))
            return controller->shared_from_this();
    }
    return nullptr;
}

void NVView::layoutSubviews()
{
    NV_ASSERT_MAIN_THREAD();
    View::layoutSubviews();
    // With a controller, its view is kept at this view's bounds; without one, embedding is tried
    // again, which does nothing until a parent controller exists.
    if (m_controller)
        m_controller->view()->setFrame(bounds());
    else
        embed();
}

void NVView::embed()
{
    NV_ASSERT_MAIN_THREAD();
    auto parent = parentController();
    if (!parent)
        return;
    // Without a received publication the controller starts from a default-constructed one.
    auto publication = m_publicationWasSet ? m_publication : std::make_shared<const NVPublication>();
    m_controller = NVRavorezIvidadViewController::initWithPublication(publication, m_delegate);
    // Settings are replayed before the controller's view joins the hierarchy, so its first layout
    // already sees them.
    loadConfiguration();
    parent->addChildViewController(m_controller);
    addSubview(m_controller->view());
    m_controller->view()->setFrame(bounds());
    m_controller->didMoveToParentViewController(parent.get());
}

void NVView::loadConfiguration()
{
    NV_ASSERT_MAIN_THREAD();
    if (m_publicationWasSet)
        m_controller->setPublication(m_publication);
    if (m_showDebugOutlinesWasSet)
        m_controller->setShowDebugOutlines(m_showDebugOutlines);
    if (m_dualPageModeAllowedWasSet)
        m_controller->setDualPageModeAllowed(m_dualPageModeAllowed);
    if (m_initialPageWasSet)
        m_controller->setInitialPage(m_initialPage);
    if (m_pagePlaceholderPathWasSet)
        m_controller->setPlaceholderPath(m_pagePlaceholderPath);
    if (m_tapDelayWasSet)
        m_controller->setTapDelay(m_tapDelay);
}

// A reader taken off the screen by its script stops: its timers, its tile drawing and its
// saved reports go with its controller. A view moved without a controller yet looks for a
// parent controller again at the next layout pass, which moving alone does not bring.
void NVView::didMoveToSuperview()
{
    NV_ASSERT_MAIN_THREAD();
    View::didMoveToSuperview();
    if (!superview())
        detachController();
    else if (!m_controller)
        setNeedsLayout();
}

void NVView::detachController()
{
    NV_ASSERT_MAIN_THREAD();
    // m_controller is empty before the teardown calls run, so a second call returns at once and
    // the next layout pass with a superview embeds a fresh controller.
    auto controller = std::move(m_controller);
    if (!controller)
        return;
    // Child-controller removal order: announce the move, take the view out, then leave the parent.
    controller->willMoveToParentViewController(nullptr);
    if (auto root = controller->viewIfLoaded())
        root->removeFromSuperview();
    controller->removeFromParentViewController();
}

}
