/*
 * Checks how a stack view sizes and places its arranged subviews. It covers equal shares after
 * spacing, insertion at an index, removal from the arrangement, intrinsic sizes under centre and
 * fill alignment, and bounds set by frame or by constraints. The fixture puts a 300 × 50 stack
 * into a 1000 × 1000 root. arrange() hands the stack fresh plain views, and frames() lays out the
 * whole root before reading frames, so every expectation sees a finished layout pass.
 */
#include "UITestSupport.h"

#include "platform/graphics/Image.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/StackView.h"

#include <cairo.h>

using namespace uitest;

namespace {

using Views = std::vector<std::shared_ptr<View>>;

// A stack placed by its frame inside a root view.
class StackTest : public UITest {
protected:
    StackTest() { root->addSubview(stack); }

    // Views are appended in order, so index i of the result is position i in the arrangement until
    // a test reorders it.
    Views arrange(size_t count)
    {
        Views views;
        for (size_t i = 0; i < count; ++i) {
            views.push_back(std::make_shared<View>());
            stack->addArrangedSubview(views.back());
        }
        return views;
    }

    std::vector<Rect> frames(const Views& views)
    {
        // Layout runs from the root first, so the frames reflect every change made since the last
        // pass, including a new frame or new constraints on the stack.
        root->layoutIfNeeded();
        std::vector<Rect> result;
        for (auto& view : views)
            result.push_back(view->frame());
        return result;
    }

    // The root is large enough that nothing is clipped; the stack's 300 × 50 gives the default
    // expectations, e.g. 150 wide each for two equal views.
    std::shared_ptr<View> root { std::make_shared<View>(Rect(0, 0, 1000, 1000)) };
    std::shared_ptr<StackView> stack { std::make_shared<StackView>(Rect(10, 20, 300, 50)) };
};

}

TEST_F(StackTest, FillEquallySharesTheLengthAfterSpacing)
{
    struct Case {
        StackView::Axis axis;
        double spacing;
        Size size;
        size_t count;
        std::vector<Rect> expected;
    } cases[] = {
        { StackView::Axis::Horizontal, 0, { 300, 50 }, 3, { { 0, 0, 100, 50 }, { 100, 0, 100, 50 }, { 200, 0, 100, 50 } } },
        { StackView::Axis::Horizontal, 10, { 320, 50 }, 3, { { 0, 0, 100, 50 }, { 110, 0, 100, 50 }, { 220, 0, 100, 50 } } },
        { StackView::Axis::Vertical, 5, { 40, 205 }, 2, { { 0, 0, 40, 100 }, { 0, 105, 40, 100 } } },
        { StackView::Axis::Horizontal, 0, { 300, 50 }, 1, { { 0, 0, 300, 50 } } },
    };
    for (auto& c : cases) {
        // Each case builds a fresh stack with the case's size and removes it at the end, so cases
        // never share arranged views.
        stack = std::make_shared<StackView>(Rect({ 10, 20 }, c.size));
        root->addSubview(stack);
        stack->setAxis(c.axis);
        stack->setSpacing(c.spacing);
        stack->setDistribution(StackView::Distribution::FillEqually);
        auto views = arrange(c.count);
        // Worked: 320 wide, spacing 10, three views: (320 − 2 × 10) / 3 = 100 each, at x 0, 110
        // and 220; vertically, (205 − 5) / 2 = 100 with the second at y 105.
        EXPECT_EQ(frames(views), c.expected) << c.count << " views, spacing " << c.spacing;
        // Arranging a view switches it over to constraint-based layout.
        for (auto& view : views)
            EXPECT_FALSE(view->translatesAutoresizingMaskIntoConstraints());
        stack->removeFromSuperview();
    }
}

TEST_F(StackTest, ASpacerInsertedAtAnIndexTakesTheMissingPagesPlace)
{
    stack->setFrame({ 0, 0, 400, 300 });
    stack->setDistribution(StackView::Distribution::FillEqually);
    struct Case {
        size_t pages;
        size_t spacerIndex;
        size_t spacerPosition;
    } cases[] = {
        { 1, 0, 0 }, // the front page: shown on the right half
        { 1, 1, 1 }, // a lone last page: on the left half
        { 0, 0, 0 }, // no pages: only the spacer
        { 1, 7, 1 }, // past the end appends
    };
    // The fixture's stack is reused across cases, and each case empties it at its end, so the next
    // starts from no arranged views.
    for (auto& c : cases) {
        auto pages = arrange(c.pages);
        auto spacer = std::make_shared<View>();
        stack->insertArrangedSubview(spacer, c.spacerIndex);
        ASSERT_EQ(stack->arrangedSubviews().size(), c.pages + 1);
        EXPECT_EQ(stack->arrangedSubviews()[c.spacerPosition], spacer);
        EXPECT_EQ(spacer->superview(), stack);
        // No spacing, so each slot is an equal share: one page plus the spacer gives 200 each, and
        // a spacer at position 1 sits at x 200.
        double width = 400.0 / (c.pages + 1);
        EXPECT_EQ(frames({ spacer }).front(), Rect(width * c.spacerPosition, 0, width, 300));
        for (auto& page : pages)
            EXPECT_EQ(page->frame().width, width);
        // A copy is walked because removing a view from its superview also drops it from the
        // arrangement, as the checks below confirm.
        auto arranged = stack->arrangedSubviews();
        for (auto& view : arranged)
            view->removeFromSuperview();
        EXPECT_TRUE(stack->arrangedSubviews().empty());
        EXPECT_TRUE(stack->subviews().empty());
        EXPECT_TRUE(stack->constraints().empty()) << "the arrangement leaves with its views";
    }
}

TEST_F(StackTest, RemovingFromTheArrangementKeepsTheSubview)
{
    stack->setDistribution(StackView::Distribution::FillEqually);
    auto views = arrange(3);
    root->layoutIfNeeded();
    // Recorded after layout so it can be compared later: the removed view keeps this frame while
    // the remaining two split 300 into 150 each.
    Rect before = views[1]->frame();
    stack->removeArrangedSubview(*views[1]);
    EXPECT_EQ(views[1]->superview(), stack) << "still a subview, as on the platform";
    EXPECT_EQ(stack->arrangedSubviews(), (Views { views[0], views[2] }));
    EXPECT_EQ(frames(views), (std::vector<Rect> { { 0, 0, 150, 50 }, before, { 150, 0, 150, 50 } }));

    // Re-inserting an arranged view moves it.
    stack->insertArrangedSubview(views[2], 0);
    EXPECT_EQ(stack->arrangedSubviews(), (Views { views[2], views[0] }));
    EXPECT_EQ(frames({ views[2] }).front(), Rect(0, 0, 150, 50));

    // A view arranged in another stack moves over.
    auto other = std::make_shared<StackView>(Rect(0, 100, 100, 10));
    root->addSubview(other);
    other->addArrangedSubview(views[0]);
    EXPECT_EQ(stack->arrangedSubviews(), (Views { views[2] }));
    EXPECT_EQ(frames({ views[2], views[0] }), (std::vector<Rect> { { 0, 0, 300, 50 }, { 0, 0, 100, 10 } }));
}

TEST_F(StackTest, CentreAlignmentAndFillUseIntrinsicSizes)
{
    // A 50 × 20 image at scale 1 gives the image view that intrinsic size; the filler has a frame
    // height of 30 and no width.
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 50, 20);
    auto icon = std::make_shared<ImageView>(std::make_shared<platform::graphics::Image>(surface, 1.0));
    auto filler = std::make_shared<View>(Rect(0, 0, 0, 30));
    stack->setFrame({ 0, 0, 300, 100 });
    stack->setAlignment(StackView::Alignment::Center);
    stack->setSpacing(10);
    stack->addArrangedSubview(icon);
    stack->addArrangedSubview(filler);
    // Centre, horizontal: icon y = (100 − 20) / 2 = 40; filler starts at 50 + 10 = 60, width 300 −
    // 60 = 240, y = (100 − 30) / 2 = 35.
    EXPECT_EQ(frames({ icon, filler }), (std::vector<Rect> { { 0, 40, 50, 20 }, { 60, 35, 240, 30 } }))
        << "the image view keeps its size; the view without one takes the rest and keeps its height";

    stack->setAxis(StackView::Axis::Vertical);
    stack->setAlignment(StackView::Alignment::Fill);
    // Vertical fill: both widths become 300; the icon keeps height 20, the filler starts at 20 +
    // 10 = 30 and takes the remaining 70.
    EXPECT_EQ(frames({ icon, filler }), (std::vector<Rect> { { 0, 0, 300, 20 }, { 0, 30, 300, 70 } }));
}

TEST_F(StackTest, AStackPlacedByConstraintsOrFrameLaysOutFromItsBounds)
{
    stack->setDistribution(StackView::Distribution::FillEqually);
    auto views = arrange(2);
    EXPECT_EQ(frames(views), (std::vector<Rect> { { 0, 0, 150, 50 }, { 150, 0, 150, 50 } }));
    stack->setFrame({ 0, 0, 100, 60 });
    // Changing only the frame re-lays out the arrangement: 100 / 2 = 50 each, at the full height
    // of 60.
    EXPECT_EQ(frames(views), (std::vector<Rect> { { 0, 0, 50, 60 }, { 50, 0, 50, 60 } }));

    // Turned off so the stack's position and size come from the constraints below rather than from
    // its frame.
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    LayoutConstraint::activate({ stack->leftAnchor().equalTo(root->leftAnchor(), 5), stack->topAnchor().equalTo(root->topAnchor(), 5),
        stack->widthAnchor().equalTo(root->widthAnchor(), 0.5, 0), stack->heightAnchor().equalToConstant(20) });
    // Width is half of the 1000-wide root, i.e. 500, so each of the two views gets 250; the height
    // is the constant 20, at offset (5, 5).
    EXPECT_EQ(frames({ stack, views[0], views[1] }), (std::vector<Rect> { { 5, 5, 500, 20 }, { 0, 0, 250, 20 }, { 250, 0, 250, 20 } }));
}
