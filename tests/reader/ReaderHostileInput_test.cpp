// Hostile values for the "RCTRavorezIvidad" component, sent from real JavaScript through
// UIManager: each one either throws a clear error in the script or is taken as the
// runtime's conversion rules say, and the reader afterwards still shows a publication and
// reports its pages.

#include "ReaderScenarioSupport.h"

#include "platform/runtime/Bridge.h"
#include "platform/runtime/RootView.h"
#include "platform/ui/TouchSynthesizer.h"
#include "reader/NVReplicaPageCollectionViewCell.h"
#include "reader/NVShortTapRecognizer.h"
#include "reader/NVView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sys/stat.h>

namespace {

using namespace readerscenario;
namespace runtime = platform::runtime;
using nv::NVReplicaPageCollectionViewCell;

// Drives the reader component from a script bundle through UIManager with malformed properties,
// unusable publications, misleading file paths, ten thousand pages, rapid create/update/remove
// sequences and unreadable values. Each case checks either the exact error message the script sees
// or how the value was converted, then expectReaderStillWorks loads a fresh three-page publication
// and confirms its active page is reported, placed in the visible cell and backed by a loaded PDF.
// The fixture builds the root view and a 120 by 160 marker PDF, exposed to the script as `page`;
// mountReader must run before any helper that uses readerTag or the script global `reader`. Events
// reach the checks as console lines written by the bundle's log callbacks.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Used by the initialPage cases: 1e300 and Infinity store kMax and -1e300 stores kMin, while the
// controller's active page still clamps into the publication's page range.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// `attempt` gives a call's error message, or "" when it did not throw.
const char* const kBundle = R"(
const log = name => body => console.log(name + ' ' + JSON.stringify(body));
AppRegistry.registerComponent('Reader', rootTag => { globalThis.rootTag = rootTag; });
globalThis.attempt = f => { try { f(); return ''; } catch (e) { return String(e && e.message); } };
globalThis.pub = (id, count, pdfPath) => ({ id, pages: Array.from({ length: count },
    (_, i) => ({ publicationPageId: id * 1000 + i, pdfPath })) });
globalThis.mount = props => {
    const tag = UIManager.createView('RCTRavorezIvidad', Object.assign({ frame: { x: 0, y: 0, width: 120, height: 160 },
        onActivePageChanged: log('pages'), onClick: log('click') }, props));
    UIManager.setChildren(rootTag, [tag]);
    return tag;
};
)";

// Builds the line that log('pages') prints for onActivePageChanged: the name, a space, then the
// JSON body. For example, pagesEvent("9000") gives pages {"publicationPageIds":[9000]}, and an
// empty string gives the empty array reported for a publication without pages.
std::string pagesEvent(const std::string& ids) { return R"(pages {"publicationPageIds":[)" + ids + "]}"; }

// A quoted script string literal.
std::string js(const std::string& text) { return Value(text).toJSONString(); }

// Each test gets a fresh fixture, so the script globals, the reader and the files under dir start
// anew.
class HostileInputTest : public ScriptReaderTest {
protected:
    // The root view is created, shown and settled before anything else, because mount hands the
    // bundle's rootTag to setChildren.
    HostileInputTest() : ScriptReaderTest(kBundle)
    {
        rootView = runtime::RootView::create(bridge, "Reader", {});
        openWindow(rootView);
        settle();
        // Same size as the frame mount gives the reader, so one page fills the view.
        page = pdf("page.pdf", 120, 160);
        eval("globalThis.page = " + js(page));
    }

    // The message the statement threw, or "".
    std::string attempt(const std::string& statement)
    {
        // Wrapping the statement in an arrow function lets the bundle's attempt catch what it
        // throws. A non-string result becomes "(not a string)", which matches no expected message
        // and so fails the comparison instead of crashing.
        auto message = eval("attempt(() => { " + statement + " })");
        return message.asString() ? *message.asString() : "(not a string)";
    }

    // Lays out and draws what is on screen.
    void show()
    {
        // The first settle applies pending script updates so they are laid out before drawing, and
        // the second lets work started by the draw finish before the checks.
        settle();
        display();
        settle();
    }

    // Null when the tag names no view or a view that is not an NVView, which is why callers assert
    // on the result.
    std::shared_ptr<nv::NVView> view(int64_t tag) { return std::dynamic_pointer_cast<nv::NVView>(bridge->viewForTag(tag)); }
    std::shared_ptr<nv::NVView> reader() { return view(readerTag); }

    void mountReader(const std::string& props = "{}")
    {
        // The tag is also kept in the script global `reader` for later updateView calls. A
        // non-integer result becomes 0, and the assertion below then fails because no view has
        // that tag.
        readerTag = eval("globalThis.reader = mount(" + props + ")").asInteger().value_or(0);
        ASSERT_TRUE(reader());
        show();
    }

    // The cell on screen.
    std::shared_ptr<NVReplicaPageCollectionViewCell> visibleCell()
    {
        // Looks up the cell at the controller's visible item. The result is null when that cell is
        // absent or of another class.
        auto list = reader()->controller()->collectionView();
        auto item = reader()->controller()->getVisibleItem();
        return std::dynamic_pointer_cast<NVReplicaPageCollectionViewCell>(list->cellForItemAtIndexPath(IndexPath::forItem(item)));
    }

    // A fresh valid publication shows its active page, drawn, and reports it. Sets `shownPageId`.
    void expectReaderStillWorks()
    {
        // Reset first, so a failed assertion below leaves 0 rather than an earlier round's id.
        shownPageId = 0;
        // Drops earlier lines so only this publication's report is examined.
        takeConsole();
        // Every call uses a new id (501, 502, …), so the publication always differs from the
        // previous one and its page ids, such as 501000, cannot match an earlier report.
        int64_t id = ++m_round + 500;
        eval("UIManager.updateView(reader, {publication: pub(" + std::to_string(id) + ", 3, page)})");
        show();
        auto controller = reader() ? reader()->controller() : nullptr;
        ASSERT_TRUE(controller);
        // The active page is kept as it was set and read within the three pages.
        int64_t shown = id * 1000 + std::clamp<int64_t>(controller->activePage(), 0, 2);
        // The last line must be the report of the page that is now active.
        auto console = takeConsole();
        ASSERT_FALSE(console.empty());
        // With id 501 and active page 0, this expects pages {"publicationPageIds":[501000]}.
        EXPECT_EQ(console.back(), pagesEvent(std::to_string(shown)));
        auto cell = visibleCell();
        ASSERT_TRUE(cell);
        // One page per cell.
        ASSERT_EQ(cell->pages().size(), 1u);
        EXPECT_EQ(cell->pages()[0]->pageID(), Value(shown));
        ASSERT_EQ(cell->getPdfViews().size(), 1u);
        // A loaded document shows the marker PDF was actually opened.
        EXPECT_TRUE(cell->getPdfViews()[0]->hasDocument());
        shownPageId = shown;
    }

    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // path is returned.
    std::string file(const std::string& name, const std::string& bytes)
    {
        std::string path = dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // A named pipe exists as a path but is neither a regular file nor a directory, and a blocking
    // open for reading waits for a writer.
    std::string fifo(const std::string& name)
    {
        std::string path = dir / name;
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }

    std::string page;
    // 0 until mountReader stores the mounted tag.
    int64_t readerTag { 0 };
    int64_t shownPageId { 0 };

private:
    // Counts calls to expectReaderStillWorks and gives each one its publication id.
    int64_t m_round { 0 };
};

// A PDF with a page tree and no page, its cross-reference table exact.
std::string pdfWithoutPages()
{
    // Each object's offset is recorded before its text is appended, so the cross-reference entries
    // point exactly at "N 0 obj".
    std::string text = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (const char* object : { "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>" }) {
        offsets.push_back(text.size());
        // After the push, offsets.size() is the object number: 1 for the catalog and 2 for the
        // page tree.
        text += std::to_string(offsets.size()) + " 0 obj\n" + object + "\nendobj\n";
    }
    size_t xref = text.size();
    // The subsection covers objects 0 to 2. Entry 0 is the free-list head with generation 65535,
    // and one in-use entry follows for each object.
    text += "xref\n0 3\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[24];
        // Each entry is a 10-digit offset, a 5-digit generation, 'n', a space and a newline, 20
        // bytes in all. The 24-byte buffer holds those plus the terminating NUL.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        text += line;
    }
    // startxref gives the byte offset of the "xref" keyword, taken before the table was appended.
    return text + "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

std::string readAll(const std::string& path)
{
    // If the file cannot be opened, the iterator range is empty and the result is "".
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

TEST_F(HostileInputTest, PropertiesOfAWrongKindThrowAndExtremeNumbersAreSaturated)
{
    // The reader starts with 4 pages, initialPage 1 and tapDelay 0.3. Refused initialPage values
    // must therefore leave 1 in place.
    mountReader("{publication: pub(1, 4, page), initialPage: 1, tapDelay: 0.3}");
    auto mustBe = [](const std::string& property, const std::string& what) {
        return "property \"" + property + "\" of RCTRavorezIvidad must be " + what;
    };
    struct Case {
        const char* property;
        const char* value;
        std::string error; // after "UIManager.updateView: "; empty when the value is taken
        // Empty when only the error message is checked.
        std::function<void(nv::NVView&)> check;
    };
    // page is the stored property and active is the controller's page after clamping to the 4
    // pages (0 to 3). For example, kMax gives 3 and kMin gives 0.
    auto initialPage = [](int64_t page, int64_t active) {
        return [=](nv::NVView& view) {
            EXPECT_EQ(view.initialPage(), page);
            EXPECT_EQ(view.controller()->activePage(), active);
        };
    };
    // number is the stored property, absent after null, and delay is what the controller uses. A
    // stored 1e300 shows up in the controller as infinity.
    auto tapDelay = [](std::optional<double> number, double delay) {
        return [=](nv::NVView& view) {
            // Two NaNs count as equal here, because NaN == NaN is false.
            auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
            EXPECT_EQ(view.tapDelayNumber().has_value(), number.has_value());
            if (number && view.tapDelayNumber()) {
                EXPECT_TRUE(same(*view.tapDelayNumber(), *number)) << *view.tapDelayNumber();
            }
            EXPECT_TRUE(same(view.controller()->tapDelay(), delay)) << view.controller()->tapDelay();
        };
    };
    auto flags = [](bool dual, bool outlines) {
        return [=](nv::NVView& view) {
            EXPECT_EQ(view.controller()->isDualPageModeAllowed(), dual);
            EXPECT_EQ(view.controller()->isShowDebugOutlinesEnabled(), outlines);
        };
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Cases run in order on the same reader, so a refused value is checked against the last
    // accepted one. For example, the tapDelay case 'x' expects 1e300, which the case before it
    // left behind.
    Case cases[] = {
        // Numbers truncate and saturate, NaN is 0, a boolean is 0 or 1; the page then clamps.
        { "initialPage", "1e300", "", initialPage(kMax, 3) },
        { "initialPage", "-1e300", "", initialPage(kMin, 0) },
        { "initialPage", "Infinity", "", initialPage(kMax, 3) },
        { "initialPage", "NaN", "", initialPage(0, 0) },
        { "initialPage", "2.9", "", initialPage(2, 2) },
        { "initialPage", "true", "", initialPage(1, 1) },
        { "initialPage", "'3'", mustBe("initialPage", "a number, got string"), initialPage(1, 1) },
        { "initialPage", "{}", mustBe("initialPage", "a number, got object"), initialPage(1, 1) },
        { "initialPage", "[]", mustBe("initialPage", "a number, got array"), initialPage(1, 1) },
        { "initialPage", "Symbol('x')", mustBe("initialPage", "a number, got symbol"), initialPage(1, 1) },
        { "initialPage", "10n", mustBe("initialPage", "a number, got bigint"), initialPage(1, 1) },
        { "initialPage", "new Date()", mustBe("initialPage", "a number, got object"), initialPage(1, 1) },
        // Cleared, it goes back to the value before the script's first setting.
        { "initialPage", "null", "", initialPage(0, 0) },
        { "tapDelay", "NaN", "", tapDelay(nan, nan) },
        { "tapDelay", "Infinity", "", tapDelay(inf, inf) },
        { "tapDelay", "-1", "", tapDelay(-1, -1) },
        { "tapDelay", "1e300", "", tapDelay(1e300, inf) },
        { "tapDelay", "'x'", mustBe("tapDelay", "a number, got string"), tapDelay(1e300, inf) },
        { "tapDelay", "() => 1", mustBe("tapDelay", "a number, got function"), tapDelay(1e300, inf) },
        { "tapDelay", "null", "", tapDelay(std::nullopt, 0) },
        { "dualPageModeAllowed", "'yes'", mustBe("dualPageModeAllowed", "a boolean, got string"), flags(false, false) },
        { "dualPageModeAllowed", "2", "", flags(true, false) },
        { "dualPageModeAllowed", "null", "", flags(false, false) },
        { "showDebugOutlines", "'yes'", mustBe("showDebugOutlines", "a boolean, got string"), flags(false, false) },
        { "showDebugOutlines", "NaN", "", flags(false, false) },
        { "showDebugOutlines", "2", "", flags(false, true) },
        { "showDebugOutlines", "null", "", flags(false, false) },
        { "pagePlaceholderPath", "42", mustBe("pagePlaceholderPath", "a string, got number"), {} },
        { "pagePlaceholderPath", "{path: '/'}", mustBe("pagePlaceholderPath", "a string, got object"), {} },
        { "onClick", "5", mustBe("onClick", "a function, got number"), {} },
        { "onActivePageChanged", "'log'", mustBe("onActivePageChanged", "a function, got string"), {} },
        { "onPercentageInViewChanged", "{}", mustBe("onPercentageInViewChanged", "a function, got object"), {} },
        { "publication", "Symbol('p')", "", {} },
        { "noSuchProperty", "1", "RCTRavorezIvidad has no property \"noSuchProperty\"", {} },
        { "frame", "{x: NaN, y: 0, width: 1, height: 1}", "frame must be {x, y, width, height} with finite numbers", {} },
    };
    for (auto& c : cases) {
        // Every update repeats the reader's frame. In the frame case the key appears twice, and in
        // a script object literal the later key wins, so the NaN frame is what gets sent.
        std::string props = std::string("{frame: {x: 0, y: 0, width: 120, height: 160}, ") + c.property + ": " + c.value + "}";
        SCOPED_TRACE(props);
        // A refused value's message carries the name of the UIManager method that refused it.
        EXPECT_EQ(attempt("UIManager.updateView(reader, " + props + ")"), c.error.empty() ? "" : "UIManager.updateView: " + c.error);
        // Applies an accepted update before its effect is inspected.
        settle();
        ASSERT_TRUE(reader() && reader()->controller());
        if (c.check)
            c.check(*reader());
        // A new reader given the value at creation: refused alike, or applied when it embeds.
        auto created = attempt("globalThis.extra = UIManager.createView('RCTRavorezIvidad', Object.assign({publication: pub(2, 4, page)}, "
            + props + ")); UIManager.setChildren(rootTag, [reader, extra])");
        // The new view is refused with the same text, prefixed with createView instead.
        EXPECT_EQ(created, c.error.empty() ? "" : "UIManager.createView: " + c.error);
        if (created.empty()) {
            // Layout embeds the new view, giving it a controller for the check.
            layout();
            auto extra = view(eval("extra").asInteger().value_or(0));
            ASSERT_TRUE(extra && extra->controller());
            // Null on a new view sets nothing, so there is nothing to compare.
            if (c.check && std::string_view(c.value) != "null")
                c.check(*extra);
            // Removing it leaves only the main reader for the next case.
            EXPECT_EQ(attempt("UIManager.removeView(extra)"), "");
        }
    }
    // The old event callbacks were kept through the refused replacements, and a tap reaches
    // the script whatever delay the double tap was given.
    expectReaderStillWorks();
    TouchSynthesizer fingers(window);
    for (const char* delay : { "NaN", "Infinity", "-1", "1e300" }) {
        SCOPED_TRACE(delay);
        eval(std::string("UIManager.updateView(reader, {tapDelay: ") + delay + "})");
        takeConsole();
        // In the 120 by 160 frame, the point (60, 40) is at x 0.5 and y 0.25 of the page, the
        // fractions the click event must carry.
        fingers.tap({ 60, 40 });
        // Waiting half a second past the recognizer's longest delay lets the single tap complete,
        // whatever tapDelay holds.
        run(nv::NVShortTapRecognizer::maximumTapDelay + 0.5);
        // Exactly one click, for the page that expectReaderStillWorks showed.
        EXPECT_EQ(takeConsole(), (Log { R"(click {"publicationPageId":)" + std::to_string(shownPageId) + R"(,"x":0.5,"y":0.25})" }));
    }
}

TEST_F(HostileInputTest, UnusablePublicationsShowNothingAndOddIdentifiersComeBackAsGiven)
{
    mountReader();
    // Checks the freshly mounted reader before the first hostile value is sent.
    expectReaderStillWorks();
    // Ids reach the report as script numbers through JSON.stringify. 9007199254740993 parses to
    // the double 9007199254740992, -0 prints as 0, and NaN and the infinities print as null.
    struct Case {
        const char* publication;
        int64_t pages;
        std::string ids; // of the first page's report
    } cases[] = {
        { "5", 0, "" },
        { "'text'", 0, "" },
        { "true", 0, "" },
        { "[]", 0, "" },
        { "{}", 0, "" },
        { "null", 0, "" },
        { "{id: 1, pages: 'none'}", 0, "" },
        { "{id: 1, pages: {0: {publicationPageId: 1}, length: 1}}", 0, "" },
        { "{id: '1', pages: [{publicationPageId: 1}]}", 0, "" },
        { "{id: true, pages: [{publicationPageId: 1}]}", 0, "" },
        { "{id: 1, pages: []}", 0, "" },
        // Items that are not objects are skipped; fields of another kind are absent.
        { "{id: 1, pages: [5, 'x', null, [], true, {publicationPageId: 7}]}", 1, "7" },
        { "{id: 1, pages: [{publicationPageId: '2', pdfPath: 5, imagePath: {}, enrichmentCoordinates: 'x'}]}", 1, "null" },
        { "{id: 1, pages: [{publicationPageId: true, pdfPath: [page]}, {publicationPageId: {}}]}", 2, "null" },
        { "{id: 1, pages: [{publicationPageId: 4, pdfPath: page}, {publicationPageId: 4, pdfPath: page}]}", 2, "4" },
        // Identifiers as the script's numbers give them, JSON's included.
        { "JSON.parse('{\"id\": 1, \"pages\": [{\"publicationPageId\": 1e308, \"pdfPath\": \"x\"}]}')", 1, "1e+308" },
        { "JSON.parse('{\"id\": -0, \"pages\": [{\"publicationPageId\": -0}]}')", 1, "0" },
        { "JSON.parse('{\"id\": 1, \"pages\": [{\"publicationPageId\": 9007199254740993}]}')", 1, "9007199254740992" },
        { "{id: 1, pages: [{publicationPageId: -1e308}]}", 1, "-1e+308" },
        { "{id: 1, pages: [{publicationPageId: -5}]}", 1, "-5" },
        { "{id: 1.5, pages: [{publicationPageId: 0.25}]}", 1, "0.25" },
        { "{id: NaN, pages: [{publicationPageId: NaN}]}", 1, "null" },
        { "{id: Infinity, pages: [{publicationPageId: -Infinity}]}", 1, "null" },
        { "{id: 1, pages: [{publicationPageId: 2 ** 63}]}", 1, "9223372036854776000" },
    };
    // Every unusable publication is accepted without a throw and simply yields fewer or no pages.
    for (auto& c : cases) {
        SCOPED_TRACE(c.publication);
        takeConsole();
        EXPECT_EQ(attempt(std::string("UIManager.updateView(reader, {publication: ") + c.publication + "})"), "");
        show();
        ASSERT_TRUE(reader()->controller());
        // Only array items that are objects become pages, so the count can be lower than the array
        // length.
        EXPECT_EQ(reader()->controller()->publication()->pageCount(), c.pages);
        // A new publication always starts at its first page.
        EXPECT_EQ(reader()->controller()->activePage(), 0);
        // Exactly one report per publication; with no pages the array is empty.
        EXPECT_EQ(takeConsole(), (Log { pagesEvent(c.ids) }));
        // Restores a valid publication, so each case starts from a reader showing pages.
        expectReaderStillWorks();
    }
}

TEST_F(HostileInputTest, FilesThatAreNotWhatTheirPathsPromiseAreNotShown)
{
    auto png = this->png("preview.png");
    // Its first 16 bytes give the truncated case: a PDF header with nothing after it.
    auto pdfBytes = readAll(page);
    struct Source {
        const char* what;
        std::string path;
        bool usable;
    };
    // Only the marker PDF can be opened; every other path must leave the PDF view without a
    // document.
    Source pdfs[] = {
        { "a marker PDF", page, true },
        { "a directory", dir.path(), false },
        { "a FIFO", fifo("pdf.fifo"), false },
        { "a text file", file("text.pdf", "not a PDF at all\n"), false },
        { "a PDF cut after its header", file("cut.pdf", pdfBytes.substr(0, 16)), false },
        { "a PDF without pages", file("empty.pdf", pdfWithoutPages()), false },
        { "an empty file", file("zero.pdf", ""), false },
        { "an empty path", "", false },
        { "a missing file", dir / "missing.pdf", false },
        { "a path with NUL", page + std::string("\0.txt", 5), false },
        { "a huge path", std::string(1 << 16, 'p'), false },
    };
    mountReader();
    for (auto& source : pdfs) {
        SCOPED_TRACE(source.what);
        // Quoting with js carries NUL bytes and the 65536-character path into the script as a
        // string literal.
        eval("UIManager.updateView(reader, {publication: {id: 1, pages: [{publicationPageId: 1, pdfPath: " + js(source.path) + "}]}})");
        show();
        auto cell = visibleCell();
        // Even an unusable path produces one PDF view, just without a document.
        ASSERT_TRUE(cell && cell->getPdfViews().size() == 1);
        EXPECT_EQ(cell->getPdfViews()[0]->hasDocument(), source.usable);
        expectReaderStillWorks();
    }

    // Previews and the placeholder: only a readable picture makes an image view.
    Source images[] = {
        { "a PNG", png, true },
        { "a directory", dir.path(), false },
        { "a FIFO", fifo("image.fifo"), false },
        { "garbage bytes", file("garbage.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xff\xff\xff", 20)), false },
        { "a PDF", page, false },
        { "a path with NUL", png + std::string("\0.txt", 5), false },
        { "a huge path", "/" + std::string(1 << 16, 'x'), false },
    };
    for (auto& source : images) {
        SCOPED_TRACE(source.what);
        // Each source is tried as a page preview (imagePath) and as the placeholder of a page
        // without a preview.
        for (bool asPlaceholder : { false, true }) {
            std::string description = asPlaceholder ? "{id: 2, pages: [{publicationPageId: 1}]}"
                                                    : "{id: 2, pages: [{publicationPageId: 1, imagePath: " + js(source.path) + "}]}";
            // In the preview round the placeholder is cleared with null, so only the preview can
            // produce an image view.
            eval("UIManager.updateView(reader, {pagePlaceholderPath: " + (asPlaceholder ? js(source.path) : "null")
                + ", publication: " + description + "})");
            show();
            auto cell = visibleCell();
            ASSERT_TRUE(cell);
            EXPECT_EQ(cell->placeholderViews().size(), source.usable ? 1u : 0u) << (asPlaceholder ? "placeholder" : "preview");
            expectReaderStillWorks();
        }
    }

    // Overlays: only those inside the page are placed; a symbol that is not a picture has no image.
    auto overlay = [](const std::string& symbol, const char* x, const char* y) {
        return "{symbolPath: " + js(symbol) + ", xCoordinatePage: " + x + ", yCoordinatePage: " + y
            + ", xCoordinateAlignment: 0.5, yCoordinateAlignment: 0.5}";
    };
    // Of the eight overlays, three lie inside the page: the FIFO at (0.5, 0.5), the directory at
    // (1, 0) and the PNG at (0, 1). The edges 0 and 1 count as inside, while -0.000001, 1.5, NaN,
    // -1e308 and 1e300 do not.
    std::string overlays = "[" + overlay(fifo("symbol.fifo"), "0.5", "0.5") + ", " + overlay(png, "1.5", "0.5") + ", "
        + overlay(png, "-1e308", "0") + ", " + overlay(png, "NaN", "0.5") + ", " + overlay(png, "1e300", "1e300") + ", "
        + overlay(png, "0.5", "-0.000001") + ", " + overlay(dir.path(), "1", "0") + ", " + overlay(png, "0", "1") + "]";
    eval("UIManager.updateView(reader, {showDebugOutlines: true, publication: {id: 3, pages: [{publicationPageId: 1, pdfPath: page, "
         "enrichmentCoordinates: "
        + overlays + "}]}})");
    show();
    auto cell = visibleCell();
    ASSERT_TRUE(cell);
    ASSERT_EQ(cell->pages().size(), 1u);
    // The kept overlays stay in their given order, so index 2 is the PNG at (0, 1), the only one
    // that is a picture.
    EXPECT_EQ(cell->pages()[0]->enrichments().size(), 3u);
    ASSERT_EQ(cell->enrichmentViews().size(), 3u);
    EXPECT_FALSE(cell->enrichmentViews()[0]->image());
    EXPECT_FALSE(cell->enrichmentViews()[1]->image());
    EXPECT_TRUE(cell->enrichmentViews()[2]->image());
    expectReaderStillWorks();
}

TEST_F(HostileInputTest, TenThousandPagesBuildOnlyTheCellsOnScreen)
{
    mountReader();
    takeConsole();
    // pub gives page i the id 9 * 1000 + i, so the first page reports 9000.
    eval("UIManager.updateView(reader, {publication: pub(9, 10000, page)})");
    show();
    EXPECT_EQ(takeConsole(), (Log { pagesEvent("9000") }));
    // The last page is 9999, and 9000 + 9999 gives the reported 18999.
    eval("UIManager.updateView(reader, {initialPage: 9999})");
    show();
    EXPECT_EQ(takeConsole(), (Log { pagesEvent("18999") }));
    auto list = reader()->controller()->collectionView();
    EXPECT_EQ(list->numberOfItemsInSection(0), 10000);
    EXPECT_LE(list->visibleCells().size(), 2u);
    // Cells are reused: only a few exist however many pages were passed.
    size_t cells = 0;
    // Counts the cells actually built among the list's subviews, visible or waiting for reuse.
    for (auto& child : list->subviews())
        cells += std::dynamic_pointer_cast<NVReplicaPageCollectionViewCell>(child) ? 1 : 0;
    EXPECT_LE(cells, 4u);
    expectReaderStillWorks();
}

TEST_F(HostileInputTest, RapidScriptSequencesKeepTheirOrderAndEndCleanly)
{
    mountReader();
    takeConsole();

    // A hundred publications in one turn: each is shown and reported, in order.
    eval("for (let i = 1; i <= 100; ++i) UIManager.updateView(reader, {publication: i % 2 ? pub(i, 3, page) : 'junk'})");
    show();
    Log expected;
    for (int i = 1; i <= 100; ++i)
        expected.push_back(pagesEvent(i % 2 ? std::to_string(i * 1000) : ""));
    EXPECT_EQ(takeConsole(), expected);
    // The last update (i = 100) was junk, so no pages remain.
    EXPECT_EQ(reader()->controller()->publication()->pageCount(), 0);
    expectReaderStillWorks();

    // Readers removed while their tiles are being drawn, and calls that follow the removal.
    auto big = pdf("big.pdf", 2000, 4000);
    // Weak references to each removed reader's controller and list; all of them must expire once
    // drawing is over.
    std::vector<std::weak_ptr<void>> left;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The statement's last expression returns the new tag to C++.
        int64_t tag = eval("globalThis.extra = UIManager.createView('RCTRavorezIvidad', {publication: pub(7, 2, " + js(big)
                           + "), onActivePageChanged: log('extra')}); UIManager.setChildren(rootTag, [reader, extra]); extra")
                          .asInteger()
                          .value_or(0);
        auto extra = view(tag);
        ASSERT_TRUE(extra);
        layout();
        ASSERT_TRUE(extra->controller());
        left.push_back(extra->controller());
        left.push_back(extra->controller()->collectionView());
        // Starts drawing, then drops the local strong pointer so the removal inside the script is
        // not kept alive by the fixture.
        runDisplayPassNow();
        extra.reset();
        std::string t = std::to_string(tag);
        // After removeView the tag is unknown, so the updateView in the same statement throws.
        EXPECT_EQ(attempt("UIManager.removeView(extra); UIManager.updateView(extra, {initialPage: 1})"),
            "UIManager.updateView: no view with tag " + t);
        EXPECT_EQ(attempt("UIManager.removeView(extra)"), "UIManager.removeView: no view with tag " + t);
        EXPECT_EQ(attempt("UIManager.setChildren(rootTag, [reader, extra])"), "UIManager.setChildren: no view with tag " + t);
        // A numeric tag fails the same way. The throw stops the function before removeView runs.
        EXPECT_EQ(attempt("UIManager.updateView(" + t + ", {publication: pub(8, 1, page)}); UIManager.removeView(" + t + ")"),
            "UIManager.updateView: no view with tag " + t);
        settle();
    }
    // Waits within kDrawGuard for all tiled drawing to finish, then runs the loop for a second so
    // deferred releases complete before expiry is checked.
    ASSERT_TRUE(platform::graphics::TiledLayer::waitUntilAllIdle(kDrawGuard));
    run(1);
    for (auto& weak : left)
        EXPECT_TRUE(weak.expired());

    // An update and a removal in one turn apply in order.
    EXPECT_EQ(attempt("const t = UIManager.createView('RCTRavorezIvidad', {publication: pub(6, 2, page), onActivePageChanged: log('extra')});"
                      "UIManager.setChildren(rootTag, [reader, t]); UIManager.updateView(t, {initialPage: 1}); UIManager.removeView(t)"),
        "");
    // Lets the update and removal made in one turn take effect before the console is read.
    run(1);
    auto console = takeConsole();
    // rfind at position 0 tests whether a line starts with "extra", so this counts reports from
    // the extra readers' callbacks, from both the loop and t.
    EXPECT_EQ(std::count_if(console.begin(), console.end(), [](auto& line) { return line.rfind("extra", 0) == 0; }), 5);
    expectReaderStillWorks();
}

TEST_F(HostileInputTest, ValuesThatCannotBeReadThrowAndChangeNothing)
{
    mountReader("{publication: pub(1, 2, page)}");
    // Kept to check below that a refused update leaves the same publication object in place.
    auto shown = reader()->controller()->publication();
    // Failures while converting the value carry this prefix. An error thrown by the script's own
    // getter or proxy reaches the caller with its bare message.
    const std::string unreadable = "UIManager.updateView: property \"publication\" of RCTRavorezIvidad cannot be read: ";
    struct Case {
        const char* props;
        std::string error;
    } cases[] = {
        { "{publication: (() => { const p = {id: 1, pages: []}; p.pages.push(p); return p; })()}", unreadable + "the value is cyclic" },
        { "{publication: {id: 1, get pages() { throw new Error('boom'); }}}", unreadable + "reading it threw: Error: boom" },
        { "{publication: (() => { let p = {}; for (let i = 0; i < 300; ++i) p = {pages: [p]}; return p; })()}",
            unreadable + "the value is nested more than 256 levels deep" },
        // Sparse arrays cost the script nothing, whatever their length.
        { "{publication: {id: 1, pages: Object.assign([], {length: 2 ** 32 - 1})}}", unreadable + "the value has more than 1048576 elements" },
        { "{get publication() { throw new Error('props'); }}", "props" },
        { "new Proxy({}, {ownKeys() { throw new Error('keys'); }})", "keys" },
        { "7", "UIManager.updateView: props must be an object, got number" },
    };
    // Every case throws; the publication must stay the same object and no event may be logged.
    for (auto& c : cases) {
        SCOPED_TRACE(c.props);
        takeConsole();
        EXPECT_EQ(attempt(std::string("UIManager.updateView(reader, ") + c.props + ")"), c.error);
        show();
        // Compares pointers, so even an equal-looking replacement would fail.
        EXPECT_EQ(reader()->controller()->publication(), shown);
        EXPECT_EQ(takeConsole(), Log {});
    }
    // The reader still accepts a valid publication after all the refused ones.
    expectReaderStillWorks();
}

}
