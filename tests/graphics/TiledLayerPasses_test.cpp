// Tiles cut from one pass over several tiles against tiles drawn one by one, with real PDF
// pages: the pixels must agree, seams included.

#include "Pixels.h"
#include "tests/support/MarkerPdf.h"

#include "platform/core/Queue.h"
#include "platform/graphics/DrawingContext.h"
#include "platform/graphics/PDFDocument.h"
#include "platform/graphics/TiledLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <memory>

namespace platform::graphics {
namespace {

using graphics_test::Canvas;
using namespace std::chrono_literals;
// Only a safety net: each wait ends as soon as the drawing has; a loaded sanitizer build is slow.
constexpr auto kPatience = std::chrono::seconds(60);

// Draws the page as the page view does: cleared, flipped, fitted into the bounds keeping its
// proportions, on white inside the drawn page only.
// With `reportContent`, it tells the layer the rectangle it draws the page in.
class PageDelegate final : public TiledLayerDelegate {
public:
    explicit PageDelegate(std::shared_ptr<PDFPage> page, bool reportContent = false)
        : m_page(std::move(page))
        , m_reportContent(reportContent)
    {
    }

    AffineTransform fit(Size bounds) const
    {
        Rect box = m_page->displayBoxRect(PDFBox::Bleed);
        double s = std::min(bounds.width / box.width, bounds.height / box.height);
        return AffineTransform::concat(AffineTransform::makeScale(s, s),
            AffineTransform::makeTranslation((bounds.width - box.width * s) / 2 - box.x * s, (bounds.height - box.height * s) / 2 - box.y * s));
    }

    std::optional<Rect> contentRect(TiledLayer& layer) override
    {
        if (!m_reportContent)
            return std::nullopt;
        return fit(layer.boundsSize()).apply(m_page->displayBoxRect(PDFBox::Bleed));
    }

    void drawLayer(TiledLayer& layer, DrawingContext& context) override
    {
        Size bounds = layer.boundsSize();
        Rect box = m_page->displayBoxRect(PDFBox::Bleed);
        context.clearRect({ Point { }, bounds });
        context.setFillColor(1, 1, 1, 0);
        context.fillRect({ Point { }, bounds });
        context.translate(0, bounds.height);
        context.scale(1, -1);
        auto fit = this->fit(bounds);
        Rect drawn = fit.apply(box);
        context.setFillColor(1, 1, 1, 1);
        context.fillRect(drawn);
        context.clipToRect(drawn);
        context.concatCTM(fit);
        context.concatCTM(m_page->displayTransform(PDFBox::Bleed));
        context.setInterpolationQuality(InterpolationQuality::High);
        context.drawPDFPage(*m_page);
    }

private:
    std::shared_ptr<PDFPage> m_page;
    bool m_reportContent;
};

struct Difference {
    int largest { 0 };
    int64_t pixels { 0 }; // pixels with any channel off by more than 1
    int x { -1 };
    int y { -1 };
};

Difference compare(cairo_surface_t* a, cairo_surface_t* b)
{
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    Difference difference;
    int width = cairo_image_surface_get_width(a), height = cairo_image_surface_get_height(a);
    for (int y = 0; y < height; ++y) {
        auto* rowA = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(a) + size_t(y) * cairo_image_surface_get_stride(a));
        auto* rowB = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(b) + size_t(y) * cairo_image_surface_get_stride(b));
        for (int x = 0; x < width; ++x) {
            int largest = 0;
            for (int shift = 0; shift < 32; shift += 8)
                largest = std::max(largest, std::abs(int(rowA[x] >> shift & 0xff) - int(rowB[x] >> shift & 0xff)));
            if (largest > 1)
                ++difference.pixels;
            if (largest > difference.largest) {
                difference.largest = largest;
                difference.x = x;
                difference.y = y;
            }
        }
    }
    return difference;
}

class TiledLayerPassesTest : public ::testing::Test {
protected:
    ~TiledLayerPassesTest() override
    {
        EXPECT_TRUE(TiledLayer::waitUntilAllIdle(kPatience));
        core::MainRunLoop::runUntilIdle();
        TiledLayer::setMaximumPixelsPerDraw(m_savedPixelsPerDraw);
    }

    // A letter page with a crop box, lines of text and shapes.
    static test_support::MarkerPdfOptions letterOptions(int textLines)
    {
        test_support::MarkerPdfOptions text;
        text.mediaBox = { 0, 0, 612, 792 };
        text.cropBox = Rect { 18, 18, 576, 756 };
        text.textLines = textLines;
        text.shapes = true;
        return text;
    }

    // The layer's tiles for `visible` at `scale`, composited pixel for pixel onto a canvas
    // of the layer's extent at that level.
    std::unique_ptr<Canvas> drawAndComposite(const std::shared_ptr<PDFPage>& page, Size bounds, double contentsScale, double tileSide,
        Rect visible, double scale, int64_t pixelsPerDraw, uint64_t& draws)
    {
        TiledLayer::setMaximumPixelsPerDraw(pixelsPerDraw);
        auto layer = std::make_shared<TiledLayer>();
        layer->setLevelsOfDetail(12);
        layer->setLevelsOfDetailBias(11);
        layer->setTileSize({ tileSide, tileSide });
        layer->setContentsScale(contentsScale);
        layer->setBoundsSize(bounds);
        auto delegate = std::make_shared<PageDelegate>(page);
        layer->setDelegate(delegate);
        layer->requestTiles(visible, scale);
        EXPECT_TRUE(layer->waitUntilIdle(kPatience));
        draws = layer->drawCount();

        double pixelScale = layer->pixelScale(layer->levelForScale(scale));
        auto canvas = std::make_unique<Canvas>(int(std::ceil(visible.width * pixelScale)), int(std::ceil(visible.height * pixelScale)));
        cairo_translate(canvas->cairo, -visible.x * pixelScale, -visible.y * pixelScale);
        cairo_scale(canvas->cairo, pixelScale, pixelScale);
        EXPECT_TRUE(layer->composite(canvas->cairo, visible, scale)) << "every tile drawn";
        return canvas;
    }

    test_support::TemporaryDirectory directory;
    int64_t m_savedPixelsPerDraw { TiledLayer::maximumPixelsPerDraw() };
};

TEST_F(TiledLayerPassesTest, TilesCutFromOnePassMatchTilesDrawnOneByOne)
{
    // Text, strokes and markers whose edges fall across tile seams.
    test_support::MarkerPdfOptions text = letterOptions(1000);
    text.markerFraction = 0.07;
    text.fontSize = 6.5;
    auto letter = test_support::writeMarkerPdf(directory / "letter.pdf", text);
    auto embedded = test_support::writeMarkerPdfWithCairo(directory / "embedded.pdf", 595, 842, 60, 0.13);
    ASSERT_TRUE(letter);
    ASSERT_TRUE(embedded);

    struct Case {
        const char* name;
        std::string path;
        Size bounds;
        double contentsScale;
        double tileSide;
        Rect visible;
        double scale;
    } cases[] = {
        { "a phone's page: 1024-pixel tiles at 3x", letter.path, { 390, 844 }, 3, 1024, { 0, 0, 390, 844 }, 3 },
        { "a pad's page at 2x, embedded fonts", embedded.path, { 768, 1024 }, 2, 1024, { 0, 0, 768, 1024 }, 2 },
        { "fractional bounds and small tiles: many seams", letter.path, { 301.7, 433.3 }, 2, 128, { 0, 0, 301.7, 433.3 }, 2 },
        { "zoomed in on a part of the page at 12 px/pt", letter.path, { 390, 844 }, 3, 1024, { 20.5, 300.25, 97.5, 211 }, 12 },
        { "zoomed in by a non-power of two", embedded.path, { 390, 844 }, 3, 512, { 100, 100, 150, 200 }, 7.3 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = PDFDocument::openPath(c.path);
        ASSERT_TRUE(document);
        auto page = document->page(1);
        ASSERT_TRUE(page);

        uint64_t tileDraws = 0, passDraws = 0;
        auto oneByOne = drawAndComposite(page, c.bounds, c.contentsScale, c.tileSide, c.visible, c.scale, 1, tileDraws);
        auto cut = drawAndComposite(page, c.bounds, c.contentsScale, c.tileSide, c.visible, c.scale,
            TiledLayer::kDefaultMaximumPixelsPerDraw, passDraws);
        EXPECT_GT(tileDraws, 1u) << "several tiles";
        EXPECT_LT(passDraws, tileDraws);

        // Antialiasing may round differently where a tile's clip cut a path (a stroke's
        // edge off by 2 in 255 along its length), never more: a pixel shifted, lost or
        // doubled at a seam is off by far more than that.
        Difference difference = compare(oneByOne->surface, cut->surface);
        EXPECT_LE(difference.largest, 8) << "at pixel (" << difference.x << ", " << difference.y << ")";
        int64_t pixels = int64_t(oneByOne->width()) * oneByOne->height();
        EXPECT_LE(difference.pixels, pixels / 200) << "of " << pixels << " pixels, more than 1 in 255 apart";
        // The page was drawn, not two empty canvases.
        auto centre = graphics_test::pixelAt(cut->surface, oneByOne->width() / 2, oneByOne->height() / 2);
        EXPECT_EQ(centre.a, 255);
    }
}

// A layer that keeps only the pixels of the drawn page composites exactly as one that keeps
// its whole extent: margins transparent to the last pixel, at the level's own scale, zoomed
// between levels and from a coarser level standing in.
TEST_F(TiledLayerPassesTest, KeepingOnlyThePagesPixelsComposesExactlyAsTheWholeLayer)
{
    auto letter = test_support::writeMarkerPdf(directory / "letter.pdf", letterOptions(400));
    auto wide = test_support::writeMarkerPdfWithCairo(directory / "wide.pdf", 1190, 842, 20, 0.13);
    ASSERT_TRUE(letter);
    ASSERT_TRUE(wide);

    struct Case {
        const char* name;
        std::string path;
        Size bounds;
        double contentsScale;
        double drawScale;      // the level drawn
        double compositeScale; // the pixels per point composited at
        Rect visible;
    } cases[] = {
        { "a phone's page: margins above and below", letter.path, { 390, 844 }, 3, 3, 3, { 0, 0, 390, 844 } },
        { "a spread's slot: margins left and right", letter.path, { 512, 768 }, 2, 2, 2, { 0, 0, 512, 768 } },
        { "a panorama on a phone, fractional edges", wide.path, { 390, 844 }, 3, 3, 3, { 0, 0, 390, 844 } },
        { "zoomed between two levels", letter.path, { 390, 844 }, 3, 4.5, 4.5, { 0, 0, 390, 844 } },
        { "a coarser level standing in, scaled up", wide.path, { 390, 844 }, 3, 3, 7.5, { 0, 250, 390, 344 } },
        { "a finer level standing in, scaled down", letter.path, { 390, 844 }, 3, 12, 5, { 0, 0, 390, 160 } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = PDFDocument::openPath(c.path);
        ASSERT_TRUE(document);
        auto page = document->page(1);
        ASSERT_TRUE(page);

        size_t keptBytes[2] = { 0, 0 };
        std::unique_ptr<Canvas> canvases[2];
        for (int keepContent = 0; keepContent < 2; ++keepContent) {
            auto layer = std::make_shared<TiledLayer>();
            layer->setLevelsOfDetail(12);
            layer->setLevelsOfDetailBias(11);
            layer->setTileSize({ 1024, 1024 });
            layer->setContentsScale(c.contentsScale);
            layer->setBoundsSize(c.bounds);
            auto delegate = std::make_shared<PageDelegate>(page, keepContent == 1);
            layer->setDelegate(delegate);
            size_t before = TiledLayer::cacheBytes();
            EXPECT_GT(layer->drawVisibleNow(c.visible, c.drawScale), 0u);
            keptBytes[keepContent] = TiledLayer::cacheBytes() - before;
            auto& canvas = canvases[keepContent];
            canvas = std::make_unique<Canvas>(int(std::ceil(c.visible.width * c.compositeScale)), int(std::ceil(c.visible.height * c.compositeScale)));
            // Something beneath, as the page's placeholder lies beneath the page view.
            cairo_set_source_rgb(canvas->cairo, 0.2, 0.6, 0.4);
            cairo_paint(canvas->cairo);
            cairo_translate(canvas->cairo, -c.visible.x * c.compositeScale, -c.visible.y * c.compositeScale);
            cairo_scale(canvas->cairo, c.compositeScale, c.compositeScale);
            layer->composite(canvas->cairo, c.visible, c.compositeScale);
        }
        // The margins, beyond the reach of the page's antialiased edge (two pixels of the
        // level drawn), are the same to the last bit; on the page, antialiasing may round as
        // it does between any two passes that start at different pixels (see above).
        PageDelegate geometry(page);
        Rect pageRect = geometry.fit(c.bounds).apply(page->displayBoxRect(PDFBox::Bleed));
        double reach = 2 / c.drawScale + 1 / c.compositeScale;
        Rect edgeReach { pageRect.x - reach, pageRect.y - reach, pageRect.width + 2 * reach, pageRect.height + 2 * reach };
        Canvas& whole = *canvases[0];
        Canvas& kept = *canvases[1];
        int64_t marginPixels = 0;
        for (int y = 0; y < whole.height(); ++y) {
            for (int x = 0; x < whole.width(); ++x) {
                Point centre { c.visible.x + (x + 0.5) / c.compositeScale, c.visible.y + (y + 0.5) / c.compositeScale };
                if (edgeReach.contains(centre))
                    continue;
                ++marginPixels;
                auto a = whole.at(x, y), b = kept.at(x, y);
                ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a) << "margin pixel (" << x << ", " << y << "): " << a << " against " << b;
            }
        }
        EXPECT_GT(marginPixels, 0);
        Difference difference = compare(whole.surface, kept.surface);
        EXPECT_LE(difference.largest, 8) << "at pixel (" << difference.x << ", " << difference.y << ")";
        EXPECT_LE(difference.pixels, int64_t(whole.width()) * whole.height() / 200);
        EXPECT_LT(keptBytes[1], keptBytes[0]) << "the margins were not kept";
        // The page and the margin were both there to compare.
        auto& canvas = *canvases[1];
        EXPECT_EQ(graphics_test::pixelAt(canvas.surface, canvas.width() / 2, canvas.height() / 2).a, 255);
        EXPECT_TRUE(graphics_test::isColor(graphics_test::pixelAt(canvas.surface, 0, 0), { 0.2, 0.6, 0.4 }, 2));
    }
}

}
}
