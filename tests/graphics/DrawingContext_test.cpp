/*
 * Draws into a 100 x 100 cairo-backed Canvas through DrawingContext and reads single pixels back
 * to check fills, clears, transforms, clipping, images and interpolation filters. gtest builds a
 * fresh fixture for each test, and fill always sets an opaque colour before filling, so an alpha
 * of 0 means nothing was drawn at that pixel. Several tests also require cairo_status to stay
 * CAIRO_STATUS_SUCCESS, because a cairo context in an error state ignores all later drawing.
 */
#include "Pixels.h"

#include "platform/graphics/DrawingContext.h"
#include "platform/graphics/Image.h"

#include <gtest/gtest.h>

namespace platform::graphics {
namespace {

using graphics_test::Canvas;
using graphics_test::isColor;
using test_support::kBlue;
using test_support::kGreen;
using test_support::kRed;
using test_support::kWhite;

class DrawingContextTest : public ::testing::Test {
protected:
    Canvas canvas { 100, 100 };
    // Members are initialised in declaration order, so canvas, and with it canvas.cairo, already
    // exists when the context is built.
    DrawingContext context { canvas.cairo };

    void fill(const Rect& r, test_support::Rgb c)
    {
        context.setFillColor(c.r, c.g, c.b, 1);
        context.fillRect(r);
    }
};

TEST_F(DrawingContextTest, FillAndClearRectangles)
{
    fill({ 0, 0, 100, 100 }, kWhite);
    fill({ 10, 10, 20, 20 }, kRed);
    // Clearing makes pixels fully transparent rather than painting them white. (17, 17) falls
    // inside 15..20, and (30, 30) lies just past the half-open red square 10..30.
    context.clearRect({ 15, 15, 5, 5 });
    EXPECT_TRUE(isColor(canvas.at(12, 12), kRed));
    EXPECT_EQ(canvas.at(17, 17).a, 0);
    EXPECT_TRUE(isColor(canvas.at(30, 30), kWhite));
    // The infinite rectangle fills what the clip allows.
    fill(Rect::infinite(), kBlue);
    EXPECT_TRUE(isColor(canvas.at(0, 0), kBlue) && isColor(canvas.at(99, 99), kBlue));
}

TEST_F(DrawingContextTest, ConcatenatedTransformAppliesBeforeTheCurrentOne)
{
    context.translate(50, 0);
    context.concatCTM(AffineTransform::makeScale(2, 2));
    // (5, 5) scales to (10, 10) first, then moves to (60, 10).
    AffineTransform expected { 2, 0, 0, 2, 50, 0 };
    EXPECT_EQ(context.ctm(), expected);
    fill({ 5, 5, 5, 5 }, kGreen);
    EXPECT_TRUE(isColor(canvas.at(61, 11), kGreen));
    EXPECT_TRUE(isColor(canvas.at(69, 19), kGreen));
    EXPECT_EQ(canvas.at(71, 11).a, 0);
    // (11, 11) is where the square would land if it were scaled but not moved, so its staying
    // empty shows the translation took part.
    EXPECT_EQ(canvas.at(11, 11).a, 0);
}

TEST_F(DrawingContextTest, ClipIsReportedInUserSpaceAndRestored)
{
    EXPECT_EQ(context.clipBoundingBox(), Rect(0, 0, 100, 100));
    context.saveGState();
    context.translate(0, 100);
    context.scale(2, -2); // y up, as the reader sets up a page
    context.clipToRect({ 10, 10, 20, 20 });
    // clipBoundingBox undoes the y-flipping transform, so it reports the rectangle as it was
    // requested, not in device pixels.
    EXPECT_EQ(context.clipBoundingBox(), Rect(10, 10, 20, 20));
    fill({ 0, 0, 50, 50 }, kRed);
    context.restoreGState();
    // User (10, 10)-(30, 30) is device x 20..60, y 40..80.
    EXPECT_TRUE(isColor(canvas.at(21, 41), kRed));
    EXPECT_TRUE(isColor(canvas.at(59, 79), kRed));
    EXPECT_EQ(canvas.at(19, 41).a, 0);
    EXPECT_EQ(canvas.at(21, 81).a, 0);
    EXPECT_TRUE(context.ctm().isIdentity());
    EXPECT_EQ(context.clipBoundingBox(), Rect(0, 0, 100, 100));

    context.clipToRect({ 200, 200, 10, 10 });
    // A clip lying wholly outside the canvas leaves nothing visible and is reported as the null
    // rectangle, not as an empty one.
    EXPECT_TRUE(context.clipBoundingBox().isNull());
}

TEST_F(DrawingContextTest, SingularTransformDrawsNothingAndLeavesTheContextUsable)
{
    context.saveGState();
    // A zero x scale has determinant 0; the fill after it must draw nothing, and the checks after
    // the restore show the context is still usable.
    context.scale(0, 1);
    fill({ 0, 0, 100, 100 }, kRed);
    context.concatCTM(AffineTransform { NAN, 0, 0, 1, 0, 0 });
    fill({ 0, 0, 100, 100 }, kRed);
    context.restoreGState();
    // Neither red fill reached the canvas, even though both covered all of it.
    EXPECT_EQ(canvas.at(50, 50).a, 0);
    fill({ 0, 0, 10, 10 }, kGreen);
    EXPECT_TRUE(isColor(canvas.at(5, 5), kGreen));
    EXPECT_EQ(cairo_status(canvas.cairo), CAIRO_STATUS_SUCCESS);
}

TEST_F(DrawingContextTest, TransformsThatOnlyTogetherAreSingularLeaveTheContextUsable)
{
    // Each step is invertible; the product underflows to zero or overflows.
    const std::pair<const char*, double> cases[] = { { "shrinking", 1e-160 }, { "growing", 1e160 } };
    for (auto [name, factor] : cases) {
        SCOPED_TRACE(name);
        context.saveGState();
        context.scale(factor, factor);
        // Squared, the scale becomes 1e-320, and the determinant, about 1e-640, rounds to 0; for
        // 1e160 the scale becomes 1e320, which is beyond the largest double and turns into
        // infinity.
        context.scale(factor, factor);
        fill({ 0, 0, 100, 100 }, kRed);
        context.restoreGState();
        EXPECT_EQ(cairo_status(canvas.cairo), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(canvas.at(50, 50).a, 0);
        fill({ 0, 0, 10, 10 }, kGreen);
        EXPECT_TRUE(isColor(canvas.at(5, 5), kGreen));
        // Resets the canvas, so the next case again starts from transparent pixels.
        context.clearRect({ 0, 0, 100, 100 });
    }
}

// A 2 x 2 image: red, green on the first row; blue, white on the second.
std::shared_ptr<Image> quadImage(double scale)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 2);
    // Cairo requires a flush before a surface's memory is written directly, and mark_dirty
    // afterwards so that no stale cached copy is used.
    cairo_surface_flush(surface);
    auto* data = cairo_image_surface_get_data(surface);
    // Rows may be padded, so the second row starts stride bytes in, not 8 bytes in.
    int stride = cairo_image_surface_get_stride(surface);
    // Each ARGB32 pixel is a native-endian 32-bit word with alpha in the top byte.
    reinterpret_cast<uint32_t*>(data)[0] = 0xffff0000;
    reinterpret_cast<uint32_t*>(data)[1] = 0xff00ff00;
    reinterpret_cast<uint32_t*>(data + stride)[0] = 0xff0000ff;
    reinterpret_cast<uint32_t*>(data + stride)[1] = 0xffffffff;
    cairo_surface_mark_dirty(surface);
    // A scale of 2 makes the 2-pixel image 1 x 1 in user units, as the next test checks.
    return std::make_shared<Image>(surface, scale);
}

TEST_F(DrawingContextTest, ImageFillsTheRectangleWithItsFirstRowAtTheTop)
{
    auto image = quadImage(2);
    EXPECT_EQ(image->size(), (Size { 1, 1 }));
    context.setInterpolationQuality(InterpolationQuality::None);
    // Each image pixel covers 20 x 20 device pixels, so 21 and 58 each sit well inside one colour,
    // and (60, 60) lies past the half-open end.
    context.drawImage(*image, { 20, 20, 40, 40 });
    EXPECT_TRUE(isColor(canvas.at(21, 21), kRed));
    EXPECT_TRUE(isColor(canvas.at(58, 21), kGreen));
    EXPECT_TRUE(isColor(canvas.at(21, 58), kBlue));
    EXPECT_TRUE(isColor(canvas.at(58, 58), kWhite));
    EXPECT_EQ(canvas.at(19, 19).a, 0);
    EXPECT_EQ(canvas.at(60, 60).a, 0);
}

TEST_F(DrawingContextTest, InterpolationQualityChoosesTheFilter)
{
    auto image = quadImage(1);
    const std::pair<InterpolationQuality, int> cases[] = {
        { InterpolationQuality::None, 0 },
        { InterpolationQuality::Medium, 30 },
        { InterpolationQuality::High, 60 },
    };
    for (auto [quality, top] : cases) {
        context.setInterpolationQuality(quality);
        // Each strip is 40 x 20, so one image pixel spans 20 device pixels across and 10 down; the
        // strips start 30 apart, so they never overlap.
        context.drawImage(*image, { 0, static_cast<double>(top), 40, 20 });
    }
    // 20 device pixels per image pixel: nearest keeps a hard edge between red and green,
    // bilinear blends about halfway, the best filter blends a little; the padded edges stay
    // opaque.
    EXPECT_TRUE(isColor(canvas.at(19, 5), kRed, 0));
    EXPECT_TRUE(isColor(canvas.at(20, 5), kGreen, 0));
    // x = 19 is the last red column; the middle filter mixes in about half green there.
    EXPECT_NEAR(canvas.at(19, 35).g, 121, 15);
    EXPECT_GT(canvas.at(19, 65).g, 5);
    EXPECT_LT(canvas.at(19, 65).g, 128);
    for (int top : { 0, 30, 60 }) {
        EXPECT_TRUE(isColor(canvas.at(0, top), kRed, 2));
        EXPECT_EQ(canvas.at(39, top + 19).a, 255);
    }
}

}
}
