/*
 * Maps a publication's pages onto the items of the reader's paging list and back, and turns a
 * scroll position into the active page. The device checks read the ui layer on every call;
 * everything else is arithmetic on the page count and the dual-page flag. visibleItem finds the
 * item in view. activePageForVisibleItem then clamps the page that
 * mainReplicaPageIndexForCollectionViewItem picks for that item.
 */
#include "reader/PageGrouping.h"

#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "reader/NVPublication.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nv {

namespace {

constexpr int64_t s_max = std::numeric_limits<int64_t>::max();
constexpr int64_t s_min = std::numeric_limits<int64_t>::min();

int64_t normalizedCount(int64_t pageCount)
{
    return std::max<int64_t>(pageCount, 0);
}

// Doubles without overflow: a result past the int64 range becomes s_max for a positive value and
// s_min for a negative one.
int64_t saturatedDouble(int64_t value)
{
    int64_t result;
    if (__builtin_mul_overflow(value, int64_t { 2 }, &result))
        return value > 0 ? s_max : s_min;
    return result;
}

}

std::optional<int64_t> pageCountOf(const NVPublication* publication)
{
    if (!publication)
        return std::nullopt;
    return publication->pageCount();
}

bool isIpad()
{
    return platform::ui::Device::current().userInterfaceIdiom() == platform::ui::UserInterfaceIdiom::Pad;
}

bool isInLandscape()
{
    return platform::ui::isLandscape(platform::ui::Application::shared().statusBarOrientation());
}

bool shouldDisplayInDualPageMode(bool isIpad, bool isInLandscape, bool dualPageModeAllowed)
{
    return isIpad && isInLandscape && dualPageModeAllowed;
}

bool shouldDisplayInDualPageMode(bool dualPageModeAllowed)
{
    return shouldDisplayInDualPageMode(isIpad(), isInLandscape(), dualPageModeAllowed);
}

int64_t numberOfItems(std::optional<int64_t> pageCount, bool dualPage)
{
    if (!pageCount)
        return 0;
    int64_t n = normalizedCount(*pageCount);
    // With n = 5, dual-page mode gives 3 items: (0), (1, 2), (3, 4). With n = 4 it also gives 3,
    // and the last shows page 3 alone.
    return dualPage ? n / 2 + 1 : n;
}

std::vector<int64_t> replicaPagesForCollectionViewItem(int64_t item, int64_t pageCount, bool dualPage)
{
    int64_t n = normalizedCount(pageCount);
    if (n == 0 || item < 0)
        return {};
    if (item == 0)
        return { 0 };
    if (!dualPage)
        return { std::min(n - 1, item) };
    // 2k > n, tested without forming 2k; past it 2k <= n cannot overflow.
    if (item > n / 2)
        return {};
    int64_t m = 2 * item;
    // An even n leaves its last page alone: for n = 4, item 2 gives m = 4, so it shows only page
    // 3.
    if (m == n)
        return { m - 1 };
    return { m - 1, m };
}

int64_t collectionViewItemForReplicaPageIndex(int64_t pageIndex, bool dualPage)
{
    if (!dualPage)
        return pageIndex;
    // Here pageIndex + 1 would overflow; s_max / 2 + 1 is the same value because s_max is odd.
    if (pageIndex == s_max)
        return pageIndex / 2 + 1;
    return (pageIndex + 1) / 2;
}

int64_t mainReplicaPageIndexForCollectionViewItem(int64_t item, int64_t pageCount, bool dualPage)
{
    if (!dualPage || item == 0)
        return item;
    int64_t m = saturatedDouble(item);
    // For n = 5, item 2 gives m = 4, a real page and the right of (3, 4). For n = 4, m = 4 is past
    // the end, so the result is page 3.
    return m >= normalizedCount(pageCount) ? m - 1 : m;
}

int64_t visibleItem(double contentOffsetX, double frameWidth)
{
    if (!std::isfinite(contentOffsetX) || !std::isfinite(frameWidth) || frameWidth == 0)
        return 0;
    double item = std::floor(contentOffsetX / frameWidth);
    // 2^63 is exact as a double; int64's maximum is not.
    constexpr double limit = 9223372036854775808.0;
    if (std::isnan(item))
        return 0;
    if (item >= limit)
        return s_max;
    if (item < -limit)
        return s_min;
    return static_cast<int64_t>(item);
}

int64_t activePageForVisibleItem(int64_t item, int64_t pageCount, bool dualPage)
{
    return clampedPageIndex(mainReplicaPageIndexForCollectionViewItem(item, pageCount, dualPage), pageCount);
}

int64_t clampedPageIndex(int64_t pageIndex, int64_t pageCount)
{
    int64_t n = normalizedCount(pageCount);
    // With no pages n - 1 is -1, which the max below lifts to 0.
    if (pageIndex >= n)
        pageIndex = n - 1;
    return std::max<int64_t>(pageIndex, 0);
}

}
