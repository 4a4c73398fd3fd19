/*
 * Tests NVReplicaPDFView, a view that draws one PDF page into tiles, by adding page views to a
 * test window, rendering them, and checking pixels, the recorded drawn rectangle, layer statistics
 * and log lines. PageViewTest opens the window, writes marker PDFs into the test directory and
 * places page views by frame, under the root or under a given parent. snapshot turns synchronous
 * tiled drawing on only for one render, so that render sees every tile while later display passes
 * still draw asynchronously. expectMarkers probes the four coloured corners just inside the drawn
 * rectangle and the white middle, and displayedCorner maps each corner's colour through the page's
 * rotation. Callbacks set on page views run on the drawing thread, which is why counters they
 * touch are atomics.
 */
#include "ReaderViewTestSupport.h"

#include "platform/ui/ScrollView.h"
#include "platform/ui/TouchSynthesizer.h"
#include "reader/NVReplicaPDFView.h"
#include "tests/support/Waits.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace readertest;
using nv::NVPDFLayer;
using nv::NVReplicaPDFView;
using nv::PreferredLayout;
using nv::PreferredLayoutCentered;
using nv::PreferredLayoutLeft;
using nv::PreferredLayoutRight;
using platform::graphics::TiledLayer;
using test_support::Corner;
using test_support::MarkerPdfOptions;
using test_support::displayedCorner;
using test_support::kWhite;

namespace {

// Fixture shared by every test below: a fresh window per test, with helpers that write PDFs into
// the test directory and add page views whose page id is always 7.
class PageViewTest : public ReaderViewTest {
protected:
    PageViewTest() { openWindow(); }
    // Callbacks hold the tests' locals: none may run once a test body has returned.
    ~PageViewTest() override { detachPages(*root); }

    // Recurses into each subview before looking at it, so page views nested in a scroll view or a
    // transformed view are reached as well as direct children of the root.
    static void detachPages(View& view)
    {
        // Walks a copy of the subview list, because removeFromSuperview changes the list being
        // iterated.
        for (auto& subview : std::vector(view.subviews())) {
            detachPages(*subview);
            // Only page views hold callbacks; other views such as scroll views stay where they
            // are.
            if (auto page = std::dynamic_pointer_cast<NVReplicaPDFView>(subview)) {
                page->setPdfFirstDrawCallback(nullptr);
                page->setTappedCallback(nullptr);
                page->removeFromSuperview();
            }
        }
    }

    // Writes a marker PDF under the test directory, records a non-fatal failure with the writer's
    // error description if writing failed, and returns the path the writer reported, so the test
    // goes on with that path.
    std::string writePdf(const std::string& name, const MarkerPdfOptions& options)
    {
        auto written = test_support::writeMarkerPdf(dir / name, options);
        EXPECT_TRUE(written) << (written.error ? written.error->description : "");
        return written.path;
    }

    // A page view placed by its frame in `parent` (the root view by default).
    std::shared_ptr<NVReplicaPDFView> addPage(Rect frame, std::optional<std::string> path, PreferredLayout layout,
        View* parent = nullptr)
    {
        auto page = NVReplicaPDFView::create();
        // Frame-based layout, so the rectangle passed in stays the view's frame and is not
        // replaced by constraints.
        page->setTranslatesAutoresizingMaskIntoConstraints(true);
        page->setFrame(frame);
        // The page id 7 given here is what ThePageIsReadOnTheMainThreadWithoutWaitingForATileDraw
        // reads back.
        page->setupWithPDFPath(std::move(path), layout, core::Value(7));
        (parent ? *parent : *root).addSubview(page);
        return page;
    }

    // A view at (10, 20) of VIEWSIZE showing a marker page of PAGESIZE points from FILE.
    std::shared_ptr<NVReplicaPDFView> addPageOfSize(Size pageSize, Size viewSize, PreferredLayout layout,
        const std::string& file = "page.pdf")
    {
        MarkerPdfOptions options;
        // Only the media box is set, so the box the view draws is the whole media box.
        options.mediaBox = { 0, 0, pageSize.width, pageSize.height };
        return addPage({ { 10, 20 }, viewSize }, writePdf(file, options), layout);
    }

    // Drawn on this thread at the screen's scale, as a screenshot would.
    Bitmap snapshot()
    {
        // Turned off again right after the render, so later display passes in the same test keep
        // the asynchronous tile drawing that other checks rely on.
        TiledView::setSynchronousDrawingForSnapshots(true);
        auto bitmap = renderView(*window);
        TiledView::setSynchronousDrawingForSnapshots(false);
        return bitmap;
    }

    // The four marker corners just inside the drawn rectangle, and its middle.
    void expectMarkers(const Bitmap& bitmap, const NVReplicaPDFView& page, Rect drawn, int rotation)
    {
        // Three points in from each edge puts every probe inside a corner marker rather than on
        // the rectangle's boundary pixels.
        double inset = 3;
        struct Probe {
            Corner corner;
            Point point;
        } probes[] = {
            { Corner::TopLeft, { drawn.minX() + inset, drawn.minY() + inset } },
            { Corner::TopRight, { drawn.maxX() - inset, drawn.minY() + inset } },
            { Corner::BottomLeft, { drawn.minX() + inset, drawn.maxY() - inset } },
            { Corner::BottomRight, { drawn.maxX() - inset, drawn.maxY() - inset } },
        };
        // The expected colour comes from displayedCorner with the same rotation as the page, so
        // one set of probes serves rotated pages too.
        for (auto& probe : probes)
            EXPECT_EQ(pixelAt(bitmap, page, probe.point), opaque(displayedCorner(probe.corner, rotation))) << "corner " << int(probe.corner);
        // The middle of a marker page is white: markers cover only the corners.
        EXPECT_EQ(pixelAt(bitmap, page, drawn.center()), opaque(kWhite));
    }
};

// One placement case: the page box in points, the view size, the requested alignment and the
// rectangle, in the view's points, where the page must be drawn. For 600 x 800 in 360 x 200 the
// scale is min(360 / 600, 200 / 800) = 0.25, giving 150 x 200; centred it starts at (360 - 150) /
// 2 = 105, right-aligned at 360 - 150 = 210. For 800 x 400 in 360 x 300 the scale is 0.45, giving
// 360 x 180 at y (300 - 180) / 2 = 60 whatever the alignment. The alignment value 7 matches none
// of the three constants and is drawn centred.
struct AlignmentCase {
    const char* name;
    Size pageSize;
    Size viewSize;
    PreferredLayout layout;
    Rect drawn;
};

// Pages of 600 x 800 or 800 x 400 points, so that every rectangle is exact.
const AlignmentCase alignmentCases[] = {
    { "narrow page, centred", { 600, 800 }, { 360, 200 }, PreferredLayoutCentered, { 105, 0, 150, 200 } },
    { "narrow page, left: against the left edge", { 600, 800 }, { 360, 200 }, PreferredLayoutLeft, { 0, 0, 150, 200 } },
    { "narrow page, right: against the right edge", { 600, 800 }, { 360, 200 }, PreferredLayoutRight, { 210, 0, 150, 200 } },
    { "narrow page, unknown alignment: centred", { 600, 800 }, { 360, 200 }, 7, { 105, 0, 150, 200 } },
    { "wide page, centred", { 800, 400 }, { 360, 300 }, PreferredLayoutCentered, { 0, 60, 360, 180 } },
    { "wide page, left: fills the width, centred vertically", { 800, 400 }, { 360, 300 }, PreferredLayoutLeft, { 0, 60, 360, 180 } },
    { "wide page, right: fills the width, centred vertically", { 800, 400 }, { 360, 300 }, PreferredLayoutRight, { 0, 60, 360, 180 } },
    { "same proportions as the view: fills it", { 600, 800 }, { 150, 200 }, PreferredLayoutRight, { 0, 0, 150, 200 } },
};

}

// Each case gets a fresh view, checks the page size and the empty rectangle before any draw, then
// the rectangle, markers and black margins after a synchronous render.
TEST_F(PageViewTest, DrawsThePageWhereItsAlignmentPutsItAndRecordsTheRectangle)
{
    for (auto& c : alignmentCases) {
        SCOPED_TRACE(c.name);
        auto page = addPageOfSize(c.pageSize, c.viewSize, c.layout);
        // The page size is known right after set-up, before any draw has happened.
        EXPECT_EQ(page->getOriginalPdfSize(), c.pageSize);
        EXPECT_EQ(page->pdfRect(), Rect()) << "nothing drawn yet";

        // Rendering draws the tiles, and drawing is what records pdfRect.
        auto bitmap = snapshot();
        EXPECT_EQ(page->pdfRect(), c.drawn);
        expectMarkers(bitmap, *page, c.drawn, 0);
        // The margins stay transparent: the black root shows through.
        if (c.drawn.minX() > 0) {
            EXPECT_EQ(pixelAt(bitmap, *page, { c.drawn.minX() - 2, c.drawn.center().y }), kBlackPixel);
        }
        if (c.drawn.maxX() < c.viewSize.width) {
            EXPECT_EQ(pixelAt(bitmap, *page, { c.drawn.maxX() + 2, c.drawn.center().y }), kBlackPixel);
        }
        if (c.drawn.minY() > 0) {
            EXPECT_EQ(pixelAt(bitmap, *page, { c.drawn.center().x, c.drawn.minY() - 2 }), kBlackPixel);
        }
        // Removed so the next case's view, at the same frame, is the only one drawn there.
        page->removeFromSuperview();
    }
}

// The layer keeps only the pixels of the drawn page (and a few around it), not the margins.
TEST_F(PageViewTest, TheLayerKeepsOnlyThePixelsOfTheDrawnPage)
{
    for (auto& c : alignmentCases) {
        SCOPED_TRACE(c.name);
        auto page = addPageOfSize(c.pageSize, c.viewSize, c.layout);
        // cacheBytes counts every tiled layer's cached pixels, so this page's share is taken as
        // the growth across this one render.
        size_t before = TiledLayer::cacheBytes();
        snapshot();
        // contentRect tells the layer which part of itself holds content; with an open document it
        // equals the drawn page rectangle.
        EXPECT_EQ(page->contentRect(*page->layer()), std::optional(page->pdfRect()));
        double scale = platform::ui::Screen::main().scale();
        // Bytes of a four-byte-per-pixel buffer of the given size at the screen's scale, with 16
        // extra pixels on each axis; 150 x 200 at a scale of 2 gives (300 + 16) x (400 + 16) x 4 =
        // 525,824 bytes.
        auto pixelsOf = [&](Size size) { return (size.width * scale + 16) * (size.height * scale + 16) * 4; };
        size_t kept = TiledLayer::cacheBytes() - before;
        EXPECT_GT(kept, 0u);
        // Kept bytes may exceed the page's pixels by at most 1%, so a layer that cached its
        // margins or the whole view would fail here.
        EXPECT_LE(double(kept), pixelsOf(c.drawn.size()) * 1.01) << "row padding aside, the page and its margin of pixels";
        page->removeFromSuperview();
    }
    // Right after set-up the file may still be opening: the first pass still keeps only the
    // page, not the whole layer.
    {
        // A new file name, so this view opens its own file instead of finding one the loop above
        // had already opened.
        auto& c = alignmentCases[0];
        auto page = addPageOfSize(c.pageSize, c.viewSize, c.layout, "opening.pdf");
        // Read before any draw, then compared with the rectangle drawn later: the restriction to
        // the page does not wait for a draw to open the document.
        auto beforeFirstDraw = page->contentRect(*page->layer());
        snapshot();
        EXPECT_EQ(beforeFirstDraw, std::optional(page->pdfRect()));
        page->removeFromSuperview();
    }
    // Without an open document a draw may yet open the file: the whole layer.
    auto missing = addPage({ { 10, 20 }, { 100, 100 } }, (dir / "later.pdf").string(), PreferredLayoutCentered);
    // With a file that does not exist yet there is no content rectangle, so nothing limits what
    // the layer keeps.
    EXPECT_EQ(missing->contentRect(*missing->layer()), std::nullopt);
}

TEST_F(PageViewTest, DrawsTheBleedBoxWhereverItLiesOnTheMediaBox)
{
    // Each case sets some of the media, crop, bleed and marker boxes; in every case the box that
    // ends up drawn is 600 x 800.
    struct Case {
        const char* name;
        MarkerPdfOptions options;
    } cases[] = {
        { "media box only, at 0,0", { .mediaBox = { 0, 0, 600, 800 } } },
        { "media box only, away from 0,0", { .mediaBox = { 30, 40, 600, 800 } } },
        { "crop box only: the bleed box is the crop box", { .mediaBox = { 0, 0, 700, 900 }, .cropBox = Rect { 50, 60, 600, 800 } } },
        { "bleed box away from 0,0", { .mediaBox = { 0, 0, 700, 900 }, .bleedBox = Rect { 50, 60, 600, 800 }, .markerBox = Rect { 50, 60, 600, 800 } } },
        { "bleed box inside a crop box", { .mediaBox = { 0, 0, 800, 1000 }, .cropBox = Rect { 20, 20, 700, 900 }, .bleedBox = Rect { 70, 90, 600, 800 }, .markerBox = Rect { 70, 90, 600, 800 } } },
    };
    // A 600 x 800 box in a 360 x 200 view scales by 0.25 to 150 x 200, centred at x 105, whatever
    // its offset on the media box.
    Rect drawn { 105, 0, 150, 200 };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = addPage({ 0, 0, 360, 200 }, writePdf("page.pdf", c.options), PreferredLayoutCentered);
        // The reported size is that of the drawn box, not of the larger media box around it.
        EXPECT_EQ(page->getOriginalPdfSize(), (Size { 600, 800 }));
        auto bitmap = snapshot();
        EXPECT_EQ(page->pdfRect(), drawn);
        expectMarkers(bitmap, *page, drawn, 0);
        // Only the bleed box is drawn: no grey from around it, just inside each edge.
        for (Point p : { Point { drawn.minX() + 0.5, 100 }, Point { drawn.maxX() - 0.5, 100 }, Point { 180, 0.5 }, Point { 180, 199.5 } })
            EXPECT_EQ(pixelAt(bitmap, *page, p), opaque(kWhite)) << p.x << ", " << p.y;
        // Removed so the next case's view replaces it; each case rewrites page.pdf.
        page->removeFromSuperview();
    }
}

TEST_F(PageViewTest, ARotatedPageIsDrawnAsViewersShowIt)
{
    for (int rotation : { 90, 180, 270 }) {
        SCOPED_TRACE(rotation);
        MarkerPdfOptions options { .mediaBox = { 0, 0, 600, 800 }, .rotate = rotation };
        auto page = addPage({ 0, 0, 360, 300 }, writePdf("rotated.pdf", options), PreferredLayoutCentered);
        // Quarter turns swap the page's width and height; a half turn keeps them.
        bool quarter = rotation != 180;
        EXPECT_EQ(page->getOriginalPdfSize(), quarter ? (Size { 800, 600 }) : (Size { 600, 800 }));
        // 800 x 600 in 360 x 300 scales by min(0.45, 0.5) = 0.45 to 360 x 270, centred at y 15;
        // 600 x 800 scales by min(0.6, 0.375) = 0.375 to 225 x 300, centred at x (360 - 225) / 2 =
        // 67.5.
        Rect drawn = quarter ? Rect { 0, 15, 360, 270 } : Rect { 67.5, 0, 225, 300 };
        auto bitmap = snapshot();
        EXPECT_EQ(page->pdfRect(), drawn);
        // Passing the rotation makes each probe expect the colour viewers show in that corner of
        // the turned page.
        expectMarkers(bitmap, *page, drawn, rotation);
        page->removeFromSuperview();
    }
}

namespace {

// Zooms its only subview.
class ZoomDelegate : public platform::ui::ScrollViewDelegate {
public:
    // The view the scroll view scales; set once the page view exists.
    std::shared_ptr<View> zoomed;
    // Returns whatever view was last stored, so zooming follows that view.
    std::shared_ptr<View> viewForZoomingInScrollView(platform::ui::ScrollView&) override { return zoomed; }
};

}

TEST_F(PageViewTest, ZoomedInThePageIsDrawnInSeveralFinerTilesThatMeetWithoutSeams)
{
    // The scroll view fills the root, so the page view added inside it is laid out against the
    // same bounds as the window.
    auto scrollView = std::make_shared<platform::ui::ScrollView>(root->bounds());
    auto delegate = std::make_shared<ZoomDelegate>();
    scrollView->setDelegate(delegate);
    // Allows zoom 4 and beyond, used below.
    scrollView->setMaximumZoomScale(8);
    root->addSubview(scrollView);
    // 600 x 800 in 390 x 844: drawn at 390 x 520 from y = 162; markers of 175.5 points.
    MarkerPdfOptions options { .mediaBox = { 0, 0, 600, 800 }, .markerFraction = 0.45 };
    // The page view is added inside the scroll view, so zooming scales it.
    auto page = addPage(root->bounds(), writePdf("zoomed.pdf", options), PreferredLayoutCentered, scrollView.get());
    delegate->zoomed = page;
    // Content as large as the page view, so the whole view can be scrolled to once zoomed.
    scrollView->setContentSize(page->frame().size());
    display();
    // Asserted, because every probe point below assumes this rectangle.
    ASSERT_EQ(page->pdfRect(), (Rect { 0, 162, 390, 520 }));

    // At zoom 4 the window shows 390 / 4 = 97.5 by 844 / 4 = 211 points of the page view.
    scrollView->setZoomScale(4);
    // The top-left corner of the drawn page near the window's top-left corner.
    scrollView->setContentOffset({ 0, 150 * 4 });
    display();
    auto& layer = page->layer();
    // The level used at zoom 4 must draw at 12 pixels per point.
    int level = layer->levelForScale(12);
    EXPECT_EQ(layer->pixelScale(level), 12);
    // With 1024-pixel tiles of 1024 / 12 = 85.3 points, the 97.5-point width needs 2 columns and
    // the 211-point height 3 rows, so at least 6 tiles.
    EXPECT_GE(layer->tilesDrawn(level), 6u) << "97.5 x 211 points in 1024-pixel tiles of 85.3 points";
    EXPECT_EQ(page->pdfRect(), (Rect { 0, 162, 390, 520 })) << "the rectangle is in the view's own units at any zoom";

    // Rendered without synchronous drawing, so this shows the zoomed tiles that the display pass
    // drew.
    auto bitmap = renderView(*window);
    // The blue top-left marker; markerFraction 0.45 makes it 0.45 x 390 = 175.5 points on a side,
    // from y 162 to 337.5.
    auto blue = opaque(displayedCorner(Corner::TopLeft, 0));
    // Points of the blue marker in four different tiles, then the white page under it and
    // the transparent margin above the page, in the tile that also holds the page's top.
    for (Point p : { Point { 3, 165 }, Point { 90, 165 }, Point { 3, 335 }, Point { 90, 335 }, Point { 84, 169 }, Point { 87, 172 } })
        EXPECT_EQ(pixelAt(bitmap, *page, p), blue) << p.x << ", " << p.y;
    // y 345 lies below the marker's end at 337.5 and so on white page; y 155 lies above the page's
    // top at 162, in the transparent margin where the black root shows.
    EXPECT_EQ(pixelAt(bitmap, *page, { 5, 345 }), opaque(kWhite));
    EXPECT_EQ(pixelAt(bitmap, *page, { 50, 155 }), kBlackPixel);
}

TEST_F(PageViewTest, TapsOnTheDrawnPageReportFractionsFromItsTopLeftCorner)
{
    // One tap in a 360 x 300 view; reported holds the expected fractions or nullopt when nothing
    // may be reported. A 600 x 800 page is drawn at (67.5, 0, 225, 300), so (67.5, 75) gives (0,
    // 75 / 300) = (0, 0.25) and x 292.5 - 2.25 = 290.25 gives 222.75 / 225 = 0.99. The left and
    // top edges count as on the page, the right and bottom edges do not.
    struct Case {
        const char* name;
        Size pageSize;
        Point tap;
        std::optional<Point> reported;
    } cases[] = {
        // 600 x 800 in 360 x 300: drawn at (67.5, 0, 225, 300).
        { "the middle", { 600, 800 }, { 180, 150 }, Point { 0.5, 0.5 } },
        { "the left edge is on the page", { 600, 800 }, { 67.5, 75 }, Point { 0, 0.25 } },
        { "the right edge is not", { 600, 800 }, { 292.5, 75 }, std::nullopt },
        { "just inside the right edge", { 600, 800 }, { 292.5 - 2.25, 150 }, Point { 0.99, 0.5 } },
        { "the left margin", { 600, 800 }, { 30, 150 }, std::nullopt },
        { "the right margin", { 600, 800 }, { 330, 150 }, std::nullopt },
        // 800 x 400 in 360 x 300: drawn at (0, 60, 360, 180).
        { "the top edge is on the page", { 800, 400 }, { 90, 60 }, Point { 0.25, 0 } },
        { "the bottom edge is not", { 800, 400 }, { 90, 240 }, std::nullopt },
        { "the top margin", { 800, 400 }, { 180, 20 }, std::nullopt },
        { "the bottom margin", { 800, 400 }, { 180, 280 }, std::nullopt },
    };
    // Touches go through the window's hit testing; tap returns the view that received the touch.
    platform::ui::TouchSynthesizer fingers(window);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        MarkerPdfOptions options { .mediaBox = { 0, 0, c.pageSize.width, c.pageSize.height } };
        auto page = addPage({ 0, 0, 360, 300 }, writePdf("tap.pdf", options), PreferredLayoutCentered);
        std::vector<Point> reported;
        // Captures the local vector by reference; the fixture's destructor clears this callback
        // before the vector goes out of scope.
        page->setTappedCallback([&](Point p) { reported.push_back(p); });
        display();
        // The page view receives the touch even in its margins; only the callback's firing depends
        // on the drawn rectangle.
        EXPECT_EQ(fingers.tap(c.tap), page);
        // Time is advanced so that any delayed tap handling has run before the check.
        advance(0.5);
        if (c.reported) {
            ASSERT_EQ(reported.size(), 1u);
            // Compared with EXPECT_DOUBLE_EQ, since the fractions come out of divisions.
            EXPECT_DOUBLE_EQ(reported[0].x, c.reported->x);
            EXPECT_DOUBLE_EQ(reported[0].y, c.reported->y);
        } else {
            EXPECT_TRUE(reported.empty());
        }
        page->removeFromSuperview();
    }
}

TEST_F(PageViewTest, ARelativePointIsPlacedOnTheDrawnRectangle)
{
    MarkerPdfOptions options { .mediaBox = { 0, 0, 600, 800 } };
    auto page = addPage({ 0, 0, 360, 200 }, writePdf("page.pdf", options), PreferredLayoutRight);
    // Before any draw the drawn rectangle is the zero rectangle, so every fraction maps to its
    // origin.
    EXPECT_EQ(page->pointForRelativePDFPoint(0.5, 0.5), (Point { 0, 0 })) << "nothing drawn: the zero rectangle";
    display();
    // Right alignment puts 150 x 200 against the right edge: x 360 - 150 = 210.
    ASSERT_EQ(page->pdfRect(), (Rect { 210, 0, 150, 200 }));
    EXPECT_EQ(page->pointForRelativePDFPoint(0, 0), (Point { 210, 0 }));
    EXPECT_EQ(page->pointForRelativePDFPoint(1, 1), (Point { 360, 200 }));
    // x = 210 + 0.25 x 150 = 247.5 and y = 0.75 x 200 = 150.
    EXPECT_EQ(page->pointForRelativePDFPoint(0.25, 0.75), (Point { 247.5, 150 }));
}

TEST_F(PageViewTest, AMissingPathIsLoggedAtSetUpAndAnEmptyOneAtEveryTileDrawToo)
{
    // loggedAtEachDraw tells whether the missing-path message comes again at each tile draw,
    // besides the one at set-up.
    struct Case {
        const char* name;
        std::optional<std::string> path;
        bool loggedAtEachDraw;
    } cases[] = {
        { "no path", std::nullopt, false },
        { "an empty path", std::string(), true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::LogCapture log;
        // Both a missing and an empty path log the message once during set-up.
        auto page = addPage({ 0, 0, 390, 844 }, c.path, PreferredLayoutCentered);
        EXPECT_EQ(log.lines(), std::vector<std::string> { "** PATH DOES NOT EXIST!! *" });
        display();
        // Forces a second pass, so at least two tile draws happen.
        page->setNeedsDisplay();
        display();
        // drawCount counts the layer's tile draws, the same draws that may log.
        size_t draws = page->layer()->drawCount();
        ASSERT_GE(draws, 2u);
        auto lines = log.lines();
        // With an empty path each draw logs again, so three draws give 1 + 3 = 4 lines; with no
        // path the set-up line stays the only one.
        EXPECT_EQ(lines.size(), c.loggedAtEachDraw ? 1 + draws : 1);
        for (auto& line : lines)
            EXPECT_EQ(line, "** PATH DOES NOT EXIST!! *");
        EXPECT_EQ(page->pdfRect(), Rect());
        page->removeFromSuperview();
    }
}

TEST_F(PageViewTest, AFileThatAppearsAfterSetUpIsDrawnByTheFileWatch)
{
    auto path = (dir / "late.pdf").string();
    // Atomic, because the callback runs on the drawing thread while the test reads the count on
    // the main thread.
    std::atomic<int> firstDraws { 0 };
    auto page = NVReplicaPDFView::create();
    page->setTranslatesAutoresizingMaskIntoConstraints(true);
    page->setFrame({ 0, 0, 360, 200 });
    // Set before set-up, so the first draw after the file appears is already counted.
    page->setPdfFirstDrawCallback([&] { ++firstDraws; });
    // The file does not exist yet when the view is set up, so the view starts without a document
    // and with a zero page size.
    page->setupWithPDFPath(path, PreferredLayoutCentered, core::Value(1));
    root->addSubview(page);
    display();
    EXPECT_FALSE(page->hasDocument());
    EXPECT_EQ(page->getOriginalPdfSize(), Size());

    // Written only after the view was set up and drawn once without it.
    writePdf("late.pdf", { .mediaBox = { 0, 0, 600, 800 } });
    // Nothing has been drawn 0.4 s after the write, and by 0.5 s the file watch has opened the
    // file and the page is drawn.
    advance(0.4);
    display();
    EXPECT_EQ(page->pdfRect(), Rect()) << "the watch has not looked yet";
    EXPECT_EQ(firstDraws, 0);

    advance(0.1);
    display();
    EXPECT_TRUE(page->hasDocument());
    EXPECT_EQ(page->pdfRect(), (Rect { 105, 0, 150, 200 }));
    EXPECT_GE(firstDraws, 1);
    auto bitmap = renderView(*window);
    // The rectangle is read back from the view, so this checks the pixels at whatever place the
    // drawn page now has.
    expectMarkers(bitmap, *page, page->pdfRect(), 0);
}

TEST_F(PageViewTest, ACorruptFileIsOpenedAgainOnlyOnceItChanged)
{
    auto path = dir / "corrupt.pdf";
    // A valid PDF of the same layout, whose bytes are copied below.
    writePdf("valid.pdf", { .mediaBox = { 0, 0, 600, 800 } });
    std::string valid;
    {
        std::ifstream in(dir / "valid.pdf", std::ios::binary);
        // The whole valid file read as bytes.
        valid.assign(std::istreambuf_iterator<char>(in), { });
    }
    {
        std::ofstream out(path, std::ios::binary);
        // As many bytes as the valid file, all 'x', so the view fails to open it but the size
        // later stays the same.
        out << std::string(valid.size(), 'x');
    }
    // The file's times are recorded so that they can be put back after the content changes.
    struct stat before { };
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    // Set up on the corrupt file: it exists, so the view tries to open it and fails.
    auto page = addPage({ 0, 0, 360, 200 }, path.string(), PreferredLayoutCentered);
    display();
    EXPECT_FALSE(page->hasDocument());

    // The valid bytes in place, in the same file, with the same size and time: a view that
    // opened the file at each tile draw would now draw the page.
    {
        // Opened for reading and writing, so the valid bytes overwrite the file in place without
        // truncating it.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.write(valid.data(), std::streamsize(valid.size()));
    }
    // utimensat takes the access time first and the modification time second; putting both back
    // leaves size and times as they were before the rewrite.
    timespec times[2] = { before.st_atim, before.st_mtim };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // Three forced redraws, all of which would have drawn the page had any of them reopened the
    // file.
    for (int i = 0; i < 3; ++i) {
        page->setNeedsDisplay();
        display();
    }
    // A second of time lets the file watch look at the unchanged file.
    advance(1.0);
    display();
    // At least four tile draws have run, and none opened the now-valid file.
    EXPECT_GE(page->layer()->tilesDrawn(), 4u);
    EXPECT_FALSE(page->hasDocument());
    EXPECT_EQ(page->pdfRect(), Rect());

    // A new modification time: the watch sees the change and the next draw opens it.
    times[1].tv_sec += 1;
    // Only the modification time moves, by one second; the content is already the valid one.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // Half a second lets the file watch notice the new time before the next display pass.
    advance(0.5);
    display();
    EXPECT_TRUE(page->hasDocument());
    EXPECT_EQ(page->pdfRect(), (Rect { 105, 0, 150, 200 }));
}

TEST_F(PageViewTest, TheFirstDrawCallbackRunsAfterEachSuccessfulDrawWhileItIsSet)
{
    // Atomic, because the callback runs on the drawing thread.
    std::atomic<int> calls { 0 };
    auto page = addPage({ 0, 0, 390, 844 }, writePdf("page.pdf", { .mediaBox = { 0, 0, 600, 800 } }), PreferredLayoutCentered);
    // A weak pointer, so the callback that the view stores does not also keep the view alive.
    std::weak_ptr<NVReplicaPDFView> weakPage = page;
    page->setPdfFirstDrawCallback([&calls, weakPage] {
        ++calls;
        // As the page cell does: the first call clears it, on the drawing thread.
        if (auto self = weakPage.lock())
            self->setPdfFirstDrawCallback(nullptr);
    });
    display();
    // At least two tiles drawn, each a chance for the callback to run again had it not cleared
    // itself.
    EXPECT_GE(page->layer()->tilesDrawn(), 2u);
    page->setNeedsDisplay();
    display();
    // Exactly one call across all those tiles and the forced redraw, because the first call
    // cleared the callback.
    EXPECT_EQ(calls, 1);
}

TEST_F(PageViewTest, ThePageIsReadOnTheMainThreadWithoutWaitingForATileDraw)
{
    auto path = writePdf("page.pdf", { .mediaBox = { 0, 0, 600, 800 } });
    auto page = addPage({ 0, 0, 390, 844 }, path, PreferredLayoutLeft);
    // drawing is set once a tile draw is inside the callback; read is set once the main thread has
    // read the view's state.
    std::promise<void> drawing;
    std::promise<void> read;
    // A shared future, so a copy can be captured by the callback by value.
    auto readDone = read.get_future().share();
    std::atomic<bool> first { true };
    std::atomic<bool> readDuringTheDraw { false };
    // A long tile draw: it holds the view's lock until the main thread has read the page,
    // or gives up after a while.
    page->setPdfFirstDrawCallback([&, readDone] {
        // Only the first call blocks; later tile draws return at once.
        if (!first.exchange(false))
            return;
        drawing.set_value();
        // The wait is capped by kHangCap, so a main thread that blocked on the draw makes this
        // false instead of hanging for ever.
        readDuringTheDraw = readDone.wait_for(test_support::kHangCap) == std::future_status::ready;
    });
    // Starts a display pass without waiting for the tiles it queues.
    runDisplayPassNow();
    // Continues only once a tile draw is inside the callback and so holds the view's lock.
    ASSERT_EQ(drawing.get_future().wait_for(kGuard), std::future_status::ready);
    // These reads happen while that draw holds the lock; had they waited for it, they would block
    // until kHangCap ran out and readDuringTheDraw would be false.
    EXPECT_EQ(page->pageId(), core::Value(7));
    EXPECT_EQ(page->preferredLayout(), PreferredLayoutLeft);
    EXPECT_EQ(page->pdfPath(), path);
    // Lets the blocked draw finish.
    read.set_value();
    // All tile work ends and then the main-thread work it posted runs, before the flag is read.
    ASSERT_TRUE(TiledLayer::waitUntilAllIdle(kGuard));
    core::MainRunLoop::runUntilIdle();
    EXPECT_TRUE(readDuringTheDraw) << "the main thread waited for the whole tile draw";
}

TEST_F(PageViewTest, TilesAre512PixelsOnlyOnScreensShorterThan512Pixels)
{
    // Screen size in native pixels and the tile side expected for it. 512 comes only when both
    // sides are below 512: 511 x 300 and 300 x 511 give 512, while 512 x 100 and 100 x 512 give
    // 1024.
    struct Case {
        Size nativePixels;
        int side;
    } cases[] = {
        { { 1170, 2532 }, 1024 },
        { { 511, 300 }, 512 },
        { { 300, 511 }, 512 },
        { { 512, 100 }, 1024 },
        { { 100, 512 }, 1024 },
    };
    for (auto& c : cases)
        EXPECT_EQ(NVPDFLayer::tileSideForScreen(c.nativePixels), c.side) << c.nativePixels.width << " x " << c.nativePixels.height;

    // Built with the device's current screen, here the phone profile.
    EXPECT_EQ(NVPDFLayer().tileSize(), (Size { 1024, 1024 })) << "the phone";
    auto& screen = platform::ui::Screen::main();
    // 200 x 250 points at scale 2 is 400 x 500 pixels, both sides below 512.
    screen.setPortraitSize({ 200, 250 });
    screen.setScale(2);
    NVPDFLayer small;
    EXPECT_EQ(small.tileSize(), (Size { 512, 512 }));
    EXPECT_EQ(small.levelsOfDetail(), 12);
    EXPECT_EQ(small.levelsOfDetailBias(), 11);
    EXPECT_EQ(small.minimumLevel(), 0);
    // Puts the phone profile back after the screen's size and scale were changed.
    platform::ui::Device::current().configure(platform::ui::DeviceProfile::phone());
}

TEST_F(PageViewTest, APageWhoseBoxHasNoAreaIsNotDrawn)
{
    struct Case {
        const char* name;
        MarkerPdfOptions options;
    } cases[] = {
        { "no width", { .mediaBox = { 0, 0, 0, 800 } } },
        { "no height", { .mediaBox = { 0, 0, 600, 0 } } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> firstDraws { 0 };
        auto page = addPage({ 0, 0, 360, 200 }, writePdf("flat.pdf", c.options), PreferredLayoutCentered);
        // Set after set-up; no draw has happened yet, so any first draw would still be counted.
        page->setPdfFirstDrawCallback([&] { ++firstDraws; });
        auto bitmap = snapshot();
        Size size = page->getOriginalPdfSize();
        // Either side may be zero, depending on which side of the media box has no length.
        EXPECT_TRUE(size.width == 0 || size.height == 0) << size.width << " x " << size.height;
        EXPECT_EQ(page->pdfRect(), Rect());
        // No first draw is reported for a page with no area.
        EXPECT_EQ(firstDraws, 0);
        // The middle of the view shows the black root: nothing was drawn there.
        EXPECT_EQ(pixelAt(bitmap, *page, { 180, 100 }), kBlackPixel);
        page->removeFromSuperview();
    }
}

TEST_F(PageViewTest, AViewDestroyedWhileItsTilesAreDrawnGoesAwayCleanly)
{
    // Forty lines of text and shapes make every tile slower to draw, so some are still in progress
    // when the view is removed.
    auto path = writePdf("busy.pdf", { .mediaBox = { 0, 0, 600, 800 }, .textLines = 40, .shapes = true });
    auto zoom = std::make_shared<View>(root->bounds());
    // Scaled eight times, so the page is drawn at many more pixels per point and many tiles are
    // queued.
    zoom->setTransform(platform::graphics::AffineTransform::makeScale(8, 8));
    root->addSubview(zoom);
    std::atomic<int> firstDraws { 0 };
    // Watches whether the view is released once nothing holds it.
    std::weak_ptr<NVReplicaPDFView> watch;
    {
        // Inside a block, so the only strong reference the test holds ends at its closing brace.
        auto page = addPage(root->bounds(), path, PreferredLayoutCentered, zoom.get());
        page->setPdfFirstDrawCallback([&] { ++firstDraws; });
        watch = page;
        runDisplayPassNow(); // queues many tiles at 24 pixels per point
        // Removed at once, while tiles queued by the pass may still be drawing.
        page->removeFromSuperview();
    }
    // Waits for every tile draw to end, then runs what they posted to the main loop; only then is
    // the view checked to be gone.
    ASSERT_TRUE(TiledLayer::waitUntilAllIdle(kGuard));
    core::MainRunLoop::runUntilIdle();
    // No queued tile or posted work kept the view alive.
    EXPECT_TRUE(watch.expired());
}

namespace {

// Reached by the callback below without captures of its own, so that reading them after
// the callback cleared itself is defined whatever the view does.
std::weak_ptr<NVReplicaPDFView> g_clearingPage;
// Owned only by the callback's capture once the test drops its own pointer, so it expires exactly
// when the callback object is destroyed.
std::weak_ptr<int> g_clearingToken;
// -1 means not recorded yet, 0 that the token had already expired when checked after clearing, and
// 1 that it was still alive.
std::atomic<int> g_tokenAliveAfterClearing { -1 };

}

TEST_F(PageViewTest, AFirstDrawCallbackThatClearsItselfKeepsWhatItHoldsUntilItReturns)
{
    auto page = addPage({ 0, 0, 390, 844 }, writePdf("page.pdf", { .mediaBox = { 0, 0, 600, 800 } }), PreferredLayoutCentered);
    // The only owner outside the callback, dropped below before any draw.
    auto token = std::make_shared<int>(1);
    g_clearingPage = page;
    g_clearingToken = token;
    g_tokenAliveAfterClearing = -1;
    // Captures the token by value, making the callback its last owner.
    page->setPdfFirstDrawCallback([token] {
        if (auto self = g_clearingPage.lock())
            self->setPdfFirstDrawCallback(nullptr);
        // Recorded only on the first run, after the callback has cleared itself from the view.
        if (g_tokenAliveAfterClearing == -1)
            g_tokenAliveAfterClearing = g_clearingToken.expired() ? 0 : 1;
    });
    // From here on the callback's capture is the token's only owner.
    token.reset();
    display();
    // 1 means the callback object outlived the call that cleared it.
    EXPECT_EQ(g_tokenAliveAfterClearing, 1) << "the callback was destroyed while it ran";
    // Once the draw is over, the cleared callback was destroyed and with it the token.
    EXPECT_TRUE(g_clearingToken.expired());
}

TEST_F(PageViewTest, AnExceptionInATileDrawIsLoggedAndTheViewStaysUsable)
{
    auto path = writePdf("page.pdf", { .mediaBox = { 0, 0, 600, 800 } });
    // Captures log lines from here on, including those written during tile draws.
    core::LogCapture log;
    auto page = addPage({ 0, 0, 390, 844 }, path, PreferredLayoutCentered);
    std::atomic<int> calls { 0 };
    page->setPdfFirstDrawCallback([&] {
        ++calls;
        // Thrown from every call, so every tile draw that reaches the callback fails.
        throw std::runtime_error("the drawing failed");
    });
    display();
    ASSERT_GE(calls, 1);
    auto lines = log.lines();
    // One log line per call: each exception is logged once.
    EXPECT_EQ(lines.size(), size_t(calls.load()));
    for (auto& line : lines)
        EXPECT_EQ(line, "Exception! : the drawing failed");

    // The lock was let go: set-up on the main thread and later draws go on.
    page->setPdfFirstDrawCallback(nullptr);
    // A new set-up on the main thread with left alignment and page id 8; had the lock stayed
    // taken, this call would block.
    page->setupWithPDFPath(path, PreferredLayoutLeft, core::Value(8));
    page->setNeedsDisplay();
    display();
    // 600 x 800 in 390 x 844 scales by min(0.65, 1.055) = 0.65 to 390 x 520: it fills the width,
    // so left alignment gives the same place as centring, y (844 - 520) / 2 = 162.
    EXPECT_EQ(page->pdfRect(), (Rect { 0, 162, 390, 520 }));
}

TEST_F(PageViewTest, AFileThatCannotBeOpenedIsLoggedOnceWithItsPathAndWhy)
{
    auto folder = dir / "folder.pdf";
    // A folder with a PDF name.
    std::filesystem::create_directory(folder);
    auto fifo = dir / "fifo.pdf";
    // A named pipe; opening it for reading would wait for a writer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto loop = dir / "loop.pdf";
    // loop.pdf points at loop2.pdf, which in turn points back at loop.pdf, so resolving either
    // never ends.
    std::filesystem::create_symlink(dir / "loop2.pdf", loop);
    std::filesystem::create_symlink(loop, dir / "loop2.pdf");
    auto text = dir / "text.pdf";
    // Plain text under a PDF name.
    std::ofstream(text) << "not a PDF at all\n";
    std::string valid;
    {
        // Default options; only the bytes are needed, to cut them in half below.
        std::ifstream in(writePdf("valid.pdf", {}), std::ios::binary);
        valid.assign(std::istreambuf_iterator<char>(in), { });
    }
    auto cut = dir / "cut.pdf";
    // The first half of a valid PDF.
    std::ofstream(cut, std::ios::binary) << valid.substr(0, valid.size() / 2);
    // A large file of zeros: refused from its first bytes, in no time.
    auto zeros = dir / "zeros.pdf";
    {
        int fd = ::open(zeros.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // off_t(4) << 30 is 4 GiB; ftruncate makes the file that long without writing its bytes,
        // so every byte reads as zero.
        ASSERT_EQ(::ftruncate(fd, off_t(4) << 30), 0);
        ::close(fd);
    }

    // Each path and a phrase its log line must contain.
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {
        { folder, "a folder, not a file" },
        { fifo, "not a regular file" },
        { "/dev/zero", "not a regular file" },
        { loop, "Too many levels of symbolic links" },
        { text, "not a PDF file" },
        { cut, "truncated PDF file" },
        { zeros, "not a PDF file" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        core::LogCapture log;
        auto page = addPage({ 0, 0, 390, 844 }, c.path, PreferredLayoutCentered);
        display();
        // A second of time lets the file watch look again; the test still expects one line, so
        // neither the watch nor the later draw logs the failure a second time.
        advance(1.0);
        display();
        EXPECT_FALSE(page->hasDocument());
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 matches only at the start, so this checks that the line begins
        // with the message and the path.
        EXPECT_EQ(lines[0].rfind("Cannot open the page file " + c.path + ": ", 0), 0u) << lines[0];
        // The reason may come anywhere after the prefix.
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        page->removeFromSuperview();
    }

    // A file that is not there yet is the usual state while an edition downloads.
    core::LogCapture log;
    // A file that does not exist yet takes the same path as a failed open but logs nothing.
    auto page = addPage({ 0, 0, 390, 844 }, (dir / "later.pdf").string(), PreferredLayoutCentered);
    display();
    // Nothing logged for a missing file, unlike the unreadable ones above.
    EXPECT_TRUE(log.lines().empty());
}

// A view that showed a page, made ready for another: nothing of the earlier page is left,
// and a set-up then shows the new page as a new view would.
TEST_F(PageViewTest, AViewPreparedForReuseKeepsNothingOfItsEarlierPage)
{
    MarkerPdfOptions narrow;
    narrow.mediaBox = { 0, 0, 600, 800 };
    auto page = addPage({ 0, 0, 360, 200 }, writePdf("narrow.pdf", narrow), PreferredLayoutLeft);
    std::atomic<int> firstDraws { 0 };
    // Counts first draws, to show that the callback set here no longer runs after reuse.
    page->setPdfFirstDrawCallback([&] { ++firstDraws; });
    // Two subviews of the kind an overlay adds, to show that reuse removes them.
    page->addSubview(std::make_shared<View>(Rect { 0, 0, 10, 10 }));
    page->addSubview(std::make_shared<View>(Rect { 10, 0, 10, 10 }));
    snapshot();
    ASSERT_EQ(page->pdfRect(), (Rect { 0, 0, 150, 200 }));
    // The drawn page left tiles in the layer's cache, which reuse must drop.
    ASSERT_GT(page->layer()->cachedTileCount(), 0u);
    // Read once the render is done, so only draws after reuse can change the count.
    int drawsBefore = firstDraws.load();

    ASSERT_TRUE(page->prepareForReuse());
    // Reuse clears subviews, document, path, page id, drawn rectangle, page size and cached tiles,
    // so each is checked for its empty value.
    EXPECT_TRUE(page->subviews().empty());
    EXPECT_FALSE(page->hasDocument());
    EXPECT_EQ(page->pdfPath(), std::nullopt);
    EXPECT_EQ(page->pageId(), core::Value());
    EXPECT_EQ(page->pdfRect(), Rect());
    EXPECT_EQ(page->getOriginalPdfSize(), Size());
    EXPECT_EQ(page->layer()->cachedTileCount(), 0u);

    MarkerPdfOptions wide;
    wide.mediaBox = { 0, 0, 800, 400 };
    // Set up again as a new view would be, for a different file, alignment and page id.
    page->setupWithPDFPath(writePdf("wide.pdf", wide), PreferredLayoutCentered, core::Value(8));
    // The new page's size is known at once from set-up.
    EXPECT_EQ(page->getOriginalPdfSize(), (Size { 800, 400 }));
    auto bitmap = snapshot();
    // 800 x 400 in 360 x 200 scales by min(0.45, 0.5) = 0.45 to 360 x 180, centred at y (200 -
    // 180) / 2 = 10.
    EXPECT_EQ(page->pdfRect(), (Rect { 0, 10, 360, 180 }));
    expectMarkers(bitmap, *page, { 0, 10, 360, 180 }, 0);
    // The count is unchanged although the new page was drawn: the callback set before reuse is
    // gone.
    EXPECT_EQ(firstDraws, drawsBefore) << "the earlier page's first-draw callback is gone";
}
