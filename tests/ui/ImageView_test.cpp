/*
 * Checks that ImageView takes its size in points from its image, resizes when it is placed by
 * constraints and the image changes, and draws its image where each content mode puts it.
 * twoColourImage draws a cairo surface whose left half is red and whose right half is blue. A
 * Pixel sampled from a rendered Bitmap therefore shows which half of the image, or the white
 * background, lands at that point. isPixel compares one pixel within a small tolerance and reports
 * the colour it found when the check fails. renderView draws a view tree at a given scale, so
 * pixel coordinates equal points at scale 1 and are doubled at scale 2.
 */
#include "UITestSupport.h"

#include "platform/graphics/Image.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/Renderer.h"

#include <cairo.h>

using namespace uitest;
using platform::graphics::Image;

namespace {

// Opaque reference colours, in r, g, b, a order, for comparing with rendered pixels.
constexpr Pixel kWhite { 255, 255, 255, 255 };
constexpr Pixel kRed { 255, 0, 0, 255 };
constexpr Pixel kBlue { 0, 0, 255, 255 };

// Left half red, right half blue.
std::shared_ptr<Image> twoColourImage(int pixelWidth, int pixelHeight, double scale)
{
    // The surface is made at pixel size; the scale passed to Image later turns pixels into points.
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelWidth, pixelHeight);
    auto* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 0, 0);
    // The split is at pixelWidth / 2.0, so an odd width divides in the middle of a pixel.
    cairo_rectangle(cr, 0, 0, pixelWidth / 2.0, pixelHeight);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_rectangle(cr, pixelWidth / 2.0, 0, pixelWidth / 2.0, pixelHeight);
    cairo_fill(cr);
    cairo_destroy(cr);
    // A 40 x 20 pixel surface at scale 2 gives a 20 x 10 point image.
    return std::make_shared<Image>(surface, scale);
}

::testing::AssertionResult isPixel(const Bitmap& bitmap, int x, int y, Pixel expected)
{
    Pixel actual = bitmap.pixelAt(x, y);
    // Each channel may differ by up to 2, which absorbs rounding from scaling and blending at the
    // colour edges.
    auto off = [](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) > 2; };
    if (off(actual.r, expected.r) || off(actual.g, expected.g) || off(actual.b, expected.b) || off(actual.a, expected.a))
        return ::testing::AssertionFailure() << "at (" << x << ", " << y << ") got (" << int(actual.r) << "," << int(actual.g) << "," << int(actual.b) << ","
                                             << int(actual.a) << ")";
    return ::testing::AssertionSuccess();
}

}

using ImageViewTest = UITest;

TEST_F(ImageViewTest, IntrinsicSizeIsTheImageSizeInPoints)
{
    struct Case {
        std::shared_ptr<Image> image;
        Size expected;
    } cases[] = {
        { nullptr, { 0, 0 } },
        { twoColourImage(40, 20, 2), { 20, 10 } },
        { twoColourImage(30, 30, 1), { 30, 30 } },
    };
    // Each case checks the null image (zero size) and two scales, converting pixels to points by
    // dividing by the scale.
    for (auto& c : cases) {
        ImageView view(c.image);
        EXPECT_EQ(view.intrinsicContentSize(), c.expected);
        EXPECT_EQ(view.frame(), Rect({}, c.expected)) << "starts at the image's size";
        // A view built from an image is placed by its frame; only makeViewForConstraints turns
        // that off.
        EXPECT_TRUE(view.translatesAutoresizingMaskIntoConstraints());
    }
    EXPECT_FALSE(makeViewForConstraints<ImageView>()->translatesAutoresizingMaskIntoConstraints());
}

TEST_F(ImageViewTest, ANewImageResizesAViewPlacedByConstraints)
{
    auto parent = std::make_shared<View>(Rect(0, 0, 100, 100));
    auto view = makeViewForConstraints<ImageView>(twoColourImage(40, 20, 2));
    parent->addSubview(view);
    // Only the position is constrained, so the size comes from the image's intrinsic size.
    LayoutConstraint::activate({ view->leftAnchor().equalTo(parent->leftAnchor(), 3), view->topAnchor().equalTo(parent->topAnchor(), 4) });
    parent->layoutIfNeeded();
    // 40 x 20 pixels at scale 2 is 20 x 10 points, placed at the constant offsets (3, 4).
    EXPECT_EQ(view->frame(), Rect(3, 4, 20, 10));
    view->setImage(twoColourImage(10, 60, 1));
    // Changing the image marks the superview for layout, since the superview places the view.
    EXPECT_TRUE(parent->needsLayout());
    parent->layoutIfNeeded();
    EXPECT_EQ(view->frame(), Rect(3, 4, 10, 60));
    // Without an image the intrinsic size is zero, so the view collapses to 0 x 0 at the same
    // origin.
    view->setImage(nullptr);
    parent->layoutIfNeeded();
    EXPECT_EQ(view->frame(), Rect(3, 4, 0, 0));
}

TEST_F(ImageViewTest, ContentModesPlaceTheImage)
{
    // A 20 x 10 image in a 100 x 100 view on white, rendered at scale 1.
    struct Case {
        ContentMode mode;
        // Each entry is (x, y, expected colour). For the 20 x 10 image, fit uses the smaller
        // ratio, min(100/20, 100/10) = 5, giving 100 x 50; fill uses the larger, 10, giving 200 x
        // 100, so red spans x -50 to 50. ScaleToFill stretches each axis on its own, putting the
        // red and blue edge at x = 50.
        std::vector<std::tuple<int, int, Pixel>> pixels;
    } cases[] = {
        // Fitted: (0, 25, 100, 50).
        { ContentMode::ScaleAspectFit, { { 10, 50, kRed }, { 90, 50, kBlue }, { 10, 24, kWhite }, { 10, 25, kRed }, { 90, 74, kBlue }, { 90, 75, kWhite } } },
        // Filled: (-50, 0, 200, 100), clipped to the view.
        { ContentMode::ScaleAspectFill, { { 10, 0, kRed }, { 40, 99, kRed }, { 60, 50, kBlue }, { 99, 99, kBlue } } },
        { ContentMode::ScaleToFill, { { 0, 0, kRed }, { 45, 99, kRed }, { 55, 0, kBlue }, { 99, 99, kBlue } } },
        { ContentMode::Redraw, { { 0, 0, kRed }, { 99, 99, kBlue } } },
        // Centred at its size: (40, 45, 20, 10).
        { ContentMode::Center, { { 40, 45, kRed }, { 59, 54, kBlue }, { 39, 50, kWhite }, { 50, 44, kWhite }, { 50, 55, kWhite } } },
    };
    for (auto& c : cases) {
        auto view = std::make_shared<ImageView>(Rect(0, 0, 100, 100));
        view->setBackgroundColor(Color::white());
        view->setImage(twoColourImage(20, 10, 1));
        view->setContentMode(c.mode);
        // At scale 1 each bitmap pixel is one point, so the sample coordinates are view points.
        auto bitmap = renderView(*view, 1);
        ASSERT_EQ(bitmap.width(), 100);
        for (auto& [x, y, pixel] : c.pixels)
            EXPECT_TRUE(isPixel(bitmap, x, y, pixel)) << "mode " << int(c.mode);
    }
}

TEST_F(ImageViewTest, AnAspectFitImageRendersInsideAScrolledSuperviewAtDeviceScale)
{
    auto root = std::make_shared<View>(Rect(0, 0, 60, 60));
    root->setBackgroundColor(Color::white());
    root->setBounds({ 10, 0, 60, 60 });
    auto view = std::make_shared<ImageView>(Rect(10, 10, 40, 40));
    view->setContentMode(ContentMode::ScaleAspectFit);
    // Fit scale is min(40/20, 40/10) = 2, giving 40 x 20; it is centred vertically at 10 + (40 -
    // 20) / 2 = 20.
    view->setImage(twoColourImage(40, 20, 2)); // 20 x 10 points: fitted to (10, 20, 40, 20)
    root->addSubview(view);
    auto bitmap = renderView(*root, 2);
    // The superview's bounds origin shifts the content 10 points left: x in pixels = (x - 10) * 2.
    EXPECT_TRUE(isPixel(bitmap, 1, 41, kRed));
    EXPECT_TRUE(isPixel(bitmap, 35, 41, kRed));
    EXPECT_TRUE(isPixel(bitmap, 41, 79, kBlue));
    EXPECT_TRUE(isPixel(bitmap, 79, 41, kBlue));
    // Row 39 is just above the image and row 80 just below it; column 81 is past its right edge at
    // point 50.
    EXPECT_TRUE(isPixel(bitmap, 20, 39, kWhite));
    EXPECT_TRUE(isPixel(bitmap, 20, 80, kWhite));
    EXPECT_TRUE(isPixel(bitmap, 81, 50, kWhite));
}
