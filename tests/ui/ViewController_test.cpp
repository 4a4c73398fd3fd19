/*
 * Checks view controller behaviour by having each controller made through the fixture append its
 * named callbacks to a shared log, then comparing slices of that log with expected sequences. The
 * tests cover lazy view loading, appearance when windows show and hide, child containment, modal
 * presentation by style, animated transitions driven by the test clock, size transitions on
 * rotation, responder chains, and where layout falls between willAppear and didAppear. Each test
 * calls take() after setup so that later expectations see only the callbacks that the step under
 * test produced.
 */
#include "UITestSupport.h"

#include "platform/ui/Appearance.h"
#include "platform/ui/Application.h"

using namespace uitest;
using namespace std::chrono_literals;

namespace {

class ControllerTest : public UITest {
protected:
    // Controllers made here write into m_log, prefixing each entry with their name, for example
    // "a.viewDidLoad". The style is applied before any presentation, because the presentation
    // tests read it when presenting.
    std::shared_ptr<RecordingController> make(const std::string& name, ModalPresentationStyle style = ModalPresentationStyle::Automatic)
    {
        auto controller = std::make_shared<RecordingController>(name, m_log);
        controller->setModalPresentationStyle(style);
        return controller;
    }

    // Returns everything logged since the last call and leaves the log empty. Tests that ignore
    // the result use it only to drop callbacks from their setup.
    Log take() { return std::exchange(m_log, {}); }

    Log m_log;
};

}

// The view is created on the first view() call, so viewDidLoad is logged once even though view()
// is called again. A view with no window takes the main screen's bounds as its frame.
TEST_F(ControllerTest, ViewLoadsLazilyOnceAndLinksBackToItsController)
{
    auto controller = make("a");
    EXPECT_FALSE(controller->isViewLoaded());
    EXPECT_TRUE(m_log.empty());
    auto view = controller->view();
    EXPECT_TRUE(controller->isViewLoaded());
    EXPECT_EQ(controller->view(), view);
    EXPECT_EQ(take(), Log({ "a.viewDidLoad" }));
    EXPECT_EQ(view->viewController(), controller);
    EXPECT_EQ(view->frame(), Screen::main().bounds());
}

// setRootViewController loads the view and sizes it to the window's bounds. The second
// makeKeyAndVisible logs nothing, because the window is already shown.
TEST_F(ControllerTest, RootAppearsWhenTheWindowIsShownAndDisappearsWhenHidden)
{
    auto root = make("root");
    auto window = std::make_shared<Window>();
    window->setRootViewController(root);
    EXPECT_EQ(take(), Log({ "root.viewDidLoad" }));
    EXPECT_EQ(root->view()->frame(), window->bounds());

    window->makeKeyAndVisible();
    EXPECT_EQ(take(), Log({ "root.willAppear", "root.didAppear" }));
    EXPECT_TRUE(window->isKeyWindow());
    window->makeKeyAndVisible();
    EXPECT_TRUE(take().empty());

    window->setHidden(true);
    EXPECT_EQ(take(), Log({ "root.willDisappear", "root.didDisappear" }));
}

// The callbacks arrive in the order of the calls: willMoveToParent from addChildViewController,
// viewDidLoad from the first child->view(), appearance once the view enters the shown window, and
// didMoveToParent only from the explicit call.
TEST_F(ControllerTest, ChildContainmentCallbacksInOrder)
{
    auto parent = make("parent");
    auto window = showWindow(parent);
    auto child = make("child");
    take();

    parent->addChildViewController(child);
    parent->view()->addSubview(child->view());
    child->didMoveToParentViewController(parent.get());
    EXPECT_EQ(take(), Log({ "child.willMoveToParent(parent)", "child.viewDidLoad", "child.willAppear", "child.didAppear", "child.didMoveToParent(parent)" }));
    EXPECT_EQ(child->parentViewController(), parent);
    EXPECT_EQ(parent->childViewControllers().size(), 1u);

    child->willMoveToParentViewController(nullptr);
    child->view()->removeFromSuperview();
    child->removeFromParentViewController();
    EXPECT_EQ(take(), Log({ "child.willMoveToParent(null)", "child.willDisappear", "child.didDisappear", "child.didMoveToParent(null)" }));
    EXPECT_EQ(child->parentViewController(), nullptr);
    EXPECT_TRUE(parent->childViewControllers().empty());
}

// Each willAppear, running from parent to grandchild, comes before any didAppear, which then run
// in the same order. So the window shows the whole tree as one appearance transition, not one per
// level.
TEST_F(ControllerTest, ChildrenAppearAfterTheirParentWhenTheWindowShows)
{
    auto parent = make("parent");
    auto child = make("child");
    auto grandchild = make("grandchild");
    parent->addChildViewController(child);
    parent->view()->addSubview(child->view());
    child->addChildViewController(grandchild);
    child->view()->addSubview(grandchild->view());
    auto window = std::make_shared<Window>();
    window->setRootViewController(parent);
    take();

    window->makeKeyAndVisible();
    EXPECT_EQ(take(), Log({ "parent.willAppear", "child.willAppear", "grandchild.willAppear", "parent.didAppear", "child.didAppear", "grandchild.didAppear" }));
}

// Moving the view between two superviews in the same window does not take it out of the window, so
// its controller stays Appeared and logs nothing.
TEST_F(ControllerTest, MovingAViewWithinTheWindowCausesNoAppearanceCallbacks)
{
    auto root = make("root");
    auto window = showWindow(root);
    auto holder = std::make_shared<View>(Rect(0, 0, 100, 100));
    root->view()->addSubview(holder);
    auto child = make("child");
    root->addChildViewController(child);
    root->view()->addSubview(child->view());
    take();

    holder->addSubview(child->view());
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(child->appearanceState(), AppearanceState::Appeared);
}

// b is already a's child, so b->addChildViewController(a) would create a cycle, and
// a->addChildViewController(a) would parent a to itself. The expectations show that both calls
// leave the hierarchy unchanged.
TEST_F(ControllerTest, AddingAChildThatIsAnAncestorIsRefused)
{
    auto a = make("a");
    auto b = make("b");
    a->addChildViewController(b);
    b->addChildViewController(a);
    a->addChildViewController(a);
    EXPECT_EQ(a->parentViewController(), nullptr);
    EXPECT_EQ(b->childViewControllers().size(), 0u);
}

// FullScreen is the only style that takes the presenter's view out of the window and brings it
// back on dismissal. In that case root.willDisappear comes between modal.viewDidLoad and
// modal.willAppear, and root.didDisappear comes after modal.didAppear but before the completion.
// The other styles leave root untouched.
TEST_F(ControllerTest, PresentationAppearanceDependsOnTheStyle)
{
    struct Case {
        ModalPresentationStyle style;
        Log presentLog;
        bool presenterStaysInWindow;
        Log dismissLog;
    } cases[] = {
        { ModalPresentationStyle::FullScreen,
            { "modal.viewDidLoad", "root.willDisappear", "modal.willAppear", "modal.didAppear", "root.didDisappear", "presented" }, false,
            { "modal.willDisappear", "root.willAppear", "root.didAppear", "modal.didDisappear", "dismissed" } },
        { ModalPresentationStyle::OverFullScreen,
            { "modal.viewDidLoad", "modal.willAppear", "modal.didAppear", "presented" }, true,
            { "modal.willDisappear", "modal.didDisappear", "dismissed" } },
        { ModalPresentationStyle::PageSheet,
            { "modal.viewDidLoad", "modal.willAppear", "modal.didAppear", "presented" }, true,
            { "modal.willDisappear", "modal.didDisappear", "dismissed" } },
        { ModalPresentationStyle::Automatic,
            { "modal.viewDidLoad", "modal.willAppear", "modal.didAppear", "presented" }, true,
            { "modal.willDisappear", "modal.didDisappear", "dismissed" } },
    };
    for (auto& c : cases) {
        // The style is traced as its integer value, so a failure names the case it came from.
        SCOPED_TRACE(static_cast<int>(c.style));
        auto root = make("root");
        auto window = showWindow(root);
        auto modal = make("modal", c.style);
        take();

        // Without animation the completion runs before presentViewController returns, which is why
        // "presented" is already in the log on the next line.
        root->presentViewController(modal, false, [&] { m_log.push_back("presented"); });
        EXPECT_EQ(take(), c.presentLog);
        EXPECT_EQ(root->presentedViewController(), modal);
        EXPECT_EQ(modal->presentingViewController(), root);
        // For every style the presented view becomes a direct subview of the window, not of the
        // presenter's view.
        EXPECT_EQ(modal->view()->superview(), window);
        EXPECT_EQ(root->view()->window() == window, c.presenterStaysInWindow);

        modal->dismissViewControllerAnimated(false, [&] { m_log.push_back("dismissed"); });
        EXPECT_EQ(take(), c.dismissLog);
        EXPECT_EQ(root->presentedViewController(), nullptr);
        EXPECT_EQ(modal->presentingViewController(), nullptr);
        EXPECT_EQ(modal->view()->superview(), nullptr);
        // ASSERT rather than EXPECT, because if root's view is not back in the window,
        // subviews().front() on the next line could read from an empty vector.
        ASSERT_EQ(root->view()->superview(), window);
        EXPECT_EQ(window->subviews().front(), root->view());
        EXPECT_EQ(root->view()->frame(), window->bounds());
    }
}

// Log entries ending in "*" come from the animated transition. Only the will-callbacks fire at
// once; the did-callbacks and the completion wait until the clock reaches presentationDuration.
TEST_F(ControllerTest, AnimatedPresentationCompletesAfterItsDurationOnTheClock)
{
    auto root = make("root");
    auto window = showWindow(root);
    auto modal = make("modal", ModalPresentationStyle::FullScreen);
    take();

    root->presentViewController(modal, true, [&] { m_log.push_back("presented"); });
    EXPECT_EQ(take(), Log({ "modal.viewDidLoad", "root.willDisappear*", "modal.willAppear*" }));
    EXPECT_TRUE(modal->isBeingPresented());
    EXPECT_EQ(root->view()->window(), window) << "the presenter stays until the transition ends";

    // Advancing 1ms short of the duration and then the last 1ms checks that completion fires
    // exactly at presentationDuration and not earlier.
    m_clock->advance(ViewController::presentationDuration - 1ms);
    EXPECT_TRUE(m_log.empty());
    m_clock->advance(1ms);
    EXPECT_EQ(take(), Log({ "modal.didAppear*", "root.didDisappear*", "presented" }));
    EXPECT_FALSE(modal->isBeingPresented());
    EXPECT_EQ(root->view()->window(), nullptr);

    // The call is made on the presenter, which dismisses what it presents. The presentation link
    // stays in place until the clock finishes the transition.
    root->dismissViewControllerAnimated(true, [&] { m_log.push_back("dismissed"); });
    EXPECT_EQ(take(), Log({ "modal.willDisappear*", "root.willAppear*" }));
    EXPECT_TRUE(modal->isBeingDismissed());
    EXPECT_EQ(root->presentedViewController(), modal) << "still presented until the dismissal completes";
    m_clock->advance(ViewController::presentationDuration);
    EXPECT_EQ(take(), Log({ "root.didAppear*", "modal.didDisappear*", "dismissed" }));
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

// Three refusals are tried: presenting while already presenting, presenting from a controller with
// no window, and presenting a controller that is already lower in the same presentation chain. The
// completion never runs and second never gets a presenter.
TEST_F(ControllerTest, RefusedPresentationsChangeNothing)
{
    auto root = make("root");
    auto window = showWindow(root);
    auto first = make("first");
    root->presentViewController(first, false);

    auto second = make("second");
    root->presentViewController(second, false, [&] { m_log.push_back("completion"); });
    EXPECT_EQ(root->presentedViewController(), first) << "already presenting";

    auto offscreen = make("offscreen");
    offscreen->presentViewController(second, false);
    EXPECT_EQ(offscreen->presentedViewController(), nullptr) << "presenter not in a window";

    first->presentViewController(root, false);
    EXPECT_EQ(first->presentedViewController(), nullptr) << "presenting a controller below in the chain";
    EXPECT_EQ(std::count(m_log.begin(), m_log.end(), "completion"), 0);
    EXPECT_EQ(second->presentingViewController(), nullptr);
}

// The child's request is carried out by root, the top of its parent chain, so root becomes the
// presenter. Because the style is FullScreen, root and then child receive disappearance callbacks,
// and both reappear when the child asks for the dismissal.
TEST_F(ControllerTest, AChildPresentsFromItsTopMostParent)
{
    auto root = make("root");
    auto child = make("child");
    root->addChildViewController(child);
    root->view()->addSubview(child->view());
    child->didMoveToParentViewController(root.get());
    auto window = showWindow(root);
    auto modal = make("modal", ModalPresentationStyle::FullScreen);
    take();

    child->presentViewController(modal, false);
    EXPECT_EQ(modal->presentingViewController(), root);
    EXPECT_EQ(take(), Log({ "modal.viewDidLoad", "root.willDisappear", "child.willDisappear", "modal.willAppear", "modal.didAppear", "root.didDisappear", "child.didDisappear" }));

    child->dismissViewControllerAnimated(false);
    EXPECT_EQ(take(), Log({ "modal.willDisappear", "root.willAppear", "child.willAppear", "root.didAppear", "child.didAppear", "modal.didDisappear" }));
}

// Chain root > a (FullScreen) > b (OverFullScreen) > c (FullScreen). Because c is FullScreen, the
// views of a and b leave the window and only c's view remains. Dismissing from a tears down b and
// c together. Only c's disappearance and a's reappearance are logged, since b's view was already
// out of the window, and b's view is not put back.
TEST_F(ControllerTest, DismissingAMiddleControllerDismissesEverythingAboveIt)
{
    auto root = make("root");
    auto window = showWindow(root);
    auto a = make("a", ModalPresentationStyle::FullScreen);
    auto b = make("b", ModalPresentationStyle::OverFullScreen);
    auto c = make("c", ModalPresentationStyle::FullScreen);
    root->presentViewController(a, false);
    a->presentViewController(b, false);
    b->presentViewController(c, false);
    EXPECT_EQ(window->subviews(), std::vector<std::shared_ptr<View>>({ c->view() }));
    take();

    a->dismissViewControllerAnimated(false);
    EXPECT_EQ(take(), Log({ "c.willDisappear", "a.willAppear", "a.didAppear", "c.didDisappear" }));
    EXPECT_EQ(window->subviews(), std::vector<std::shared_ptr<View>>({ a->view() }));
    EXPECT_EQ(a->presentedViewController(), nullptr);
    EXPECT_EQ(b->presentingViewController(), nullptr);
    EXPECT_EQ(c->presentingViewController(), nullptr);
    EXPECT_EQ(root->presentedViewController(), a);
}

// While b's animated dismissal is still running, a is reported as the top even though b is still
// a's presentedViewController. The result also follows whichever window is key.
TEST_F(ControllerTest, TopMostPresentedControllerSkipsOneBeingDismissed)
{
    EXPECT_EQ(topMostPresentedViewController(), nullptr);
    auto root = make("root");
    auto window = showWindow(root);
    EXPECT_EQ(topMostPresentedViewController(), root);

    auto a = make("a", ModalPresentationStyle::OverFullScreen);
    auto b = make("b", ModalPresentationStyle::FormSheet);
    root->presentViewController(a, false);
    a->presentViewController(b, false);
    EXPECT_EQ(topMostPresentedViewController(), b);

    b->dismissViewControllerAnimated(true);
    EXPECT_TRUE(b->isBeingDismissed());
    EXPECT_EQ(a->presentedViewController(), b);
    EXPECT_EQ(topMostPresentedViewController(), a);
    m_clock->advance(ViewController::presentationDuration);
    EXPECT_EQ(topMostPresentedViewController(), a);

    auto other = std::make_shared<Window>();
    other->setRootViewController(make("other"));
    other->makeKeyAndVisible();
    EXPECT_EQ(topMostPresentedViewController(), other->rootViewController()) << "follows the key window";
}

// The rotation swaps 390x844 to 844x390. willTransition reaches root, then its child, then the
// presented modal. Only root and child queue alongside animations, so only they log "animate", and
// the sizes recorded show the views already at their new size when the animation blocks run.
TEST_F(ControllerTest, SizeTransitionReachesChildrenAndPresentedControllersThenRunsAlongside)
{
    auto root = make("root");
    auto child = make("child");
    root->addChildViewController(child);
    root->view()->addSubview(child->view());
    child->view()->setAutoresizingMask(Autoresizing::FlexibleSize);
    child->didMoveToParentViewController(root.get());
    auto window = showWindow(root);
    auto modal = make("modal", ModalPresentationStyle::OverFullScreen);
    root->presentViewController(modal, false);
    // Both flags are set by one chained assignment. The modal's flag is left unset, so it never
    // logs animate or completion.
    root->m_animateAlongside = child->m_animateAlongside = true;
    take();

    Application::shared().rotate(InterfaceOrientation::LandscapeLeft, true);
    EXPECT_EQ(take(), Log({ "root.willTransition(844x390)", "child.willTransition(844x390)", "modal.willTransition(844x390)", "root.animate", "child.animate" }));
    EXPECT_EQ(root->m_sizeSeenInAnimation, Size(844, 390)) << "animations run with the views at their new size";
    EXPECT_EQ(child->m_sizeSeenInAnimation, Size(844, 390));

    // The main run loop is drained first, so any completions still pending can only be waiting on
    // the clock.
    core::MainRunLoop::runUntilIdle();
    m_clock->advance(Application::rotationDuration - 1ms);
    EXPECT_TRUE(m_log.empty()) << "completions wait for the transition's end";
    m_clock->advance(1ms);
    EXPECT_EQ(take(), Log({ "root.completion", "child.completion" }));

    // Without animation nothing waits on the clock, but completions are still deferred to the next
    // turn of the main queue, which runUntilIdle provides.
    Application::shared().rotate(InterfaceOrientation::Portrait, false);
    EXPECT_EQ(take(), Log({ "root.willTransition(390x844)", "child.willTransition(390x844)", "modal.willTransition(390x844)", "root.animate", "child.animate" }));
    core::MainRunLoop::runUntilIdle();
    EXPECT_EQ(take(), Log({ "root.completion", "child.completion" })) << "without animation, on the next turn of the main queue";
}

// From a view the chain climbs through its superviews up to the controller's view, then to the
// controller, then on to the parent controller's view. A presented controller skips its presenter
// and goes straight to the window, and the Application ends every chain.
TEST_F(ControllerTest, ResponderChainOfControllersViews)
{
    auto root = make("root");
    auto child = make("child");
    root->addChildViewController(child);
    root->view()->addSubview(child->view());
    auto window = showWindow(root);
    auto modal = make("modal", ModalPresentationStyle::FormSheet);
    root->presentViewController(modal, false);
    auto leaf = std::make_shared<View>(Rect(0, 0, 10, 10));
    auto container = std::make_shared<View>(Rect(0, 0, 50, 50));
    container->addSubview(leaf);
    child->view()->addSubview(container);
    auto modalLeaf = std::make_shared<View>(Rect(0, 0, 10, 10));
    modal->view()->addSubview(modalLeaf);

    // Follows nextResponder until it returns null, collecting every responder on the way, starting
    // with the one passed in.
    auto chain = [](Responder* responder) {
        std::vector<Responder*> result;
        for (; responder; responder = responder->nextResponder())
            result.push_back(responder);
        return result;
    };
    EXPECT_EQ(chain(leaf.get()), std::vector<Responder*>({ leaf.get(), container.get(), child->view().get(), child.get(), root->view().get(), root.get(), window.get(), &Application::shared() }));
    EXPECT_EQ(chain(modalLeaf.get()), std::vector<Responder*>({ modalLeaf.get(), modal->view().get(), modal.get(), window.get(), &Application::shared() }));
}

namespace {

// Records its layout passes beside its appearance.
class LayoutRecordingController final : public RecordingController {
public:
    using RecordingController::RecordingController;
    // Null turns off the extra recording, while the base class still logs to the shared log.
    Log* layouts { nullptr };
    // What the view's frame was when it had appeared.
    Rect frameAtDidAppear;

protected:
    void viewDidLayoutSubviews() override
    {
        // The width is truncated to an int, so a 300-point frame is logged as "layout 300".
        if (layouts)
            layouts->push_back(name() + ".layout " + std::to_string(int(view()->frame().width)));
    }
    void viewWillAppear(bool animated) override
    {
        if (layouts)
            layouts->push_back(name() + ".willAppear");
        RecordingController::viewWillAppear(animated);
    }
    void viewDidAppear(bool animated) override
    {
        // Captured before anything else in the callback, so the test can check the frame the view
        // had by the time it appeared.
        frameAtDidAppear = view()->frame();
        if (layouts)
            layouts->push_back(name() + ".didAppear");
        RecordingController::viewDidAppear(animated);
    }
};

// Adds its child controller's view during its own layout, before giving it a frame, as a
// host view that embeds a controller at its first layout does.
class EmbeddingView final : public View {
public:
    // Held weakly; if the parent is gone, lock() returns null and layoutSubviews embeds nothing.
    std::weak_ptr<ViewController> parent;
    std::shared_ptr<ViewController> child;

protected:
    // Embeds the child only on the first layout after both links are set; later passes see
    // parentViewController() set and return early. The frame is set after addSubview, so the child
    // is added while it still has its old frame.
    void layoutSubviews() override
    {
        View::layoutSubviews();
        auto parent = this->parent.lock();
        if (!parent || !child || child->parentViewController())
            return;
        parent->addChildViewController(child);
        addSubview(child->view());
        child->view()->setFrame(bounds());
        child->didMoveToParentViewController(parent.get());
    }
};

}

// In every case the controller's layout must come between willAppear and didAppear, and at the
// frame the view ends up with: 300 from the window, 200 set beforehand, and 250 taken from the
// host's bounds.
TEST_F(ControllerTest, AViewIsLaidOutBetweenWillAppearAndDidAppear)
{
    Log order;
    // A window shown.
    {
        auto root = std::make_shared<LayoutRecordingController>("root", m_log);
        root->layouts = &order;
        // An explicit 300-wide window, so the logged layout width shows the root view was sized to
        // the window before it laid out.
        auto window = std::make_shared<Window>(Rect { 0, 0, 300, 500 });
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        EXPECT_EQ(order, Log({ "root.willAppear", "root.layout 300", "root.didAppear" }));
    }
    // A view added to a shown window outside a layout pass, then given its frame: the
    // layout the addition brings comes first.
    {
        order.clear();
        auto window = showWindow(make("root"));
        auto child = std::make_shared<LayoutRecordingController>("child", m_log);
        child->layouts = &order;
        child->view()->setFrame({ 0, 0, 200, 100 });
        window->rootViewController()->addChildViewController(child);
        window->rootViewController()->view()->addSubview(child->view());
        EXPECT_EQ(order, Log({ "child.willAppear", "child.layout 200", "child.didAppear" }));
    }
    // A view added during a layout pass appears when the pass ends, laid out at its frame.
    {
        order.clear();
        auto host = std::make_shared<EmbeddingView>();
        host->setFrame({ 0, 0, 250, 400 });
        auto window = showWindow(make("root"));
        auto child = std::make_shared<LayoutRecordingController>("child", m_log);
        child->layouts = &order;
        host->parent = window->rootViewController();
        host->child = child;
        window->rootViewController()->view()->addSubview(host);
        // The forced layout runs EmbeddingView::layoutSubviews, which adds the child inside the
        // pass. Its appearance is held back until the pass ends, so by then its frame is already
        // the host's 250x400.
        window->layoutIfNeeded();
        EXPECT_EQ(order, Log({ "child.willAppear", "child.layout 250", "child.didAppear" }));
        EXPECT_EQ(child->frameAtDidAppear, (Rect { 0, 0, 250, 400 }));
        EXPECT_EQ(child->appearanceState(), AppearanceState::Appeared);
    }
    // Taken away again before the pass ends: it never appears.
    {
        order.clear();
        auto window = showWindow(make("root"));
        auto child = std::make_shared<LayoutRecordingController>("child", m_log);
        child->layouts = &order;
        child->view()->setFrame({ 0, 0, 200, 100 });
        {
            // The scope keeps a layout pass open until the closing brace, so the child is added
            // and removed while the pass is still running. willAppear has fired, but the
            // appearance is never completed, and the controller ends up Disappeared with no layout
            // or didAppear.
            detail::LayoutPassScope pass;
            window->rootViewController()->view()->addSubview(child->view());
            child->view()->removeFromSuperview();
        }
        EXPECT_EQ(order, Log({ "child.willAppear" }));
        EXPECT_EQ(child->appearanceState(), AppearanceState::Disappeared);
    }
}
