/*
 * Exercises a ScrollView's zooming, scrolling, paging and drag handoff inside a shown window,
 * driven by a manual clock and a TouchSynthesizer. RecordingDelegate turns each delegate callback
 * into a log string, prefixed for pages, and records offsets and scales; it also supplies the view
 * to zoom. Tests compare these logs and the view geometry. Animations move only when m_clock
 * advances, and settle advances it one second. ScrollViewTest provides one 300 x 400 scroll view
 * zooming 300 x 400 content between 1 and 8. PagingTest adds a horizontal pager of three zoomable
 * pages over it.
 */
#include "UITestSupport.h"

#include "platform/ui/DisplayPass.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/PanGestureRecognizer.h"
#include "platform/ui/PinchGestureRecognizer.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Touch.h"
#include "platform/ui/TouchSynthesizer.h"

#include <cmath>
#include <sstream>

using namespace uitest;
using namespace std::chrono_literals;

namespace {

// Rounds to three decimals so float noise still compares equal as a string: 299.9999 and 300 both
// print as "300".
std::string format(double value)
{
    std::ostringstream out;
    out << std::round(value * 1000) / 1000;
    return out.str();
}

std::string format(Point p) { return "(" + format(p.x) + "," + format(p.y) + ")"; }

// Gives "(nothing)" for an empty log, so a comparison fails readably instead of calling back() on
// an empty vector.
std::string last(const Log& log) { return log.empty() ? "(nothing)" : log.back(); }

// Logs what a scroll view tells it; zooms `zooming` when set.
class RecordingDelegate : public ScrollViewDelegate {
public:
    // With a name such as "page1" every entry becomes "page1.scroll" and so on; count adds the
    // prefix itself, so callers pass the bare entry.
    explicit RecordingDelegate(std::string name = "") : m_prefix(name.empty() ? "" : name + ".") { }

    // Held weakly; once it is reset, viewForZoomingInScrollView returns null and the scroll view
    // has nothing to zoom.
    std::weak_ptr<View> zooming;
    Log log;
    std::vector<double> scales;
    std::vector<Point> offsets;

    // Returns the log so far and leaves it empty, so each check sees only the entries since the
    // last take.
    Log take() { return std::exchange(log, {}); }
    size_t count(const std::string& entry) const { return std::count(log.begin(), log.end(), m_prefix + entry); }

    void scrollViewDidScroll(ScrollView& view) override
    {
        offsets.push_back(view.contentOffset());
        log.push_back(m_prefix + "scroll");
    }
    void scrollViewDidZoom(ScrollView& view) override
    {
        scales.push_back(view.zoomScale());
        log.push_back(m_prefix + "zoom");
    }
    void scrollViewWillBeginDragging(ScrollView&) override { log.push_back(m_prefix + "willBeginDragging"); }
    void scrollViewDidEndDragging(ScrollView&, bool decelerate) override { log.push_back(m_prefix + "didEndDragging(" + (decelerate ? "true" : "false") + ")"); }
    void scrollViewDidEndDecelerating(ScrollView& view) override { log.push_back(m_prefix + "didEndDecelerating " + format(view.contentOffset())); }
    void scrollViewDidEndScrollingAnimation(ScrollView& view) override { log.push_back(m_prefix + "didEndScrollingAnimation " + format(view.contentOffset())); }
    void scrollViewWillBeginZooming(ScrollView&, View*) override { log.push_back(m_prefix + "willBeginZooming"); }
    void scrollViewDidEndZooming(ScrollView&, View* view, double scale) override
    {
        // A check for "didEndZooming 4" also proves the right view was passed, since any other
        // view adds " (wrong view)".
        log.push_back(m_prefix + "didEndZooming " + format(scale) + (view == zooming.lock().get() ? "" : " (wrong view)"));
    }
    std::shared_ptr<View> viewForZoomingInScrollView(ScrollView&) override { return zooming.lock(); }

private:
    std::string m_prefix;
};

// Remembers where its last touch began, in its own coordinates.
class TouchTarget : public View {
public:
    using View::View;
    std::optional<Point> began;
    // Takes the first touch's location converted into this view's coordinates, which include any
    // zoom of its ancestors.
    void touchesBegan(const TouchSet& touches, const Event&) override { began = touches.front()->locationInView(this); }
};

// A window whose root view holds `scrollView` (0, 0, 300, 400) zooming `content`
// (300 x 400) between 1 and 8.
class ScrollViewTest : public UITest {
protected:
    // The window is shown before the scroll view is added, and the synthesizer is made from that
    // same window so its touches reach this tree.
    ScrollViewTest()
    {
        window = showWindow(std::make_shared<ViewController>());
        window->rootViewController()->view()->addSubview(scrollView);
        scrollView->addSubview(content);
        scrollView->setContentSize({ 300, 400 });
        scrollView->setMinimumZoomScale(1);
        scrollView->setMaximumZoomScale(8);
        delegate->zooming = content;
        scrollView->setDelegate(delegate);
        synthesizer = std::make_unique<TouchSynthesizer>(window);
    }

    // Runs every pending animation step.
    void settle() { m_clock->advance(1s); }

    std::shared_ptr<Window> window;
    std::shared_ptr<ScrollView> scrollView { std::make_shared<ScrollView>(Rect(0, 0, 300, 400)) };
    std::shared_ptr<View> content { std::make_shared<View>(Rect(0, 0, 300, 400)) };
    std::shared_ptr<RecordingDelegate> delegate { std::make_shared<RecordingDelegate>() };
    std::unique_ptr<TouchSynthesizer> synthesizer;
};

}

TEST_F(ScrollViewTest, ZoomToRectFillsTheViewWithTheRectCentredWithinTheContent)
{
    struct Case {
        const char* name;
        double maximum;
        Rect rect;
        double scale;
        Point offset;
    };
    // The expected scale is the smaller of 300 / width and 400 / height, kept within the zoom
    // limits. The offset centres the rect, scaled, in the view, then keeps it within the scaled
    // content. For example, rect (100, 100, 60, 100) gives min(5, 4) = 4, and its centre (130,
    // 150) x 4 - (150, 200) = (370, 400). For the bottom-right rect, 6 x (275, 375) - (150, 200) =
    // (1500, 2050) is clamped to (1500, 2000).
    const Case cases[] = {
        { "width and height agree", 8, { 100, 100, 75, 100 }, 4, { 400, 400 } },
        { "the height limits", 8, { 100, 100, 60, 100 }, 4, { 370, 400 } },
        { "the width limits", 8, { 100, 100, 50, 100 }, 4, { 350, 400 } },
        { "a double tap at the middle: half the maximum", 8, { 150 - 37.5, 200 - 50, 75, 100 }, 4, { 450, 600 } },
        { "near the top-left corner: the content edge stops it", 8, { 0, 0, 60, 100 }, 4, { 0, 0 } },
        { "near the bottom-right corner", 8, { 250, 350, 50, 50 }, 6, { 1500, 2000 } },
        { "a tiny rectangle: the maximum", 8, { 100, 100, 10, 10 }, 8, { 690, 640 } },
        { "the maximum in force at the call", 3, { 100, 100, 10, 10 }, 3, { 165, 115 } },
        { "a huge rectangle: the minimum", 8, { -50, -50, 600, 800 }, 1, { 0, 0 } },
        { "an empty rectangle: the maximum", 8, { 150, 200, 0, 0 }, 8, { 1050, 1400 } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the scale and maximum for each case makes every case start unzoomed with its
        // own limit.
        scrollView->setZoomScale(1);
        scrollView->setMaximumZoomScale(c.maximum);
        scrollView->zoomToRect(c.rect, false);
        EXPECT_DOUBLE_EQ(scrollView->zoomScale(), c.scale);
        EXPECT_EQ(format(scrollView->contentOffset()), format(c.offset));
        // Zoom scales the content's frame from the origin while its bounds stay 300 x 400, and the
        // content size follows the frame.
        EXPECT_EQ(content->frame(), Rect(0, 0, 300 * c.scale, 400 * c.scale)) << "zoomed at the content origin";
        EXPECT_EQ(content->bounds(), Rect(0, 0, 300, 400));
        EXPECT_EQ(scrollView->contentSize(), Size(300 * c.scale, 400 * c.scale));
    }
}

TEST_F(ScrollViewTest, AZoomAnimationReachesItsTargetEvenIfTheMaximumDropsMeanwhile)
{
    scrollView->zoomToRect({ 150 - 37.5, 200 - 50, 75, 100 }, true);
    // The animated zoom sets its target of 4 when called, so lowering the maximum to 1 before the
    // clock runs must not cut it short.
    EXPECT_EQ(scrollView->zoomScale(), 1) << "nothing moves before the clock does";
    scrollView->setMaximumZoomScale(4);
    scrollView->setMaximumZoomScale(1);
    settle();
    EXPECT_DOUBLE_EQ(scrollView->zoomScale(), 4);
    EXPECT_EQ(format(scrollView->contentOffset()), "(450,600)");
    EXPECT_EQ(last(delegate->log), "didEndZooming 4");
}

TEST_F(ScrollViewTest, AnimatedZoomStepsOnTheClockAndEndsOnce)
{
    // Twenty frames are enough for this animation to finish. The delegate's scales must rise step
    // by step to exactly 2, with a single end call.
    scrollView->setZoomScale(2, true);
    for (int i = 0; i < 20; ++i)
        m_clock->advance(ScrollView::animationFrameInterval);

    EXPECT_GE(delegate->scales.size(), 5u) << "several steps";
    EXPECT_TRUE(std::is_sorted(delegate->scales.begin(), delegate->scales.end()));
    EXPECT_GT(delegate->scales.front(), 1);
    EXPECT_DOUBLE_EQ(delegate->scales.back(), 2);
    EXPECT_EQ(delegate->count("didEndZooming 2"), 1u);
    EXPECT_EQ(last(delegate->log), "didEndZooming 2");
    EXPECT_FALSE(scrollView->isAnimating());
    // Around the middle of the view: (150, 200) stays in the middle.
    EXPECT_EQ(format(scrollView->contentOffset()), "(150,200)");
    EXPECT_EQ(content->frame(), Rect(0, 0, 600, 800));
}

TEST_F(ScrollViewTest, ProgrammaticChangesTellTheDelegateAndScheduleADisplayPass)
{
    int passes = 0;
    auto observer = addDisplayObserver([&] { ++passes; });

    scrollView->setZoomScale(2);
    // Zooming about the view's middle moves the offset to (150, 200), so a scroll is logged before
    // the zoom.
    EXPECT_EQ(delegate->take(), Log({ "scroll", "zoom" })) << "zooming around the middle scrolled too";
    scrollView->setContentOffset({ 10, 20 });
    scrollView->setContentOffset({ 10, 20 });
    EXPECT_EQ(delegate->take(), Log({ "scroll" })) << "only a change is told";
    EXPECT_EQ(scrollView->contentOffset(), Point(10, 20));
    EXPECT_EQ(scrollView->bounds().origin(), Point(10, 20));
    // Two offset changes before the run loop idles must give one display pass, not two.
    core::MainRunLoop::runUntilIdle();
    EXPECT_EQ(passes, 1) << "requests coalesce into a pass";

    scrollView->setContentOffset({ 110, 20 }, true);
    settle();
    auto log = delegate->take();
    // The animated scroll must report several intermediate offsets, then end exactly on the
    // target.
    EXPECT_GE(std::count(log.begin(), log.end(), "scroll"), 5);
    EXPECT_EQ(last(log), "didEndScrollingAnimation (110,20)");
    EXPECT_EQ(delegate->offsets.back(), Point(110, 20));

    // A change without animation stops a running one where it is, without its end.
    scrollView->setContentOffset({ 300, 20 }, true);
    // Three frames into the animation to x = 300, the jump to (0, 0) must leave "scroll" as the
    // last entry, with no didEndScrollingAnimation after settling.
    m_clock->advance(ScrollView::animationFrameInterval * 3);
    scrollView->setContentOffset({ 0, 0 });
    settle();
    log = delegate->take();
    EXPECT_EQ(last(log), "scroll");
    EXPECT_EQ(scrollView->contentOffset(), Point(0, 0));

    // Without a view for zooming there is nothing to zoom.
    delegate->zooming.reset();
    scrollView->setZoomScale(1);
    scrollView->zoomToRect({ 0, 0, 10, 10 }, false);
    // The scale stays at the 2 set earlier, and nothing is logged, for both setZoomScale and
    // zoomToRect.
    EXPECT_EQ(scrollView->zoomScale(), 2);
    EXPECT_TRUE(delegate->take().empty());
}

TEST_F(ScrollViewTest, LayoutKeepsTheZoomingViewZoomedAtTheContentOrigin)
{
    scrollView->setZoomScale(2);
    // As a layout pass would: a new size and a centre that ignores the zoom.
    content->setBounds({ 0, 0, 300, 500 });
    content->setCenter({ 150, 250 });
    scrollView->setNeedsLayout();
    scrollView->layoutIfNeeded();
    EXPECT_EQ(content->frame(), Rect(0, 0, 600, 1000));
    EXPECT_EQ(scrollView->contentSize(), Size(600, 1000));
    EXPECT_EQ(content->transform(), platform::graphics::AffineTransform::makeScale(2, 2));
}

TEST_F(ScrollViewTest, ConstraintsToItsEdgesSizeTheContentAndZoomKeepsIt)
{
    content->setTranslatesAutoresizingMaskIntoConstraints(false);
    // Pinning all four edges makes the content size follow the content: width 300 and height 1.5 x
    // 400 = 600. After zooming, the bounds stay 300 x 600 while the frame and content size double.
    LayoutConstraint::activate({ content->leftAnchor().equalTo(scrollView->leftAnchor()), content->rightAnchor().equalTo(scrollView->rightAnchor()),
        content->topAnchor().equalTo(scrollView->topAnchor()), content->bottomAnchor().equalTo(scrollView->bottomAnchor()),
        content->widthAnchor().equalTo(scrollView->widthAnchor()), content->heightAnchor().equalTo(scrollView->heightAnchor(), 1.5, 0) });
    window->layoutIfNeeded();
    EXPECT_EQ(scrollView->contentSize(), Size(300, 600));
    EXPECT_EQ(content->frame(), Rect(0, 0, 300, 600));

    scrollView->setZoomScale(2);
    scrollView->setNeedsLayout();
    window->layoutIfNeeded();
    EXPECT_EQ(content->bounds().size(), Size(300, 600));
    EXPECT_EQ(content->frame(), Rect(0, 0, 600, 1200));
    EXPECT_EQ(scrollView->contentSize(), Size(600, 1200));
}

TEST_F(ScrollViewTest, TouchesReachZoomedContentInItsOwnCoordinates)
{
    auto target = std::make_shared<TouchTarget>(Rect(100, 100, 50, 50));
    content->addSubview(target);
    scrollView->setZoomScale(2);
    scrollView->setContentOffset({ 100, 50 });
    // Window (130, 170) is the scroll view's (230, 220), the content's (115, 110).
    EXPECT_EQ(window->hitTest({ 130, 170 }), target);
    // The tap must reach the target at content (115, 110) minus its origin (100, 100), that is
    // (15, 10).
    EXPECT_EQ(synthesizer->tap({ 130, 170 }), target);
    ASSERT_TRUE(target->began);
    EXPECT_EQ(*target->began, Point(15, 10));
    // The target's right edge is the content's 150: 300 on the scroll view, 200 in the window.
    EXPECT_EQ(window->hitTest({ 199, 170 }), target);
    // Window x = 201 is content 150.5, just past the target's 100 to 150, so the hit falls through
    // to the content.
    EXPECT_EQ(window->hitTest({ 201, 170 }), content);
}

TEST_F(ScrollViewTest, AZoomedScrollViewRendersItsContentScaled)
{
    content->setBackgroundColor(Color::white());
    auto square = std::make_shared<View>(Rect(10, 10, 10, 10));
    square->setBackgroundColor(Color { 1, 0, 0, 1 });
    content->addSubview(square);
    scrollView->setZoomScale(2);
    scrollView->setContentOffset({ 10, 10 });
    // The square covers (20, 20)-(40, 40) of the content, (10, 10)-(30, 30) on screen.
    auto bitmap = renderView(*scrollView, 1);
    // Exact equality holds because every probe lies a point inside or outside an edge on whole
    // points.
    const Pixel red { 255, 0, 0, 255 }, white { 255, 255, 255, 255 };
    EXPECT_EQ(bitmap.pixelAtPoint({ 11, 11 }), red);
    EXPECT_EQ(bitmap.pixelAtPoint({ 29, 29 }), red);
    EXPECT_EQ(bitmap.pixelAtPoint({ 31, 20 }), white);
    EXPECT_EQ(bitmap.pixelAtPoint({ 9, 20 }), white);
}

TEST_F(ScrollViewTest, APinchZoomsAroundItsCentreAndStopsAtTheMaximum)
{
    struct Case {
        const char* name;
        bool bouncesZoom;
        bool overshoots;
    };
    const Case cases[] = { { "clamped", false, false }, { "bouncing back", true, true } };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        scrollView->setZoomScale(1);
        scrollView->setMaximumZoomScale(3);
        scrollView->setBouncesZoom(c.bouncesZoom);
        // The fixture carries over from the previous case, so its log and scales are cleared
        // first.
        delegate->take();
        delegate->scales.clear();

        // The pinch would pass the maximum of 3. With bouncesZoom the scale may go above it while
        // held and animate back on release; without it the scale is clamped, so the peak tells the
        // cases apart.
        synthesizer->pinch({ 100, 100 }, 50, 400, 300ms, 6);
        settle();
        EXPECT_DOUBLE_EQ(scrollView->zoomScale(), 3);
        double peak = *std::max_element(delegate->scales.begin(), delegate->scales.end());
        EXPECT_EQ(peak > 3, c.overshoots) << peak;
        EXPECT_EQ(delegate->count("willBeginZooming"), 1u);
        EXPECT_EQ(delegate->count("didEndZooming 3"), 1u);
        EXPECT_EQ(last(delegate->log), "didEndZooming 3");
        // The content point under the pinch, (100, 100), stays under it.
        EXPECT_EQ(format(scrollView->contentOffset()), "(200,200)");
        EXPECT_EQ(content->frame(), Rect(0, 0, 900, 1200));
    }
}

TEST_F(ScrollViewTest, FingersThatDragCanGoOnToPinch)
{
    scrollView->setZoomScale(2);
    delegate->take();
    auto a = std::make_shared<Touch>(window, Point { 100, 200 }, m_clock->now());
    auto b = std::make_shared<Touch>(window, Point { 140, 200 }, m_clock->now());
    // The touches are built by hand and given their view directly, so both fingers move in one
    // event per step.
    a->setView(content);
    b->setView(content);
    auto send = [&](TouchPhase phase, double dx, double spread) {
        m_clock->advance(10ms);
        a->update(phase, { 100 + dx - spread, 200 }, m_clock->now());
        b->update(phase, { 140 + dx + spread, 200 }, m_clock->now());
        window->sendEvent(Event { m_clock->now(), { a, b } });
    };
    window->sendEvent(Event { m_clock->now(), { a, b } });
    // Both fingers first move 10 points left per step without spreading, which must start a drag.
    for (int step = 1; step <= 3; ++step)
        send(TouchPhase::Moved, -10 * step, 0);
    ASSERT_TRUE(scrollView->isDragging());
    // The fingers then spread 20 points per step while the drag is still on; zooming must begin
    // anyway.
    for (int step = 1; step <= 3; ++step)
        send(TouchPhase::Moved, -30, 20 * step);
    EXPECT_TRUE(scrollView->isZooming()) << "the drag did not keep the pinch out";
    EXPECT_GT(scrollView->zoomScale(), 2);
    send(TouchPhase::Ended, -30, 60);
    // Each gesture must begin once, and both flags must clear when the touches end.
    EXPECT_EQ(delegate->count("willBeginDragging"), 1u);
    EXPECT_EQ(delegate->count("willBeginZooming"), 1u);
    EXPECT_FALSE(scrollView->isDragging());
    EXPECT_FALSE(scrollView->isZooming());
}

TEST_F(ScrollViewTest, DraggingMovesTheContentWithinItsEdges)
{
    struct Case {
        const char* name;
        bool bounces;
        Point from;
        Point to;
        Point whileHeld;
        Log ending;
    };
    // Content 600 x 800 in 300 x 400: offsets up to (300, 400); the drag starts at (100, 100).
    // While held: nine of the ten moves, so 0.9 of the way.
    const Case cases[] = {
        { "inside", true, { 150, 200 }, { 100, 150 }, { 145, 145 }, { "didEndDragging(false)" } },
        { "past the edge, clamped", false, { 150, 200 }, { 350, 250 }, { 0, 55 }, { "didEndDragging(false)" } },
        { "past the edge at half speed, bouncing back", true, { 150, 200 }, { 350, 250 }, { -40, 55 },
            { "didEndDragging(true)", "didEndDecelerating (0,50)" } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        scrollView->setZoomScale(2);
        scrollView->setContentOffset({ 100, 100 });
        scrollView->setBounces(c.bounces);
        delegate->take();

        synthesizer->pan(c.from, c.to, 500ms, 10);
        // 450 ms of a 500 ms, ten-step pan delivers nine steps. For "inside", the finger has moved
        // 0.9 x (-50, -50), so the offset is (100, 100) + (45, 45) = (145, 145).
        m_clock->advance(450ms);
        EXPECT_EQ(format(scrollView->contentOffset()), format(c.whileHeld));
        EXPECT_TRUE(scrollView->isDragging());
        settle();
        EXPECT_FALSE(scrollView->isDragging());
        auto log = delegate->take();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), "willBeginDragging");
        // The scroll entries and the leading willBeginDragging are dropped so only the ending
        // entries are compared.
        std::erase(log, "scroll");
        log.erase(log.begin());
        // In the bouncing case x rests at -40: the first 100 of the 180-point move reach x = 0,
        // and the other 80 count half. On release the whole 50-point y move applies (100 - 50 =
        // 50) and x springs back to 0, hence (0, 50).
        EXPECT_EQ(log, c.ending);
    }
}

// A horizontally paging scroll view of three pages, each a zoomable scroll view.
class PagingTest : public ScrollViewTest {
protected:
    PagingTest()
    {
        // The pager is 300 wide over 900 of content, so its pages sit at offsets 0, 300 and 600.
        // Each page is a 300 x 400 scroll view whose own delegate logs with a "pageN." prefix.
        pager->setPagingEnabled(true);
        pager->setContentSize({ 900, 400 });
        pager->setDelegate(pagerDelegate);
        window->rootViewController()->view()->addSubview(pager);
        for (int i = 0; i < 3; ++i) {
            auto page = std::make_shared<ScrollView>(Rect(300 * i, 0, 300, 400));
            auto pageContent = std::make_shared<View>(Rect(0, 0, 300, 400));
            page->addSubview(pageContent);
            page->setContentSize({ 300, 400 });
            page->setMaximumZoomScale(4);
            auto pageDelegate = std::make_shared<RecordingDelegate>("page" + std::to_string(i));
            pageDelegate->zooming = pageContent;
            page->setDelegate(pageDelegate);
            pager->addSubview(page);
            pages.push_back(page);
            pageDelegates.push_back(pageDelegate);
        }
    }

    std::shared_ptr<ScrollView> pager { std::make_shared<ScrollView>(Rect(0, 0, 300, 400)) };
    std::shared_ptr<RecordingDelegate> pagerDelegate { std::make_shared<RecordingDelegate>() };
    std::vector<std::shared_ptr<ScrollView>> pages;
    std::vector<std::shared_ptr<RecordingDelegate>> pageDelegates;
};

TEST_F(PagingTest, AReleaseSettlesOnAPage)
{
    struct Case {
        const char* name;
        double startPage;
        double distance; // leftward
        core::Duration duration;
        int steps;
        double page;
    };
    const Case cases[] = {
        { "a quick short swipe pages on", 0, 60, TouchSynthesizer::swipeDuration, TouchSynthesizer::swipeSteps, 1 },
        { "a quick swipe back", 1, -60, TouchSynthesizer::swipeDuration, TouchSynthesizer::swipeSteps, 0 },
        { "a slow drag short of half a page returns", 1, 140, 1400ms, 14, 1 },
        { "a slow drag past half a page goes on", 1, 160, 1600ms, 16, 2 },
        { "one page per drag, however far", 0, 450, 2250ms, 45, 1 },
        { "no page before the first", 0, -100, TouchSynthesizer::swipeDuration, TouchSynthesizer::swipeSteps, 0 },
        { "no page after the last", 2, 100, TouchSynthesizer::swipeDuration, TouchSynthesizer::swipeSteps, 2 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pager->setContentOffset({ 300 * c.startPage, 0 });
        pagerDelegate->take();
        // A leftward drag starts near the right edge at x = 290, a rightward one at x = 10, so the
        // finger stays on screen for the whole distance.
        Point from { c.distance > 0 ? 290.0 : 10.0, 200 };
        synthesizer->pan(from, { from.x - c.distance, 200 }, c.duration, c.steps);
        m_clock->advance(c.duration);
        settle();
        EXPECT_EQ(format(pager->contentOffset()), format({ 300 * c.page, 0 }));
        EXPECT_FALSE(pager->isDecelerating());
        auto log = pagerDelegate->take();
        ASSERT_FALSE(log.empty()) << "the pager never dragged";
        // Unless the drag ends with no deceleration, there must be exactly one
        // didEndDragging(true) and one didEndDecelerating at the final offset.
        bool settles = log.back() != "didEndDragging(false)";
        EXPECT_EQ(std::count(log.begin(), log.end(), "didEndDecelerating " + format(pager->contentOffset())), settles ? 1 : 0);
        EXPECT_EQ(std::count(log.begin(), log.end(), "didEndDragging(true)"), settles ? 1 : 0);
    }
}

TEST_F(PagingTest, ASwipeOnAnUnzoomedPageTurnsThePageAndOnAZoomedOneMovesIt)
{
    synthesizer->swipe({ 250, 200 }, { 100, 200 });
    settle();
    EXPECT_EQ(pager->contentOffset(), Point(300, 0));
    EXPECT_EQ(pagerDelegate->count("didEndDecelerating (300,0)"), 1u);
    // At scale 1 the page's content equals its size, so the page cannot move sideways and gets no
    // callbacks.
    EXPECT_TRUE(pageDelegates[0]->log.empty()) << "the page could not scroll sideways";

    pages[1]->setZoomScale(2);
    pageDelegates[1]->take();
    pagerDelegate->take();
    synthesizer->swipe({ 250, 200 }, { 100, 200 });
    settle();
    EXPECT_EQ(pager->contentOffset(), Point(300, 0)) << "the zoomed page took the swipe";
    EXPECT_TRUE(pagerDelegate->log.empty());
    ASSERT_FALSE(pageDelegates[1]->log.empty());
    EXPECT_EQ(pageDelegates[1]->log.front(), "page1.willBeginDragging");
    // At scale 2 about the middle, the page's offset starts at (150, 200).
    EXPECT_EQ(format(pages[1]->contentOffset()), "(300,200)") << "dragged 150 from (150, 200), clamped at the edge";

    // A vertical drag on an unzoomed page goes nowhere: neither can scroll that way.
    pages[1]->setZoomScale(1);
    pagerDelegate->take();
    // The pager's content is only as tall as the pager, and page 1 is back at scale 1, so this
    // vertical pan moves nothing.
    synthesizer->pan({ 150, 300 }, { 150, 100 }, 300ms, 6);
    settle();
    EXPECT_TRUE(pagerDelegate->log.empty());
    EXPECT_EQ(pager->contentOffset(), Point(300, 0));
}

// A zoomed page hands a drag that starts at its edge, toward that edge, to the pager; any
// other drag stays with the page, and without an enclosing scroll view that could move
// that way the page keeps it and bounces.
TEST_F(PagingTest, APageAtItsEdgeHandsASwipeTowardItToThePager)
{
    struct Case {
        const char* name;
        Point pageOffset; // page 1 zoomed to 2: content 600 x 800, offsets up to (300, 400)
        Point from, to;
        double pagerPage;
        bool pageDrags;
    };
    const Case cases[] = {
        { "at the right edge, a swipe left turns to the next page", { 300, 200 }, { 250, 200 }, { 100, 200 }, 2, false },
        { "at the left edge, a swipe right turns back", { 0, 200 }, { 50, 200 }, { 200, 200 }, 0, false },
        { "a fraction of a point off the edge counts as at it", { 299.7, 200 }, { 250, 200 }, { 100, 200 }, 2, false },
        { "at the right edge, a swipe right moves the page", { 300, 200 }, { 50, 200 }, { 200, 200 }, 1, true },
        { "at the left edge, a swipe left moves the page", { 0, 200 }, { 250, 200 }, { 100, 200 }, 1, true },
        { "inside the content, a swipe left moves the page", { 150, 200 }, { 250, 200 }, { 100, 200 }, 1, true },
        { "at the bottom edge, a swipe up: the pager cannot scroll vertically", { 150, 400 }, { 150, 300 }, { 150, 100 }, 1, true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        pager->setContentOffset({ 300, 0 });
        pages[1]->setZoomScale(2);
        // The page is zoomed about its middle first, then placed at the case's offset. A page
        // within a fraction of a point of its edge, such as 299.7 of 300, must hand a swipe toward
        // that edge to the pager.
        pages[1]->setContentOffset(c.pageOffset);
        pageDelegates[1]->take();
        pagerDelegate->take();
        synthesizer->swipe(c.from, c.to);
        settle();
        EXPECT_EQ(pager->contentOffset(), Point(300 * c.pagerPage, 0));
        EXPECT_EQ(pagerDelegate->count("willBeginDragging"), c.pageDrags ? 0u : 1u);
        EXPECT_EQ(pageDelegates[1]->count("willBeginDragging"), c.pageDrags ? 1u : 0u);
        // When the pager takes the swipe, the page's offset must be left exactly as it was.
        if (!c.pageDrags) {
            EXPECT_EQ(pages[1]->contentOffset(), c.pageOffset) << "the page stays as it was";
        }
    }
}

TEST_F(ScrollViewTest, AtItsEdgeWithNoEnclosingScrollViewADragStillBounces)
{
    scrollView->setZoomScale(2);
    // Offset (300, 200) is the right edge of 600 x 800 content in 300 x 400, and no enclosing
    // scroll view can take the drag.
    scrollView->setContentOffset({ 300, 200 });
    delegate->take();
    synthesizer->pan({ 250, 200 }, { 150, 200 }, 500ms, 10);
    // One millisecond short of the pan's end the finger is still down, so the offset must be past
    // 300; after settling it must be back at the edge.
    m_clock->advance(500ms - 1ms);
    EXPECT_EQ(delegate->count("willBeginDragging"), 1u);
    EXPECT_GT(scrollView->contentOffset().x, 300) << "pulled past the edge";
    settle();
    EXPECT_EQ(scrollView->contentOffset(), Point(300, 200)) << "and back on release";
}
