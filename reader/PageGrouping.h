#pragma once

// How the reader groups pages into the items of its horizontally paging list. In single-
// page mode each item shows one page. In dual-page mode page 0 stands alone and the rest
// pair up as (1, 2), (3, 4), ..., so a left-hand page always has an odd index; a last page
// of an even page count stands alone.
//
// Pure functions of the page count n and the dual-page flag D, which the controller
// computes anew at each call so that a rotation changes the grouping at once. Item
// numbers and page indices are signed 64-bit; results that would not fit saturate.
// A negative page count counts as 0.

#include <cstdint>
#include <optional>
#include <vector>

namespace nv {

class NVPublication;

// Absent for no publication at all; an empty publication has 0 pages.
std::optional<int64_t> pageCountOf(const NVPublication*);

// The device as the ui layer describes it, read live on each call: its idiom is the pad
// idiom; the application's interface (status-bar) orientation is landscape left or right
// (portrait, upside-down and an undetermined orientation are not).
bool isIpad();
bool isInLandscape();

bool shouldDisplayInDualPageMode(bool isIpad, bool isInLandscape, bool dualPageModeAllowed);
// Reads the current device (isIpad, isInLandscape).
bool shouldDisplayInDualPageMode(bool dualPageModeAllowed);

// 0 with no publication; n in single-page mode; n div 2 + 1 in dual-page mode, so no pages
// make one item that shows none.
int64_t numberOfItems(std::optional<int64_t> pageCount, bool dualPage);

// The pages item k shows, left to right: none, one or two. An item before the first or
// past the last spread shows none; in single-page mode an item past the end shows the
// last page.
std::vector<int64_t> replicaPagesForCollectionViewItem(int64_t item, int64_t pageCount, bool dualPage);

int64_t collectionViewItemForReplicaPageIndex(int64_t pageIndex, bool dualPage);

// The page that becomes active when the item is in view: the right-hand page of a spread,
// the page itself otherwise. Not clamped; activePageForVisibleItem clamps.
int64_t mainReplicaPageIndexForCollectionViewItem(int64_t item, int64_t pageCount, bool dualPage);

// The item in view: the horizontal content offset over the frame width, rounded toward
// negative infinity. A zero or non-finite width or a non-finite offset gives item 0.
int64_t visibleItem(double contentOffsetX, double frameWidth);

// The main page of the item, clamped to the pages (0 with none).
int64_t activePageForVisibleItem(int64_t item, int64_t pageCount, bool dualPage);

// A requested page (initial or active) clamped to 0 ... n - 1; 0 with no pages.
int64_t clampedPageIndex(int64_t pageIndex, int64_t pageCount);

}
