/*
 * Tests the constraint layout engine on a reader page cell and on a single page. The cell is a
 * scroll view holding a content view, which holds a stack row of two pages, with placeholder and
 * overlay image views tied to those pages. Further tests cover priorities, unsatisfiable sets,
 * checks made at activation and views placed by frames. pngImage encodes a solid surface to PNG
 * and decodes it back with Image::fromData, and pin returns the four edge equalities between two
 * views without activating them. ScrollingContainer records the content size the engine resolves
 * from constraints that reach its edges. CellTreeTest builds the tree in its constructor, and
 * setSizeFactors swaps the pair of size constraints; PageTest places a fixed 200 x 300 page at
 * (100, 50).
 */
#include "UITestSupport.h"

#include "platform/core/Log.h"
#include "platform/graphics/Image.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/StackView.h"

#include <cairo.h>

using namespace uitest;
using platform::graphics::Image;

namespace {

using Constraints = std::vector<std::shared_ptr<LayoutConstraint>>;

// A solid image of the given pixel size, decoded from PNG data as images from files are.
std::shared_ptr<Image> pngImage(int pixelWidth, int pixelHeight, double scale)
{
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelWidth, pixelHeight);
    auto* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0.5, 1);
    // One flat colour fills the whole surface; only its pixel size matters to these tests.
    cairo_paint(cr);
    cairo_destroy(cr);
    std::vector<uint8_t> png;
    // The callback has no captures, so it converts to cairo's C function pointer; the vector
    // arrives through the closure argument.
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned length) {
            auto* out = static_cast<std::vector<uint8_t>*>(closure);
            out->insert(out->end(), data, data + length);
            // Returning success lets cairo keep writing chunks until the PNG is complete.
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    // The surface can go once encoded, since only the PNG bytes are used from here on.
    cairo_surface_destroy(surface);
    // The scale turns pixels into points: 40 x 20 pixels at scale 2 give 20 x 10 points.
    return Image::fromData(png, scale);
}

Constraints pin(View& view, View& to)
{
    // Constant-free equalities on all four edges; the caller activates them.
    return { view.leftAnchor().equalTo(to.leftAnchor()), view.rightAnchor().equalTo(to.rightAnchor()),
        view.topAnchor().equalTo(to.topAnchor()), view.bottomAnchor().equalTo(to.bottomAnchor()) };
}

// A stand-in for a scroll view: constraints from its content to its edges size the content.
class ScrollingContainer : public View {
public:
    Size contentSize;
    int contentSizeReports { 0 };

protected:
    bool edgesBoundContent() const override { return true; }
    // The engine passes the size it resolved from the content's constraints to the edges.
    void didResolveContentSize(Size size) override
    {
        contentSize = size;
        ++contentSizeReports;
    }
};

// The reader's page cell:
//   cell (400 x 300, placed by its frame)
//     scroll       pinned to the cell
//       content    pinned to the scroll view (so its size is the content size)
//         row      pinned to the content; width = scroll width x fw, height = scroll height x fh
//           two pages, fill-equally
class CellTreeTest : public UITest {
protected:
    CellTreeTest()
    {
        // The views are joined into one tree before any activation, since activating needs a
        // common ancestor.
        cell->addSubview(scroll);
        scroll->addSubview(content);
        content->addSubview(row);
        // FillEqually gives each page half the row's width and its full height.
        row->setDistribution(StackView::Distribution::FillEqually);
        row->addArrangedSubview(left);
        row->addArrangedSubview(right);
        LayoutConstraint::activate(pin(*scroll, *cell));
        LayoutConstraint::activate(pin(*content, *scroll));
        LayoutConstraint::activate(pin(*row, *content));
        // The starting pair makes the row exactly the scroll view's size.
        setSizeFactors(1, 1);
    }

    // The old pair is deactivated before the new one is activated, so the two never conflict; on
    // the first call sizePair is empty.
    void setSizeFactors(double fw, double fh)
    {
        LayoutConstraint::deactivate(sizePair);
        // Multiplier fw with constant 0: row width = scroll width x fw, and likewise the height
        // with fh.
        sizePair = { row->widthAnchor().equalTo(scroll->widthAnchor(), fw, 0), row->heightAnchor().equalTo(scroll->heightAnchor(), fh, 0) };
        LayoutConstraint::activate(sizePair);
    }

    // Only the cell is placed by its frame; every view below it is placed by constraints.
    std::shared_ptr<View> cell { std::make_shared<View>(Rect(0, 0, 400, 300)) };
    std::shared_ptr<ScrollingContainer> scroll { makeViewForConstraints<ScrollingContainer>() };
    std::shared_ptr<View> content { makeViewForConstraints<View>() };
    std::shared_ptr<StackView> row { makeViewForConstraints<StackView>() };
    std::shared_ptr<View> left { makeViewForConstraints<View>() };
    std::shared_ptr<View> right { makeViewForConstraints<View>() };
    Constraints sizePair;
};

}

TEST_F(CellTreeTest, TheRowIsTheContentAndScalesWithTheScrollView)
{
    struct Case {
        double fw;
        double fh;
    } cases[] = { { 1, 1 }, { 1, 2.5 }, { 1.5, 1 } };
    for (auto& c : cases) {
        setSizeFactors(c.fw, c.fh);
        cell->layoutIfNeeded();
        SCOPED_TRACE(testing::Message() << c.fw << " x " << c.fh);
        // For 1.5 x 1, the row is 600 x 300 and each page 300 x 300.
        double width = 400 * c.fw;
        double height = 300 * c.fh;
        EXPECT_EQ(cell->frame(), Rect(0, 0, 400, 300)) << "placed by its frame: untouched";
        EXPECT_EQ(scroll->frame(), Rect(0, 0, 400, 300));
        EXPECT_EQ(content->frame(), Rect(0, 0, width, height));
        EXPECT_EQ(scroll->contentSize, Size(width, height));
        EXPECT_EQ(row->frame(), Rect(0, 0, width, height));
        EXPECT_EQ(left->frame(), Rect(0, 0, width / 2, height));
        EXPECT_EQ(right->frame(), Rect(width / 2, 0, width / 2, height));
    }
}

TEST_F(CellTreeTest, ReplacingTheSizePairLeavesNoTraceOfTheOldOne)
{
    // The old pair makes the content 800 x 600 before it is replaced.
    setSizeFactors(2, 2);
    cell->layoutIfNeeded();
    auto old = sizePair;
    setSizeFactors(1, 1.25);
    for (auto& constraint : old) {
        EXPECT_FALSE(constraint->isActive());
        // The old constraints are checked in every view that might hold one, not only their
        // holder.
        for (View* holder : std::initializer_list<View*> { cell.get(), scroll.get(), content.get(), row.get() })
            EXPECT_EQ(std::count(holder->constraints().begin(), holder->constraints().end(), constraint), 0);
    }
    EXPECT_TRUE(sizePair[0]->isActive());
    // The row sits inside the scroll view, so the scroll view is the nearest ancestor of both
    // ends.
    EXPECT_EQ(std::count(scroll->constraints().begin(), scroll->constraints().end(), sizePair[0]), 1) << "held by the nearest common ancestor";
    EXPECT_TRUE(cell->needsLayout()) << "the scroll view is one of the views; its superview places it";
    cell->layoutIfNeeded();
    // 300 x 1.25 = 375; the width stays 400 x 1.
    EXPECT_EQ(row->frame(), Rect(0, 0, 400, 375));
    EXPECT_EQ(scroll->contentSize, Size(400, 375));
}

TEST_F(CellTreeTest, ScrollingAndResizingKeepTheTreeConsistent)
{
    setSizeFactors(1, 2);
    cell->layoutIfNeeded();
    // Moving the bounds origin to y = 150 scrolls down by half the 300-point view.
    scroll->setBounds({ 0, 150, 400, 300 }); // scrolled down
    content->setNeedsLayout();
    scroll->setNeedsLayout();
    cell->layoutIfNeeded();
    // Layout places content by its frame in the scroll view's coordinates, so scrolling does not
    // move it.
    EXPECT_EQ(content->frame(), Rect(0, 0, 400, 600)) << "content stays at the content's origin while scrolled";

    // A new cell frame flows down the chain: the row becomes 300 x (500 x 2) and the right page
    // starts at 150.
    cell->setFrame({ 0, 0, 300, 500 });
    cell->layoutIfNeeded();
    EXPECT_EQ(scroll->frame(), Rect(0, 0, 300, 500));
    EXPECT_EQ(row->frame(), Rect(0, 0, 300, 1000));
    EXPECT_EQ(right->frame(), Rect(150, 0, 150, 1000));
}

TEST_F(CellTreeTest, PlaceholdersFollowTheirPageViews)
{
    // Beneath the row, as the cell inserts its placeholders.
    auto spine = makeViewForConstraints<ImageView>(pngImage(100, 200, 1));
    spine->setContentMode(ContentMode::ScaleAspectFit);
    content->insertSubview(spine, 0);
    // The left page of a spread hugs the spine: its right edge.
    LayoutConstraint::activate({ spine->topAnchor().equalTo(left->topAnchor()), spine->bottomAnchor().equalTo(left->bottomAnchor()),
        spine->widthAnchor().equalTo(spine->heightAnchor(), 0.5, 0), spine->rightAnchor().equalTo(left->rightAnchor()) });
    // The left-edge bound holds at first, since 50 >= 0.
    auto spineBound = spine->leftAnchor().greaterThanOrEqualTo(left->leftAnchor());
    spineBound->setActive(true);
    auto mirrored = makeViewForConstraints<ImageView>(pngImage(100, 200, 1));
    content->insertSubview(mirrored, 0);
    // The mirrored placeholder starts at the right page's left edge, 200, and may not pass its
    // right edge, 400.
    LayoutConstraint::activate({ mirrored->topAnchor().equalTo(right->topAnchor()), mirrored->bottomAnchor().equalTo(right->bottomAnchor()),
        mirrored->widthAnchor().equalTo(mirrored->heightAnchor(), 0.5, 0), mirrored->leftAnchor().equalTo(right->leftAnchor()),
        mirrored->rightAnchor().lessThanOrEqualTo(right->rightAnchor()) });
    // Edge-equal: the image's own aspect ratio is only a preference.
    auto fitted = makeViewForConstraints<ImageView>(pngImage(50, 50, 1));
    fitted->setContentMode(ContentMode::ScaleAspectFit);
    content->insertSubview(fitted, 0);
    // Pinned edges override the square image's aspect preference, so it takes the page's full 200
    // x 300.
    LayoutConstraint::activate(pin(*fitted, *right));

    cell->layoutIfNeeded();
    // Each page is 200 x 300; the images are 150 x 300 against the spine at x = 200.
    EXPECT_EQ(spine->frame(), Rect(50, 0, 150, 300));
    EXPECT_EQ(mirrored->frame(), Rect(200, 0, 150, 300));
    EXPECT_EQ(fitted->frame(), Rect(200, 0, 200, 300));

    // Zoomed-out content twice as tall: the placeholders follow through the stack.
    platform::core::setLogToStderr(false);
    platform::core::LogCapture log;
    // Pages become 200 x 600, so the spine's width rises to 300; keeping its right edge at 200
    // puts its left at -100, breaking the bound.
    setSizeFactors(1, 2);
    cell->layoutIfNeeded();
    platform::core::setLogToStderr(true);
    EXPECT_TRUE(log.contains("breaking " + spineBound->description()));
    EXPECT_EQ(spine->frame(), Rect(-100, 0, 300, 600)) << "too wide for its slot: the bound (left >=) yields";
    // The mirrored placeholder widens to 300 too, reaching 500 past the right page's edge at 400.
    EXPECT_EQ(mirrored->frame(), Rect(200, 0, 300, 600));
    EXPECT_EQ(fitted->frame(), Rect(200, 0, 200, 600));
}

TEST_F(CellTreeTest, RemovingAPageDeactivatesWhatReachedIntoIt)
{
    auto placeholder = makeViewForConstraints<ImageView>();
    content->insertSubview(placeholder, 0);
    // These constraints run from a view outside the page into the page.
    auto toPage = pin(*placeholder, *left);
    LayoutConstraint::activate(toPage);
    auto overlay = makeViewForConstraints<ImageView>(pngImage(40, 20, 2));
    left->addSubview(overlay);
    // These both stay inside the page, from the overlay to its own superview.
    Constraints insidePage { overlay->topAnchor().equalTo(left->topAnchor(), 5), overlay->leftAnchor().equalTo(left->leftAnchor(), 7) };
    LayoutConstraint::activate(insidePage);
    cell->layoutIfNeeded();
    EXPECT_EQ(placeholder->frame(), left->frame());

    // Removing the page deactivates the constraints that cross out of it and drops it from the
    // row's arranged subviews.
    left->removeFromSuperview();
    for (auto& constraint : toPage)
        EXPECT_FALSE(constraint->isActive());
    for (auto& constraint : insidePage)
        EXPECT_TRUE(constraint->isActive()) << "held inside the removed subtree";
    EXPECT_EQ(row->arrangedSubviews(), std::vector<std::shared_ptr<View>> { right });
    // The remaining page takes the whole row, 400 x 300.
    cell->layoutIfNeeded();
    EXPECT_EQ(right->frame(), Rect(0, 0, 400, 300));
    // Nothing constrains the placeholder any more, so it keeps the frame from the last layout.
    EXPECT_EQ(placeholder->frame(), Rect(0, 0, 200, 300)) << "left open: keeps its frame";
}

namespace {

// A page view of 200 x 300 at (100, 50) in a 400 x 400 container.
class PageTest : public UITest {
protected:
    // The page's centre is at (100 + 100, 50 + 150) = (200, 200), where the placeholders are
    // centred.
    PageTest()
    {
        container->addSubview(page);
        LayoutConstraint::activate({ page->leftAnchor().equalTo(container->leftAnchor(), 100), page->topAnchor().equalTo(container->topAnchor(), 50),
            page->widthAnchor().equalToConstant(200), page->heightAnchor().equalToConstant(300) });
    }

    std::shared_ptr<View> container { std::make_shared<View>(Rect(0, 0, 400, 400)) };
    std::shared_ptr<View> page { makeViewForConstraints<View>() };
};

}

TEST_F(PageTest, ACentredPlaceholderShowsAtItsSizeAndShrinksToFit)
{
    struct Case {
        int width; // of the image, in points
        int height;
        ContentMode mode;
        Size expected;
    } cases[] = {
        { 100, 50, ContentMode::ScaleAspectFit, { 100, 50 } },
        { 200, 300, ContentMode::ScaleAspectFit, { 200, 300 } },
        { 400, 300, ContentMode::ScaleAspectFit, { 200, 150 } }, // both too large
        { 1000, 3000, ContentMode::ScaleAspectFit, { 100, 300 } },
        { 300, 100, ContentMode::ScaleAspectFit, { 200, 200.0 / 3 } }, // only too wide
        { 400, 300, ContentMode::ScaleToFill, { 200, 300 } }, // no aspect preference
        { 100, 500, ContentMode::Center, { 100, 300 } },
    };
    for (auto& c : cases) {
        // Few pixels, large points.
        auto placeholder = makeViewForConstraints<ImageView>(pngImage(c.width / 10, c.height / 10, 0.1));
        placeholder->setContentMode(c.mode);
        // Index 0 puts the placeholder beneath the page, as the cell does.
        container->insertSubview(placeholder, 0);
        LayoutConstraint::activate({ placeholder->centerXAnchor().equalTo(page->centerXAnchor()), placeholder->centerYAnchor().equalTo(page->centerYAnchor()),
            placeholder->widthAnchor().lessThanOrEqualTo(page->widthAnchor()), placeholder->heightAnchor().lessThanOrEqualTo(page->heightAnchor()) });
        container->layoutIfNeeded();
        Rect frame = placeholder->frame();
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        EXPECT_NEAR(frame.width, c.expected.width, 1e-6);
        EXPECT_NEAR(frame.height, c.expected.height, 1e-6);
        EXPECT_NEAR(frame.center().x, 200, 1e-6);
        EXPECT_NEAR(frame.center().y, 200, 1e-6);
        // Removing the placeholder deactivates its constraints to the page, so no case leaves
        // constraints behind for the next one.
        placeholder->removeFromSuperview();
    }
}

TEST_F(PageTest, OverlaysSitAtConstantsFromThePageWithTheirImageSize)
{
    // Anchor (50, 100) in the page; the 40 x 20 pixel image at scale 2 is 20 x 10 points.
    struct Case {
        double alignX;
        double alignY;
        Rect expected; // in the page
    } cases[] = {
        { 0.5, 0.5, { 40, 95, 20, 10 } },
        { 0, 0, { 50, 100, 20, 10 } },
        { 1, 1, { 30, 90, 20, 10 } },
    };
    Point anchor { 50, 100 };
    for (auto& c : cases) {
        auto overlay = makeViewForConstraints<ImageView>();
        overlay->setImage(pngImage(40, 20, 2));
        page->addSubview(overlay);
        Size size = overlay->intrinsicContentSize();
        // Constants come from the anchor, offset by a fraction of the size; alignX 1 gives left =
        // 50 - 20 = 30 and top = 100 - 10 = 90.
        LayoutConstraint::activate({ overlay->topAnchor().equalTo(page->topAnchor(), anchor.y - size.height * c.alignY),
            overlay->leftAnchor().equalTo(page->leftAnchor(), anchor.x - size.width * c.alignX) });
        container->layoutIfNeeded();
        EXPECT_EQ(overlay->frame(), c.expected);
        overlay->removeFromSuperview();
    }

    // Three bytes that are not PNG data give no image, so the view has no intrinsic size.
    auto missing = makeViewForConstraints<ImageView>(Image::fromData(std::vector<uint8_t> { 1, 2, 3 }, 2));
    page->addSubview(missing);
    LayoutConstraint::activate({ missing->topAnchor().equalTo(page->topAnchor(), 30), missing->leftAnchor().equalTo(page->leftAnchor(), 40) });
    container->layoutIfNeeded();
    EXPECT_EQ(missing->frame(), Rect(40, 30, 0, 0)) << "an image view without an image has no size";
}

TEST_F(PageTest, LayoutSetsBoundsAndCentreSoATransformSurvives)
{
    // The transform is set before layout; layout must keep it.
    page->setTransform(platform::graphics::AffineTransform::makeScale(2, 2));
    container->layoutIfNeeded();
    EXPECT_EQ(page->bounds().size(), Size(200, 300));
    EXPECT_EQ(page->center(), Point(200, 200));
    EXPECT_EQ(page->transform(), platform::graphics::AffineTransform::makeScale(2, 2));
    // Bounds 200 x 300 scaled by 2 is 400 x 600, centred at (200, 200), so the frame starts at (0,
    // -100).
    EXPECT_EQ(page->frame(), Rect(0, -100, 400, 600));
}

TEST_F(PageTest, HigherPrioritiesWinOverAnyNumberOfLowerOnes)
{
    auto box = makeViewForConstraints<View>();
    container->addSubview(box);
    LayoutConstraint::activate({ box->leftAnchor().equalTo(container->leftAnchor()), box->topAnchor().equalTo(container->topAnchor()),
        box->heightAnchor().equalToConstant(10) });
    Constraints preferences;
    // Three weak equalities on the width; none can win alone.
    for (double width : { 30, 40, 50 }) {
        preferences.push_back(box->widthAnchor().equalToConstant(width));
        preferences.back()->setPriority(kLayoutPriorityDefaultLow);
    }
    auto strong = box->widthAnchor().lessThanOrEqualToConstant(20);
    strong->setPriority(kLayoutPriorityDefaultHigh);
    preferences.push_back(strong);
    LayoutConstraint::activate(preferences);
    container->layoutIfNeeded();
    // The one high-priority bound outweighs all the low ones together, so the width is 20.
    EXPECT_EQ(box->frame(), Rect(0, 0, 20, 10));

    strong->setActive(false);
    container->layoutIfNeeded();
    // At 40 the total error is 10 + 0 + 10 = 20; at 30 or 50 it would be 30.
    EXPECT_EQ(box->frame().width, 40) << "the median of equal preferences: least total error";
}

TEST_F(PageTest, UnsatisfiableConstraintsBreakTheLatestAndAreLoggedOnce)
{
    platform::core::setLogToStderr(false);
    platform::core::LogCapture log;
    auto box = makeViewForConstraints<View>();
    container->addSubview(box);
    auto first = box->widthAnchor().equalToConstant(100);
    auto second = box->widthAnchor().equalToConstant(200);
    // Twice the page's 200 is 400, which conflicts with both equalities.
    auto third = box->widthAnchor().greaterThanOrEqualTo(page->widthAnchor(), 2, 0);
    // A cycle of edges that cannot close.
    Constraints cycle { box->leftAnchor().equalTo(page->rightAnchor(), 10), page->leftAnchor().equalTo(box->rightAnchor(), 10) };
    LayoutConstraint::activate({ box->topAnchor().equalTo(container->topAnchor()), box->heightAnchor().equalToConstant(10), first, second, third });
    LayoutConstraint::activate(cycle);
    // Three layout passes check that each broken constraint is logged once, not once per pass.
    for (int pass = 0; pass < 3; ++pass) {
        container->setNeedsLayout();
        container->layoutIfNeeded();
    }
    platform::core::setLogToStderr(true);
    // The inequality breaks first and then the later equality, leaving the first equality's 100.
    EXPECT_EQ(box->frame().width, 100) << "the bound gives way first, then the later equality";
    // The page's fixture constraints came first, so the cycle breaks on the box's side and the
    // page stays put.
    EXPECT_EQ(page->frame(), Rect(100, 50, 200, 300)) << "activated before the box's constraints";
    size_t broken = 0;
    for (auto& line : log.lines())
        broken += line.find("Unable to simultaneously satisfy constraints") != std::string::npos;
    EXPECT_EQ(broken, 3u) << "second, third and the cycle's later one; once each";
    EXPECT_TRUE(log.contains(cycle[1]->description()));
    EXPECT_TRUE(log.contains(second->description()));
    EXPECT_TRUE(log.contains(third->description()));
}

TEST_F(PageTest, ActivationNeedsACommonAncestorAndSaneAttributes)
{
    platform::core::setLogToStderr(false);
    platform::core::LogCapture log;
    auto stranger = std::make_shared<View>(Rect(0, 0, 10, 10));
    // The stranger is in no tree with the page, so no view can hold this constraint.
    auto across = stranger->widthAnchor().equalTo(page->widthAnchor());
    across->setActive(true);
    EXPECT_FALSE(across->isActive());
    EXPECT_TRUE(log.contains("no common ancestor"));
    // Left against Top mixes axes and is refused.
    EXPECT_EQ(LayoutConstraint::create(page, LayoutAttribute::Left, LayoutRelation::Equal, container, LayoutAttribute::Top), nullptr);
    // A size against a position is refused as well.
    EXPECT_EQ(LayoutConstraint::create(page, LayoutAttribute::Width, LayoutRelation::Equal, container, LayoutAttribute::CenterX), nullptr);
    // A position tied to a constant with no second item is refused.
    EXPECT_EQ(LayoutConstraint::create(page, LayoutAttribute::Left, LayoutRelation::Equal, nullptr, LayoutAttribute::NotAnAttribute, 1, 5), nullptr);
    // Numbers from a script that would only overflow.
    EXPECT_EQ(page->widthAnchor().equalToConstant(std::nan("")), nullptr);
    EXPECT_EQ(page->widthAnchor().equalTo(container->widthAnchor(), 1e308, 0), nullptr);
    EXPECT_EQ(page->leftAnchor().equalTo(container->leftAnchor(), -1e30), nullptr);
    EXPECT_TRUE(log.contains("between -1e+07 and 1e+07"));
    auto movable = page->widthAnchor().equalToConstant(10);
    // An infinite constant is refused and the old constant, 10, stays.
    movable->setConstant(INFINITY);
    EXPECT_EQ(movable->constant(), 10);
    platform::core::setLogToStderr(true);
    // A width-to-height ratio on one view is allowed; create makes it without activating it, so
    // the page holds no copy.
    auto aspect = LayoutConstraint::create(page, LayoutAttribute::Width, LayoutRelation::Equal, page, LayoutAttribute::Height, 0.5, 0);
    ASSERT_NE(aspect, nullptr);
    EXPECT_EQ(std::count(page->constraints().begin(), page->constraints().end(), aspect), 0);
}

TEST_F(PageTest, ViewsPlacedByFramesStayWhereTheyAreSet)
{
    // A view made with a frame keeps it; constraints can read it but never move it.
    auto framed = std::make_shared<View>(Rect(5, 6, 70, 80));
    container->addSubview(framed);
    auto follower = makeViewForConstraints<View>();
    container->addSubview(follower);
    LayoutConstraint::activate({ follower->leftAnchor().equalTo(framed->rightAnchor()), follower->topAnchor().equalTo(framed->topAnchor()),
        follower->widthAnchor().equalTo(framed->widthAnchor()), follower->heightAnchor().equalToConstant(10),
        // Would move the framed view if it were placed by constraints.
        framed->leftAnchor().equalTo(container->leftAnchor(), 50) });
    container->layoutIfNeeded();
    EXPECT_EQ(framed->frame(), Rect(5, 6, 70, 80));
    // The follower starts at the framed view's right edge, 5 + 70 = 75, and copies its top, 6, and
    // width, 70.
    EXPECT_EQ(follower->frame(), Rect(75, 6, 70, 10));
}
