/*
 * Checks how an affine transform on a view changes its frame, coordinate conversion, hit testing,
 * touch locations and rendering. The fixture builds one fixed tree in which middle is transformed
 * about its centre (150, 150) and each test sets a transform on it, so expected values can be
 * traced by hand: take the point's offset from middle's centre, apply the transform, then add the
 * centre back.
 */
#include "UITestSupport.h"

#include "platform/ui/Renderer.h"
#include "platform/ui/Touch.h"

#include <cmath>

using namespace uitest;
using platform::graphics::AffineTransform;

namespace {

// Transformed coordinates are floating point, so the near() helpers compare within this tolerance
// instead of testing for exact equality.
constexpr double kTolerance = 1e-9;

// The geometry types live in platform::graphics, where a stream operator would be found.
std::string describe(Point p) { return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")"; }
std::string describe(const Rect& r) { return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) + ", " + std::to_string(r.height) + ")"; }

::testing::AssertionResult near(Point actual, Point expected)
{
    // Each coordinate is compared on its own, and the failure message shows both values in full.
    if (std::abs(actual.x - expected.x) > kTolerance || std::abs(actual.y - expected.y) > kTolerance)
        return ::testing::AssertionFailure() << "got " << describe(actual) << " expected " << describe(expected);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult near(const Rect& actual, const Rect& expected)
{
    if (!near(actual.origin(), expected.origin()) || std::abs(actual.width - expected.width) > kTolerance
        || std::abs(actual.height - expected.height) > kTolerance)
        return ::testing::AssertionFailure() << "got " << describe(actual) << " expected " << describe(expected);
    return ::testing::AssertionSuccess();
}

// Maps (x, y) to (-y, x), a quarter turn of the plane.
AffineTransform quarterTurn() { return { 0, 1, -1, 0, 0, 0 }; }

std::shared_ptr<View> box(Rect frame, std::optional<Color> color = std::nullopt)
{
    auto view = std::make_shared<View>(frame);
    view->setBackgroundColor(color);
    return view;
}

// root (0, 0, 400, 400) > middle (100, 100, 100, 100), transformed about its centre (150, 150)
//                                  > inner (10, 20, 30, 40)
//                       > other (300, 0, 100, 100), bounds origin (0, 50)
class TransformTest : public UITest {
protected:
    // other's bounds origin is moved to (0, 50), so converting into it from root subtracts 300
    // from x and adds 50 to y.
    TransformTest()
    {
        root->addSubview(middle);
        middle->addSubview(inner);
        root->addSubview(other);
        other->setBounds({ 0, 50, 100, 100 });
    }

    std::shared_ptr<View> root { box({ 0, 0, 400, 400 }) };
    std::shared_ptr<View> middle { box({ 100, 100, 100, 100 }) };
    std::shared_ptr<View> inner { box({ 10, 20, 30, 40 }) };
    std::shared_ptr<View> other { box({ 300, 0, 100, 100 }) };
};

}

// A transform changes the frame but not the bounds or the centre. For example, scale(0.5, 2) on
// the 100x100 square gives a width of 50 and a height of 200 around (150, 150), so x is 125 and y
// is 50. The quarter turn leaves a square frame unchanged.
TEST_F(TransformTest, TheFrameIsTheTransformedBoundsAroundTheCentre)
{
    struct Case {
        const char* name;
        AffineTransform transform;
        Rect frame;
    };
    const Case cases[] = {
        { "scale 2", AffineTransform::makeScale(2, 2), { 50, 50, 200, 200 } },
        { "scale 0.5 by 2", AffineTransform::makeScale(0.5, 2), { 125, 50, 50, 200 } },
        { "translation", AffineTransform::makeTranslation(5, -7), { 105, 93, 100, 100 } },
        { "quarter turn", quarterTurn(), { 100, 100, 100, 100 } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        middle->setTransform(c.transform);
        EXPECT_TRUE(near(middle->frame(), c.frame));
        EXPECT_EQ(middle->bounds(), Rect(0, 0, 100, 100)) << "the bounds stay";
        EXPECT_TRUE(near(middle->center(), { 150, 150 }));
        // Resetting to identity restores the original frame exactly, so a case does not carry over
        // into the next.
        middle->setTransform(AffineTransform::identity());
        EXPECT_EQ(middle->frame(), Rect(100, 100, 100, 100));
    }

    // Setting the frame of a scaled view sets the centre and the bounds size behind it.
    middle->setTransform(AffineTransform::makeScale(2, 4));
    // Setting the frame works backwards through the scale: 80/2 = 40 and 400/4 = 100 for the
    // bounds size, and the centre becomes the middle of the requested frame, (40, 200).
    middle->setFrame({ 0, 0, 80, 400 });
    EXPECT_EQ(middle->bounds(), Rect(0, 0, 40, 100));
    EXPECT_TRUE(near(middle->center(), { 40, 200 }));
    EXPECT_TRUE(near(middle->frame(), { 0, 0, 80, 400 }));
}

// The cases run inner through middle's transform to root and other, and back. For example, with
// scale 0.5, inner's (10, 10) is middle's (20, 30), an offset of (-30, -20), which halves to (-15,
// -10) and lands at root's (135, 140).
TEST_F(TransformTest, PointsAndRectsConvertThroughTransformsBothWays)
{
    struct Case {
        const char* name;
        AffineTransform transform;
        Point innerPoint;
        Point inRoot;
        Rect innerRect;
        Rect rectInRoot;
    };
    // inner's (0, 0) is middle's (10, 20), which lies (-40, -30) from middle's centre.
    const Case cases[] = {
        { "scale 2", AffineTransform::makeScale(2, 2), { 0, 0 }, { 70, 90 }, { 0, 0, 30, 40 }, { 70, 90, 60, 80 } },
        { "scale 0.5", AffineTransform::makeScale(0.5, 0.5), { 10, 10 }, { 135, 140 }, { 0, 0, 30, 40 }, { 130, 135, 15, 20 } },
        { "translated scale", AffineTransform::concat(AffineTransform::makeScale(2, 2), AffineTransform::makeTranslation(1, 2)), { 0, 0 },
            { 71, 92 }, { 0, 0, 10, 10 }, { 71, 92, 20, 20 } },
        // (x, y) turns to (-y, x): (-40, -30) becomes (30, -40).
        { "quarter turn", quarterTurn(), { 0, 0 }, { 180, 110 }, { 0, 0, 30, 40 }, { 140, 110, 40, 30 } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        middle->setTransform(c.transform);
        // Each case is checked in both directions, which exercises the inverse transform as well
        // as the forward one.
        EXPECT_TRUE(near(inner->convertPointTo(c.innerPoint, root.get()), c.inRoot));
        EXPECT_TRUE(near(inner->convertPointFrom(c.inRoot, root.get()), c.innerPoint));
        EXPECT_TRUE(near(root->convertPointTo(c.inRoot, inner.get()), c.innerPoint));
        // Into a sibling with a scrolled bounds origin: (-300, +50) from the root's.
        EXPECT_TRUE(near(inner->convertPointTo(c.innerPoint, other.get()), { c.inRoot.x - 300, c.inRoot.y + 50 }));
        EXPECT_TRUE(near(other->convertPointTo({ c.inRoot.x - 300, c.inRoot.y + 50 }, inner.get()), c.innerPoint));
        // A transformed rect is converted to the bounding box of its four corners. In the
        // quarter-turn case the 30x40 rect becomes 40x30.
        EXPECT_TRUE(near(inner->convertRectTo(c.innerRect, root.get()), c.rectInRoot));
        EXPECT_TRUE(near(root->convertRectTo(c.rectInRoot, inner.get()), c.innerRect));
    }
    middle->setTransform(AffineTransform::identity());
    // inner's origin in root is (110, 120) without a transform, and the negative width is passed
    // through as given rather than normalised.
    EXPECT_EQ(inner->convertRectTo({ 1, 2, -3, 4 }, root.get()), Rect(111, 122, -3, 4)) << "untransformed rectangles keep their size as given";
}

TEST_F(TransformTest, HitTestingFindsViewsWhereTheTransformDrewThem)
{
    middle->setTransform(AffineTransform::makeScale(2, 2));
    // inner covers root's (70, 90)-(130, 170); middle (50, 50)-(250, 250).
    EXPECT_EQ(root->hitTest({ 71, 91 }), inner);
    EXPECT_EQ(root->hitTest({ 129, 169 }), inner);
    // (131, 169) is past inner's right edge at 130, but within middle's scaled area, which runs
    // from 50 to 250.
    EXPECT_EQ(root->hitTest({ 131, 169 }), middle) << "outside the scaled inner, inside the scaled middle";
    EXPECT_EQ(root->hitTest({ 55, 55 }), middle) << "outside the untransformed frame, inside the transformed one";
    EXPECT_EQ(root->hitTest({ 45, 55 }), root);

    // A zero x-scale cannot be inverted, so no point can be mapped into middle and the hit falls
    // through to root.
    middle->setTransform(AffineTransform::makeScale(0, 2));
    EXPECT_EQ(root->hitTest({ 150, 150 }), root) << "a flattened view is not hit";
}

TEST_F(TransformTest, TouchLocationsAreInTheTransformedViewsCoordinates)
{
    auto window = showWindow(std::make_shared<ViewController>());
    window->rootViewController()->view()->addSubview(root);
    middle->setTransform(AffineTransform::makeScale(2, 2));
    // The window's (100, 130) is an offset of (-50, -20) from middle's centre. Scale 2 is undone
    // by halving, giving (-25, -10), so the point is middle's (25, 40), which is inner's (15, 20).
    auto touch = std::make_shared<Touch>(window, Point { 100, 130 }, m_clock->now());
    EXPECT_TRUE(near(touch->locationInView(inner.get()), { 15, 20 }));
    EXPECT_TRUE(near(touch->locationInView(middle.get()), { 25, 40 }));
}

TEST_F(TransformTest, TheRendererDrawsTransformedViewsAndTheirSubviews)
{
    root->setBackgroundColor(Color::white());
    middle->setBackgroundColor(Color { 0, 0, 1, 1 });
    inner->setBackgroundColor(Color { 1, 0, 0, 1 });
    middle->setTransform(AffineTransform::makeScale(2, 2));
    // Probes sit 2 to 3 points inside or outside the edges traced in the hit-testing test, so the
    // red inner square, the blue middle and the white root are each told apart at their borders.
    auto bitmap = renderView(*root, 1);
    ASSERT_FALSE(bitmap.isNull());
    const Pixel red { 255, 0, 0, 255 }, blue { 0, 0, 255, 255 }, white { 255, 255, 255, 255 };
    struct Probe {
        Point at;
        Pixel expected;
    };
    const Probe probes[] = {
        { { 72, 92 }, red }, { { 127, 167 }, red }, { { 133, 167 }, blue }, { { 52, 52 }, blue }, { { 247, 247 }, blue },
        { { 47, 52 }, white }, { { 252, 150 }, white },
    };
    for (auto& probe : probes)
        EXPECT_EQ(bitmap.pixelAtPoint(probe.at), probe.expected) << describe(probe.at);

    // A flattened view draws nothing and does not spoil the rest of the picture.
    middle->setTransform(AffineTransform::makeScale(0, 1));
    other->setBackgroundColor(Color { 1, 0, 0, 1 });
    bitmap = renderView(*root, 1);
    EXPECT_EQ(bitmap.pixelAtPoint({ 150, 150 }), white);
    EXPECT_EQ(bitmap.pixelAtPoint({ 350, 50 }), red);
}
