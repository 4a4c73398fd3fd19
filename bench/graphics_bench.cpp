// Page rendering at phone resolution: a text-heavy page fitted to a 390 x 844 pt screen at
// scale 3, drawn by the reader's page drawing, against pdftocairo drawing the same page at
// the same pixel size in the same run; and the same screen drawn through a tiled layer, in
// one pass cut into tiles and tile by tile, against one whole-page draw.

#include "bench/BenchmarkMain.h"
#include "reader/NVReplicaPDFView.h"
#include "tests/support/MarkerPdf.h"

#include "platform/graphics/DrawingContext.h"
#include "platform/graphics/PDFDocument.h"
#include "platform/graphics/TiledLayer.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>


namespace {

using namespace platform::graphics;
using namespace bench;

constexpr double kScreenWidth = 390 * 3;
constexpr double kScreenHeight = 844 * 3;

struct Fixture {
    test_support::TemporaryDirectory directory;
    std::string pdfPath;
    int pixelWidth { 0 };
    int pixelHeight { 0 };

    Fixture()
    {
        removeOnSignal(directory.path());
        test_support::MarkerPdfOptions options;
        options.mediaBox = { 0, 0, 612, 792 };
        options.cropBox = Rect { 18, 18, 576, 756 };
        options.markerFraction = 0.06;
        options.fontSize = 6.5;
        options.textLines = 1000; // as many as fit: about 100 lines of 150 characters
        options.shapes = true;
        pdfPath = test_support::writeMarkerPdf(directory / "page.pdf", options).path;
        double scale = std::min(kScreenWidth / 576, kScreenHeight / 756);
        pixelWidth = static_cast<int>(std::ceil(576 * scale));
        pixelHeight = static_cast<int>(std::ceil(756 * scale));
    }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// The whole page fitted to the surface, one pixel a point, as the reader's page view draws it.
void renderPage(const PDFPage& page, cairo_surface_t* surface)
{
    cairo_t* cairo = cairo_create(surface);
    DrawingContext context(cairo);
    Size bounds { double(cairo_image_surface_get_width(surface)), double(cairo_image_surface_get_height(surface)) };
    nv::drawReplicaPage(context, page, bounds, nv::PreferredLayoutCentered);
    cairo_destroy(cairo);
    cairo_surface_flush(surface);
}

void openRenderAndEncode(const Fixture& f, const std::string& pngPath)
{
    auto document = PDFDocument::openPath(f.pdfPath);
    auto page = document->page(1);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, f.pixelWidth, f.pixelHeight);
    renderPage(*page, surface);
    cairo_surface_write_to_png(surface, pngPath.c_str());
    cairo_surface_destroy(surface);
}

// Runs pdftocairo to a PNG of the same pixel size; false when it cannot run. The page has no
// bleed box, so the crop box pdftocairo draws is the box the reader draws.
bool runPdftocairo(const Fixture& f, const std::string& outputStem)
{
    return runQuietly({ "pdftocairo", "-png", "-singlefile", "-cropbox", "-scale-to-x", std::to_string(f.pixelWidth), "-scale-to-y",
        std::to_string(f.pixelHeight), f.pdfPath, outputStem });
}

// Rendering only: the document is open, the surface allocated.
void RenderPage(benchmark::State& state)
{
    auto& f = fixture();
    auto document = PDFDocument::openPath(f.pdfPath);
    auto page = document->page(1);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, f.pixelWidth, f.pixelHeight);
    for (auto _ : state)
        renderPage(*page, surface);
    cairo_surface_destroy(surface);
    state.counters["pixels"] = f.pixelWidth * f.pixelHeight;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RenderPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// What pdftocairo does per run, in process: open, render, write a PNG.
void OpenRenderAndEncodePng(benchmark::State& state)
{
    auto& f = fixture();
    std::string png = (f.directory / "ours.png").string();
    for (auto _ : state)
        openRenderAndEncode(f, png);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OpenRenderAndEncodePng)->Unit(benchmark::kMillisecond)->UseRealTime();

void Pdftocairo(benchmark::State& state)
{
    auto& f = fixture();
    std::string stem = (f.directory / "theirs").string();
    for (auto _ : state) {
        if (!runPdftocairo(f, stem)) {
            state.SkipWithError("pdftocairo did not run");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Pdftocairo)->Unit(benchmark::kMillisecond)->UseRealTime();

// Alternates the two so that both see the same machine load; reports the medians and their
// ratio (pdftocairo / ours: above 1 means we are faster).
void RatioToPdftocairo(benchmark::State& state)
{
    auto& f = fixture();
    std::string png = (f.directory / "ratio.png").string();
    std::string stem = (f.directory / "ratio-theirs").string();
    std::vector<double> ours, theirs, renderOnly;
    auto document = PDFDocument::openPath(f.pdfPath);
    auto page = document->page(1);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, f.pixelWidth, f.pixelHeight);
    auto milliseconds = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (auto _ : state) {
        auto start = Clock::now();
        renderPage(*page, surface);
        auto rendered = Clock::now();
        openRenderAndEncode(f, png);
        auto encoded = Clock::now();
        if (!runPdftocairo(f, stem)) {
            state.SkipWithError("pdftocairo did not run");
            break;
        }
        auto spawned = Clock::now();
        renderOnly.push_back(milliseconds(rendered - start));
        ours.push_back(milliseconds(encoded - rendered));
        theirs.push_back(milliseconds(spawned - encoded));
    }
    cairo_surface_destroy(surface);
    double oursMedian = median(ours), theirsMedian = median(theirs), renderMedian = median(renderOnly);
    state.counters["render_ms"] = renderMedian;
    state.counters["ours_png_ms"] = oursMedian;
    state.counters["pdftocairo_ms"] = theirsMedian;
    state.counters["pdftocairo_over_ours"] = oursMedian > 0 ? theirsMedian / oursMedian : 0;
    state.counters["pdftocairo_over_render"] = renderMedian > 0 ? theirsMedian / renderMedian : 0;
}
BENCHMARK(RatioToPdftocairo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// A page of the reader's page view.
class PageDelegate final : public TiledLayerDelegate {
public:
    explicit PageDelegate(std::shared_ptr<PDFPage> page) : m_page(std::move(page)) { }

    void drawLayer(TiledLayer& layer, DrawingContext& context) override
    {
        nv::drawReplicaPage(context, *m_page, layer.boundsSize(), nv::PreferredLayoutCentered);
    }
    // As the page view: the layer keeps only the page's pixels.
    std::optional<Rect> contentRect(TiledLayer& layer) override
    {
        auto placement = nv::placeReplicaPage(*m_page, layer.boundsSize(), nv::PreferredLayoutCentered);
        return placement ? placement->drawn : Rect { };
    }

private:
    std::shared_ptr<PDFPage> m_page;
};

// The phone's page view: 390 x 844 points at scale 3, 1024-pixel tiles, twelve levels.
std::shared_ptr<TiledLayer> makePhoneLayer(const std::shared_ptr<TiledLayerDelegate>& delegate)
{
    auto layer = std::make_shared<TiledLayer>();
    layer->setLevelsOfDetail(12);
    layer->setLevelsOfDetailBias(11);
    layer->setTileSize({ 1024, 1024 });
    layer->setContentsScale(3);
    layer->setBoundsSize({ kScreenWidth / 3, kScreenHeight / 3 });
    layer->setDelegate(delegate);
    return layer;
}

// One screenful of tiles drawn afresh on this thread.
void drawScreen(TiledLayer& layer)
{
    layer.setNeedsDisplay();
    layer.drawVisibleNow(layer.bounds(), 3);
}

// Whole-page draw into a fresh surface, as a page turn's floor: allocate, fill, draw.
void drawWholePage(const PDFPage& page, const Fixture& f)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, f.pixelWidth, f.pixelHeight);
    renderPage(page, surface);
    cairo_surface_destroy(surface);
}

// A screenful through the tiled layer: argument 1 in one pass cut into tiles, 0 tile by tile.
void TiledScreen(benchmark::State& state)
{
    auto& f = fixture();
    auto document = PDFDocument::openPath(f.pdfPath);
    auto delegate = std::make_shared<PageDelegate>(document->page(1));
    auto layer = makePhoneLayer(delegate);
    int64_t saved = TiledLayer::maximumPixelsPerDraw();
    TiledLayer::setMaximumPixelsPerDraw(state.range(0) ? saved : 1);
    for (auto _ : state)
        drawScreen(*layer);
    TiledLayer::setMaximumPixelsPerDraw(saved);
    state.counters["draws"] = double(layer->drawCount()) / double(state.iterations());
    state.counters["tiles"] = double(layer->tilesDrawn()) / double(state.iterations());
}
BENCHMARK(TiledScreen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Alternates a whole-page draw, a screenful in one pass and a screenful tile by tile so that
// all three see the same machine load; reports the medians and the ratios to the whole page.
void TiledScreenRatio(benchmark::State& state)
{
    auto& f = fixture();
    auto document = PDFDocument::openPath(f.pdfPath);
    auto page = document->page(1);
    auto delegate = std::make_shared<PageDelegate>(page);
    auto layer = makePhoneLayer(delegate);
    int64_t saved = TiledLayer::maximumPixelsPerDraw();
    auto milliseconds = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::vector<double> whole, onePass, tileByTile;
    for (auto _ : state) {
        auto start = Clock::now();
        drawWholePage(*page, f);
        auto drawn = Clock::now();
        drawScreen(*layer);
        auto passed = Clock::now();
        TiledLayer::setMaximumPixelsPerDraw(1);
        drawScreen(*layer);
        TiledLayer::setMaximumPixelsPerDraw(saved);
        auto tiled = Clock::now();
        whole.push_back(milliseconds(drawn - start));
        onePass.push_back(milliseconds(passed - drawn));
        tileByTile.push_back(milliseconds(tiled - passed));
    }
    double wholeMedian = median(whole), passMedian = median(onePass), tileMedian = median(tileByTile);
    state.counters["whole_page_ms"] = wholeMedian;
    state.counters["one_pass_ms"] = passMedian;
    state.counters["tile_by_tile_ms"] = tileMedian;
    state.counters["one_pass_over_whole"] = passMedian / wholeMedian;
    state.counters["tile_by_tile_over_whole"] = tileMedian / wholeMedian;
}
BENCHMARK(TiledScreenRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(31);

}

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv); }
