/*
 * Tests NVReplicaPageCollectionViewCell, a collection cell that lays one or two pages side by side
 * in a zooming scroll view, with PDF page views, preview placeholders, overlays placed after a
 * page's first draw, tap reporting through a short-tap recogniser and batched reports of visible
 * page areas. PageCellTest configures the device as a phone or a pad, opens a window of the
 * matching size, builds page descriptions from value maps, and writes marker PDFs and one-colour
 * PNGs into the test directory. Each cell it makes records taps and visible-area reports into the
 * fixture's vectors, and the destructor clears those callbacks before the vectors go. Time is
 * moved by advance and tick, so the tap delay and the report timer fire at known moments.
 */
#include "ReaderViewTestSupport.h"
#include "ValuePrinting.h"

#include "platform/graphics/Image.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/StackView.h"
#include "platform/ui/TouchSynthesizer.h"
#include "reader/NVReplicaPageCollectionViewCell.h"
#include "reader/NVShortTapRecognizer.h"

#include <cairo.h>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace readertest;
using nv::FractionRect;
using nv::NVReplicaPage;
using nv::NVReplicaPageCollectionViewCell;
using nv::NVReplicaPDFView;
using nv::NVShortTapRecognizer;
using nv::NVVisibleArea;
using nv::PreferredLayoutCentered;
using nv::PreferredLayoutLeft;
using nv::PreferredLayoutRight;
using platform::core::Value;
using test_support::MarkerPdfOptions;

namespace {

using Cell = NVReplicaPageCollectionViewCell;
using Areas = std::vector<std::shared_ptr<const NVVisibleArea>>;

// One reported tap: the page's id and the position as fractions of its drawn page.
struct Tapped {
    Value pageId;
    Point position;
};

// Fixture for the cell tests; it keeps every cell it made, so the destructor can clear their
// callbacks.
class PageCellTest : public ReaderViewTest {
protected:
    // The window outlives this fixture's members: the cells must stop calling into them.
    ~PageCellTest() override
    {
        for (auto& cell : m_cells) {
            // Clears both callbacks, which capture this fixture, before its vectors are destroyed.
            cell->setPageTappedCallback(nullptr);
            cell->setVisibleAreaChanged(nullptr);
            cell->removeFromSuperview();
        }
    }

    // A phone in portrait, or a pad in either orientation; the reader's own view of the
    // device follows.
    void usePhone()
    {
        // A phone in portrait, 390 x 844 points.
        platform::ui::Device::current().configure(platform::ui::DeviceProfile::phone());
        openWindow({ 0, 0, 390, 844 });
    }
    void usePad(bool landscape)
    {
        platform::ui::Device::current().configure(platform::ui::DeviceProfile::pad());
        // The screen's orientation is set before the window opens, so the pad's screen and window
        // agree on landscape or portrait.
        platform::ui::Screen::main().setOrientation(landscape ? platform::ui::InterfaceOrientation::LandscapeLeft : platform::ui::InterfaceOrientation::Portrait);
        openWindow(landscape ? Rect { 0, 0, 1024, 768 } : Rect { 0, 0, 768, 1024 });
    }

    // A cell filling the window, with both callbacks recording.
    std::shared_ptr<Cell> makeCell()
    {
        // Made with the root's bounds, so the cell fills the window.
        auto cell = platform::ui::CollectionViewCell::make<Cell>(root->bounds());
        root->addSubview(cell);
        // Taps and reports are appended to the fixture's vectors, which tests read and clear.
        cell->setPageTappedCallback([this](const Value& id, Point p) { taps.push_back({ id, p }); });
        cell->setVisibleAreaChanged([this](const Areas& areas) { reports.push_back(areas); });
        // Kept even after a test removes the cell, so the destructor still clears its callbacks.
        m_cells.push_back(cell);
        return cell;
    }

    std::string pdf(double width, double height)
    {
        // The name is built from the sizes truncated to integers, so 595.276 x 841.89 is written
        // as page-595x841.pdf.
        auto name = "page-" + std::to_string(int(width)) + "x" + std::to_string(int(height)) + ".pdf";
        auto written = test_support::writeMarkerPdf(dir / name, { .mediaBox = { 0, 0, width, height } });
        // A failed write is recorded but the test goes on with the reported path.
        EXPECT_TRUE(written);
        return written.path;
    }

    // A PNG of one colour.
    std::string png(const std::string& name, int width, int height, double r = 0, double g = 0.8, double b = 0)
    {
        auto path = (dir / name).string();
        // The size is in pixels; the four-byte ARGB format holds one colour per pixel.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(surface);
        // The default colour is green at 0.8, which renders as the pixel (0, 204, 0) checked
        // later.
        cairo_set_source_rgb(cr, r, g, b);
        cairo_paint(cr);
        // The drawing context is freed once painted; the surface stays until it has been written
        // to the file.
        cairo_destroy(cr);
        EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(surface);
        return path;
    }

    // An overlay description: the symbol image, the anchor as fractions of the drawn page, and the
    // alignment as fractions of the symbol's size placed before the anchor. With alignment 0.5 the
    // symbol's centre sits on the anchor, with 0 its top-left corner, with 1 its bottom-right
    // corner.
    static Value overlay(const std::string& symbol, double x, double y, double alignX, double alignY)
    {
        return Value::map({ { "symbolPath", symbol }, { "xCoordinatePage", x }, { "yCoordinatePage", y },
            { "xCoordinateAlignment", alignX }, { "yCoordinateAlignment", alignY } });
    }

    // A page description built as a value map, the same form the cell reads pages from.
    static std::shared_ptr<const NVReplicaPage> page(Value id, std::optional<std::string> pdfPath, std::optional<std::string> imagePath = { },
        Value::List overlays = { })
    {
        Value::Map description;
        description["publicationPageId"] = std::move(id);
        // The overlay key is added only when there are overlays, and each path key only when a
        // path is given, so an absent path leaves the key out of the map.
        if (!overlays.empty())
            description["enrichmentCoordinates"] = Value(std::move(overlays));
        if (pdfPath)
            description["pdfPath"] = *pdfPath;
        if (imagePath)
            description["imagePath"] = *imagePath;
        return NVReplicaPage::initWithDictionary(Value(description));
    }

    // The report timer fires once; what it posted runs.
    void tick()
    {
        // A quarter of a second makes the report timer fire, and running the main loop until idle
        // delivers what it posted.
        advance(0.25);
        core::MainRunLoop::runUntilIdle();
    }

    // Finds the area of a page id, or nullptr when it was not reported. numericEquals compares ids
    // by value whatever their stored number type.
    static const std::shared_ptr<const NVVisibleArea>* areaOf(const Areas& areas, const Value& id)
    {
        for (auto& area : areas) {
            if (area->pageId().numericEquals(id))
                return &area;
        }
        return nullptr;
    }

    static void expectFractions(const FractionRect& actual, const FractionRect& expected)
    {
        // Fractions compared within 1e-9, since they come from divisions of point values.
        EXPECT_NEAR(actual.x, expected.x, 1e-9);
        EXPECT_NEAR(actual.y, expected.y, 1e-9);
        EXPECT_NEAR(actual.width, expected.width, 1e-9);
        EXPECT_NEAR(actual.height, expected.height, 1e-9);
    }

    // "R L", "spacer L": the row's views with each page's alignment.
    static std::string row(const Cell& cell)
    {
        std::string text;
        // Arranged subviews in row order, left to right.
        for (auto& view : cell.pagesStackView()->arrangedSubviews()) {
            if (!text.empty())
                text += ' ';
            // Any arranged view that is not a page view is written as a spacer.
            auto pdfView = std::dynamic_pointer_cast<NVReplicaPDFView>(view);
            if (!pdfView)
                text += "spacer";
            else
                text += pdfView->preferredLayout() == PreferredLayoutLeft ? "L" : pdfView->preferredLayout() == PreferredLayoutRight ? "R" : "C";
        }
        return text;
    }

    // The view's bounds in the cell's coordinates, whatever views lie between them.
    Rect frameInCell(const Cell& cell, const View& view) const { return view.convertRectTo(view.bounds(), &cell); }

    // Rectangles compared within a thousandth of a point, for sizes such as 1638.4 that come from
    // scaling.
    static void expectNear(const Rect& actual, const Rect& expected)
    {
        EXPECT_NEAR(actual.x, expected.x, 1e-3);
        EXPECT_NEAR(actual.y, expected.y, 1e-3);
        EXPECT_NEAR(actual.width, expected.width, 1e-3);
        EXPECT_NEAR(actual.height, expected.height, 1e-3);
    }

    // Appended to by every cell's tap callback; tests clear it before the taps they check.
    std::vector<Tapped> taps;
    // Each entry is one delivered report with all the areas it carried.
    std::vector<Areas> reports;

private:
    // Kept private so only the destructor walks them.
    std::vector<std::shared_ptr<Cell>> m_cells;
};

}

TEST_F(PageCellTest, ChoosesAlignmentsSoThatASpreadMeetsAtTheSpine)
{
    usePad(true);
    // A 500 x 800 page, narrower than every slot it is put in.
    auto narrow = pdf(500, 800);
    // One row set-up: dual is two-page mode, first marks the first item, pages is how many pages
    // it holds. A 512 x 768 slot scales 500 x 800 by min(1.024, 0.96) = 0.96 to 480 x 768, so a
    // right-aligned page in the left slot starts at 512 - 480 = 32 and a left-aligned one in the
    // right slot at 512. In single-page mode on a landscape pad the page takes the full 1024
    // width: 1024 / 500 = 2.048, so 800 x 2.048 = 1638.4 tall.
    struct Case {
        const char* name;
        bool dual;
        bool first;
        int pages;
        const char* row;
        // Where each page's drawn rectangle lies in the cell, left to right.
        std::vector<Rect> drawn;
    } cases[] = {
        // Single-page mode on a pad in landscape: a narrow page takes the full width.
        { "single page", false, false, 1, "C", { { 0, 0, 1024, 1638.4 } } },
        { "two pages", true, false, 2, "R L", { { 32, 0, 480, 768 }, { 512, 0, 480, 768 } } },
        { "item 0 with one page: the page right of the spacer", true, true, 1, "spacer L", { { 512, 0, 480, 768 } } },
        { "a later item with one page: the page left of the spacer", true, false, 1, "R spacer", { { 32, 0, 480, 768 } } },
        { "item 0 in single-page mode: no spacer", false, true, 1, "C", { { 0, 0, 1024, 1638.4 } } },
        { "no pages: only the spacer", true, false, 0, "spacer", { } },
        { "no pages in single-page mode: nothing", false, false, 0, "", { } },
    };
    // One cell for all cases: each set-up replaces what the previous case left.
    auto cell = makeCell();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        NVReplicaPageCollectionViewCell::Pages pages;
        for (int i = 0; i < c.pages; ++i)
            pages.push_back(page(10 + i, narrow));
        // The arguments after the pages are two-page mode, first item, default placeholder path,
        // tap delay in seconds and whether overlays get debug outlines.
        cell->setupWithPages(pages, c.dual, c.first, std::nullopt, 0.3, false);
        display();
        EXPECT_EQ(row(*cell), c.row);
        // Only page views, not the spacer, in row order.
        auto views = cell->getPdfViews();
        ASSERT_EQ(views.size(), c.drawn.size());
        for (size_t i = 0; i < views.size(); ++i) {
            // Page ids start at 10 and follow the row.
            EXPECT_EQ(views[i]->pageId(), Value(int(10 + i)));
            // Two-page mode halves the 1024-point cell into 512-point slots, spacer included.
            EXPECT_EQ(frameInCell(*cell, *views[i]).width, c.dual ? 512 : 1024) << "every slot of the row is as wide";
            // The drawn rectangle is in the page view's own units, so it is converted to the
            // cell's.
            expectNear(views[i]->convertRectTo(views[i]->pdfRect(), cell.get()), c.drawn[i]);
        }
        std::vector<Value> ids;
        for (int i = 0; i < c.pages; ++i)
            ids.emplace_back(10 + i);
        // Every page with a PDF path is listed, in row order.
        EXPECT_EQ(cell->pagesWithExistingPdfs(), ids);
        EXPECT_TRUE(cell->pagesWithExistingImages().empty());
    }
}

TEST_F(PageCellTest, PlaceholdersHugTheSpineInASpreadAndFitInsideOtherwise)
{
    usePad(true);
    // Aspect-fit in a 512 x 768 slot it is 384 x 768: 128 to 512 when it hugs the spine from the
    // left, 512 to 896 from the right.
    auto tall = png("tall.png", 100, 200); // a = 0.5, narrower than a 512 x 768 slot
    auto square = png("square.png", 200, 200);
    auto fallback = png("default.png", 80, 40);
    auto cell = makeCell();
    // 2^32 + 1, an id beyond 32 bits that must not be mixed up with 1.
    int64_t big = (int64_t(1) << 32) + 1;
    // A placeholder case. A 200 x 200 preview keeps the whole 512 x 768 slot as its frame, since
    // aspect fit is applied inside the frame; in single-page mode the frame is the whole 1024 x
    // 768 page view. The 80 x 40 default is centred: x (1024 - 80) / 2 = 472, y (768 - 40) / 2 =
    // 364, with tag 0.
    struct Case {
        const char* name;
        bool dual;
        bool first;
        NVReplicaPageCollectionViewCell::Pages pages;
        std::optional<std::string> defaultPath;
        // Placeholder frames in the cell, in the order they were placed, and their tags.
        std::vector<Rect> frames;
        std::vector<int64_t> tags;
        std::vector<Value> withImages;
    } cases[] = {
        { "a spread: each own preview spans the height at the spine", true, false,
            { page(1, std::nullopt, tall), page(big, std::nullopt, tall) }, std::nullopt,
            { { 128, 0, 384, 768 }, { 512, 0, 384, 768 } }, { 1, big }, { Value(1), Value(big) } },
        { "a lone first page of a spread: half the cell is its slot", true, true, { page(3, std::nullopt, square) }, std::nullopt,
            { { 512, 0, 512, 768 } }, { 3 }, { Value(3) } },
        { "a lone narrow first page hugs the spine from the right", true, true, { page(3, std::nullopt, tall) }, std::nullopt,
            { { 512, 0, 384, 768 } }, { 3 }, { Value(3) } },
        { "a lone later page hugs the spine from the left", true, false, { page(4, std::nullopt, tall) }, std::nullopt,
            { { 128, 0, 384, 768 } }, { 4 }, { Value(4) } },
        { "single-page mode: fitted inside the page view", false, false, { page(5, std::nullopt, tall) }, std::nullopt,
            { { 0, 0, 1024, 768 } }, { 5 }, { Value(5) } },
        { "no preview: the default, centred, tag 0", false, false, { page(6, std::nullopt, (dir / "missing.png").string()) }, fallback,
            { { 472, 364, 80, 40 } }, { 0 }, { Value(6) } },
        { "no preview and no default: nothing", false, false, { page(7, std::nullopt, (dir / "missing.png").string()) },
            (dir / "missing-too.png").string(), { }, { }, { } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is set up on the same cell, so a placeholder left from the previous case would
        // show up here.
        cell->setupWithPages(c.pages, c.dual, c.first, c.defaultPath, 0.3, false);
        display();
        auto& placeholders = cell->placeholderViews();
        ASSERT_EQ(placeholders.size(), c.frames.size());
        for (size_t i = 0; i < placeholders.size(); ++i) {
            // Frames are converted to the cell's coordinates, as in the table.
            EXPECT_EQ(frameInCell(*cell, *placeholders[i]), c.frames[i]) << i;
            // The tag is the page's id, or 0 for the default placeholder.
            EXPECT_EQ(placeholders[i]->tag(), c.tags[i]) << i;
            EXPECT_EQ(placeholders[i]->contentMode(), platform::ui::ContentMode::ScaleAspectFit);
            // Placeholders are children of the scroll content, not of the page views.
            EXPECT_EQ(placeholders[i]->superview(), cell->scrollContentView());
        }
        // Beneath the row of pages.
        auto& content = cell->scrollContentView()->subviews();
        ASSERT_FALSE(content.empty());
        // The row is the content's last subview, drawn over the placeholders.
        EXPECT_EQ(content.back(), cell->pagesStackView());
        // A page whose own preview is missing still counts when the default placeholder stands in;
        // with no default either, it does not.
        EXPECT_EQ(cell->pagesWithExistingImages(), c.withImages);
        // These pages have no PDF path, so none count as having a PDF.
        EXPECT_TRUE(cell->pagesWithExistingPdfs().empty());
    }
    // The identifiers 1 and 2^32 + 1 keep apart.
    cell->setupWithPages({ page(1, std::nullopt, tall), page(big, std::nullopt, square) }, true, false, std::nullopt, 0.3, false);
    // Two pages, two placeholders, in row order.
    ASSERT_EQ(cell->placeholderViews().size(), 2u);
    EXPECT_EQ(cell->getPreviewImageForPageId(Value(1)), cell->placeholderViews()[0]);
    EXPECT_EQ(cell->getPreviewImageForPageId(Value(big)), cell->placeholderViews()[1]);
    // An id that is not in the row finds no placeholder.
    EXPECT_EQ(cell->getPreviewImageForPageId(Value(2)), nullptr);
}

TEST_F(PageCellTest, PagesWithPdfsCountEveryPageThatHasAPath)
{
    usePhone();
    auto cell = makeCell();
    // The missing file and the real one both have paths; the middle page has none.
    cell->setupWithPages({ page(1, (dir / "missing.pdf").string()), page(2, std::nullopt), page(3, pdf(600, 800)) }, false, false,
        std::nullopt, 0.3, false);
    display();
    // A path is enough to be listed: whether the file exists is not checked.
    EXPECT_EQ(cell->pagesWithExistingPdfs(), (std::vector<Value> { Value(1), Value(3) }));
    auto views = cell->getPdfViews();
    ASSERT_EQ(views.size(), 3u);
    // The page view for the missing file draws nothing and records no rectangle.
    EXPECT_EQ(views[0]->pdfRect(), Rect()) << "an unreadable file stays transparent";
}

TEST_F(PageCellTest, ATallPageOnAPadInLandscapeTakesTheFullWidthInSinglePageModeOnly)
{
    // The height of the page shown 1024 points wide over the cell's 768, with the shown height and
    // then the ratio rounded to float, so EXPECT_EQ matches a float factor exactly. 600 x 800
    // gives 1365.33 / 768, about 1.78; 400 x 330 gives 844.8 / 768 = 1.1.
    auto expectedFactor = [](double width, double height) {
        float shown = static_cast<float>(height * 1024 / width);
        return static_cast<float>(double(shown) / 768);
    };
    // heightFactor above 1 means the page is widened to the full width and the content grows
    // taller than the cell.
    struct Case {
        const char* name;
        bool pad;
        bool landscape;
        bool dual;
        Size pageSize;
        float heightFactor;
    } cases[] = {
        { "pad, landscape, portrait page", true, true, false, { 600, 800 }, expectedFactor(600, 800) },
        { "pad, landscape, a page of 1.1 cells", true, true, false, { 400, 330 }, expectedFactor(400, 330) },
        { "pad, landscape, an uneven page", true, true, false, { 595.276, 841.89 }, expectedFactor(595.276, 841.89) },
        { "pad, landscape, two-page mode", true, true, true, { 600, 800 }, 1.0f },
        { "pad, portrait", true, false, false, { 600, 800 }, 1.0f },
        { "phone", false, false, false, { 600, 800 }, 1.0f },
        { "fitted width equal to the cell's", true, true, false, { 800, 600 }, 1.0f },
        // Fitted, it is 1023.9999999999999 points wide.
        { "fitted width equal to the cell's but for rounding", true, true, false, { 842.4, 631.8 }, 1.0f },
        { "a wide page", true, true, false, { 1000, 400 }, 1.0f },
    };
    // Each case configures the device again and opens a new window before making its cell.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pad)
            usePad(c.landscape);
        else
            usePhone();
        auto cell = makeCell();
        cell->setupWithPages({ page(1, pdf(c.pageSize.width, c.pageSize.height)) }, c.dual, false, std::nullopt, 0.3, false);
        display();
        // The full-width decision agrees with the factor: taller than one cell at full width.
        EXPECT_EQ(cell->pageShouldUseFullWidth(cell->getPdfViews()[0]->getOriginalPdfSize()), c.heightFactor > 1);
        // The width is never widened, only the height.
        EXPECT_EQ(cell->widthFactor(), 1.0f);
        EXPECT_EQ(cell->heightFactor(), c.heightFactor);
        Size cellSize = cell->bounds().size();
        // The scroll view's content is the cell's height times the factor, so the widened page can
        // be scrolled through.
        EXPECT_NEAR(cell->scrollView()->contentSize().height, cellSize.height * double(c.heightFactor), 1e-6);
        EXPECT_NEAR(cell->scrollView()->contentSize().width, cellSize.width, 1e-9);
        if (c.heightFactor > 1) {
            EXPECT_GT(c.heightFactor, 1.0f);
            auto drawn = cell->getPdfViews()[0]->pdfRect();
            // A widened page is drawn at the cell's full width from its left edge.
            EXPECT_NEAR(drawn.width, cellSize.width, 1e-6) << "the page is shown at the cell's full width";
            EXPECT_NEAR(drawn.x, 0, 1e-6);
        }
        // Removed before the next case makes a new cell in a new window.
        cell->removeFromSuperview();
    }
}

TEST_F(PageCellTest, EveryLayoutPassAppliesTheFullWidthRuleAgain)
{
    usePad(true);
    auto cell = makeCell();
    cell->setupWithPages({ page(1, pdf(600, 800)) }, false, false, std::nullopt, 0.3, false);
    display();
    // The landscape factor, expected to come back after the turn below.
    float landscapeFactor = cell->heightFactor();
    ASSERT_GT(landscapeFactor, 1.0f);

    // Turned to portrait: the cell gets the new size and the page fits again.
    platform::ui::Screen::main().setOrientation(platform::ui::InterfaceOrientation::Portrait);
    // The window and the cell both get the portrait size, as rotation would give them.
    window->setFrame({ 0, 0, 768, 1024 });
    cell->setFrame({ 0, 0, 768, 1024 });
    display();
    EXPECT_EQ(cell->heightFactor(), 1.0f);
    // Back to a factor of 1, the content is just the cell.
    EXPECT_EQ(cell->scrollView()->contentSize(), (Size { 768, 1024 }));

    platform::ui::Screen::main().setOrientation(platform::ui::InterfaceOrientation::LandscapeRight);
    window->setFrame({ 0, 0, 1024, 768 });
    cell->setFrame({ 0, 0, 1024, 768 });
    display();
    // The same factor as before the turn: each layout pass recomputes it from the sizes.
    EXPECT_EQ(cell->heightFactor(), landscapeFactor);
}

TEST_F(PageCellTest, APageWhoseFileArrivesLateTakesTheFullWidthOnceDrawn)
{
    usePad(true);
    auto late = (dir / "late.pdf").string();
    auto cell = makeCell();
    cell->setupWithPages({ page(1, late) }, false, false, std::nullopt, 0.3, false);
    display();
    // No document yet, so nothing to widen.
    EXPECT_EQ(cell->heightFactor(), 1.0f);

    auto written = test_support::writeMarkerPdf(late, { .mediaBox = { 0, 0, 600, 800 } });
    ASSERT_TRUE(written);
    // Half a second lets the page view's file watch pick up the new file.
    advance(0.5);
    display();
    // The factor rises once the page has been drawn from the late file.
    EXPECT_GT(cell->heightFactor(), 1.0f) << "the page drawn by the file watch is shown at the full width";
    EXPECT_NEAR(cell->getPdfViews()[0]->pdfRect().width, cell->bounds().width, 1e-6);
}

TEST_F(PageCellTest, ASetUpForAnotherItemRemovesEverythingOfTheEarlierOne)
{
    usePad(true);
    auto symbol = png("symbol.png", 40, 20);
    auto tall = png("tall.png", 100, 200);
    auto cell = makeCell();
    // Two pages with previews, one overlay on the first, and debug outlines on, so there are also
    // coordinate dots.
    cell->setupWithPages({ page(1, pdf(500, 800), tall, { overlay(symbol, 0.5, 0.5, 0.5, 0.5) }), page(2, pdf(500, 800), tall) }, true, false,
        std::nullopt, 0.3, true);
    display();
    ASSERT_EQ(cell->enrichmentViews().size(), 1u);
    ASSERT_EQ(cell->enrichmentDebugCoordinateViews().size(), 1u);
    // Kept, to check what became of each view after the new set-up.
    auto oldViews = cell->pagesStackView()->arrangedSubviews();
    auto oldPlaceholders = cell->placeholderViews();
    auto oldOverlay = cell->enrichmentViews()[0];
    auto oldDot = cell->enrichmentDebugCoordinateViews()[0];
    // Zooming makes the cell measure visible areas, so something is waiting to be reported.
    cell->scrollView()->setZoomScale(2);
    ASSERT_FALSE(cell->reportedVisibleAreas().empty());

    // One page, two-page mode, not the first item: the row becomes the page then a spacer.
    cell->setupWithPages({ page(3, pdf(500, 800)) }, true, false, std::nullopt, 0.3, false);
    // A page view may be kept for the new page, with nothing left of the earlier one.
    for (auto& view : oldViews) {
        // Views removed from the row have no superview; only those still placed are checked.
        if (!view->superview())
            continue;
        auto kept = std::dynamic_pointer_cast<NVReplicaPDFView>(view);
        ASSERT_TRUE(kept) << "only page views are kept";
        EXPECT_EQ(kept->pageId(), Value(3));
        EXPECT_EQ(kept->pdfRect(), Rect());
        EXPECT_TRUE(kept->subviews().empty());
        // The kept page view has dropped the earlier page's tiles.
        EXPECT_EQ(kept->layer()->cachedTileCount(), 0u);
    }
    for (auto& view : oldPlaceholders)
        EXPECT_EQ(view->superview(), nullptr);
    EXPECT_EQ(oldOverlay->superview(), nullptr);
    EXPECT_EQ(oldDot->superview(), nullptr);
    EXPECT_TRUE(cell->placeholderViews().empty());
    EXPECT_TRUE(cell->enrichmentViews().empty());
    EXPECT_TRUE(cell->enrichmentDebugCoordinateViews().empty());
    EXPECT_TRUE(cell->reportedVisibleAreas().empty());
    EXPECT_EQ(cell->scrollView()->zoomScale(), 1.0);
    // Zoom back to 1 and the maximum back to the pad's default of 4.
    EXPECT_EQ(cell->scrollView()->maximumZoomScale(), 4.0);
    EXPECT_EQ(row(*cell), "R spacer");
    // Placeholders, overlays and dots are gone from the content; only the row stays.
    EXPECT_EQ(cell->scrollContentView()->subviews().size(), 1u) << "only the row is left in the content";
    // Lets the report timer fire, which must report only the new page.
    tick();
    for (auto& report : reports) {
        for (auto& area : report)
            EXPECT_TRUE(area->pageId() == Value(3)) << "no measurement of the earlier item is reported";
    }
}

TEST_F(PageCellTest, ADoubleTapZoomsToHalfTheDefaultMaximumAroundTheTapAndBack)
{
    struct Case {
        const char* name;
        bool pad;
        double zoom;
    } cases[] = {
        { "phone", false, 4.0 },
        { "pad", true, 2.0 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pad)
            usePad(false);
        else
            usePhone();
        auto cell = makeCell();
        // The default maximum is twice the double-tap zoom: 8 on the phone, 4 on the pad.
        EXPECT_EQ(Cell::defaultMaximumZoomScale(), c.zoom * 2);
        cell->setupWithPages({ page(1, pdf(600, 800)) }, false, false, std::nullopt, 0.3, false);
        display();
        auto& scrollView = cell->scrollView();
        EXPECT_EQ(scrollView->maximumZoomScale(), c.zoom * 2);
        platform::ui::TouchSynthesizer fingers(window);
        // A point of the cell in window coordinates; the cell fills the window.
        Point p { 300, 400 };
        fingers.doubleTap(p);
        advance(1);
        EXPECT_DOUBLE_EQ(scrollView->zoomScale(), c.zoom);
        // The tapped point at the middle of the view.
        Size size = cell->bounds().size();
        // The tapped point is centred: on the phone x 300 x 4 - 195 = 1005 and y 400 x 4 - 422 =
        // 1178.
        EXPECT_NEAR(scrollView->contentOffset().x, p.x * c.zoom - size.width / 2, 1e-6);
        EXPECT_NEAR(scrollView->contentOffset().y, p.y * c.zoom - size.height / 2, 1e-6);
        // The double tap does not change the maximum.
        EXPECT_EQ(scrollView->maximumZoomScale(), c.zoom * 2);

        // A second double tap anywhere zooms back to 1.
        fingers.doubleTap({ 30, 40 });
        advance(1);
        EXPECT_DOUBLE_EQ(scrollView->zoomScale(), 1.0);
        EXPECT_EQ(scrollView->contentOffset(), (Point { 0, 0 }));
        // Neither double tap produced single taps.
        EXPECT_TRUE(taps.empty()) << "the taps of a double tap are not single taps";
        cell->removeFromSuperview();
    }
}

TEST_F(PageCellTest, ADoubleTapOnATallFullWidthPageShowsAtMostSixTenthsOfTheCellHeight)
{
    // A tall page in single-page mode on a landscape pad. 400 x 750 at 1024 wide is 750 x 1024 /
    // 400 = 1920 tall, 2.5 cells of 768; 400 x 330 is 844.8 tall, 1.1 cells, written with the
    // float 1.1f the factor uses. Both expected zooms equal half the raised maximum over the
    // height factor: 9 / 2 / 2.5 = 1.8 and 4 / 2 / 1.1.
    struct Case {
        const char* name;
        Size pageSize;
        double contentHeight;
        double raisedMaximum;
        double zoom;
    } cases[] = {
        { "2.5 cells tall", { 400, 750 }, 1920, 9.0, 1.8 },
        { "1.1 cells tall", { 400, 330 }, 768 * double(1.1f), 4.0, 2.0 / double(1.1f) },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        usePad(true);
        auto cell = makeCell();
        cell->setupWithPages({ page(1, pdf(c.pageSize.width, c.pageSize.height)) }, false, false, std::nullopt, 0.3, false);
        display();
        // Asserted, since the expected zooms assume this content height.
        ASSERT_NEAR(cell->scrollContentView()->frame().height, c.contentHeight, 1e-4);

        // Raises the maximum for this page; the double-tap zoom is half of it.
        cell->setupDoubleTapZoomScalingForContentView();
        EXPECT_EQ(cell->maximumZoomScale(), c.raisedMaximum);
        EXPECT_EQ(cell->scrollView()->maximumZoomScale(), c.raisedMaximum);
        EXPECT_EQ(cell->doubleTapZoomScale(), c.raisedMaximum / 2);
        // Puts the maximum back to 4 before the real double tap below.
        cell->resetZoomScalingForContentView();

        platform::ui::TouchSynthesizer fingers(window);
        fingers.doubleTap({ 512, 300 });
        advance(1);
        // The double tap reaches the expected zoom from the table.
        EXPECT_NEAR(cell->scrollView()->zoomScale(), c.zoom, 1e-6);
        EXPECT_EQ(cell->maximumZoomScale(), 4.0);
        // After the double tap the maximum is 4 again.
        EXPECT_EQ(cell->scrollView()->maximumZoomScale(), 4.0);
        cell->removeFromSuperview();
    }
}

TEST_F(PageCellTest, ASingleTapIsReportedOnceTheDoubleTapHasFailed)
{
    usePhone();
    auto cell = makeCell();
    // 600 x 800 in 390 x 844: drawn at (0, 162, 390, 520).
    auto setUp = [&](double tapDelay) {
        cell->setupWithPages({ page(42, pdf(600, 800)) }, false, false, std::nullopt, tapDelay, false);
        display();
        taps.clear();
    };
    platform::ui::TouchSynthesizer fingers(window);
    // The middle of the 390 x 844 window, which is also the middle of the drawn page (0, 162, 390,
    // 520).
    Point middle { 195, 422 };

    {
        SCOPED_TRACE("0.3 s: a second tap 0.2 s after the first completes a double tap");
        setUp(0.3);
        fingers.tap(middle);
        advance(0.2);
        fingers.tap(middle);
        advance(1);
        // A double tap reports no single taps.
        EXPECT_TRUE(taps.empty());
        // The phone's double-tap zoom.
        EXPECT_DOUBLE_EQ(cell->scrollView()->zoomScale(), 4.0);
    }

    // 0.3 s: a second tap 0.4 s after the first: two single taps.
    setUp(0.3);
    fingers.tap(middle);
    advance(0.29);
    // Held for the tap delay in case a second tap makes a double tap.
    EXPECT_TRUE(taps.empty()) << "held while a double tap may still come";
    advance(0.01);
    // 0.29 + 0.01 = 0.3 s after the touch-down, the tap delay, it is reported.
    ASSERT_EQ(taps.size(), 1u) << "reported tapDelay after the touch-down";
    advance(0.1);
    // x 97.5 / 390 = 0.25 and y (292 - 162) / 520 = 0.25.
    fingers.tap({ 97.5, 292 });
    advance(1);
    ASSERT_EQ(taps.size(), 2u);
    EXPECT_EQ(taps[0].pageId, Value(42));
    EXPECT_EQ(taps[0].position, (Point { 0.5, 0.5 }));
    EXPECT_EQ(taps[1].position, (Point { 0.25, 0.25 }));
    // Two single taps did not zoom.
    EXPECT_EQ(cell->scrollView()->zoomScale(), 1.0);

    // Zoomed in around the middle, the same spot of the page reports the same fractions.
    cell->scrollView()->setZoomScale(2);
    taps.clear();
    // At zoom 2 around the middle, the middle of the window is still the middle of the page.
    fingers.tap(middle);
    advance(1);
    ASSERT_EQ(taps.size(), 1u);
    // Fractions are of the drawn page, not of the zoomed window.
    EXPECT_EQ(taps[0].position, (Point { 0.5, 0.5 }));

    // Zero, negative and NaN delays all count as no delay.
    for (double delay : { 0.0, -5.0, std::numeric_limits<double>::quiet_NaN() }) {
        SCOPED_TRACE(delay);
        setUp(delay);
        fingers.tap(middle);
        advance(0.05);
        // Reported within 0.05 s of the touch, without waiting for a possible second tap.
        EXPECT_EQ(taps.size(), 1u) << "reported as the finger lifts";
        advance(1);
    }

    // In the margins above and below the drawn page: nothing.
    setUp(0.3);
    // y 100 lies above the page's top at 162 and y 700 below its bottom at 682.
    fingers.tap({ 195, 100 });
    advance(1);
    fingers.tap({ 195, 700 });
    advance(1);
    EXPECT_TRUE(taps.empty());
}

TEST_F(PageCellTest, ATapOnTheSpacerReportsNothing)
{
    usePad(true);
    auto cell = makeCell();
    // Two-page mode on the first item: the spacer fills the left half and the page the right one.
    cell->setupWithPages({ page(1, pdf(500, 800)) }, true, true, std::nullopt, 0.3, false);
    display();
    platform::ui::TouchSynthesizer fingers(window);
    // The middle of the spacer.
    fingers.tap({ 256, 384 });
    advance(1);
    EXPECT_TRUE(taps.empty());
    fingers.tap({ 752, 384 });
    advance(1);
    ASSERT_EQ(taps.size(), 1u);
    // The page is drawn from x 512, 480 wide, so x 752 gives (752 - 512) / 480 = 0.5 and y 384 /
    // 768 = 0.5.
    EXPECT_EQ(taps[0].position, (Point { 0.5, 0.5 }));
}

TEST_F(PageCellTest, AShortTapCheckActsOnlyOnTheTouchSequenceThatScheduledIt)
{
    usePhone();
    auto cell = makeCell();
    cell->setupWithPages({ page(1, pdf(600, 800)) }, false, false, std::nullopt, 0.3, false);
    display();
    platform::ui::TouchSynthesizer fingers(window);
    // The first double tap ends at 0.2 s; the second begins at 0.22 s, so the check of the
    // first one's touch-down comes due at 0.3 s between the second one's taps.
    fingers.doubleTap({ 195, 422 });
    advance(0.22);
    // The recogniser is still waiting to see whether a second tap comes.
    EXPECT_EQ(cell->doubleTapRecognizer()->state(), platform::ui::GestureRecognizerState::Possible);
    fingers.doubleTap({ 195, 422 });
    advance(1);
    // No single tap was reported: the check due at 0.3 s did not act on the second double tap's
    // touches.
    EXPECT_TRUE(taps.empty()) << "both double taps were recognised";
    // Zoomed in by the first double tap and back out by the second.
    EXPECT_DOUBLE_EQ(cell->scrollView()->zoomScale(), 1.0);
}

TEST_F(PageCellTest, TapDelaysAreKeptWithinZeroToTenSeconds)
{
    struct Case {
        double delay;
        double clamped;
    } cases[] = {
        { 0.3, 0.3 },
        { 0, 0 },
        { -1, 0 },
        { -std::numeric_limits<double>::infinity(), 0 },
        { std::numeric_limits<double>::quiet_NaN(), 0 },
        { 10, 10 },
        { 1e300, 10 },
        { std::numeric_limits<double>::infinity(), 10 },
    };
    for (auto& c : cases)
        EXPECT_EQ(NVShortTapRecognizer::clampedTapDelay(c.delay), c.clamped) << c.delay;
}

TEST_F(PageCellTest, VisibleAreasOfTheDrawnPagesAreReportedWithTheirShares)
{
    // One expected area: the page id, the visible part as fractions of its drawn page, and its
    // share of what is shown.
    struct Expected {
        int pageId;
        FractionRect visible;
        double share;
    };
    // A case: with spread on, two 500 x 800 pages fill the pad in landscape; otherwise one 800 x
    // 600 page fills the cell exactly. At zoom 2 with offset 128, content x 128 to 640 shows: the
    // left page, drawn 32 to 512, shows from (128 - 32) / 480 = 0.2 for 384 / 480 = 0.8; the right
    // page shows 128 / 480. Their shares are 384 and 128 of 512, 0.75 and 0.25. At offset 0 the
    // right page only touches the edge at 512 and is not reported.
    struct Case {
        const char* name;
        bool spread;
        double zoom;
        Point offset;
        std::vector<Expected> areas;
    } cases[] = {
        // A page of the cell's proportions: not widened.
        { "one page", false, 1, { }, { { 1, { 0, 0, 1, 1 }, 1.0 } } },
        { "a spread", true, 1, { }, { { 1, { 0, 0, 1, 1 }, 0.5 }, { 2, { 0, 0, 1, 1 }, 0.5 } } },
        // Zoom 2: 512 x 384 points of the content show. The left page is drawn at x 32 to
        // 512 of the content, the right one from 512 to 992.
        { "only the left page", true, 2, { 0, 0 }, { { 1, { 0, 0, 1, 0.5 }, 1.0 } } },
        { "across the spine, three quarters left", true, 2, { 128, 0 },
            { { 1, { 0.2, 0, 0.8, 0.5 }, 0.75 }, { 2, { 0, 0, 128.0 / 480, 0.5 }, 0.25 } } },
    };
    usePad(true);
    auto cell = makeCell();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        NVReplicaPageCollectionViewCell::Pages pages { page(1, c.spread ? pdf(500, 800) : pdf(800, 600)) };
        if (c.spread)
            pages.push_back(page(2, pdf(500, 800)));
        cell->setupWithPages(pages, c.spread, false, std::nullopt, 0.3, false);
        display();
        cell->scrollView()->setZoomScale(c.zoom);
        // The offset is in zoomed content points, so the points in the table are multiplied by the
        // zoom.
        cell->scrollView()->setContentOffset({ c.offset.x * c.zoom, c.offset.y * c.zoom });
        // What zooming and scrolling gathered on the way goes out first.
        tick();
        // Dropped, so the only report left is the one gathered below.
        reports.clear();
        // Measures now, and the next tick delivers the report.
        cell->gatherVisiblePagesAreas();
        tick();
        ASSERT_EQ(reports.size(), 1u);
        auto& areas = reports[0];
        ASSERT_EQ(areas.size(), c.areas.size());
        for (auto& expected : c.areas) {
            SCOPED_TRACE(expected.pageId);
            auto* area = areaOf(areas, Value(expected.pageId));
            ASSERT_TRUE(area);
            expectFractions((*area)->visibleRect(), expected.visible);
            EXPECT_NEAR((*area)->percentageInView(), expected.share, 1e-12);
        }
        tick();
        // A tick with nothing measured since the last report delivers nothing.
        EXPECT_EQ(reports.size(), 1u) << "nothing gathered since: no report";
    }
}

TEST_F(PageCellTest, TheReportCarriesTheLastOfManyMeasurementsOfEachPage)
{
    usePad(true);
    auto cell = makeCell();
    cell->setupWithPages({ page(1, pdf(500, 800)), page(2, pdf(500, 800)) }, true, false, std::nullopt, 0.3, false);
    display();
    // Whatever the set-up measured goes out here and is dropped.
    tick();
    reports.clear();
    auto& scrollView = cell->scrollView();
    scrollView->setZoomScale(2);
    for (int i = 0; i < 10; ++i) {
        // Scrolls from 128 + 25.6 x 9 = 358.4 down to 128 points in ten steps, 0.02 s apart, all
        // within one timer period.
        scrollView->setContentOffset({ 2.0 * (128 + 25.6 * (9 - i)), 0 });
        advance(0.02);
    }
    // Each of the ten steps measured both pages: at least 20 measurements.
    EXPECT_GE(cell->reportedVisibleAreas().size(), 20u);
    // 0.2 + 0.07 = 0.27 s after the zoom, past the report timer.
    advance(0.07);
    core::MainRunLoop::runUntilIdle();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), 2u);
    auto* left = areaOf(reports[0], Value(1));
    auto* right = areaOf(reports[0], Value(2));
    ASSERT_TRUE(left && right);
    // Only the last position, offset 128, counts: 0.75 and 0.25, as in the spread case above.
    EXPECT_NEAR((*left)->percentageInView(), 0.75, 1e-12);
    EXPECT_NEAR((*right)->percentageInView(), 0.25, 1e-12);
    // The measurements are dropped once reported.
    EXPECT_TRUE(cell->reportedVisibleAreas().empty());
}

TEST_F(PageCellTest, APageNotYetDrawnIsMeasuredAgainstItsPlaceholderOrLeftOut)
{
    usePad(true);
    auto tall = png("tall.png", 100, 200);
    auto cell = makeCell();
    auto missing = (dir / "missing.pdf").string();

    // The left page shows its preview at the spine, from x 128 of its view.
    cell->setupWithPages({ page(1, missing, tall), page(2, pdf(500, 800)) }, true, false, std::nullopt, 0.3, false);
    display();
    // At zoom 2 around the middle, content x 256 to 768 and y 192 to 576 show.
    cell->scrollView()->setZoomScale(2); // content x 256 to 768, y 192 to 576
    reports.clear();
    tick();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), 2u);
    auto* left = areaOf(reports[0], Value(1));
    auto* right = areaOf(reports[0], Value(2));
    ASSERT_TRUE(left && right);
    // The preview spans 128 to 512 in its 384-point frame: x (256 - 128) / 384 = 1/3 for 256 / 384
    // = 2/3; y 192 / 768 = 0.25 for 384 / 768 = 0.5.
    expectFractions((*left)->visibleRect(), { 1.0 / 3, 0.25, 2.0 / 3, 0.5 });
    // The right page is drawn from 512, 480 wide: 256 of its points show.
    expectFractions((*right)->visibleRect(), { 0, 0.25, 256.0 / 480, 0.5 });
    // Both show 256 x 384 points, half each.
    EXPECT_NEAR((*left)->percentageInView(), 0.5, 1e-12);

    // Without a placeholder: only the drawn page.
    cell->setupWithPages({ page(1, missing), page(2, pdf(500, 800)) }, true, false, std::nullopt, 0.3, false);
    display();
    // Measured first and then the earlier reports dropped, so only this measurement is delivered
    // by the tick.
    cell->gatherVisiblePagesAreas();
    reports.clear();
    tick();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), 1u);
    EXPECT_EQ(reports[0][0]->pageId(), Value(2));
    expectFractions(reports[0][0]->visibleRect(), { 0, 0, 1, 1 });
    // A page without a file or a placeholder is left out, so the drawn page has the whole share.
    EXPECT_EQ(reports[0][0]->percentageInView(), 1.0);

    // Identifier 0 with the default placeholder.
    auto fallback = png("default.png", 80, 40);
    // Page id 0 with no PDF and the default placeholder: the placeholder is what gets measured.
    cell->setupWithPages({ page(0, missing) }, false, false, fallback, 0.3, false);
    display();
    cell->gatherVisiblePagesAreas();
    reports.clear();
    tick();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), 1u);
    EXPECT_EQ(reports[0][0]->pageId(), Value(0));
    // The default placeholder is wholly visible at zoom 1.
    expectFractions(reports[0][0]->visibleRect(), { 0, 0, 1, 1 });
}

TEST_F(PageCellTest, OverlaysSitOnTheirAnchorsOnceThePageIsDrawn)
{
    usePad(true);
    auto symbol = png("symbol.png", 40, 20, 0, 0.8, 0);
    auto cell = makeCell();
    // The left page of a spread: drawn at (32, 0, 480, 768) of its 512 x 768 view.
    cell->setupWithPages({ page(1, pdf(500, 800), std::nullopt,
                               { overlay(symbol, 0.5, 0.5, 0.5, 0.5), overlay(symbol, 0, 0, 0, 0), overlay(symbol, 1, 1, 1, 1) }),
                             page(2, pdf(500, 800)) },
        true, false, std::nullopt, 0.3, true);
    // Nothing is placed before the page's first draw.
    EXPECT_TRUE(cell->enrichmentViews().empty()) << "placed only after the first draw";
    display();
    auto pageView = cell->getPdfViews()[0];
    // Asserted, since the overlay frames below are worked out from this rectangle.
    ASSERT_EQ(pageView->pdfRect(), (Rect { 32, 0, 480, 768 }));
    auto& overlays = cell->enrichmentViews();
    auto& dots = cell->enrichmentDebugCoordinateViews();
    ASSERT_EQ(overlays.size(), 3u);
    ASSERT_EQ(dots.size(), 3u);
    // The 40 x 20 pixel symbol is 20 x 10 points. The middle anchor is (32 + 0.5 x 480, 0.5 x 768)
    // = (272, 384), and alignment 0.5 puts the symbol at (272 - 10, 384 - 5) = (262, 379);
    // alignment 1 at (512, 768) gives (492, 758).
    Rect expectedOverlays[] = { { 262, 379, 20, 10 }, { 32, 0, 20, 10 }, { 492, 758, 20, 10 } };
    Point anchors[] = { { 272, 384 }, { 32, 0 }, { 512, 768 } };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Overlays are children of the page view.
        EXPECT_EQ(overlays[i]->superview(), pageView);
        EXPECT_EQ(overlays[i]->frame(), expectedOverlays[i]);
        EXPECT_EQ(overlays[i]->borderWidth(), 1.0);
        EXPECT_EQ(overlays[i]->borderColor(), Color::black());
        EXPECT_FALSE(overlays[i]->isHidden());
        EXPECT_EQ(dots[i]->superview(), pageView);
        // Each dot is 4 x 3 points, centred on its anchor.
        EXPECT_EQ(dots[i]->frame(), (Rect { anchors[i].x - 2, anchors[i].y - 1.5, 4, 3 }));
        EXPECT_EQ(dots[i]->backgroundColor(), (Color { 1, 0, 0, 1 }));
        EXPECT_EQ(dots[i]->cornerRadius(), 2.0);
    }
    auto bitmap = renderView(*window);
    // The red dot over the anchor.
    EXPECT_EQ(pixelAt(bitmap, *pageView, { 272, 384 }), (Pixel { 255, 0, 0, 255 })) << "the dot on the anchor";
    EXPECT_EQ(pixelAt(bitmap, *pageView, { 266, 382 }), (Pixel { 0, 204, 0, 255 })) << "the symbol around it";
    // Half a point inside the symbol's left edge at 262 lies on its one-point black outline.
    EXPECT_EQ(pixelAt(bitmap, *pageView, { 262.5, 382 }), kBlackPixel) << "its outline";

    // More draws do not place them again.
    pageView->setNeedsDisplay();
    display();
    // Another draw of the page places nothing new.
    EXPECT_EQ(cell->enrichmentViews().size(), 3u);

    // At any zoom other than 1, overlays and dots are hidden.
    cell->scrollView()->setZoomScale(1.5);
    for (auto& view : overlays)
        EXPECT_TRUE(view->isHidden());
    for (auto& view : dots)
        EXPECT_TRUE(view->isHidden());
    cell->scrollView()->setZoomScale(1.0);
    for (auto& view : overlays)
        EXPECT_FALSE(view->isHidden());
    for (auto& view : dots)
        EXPECT_FALSE(view->isHidden());
}

TEST_F(PageCellTest, AnOverlayPlacedWhileZoomedInStartsHidden)
{
    usePhone();
    auto symbol = png("symbol.png", 40, 20);
    auto cell = makeCell();
    cell->setupWithPages({ page(1, pdf(600, 800), std::nullopt, { overlay(symbol, 0.5, 0.5, 0.5, 0.5) }) }, false, false, std::nullopt,
        0.3, false);
    // Laid out but not drawn, so the zoom below is set before the first draw places the overlay.
    window->layoutIfNeeded();
    cell->scrollView()->setZoomScale(2);
    display();
    ASSERT_EQ(cell->enrichmentViews().size(), 1u);
    EXPECT_TRUE(cell->enrichmentViews()[0]->isHidden());
    // The symbol keeps its size whatever the zoom.
    EXPECT_EQ(cell->enrichmentViews()[0]->frame().size(), (Size { 20, 10 })) << "a 40 x 20 pixel image at scale 2";
    EXPECT_TRUE(cell->enrichmentDebugCoordinateViews().empty()) << "no dots without debug outlines";
    // Without debug outlines the overlay has no border.
    EXPECT_EQ(cell->enrichmentViews()[0]->borderWidth(), 0.0);
    cell->scrollView()->setZoomScale(1);
    EXPECT_FALSE(cell->enrichmentViews()[0]->isHidden());
}

TEST_F(PageCellTest, NoVisibleAreasAreReportedWhileTheUserDragsOrZooms)
{
    struct Case {
        const char* name;
        double zoom;
        // Runs a gesture over one second in 20 steps.
        std::function<void(TouchSynthesizer&)> gesture;
        // Which scroll-view state shows that the gesture is still being tracked.
        bool (ScrollView::*tracking)() const;
    } cases[] = {
        { "a drag", 2, [](TouchSynthesizer& fingers) { fingers.pan({ 300, 400 }, { 100, 300 }, core::seconds(1), 20); }, &ScrollView::isDragging },
        { "a pinch", 1, [](TouchSynthesizer& fingers) { fingers.pinch({ 195, 422 }, 100, 200, core::seconds(1), 20); }, &ScrollView::isZooming },
    };
    usePhone();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cell = makeCell();
        cell->setupWithPages({ page(1, pdf(600, 800)) }, false, false, std::nullopt, 0.3, false);
        display();
        cell->scrollView()->setZoomScale(c.zoom);
        // Reports from the set-up and the zoom go out and are dropped before the gesture.
        tick();
        reports.clear();

        TouchSynthesizer fingers(window);
        c.gesture(fingers);
        bool tracked = false;
        // Samples for 0.8 s, while the gesture's second is not over.
        for (int i = 0; i < 8; ++i) {
            advance(0.1);
            core::MainRunLoop::runUntilIdle();
            // Counts as tracked if the state was on at any sample.
            tracked = tracked || ((*cell->scrollView()).*c.tracking)();
        }
        EXPECT_TRUE(tracked);
        EXPECT_FALSE(cell->reportedVisibleAreas().empty()) << "the gesture was measured";
        EXPECT_TRUE(reports.empty()) << "nothing reported while it tracked";

        // Three more seconds, past the gesture's end and the report timer.
        for (int i = 0; i < 30; ++i) {
            advance(0.1);
            core::MainRunLoop::runUntilIdle();
        }
        EXPECT_FALSE(((*cell->scrollView()).*c.tracking)());
        // Everything measured during the gesture goes out in one report after it ends.
        EXPECT_EQ(reports.size(), 1u) << "reported once it ended";
        cell->removeFromSuperview();
    }
}

TEST_F(PageCellTest, AFirstDrawOfAPageViewThatALaterSetUpReplacedPlacesNoOverlays)
{
    usePad(true);
    auto symbol = png("symbol.png", 40, 20);
    auto cell = makeCell();
    cell->setupWithPages({ page(1, pdf(500, 800), std::nullopt, { overlay(symbol, 0.5, 0.5, 0.5, 0.5) }), page(2, pdf(500, 800)) }, true,
        false, std::nullopt, 0.3, false);
    // Laid out, so the page views exist before any draw.
    window->layoutIfNeeded();
    auto oldPageView = cell->getPdfViews()[0];
    // The first draw is done and has posted the placing of its overlays, which has not run.
    runDisplayPassNow();
    ASSERT_TRUE(platform::graphics::TiledLayer::waitUntilAllIdle(kGuard));
    // At least one tile of the old page view was drawn, so its first draw happened.
    ASSERT_GE(oldPageView->layer()->tilesDrawn(), 1u);

    // A new set-up for two new pages, before the posted overlay placement has run.
    cell->setupWithPages({ page(3, pdf(500, 800)), page(4, pdf(500, 800)) }, true, false, std::nullopt, 0.3, false);
    EXPECT_EQ(cell->getPdfViews()[0], oldPageView) << "kept for the new page";
    // Runs the posted placement; it must place nothing on the view now showing page 3.
    core::MainRunLoop::runUntilIdle();
    EXPECT_TRUE(cell->enrichmentViews().empty());
    // Nothing was added to the kept view either.
    EXPECT_TRUE(oldPageView->subviews().empty());
}

// A cell set up again keeps its page views and sets them up for the new pages: nothing of
// the earlier page (document, size, drawn rectangle, tiles, overlays, zoom, measurements)
// may show on the new one, before or after it is drawn.
TEST_F(PageCellTest, APageViewKeptForTheNextPageShowsOnlyThatPage)
{
    usePhone();
    auto symbol = png("symbol.png", 40, 20);
    // 300 x 800 on the 390 x 844 phone scales by min(1.3, 1.055) = 1.055, filling the 844-point
    // height.
    auto narrow = pdf(300, 800);
    // 800 x 400 scales by 390 / 800 = 0.4875 to 390 x 195, centred at y (844 - 195) / 2 = 324.5.
    auto wide = pdf(800, 400);
    auto cell = makeCell();
    cell->setupWithPages({ page(1, narrow, std::nullopt, { overlay(symbol, 0.5, 0.5, 0.5, 0.5) }) }, false, true, std::nullopt, 0.3, false);
    display();
    auto pageView = cell->getPdfViews()[0];
    ASSERT_EQ(cell->enrichmentViews().size(), 1u);
    ASSERT_GT(pageView->layer()->cachedTileCount(), 0u);
    Rect narrowRect = pageView->pdfRect();
    ASSERT_EQ(narrowRect.height, 844);
    // Zoom 2 makes the cell measure areas of the first page.
    cell->scrollView()->setZoomScale(2);
    tick();
    // A page view that is drawing is replaced rather than waited for: this one is idle.
    ASSERT_TRUE(platform::graphics::TiledLayer::waitUntilAllIdle(kGuard));
    reports.clear();

    cell->setupWithPages({ page(2, wide) }, false, false, std::nullopt, 0.3, false);
    ASSERT_EQ(cell->getPdfViews().size(), 1u);
    EXPECT_EQ(cell->getPdfViews()[0], pageView) << "the page view is kept";
    EXPECT_EQ(pageView->pageId(), Value(2));
    EXPECT_EQ(pageView->pdfPath(), wide);
    EXPECT_EQ(pageView->pdfRect(), Rect()) << "not drawn yet";
    EXPECT_TRUE(pageView->subviews().empty());
    EXPECT_EQ(pageView->layer()->cachedTileCount(), 0u);
    // The new page's size is known right after set-up, before any draw.
    EXPECT_EQ(pageView->getOriginalPdfSize(), (Size { 800, 400 }));
    // The zoom is back to 1 for the new page.
    EXPECT_EQ(cell->scrollView()->zoomScale(), 1.0);
    EXPECT_TRUE(cell->reportedVisibleAreas().empty());

    display();
    EXPECT_TRUE(pageView->hasDocument());
    Rect wideRect { 0, (844 - 195) / 2.0, 390, 195 };
    // The new page's own rectangle, not the narrow one it replaced.
    EXPECT_EQ(pageView->pdfRect(), wideRect);
    EXPECT_TRUE(cell->enrichmentViews().empty()) << "the earlier page's overlays are not placed again";
    EXPECT_TRUE(pageView->subviews().empty());

    TiledView::setSynchronousDrawingForSnapshots(true);
    auto bitmap = renderView(*window);
    TiledView::setSynchronousDrawingForSnapshots(false);
    // The blue marker at the new page's top-left and the green one at its bottom-right.
    EXPECT_EQ(pixelAt(bitmap, *pageView, { wideRect.minX() + 3, wideRect.minY() + 3 }), opaque(test_support::kBlue));
    EXPECT_EQ(pixelAt(bitmap, *pageView, { wideRect.maxX() - 3, wideRect.maxY() - 3 }), opaque(test_support::kGreen));
    // Where the earlier page was drawn and the new one is not, the black root shows.
    EXPECT_EQ(pixelAt(bitmap, *pageView, { narrowRect.center().x, 20 }), kBlackPixel);
    // y 20 and y 824 lie inside the old narrow page's full height but outside the new page's 324.5
    // to 519.5.
    EXPECT_EQ(pixelAt(bitmap, *pageView, { narrowRect.center().x, 824 }), kBlackPixel);

    // Measures now; the tick delivers the report, which must name only the new page.
    cell->gatherVisiblePagesAreas();
    tick();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), 1u);
    EXPECT_EQ(reports[0][0]->pageId(), Value(2));
}

// The next page's file is not there yet when the kept page view is set up for it: the view
// shows nothing of the earlier page, and draws the new one once its file is written.
TEST_F(PageCellTest, APageViewKeptForAPageWhoseFileComesLaterDrawsItWhenItComes)
{
    usePhone();
    auto cell = makeCell();
    // A first item in single-page mode with one page, drawn before the change below.
    cell->setupWithPages({ page(1, pdf(500, 800)) }, false, true, std::nullopt, 0.3, false);
    display();
    auto pageView = cell->getPdfViews()[0];
    ASSERT_TRUE(pageView->hasDocument());

    auto later = (dir / "later.pdf").string();
    // Set up again for a page whose file is not written yet.
    cell->setupWithPages({ page(2, later) }, false, false, std::nullopt, 0.3, false);
    display();
    ASSERT_EQ(cell->getPdfViews()[0], pageView);
    EXPECT_FALSE(pageView->hasDocument());
    EXPECT_EQ(pageView->pdfRect(), Rect());
    EXPECT_EQ(pageView->getOriginalPdfSize(), Size());
    TiledView::setSynchronousDrawingForSnapshots(true);
    auto before = renderView(*window);
    TiledView::setSynchronousDrawingForSnapshots(false);
    // The middle of the window shows the black root, not the earlier page's tiles.
    EXPECT_EQ(pixelAt(before, *pageView, { 195, 422 }), kBlackPixel) << "nothing of the earlier page";

    // The late file is an 800 x 400 page, drawn 390 x 195 at y 324.5.
    ASSERT_TRUE(test_support::writeMarkerPdf(later, { .mediaBox = { 0, 0, 800, 400 } }));
    // A second of time lets the file watch open the new file before the display pass.
    advance(1.0);
    display();
    EXPECT_TRUE(pageView->hasDocument());
    EXPECT_EQ(pageView->pdfRect(), (Rect { 0, (844 - 195) / 2.0, 390, 195 }));
}
