// Drawing pages through DrawingContext: page space must land exactly where the context's
// transform puts it, whatever the page's boxes and /Rotate.

#include "Pixels.h"
#include "tests/support/MarkerPdf.h"

#include "platform/graphics/DrawingContext.h"
#include "platform/graphics/PDFDocument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

namespace platform::graphics {
namespace {

using graphics_test::Canvas;
using graphics_test::isColor;
using test_support::Corner;
using test_support::MarkerPdfOptions;
using test_support::Rgb;

// Draws the box as the reader does: the box fitted to a canvas of the box's size times
// `scale` pixels, y flipped so page space is y up; with `honourRotation`, the displayed box
// is fitted and the display transform concatenated.
std::unique_ptr<Canvas> render(const PDFPage& page, PDFBox box, double scale, bool honourRotation)
{
    Rect shown = honourRotation ? page.displayBoxRect(box) : page.boxRect(box);
    auto canvas = std::make_unique<Canvas>(static_cast<int>(std::lround(shown.width * scale)),
        static_cast<int>(std::lround(shown.height * scale)));
    DrawingContext context(canvas->cairo);
    context.translate(0, canvas->height());
    context.scale(scale, -scale);
    context.translate(-shown.x, -shown.y);
    if (honourRotation)
        context.concatCTM(page.displayTransform(box));
    context.drawPDFPage(page);
    return canvas;
}

class PDFRenderingTest : public ::testing::Test {
protected:
    test_support::TemporaryDirectory directory;
    int fileCount { 0 };

    std::shared_ptr<PDFPage> page(const MarkerPdfOptions& options)
    {
        auto written = test_support::writeMarkerPdf(directory / ("page" + std::to_string(++fileCount) + ".pdf"), options);
        EXPECT_TRUE(written);
        auto document = PDFDocument::openPath(written.path);
        EXPECT_TRUE(document);
        return document ? document->page(1) : nullptr;
    }
};

struct MarkerCase {
    const char* name;
    MarkerPdfOptions options;
};

const MarkerCase kMarkerCases[] = {
    { "media box at the origin", { .mediaBox = { 0, 0, 300, 400 } } },
    { "media box with a non-zero origin", { .mediaBox = { 100, -200, 300, 400 } } },
    { "crop box smaller than the media box", { .mediaBox = { 0, 0, 600, 800 }, .cropBox = Rect { 50, 120, 300, 400 } } },
    { "crop box at negative coordinates", { .mediaBox = { -500, -500, 1000, 1000 }, .cropBox = Rect { -400, -300, 250, 350 } } },
    { "rotated 90", { .mediaBox = { 0, 0, 600, 800 }, .cropBox = Rect { 50, 120, 300, 400 }, .rotate = 90 } },
    { "rotated 180", { .mediaBox = { 0, 0, 600, 800 }, .cropBox = Rect { 50, 120, 300, 400 }, .rotate = 180 } },
    { "rotated 270", { .mediaBox = { 0, 0, 600, 800 }, .cropBox = Rect { 50, 120, 300, 400 }, .rotate = -90 } },
};

TEST_F(PDFRenderingTest, MarkersLandWhereThePageSpaceIsMapped)
{
    const double scale = 2;
    for (const auto& c : kMarkerCases) {
        SCOPED_TRACE(c.name);
        auto pdfPage = page(c.options);
        ASSERT_TRUE(pdfPage);
        auto layout = test_support::markerLayout(c.options);
        // Unrotated: each marker's centre, in page space, through the y-flip.
        auto canvas = render(*pdfPage, PDFBox::Crop, scale, false);
        Rect crop = pdfPage->boxRect(PDFBox::Crop);
        auto sample = [&](const Rect& marker) {
            Point centre = marker.center();
            return canvas->at(static_cast<int>((centre.x - crop.x) * scale), static_cast<int>((crop.maxY() - centre.y) * scale));
        };
        EXPECT_TRUE(isColor(sample(layout.red), test_support::kRed)) << sample(layout.red);
        EXPECT_TRUE(isColor(sample(layout.green), test_support::kGreen)) << sample(layout.green);
        EXPECT_TRUE(isColor(sample(layout.blue), test_support::kBlue)) << sample(layout.blue);
        EXPECT_TRUE(isColor(sample(layout.yellow), test_support::kYellow)) << sample(layout.yellow);
        EXPECT_TRUE(isColor(sample(Rect(crop.center(), Size { 0, 0 })), test_support::kWhite));

        // Honouring /Rotate: the corners show what a viewer shows.
        auto shown = render(*pdfPage, PDFBox::Crop, scale, true);
        int inset = static_cast<int>(layout.red.width * scale / 2);
        int right = shown->width() - 1 - inset, bottom = shown->height() - 1 - inset;
        int rotation = pdfPage->rotation();
        EXPECT_TRUE(isColor(shown->at(inset, inset), test_support::displayedCorner(Corner::TopLeft, rotation)));
        EXPECT_TRUE(isColor(shown->at(right, inset), test_support::displayedCorner(Corner::TopRight, rotation)));
        EXPECT_TRUE(isColor(shown->at(inset, bottom), test_support::displayedCorner(Corner::BottomLeft, rotation)));
        EXPECT_TRUE(isColor(shown->at(right, bottom), test_support::displayedCorner(Corner::BottomRight, rotation)));
    }
}

// The edges of the lower-left marker, to the pixel: a shift of half a point would show.
TEST_F(PDFRenderingTest, MarkerEdgesAreExact)
{
    const double scale = 4;
    for (const auto& c : kMarkerCases) {
        SCOPED_TRACE(c.name);
        auto pdfPage = page(c.options);
        ASSERT_TRUE(pdfPage);
        auto canvas = render(*pdfPage, PDFBox::Crop, scale, false);
        int edge = static_cast<int>(std::lround(test_support::markerLayout(c.options).red.width * scale));
        int bottom = canvas->height() - 1;
        EXPECT_TRUE(isColor(canvas->at(0, bottom), test_support::kRed, 0)) << canvas->at(0, bottom);
        EXPECT_TRUE(isColor(canvas->at(edge - 1, bottom - edge + 1), test_support::kRed, 0));
        EXPECT_TRUE(isColor(canvas->at(edge, bottom), test_support::kWhite, 0));
        EXPECT_TRUE(isColor(canvas->at(0, bottom - edge), test_support::kWhite, 0));
    }
}

// poppler clips the page's content to the crop box, as the PDF standard says a page is
// displayed: drawing the media box shows the crop box's content in place and nothing
// around it.
TEST_F(PDFRenderingTest, ContentIsClippedToTheCropBoxAndDrawnInPlace)
{
    for (int rotate : { 0, 90 }) {
        SCOPED_TRACE(rotate);
        auto pdfPage = page({ .mediaBox = { 0, 0, 600, 800 }, .cropBox = Rect { 50, 120, 300, 400 }, .rotate = rotate });
        ASSERT_TRUE(pdfPage);
        auto canvas = render(*pdfPage, PDFBox::Media, 1, false);
        // Media box pixels: (x, 800 - y). The crop box spans x 50..350, y 120..520.
        EXPECT_EQ(canvas->at(10, 790).a, 0);
        EXPECT_EQ(canvas->at(590, 10).a, 0);
        EXPECT_EQ(canvas->at(48, 800 - 125).a, 0);
        EXPECT_EQ(canvas->at(55, 800 - 118).a, 0);
        EXPECT_TRUE(isColor(canvas->at(51, 800 - 121), test_support::kRed, 0));
        EXPECT_TRUE(isColor(canvas->at(348, 800 - 518), test_support::kYellow, 0));
        EXPECT_TRUE(isColor(canvas->at(200, 800 - 320), test_support::kWhite, 0));
    }
}

TEST_F(PDFRenderingTest, DrawsThroughTheContextsTransformAndClip)
{
    auto pdfPage = page({ .mediaBox = { 0, 0, 200, 200 } });
    ASSERT_TRUE(pdfPage);
    Canvas canvas(150, 100);
    DrawingContext context(canvas.cairo);
    // Page space y up, half size, moved right by 50, clipped to the page's lower half.
    context.translate(50, 100);
    context.scale(0.5, -0.5);
    context.clipToRect({ 0, 0, 200, 100 });
    context.drawPDFPage(*pdfPage);
    EXPECT_TRUE(isColor(canvas.at(55, 95), test_support::kRed));
    EXPECT_TRUE(isColor(canvas.at(145, 95), test_support::kGreen));
    EXPECT_EQ(canvas.at(55, 5).a, 0); // blue is clipped away
    EXPECT_EQ(canvas.at(45, 95).a, 0);
    // The context's state is as before the page was drawn.
    EXPECT_EQ(context.ctm(), (AffineTransform { 0.5, 0, 0, -0.5, 50, 100 }));
}

std::unique_ptr<Canvas> readPng(const std::string& path)
{
    cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(png);
        return nullptr;
    }
    auto canvas = std::make_unique<Canvas>(cairo_image_surface_get_width(png), cairo_image_surface_get_height(png));
    cairo_set_source_surface(canvas->cairo, png, 0, 0);
    cairo_paint(canvas->cairo);
    cairo_surface_destroy(png);
    return canvas;
}

// Our rendering of the crop box, on white, against pdftocairo's at the same resolution.
// Both use poppler's cairo backend, so they agree to rounding: the mean absolute
// difference per channel must stay below 1 (of 255), and the page must not be blank.
// Observed: 0.002 unrotated; 0.5 rotated, where a few glyphs on the turned text lines
// round to the neighbouring pixel (the two transforms differ in the last bits).
TEST_F(PDFRenderingTest, MatchesPdftocairo)
{
    if (std::system("command -v pdftocairo >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pdftocairo is not installed";
    const MarkerCase cases[] = {
        { "offset crop box", { .mediaBox = { 0, 0, 612, 792 }, .cropBox = Rect { 36.5, 40, 520, 700 }, .textLines = 40, .shapes = true } },
        { "rotated 90", { .mediaBox = { 0, 0, 612, 792 }, .cropBox = Rect { 20, 30, 500, 600 }, .rotate = 90, .textLines = 30, .shapes = true } },
    };
    const int dpi = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = test_support::writeMarkerPdf(directory / "compare.pdf", c.options);
        ASSERT_TRUE(written);
        auto reference = (directory / "reference").string();
        std::string command = "pdftocairo -png -cropbox -r " + std::to_string(dpi) + " -singlefile '" + written.path + "' '" + reference + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        auto theirs = readPng(reference + ".png");
        ASSERT_TRUE(theirs);

        auto document = PDFDocument::openPath(written.path);
        ASSERT_TRUE(document);
        auto pdfPage = document->page(1);
        Rect shown = pdfPage->displayBoxRect(PDFBox::Crop);
        Canvas ours(theirs->width(), theirs->height());
        DrawingContext context(ours.cairo);
        context.setFillColor(1, 1, 1, 1);
        context.fillRect({ 0, 0, static_cast<double>(ours.width()), static_cast<double>(ours.height()) });
        double scale = dpi / 72.0;
        // pdftocairo puts the page's top-left corner on the first pixel and rounds the
        // size up; anchor ours the same way.
        context.translate(0, shown.height * scale);
        context.scale(scale, -scale);
        context.translate(-shown.x, -shown.y);
        context.concatCTM(pdfPage->displayTransform(PDFBox::Crop));
        context.drawPDFPage(*pdfPage);

        EXPECT_NEAR(ours.width(), shown.width * scale, 1);
        EXPECT_NEAR(ours.height(), shown.height * scale, 1);
        double difference = 0;
        long darkPixels = 0;
        for (int y = 0; y < ours.height(); ++y) {
            for (int x = 0; x < ours.width(); ++x) {
                auto a = ours.at(x, y), b = theirs->at(x, y);
                difference += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
                darkPixels += b.r + b.g + b.b < 200;
            }
        }
        double meanPerChannel = difference / (3.0 * ours.width() * ours.height());
        EXPECT_LT(meanPerChannel, 1.0);
        EXPECT_GT(darkPixels, 1000); // text and shapes were drawn
        RecordProperty("mean_abs_difference", std::to_string(meanPerChannel));
    }
}

// Different documents render at once on different threads (each one on one thread).
TEST_F(PDFRenderingTest, DocumentsRenderInParallel)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        MarkerPdfOptions options { .mediaBox = { 0, 0, 300, 400 }, .rotate = i * 90, .textLines = 20 };
        paths.push_back(test_support::writeMarkerPdf(directory / ("parallel" + std::to_string(i) + ".pdf"), options).path);
    }
    std::vector<int> correct(paths.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < paths.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                auto document = PDFDocument::openPath(paths[i]);
                if (!document)
                    continue;
                auto pdfPage = document->page(1);
                auto canvas = render(*pdfPage, PDFBox::Crop, 1, true);
                int inset = 10;
                correct[i] += isColor(canvas->at(inset, inset), test_support::displayedCorner(Corner::TopLeft, pdfPage->rotation()));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(correct[i], 5) << paths[i];
}

}
}
