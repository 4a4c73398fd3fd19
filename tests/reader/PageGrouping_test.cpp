/*
 * Checks how a reader's pages are grouped into collection-view items. In single-page mode each
 * page is its own item. In dual mode page 0 stands alone and later pages pair from an odd index.
 * The tests also check the reverse mapping from a page back to its item. Worked rows fix small
 * counts, and a sweep over 0 to 41 pages checks that each page lands in exactly one item. Further
 * cases pin clamping, out-of-range and extreme item numbers, and the conversion of a scroll offset
 * into an item. A fixture drives the ui layer's device profile and orientation to check when dual
 * mode is chosen.
 */
#include "reader/NVPublication.h"
#include "reader/PageGrouping.h"

#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace nv;

namespace {

using Pages = std::vector<int64_t>;
// The int64 extremes probe every function for signed overflow and saturation.
constexpr int64_t maxIndex = std::numeric_limits<int64_t>::max();
constexpr int64_t minIndex = std::numeric_limits<int64_t>::min();

// One expected row: a page count and mode, the item count, and for the listed items their pages
// and main page, plus the item each page falls in.
struct WorkedRow {
    int64_t n;
    bool dual;
    int64_t items;
    std::vector<Pages> pagesOfItems; // items 0 ... items - 1 (at most 0 ... 3)
    // The main page is the higher page of a pair, e.g. dual item 1 of 3 pages shows {1, 2} and has
    // main page 2.
    std::vector<int64_t> mainPages;  // of the same items
    std::vector<int64_t> itemOfPages; // of pages 0 ... n - 1
};

// The worked values of the grouping, as the product documents them.
const WorkedRow workedValues[] = {
    { 0, false, 0, {}, {}, {} },
    { 0, true, 1, { {} }, { 0 }, {} },
    { 1, false, 1, { { 0 } }, { 0 }, { 0 } },
    { 1, true, 1, { { 0 } }, { 0 }, { 0 } },
    { 2, false, 2, { { 0 }, { 1 } }, { 0, 1 }, { 0, 1 } },
    { 2, true, 2, { { 0 }, { 1 } }, { 0, 1 }, { 0, 1 } },
    { 3, false, 3, { { 0 }, { 1 }, { 2 } }, { 0, 1, 2 }, { 0, 1, 2 } },
    { 3, true, 2, { { 0 }, { 1, 2 } }, { 0, 2 }, { 0, 1, 1 } },
    { 4, false, 4, { { 0 }, { 1 }, { 2 }, { 3 } }, { 0, 1, 2, 3 }, { 0, 1, 2, 3 } },
    { 4, true, 3, { { 0 }, { 1, 2 }, { 3 } }, { 0, 2, 3 }, { 0, 1, 1, 2 } },
    { 5, true, 3, { { 0 }, { 1, 2 }, { 3, 4 } }, { 0, 2, 4 }, { 0, 1, 1, 2, 2 } },
    { 6, true, 4, { { 0 }, { 1, 2 }, { 3, 4 }, { 5 } }, { 0, 2, 4, 5 }, { 0, 1, 1, 2, 2, 3 } },
};

}

// The k loop runs over pagesOfItems, so a row with zero items checks only the count. The row for 0
// pages in dual mode expects one item that shows no pages, with main page 0, while single mode
// expects no items.
TEST(PageGrouping, WorkedValues)
{
    for (const auto& row : workedValues) {
        // Labels every failure in the loop with the row's page count and mode.
        SCOPED_TRACE(testing::Message() << "n " << row.n << (row.dual ? " dual" : " single"));
        EXPECT_EQ(numberOfItems(row.n, row.dual), row.items);
        for (size_t k = 0; k < row.pagesOfItems.size(); ++k) {
            // The size_t loop index is cast because the grouping functions take int64_t item
            // numbers.
            EXPECT_EQ(replicaPagesForCollectionViewItem(static_cast<int64_t>(k), row.n, row.dual), row.pagesOfItems[k]) << "item " << k;
            EXPECT_EQ(mainReplicaPageIndexForCollectionViewItem(static_cast<int64_t>(k), row.n, row.dual), row.mainPages[k]) << "item " << k;
        }
        // The page-to-item mapping takes no page count. In the dual rows page p lands in item (p +
        // 1) / 2, e.g. page 4 gives item 2.
        for (size_t i = 0; i < row.itemOfPages.size(); ++i)
            EXPECT_EQ(collectionViewItemForReplicaPageIndex(static_cast<int64_t>(i), row.dual), row.itemOfPages[i]) << "page " << i;
    }
}

// Sweeps both modes over 0 to 41 pages and counts how often each page is shown, so gaps and
// overlaps are both caught.
TEST(PageGrouping, EveryPageIsInExactlyTheItemThatClaimsIt)
{
    for (int64_t n = 0; n <= 41; ++n) {
        for (bool dual : { false, true }) {
            SCOPED_TRACE(testing::Message() << "n " << n << (dual ? " dual" : " single"));
            // One counter per page, filled by every item that shows that page.
            std::vector<int> shown(n, 0);
            int64_t items = numberOfItems(n, dual);
            for (int64_t k = 0; k < items; ++k) {
                Pages pages = replicaPagesForCollectionViewItem(k, n, dual);
                // A two-page item appears only in dual mode, and its pages are consecutive from an
                // odd index, such as {1, 2} or {3, 4}.
                if (pages.size() == 2) {
                    EXPECT_TRUE(dual);
                    EXPECT_EQ(pages[1], pages[0] + 1);
                    EXPECT_EQ(pages[0] % 2, 1) << "a left-hand page has an odd index";
                }
                for (int64_t page : pages) {
                    // ASSERT ends the test before an out-of-range page could index past the
                    // counters.
                    ASSERT_GE(page, 0);
                    ASSERT_LT(page, n);
                    ++shown[page];
                    // Round trip: each page an item shows must map back to that same item.
                    EXPECT_EQ(collectionViewItemForReplicaPageIndex(page, dual), k);
                }
                // The active page of an item in view is one of the pages it shows.
                if (!pages.empty()) {
                    // The check is stricter than membership: the active page is the item's last
                    // page, e.g. item 1 of 4 pages in dual mode gives page 2.
                    EXPECT_EQ(activePageForVisibleItem(k, n, dual), pages.back());
                }
            }
            // Each page must have been shown exactly once across all items.
            for (int64_t page = 0; page < n; ++page)
                EXPECT_EQ(shown[page], 1) << "page " << page;
        }
    }
}

// A missing publication has no count (nullopt), and numberOfItems takes that optional straight
// from pageCountOf and gives 0 items in both modes.
TEST(PageGrouping, PublicationPresence)
{
    EXPECT_EQ(pageCountOf(nullptr), std::nullopt);
    EXPECT_EQ(numberOfItems(pageCountOf(nullptr), false), 0);
    EXPECT_EQ(numberOfItems(pageCountOf(nullptr), true), 0);

    // A default-constructed publication counts 0 pages rather than none. Dual mode still gives it
    // one item, so absence and emptiness differ there.
    NVPublication empty;
    EXPECT_EQ(pageCountOf(&empty), 0);
    EXPECT_EQ(numberOfItems(pageCountOf(&empty), false), 0);
    EXPECT_EQ(numberOfItems(pageCountOf(&empty), true), 1);
    // That lone dual item of an empty publication shows no pages.
    EXPECT_EQ(replicaPagesForCollectionViewItem(0, 0, true), Pages {});
}

TEST(PageGrouping, DocumentedEdgeCases)
{
    // Page 2 of 5: item 1 in spreads, item 2 otherwise; its item's main page is 2 either way.
    EXPECT_EQ(collectionViewItemForReplicaPageIndex(2, true), 1);
    // In single mode the item number equals the page index.
    EXPECT_EQ(collectionViewItemForReplicaPageIndex(2, false), 2);
    // Dual item 1 of 5 pages shows {1, 2}, so its main page is the higher one, 2.
    EXPECT_EQ(mainReplicaPageIndexForCollectionViewItem(1, 5, true), 2);
    EXPECT_EQ(mainReplicaPageIndexForCollectionViewItem(2, 5, false), 2);

    // Item 1 of 4 pages in spreads makes page 2 active; the active page's item shows [1, 2].
    int64_t active = activePageForVisibleItem(1, 4, true);
    // The active page 2 maps back to item 1, which shows {1, 2}, so scrolling to an item and
    // reading its active page agree.
    EXPECT_EQ(active, 2);
    EXPECT_EQ(replicaPagesForCollectionViewItem(collectionViewItemForReplicaPageIndex(active, true), 4, true), (Pages { 1, 2 }));

    // Past the end: single-page mode shows the last page, spreads show nothing.
    EXPECT_EQ(replicaPagesForCollectionViewItem(7, 5, false), (Pages { 4 }));
    // Dual mode with 5 pages has items {0}, {1, 2}, {3, 4}, so item 3 is past the end. With 6
    // pages the items end at {5}, so item 4 is past the end.
    EXPECT_EQ(replicaPagesForCollectionViewItem(3, 5, true), Pages {});
    EXPECT_EQ(replicaPagesForCollectionViewItem(4, 6, true), Pages {});

    // A main page past the end is clamped when it becomes active.
    EXPECT_EQ(mainReplicaPageIndexForCollectionViewItem(7, 5, false), 7);
    EXPECT_EQ(activePageForVisibleItem(7, 5, false), 4);
    EXPECT_EQ(mainReplicaPageIndexForCollectionViewItem(3, 5, true), 5);
    EXPECT_EQ(activePageForVisibleItem(3, 5, true), 4);
}

// With zero pages the active page is 0 for any item, including negative items and both int64
// extremes.
TEST(PageGrouping, NoPagesMakePageZeroActive)
{
    for (bool dual : { false, true }) {
        for (int64_t item : { minIndex, int64_t { -3 }, int64_t { 0 }, int64_t { 1 }, int64_t { 9 }, maxIndex })
            EXPECT_EQ(activePageForVisibleItem(item, 0, dual), 0) << item << (dual ? " dual" : " single");
    }
}

// Negative item numbers show nothing in either mode and make page 0 active.
TEST(PageGrouping, ItemsBeforeTheFirstShowNoPage)
{
    for (bool dual : { false, true }) {
        for (int64_t item : { int64_t { -1 }, int64_t { -2 }, minIndex }) {
            EXPECT_EQ(replicaPagesForCollectionViewItem(item, 5, dual), Pages {}) << item;
            EXPECT_EQ(activePageForVisibleItem(item, 5, dual), 0) << item;
        }
    }
}

// clampedPageIndex keeps a page within 0 to n - 1 and returns 0 whenever n is 0 or negative, e.g.
// page 2 of -3 pages gives 0.
TEST(PageGrouping, RequestedPagesAreClampedToThePages)
{
    struct Case {
        int64_t page, n, expected;
    };
    // The cases cover the bounds, one past them, both int64 extremes, and empty or negative page
    // counts.
    const Case cases[] = {
        { 3, 5, 3 }, { 0, 5, 0 }, { 4, 5, 4 }, { 5, 5, 4 }, { 100, 5, 4 }, { -1, 5, 0 },
        { minIndex, 5, 0 }, { maxIndex, 5, 4 }, { 0, 0, 0 }, { 7, 0, 0 }, { -7, 0, 0 }, { 2, -3, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(clampedPageIndex(c.page, c.n), c.expected) << c.page << " of " << c.n;
}

// Every result here must be reached without computing a product or sum that leaves the int64
// range.
TEST(PageGrouping, ExtremeItemNumbersDoNotOverflow)
{
    // Under UBSan any signed overflow here aborts the test.
    EXPECT_EQ(replicaPagesForCollectionViewItem(maxIndex, 5, true), Pages {});
    EXPECT_EQ(replicaPagesForCollectionViewItem(maxIndex, 5, false), (Pages { 4 }));
    // maxIndex is odd, so its last dual pair begins at the odd page maxIndex - 2, and that pair is
    // item maxIndex / 2.
    EXPECT_EQ(replicaPagesForCollectionViewItem(maxIndex / 2, maxIndex, true), (Pages { maxIndex - 2, maxIndex - 1 }));
    // numberOfItems gives maxIndex / 2 + 1 items for maxIndex pages, so item maxIndex / 2 + 1 is
    // past the end and empty.
    EXPECT_EQ(replicaPagesForCollectionViewItem(maxIndex / 2 + 1, maxIndex, true), Pages {});
    EXPECT_EQ(mainReplicaPageIndexForCollectionViewItem(maxIndex, 5, true), maxIndex - 1);
    EXPECT_EQ(mainReplicaPageIndexForCollectionViewItem(minIndex, 5, true), minIndex);
    EXPECT_EQ(activePageForVisibleItem(maxIndex, 5, true), 4);
    EXPECT_EQ(activePageForVisibleItem(minIndex, 5, true), 0);
    // (p + 1) / 2 for p = maxIndex would overflow if computed directly, yet the expected item
    // maxIndex / 2 + 1 is exactly that quotient.
    EXPECT_EQ(collectionViewItemForReplicaPageIndex(maxIndex, true), maxIndex / 2 + 1);
    EXPECT_EQ(collectionViewItemForReplicaPageIndex(maxIndex - 1, true), maxIndex / 2);
    EXPECT_EQ(numberOfItems(maxIndex, true), maxIndex / 2 + 1);
    // A negative page count is treated like zero: one empty item in dual mode, none in single
    // mode.
    EXPECT_EQ(numberOfItems(-4, true), 1);
    EXPECT_EQ(numberOfItems(-4, false), 0);
}

// visibleItem floors offset / width, e.g. 2560 / 1024 = 2.5 gives 2 and -0.5 / 1024 gives -1. A
// zero, NaN or infinite width, or a NaN or infinite offset, gives 0. Quotients beyond int64
// saturate to maxIndex or minIndex, including 2^63 / 1, which is one past maxIndex.
TEST(PageGrouping, VisibleItem)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double offset, width;
        int64_t item;
    };
    const Case cases[] = {
        { 0, 1024, 0 }, { 1023.9, 1024, 0 }, { 1024, 1024, 1 }, { 2560, 1024, 2 }, { -0.5, 1024, -1 },
        { -1024, 1024, -1 }, { -1024.5, 1024, -2 }, { -0.0, 1024, 0 }, { 100, -100, -1 },
        { 500, 0, 0 }, { 500, -0.0, 0 }, { 500, nan, 0 }, { 500, inf, 0 }, { 500, -inf, 0 },
        { nan, 1024, 0 }, { inf, 1024, 0 }, { -inf, 1024, 0 },
        { 1e300, 1e-300, maxIndex }, { -1e300, 1e-300, minIndex }, { 1e300, std::numeric_limits<double>::denorm_min(), maxIndex },
        { 9223372036854775808.0, 1, maxIndex }, { -9223372036854775808.0, 1, minIndex },
    };
    for (const auto& c : cases)
        EXPECT_EQ(visibleItem(c.offset, c.width), c.item) << c.offset << " / " << c.width;
}

using platform::ui::InterfaceOrientation;
using platform::ui::UserInterfaceIdiom;

// The grouping reads the ui layer's device and interface orientation.
class DualPageMode : public ::testing::Test {
protected:
    // Resets the device to a phone in portrait after each test, the starting state that
    // FollowsTheUiDeviceLive expects.
    ~DualPageMode() override
    {
        platform::ui::Device::current().configure(platform::ui::DeviceProfile::phone());
        platform::ui::Screen::main().setOrientation(InterfaceOrientation::Portrait);
    }
    // Chooses the pad profile for the Pad idiom and the phone profile otherwise, then sets the
    // main screen's orientation.
    void set(UserInterfaceIdiom idiom, InterfaceOrientation orientation)
    {
        platform::ui::Device::current().configure(idiom == UserInterfaceIdiom::Pad ? platform::ui::DeviceProfile::pad() : platform::ui::DeviceProfile::phone());
        platform::ui::Screen::main().setOrientation(orientation);
    }
};

// Dual mode needs all three: a pad, a landscape orientation on either side, and the caller
// allowing it. Unknown and upside-down orientations count as not landscape.
TEST_F(DualPageMode, OnlyForAPadInLandscapeWhenAllowed)
{
    using enum InterfaceOrientation;
    struct Case {
        UserInterfaceIdiom idiom;
        InterfaceOrientation orientation;
        bool allowed;
        bool landscape;
        bool dual;
    };
    const Case cases[] = {
        { UserInterfaceIdiom::Pad, LandscapeLeft, true, true, true },
        { UserInterfaceIdiom::Pad, LandscapeRight, true, true, true },
        { UserInterfaceIdiom::Pad, LandscapeLeft, false, true, false },
        { UserInterfaceIdiom::Pad, Portrait, true, false, false },
        { UserInterfaceIdiom::Pad, PortraitUpsideDown, true, false, false },
        { UserInterfaceIdiom::Pad, Unknown, true, false, false },
        { UserInterfaceIdiom::Phone, LandscapeLeft, true, true, false },
        { UserInterfaceIdiom::Phone, LandscapeRight, true, true, false },
    };
    for (const auto& c : cases) {
        set(c.idiom, c.orientation);
        EXPECT_EQ(isIpad(), c.idiom == UserInterfaceIdiom::Pad);
        EXPECT_EQ(isInLandscape(), c.landscape) << static_cast<int>(c.orientation);
        EXPECT_EQ(shouldDisplayInDualPageMode(c.allowed), c.dual) << static_cast<int>(c.orientation);
        // The overload that takes the three facts explicitly must agree with the one that reads
        // the live device.
        EXPECT_EQ(shouldDisplayInDualPageMode(isIpad(), isInLandscape(), c.allowed), c.dual);
    }
}

// The dual decision is read again at each call, so rotating to portrait moves 6 pages from 4 items
// to 6 items.
TEST_F(DualPageMode, RotationChangesTheGroupingAtTheNextCall)
{
    set(UserInterfaceIdiom::Pad, InterfaceOrientation::LandscapeLeft);
    EXPECT_EQ(numberOfItems(6, shouldDisplayInDualPageMode(true)), 4);
    EXPECT_EQ(replicaPagesForCollectionViewItem(1, 6, shouldDisplayInDualPageMode(true)), (Pages { 1, 2 }));

    platform::ui::Screen::main().setOrientation(InterfaceOrientation::Portrait);
    EXPECT_EQ(numberOfItems(6, shouldDisplayInDualPageMode(true)), 6);
    EXPECT_EQ(replicaPagesForCollectionViewItem(1, 6, shouldDisplayInDualPageMode(true)), (Pages { 1 }));
}

// A phone in landscape reports landscape yet never gets dual mode.
TEST_F(DualPageMode, FollowsTheUiDeviceLive)
{
    EXPECT_FALSE(shouldDisplayInDualPageMode(true)); // a phone in portrait
    set(UserInterfaceIdiom::Pad, InterfaceOrientation::LandscapeRight);
    EXPECT_TRUE(isIpad());
    EXPECT_TRUE(shouldDisplayInDualPageMode(true));
    set(UserInterfaceIdiom::Phone, InterfaceOrientation::LandscapeRight);
    EXPECT_FALSE(isIpad());
    EXPECT_TRUE(isInLandscape());
    EXPECT_FALSE(shouldDisplayInDualPageMode(true));
}
