/*
 * Checks that the renderer turns a view tree into pixels. A table of cases builds subviews on a
 * fresh white 100 x 100 root, renders it at scale 2 and probes single pixels by point, allowing
 * one unit per channel. Further tests cover custom drawing clipped to its view, the default scale
 * taken from a window, a PNG that must read back with no stray file and fail cleanly in a missing
 * directory, and unrenderable sizes or scales that must give an error and leave the bitmap null.
 */
#include "UITestSupport.h"

#include "platform/ui/Renderer.h"

#include <cairo.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <unistd.h>

using namespace uitest;

namespace {

// Expected pixels as r, g, b, a bytes; kClear is expected only where nothing covers a root whose
// background was removed.
constexpr Pixel kClear { 0, 0, 0, 0 };
constexpr Pixel kWhite { 255, 255, 255, 255 };
constexpr Pixel kRed { 255, 0, 0, 255 };
constexpr Pixel kGreen { 0, 255, 0, 255 };
constexpr Pixel kBlue { 0, 0, 255, 255 };

::testing::AssertionResult near(Pixel actual, Pixel expected, int tolerance = 1)
{
    // A channel is off when it differs by more than the tolerance. Half-alpha blends land on
    // 127.5, so the expected 128 passes whether the renderer rounds up or down.
    auto off = [&](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) > tolerance; };
    if (off(actual.r, expected.r) || off(actual.g, expected.g) || off(actual.b, expected.b) || off(actual.a, expected.a)) {
        return ::testing::AssertionFailure() << "got (" << int(actual.r) << "," << int(actual.g) << "," << int(actual.b) << "," << int(actual.a)
                                             << ") expected (" << int(expected.r) << "," << int(expected.g) << "," << int(expected.b) << "," << int(expected.a) << ")";
    }
    return ::testing::AssertionSuccess();
}

// A nullopt colour gives a view with no background of its own, so only its subviews show; the
// group, clip and holder cases rely on this.
std::shared_ptr<View> box(Rect frame, std::optional<Color> color)
{
    auto view = std::make_shared<View>(frame);
    view->setBackgroundColor(color);
    return view;
}

// Paints a red square at (0, 0)-(10, 10) of its bounds coordinates.
class SquarePainter : public View {
public:
    using View::View;
    Rect boundsSeen;
    void draw(cairo_t* cr, Rect bounds) override
    {
        boundsSeen = bounds;
        cairo_set_source_rgb(cr, 1, 0, 0);
        cairo_rectangle(cr, 0, 0, 10, 10);
        cairo_fill(cr);
    }
};

class RendererTest : public UITest {
protected:
    // Only the tests outside the case table use this root; each table case builds its own root so
    // no case sees another's subviews.
    std::shared_ptr<View> root { box({ 0, 0, 100, 100 }, Color::white()) };
};

}

TEST_F(RendererTest, ComposesTheTreeIntoPixels)
{
    struct Probe {
        Point point;
        Pixel expected;
    };
    struct Case {
        const char* name;
        std::function<void(View& root)> build;
        std::vector<Probe> probes;
    } cases[] = {
        { "background colours, front over back",
            [](View& r) {
                // Added later, blue is drawn over red, so (40, 40), inside both squares, must come
                // out blue and not red.
                r.addSubview(box({ 10, 10, 40, 40 }, Color { 1, 0, 0, 1 }));
                r.addSubview(box({ 30, 30, 40, 40 }, Color { 0, 0, 1, 1 }));
            },
            { { { 5, 5 }, kWhite }, { { 20, 20 }, kRed }, { { 40, 40 }, kBlue }, { { 60, 60 }, kBlue }, { { 80, 80 }, kWhite } } },
        { "view alpha blends with what is below",
            [](View& r) {
                auto v = box({ 0, 0, 50, 50 }, Color { 0, 0, 1, 1 });
                // Half-transparent blue over white: r and g are 255 x 0.5 = 127.5, expected as
                // 128, and b stays 255.
                v->setAlpha(0.5);
                r.addSubview(v);
            },
            { { { 25, 25 }, { 128, 128, 255, 255 } } } },
        { "colour alpha blends with what is below",
            [](View& r) { r.addSubview(box({ 0, 0, 50, 50 }, Color { 1, 0, 0, 0.25 })); },
            { { { 25, 25 }, { 255, 191, 191, 255 } } } },
        { "alpha applies to the group, not to each subview",
            [](View& r) {
                // With the whole group at alpha 0.5, the overlap at (50, 50) shows opaque blue
                // over red faded to 128, 128, 255 with no red showing through, and red alone at
                // (20, 20) fades to 255, 128, 128.
                auto group = box({ 0, 0, 100, 100 }, std::nullopt);
                group->setAlpha(0.5);
                group->addSubview(box({ 0, 0, 60, 60 }, Color { 1, 0, 0, 1 }));
                group->addSubview(box({ 40, 40, 60, 60 }, Color { 0, 0, 1, 1 }));
                r.addSubview(group);
            },
            { { { 50, 50 }, { 128, 128, 255, 255 } }, { { 20, 20 }, { 255, 128, 128, 255 } } } },
        { "corner radius leaves the corners transparent",
            [](View& r) {
                // The root's background is removed so the cut corners read as fully transparent. A
                // 40 x 40 view with radius 20 is a circle, so (1, 1) and (38.5, 1) lie outside it
                // while (20, 1) on the top edge lies inside.
                r.setBackgroundColor(std::nullopt);
                auto v = box({ 0, 0, 40, 40 }, Color { 1, 0, 0, 1 });
                v->setCornerRadius(20);
                r.addSubview(v);
            },
            { { { 1, 1 }, kClear }, { { 38.5, 1 }, kClear }, { { 20, 20 }, kRed }, { { 20, 1 }, kRed }, { { 1, 20 }, kRed } } },
        { "clipsToBounds cuts subviews off at the bounds",
            [](View& r) {
                // The clip covers 10 to 30 in the root; the 50 x 50 green subview would reach 60,
                // so (40, 40) must stay white.
                auto clip = box({ 10, 10, 20, 20 }, std::nullopt);
                clip->setClipsToBounds(true);
                clip->addSubview(box({ 0, 0, 50, 50 }, Color { 0, 1, 0, 1 }));
                r.addSubview(clip);
            },
            { { { 20, 20 }, kGreen }, { { 40, 40 }, kWhite } } },
        { "without clipping subviews spill out",
            [](View& r) {
                // The same layout unclipped: green covers 10 to 60, so (40, 40) is green and (70,
                // 70) white.
                auto holder = box({ 10, 10, 20, 20 }, std::nullopt);
                holder->addSubview(box({ 0, 0, 50, 50 }, Color { 0, 1, 0, 1 }));
                r.addSubview(holder);
            },
            { { { 40, 40 }, kGreen }, { { 70, 70 }, kWhite } } },
        { "clipping follows the corner radius",
            [](View& r) {
                // The clip is a circle of radius 20, so (1, 1) outside it must show the root's
                // white through, not the green subview.
                auto clip = box({ 0, 0, 40, 40 }, std::nullopt);
                clip->setClipsToBounds(true);
                clip->setCornerRadius(20);
                clip->addSubview(box({ 0, 0, 40, 40 }, Color { 0, 1, 0, 1 }));
                r.addSubview(clip);
            },
            { { { 1, 1 }, kWhite }, { { 20, 20 }, kGreen } } },
        { "border is drawn inside the edge, over the subviews",
            [](View& r) {
                // The view spans 10 to 50 with a 4-point border, so the blue band runs from 10 to
                // 14: (13.5, 40) is blue and (15, 40) red. The green subview covers the top half,
                // yet (11, 11) is blue because the border is drawn over subviews.
                auto v = box({ 10, 10, 40, 40 }, Color { 1, 0, 0, 1 });
                v->setBorderWidth(4);
                v->setBorderColor(Color { 0, 0, 1, 1 });
                v->addSubview(box({ 0, 0, 40, 20 }, Color { 0, 1, 0, 1 }));
                r.addSubview(v);
            },
            { { { 11, 30 }, kBlue }, { { 13.5, 40 }, kBlue }, { { 11, 11 }, kBlue }, { { 15, 40 }, kRed }, { { 30, 15 }, kGreen }, { { 8, 30 }, kWhite } } },
        { "hidden views and their subviews are skipped",
            [](View& r) {
                // Hiding the parent must also hide the green child inside it.
                auto v = box({ 0, 0, 50, 50 }, Color { 1, 0, 0, 1 });
                v->addSubview(box({ 0, 0, 10, 10 }, Color { 0, 1, 0, 1 }));
                v->setHidden(true);
                r.addSubview(v);
            },
            { { { 5, 5 }, kWhite }, { { 25, 25 }, kWhite } } },
        { "the bounds origin shifts the subviews",
            [](View& r) {
                auto scroller = box({ 0, 0, 100, 100 }, std::nullopt);
                // A bounds origin of x = 30 moves the subview at x = 40 to 10 to 20 in the root,
                // so (15, 5) is red and (45, 5) white.
                scroller->setBounds({ 30, 0, 100, 100 });
                scroller->addSubview(box({ 40, 0, 10, 10 }, Color { 1, 0, 0, 1 }));
                r.addSubview(scroller);
            },
            { { { 15, 5 }, kRed }, { { 45, 5 }, kWhite } } },
        { "custom drawing is in the view's bounds coordinates",
            [](View& r) {
                // The painter's bounds origin (5, 5) sits at its frame origin (50, 50), so its
                // square at bounds (0, 0) to (10, 10) would cover 45 to 55 in the root. Clipped to
                // the view, it shows only from 50 to 55: (52, 52) is red, and (48, 48) and (56,
                // 56) are white.
                auto painter = std::make_shared<SquarePainter>(Rect(50, 50, 40, 40));
                painter->setBounds({ 5, 5, 40, 40 });
                r.addSubview(painter);
            },
            { { { 52, 52 }, kRed }, { { 56, 56 }, kWhite }, { { 48, 48 }, kWhite } } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = box({ 0, 0, 100, 100 }, Color::white());
        c.build(*r);
        // At scale 2 the 100-point root becomes 200 pixels wide; pixelAtPoint takes the probe
        // points in points.
        auto bitmap = renderView(*r, 2);
        ASSERT_FALSE(bitmap.isNull());
        EXPECT_EQ(bitmap.width(), 200);
        for (auto& probe : c.probes)
            EXPECT_TRUE(near(bitmap.pixelAtPoint(probe.point), probe.expected)) << "at " << probe.point.x << "," << probe.point.y;
    }
}

TEST_F(RendererTest, CustomDrawingIsClippedToItsView)
{
    struct Big : View {
        using View::View;
        void draw(cairo_t* cr, Rect) override
        {
            cairo_set_source_rgb(cr, 0, 0, 1);
            // cairo_paint covers the whole context, so only clipping to the 20 x 20 frame keeps
            // (50, 50) white.
            cairo_paint(cr);
        }
    };
    root->addSubview(std::make_shared<Big>(Rect(10, 10, 20, 20)));
    auto bitmap = renderView(*root, 1);
    EXPECT_TRUE(near(bitmap.pixelAtPoint({ 15, 15 }), kBlue));
    EXPECT_TRUE(near(bitmap.pixelAtPoint({ 50, 50 }), kWhite));
}

TEST_F(RendererTest, RendersAtTheScreenScaleByDefault)
{
    // Without a scale argument, the expected size is the window's 390 x 844 points at 3 pixels
    // each. The 10-point red box then covers pixels 0 to 29, so pixel 29 is red and pixel 30
    // white.
    auto window = std::make_shared<Window>();
    window->setHidden(false);
    window->setBackgroundColor(Color::white());
    window->addSubview(box({ 0, 0, 10, 10 }, Color { 1, 0, 0, 1 }));
    auto bitmap = renderView(*window);
    EXPECT_EQ(bitmap.width(), 390 * 3);
    EXPECT_EQ(bitmap.height(), 844 * 3);
    EXPECT_TRUE(near(bitmap.pixelAt(29, 29), kRed));
    EXPECT_TRUE(near(bitmap.pixelAt(30, 30), kWhite));
}

TEST_F(RendererTest, WritesAPNGThatReadsBack)
{
    // The process id in the name keeps separate test processes from sharing one directory.
    auto directory = std::filesystem::temp_directory_path() / ("ui-renderer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    auto path = directory / "shot.png";
    root->addSubview(box({ 0, 0, 20, 20 }, Color { 0, 0, 1, 1 }));
    ASSERT_TRUE(writePNG(*root, path.string(), 2).ok());

    auto* surface = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(surface), 200);
    auto* data = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface));
    // Pixel (10, 10) is point (5, 5), inside the blue 20 x 20 box. The stride in bytes is divided
    // by 4 to count uint32 pixels per row. Cairo's ARGB32 pixel read as a native uint32 is
    // 0xAARRGGBB, so 0xff0000ff is opaque blue.
    EXPECT_EQ(data[10 * cairo_image_surface_get_stride(surface) / 4 + 10], 0xff0000ffu);
    cairo_surface_destroy(surface);
    // Only shot.png may remain, so the write must leave no other file in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1) << "no temporary file left";

    // The "missing" parent directory does not exist, so the write must fail with
    // RendererErrorDomain and must not add any file.
    auto written = writePNG(*root, (directory / "missing" / "shot.png").string(), 2);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().domain, RendererErrorDomain);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);
    std::filesystem::remove_all(directory);
}

TEST_F(RendererTest, UnrenderableViewsGiveErrors)
{
    struct Case {
        Rect frame;
        double scale;
    } cases[] = {
        { { 0, 0, 0, 10 }, 1 },
        { { 0, 0, 10, -5 }, 1 },
        { { 0, 0, 1e9, 10 }, 1 },
        { { 0, 0, 10, 10 }, -1 },
        { { 0, 0, 10, 10 }, std::numeric_limits<double>::quiet_NaN() },
    };
    // The cases cover a zero width, a negative height, a width far too large, a negative scale and
    // a NaN scale; every one must fail.
    for (auto& c : cases) {
        auto view = box(c.frame, Color::white());
        Bitmap bitmap;
        auto rendered = render(*view, c.scale, bitmap);
        EXPECT_FALSE(rendered.ok()) << c.frame.width << "x" << c.frame.height << " at " << c.scale;
        // A failed render must leave the caller's bitmap null, not partly filled.
        EXPECT_TRUE(bitmap.isNull());
    }
}
