/*
 * Drives the reader view controller through scripted scenarios in a simulated window and checks,
 * after each step, the calls its delegate received, its cumulative reload count, its active page,
 * the visible item and the pages that item's cell shows. ControllerTest puts a FillingView host in
 * a window, embeds the reader under the root controller, and play runs a list of Steps: it clears
 * the log, runs the action, settles the clock and compares. Table tests call restart before each
 * case and close after it, so device, application, shared content size and delegate log start
 * fresh. close must run while the fixture still holds the reader, window and root controller,
 * because it releases them and expects only the final reset call.
 */
#include "ReaderScenarioSupport.h"

#include "platform/ui/TouchSynthesizer.h"
#include "reader/NVReplicaPageCollectionViewCell.h"
#include "reader/NVShortTapRecognizer.h"

#include <gtest/gtest.h>
#include <set>

namespace {

using namespace readerscenario;
using nv::NVRavorezIvidadViewController;
using nv::NVReplicaPageCollectionViewCell;

// Every call the reader makes, in order.
class RecordingDelegate final : public nv::NVRavorezIvidadDelegate {
public:
    // Cleared by play before each step and by close, so each comparison sees only the calls caused
    // since then.
    Log log;
    void didScrollToPages(const nv::PageList& pages) override { log.push_back("pages " + idList(pages)); }
    // Records "tap", the page identifier, then x,y; the tap tests expect fractions of the drawn
    // page here, such as 0.5,0.25.
    void pageTapped(const Value& pageId, platform::graphics::Point p) override
    {
        log.push_back("tap " + pageId.description() + " " + number(p.x) + "," + number(p.y));
    }
    void onPercentageInViewChanged(const nv::VisibleAreaList& areas) override { log.push_back("areas " + areaList(areas)); }
    void shouldResetSavedDataForAnalytics() override { log.push_back("reset"); }
};

// Keeps the reader's root view at its bounds, as the host view does.
class FillingView final : public View {
protected:
    void layoutSubviews() override
    {
        View::layoutSubviews();
        // Every subview gets the full bounds, so the reader's view follows the window through
        // rotations and frame changes without further calls.
        for (auto& subview : subviews())
            subview->setFrame(bounds());
    }
};

// Embeds a reader at its first layout pass, as the host view does: the reader's view is
// added during the pass and only then given its frame.
class EmbeddingView final : public View {
public:
    // Weak, so this view does not keep the root controller alive; once it is gone, a pass returns
    // without touching the reader.
    std::weak_ptr<ViewController> parent;
    std::shared_ptr<NVRavorezIvidadViewController> reader;

protected:
    void layoutSubviews() override
    {
        View::layoutSubviews();
        auto parent = this->parent.lock();
        if (!reader || !parent)
            return;
        // A reader that already has a parent is only resized, so later passes do not add it a
        // second time.
        if (reader->parentViewController()) {
            reader->view()->setFrame(bounds());
            return;
        }
        // Child first, then the view, then the frame and finally didMove, the same order embed
        // uses outside a layout pass.
        parent->addChildViewController(reader);
        addSubview(reader->view());
        reader->view()->setFrame(bounds());
        reader->didMoveToParentViewController(parent.get());
    }
};

// Value for Step::item meaning the visible item is not compared, used where the list has no items
// and keeps only its offset.
constexpr int64_t kAnyItem = -100;

// One step of a scenario and what the reader did after it: the calls its delegate got,
// its reloads so far, its active page, the item in view and the pages that item's cell shows.
struct Step {
    std::string what;
    std::function<void()> act;
    Log calls;
    // Counts reloads since the reader was created, not reloads within this step.
    uint64_t reloads { 0 };
    int64_t activePage { 0 };
    int64_t item { 0 };
    std::string shown;
};

class ControllerTest : public ReaderTest {
protected:
    // initialPage and dualPageModeAllowed are applied before the reader has a parent; placeholder
    // is set only when given.
    struct Options {
        int64_t initialPage { 0 };
        bool dualPageModeAllowed { false };
        std::optional<std::string> placeholder {};
    };

    // Embeds a reader the way the host view does: configured first, then made a child of
    // the window's root controller and put on screen.
    std::shared_ptr<NVRavorezIvidadViewController> embed(std::shared_ptr<const nv::NVPublication> pub, const Options& options,
        std::shared_ptr<RecordingDelegate> recorder)
    {
        // The tests below count the reloads this start causes as 3, or 4 when dual-page mode is on
        // for a pad in landscape.
        auto reader = NVRavorezIvidadViewController::initWithPublication(pub, recorder);
        reader->setPublication(pub);
        if (options.dualPageModeAllowed)
            reader->setDualPageModeAllowed(true);
        // Out-of-range values land on the first or last page, as the clamping test shows; with no
        // pages the value is kept for later.
        reader->setInitialPage(options.initialPage);
        if (options.placeholder)
            reader->setPlaceholderPath(options.placeholder);
        rootController->addChildViewController(reader);
        host->addSubview(reader->view());
        reader->view()->setFrame(host->bounds());
        reader->didMoveToParentViewController(rootController.get());
        // One layout pass before returning, so the first pages report has already arrived; the
        // areas report needs settle.
        layout();
        return reader;
    }

    void open()
    {
        host = std::make_shared<FillingView>();
        openWindow(host);
        // Needs the window that openWindow created, so open must run before any swipe or tap.
        fingers = std::make_unique<TouchSynthesizer>(window);
    }

    void start(std::shared_ptr<const nv::NVPublication> pub, const Options& options)
    {
        open();
        // The fixture's shared recorder is the delegate, so every step's calls arrive in
        // delegate->log.
        controller = embed(std::move(pub), options, delegate);
    }

    // Long enough for rotations, presentations, paging and a visible-area report to finish.
    void settle()
    {
        // Ten ticks of 0.1 s, each followed by layout, so about one second of simulated time
        // passes per step.
        layout();
        for (int i = 0; i < 10; ++i) {
            advance(0.1);
            layout();
        }
    }

    int64_t item() { return controller->getVisibleItem(); }

    std::string shown()
    {
        // Looks up the cell at the reader's visible item; when no cell exists there, as with no
        // pages, the result is "no cell".
        auto cell = std::dynamic_pointer_cast<NVReplicaPageCollectionViewCell>(
            controller->collectionView()->cellForItemAtIndexPath(IndexPath::forItem(item())));
        return cell ? idList(cell->pages()) : "no cell";
    }

    void play(const std::vector<Step>& steps)
    {
        for (auto& step : steps) {
            SCOPED_TRACE(step.what);
            // Clearing first limits the compared calls to those of this action and its settle.
            delegate->log.clear();
            step.act();
            settle();
            EXPECT_EQ(delegate->log, step.calls);
            EXPECT_EQ(controller->reloadCount(), step.reloads);
            EXPECT_EQ(controller->activePage(), step.activePage);
            // The shown pages are still compared when the item is skipped, so "no cell" must match
            // in that case.
            if (step.item != kAnyItem) {
                EXPECT_EQ(item(), step.item);
            }
            EXPECT_EQ(shown(), step.shown);
        }
    }

    void rotate(InterfaceOrientation orientation) { Application::shared().rotate(orientation); }
    void swipeToNext() { swipe(0.8, 0.2); }
    void swipeToPrevious() { swipe(0.2, 0.8); }
    // Horizontal drag along the window's middle row; from and to are fractions of its width, so
    // 0.8 to 0.2 drags leftwards, which the expectations treat as the next page.
    void swipe(double from, double to)
    {
        Rect bounds = window->bounds();
        fingers->swipe({ bounds.width * from, bounds.height / 2 }, { bounds.width * to, bounds.height / 2 });
    }

    // Lets the reader go with its window; its end is its last call.
    void close()
    {
        // The reader is released before its window and root controller; runUntilIdle then lets
        // deferred work run before the log is checked.
        delegate->log.clear();
        controller.reset();
        fingers.reset();
        window.reset();
        rootController.reset();
        host.reset();
        core::MainRunLoop::runUntilIdle();
        EXPECT_EQ(delegate->log, Log { "reset" });
        delegate->log.clear();
    }

    // A fresh device and application for one case of a table.
    void restart(const DeviceProfile& profile, InterfaceOrientation orientation)
    {
        // Each table case starts from a fresh device profile and application, and the content size
        // shared by all readers is cleared so an earlier case cannot spare the next one a reload.
        Device::current().configure(profile);
        Application::shared().resetForTesting();
        Application::shared().finishLaunching();
        NVRavorezIvidadViewController::resetLastContentSizeForTesting();
        // Rotating last applies the case's orientation to the newly launched application.
        rotate(orientation);
    }

    // Every page has a small preview, so that the visible areas can be measured.
    std::shared_ptr<const nv::NVPublication> withPreviews(int64_t count)
    {
        // One image shared by every page: each PageFiles gets that preview and no PDF.
        auto image = png("preview.png");
        return publication(count, [image](int64_t) { return PageFiles { image, {} }; });
    }

    // One recorder for the whole fixture, so every reader embedded with it writes to the same log.
    std::shared_ptr<RecordingDelegate> delegate { std::make_shared<RecordingDelegate>() };
    std::shared_ptr<FillingView> host;
    std::unique_ptr<TouchSynthesizer> fingers;
    std::shared_ptr<NVRavorezIvidadViewController> controller;
};

// Area suffix for a page shown alone, as the expectations use it; kHalf is the suffix each page of
// a two-page spread gets.
const std::string kWhole = ":0,0,1,1@1";
const std::string kHalf = ":0,0,1,1@0.5";

TEST_F(ControllerTest, PhoneShowsTheInitialPageSwipesRotatesAndSkipsTransitionsAroundTheBackground)
{
    auto pub = withPreviews(10);
    // Each row gives, in Step's order, the label, the action, the expected delegate calls, the
    // reload count so far, the active page, the visible item and the pages its cell shows.
    play({
        // The first layout comes before the appearance, which alone reports.
        { "first layout and appearance", [&] { start(pub, { .initialPage = 3 }); }, { "pages [103]", "areas [103" + kWhole + "]" }, 3,
            3, 3, "[103]" },
        { "swipe to the next page", [&] { swipeToNext(); }, { "pages [104]", "areas [104" + kWhole + "]" }, 3, 4, 4, "[104]" },
        { "swipe back", [&] { swipeToPrevious(); }, { "pages [103]", "areas [103" + kWhole + "]" }, 3, 3, 3, "[103]" },
        { "rotate to landscape", [&] { rotate(InterfaceOrientation::LandscapeLeft); }, { "pages [103]", "areas [103" + kWhole + "]" }, 4, 3, 3,
            "[103]" },
        { "rotate to portrait", [&] { rotate(InterfaceOrientation::Portrait); }, { "pages [103]", "areas [103" + kWhole + "]" }, 5, 3, 3, "[103]" },
        { "enter the background", [&] { Application::shared().enterBackground(); }, {}, 5, 3, 3, "[103]" },
        // The two snapshots the system takes in the background are ignored; their layout
        // passes still reload.
        { "first transition in the background", [&] { rotate(InterfaceOrientation::LandscapeLeft); }, {}, 6, 3, 3, "[103]" },
        { "second transition in the background", [&] { rotate(InterfaceOrientation::Portrait); }, {}, 7, 3, 3, "[103]" },
        { "return to the foreground", [&] { Application::shared().enterForeground(); }, {}, 7, 3, 3, "[103]" },
        { "a new content size before any transition does not reload", [&] { window->setFrame({ 0, 0, 390, 700 }); }, {}, 7, 3, 3, "[103]" },
        // Portrait throughout: the first transition after the return is ignored.
        { "first rotation after the return", [&] { rotate(InterfaceOrientation::LandscapeLeft); }, {}, 8, 3, 3, "[103]" },
        { "the next rotation is handled", [&] { rotate(InterfaceOrientation::Portrait); }, { "pages [103]", "areas [103" + kWhole + "]" }, 9, 3, 3,
            "[103]" },
        { "swipe after all that", [&] { swipeToNext(); }, { "pages [104]", "areas [104" + kWhole + "]" }, 9, 4, 4, "[104]" },
    });
}

TEST_F(ControllerTest, PadInLandscapeShowsSpreadsAndFollowsRotationsAndSettings)
{
    // A pad in landscape is where spreads appear once dual-page mode is allowed.
    usePad();
    rotate(InterfaceOrientation::LandscapeLeft);
    auto pub = withPreviews(10);
    // With ten pages in spreads, item 0 holds page 0 alone, item 1 pages 1 and 2, item 3 pages 5
    // and 6, and item 5 page 9 alone, which is why initial page 9 maps to item 5.
    play({
        // Item 2 holds pages 3 and 4; page 3 stays active until the user scrolls.
        { "first layout and appearance", [&] { start(pub, { .initialPage = 3, .dualPageModeAllowed = true }); },
            { "pages [103,104]", "areas [103" + kHalf + " 104" + kHalf + "]" }, 4, 3, 2, "[103,104]" },
        { "swipe from item 2 to item 3", [&] { swipeToNext(); }, { "pages [105,106]", "areas [105" + kHalf + " 106" + kHalf + "]" }, 4, 6, 3,
            "[105,106]" },
        { "rotate to portrait", [&] { rotate(InterfaceOrientation::Portrait); }, { "pages [106]", "areas [106" + kWhole + "]" }, 5, 6, 6, "[106]" },
        { "rotate back to landscape", [&] { rotate(InterfaceOrientation::LandscapeRight); },
            { "pages [105,106]", "areas [105" + kHalf + " 106" + kHalf + "]" }, 6, 6, 3, "[105,106]" },
        { "dual-page mode switched off", [&] { controller->setDualPageModeAllowed(false); }, { "pages [106]", "areas [106" + kWhole + "]" }, 7, 6,
            6, "[106]" },
        { "dual-page mode switched on", [&] { controller->setDualPageModeAllowed(true); },
            { "pages [105,106]", "areas [105" + kHalf + " 106" + kHalf + "]" }, 8, 6, 3, "[105,106]" },
        { "debug outlines on", [&] { controller->setShowDebugOutlines(true); }, {}, 9, 6, 3, "[105,106]" },
        { "debug outlines off", [&] { controller->setShowDebugOutlines(false); }, {}, 10, 6, 3, "[105,106]" },
        { "a new initial page", [&] { controller->setInitialPage(0); }, { "pages [100]", "areas [100" + kWhole + "]" }, 10, 0, 0, "[100]" },
        { "the last page of an even count stands alone", [&] { controller->setInitialPage(9); }, { "pages [109]", "areas [109" + kWhole + "]" },
            10, 9, 5, "[109]" },
    });

    // The outlines reached the cells.
    controller->setShowDebugOutlines(true);
    // The setShowDebugOutlines(true) call just above reloads, so the first visible cell is one set
    // up with the new setting.
    auto cell = std::dynamic_pointer_cast<NVReplicaPageCollectionViewCell>(controller->collectionView()->visibleCells().front());
    EXPECT_TRUE(cell->showDebugOutlines());
}

TEST_F(ControllerTest, DualPageModeOnAPadInLandscapeReloadsIntoSpreads)
{
    usePad();
    rotate(InterfaceOrientation::LandscapeLeft);
    auto pub = withPreviews(10);
    // Started without dual-page mode, the pad shows single pages; allowing it reloads once and
    // moves to item 2, the spread of pages 3 and 4, while page 3 stays active.
    play({
        { "single pages first", [&] { start(pub, { .initialPage = 3 }); }, { "pages [103]", "areas [103" + kWhole + "]" }, 3, 3, 3,
            "[103]" },
        { "dual-page mode allowed", [&] { controller->setDualPageModeAllowed(true); },
            { "pages [103,104]", "areas [103" + kHalf + " 104" + kHalf + "]" }, 4, 3, 2, "[103,104]" },
    });
}

TEST_F(ControllerTest, AnOrientationChangeInTheBackgroundIsHandledOnReturn)
{
    // One row per direction of the background rotation: the orientations before, in the background
    // and after the return, then what the start and the return report.
    struct Case {
        const char* what;
        InterfaceOrientation before;
        InterfaceOrientation inBackground;
        InterfaceOrientation next;
        Log startCalls;
        int64_t itemBefore;
        Log returnCalls;
        int64_t itemAfter;
        std::string shownAfter;
    } cases[] = {
        { "landscape to portrait", InterfaceOrientation::LandscapeLeft, InterfaceOrientation::Portrait, InterfaceOrientation::PortraitUpsideDown,
            { "pages [103,104]", "areas [103" + kHalf + " 104" + kHalf + "]" }, 2, { "pages [103]", "areas [103" + kWhole + "]" },
            3, "[103]" },
        // The spread that appears in landscape is reported too.
        { "portrait to landscape", InterfaceOrientation::Portrait, InterfaceOrientation::LandscapeLeft, InterfaceOrientation::LandscapeRight,
            { "pages [103]", "areas [103" + kWhole + "]" }, 3, { "pages [103,104]", "areas [103" + kHalf + " 104" + kHalf + "]" },
            2, "[103,104]" },
    };
    // Each case restarts the application and closes its reader, so the shared log and content size
    // start empty for the next case.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart(DeviceProfile::pad(), c.before);
        auto pub = withPreviews(10);
        // itemBefore is 2 when the start shows the spread of pages 3 and 4, and 3 when it shows
        // page 3 alone.
        play({
            { "start", [&] { start(pub, { .initialPage = 3, .dualPageModeAllowed = true }); }, c.startCalls, 4, 3, c.itemBefore,
                c.itemBefore == 2 ? "[103,104]" : "[103]" },
            { "background", [&] { Application::shared().enterBackground(); }, {}, 4, 3, c.itemBefore, c.itemBefore == 2 ? "[103,104]" : "[103]" },
            { "rotated in the background", [&] { rotate(c.inBackground); }, {}, 5, 3, c.itemAfter, c.shownAfter },
            { "foreground", [&] { Application::shared().enterForeground(); }, {}, 5, 3, c.itemAfter, c.shownAfter },
            // Same size, so no layout reload: only the transition's report.
            { "the first transition after the return", [&] { rotate(c.next); }, c.returnCalls, 5, 3, c.itemAfter, c.shownAfter },
        });
        // Expects exactly one reset call as the reader goes, and leaves the fixture ready for the
        // next restart.
        close();
    }
}

TEST_F(ControllerTest, ACoveringScreenStopsReportsUntilTheNextScroll)
{
    struct Case {
        const char* what;
        bool pad;
        InterfaceOrientation orientation;
        // A phone in portrait restores its frame and reloads when uncovered.
        uint64_t reloadsWhenUncovered;
    } cases[] = {
        { "phone in portrait", false, InterfaceOrientation::Portrait, 1 },
        { "phone in landscape", false, InterfaceOrientation::LandscapeLeft, 0 },
        { "pad", true, InterfaceOrientation::Portrait, 0 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart(c.pad ? DeviceProfile::pad() : DeviceProfile::phone(), c.orientation);
        auto pub = withPreviews(10);
        // A full-screen presentation over the root controller hides the reader until it is
        // dismissed.
        auto cover = std::make_shared<ViewController>();
        cover->setModalPresentationStyle(ModalPresentationStyle::FullScreen);
        play({
            { "start", [&] { start(pub, { .initialPage = 3 }); }, { "pages [103]", "areas [103" + kWhole + "]" }, 3, 3, 3, "[103]" },
            { "covered", [&] { rootController->presentViewController(cover, true); }, {}, 3, 3, 3, "[103]" },
            { "uncovered", [&] { cover->dismissViewControllerAnimated(true); }, {}, 3 + c.reloadsWhenUncovered, 3, 3, "[103]" },
            { "the next scroll reports", [&] { swipeToNext(); }, { "pages [104]", "areas [104" + kWhole + "]" }, 3 + c.reloadsWhenUncovered, 4, 4,
                "[104]" },
        });
        // The dismissal has completed before the reader is closed.
        EXPECT_FALSE(rootController->presentedViewController());
        close();
    }
}

TEST_F(ControllerTest, ANewPublicationReloadsOnlyWhenAVisiblePageLacksWhatItBrings)
{
    auto image = png("preview.png");
    auto otherImage = png("other.png");
    auto pdfA = pdf("a.pdf");
    auto pdfB = pdf("b.pdf");
    // Ten empty PageFiles; the steps fill in images and PDFs, and current rebuilds the publication
    // from them on each call.
    std::vector<PageFiles> files(10);
    // Overrides of publicationPageId by page index; an entry for 3 changes the identifier the
    // visible page reports.
    std::map<int64_t, int64_t> ids;
    int64_t count = 10;
    auto current = [&] {
        Value::List pages;
        for (int64_t i = 0; i < count; ++i) {
            auto page = pageDescription(i, files[size_t(i)]);
            if (ids.count(i))
                (*page.asMap())["publicationPageId"] = ids[i];
            pages.push_back(page);
        }
        // Every call builds a new publication object from the same data, so sending it unchanged
        // tests that equal content alone does not reload.
        return nv::NVPublication::initWithDictionary(Value::map({ { "id", 7 }, { "pages", Value(std::move(pages)) } }));
    };
    auto send = [&] { controller->setPublication(current()); };
    play({
        { "start without files", [&] { start(current(), { .initialPage = 3 }); }, { "pages [103]" }, 3, 3, 3, "[103]" },
        { "the same publication again", send, {}, 3, 3, 3, "[103]" },
        { "previews for pages outside the visible item", [&] {
             // Pages 5 to 9 lie outside item 3, so their new previews cause no reload and no
             // report.
             for (size_t i = 5; i < 10; ++i)
                 files[i].image = image;
             send();
         },
            {}, 3, 3, 3, "[103]" },
        { "a PDF for a page outside the visible item", [&] {
             files[0].pdf = pdfA;
             send();
         },
            {}, 3, 3, 3, "[103]" },
        { "a preview for the visible page", [&] {
             files[3].image = image;
             send();
         },
            { "pages [103]", "areas [103" + kWhole + "]" }, 4, 3, 3, "[103]" },
        { "the same again", send, {}, 4, 3, 3, "[103]" },
        { "a PDF for the visible page", [&] {
             files[3].pdf = pdfA;
             send();
         },
            { "pages [103]", "areas [103" + kWhole + "]" }, 5, 3, 3, "[103]" },
        { "the same again", send, {}, 5, 3, 3, "[103]" },
        { "another PDF for the visible page", [&] {
             files[3].pdf = pdfB;
             send();
         },
            { "pages [103]", "areas [103" + kWhole + "]" }, 6, 3, 3, "[103]" },
        { "another preview for the visible page", [&] {
             files[3].image = otherImage;
             send();
         },
            { "pages [103]", "areas [103" + kWhole + "]" }, 7, 3, 3, "[103]" },
        { "the visible page's preview gone", [&] {
             files[3].image.reset();
             send();
         },
            { "pages [103]" }, 8, 3, 3, "[103]" },
        { "the visible page's identifier changed", [&] {
             ids[3] = 903;
             send();
         },
            { "pages [903]" }, 9, 3, 3, "[903]" },
        { "more pages", [&] {
             count = 10;
             // files must grow before count does, since current reads files[i] for every i below
             // count.
             files.resize(12);
             count = 12;
             send();
         },
            { "pages [903]" }, 10, 3, 3, "[903]" },
        { "fewer pages, still past the active one", [&] {
             count = 5;
             send();
         },
            { "pages [903]" }, 11, 3, 3, "[903]" },
        // The active page stays as it was; the list shows and reports the last page there is.
        { "fewer pages than the active page", [&] {
             // With two pages the list shows index 1, reported as 101, while activePage stays 3
             // for later publications.
             count = 2;
             send();
         },
            { "pages [101]" }, 12, 3, 1, "[101]" },
        // The list keeps its offset without items.
        { "no pages", [&] { controller->setPublication(std::make_shared<nv::NVPublication>()); }, { "pages []" }, 13, 3, kAnyItem, "no cell" },
        // The pages are back: so is the active page.
        { "pages again", [&] {
             count = 10;
             // Clearing the overrides brings back the plain identifiers, so page 3 reports as 103
             // again.
             ids.clear();
             send();
         },
            { "pages [103]" }, 14, 3, 3, "[103]" },
    });
}

TEST_F(ControllerTest, TheDefaultPlaceholderCountsAsAPreview)
{
    auto placeholder = png("placeholder.png");
    auto image = png("preview.png");
    std::vector<PageFiles> files(10);
    auto current = [&] { return publication(10, [&](int64_t i) { return files[size_t(i)]; }); };
    // Starting with a placeholder and no files reports the pages but no areas.
    play({
        { "start", [&] { start(current(), { .initialPage = 3, .placeholder = placeholder }); }, { "pages [103]" }, 3, 3, 3,
            "[103]" },
        { "the visible page's own preview", [&] {
             files[3].image = image;
             controller->setPublication(current());
         },
            {}, 3, 3, 3, "[103]" },
        { "the visible page's PDF", [&] {
             // A PDF for the visible page reloads and brings the area report, unlike the preview,
             // for which the placeholder already stood in.
             files[3].pdf = "missing.pdf";
             controller->setPublication(current());
         },
            { "pages [103]", "areas [103" + kWhole + "]" }, 4, 3, 3, "[103]" },
    });
    // A new placeholder or tap delay does not reload; the items set up later use them.
    controller->setTapDelay(0.5);
    controller->setPlaceholderPath(std::nullopt);
    EXPECT_EQ(controller->reloadCount(), 4u);
    auto cell = std::dynamic_pointer_cast<NVReplicaPageCollectionViewCell>(controller->collectionView()->visibleCells().front());
    // The cell set up before the change keeps the default delay, showing setTapDelay did not
    // reload.
    EXPECT_EQ(cell->doubleTapRecognizer()->tapDelay(), NVRavorezIvidadViewController::defaultTapDelay);
    // setShowDebugOutlines reloads, as the pad test counts, so the visible cell is set up again
    // and takes the new delay.
    controller->setShowDebugOutlines(false);
    cell = std::dynamic_pointer_cast<NVReplicaPageCollectionViewCell>(controller->collectionView()->visibleCells().front());
    EXPECT_EQ(cell->doubleTapRecognizer()->tapDelay(), 0.5);
    EXPECT_EQ(cell->placeholderViews().size(), 1u);
}

TEST_F(ControllerTest, AnInitialPageOutOfRangeIsClampedToThePages)
{
    struct Case {
        const char* what;
        int64_t pages;
        bool dual;
        int64_t initialPage;
        int64_t laterPage;
        Log startCalls;
        int64_t activePage;
        int64_t item;
        std::string shown;
        Log laterCalls;
        int64_t laterActivePage;
        int64_t laterItem;
        std::string laterShown;
    } cases[] = {
        { "past the end", 10, false, 25, 40, { "pages [109]" }, 9, 9, "[109]", { "pages [109]" }, 9, 9, "[109]" },
        { "negative", 10, false, -4, -1, { "pages [100]" }, 0, 0, "[100]", { "pages [100]" }, 0, 0, "[100]" },
        // With no pages the requested page is kept for a publication that comes later.
        { "no pages", 0, false, 2, 5, { "pages []" }, 2, 0, "no cell", { "pages []" }, 5, 0, "no cell" },
        { "past the end in spreads", 10, true, 25, 40, { "pages [109]" }, 9, 5, "[109]", { "pages [109]" }, 9, 5, "[109]" },
        { "no pages in spreads", 0, true, 3, 7, { "pages []" }, 3, 0, "[]", { "pages []" }, 7, 0, "[]" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart(DeviceProfile::pad(), InterfaceOrientation::LandscapeLeft);
        auto pub = publication(c.pages);
        // Starting with dual-page mode on a pad in landscape costs one more reload, 4 instead of
        // 3.
        uint64_t reloads = c.dual ? 4 : 3;
        // Page 25 of ten clamps to 9 and -4 to 0; in spreads page 9 is item 5. With no pages,
        // single mode has no cell and spread mode a cell showing no pages.
        play({
            { "start", [&] { start(pub, { .initialPage = c.initialPage, .dualPageModeAllowed = c.dual }); }, c.startCalls, reloads, c.activePage,
                c.item, c.shown },
            { "a later initial page", [&] { controller->setInitialPage(c.laterPage); }, c.laterCalls, reloads, c.laterActivePage, c.laterItem,
                c.laterShown },
        });
        close();
    }
}

TEST_F(ControllerTest, AnInitialPageSetBeforeThePagesArriveOpensThePublicationThere)
{
    restart(DeviceProfile::phone(), InterfaceOrientation::Portrait);
    // Without pages the item stays 0 and no cell exists, while activePage keeps the requested 3;
    // once ten pages arrive the reader opens on item 3.
    play({
        { "start without pages", [&] { start(publication(0), { .initialPage = 3 }); }, { "pages []" }, 3, 3, 0, "no cell" },
        // As a script renders again while the files load.
        { "another publication without pages", [&] { controller->setPublication(publication(0)); }, { "pages []" }, 4, 3, 0, "no cell" },
        { "the publication arrives", [&] { controller->setPublication(publication(10)); }, { "pages [103]" }, 5, 3,
            3, "[103]" },
    });
}

TEST_F(ControllerTest, TheFirstShowReportsThePagesOnceAfterTheFirstLayout)
{
    struct Case {
        const char* what;
        bool duringLayout;
    } cases[] = {
        { "added and then laid out", false },
        { "added during a layout pass", true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart(DeviceProfile::phone(), InterfaceOrientation::Portrait);
        auto pub = withPreviews(10);
        if (!c.duringLayout) {
            start(pub, { .initialPage = 3 });
        } else {
            // Configured before any parent, as embed does, but the reader joins the hierarchy only
            // inside EmbeddingView's layout pass.
            open();
            auto embedding = std::make_shared<EmbeddingView>();
            embedding->setFrame(host->bounds());
            controller = NVRavorezIvidadViewController::initWithPublication(pub, delegate);
            controller->setPublication(pub);
            controller->setInitialPage(3);
            embedding->parent = rootController;
            embedding->reader = controller;
            host->addSubview(embedding);
            // This single pass adds, frames and moves the reader, and must still yield exactly one
            // pages report.
            layout();
        }
        EXPECT_EQ(delegate->log, Log { "pages [103]" }) << "reported when it has appeared, after its first layout";
        // Settling lets the visible-area report follow the pages report.
        settle();
        EXPECT_EQ(delegate->log, (Log { "pages [103]", "areas [103" + kWhole + "]" }));
        EXPECT_EQ(item(), 3);
        close();
    }
}

TEST_F(ControllerTest, ReadersShareTheLastContentSize)
{
    open();
    auto pub = publication(10);
    // Returns how many reloads one forced layout pass of the given reader causes.
    auto layoutPassReloads = [&](const std::shared_ptr<NVRavorezIvidadViewController>& reader) {
        uint64_t before = reader->reloadCount();
        reader->view()->setNeedsLayout();
        layout();
        return reader->reloadCount() - before;
    };

    auto first = embed(pub, {}, delegate);
    // The first layout shows the initial page; the next one with a new content size reloads.
    EXPECT_EQ(layoutPassReloads(first), 1u);
    EXPECT_EQ(layoutPassReloads(first), 0u);
    // 3900 is ten items across the 390-point window; 844 is its height.
    EXPECT_EQ(NVRavorezIvidadViewController::lastContentSize(), (Size { 3900, 844 }));

    // A second reader of the same size finds the size it would store already there.
    auto second = embed(pub, {}, std::make_shared<RecordingDelegate>());
    EXPECT_EQ(layoutPassReloads(second), 0u);

    // Unless the first one saw another size in between.
    auto third = embed(publication(4), {}, std::make_shared<RecordingDelegate>());
    EXPECT_EQ(layoutPassReloads(third), 1u);
    // 1560 is four items of 390 points.
    EXPECT_EQ(NVRavorezIvidadViewController::lastContentSize(), (Size { 1560, 844 }));
    // The shared size now differs from the first reader's 3900-wide content, so its next pass
    // reloads.
    EXPECT_EQ(layoutPassReloads(first), 1u);
}

TEST_F(ControllerTest, TapsReachTheDelegateAsFractionsOfTheDrawnPage)
{
    // A page the size of the window, so points on the drawn page and on screen coincide.
    auto page = pdf("page.pdf", 390, 844);
    start(publication(4, [&](int64_t) { return PageFiles { {}, page }; }), { .initialPage = 1 });
    display();
    delegate->log.clear();
    // 195 of 390 and 211 of 844 give the reported 0.5,0.25.
    fingers->tap({ 195, 211 });
    // With half a second after each tap, the expectation is two separate tap reports for the same
    // point.
    advance(0.5);
    fingers->tap({ 195, 211 });
    advance(0.5);
    EXPECT_EQ(delegate->log, (Log { "tap 101 0.5,0.25", "tap 101 0.5,0.25" }));
}

TEST_F(ControllerTest, TheEndOfTheReaderResetsTheSavedReportsAndStopsItsWork)
{
    open();
    // Timers pending before the reader exists; once it is gone, the count must be back to this.
    size_t timersBefore = m_clock->pendingCount();
    std::weak_ptr<NVRavorezIvidadViewController> weakReader;
    std::weak_ptr<platform::ui::CollectionViewCell> weakCell;
    {
        // The only strong reference lives in this block, so leaving it lets the reader and its
        // cell go.
        auto reader = embed(withPreviews(3), {}, delegate);
        weakReader = reader;
        weakCell = reader->collectionView()->visibleCells().front();
        settle();
        EXPECT_EQ(delegate->log, (Log { "pages [100]", "areas [100" + kWhole + "]" }));
        delegate->log.clear();
        // Detached in the standard order: willMove, view removed, then removed from the parent.
        reader->willMoveToParentViewController(nullptr);
        reader->view()->removeFromSuperview();
        reader->removeFromParentViewController();
    }
    EXPECT_TRUE(weakReader.expired());
    EXPECT_TRUE(weakCell.expired());
    EXPECT_EQ(delegate->log, (Log { "reset" }));
    // No timer the reader scheduled remains pending.
    EXPECT_EQ(m_clock->pendingCount(), timersBefore);
    // No more calls once it is gone.
    settle();
    EXPECT_EQ(delegate->log, (Log { "reset" }));
}

}

// Page after page as the reader turns them: the collection view reuses its cell and the
// cell its page view, which shows each page's own file, size, overlays and taps, and
// nothing of the page before.
TEST_F(ControllerTest, TurnedPagesShowOnlyTheirOwnContentInTheKeptPageView)
{
    auto symbol = png("symbol.png");
    // Three sizes in turn, so neighbouring pages never share one and a stale size shows up.
    const Size sizes[] = { { 390, 844 }, { 800, 400 }, { 300, 800 } };
    Value::List pages;
    for (int64_t i = 0; i < 6; ++i) {
        auto page = pageDescription(i, { {}, pdf("page-" + std::to_string(i) + ".pdf", sizes[i % 3].width, sizes[i % 3].height) });
        // Even pages get one enrichment symbol and odd pages none, so an overlay left from the
        // page before would be counted.
        if (i % 2 == 0) {
            (*page.asMap())["enrichmentCoordinates"] = Value(Value::List { Value::map({ { "symbolPath", symbol }, { "xCoordinatePage", 0.5 },
                { "yCoordinatePage", 0.5 }, { "xCoordinateAlignment", 0.5 }, { "yCoordinateAlignment", 0.5 } }) });
        }
        pages.push_back(page);
    }
    start(nv::NVPublication::initWithDictionary(Value::map({ { "id", 7 }, { "pages", Value(std::move(pages)) } })), {});
    display();
    // Held, so that no address is reused for a new view.
    std::set<std::shared_ptr<nv::NVReplicaPDFView>> pageViews;
    for (int64_t index = 0; index < 6; ++index) {
        SCOPED_TRACE("page " + std::to_string(index));
        if (index > 0) {
            // A zoomed page must not leave its zoom to the next.
            auto shownCell = std::static_pointer_cast<NVReplicaPageCollectionViewCell>(controller->collectionView()->visibleCells().front());
            shownCell->scrollView()->setZoomScale(2);
            // Waits for tiled drawing at the zoomed scale to finish before turning; a timeout
            // stops this page's checks.
            ASSERT_TRUE(platform::graphics::TiledLayer::waitUntilAllIdle(kDrawGuard));
            delegate->log.clear();
            controller->selectPage(index);
        }
        display();
        auto cells = controller->collectionView()->visibleCells();
        // One cell fills the window, and it holds one page view.
        ASSERT_EQ(cells.size(), 1u);
        auto cell = std::static_pointer_cast<NVReplicaPageCollectionViewCell>(cells.front());
        ASSERT_EQ(cell->getPdfViews().size(), 1u);
        auto pageView = cell->getPdfViews().front();
        pageViews.insert(pageView);
        Size size = sizes[index % 3];
        EXPECT_EQ(pageView->pageId(), Value(pageIdOf(index)));
        EXPECT_EQ(pageView->pdfPath(), (dir / ("page-" + std::to_string(index) + ".pdf")).string());
        EXPECT_EQ(pageView->getOriginalPdfSize(), size);
        // Aspect fit in the 390 by 844 window: for 800 by 400, scale is min(0.4875, 2.11) =
        // 0.4875, giving 390 by 195 placed at y 324.5.
        double scale = std::min(390 / size.width, 844 / size.height);
        EXPECT_EQ(pageView->pdfRect(), (Rect { (390 - size.width * scale) / 2, (844 - size.height * scale) / 2, size.width * scale, size.height * scale }));
        EXPECT_EQ(cell->enrichmentViews().size(), index % 2 == 0 ? 1u : 0u);
        // The enrichment view sits inside the page view; odd pages must have none left over.
        EXPECT_EQ(pageView->subviews().size(), index % 2 == 0 ? 1u : 0u);
        EXPECT_EQ(cell->scrollView()->zoomScale(), 1.0);
        if (index > 0) {
            ASSERT_FALSE(delegate->log.empty());
            EXPECT_EQ(delegate->log.front(), "pages [" + std::to_string(pageIdOf(index)) + "]");
        }
        delegate->log.clear();
        // The centre of the drawn page in window coordinates, which the delegate receives as
        // 0.5,0.5.
        Point centre = pageView->convertPointTo(pageView->pdfRect().center(), nullptr);
        fingers->tap(centre);
        advance(0.5);
        EXPECT_EQ(delegate->log, (Log { "tap " + std::to_string(pageIdOf(index)) + " 0.5,0.5" }));
    }
    // Six pages shown through at most three page views, so views are reused across turns rather
    // than made anew for each page.
    EXPECT_LE(pageViews.size(), 3u) << "page views are kept from turn to turn";
}
