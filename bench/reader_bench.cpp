// The page reader on the headless device, with a generated edition (make_sample_edition,
// 200 pages by default) in a temporary folder, on the real clock:
//   first screen   from handing a publication to a reader shown in a window to the first
//                  fully drawn screen: every visible tile of every page drawn, overlays placed
//   page turn      from selecting the next page to the new page fully drawn, beside
//                  pdftocairo drawing the same page at the same pixel size (-r DPI) in the
//                  same run, with the ratio; and beside one whole-page draw of it in this
//                  process (open, one cairo pass, no tiles, no PNG), the floor of our own
//                  drawing
//   reloads        how many list reloads a publication re-sent once per arriving PDF causes
//
//     reader_bench [--device ipad|iphone] [--landscape] [--pages N] [--turns N] [--runs N]
//                  [--generator PATH]
//
// A plain timing program rather than Google Benchmark: each figure is one state change of
// a live view tree that must be rebuilt between samples, so the runs are counted by hand
// and reported as medians.

#include "bench/BenchOptions.h"
#include "bench/BenchSupport.h"
#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "platform/graphics/DrawingContext.h"
#include "platform/graphics/PDFDocument.h"
#include "platform/graphics/SurfacePool.h"
#include "platform/graphics/TiledLayer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/DisplayPass.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "reader/NVPublication.h"
#include "reader/NVRavorezIvidadViewController.h"
#include "reader/NVReplicaPDFView.h"
#include "reader/NVReplicaPageCollectionViewCell.h"

#include <algorithm>
#include <cairo.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>


namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::core::Value;
using namespace bench;

constexpr auto kDrawTimeout = std::chrono::seconds(30);

struct Options {
    bool pad { true };
    bool landscape { false };
    int pages { 200 };
    int turns { 40 };
    int runs { 7 };
    std::string generator;
};

// The calling thread's processor time: what the main thread itself spends on a step, apart
// from the waits for drawing threads and for a core on a busy machine.
double threadMilliseconds()
{
    timespec now { };
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "reader_bench: %s\n", message.c_str());
    std::exit(1);
}

class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        m_path = makeTemporaryFolder("reader-bench");
        if (m_path.empty())
            fail("cannot make a temporary folder");
    }
    ~TemporaryDirectory()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The edition's description, and the same with some pages' PDF paths left out.
class Edition {
public:
    Edition(const fs::path& directory, const Options& options)
    {
        auto start = Clock::now();
        if (!runQuietly({ options.generator, directory.string(), "--pages", std::to_string(options.pages) }))
            fail("the edition generator " + options.generator + " failed");
        m_generationMilliseconds = millisecondsSince(start);
        std::ifstream file(directory / "publication.json");
        std::stringstream text;
        text << file.rdbuf();
        auto description = Value::parseJSON(text.str());
        if (!description || !description->asMap() || !(*description)["pages"].asList())
            fail("the generated publication.json is not a publication description");
        m_description = std::move(*description);
    }

    double generationMilliseconds() const { return m_generationMilliseconds; }
    const Value::List& pages() const { return *m_description["pages"].asList(); }
    std::shared_ptr<const nv::NVPublication> publication() const { return nv::NVPublication::initWithDictionary(m_description); }

    // The first `withPdf` pages keep their PDF path; the others have only their preview.
    std::shared_ptr<const nv::NVPublication> publicationWithPdfs(size_t withPdf) const
    {
        Value description = m_description;
        auto& pages = *description.asMap()->at("pages").asList();
        for (size_t index = withPdf; index < pages.size(); ++index)
            pages[index].asMap()->erase("pdfPath");
        return nv::NVPublication::initWithDictionary(description);
    }

private:
    Value m_description;
    double m_generationMilliseconds { 0 };
};

class SilentDelegate final : public nv::NVRavorezIvidadDelegate {
public:
    void didScrollToPages(const nv::PageList&) override { }
    void pageTapped(const Value&, platform::graphics::Point) override { }
    void onPercentageInViewChanged(const nv::VisibleAreaList&) override { }
    void shouldResetSavedDataForAnalytics() override { }
};

// A reader as the root of a visible window filling the screen.
struct Reader {
    std::shared_ptr<SilentDelegate> delegate { std::make_shared<SilentDelegate>() };
    std::shared_ptr<nv::NVRavorezIvidadViewController> controller;
    std::shared_ptr<ui::Window> window;

    explicit Reader(std::shared_ptr<const nv::NVPublication> publication)
    {
        controller = nv::NVRavorezIvidadViewController::initWithPublication(std::move(publication), delegate);
        controller->setDualPageModeAllowed(true);
        window = std::make_shared<ui::Window>(ui::Screen::main().bounds());
        window->setRootViewController(controller);
        window->makeKeyAndVisible();
    }
    ~Reader()
    {
        window.reset();
        controller.reset();
        platform::graphics::TiledLayer::waitUntilAllIdle(kDrawTimeout);
        platform::core::MainRunLoop::runUntilIdle();
    }

    std::vector<std::shared_ptr<nv::NVReplicaPDFView>> visiblePdfViews() const
    {
        std::vector<std::shared_ptr<nv::NVReplicaPDFView>> views;
        for (auto& cell : controller->collectionView()->visibleCells()) {
            for (auto& view : std::static_pointer_cast<nv::NVReplicaPageCollectionViewCell>(cell)->getPdfViews()) {
                if (!view->visibleRect().isEmpty())
                    views.push_back(view);
            }
        }
        return views;
    }

    // Layout, the display pass, the tiles it asked for and what their drawing posted (the
    // overlays), until a round brings nothing new.
    void drawScreen() const
    {
        for (int round = 0; round < 20; ++round) {
            window->layoutIfNeeded();
            platform::core::MainRunLoop::runUntilIdle();
            ui::runDisplayPassNow();
            if (!platform::graphics::TiledLayer::waitUntilAllIdle(kDrawTimeout))
                fail("tiles still drawing after 30 s");
            if (platform::core::MainRunLoop::runUntilIdle() == 0)
                return;
        }
    }

    // Outside the timings: the screen counts as fully drawn only if no visible tile is missing.
    void checkFullyDrawn(const char* what) const
    {
        auto views = visiblePdfViews();
        if (views.empty())
            fail(std::string(what) + ": no page is visible");
        for (auto& view : views) {
            if (!view->hasDocument())
                fail(std::string(what) + ": a visible page has no document");
            // In layer space, as the display pass asks for it.
            auto origin = view->bounds().origin();
            auto visible = view->visibleRect().translated(-origin.x, -origin.y);
            if (size_t missing = view->layer()->drawVisibleNow(visible, view->requiredScale()))
                fail(std::string(what) + ": " + std::to_string(missing) + " visible tiles were not drawn");
        }
    }
};

// (a) A shown reader with an empty publication receives the edition.
void measureFirstScreen(const Edition& edition, const Options& options)
{
    std::vector<double> samples, mainThread;
    for (int runIndex = 0; runIndex < options.runs; ++runIndex) {
        Reader reader(std::make_shared<const nv::NVPublication>());
        reader.drawScreen();
        auto publication = edition.publication();
        auto start = Clock::now();
        double cpu = threadMilliseconds();
        reader.controller->setPublication(publication);
        reader.drawScreen();
        samples.push_back(millisecondsSince(start));
        mainThread.push_back(threadMilliseconds() - cpu);
        reader.checkFullyDrawn("first screen");
    }
    std::printf("first screen: median %.1f ms, first %.1f ms, min %.1f ms (%d runs); main thread's own time: median %.2f ms\n",
        median(samples), samples.front(), *std::min_element(samples.begin(), samples.end()), options.runs, median(mainThread));
}

// pdftocairo at the pixels per PDF point the reader drew the page with; `format` is "-png"
// or "-tiff".
bool pdftocairo(const char* format, const std::string& pdfPath, double dpi, const fs::path& outputStem)
{
    char resolution[32];
    std::snprintf(resolution, sizeof resolution, "%.3f", dpi);
    return runQuietly({ "pdftocairo", format, "-r", resolution, "-singlefile", pdfPath, outputStem.string() });
}

// One pass over the whole page at `pixelsPerPoint`, opened afresh, drawn as the tiles draw
// it (the reader's page drawing), into a surface of the page's pixel size.
double renderWholePage(const std::string& pdfPath, double pixelsPerPoint)
{
    using namespace platform::graphics;
    auto start = Clock::now();
    auto document = PDFDocument::openPath(pdfPath);
    auto page = document ? document->page(1) : nullptr;
    if (!page)
        fail("cannot open " + pdfPath);
    Rect box = page->displayBoxRect(PDFBox::Bleed);
    int width = int(std::ceil(box.width * pixelsPerPoint));
    int height = int(std::ceil(box.height * pixelsPerPoint));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cairo = cairo_create(surface);
    {
        DrawingContext context(cairo);
        nv::drawReplicaPage(context, *page, { double(width), double(height) }, nv::PreferredLayoutCentered);
    }
    cairo_destroy(cairo);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    return millisecondsSince(start);
}

// (b) Page after page from the front page, each turn drawn fully before the next.
void measurePageTurns(const Edition& edition, const Options& options, const fs::path& scratch)
{
    Reader reader(edition.publication());
    reader.drawScreen();
    reader.checkFullyDrawn("front page");
    bool dual = reader.controller->shouldDisplayInDualPageMode();
    int64_t items = reader.controller->collectionView()->numberOfItemsInSection(0);
    int turns = std::min<int64_t>(options.turns, items - 1);
    std::vector<double> ours, theirs, tiff, wholePage, ratios, tiffRatios, tiles, draws, mainThread;
    // Tiles drawn and draws made so far by each page view's layer; views may be reused or
    // replaced.
    std::map<std::weak_ptr<platform::graphics::TiledLayer>, std::pair<uint64_t, uint64_t>, std::owner_less<>> counted;
    for (auto& view : reader.visiblePdfViews())
        counted[view->layer()] = { view->layer()->tilesDrawn(), view->layer()->drawCount() };
    double scale = ui::Screen::main().scale();
    auto buffersBefore = platform::graphics::SurfacePool::shared().statistics();
    for (int turn = 1; turn <= turns; ++turn) {
        int64_t page = reader.controller->mainReplicaPageIndexForCollectionViewItem(turn);
        auto start = Clock::now();
        double cpu = threadMilliseconds();
        reader.controller->selectPage(page);
        reader.drawScreen();
        double oursMs = millisecondsSince(start);
        mainThread.push_back(threadMilliseconds() - cpu);
        uint64_t drawn = 0, passes = 0;
        for (auto& view : reader.visiblePdfViews()) {
            std::pair<uint64_t, uint64_t> totals { view->layer()->tilesDrawn(), view->layer()->drawCount() };
            drawn += totals.first - counted[view->layer()].first;
            passes += totals.second - counted[view->layer()].second;
            counted[view->layer()] = totals;
        }
        tiles.push_back(double(drawn));
        draws.push_back(double(passes));
        reader.checkFullyDrawn("page turn");

        // pdftocairo draws each page of the item the way the reader drew it.
        double theirsMs = 0, tiffMs = 0, wholePageMs = 0;
        for (auto& view : reader.visiblePdfViews()) {
            auto size = view->getOriginalPdfSize();
            double pixelsPerPoint = scale * view->pdfRect().width / size.width;
            double dpi = 72 * pixelsPerPoint;
            wholePageMs += renderWholePage(*view->pdfPath(), pixelsPerPoint);
            auto pdfStart = Clock::now();
            if (!pdftocairo("-png", *view->pdfPath(), dpi, scratch / "page"))
                fail("pdftocairo did not run (poppler-utils installed?)");
            theirsMs += millisecondsSince(pdfStart);
            auto tiffStart = Clock::now();
            if (!pdftocairo("-tiff", *view->pdfPath(), dpi, scratch / "page"))
                fail("pdftocairo -tiff did not run");
            tiffMs += millisecondsSince(tiffStart);
        }
        ours.push_back(oursMs);
        theirs.push_back(theirsMs);
        wholePage.push_back(wholePageMs);
        ratios.push_back(theirsMs / oursMs);
        tiff.push_back(tiffMs);
        tiffRatios.push_back(tiffMs / oursMs);
    }
    std::printf("page turn (%s, %d turns): reader median %.1f ms, max %.1f ms, %.0f tiles in %.0f draws a turn\n",
        dual ? "spreads" : "single pages", turns, median(ours), *std::max_element(ours.begin(), ours.end()), median(tiles), median(draws));
    auto buffersAfter = platform::graphics::SurfacePool::shared().statistics();
    std::printf("  drawing buffers over the turns: %llu new, %llu recycled\n",
        static_cast<unsigned long long>(buffersAfter.created - buffersBefore.created),
        static_cast<unsigned long long>(buffersAfter.reused - buffersBefore.reused));
    std::printf("  main thread's own time a turn: median %.2f ms\n", median(mainThread));
    std::printf("  pdftocairo -png same pages: median %.1f ms, pdftocairo / reader: median %.2f\n", median(theirs), median(ratios));
    std::printf("  pdftocairo -tiff same pages: median %.1f ms, pdftocairo / reader: median %.2f\n", median(tiff), median(tiffRatios));
    std::printf("  one whole-page draw in this process: median %.1f ms, reader / that: %.2f\n", median(wholePage),
        median(ours) / median(wholePage));
}

// (c) The PDFs arrive one by one in page order; the publication is re-sent after each.
void measureReloads(const Edition& edition, int64_t startPage)
{
    Reader reader(edition.publicationWithPdfs(0));
    reader.controller->setInitialPage(startPage);
    reader.drawScreen();
    uint64_t before = reader.controller->reloadCount();
    std::vector<double> sends;
    for (size_t withPdf = 1; withPdf <= edition.pages().size(); ++withPdf) {
        auto publication = edition.publicationWithPdfs(withPdf);
        auto start = Clock::now();
        reader.controller->setPublication(publication);
        reader.drawScreen();
        sends.push_back(millisecondsSince(start));
    }
    reader.checkFullyDrawn("after the last PDF");
    std::printf("reloads over %zu sends, showing page %lld: %llu (median send and redraw %.2f ms)\n", edition.pages().size(),
        static_cast<long long>(startPage + 1), static_cast<unsigned long long>(reader.controller->reloadCount() - before), median(sends));
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    options.generator = (fs::read_symlink("/proc/self/exe").parent_path() / "make_sample_edition").string();
    auto device = [&](std::string_view value) {
        options.pad = value == "ipad";
        return value == "ipad" || value == "iphone";
    };
    CommandLine("reader_bench", "First screen, page turns and reloads of the page reader on a generated edition.")
        .value("--device", "ipad|iphone", device, "device preset (ipad)")
        .flag("--landscape", options.landscape, "landscape orientation (spreads on the pad)")
        .number("--pages", "N", options.pages, "pages of the edition, 2 to 1000 (200)", 2, 1000)
        .number("--turns", "N", options.turns, "page turns, 1 to 1000 (40)", 1, 1000)
        .number("--runs", "N", options.runs, "first-screen runs, 1 to 100 (7)", 1, 100)
        .text("--generator", "PATH", options.generator, "the edition generator (make_sample_edition beside this program)")
        .parse(argc, argv);
    return options;
}

}

int main(int argc, char** argv)
{
    Options options = parseOptions(argc, argv);
    cleanUpOnSignals();
    platform::core::MainRunLoop::bindToCurrentThread();
    platform::core::setLogToStderr(false);
    ui::Device::current().configure(options.pad ? ui::DeviceProfile::pad() : ui::DeviceProfile::phone());
    if (options.landscape)
        ui::Screen::main().setOrientation(ui::InterfaceOrientation::LandscapeRight);
    ui::Application::shared().finishLaunching();

    TemporaryDirectory directory;
    Edition edition(directory.path() / "edition", options);
    auto bounds = ui::Screen::main().bounds();
    std::printf("%s %s, %.0f x %.0f pt at scale %.0f; edition of %d pages generated in %.0f ms\n", options.pad ? "pad" : "phone",
        options.landscape ? "landscape" : "portrait", bounds.width, bounds.height, ui::Screen::main().scale(), options.pages,
        edition.generationMilliseconds());

    measureFirstScreen(edition, options);
    measurePageTurns(edition, options, directory.path());
    measureReloads(edition, 0);
    measureReloads(edition, options.pages / 2);
    return 0;
}
