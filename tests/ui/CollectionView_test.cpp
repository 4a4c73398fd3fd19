/*
 * Exercises a collection view and its flow layout through a test fixture that puts a horizontally
 * paging collection view on a 768 x 1024 pad window. Each item is one page, made with the ItemCell
 * factory and filled by a logging data source. A recording delegate notes every display and scroll
 * callback, with the items on screen at that moment. Tests drive the view by reloading, laying
 * out, setting offsets, scrolling to items, rotating and swiping with synthesized touches. They
 * then compare the logs, offsets, frames and cell counts with numbers worked out from the page
 * width. The last two tests use the flow layout on its own with vertical rows.
 */
#include "UITestSupport.h"

#include "platform/core/Log.h"
#include "platform/ui/CollectionView.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TouchSynthesizer.h"

#include <algorithm>
#include <limits>

using namespace uitest;
using namespace std::chrono_literals;

namespace {

// Renders the item numbers of the paths as "[a,b,...]" and ignores their sections, so {2,3} gives
// "[2,3]" and an empty list gives "[]". A comma goes before every number but the first, which is
// when text already holds more than the opening bracket.
std::string items(const std::vector<IndexPath>& paths)
{
    std::string text = "[";
    for (auto& path : paths)
        text += (text.size() > 1 ? "," : "") + std::to_string(path.item);
    return text + "]";
}

// Remembers the item it was last configured for.
class ItemCell : public CollectionViewCell {
public:
    using CollectionViewCell::CollectionViewCell;

    // Stays -1 until the data source configures the cell, and goes back to -1 on reuse, so a cell
    // left unconfigured shows up as -1 in configuredItems.
    int64_t item { -1 };
    // Counts every prepareForReuse call; the first test expects three for one cell that was reused
    // twice and then dropped by a reload.
    int reuses { 0 };

    void prepareForReuse() override
    {
        ++reuses;
        item = -1;
    }
};

// Gives `count` items of ItemCell; logs what it is asked.
class ItemsDataSource : public CollectionViewDataSource {
public:
    int64_t count { 0 };
    std::string identifier { "item" };
    Log calls;

    // Logs the section it is asked about and returns the same count for every section; tests
    // change count between reloads to check when the view reads it.
    int64_t numberOfItemsInSection(CollectionView&, int64_t section) override
    {
        calls.push_back("count(" + std::to_string(section) + ")");
        return count;
    }
    // Dequeues with the current identifier, so an unregistered one yields whatever
    // dequeueReusableCell returns (null in these tests). Only an ItemCell gets its item set; any
    // other cell is passed back unconfigured.
    std::shared_ptr<CollectionViewCell> cellForItemAt(CollectionView& view, const IndexPath& path) override
    {
        calls.push_back("cell(" + std::to_string(path.item) + ")");
        auto cell = view.dequeueReusableCell(identifier, path);
        if (auto itemCell = std::dynamic_pointer_cast<ItemCell>(cell))
            itemCell->item = path.item;
        return cell;
    }
};

// Logs the delegate calls with the items on screen at the time.
class RecordingDelegate : public CollectionViewDelegate {
public:
    Log log;

    // Returns everything logged so far and leaves the log empty, so each check sees only the
    // callbacks since the last take.
    Log take() { return std::exchange(log, {}); }
    size_t count(const std::string& prefix) const
    {
        // Matches entries by prefix, so "willDisplay" counts every item's willDisplay entry.
        return std::count_if(log.begin(), log.end(), [&](auto& entry) { return entry.starts_with(prefix); });
    }

    void scrollViewDidScroll(ScrollView& view) override { log.push_back("scroll " + visible(view)); }
    void scrollViewDidEndDecelerating(ScrollView& view) override { log.push_back("didEndDecelerating " + visible(view)); }
    void scrollViewDidEndScrollingAnimation(ScrollView& view) override { log.push_back("didEndScrollingAnimation " + visible(view)); }
    void collectionViewWillDisplayCell(CollectionView&, CollectionViewCell&, const IndexPath& path) override
    {
        log.push_back("willDisplay(" + std::to_string(path.item) + ")");
    }
    void collectionViewDidEndDisplayingCell(CollectionView&, CollectionViewCell&, const IndexPath& path) override
    {
        log.push_back("didEndDisplaying(" + std::to_string(path.item) + ")");
    }

private:
    // Casts the scroll view to a collection view so that each scroll entry records the items
    // visible when the callback ran.
    static std::string visible(ScrollView& view) { return items(static_cast<CollectionView&>(view).indexPathsForVisibleItems()); }
};

// The reader's layout: each item fills the collection view.
class FillingLayout : public CollectionViewFlowLayout {
public:
    int prepared { 0 };

    // Sets the item size after the base preparation, from the bounds size as it is at that moment,
    // so a bounds change that prepares the layout again makes the pages follow the new size.
    // prepared lets tests count how often this happens.
    void prepareLayout() override
    {
        CollectionViewFlowLayout::prepareLayout();
        ++prepared;
        setItemSize(collectionView()->bounds().size());
    }
};

// On a pad (768 x 1024), a horizontally paging collection view filling the window with
// items of its own size.
class CollectionViewTest : public UITest {
protected:
    // Setup runs in this order. It chooses the pad profile, shows the window and builds the view
    // from the root view's bounds. Line and interitem spacing are zero, so item n starts at
    // exactly n * 768. The view gets a flexible autoresizing mask so a rotation resizes it. Each
    // cell that the "item" factory makes is counted in cellsMade. The touch synthesizer is made
    // only after the window is shown.
    CollectionViewTest()
    {
        Device::current().configure(DeviceProfile::pad());
        window = showWindow(std::make_shared<ViewController>());
        auto root = window->rootViewController()->view();
        layout->setScrollDirection(ScrollDirection::Horizontal);
        layout->setMinimumLineSpacing(0);
        layout->setMinimumInteritemSpacing(0);
        collectionView = std::make_shared<CollectionView>(root->bounds(), layout);
        collectionView->setAutoresizingMask(Autoresizing::FlexibleSize);
        collectionView->setPagingEnabled(true);
        collectionView->registerCellClass("item", [this](Rect frame) {
            ++cellsMade;
            return CollectionViewCell::make<ItemCell>(frame);
        });
        dataSource->count = 10;
        collectionView->setDataSource(dataSource);
        collectionView->setDelegate(delegate);
        root->addSubview(collectionView);
        synthesizer = std::make_unique<TouchSynthesizer>(window);
    }

    // Shows the items from the first one and forgets the calls that took.
    void show()
    {
        // The reload reads the count and the layout pass makes the cells; the logs are cleared
        // afterwards so a test's checks start from an empty history.
        collectionView->reloadData();
        collectionView->layoutIfNeeded();
        dataSource->calls.clear();
        delegate->take();
    }
    // Lists the paths the view reports as visible, which can differ from what the cells were
    // configured for; configuredItems reads the cells themselves.
    std::string visibleItems() const { return items(collectionView->indexPathsForVisibleItems()); }
    // The items the visible cells were configured for, in their order.
    std::string configuredItems() const
    {
        std::vector<IndexPath> paths;
        // Casts each visible cell to ItemCell, so this is only usable while every visible cell
        // comes from an ItemCell factory.
        for (auto& cell : collectionView->visibleCells())
            paths.push_back(IndexPath::forItem(static_cast<ItemCell&>(*cell).item));
        return items(paths);
    }
    // Moves the test clock on by one second, which in these tests is enough for animated scrolls
    // and decelerations to finish and report their end.
    void settle() { m_clock->advance(1s); }

    std::shared_ptr<Window> window;
    std::shared_ptr<FillingLayout> layout { std::make_shared<FillingLayout>() };
    std::shared_ptr<CollectionView> collectionView;
    std::shared_ptr<ItemsDataSource> dataSource { std::make_shared<ItemsDataSource>() };
    std::shared_ptr<RecordingDelegate> delegate { std::make_shared<RecordingDelegate>() };
    std::unique_ptr<TouchSynthesizer> synthesizer;
    int cellsMade { 0 };
};

}

// Checks that the count is read only by reloadData, while cells are asked for only in layout
// passes and when scrolling.
TEST_F(CollectionViewTest, ReloadReadsTheCountOnceAndKeepsItUntilTheNextReload)
{
    collectionView->reloadData();
    // The reload has asked for the count of section 0 but for no cell yet.
    EXPECT_EQ(dataSource->calls, Log({ "count(0)" }));
    EXPECT_EQ(visibleItems(), "[]") << "cells come at the layout pass";
    collectionView->layoutIfNeeded();
    EXPECT_EQ(dataSource->calls, Log({ "count(0)", "cell(0)" }));
    EXPECT_EQ(configuredItems(), "[0]");
    // Ten items of the full view width: 10 * 768 = 7680 points of content, one page high.
    EXPECT_EQ(collectionView->contentSize(), Size(10 * 768, 1024));
    auto first = collectionView->visibleCells().front();
    EXPECT_EQ(first->frame(), Rect(0, 0, 768, 1024));
    EXPECT_EQ(first->contentView()->frame(), Rect(0, 0, 768, 1024));

    dataSource->count = 3;
    dataSource->calls.clear();
    // The data source now says 3, but the view keeps the 10 it read at the last reload.
    EXPECT_EQ(collectionView->numberOfItemsInSection(0), 10);
    collectionView->scrollToItemAtIndexPath(IndexPath::forItem(7), ScrollPosition::CenteredHorizontally, false);
    EXPECT_EQ(visibleItems(), "[7]") << "item 7 exists until the next reload";
    collectionView->layoutIfNeeded();
    // Item 7 was configured once, by the scroll; the later layout pass asked for neither the count
    // nor any cell.
    EXPECT_EQ(dataSource->calls, Log({ "cell(7)" })) << "neither scrolling nor layout reads the count";

    // A reload drops the cells on screen: the same items are configured again, reusing them.
    collectionView->scrollToItemAtIndexPath(IndexPath::forItem(0), ScrollPosition::CenteredHorizontally, false);
    dataSource->calls.clear();
    delegate->take();
    collectionView->reloadData();
    EXPECT_EQ(collectionView->numberOfItemsInSection(0), 3);
    EXPECT_EQ(visibleItems(), "[]");
    // The reload ends the display of the one cell on screen at once, before any new layout pass.
    EXPECT_EQ(delegate->take(), Log({ "didEndDisplaying(0)" }));
    collectionView->layoutIfNeeded();
    EXPECT_EQ(dataSource->calls, Log({ "count(0)", "cell(0)" }));
    EXPECT_EQ(configuredItems(), "[0]");
    EXPECT_EQ(collectionView->contentSize(), Size(3 * 768, 1024));
    EXPECT_EQ(collectionView->visibleCells().front(), first) << "reused";
    // The one cell made so far was reused as item 7, reused again as item 0, and prepared for
    // reuse once more when the reload dropped it. That is three reuses, with cellsMade still 1.
    EXPECT_EQ(static_cast<ItemCell&>(*first).reuses, 3) << "for items 7 and 0, then the reload";
    EXPECT_EQ(cellsMade, 1);
}

TEST_F(CollectionViewTest, VisibleCellsAreThoseInTheBoundsInItemOrder)
{
    show();
    // The offset 1920 puts the bounds over 1920...2688, which covers item 2 (1536...2304) and item
    // 3 (2304...3072).
    collectionView->setContentOffset({ 768 * 2.5, 0 });
    EXPECT_EQ(visibleItems(), "[2,3]");
    EXPECT_EQ(configuredItems(), "[2,3]");
    auto cells = collectionView->visibleCells();
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0]->frame(), Rect(768 * 2, 0, 768, 1024));
    EXPECT_EQ(cells[1]->frame(), Rect(768 * 3, 0, 768, 1024));
    for (size_t i = 0; i < cells.size(); ++i) {
        EXPECT_EQ(collectionView->indexPathForCell(*cells[i]), IndexPath::forItem(2 + int64_t(i)));
        EXPECT_EQ(collectionView->cellForItemAtIndexPath(IndexPath::forItem(2 + int64_t(i))), cells[i]);
        EXPECT_EQ(cells[i]->superview(), collectionView);
    }

    struct Case {
        const char* name;
        IndexPath path;
    };
    // Paths that have no cell at this offset: neighbours just outside the bounds, the item one
    // past the count, a negative item and a second section.
    const Case absent[] = {
        { "an item before", IndexPath::forItem(1) },
        { "an item after", IndexPath::forItem(4) },
        { "past the end", IndexPath::forItem(10) },
        { "negative", IndexPath::forItem(-1) },
        { "another section", IndexPath::forItem(2, 1) },
    };
    for (auto& c : absent) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collectionView->cellForItemAtIndexPath(c.path), nullptr);
    }

    // Exactly on a page: the neighbour that only touches the bounds has no cell, and the
    // cell that left is no longer anyone's.
    collectionView->setContentOffset({ 768 * 3, 0 });
    // At 2304 the bounds begin exactly where item 2 ends, so only item 3 overlaps them; touching
    // edges do not count as visible.
    EXPECT_EQ(visibleItems(), "[3]");
    // The cell that showed item 2 has left the view, so asking for its path gives nothing and it
    // has no superview.
    EXPECT_EQ(collectionView->indexPathForCell(*cells[0]), std::nullopt);
    EXPECT_EQ(cells[0]->superview(), nullptr);
    EXPECT_EQ(collectionView->indexPathForItemAtPoint({ 768 * 3 + 10, 500 }), IndexPath::forItem(3));
    // The point at x 7690 is past the last item's end at 7680, so no item is found there.
    EXPECT_EQ(collectionView->indexPathForItemAtPoint({ 768 * 10 + 10, 500 }), std::nullopt);
}

TEST_F(CollectionViewTest, ScrollingToAnItemWithoutAnimationMovesAtOnceAndConfiguresIt)
{
    show();
    collectionView->scrollToItemAtIndexPath(IndexPath::forItem(7), ScrollPosition::CenteredHorizontally, false);
    // Centering a page-sized item puts its left edge at the left edge of the view, so the offset
    // is 7 * 768 = 5376.
    EXPECT_EQ(collectionView->contentOffset(), Point(7 * 768, 0));
    EXPECT_EQ(dataSource->calls, Log({ "cell(7)" }));
    // The order is fixed: item 0 leaves, item 7 arrives, then one scroll callback with item 7
    // already visible. There is no end-of-deceleration callback for a scroll without animation.
    EXPECT_EQ(delegate->take(), Log({ "didEndDisplaying(0)", "willDisplay(7)", "scroll [7]" })) << "the delegate sees the new cell; no deceleration";
    EXPECT_EQ(configuredItems(), "[7]");
    settle();
    // Letting time pass after a scroll without animation produces no late callbacks.
    EXPECT_TRUE(delegate->log.empty());

    // Animated: the steps pass item 6 on the way and the end is announced as an animation's.
    collectionView->scrollToItemAtIndexPath(IndexPath::forItem(5), ScrollPosition::CenteredHorizontally, true);
    // An animated scroll has not moved yet when it returns; the offset only changes as the clock
    // advances.
    EXPECT_EQ(collectionView->contentOffset(), Point(7 * 768, 0));
    settle();
    EXPECT_EQ(collectionView->contentOffset(), Point(5 * 768, 0));
    EXPECT_EQ(visibleItems(), "[5]");
    auto log = delegate->take();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "didEndScrollingAnimation [5]");
    // Going from 7 to 5 passes item 6, so its cell is displayed exactly once on the way.
    EXPECT_EQ(std::count(log.begin(), log.end(), "willDisplay(6)"), 1);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& e) { return e.starts_with("didEndDecelerating"); }), 0);
}

TEST_F(CollectionViewTest, ScrollPositionsPlaceTheItemWithinTheContentEdges)
{
    // Items narrower than the view: 10 of 200 x 1024, content 2000 wide, view 768 wide.
    auto narrow = std::make_shared<CollectionViewFlowLayout>();
    narrow->setScrollDirection(ScrollDirection::Horizontal);
    narrow->setItemSize({ 200, 1024 });
    narrow->setMinimumLineSpacing(0);
    collectionView->setCollectionViewLayout(narrow);
    show();
    struct Case {
        const char* name;
        int64_t item;
        ScrollPosition position;
        double offset;
        const char* visible;
    };
    // Worked offsets for item 5, which spans 1000...1200. Left gives 1000. Centred gives 1100 -
    // 384 = 716, showing items 3 to 7. Right gives 1200 - 768 = 432, where item 6 only touches the
    // right edge. Item 0 centred would give -284, which is clamped to 0. Item 9 on the left would
    // give 1800, which is clamped to 2000 - 768 = 1232. Top is not a horizontal position, so the
    // offset stays at 1232 from the case before.
    const Case cases[] = {
        { "left", 5, ScrollPosition::Left, 1000, "[5,6,7,8]" },
        { "centred", 5, ScrollPosition::CenteredHorizontally, 5 * 200 + 100 - 384, "[3,4,5,6,7]" },
        { "right", 5, ScrollPosition::Right, 1200 - 768, "[2,3,4,5]" },
        { "centred on the first: not before the start", 0, ScrollPosition::CenteredHorizontally, 0, "[0,1,2,3]" },
        { "left of the last: not past the end", 9, ScrollPosition::Left, 2000 - 768, "[6,7,8,9]" },
        { "no horizontal position keeps the offset", 9, ScrollPosition::Top, 2000 - 768, "[6,7,8,9]" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        collectionView->scrollToItemAtIndexPath(IndexPath::forItem(c.item), c.position, false);
        EXPECT_EQ(collectionView->contentOffset(), Point(c.offset, 0));
        EXPECT_EQ(visibleItems(), c.visible);
        EXPECT_EQ(configuredItems(), c.visible);
    }
}

TEST_F(CollectionViewTest, AnInvalidIndexPathIsLoggedAndChangesNothing)
{
    show();
    collectionView->setContentOffset({ 768 * 2, 0 });
    dataSource->calls.clear();
    delegate->take();
    // Invalid paths: the item one past the count, a negative item, a second section and a negative
    // section, each tried both with and without animation.
    const IndexPath invalid[] = { IndexPath::forItem(10), IndexPath::forItem(-1), IndexPath::forItem(0, 1), IndexPath::forItem(0, -1) };
    for (auto& path : invalid) {
        SCOPED_TRACE(testing::PrintToString(path));
        core::LogCapture capture;
        collectionView->scrollToItemAtIndexPath(path, ScrollPosition::CenteredHorizontally, false);
        collectionView->scrollToItemAtIndexPath(path, ScrollPosition::Left, true);
        settle();
        // Every invalid scroll logs "invalid index path" and leaves the offset, delegate and data
        // source untouched, even after the clock runs on.
        EXPECT_TRUE(capture.contains("invalid index path")) << testing::PrintToString(capture.lines());
        EXPECT_EQ(collectionView->contentOffset(), Point(768 * 2, 0));
        EXPECT_TRUE(delegate->log.empty());
        EXPECT_TRUE(dataSource->calls.empty());
    }

    // Nothing to scroll to: an empty list.
    dataSource->count = 0;
    show();
    core::LogCapture capture;
    collectionView->scrollToItemAtIndexPath(IndexPath::forItem(0), ScrollPosition::CenteredHorizontally, false);
    EXPECT_TRUE(capture.contains("invalid index path"));
    EXPECT_EQ(visibleItems(), "[]");
    EXPECT_EQ(collectionView->contentSize(), Size(0, 1024));
}

TEST_F(CollectionViewTest, ABoundsSizeChangePreparesTheLayoutAgainAndScrollingDoesNot)
{
    show();
    EXPECT_EQ(layout->prepared, 1);
    collectionView->setContentOffset({ 768 * 3, 0 });
    // The offset 2688 leaves two items half on screen, yet neither that change nor the layout pass
    // after it prepares the layout again.
    collectionView->setContentOffset({ 768 * 3.5, 0 });
    collectionView->layoutIfNeeded();
    EXPECT_EQ(layout->prepared, 1) << "scrolling keeps the layout";
    collectionView->setContentOffset({ 768 * 3, 0 });
    dataSource->calls.clear();

    // Rotation: the window, the root view and the collection view become 1024 x 768.
    Application::shared().rotate(InterfaceOrientation::LandscapeLeft, false);
    // The offset 2304 is kept, and only the size takes the landscape 1024 x 768.
    EXPECT_EQ(collectionView->bounds(), Rect(768 * 3, 0, 1024, 768));
    EXPECT_EQ(layout->prepared, 2);
    EXPECT_EQ(layout->itemSize(), Size(1024, 768));
    // The layout was prepared again with the new bounds, so each page is now 1024 wide: 10 * 1024
    // = 10240.
    EXPECT_EQ(collectionView->contentSize(), Size(10 * 1024, 768));
    // The offset stays (2304): items 2 (2048...3072) and 3 now share the view.
    EXPECT_EQ(visibleItems(), "[2,3]");
    EXPECT_EQ(configuredItems(), "[2,3]");
    // Item 3 already had a cell from before the rotation, so only item 2, which newly overlaps the
    // view, is asked for.
    EXPECT_EQ(dataSource->calls, Log({ "cell(2)" }));
    for (auto& cell : collectionView->visibleCells())
        EXPECT_EQ(cell->bounds().size(), Size(1024, 768));

    // As the reader does then: reload and go back to its item.
    collectionView->reloadData();
    collectionView->layoutIfNeeded();
    // Centering item 3 brings the view back to a page boundary at 3 * 1024 = 3072.
    collectionView->scrollToItemAtIndexPath(IndexPath::forItem(3), ScrollPosition::CenteredHorizontally, false);
    EXPECT_EQ(collectionView->contentOffset(), Point(3 * 1024, 0));
    EXPECT_EQ(visibleItems(), "[3]");
    EXPECT_EQ(configuredItems(), "[3]");
    EXPECT_EQ(collectionView->visibleCells().front()->frame(), Rect(3 * 1024, 0, 1024, 768));
    // The reload prepares the layout a third time, after the first display and the rotation.
    EXPECT_EQ(layout->prepared, 3) << "once more for the reload";
}

TEST_F(CollectionViewTest, ASwipeMovesExactlyOneItem)
{
    show();
    struct Case {
        const char* name;
        Point from;
        Point to;
        const char* visible;
    };
    // Each swipe moves exactly one page, whatever its length: 400 points left goes to item 1, 750
    // points left goes only to item 2, and a swipe right returns to item 1.
    const Case cases[] = {
        { "to the next", { 600, 500 }, { 200, 500 }, "[1]" },
        { "one more, not two, however long", { 760, 500 }, { 10, 500 }, "[2]" },
        { "back", { 200, 500 }, { 600, 500 }, "[1]" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        synthesizer->swipe(c.from, c.to);
        settle();
        EXPECT_EQ(visibleItems(), c.visible);
        // After settling, the offset sits exactly on the page of the visible item, so paging never
        // stops between items.
        EXPECT_EQ(collectionView->contentOffset().x, 768 * double(collectionView->indexPathsForVisibleItems().front().item));
        auto log = delegate->take();
        // Each swipe ends with a single end-of-deceleration callback, and it is the last one
        // logged, made with the final item already visible.
        EXPECT_EQ(std::count(log.begin(), log.end(), std::string("didEndDecelerating ") + c.visible), 1) << testing::PrintToString(log);
        EXPECT_EQ(log.back(), std::string("didEndDecelerating ") + c.visible);
    }
}

TEST_F(CollectionViewTest, PagingThroughFiftyItemsReusesAFewCells)
{
    dataSource->count = 50;
    show();
    // 49 swipes from item 0 reach the last item, 49.
    for (int i = 1; i < 50; ++i) {
        synthesizer->swipe({ 600, 500 }, { 200, 500 });
        settle();
    }
    EXPECT_EQ(visibleItems(), "[49]");
    EXPECT_EQ(configuredItems(), "[49]");
    EXPECT_EQ(collectionView->contentOffset(), Point(49 * 768, 0));
    // Paging reuses cells rather than making one per item, so at most three exist for fifty items.
    EXPECT_LE(cellsMade, 3);
    EXPECT_EQ(delegate->count("didEndDecelerating"), 49u);
    // Each item was configured once, as it came into view.
    Log expected;
    for (int i = 1; i < 50; ++i)
        expected.push_back("cell(" + std::to_string(i) + ")");
    // Items 1 to 49 were each asked for once, in order, and item 0 not again since show() cleared
    // the log.
    EXPECT_EQ(dataSource->calls, expected);
    EXPECT_EQ(delegate->count("willDisplay"), 49u);
    EXPECT_EQ(delegate->count("didEndDisplaying"), 49u);
    // Recycled cells are removed from the view, leaving only the cell for item 49 as a subview.
    EXPECT_EQ(collectionView->subviews().size(), 1u) << "recycled cells leave the view";
}

TEST_F(CollectionViewTest, AnUnknownReuseIdentifierIsLoggedAndNeverCrashes)
{
    core::LogCapture capture;
    // An unregistered identifier gives no cell, and the log names it in quotes.
    EXPECT_EQ(collectionView->dequeueReusableCell("nope", IndexPath::forItem(0)), nullptr);
    EXPECT_TRUE(capture.contains("\"nope\""));

    // A data source that asks for it gives no cells; the layout pass skips its items.
    dataSource->identifier = "nope";
    capture.clear();
    collectionView->reloadData();
    collectionView->layoutIfNeeded();
    // At 384 items 0 and 1 would both be visible, but neither has a cell, and the layout pass logs
    // that the data source gave none.
    collectionView->setContentOffset({ 768 * 0.5, 0 });
    EXPECT_EQ(visibleItems(), "[]");
    EXPECT_TRUE(capture.contains("gave no cell"));

    // Registering it later mends the next pass.
    collectionView->registerCellClass("nope", [](Rect frame) { return CollectionViewCell::make<ItemCell>(frame); });
    // A forced layout pass asks again for the items that had no cell, and with the identifier now
    // registered both get one.
    collectionView->setNeedsLayout();
    collectionView->layoutIfNeeded();
    EXPECT_EQ(configuredItems(), "[0,1]");
    EXPECT_EQ(collectionView->visibleCells().front()->reuseIdentifier(), "nope");
}

TEST_F(CollectionViewTest, CallbacksThatReloadOrMisbehaveDuringAPassAreSafe)
{
    // The delegate reloads when a cell leaves: the pass stops and the next one starts over.
    struct ReloadingDelegate : RecordingDelegate {
        int reloads { 0 };
        void collectionViewDidEndDisplayingCell(CollectionView& collectionView, CollectionViewCell& cell, const IndexPath& path) override
        {
            RecordingDelegate::collectionViewDidEndDisplayingCell(collectionView, cell, path);
            // Only the first end of display reloads, which keeps the delegate from reloading
            // forever.
            if (reloads++ == 0)
                collectionView.reloadData();
        }
    };
    auto reloading = std::make_shared<ReloadingDelegate>();
    collectionView->setDelegate(reloading);
    show();
    collectionView->setContentOffset({ 768 * 2.5, 0 });
    collectionView->layoutIfNeeded();
    // The reload during the pass that moved to 1920 did not leave stale cells behind: exactly the
    // two cells for items 2 and 3 remain as subviews.
    EXPECT_EQ(visibleItems(), "[2,3]");
    EXPECT_EQ(configuredItems(), "[2,3]");
    EXPECT_EQ(collectionView->subviews().size(), 2u);

    // A data source that gives one cell for every item: only the first item shows it.
    struct OneCell : CollectionViewDataSource {
        // The same cell object is returned for every item.
        std::shared_ptr<ItemCell> cell { CollectionViewCell::make<ItemCell>() };
        int64_t numberOfItemsInSection(CollectionView&, int64_t) override { return 10; }
        std::shared_ptr<CollectionViewCell> cellForItemAt(CollectionView&, const IndexPath&) override { return cell; }
    };
    auto oneCell = std::make_shared<OneCell>();
    collectionView->setDataSource(oneCell);
    core::LogCapture capture;
    collectionView->reloadData();
    collectionView->layoutIfNeeded();
    // Items 2 and 3 are visible at 1920, and the cell goes to item 2 only. Item 3 is refused with
    // an "already on screen" log instead of being placed twice.
    EXPECT_EQ(collectionView->visibleCells(), std::vector<std::shared_ptr<CollectionViewCell>>({ oneCell->cell }));
    EXPECT_EQ(collectionView->indexPathForCell(*oneCell->cell), IndexPath::forItem(2));
    EXPECT_TRUE(capture.contains("already on screen"));
}

TEST_F(CollectionViewTest, AReloadAsACellIsAboutToDisplayLeavesNoStrayCell)
{
    // The reload recycles the cell that was about to be added: it must not be added after.
    struct ReloadingDelegate : RecordingDelegate {
        int reloads { 0 };
        void collectionViewWillDisplayCell(CollectionView& collectionView, CollectionViewCell& cell, const IndexPath& path) override
        {
            RecordingDelegate::collectionViewWillDisplayCell(collectionView, cell, path);
            // As above, only the first willDisplay reloads, so the second layout pass can finish.
            if (reloads++ == 0)
                collectionView.reloadData();
        }
    };
    auto reloading = std::make_shared<ReloadingDelegate>();
    collectionView->setDelegate(reloading);
    collectionView->reloadData();
    // True when the subviews and the visible cells are the same set, so a cell that was recycled
    // during the pass but still added shows up as an extra subview.
    auto subviewsAreTheVisibleCells = [&] {
        auto cells = collectionView->visibleCells();
        auto& subviews = collectionView->subviews();
        return subviews.size() == cells.size()
            && std::all_of(subviews.begin(), subviews.end(), [&](auto& subview) { return std::find(cells.begin(), cells.end(), subview) != cells.end(); });
    };
    collectionView->layoutIfNeeded();
    // After the pass that the reload cut short, the subviews and visible cells still agree, even
    // if that leaves nothing shown.
    EXPECT_TRUE(subviewsAreTheVisibleCells()) << collectionView->subviews().size() << " subviews, " << visibleItems() << " visible";
    // The next pass runs without a reload and shows item 0.
    collectionView->layoutIfNeeded();
    EXPECT_EQ(visibleItems(), "[0]");
    EXPECT_EQ(configuredItems(), "[0]");
    EXPECT_TRUE(subviewsAreTheVisibleCells());
}

TEST_F(CollectionViewTest, CellsBuildTheirViewsOnceTheyAreOwned)
{
    // Builds, as the reader's cells do, a view pinned to the cell itself by constraints.
    class BuildingCell : public CollectionViewCell {
    public:
        using CollectionViewCell::CollectionViewCell;
        int setUps { 0 };
        std::shared_ptr<View> inner;

    protected:
        // Pins the inner view to the cell's own edges, so its frame follows the cell's size once
        // constraints are laid out.
        void setUpCell() override
        {
            ++setUps;
            inner = std::make_shared<View>();
            inner->setTranslatesAutoresizingMaskIntoConstraints(false);
            addSubview(inner);
            LayoutConstraint::activate({
                inner->leftAnchor().equalTo(leftAnchor()),
                inner->rightAnchor().equalTo(rightAnchor()),
                inner->topAnchor().equalTo(topAnchor()),
                inner->bottomAnchor().equalTo(bottomAnchor()),
            });
        }
    };
    struct Case {
        const char* identifier;
        CollectionView::CellFactory factory;
    };
    // One factory uses the cell's make helper and the other plain make_shared; both must run
    // setUpCell exactly once.
    const Case cases[] = {
        { "made with make()", [](Rect frame) { return CollectionViewCell::make<BuildingCell>(frame); } },
        { "made with make_shared", [](Rect frame) { return std::make_shared<BuildingCell>(frame); } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        collectionView->registerCellClass(c.identifier, c.factory);
        dataSource->identifier = c.identifier;
        show();
        collectionView->setContentOffset({ 768 * 2, 0 });
        auto cell = std::dynamic_pointer_cast<BuildingCell>(collectionView->visibleCells().front());
        ASSERT_TRUE(cell);
        // One set-up per cell, even though show() and the offset change each ran layout passes.
        EXPECT_EQ(cell->setUps, 1);
        EXPECT_EQ(cell->reuseIdentifier(), c.identifier);
        ASSERT_FALSE(cell->subviews().empty());
        // The content view comes first among the subviews, below the inner view that setUpCell
        // added.
        EXPECT_EQ(cell->subviews().front(), cell->contentView()) << "the content view is the back-most subview";
        collectionView->layoutIfNeeded();
        // After layout the inner view fills the page-sized cell through its constraints.
        EXPECT_EQ(cell->inner->frame(), Rect(0, 0, 768, 1024));
        EXPECT_EQ(cell->contentView()->frame(), Rect(0, 0, 768, 1024));
    }

    // A cell made by hand finishes when it first enters a superview.
    auto loose = std::make_shared<BuildingCell>(Rect(0, 0, 100, 50));
    // A cell made by hand builds nothing until it gets a superview.
    EXPECT_EQ(loose->setUps, 0);
    EXPECT_TRUE(loose->subviews().empty());
    collectionView->addSubview(loose);
    EXPECT_EQ(loose->setUps, 1);
    EXPECT_EQ(loose->contentView()->superview(), loose);
    loose->removeFromSuperview();
    // Adding the cell to a superview again does not run set-up a second time.
    collectionView->addSubview(loose);
    EXPECT_EQ(loose->setUps, 1);
}

TEST(CollectionViewFlowLayoutTest, RowsOfItemsScrollingVertically)
{
    core::ScopedVirtualClock clock;
    class Fixed : public CollectionViewDataSource {
        int64_t numberOfItemsInSection(CollectionView&, int64_t) override { return 7; }
        std::shared_ptr<CollectionViewCell> cellForItemAt(CollectionView&, const IndexPath&) override { return nullptr; }
    };
    auto dataSource = std::make_shared<Fixed>();
    auto layout = std::make_shared<CollectionViewFlowLayout>();
    layout->setItemSize({ 90, 50 });
    layout->setMinimumInteritemSpacing(10);
    layout->setMinimumLineSpacing(20);
    auto view = std::make_shared<CollectionView>(Rect(0, 0, 300, 400), layout);
    view->setDataSource(dataSource);

    // Three to a row ((300 + 10) / 100), three rows.
    EXPECT_EQ(layout->collectionViewContentSize(), Size(300, 3 * 70 - 20));
    // Item 4 is row 1, column 1: x 100, y 70. Item 6 is alone in row 2 at y 140, and item 7 is
    // past the count of 7, so it has no attributes.
    EXPECT_EQ(layout->layoutAttributesForItemAtIndexPath(IndexPath::forItem(4))->frame, Rect(100, 70, 90, 50));
    EXPECT_EQ(layout->layoutAttributesForItemAtIndexPath(IndexPath::forItem(6))->frame, Rect(0, 140, 90, 50));
    EXPECT_FALSE(layout->layoutAttributesForItemAtIndexPath(IndexPath::forItem(7)));
    struct Case {
        const char* name;
        Rect rect;
        const char* items;
    };
    // Rects and what they hit. y 65...75 meets row 1 at 70...120. y 50...70 only touches rows 0
    // and 1. x 90...100 lies in the gap between columns. x 95...105 meets column 1, which holds
    // items 1 and 4. Item 6 at x 0...90 misses x 150...300 in the last row.
    const Case cases[] = {
        { "the middle row", { 0, 65, 300, 10 }, "[3,4,5]" },
        { "only touching rows: none", { 0, 50, 300, 20 }, "[]" },
        { "the gap between items: none", { 90, 0, 10, 400 }, "[]" },
        { "the middle column", { 95, 0, 10, 400 }, "[1,4]" },
        { "the last row is short", { 150, 140, 150, 50 }, "[]" },
        { "everything", { -10, -10, 1000, 1000 }, "[0,1,2,3,4,5,6]" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IndexPath> paths;
        for (auto& attributes : layout->layoutAttributesForElementsInRect(c.rect))
            paths.push_back(attributes.indexPath);
        EXPECT_EQ(items(paths), c.items);
    }

    // No size, no items: a collection view not laid out yet.
    layout->setItemSize({ 0, 0 });
    // A zero item size gives no items at all and a content height of 0, while the width stays the
    // view's 300.
    EXPECT_TRUE(layout->layoutAttributesForElementsInRect({ 0, 0, 300, 400 }).empty());
    EXPECT_EQ(layout->collectionViewContentSize(), Size(300, 0));
}

TEST(CollectionViewFlowLayoutTest, ExtremeCountsAndSizesStillPlaceTheFirstItems)
{
    core::ScopedVirtualClock clock;
    struct Counted : CollectionViewDataSource {
        int64_t count { 0 };
        int64_t numberOfItemsInSection(CollectionView&, int64_t) override { return count; }
        std::shared_ptr<CollectionViewCell> cellForItemAt(CollectionView&, const IndexPath&) override { return nullptr; }
    };
    struct Case {
        const char* name;
        int64_t count;
        double width;
        const char* firstRow;
    };
    // Huge counts and widths must still place the first row inside the queried 500 x 50 rect. A
    // 300-wide view holds three items there, and wider views show the first five, since the rect
    // is only 500 wide.
    const Case cases[] = {
        { "as many items as a count holds", std::numeric_limits<int64_t>::max(), 300, "[0,1,2]" },
        { "a view wider than a count of items holds", 5, 1e300, "[0,1,2,3,4]" },
        { "all of them in one line", std::numeric_limits<int64_t>::max(), 1e300, "[0,1,2,3,4]" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dataSource = std::make_shared<Counted>();
        dataSource->count = c.count;
        auto layout = std::make_shared<CollectionViewFlowLayout>();
        layout->setItemSize({ 90, 50 });
        auto view = std::make_shared<CollectionView>(Rect(0, 0, c.width, 400), layout);
        view->setDataSource(dataSource);
        std::vector<IndexPath> paths;
        for (auto& attributes : layout->layoutAttributesForElementsInRect({ 0, 0, 500, 50 }))
            paths.push_back(attributes.indexPath);
        EXPECT_EQ(items(paths), c.firstRow);
        // Whatever the count or width, the content height stays positive.
        EXPECT_GT(layout->collectionViewContentSize().height, 0);
    }
}
