/*
 * Checks view tree geometry and behaviour in a fixed tree where a and b have moved bounds origins,
 * so coordinate conversions must account for both frame offsets and scrolled bounds. The tests
 * also cover hit testing (front-most first, skipping views that are hidden, nearly transparent or
 * non-interactive), overriding pointInside to catch points outside a parent, window move
 * notifications, reordering siblings, and the order of layout hooks around a controller's view.
 */
#include "UITestSupport.h"

using namespace uitest;

namespace {

// window
//   a  frame (10, 120, 200, 300), bounds origin (0, 50)
//     b  frame (5, 60, 100, 100), bounds origin (10, 0)
//       c  frame (11, 2, 10, 10)
//     d  frame (100, 100, 50, 50)
class TreeTest : public UITest {
protected:
    TreeTest()
    {
        // The window is shown so that hit testing, window() and the move notifications act as they
        // would on screen.
        window->setHidden(false);
        window->addSubview(a);
        a->setBounds({ 0, 50, 200, 300 });
        a->addSubview(b);
        b->setBounds({ 10, 0, 100, 100 });
        b->addSubview(c);
        a->addSubview(d);
    }

    std::shared_ptr<Window> window { std::make_shared<Window>() };
    std::shared_ptr<View> a { std::make_shared<View>(Rect(10, 120, 200, 300)) };
    std::shared_ptr<View> b { std::make_shared<View>(Rect(5, 60, 100, 100)) };
    std::shared_ptr<View> c { std::make_shared<View>(Rect(11, 2, 10, 10)) };
    std::shared_ptr<View> d { std::make_shared<View>(Rect(100, 100, 50, 50)) };
};

// Says it contains points up to `slop` outside its bounds.
class GenerousView : public View {
public:
    using View::View;
    double slop { 20 };
    // Widens the accepted area by slop on each side, keeping the lower edge inclusive and the
    // upper edge exclusive, as for bounds.
    bool pointInside(Point p) const override
    {
        Rect b = bounds();
        return p.x >= b.x - slop && p.x < b.maxX() + slop && p.y >= b.y - slop && p.y < b.maxY() + slop;
    }
};

}

// Traced for c's (0, 0): it is b's (11, 2); minus b's bounds origin (10, 0) plus b's frame origin
// (5, 60) gives a's (6, 62); minus a's bounds origin (0, 50) plus a's frame origin (10, 120) gives
// (16, 132). A null target means the window.
TEST_F(TreeTest, PointConversionBetweenAnyTwoViewsHonoursBoundsOrigins)
{
    struct Case {
        View* from;
        View* to;
        Point point;
        Point expected;
    } cases[] = {
        { c.get(), b.get(), { 0, 0 }, { 11, 2 } },
        { c.get(), a.get(), { 0, 0 }, { 6, 62 } },
        { c.get(), window.get(), { 0, 0 }, { 16, 132 } },
        { c.get(), nullptr, { 0, 0 }, { 16, 132 } },
        { c.get(), d.get(), { 0, 0 }, { -94, -38 } },
        { d.get(), c.get(), { -94, -38 }, { 0, 0 } },
        { window.get(), b.get(), { 16, 132 }, { 11, 2 } },
        { a.get(), a.get(), { 3, 4 }, { 3, 4 } },
        { b.get(), d.get(), { 10, 0 }, { -95, -40 } },
    };
    // Inside the loop, c is the case and shadows the fixture member; each case is also checked
    // backwards with convertPointFrom.
    for (auto& c : cases) {
        EXPECT_EQ(c.from->convertPointTo(c.point, c.to), c.expected) << c.point.x << "," << c.point.y;
        EXPECT_EQ(c.from->convertPointFrom(c.expected, c.to), c.point);
    }
    EXPECT_EQ(c->convertRectTo({ 0, 0, 10, 10 }, window.get()), Rect(16, 132, 10, 10));
    EXPECT_EQ(window->convertRectTo({ 16, 132, 3, 4 }, c.get()), Rect(0, 0, 3, 4));
    EXPECT_EQ(d->convertRectFrom({ 0, 0, 10, 10 }, c.get()), Rect(-94, -38, 10, 10));
}

TEST_F(TreeTest, ConversionBetweenWindowsGoesThroughTheScreen)
{
    auto other = std::make_shared<Window>(Rect(100, 0, 200, 200));
    auto inner = std::make_shared<View>(Rect(10, 10, 50, 50));
    other->addSubview(inner);
    // c's (0, 0) is (16, 132) in `window`, at the screen's origin; `other` starts at x = 100.
    EXPECT_EQ(c->convertPointTo({ 0, 0 }, inner.get()), Point(16 - 100 - 10, 132 - 10));
}

TEST_F(TreeTest, HitTestingFindsTheFrontMostVisibleInteractiveView)
{
    auto point = [&](View& view, Point p) { return view.convertPointTo(p, window.get()); };
    EXPECT_EQ(window->hitTest(point(*c, { 5, 5 })), c);
    EXPECT_EQ(window->hitTest(point(*b, { 50, 50 })), b);
    // b's bounds start at x = 10, so b's local x = 5 is outside them. The point misses b and goes
    // to a.
    EXPECT_EQ(window->hitTest(point(*b, { 5, 50 })), a) << "left of b's bounds: scrolled out of view";
    EXPECT_EQ(window->hitTest(point(*d, { 10, 10 })), d);
    EXPECT_EQ(window->hitTest({ 300, 600 }), window);
    EXPECT_EQ(window->hitTest({ -1, 10 }), nullptr) << "outside the window";

    // A copy of b's frame added after b lies in front of it, so it catches c's point before b's
    // subtree.
    auto front = std::make_shared<View>(b->frame());
    a->addSubview(front);
    EXPECT_EQ(window->hitTest(point(*c, { 5, 5 })), front) << "front-most sibling first";

    struct Case {
        const char* name;
        std::function<void(View&)> apply;
    } cases[] = {
        { "hidden", [](View& v) { v.setHidden(true); } },
        { "transparent", [](View& v) { v.setAlpha(0.005); } },
        { "interaction disabled", [](View& v) { v.setUserInteractionEnabled(false); } },
    };
    // Each pass adds a skipped view in front, which must not block front, and then applies the
    // same property to a, which must hide its whole subtree. Afterwards it undoes all three
    // properties on a and puts front back for the next case.
    for (auto& c : cases) {
        auto skipped = std::make_shared<View>(b->frame());
        a->addSubview(skipped);
        c.apply(*skipped);
        // c is the loop case here, so the fixture's view has to be reached through this->c.
        EXPECT_EQ(window->hitTest(point(*this->c, { 5, 5 })), front) << c.name;
        front->removeFromSuperview();
        c.apply(*a);
        EXPECT_EQ(window->hitTest(point(*this->c, { 5, 5 })), window) << c.name << ": the whole subtree is skipped";
        a->setHidden(false);
        a->setAlpha(1);
        a->setUserInteractionEnabled(true);
        skipped->removeFromSuperview();
        a->addSubview(front);
    }
}

// The child reaches from 40 to 70 inside its 50-wide parent. The window's (260, 460) is the
// parent's (60, 60). With no slop, the parent rejects the point and the child is never tested.
// With slop 20, the parent accepts up to 70, and the hit descends to the child at its (20, 20).
TEST_F(TreeTest, PointsOutsideASuperviewMissItsSubviewsUnlessItSaysOtherwise)
{
    // A child sticking out of its parent.
    auto parent = std::make_shared<GenerousView>(Rect(200, 400, 50, 50));
    parent->slop = 0;
    auto child = std::make_shared<View>(Rect(40, 40, 30, 30));
    parent->addSubview(child);
    window->addSubview(parent);
    Point outside { 260, 460 };
    EXPECT_EQ(window->hitTest(outside), window);
    parent->slop = 20;
    EXPECT_EQ(window->hitTest(outside), child);
}

TEST_F(TreeTest, WindowAndMoveNotifications)
{
    struct Watcher : View {
        using View::View;
        std::vector<std::string> events;
        void willMoveToWindow(Window* w) override { events.push_back(w ? "will:window" : "will:null"); }
        void didMoveToWindow() override { events.push_back(window() ? "did:window" : "did:null"); }
    };
    auto watcher = std::make_shared<Watcher>(Rect(0, 0, 5, 5));
    auto holder = std::make_shared<View>();
    holder->addSubview(watcher);
    EXPECT_TRUE(watcher->events.empty()) << "no window involved";
    EXPECT_EQ(c->window(), window);
    // Moving holder from c to d keeps it in the same window, so it adds no events between the
    // attach pair and the removal pair.
    c->addSubview(holder);
    d->addSubview(holder);
    holder->removeFromSuperview();
    EXPECT_EQ(watcher->events, std::vector<std::string>({ "will:window", "did:window", "will:null", "did:null" }));
    EXPECT_EQ(watcher->window(), nullptr);
}

TEST_F(TreeTest, SiblingOrderingAndCenter)
{
    auto e = std::make_shared<View>(Rect(0, 0, 10, 10));
    auto f = std::make_shared<View>(Rect(0, 0, 10, 10));
    // subviews() runs from back to front. Inserting a view that is already a subview elsewhere
    // moves it instead of duplicating it, which is why b moves to the end and c leaves b.
    a->insertSubviewBelow(e, *d);
    EXPECT_EQ(a->subviews(), std::vector<std::shared_ptr<View>>({ b, e, d }));
    a->insertSubviewAbove(f, *b);
    EXPECT_EQ(a->subviews(), std::vector<std::shared_ptr<View>>({ b, f, e, d }));
    a->insertSubviewAbove(b, *d);
    EXPECT_EQ(a->subviews(), std::vector<std::shared_ptr<View>>({ f, e, d, b }));
    a->insertSubviewBelow(c, *f);
    EXPECT_EQ(a->subviews(), std::vector<std::shared_ptr<View>>({ c, f, e, d, b }));
    EXPECT_TRUE(b->subviews().empty());

    // Setting the centre keeps the 10x10 size and moves the origin by half of it, to (95, 45).
    c->setCenter({ 100, 50 });
    EXPECT_EQ(c->frame(), Rect(95, 45, 10, 10));
    EXPECT_EQ(c->center(), Point(100, 50));
}

TEST_F(TreeTest, LayoutRunsControllerHooksAroundTheViewsLayout)
{
    Log log;
    struct Laid : View {
        Log* log {};
        void layoutSubviews() override { log->push_back("view.layoutSubviews"); }
    };
    struct Controller : ViewController {
        Log* log {};
        void loadView() override
        {
            auto view = std::make_shared<Laid>();
            view->log = log;
            setView(view);
        }
        void viewWillLayoutSubviews() override { log->push_back("willLayout"); }
        void viewDidLayoutSubviews() override { log->push_back("didLayout"); }
    };
    auto controller = std::make_shared<Controller>();
    controller->log = &log;
    controller->view()->layoutIfNeeded();
    // The second call logs nothing, because the first call left no layout pending.
    controller->view()->layoutIfNeeded();
    EXPECT_EQ(log, Log({ "willLayout", "view.layoutSubviews", "didLayout" }));
}
