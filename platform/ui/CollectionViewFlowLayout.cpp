/*
 * Lays out the items of section 0 in lines of equal cells and caches the derived numbers in one
 * Geometry. The Geometry is built at the first query and dropped by any real setter change,
 * preparation or invalidation. geometry() turns item size and spacings into items per line, line
 * count and content size. frameOfItem() maps an index to its line and place, and the rect query
 * visits only the lines and places the rectangle can reach.
 */
#include "platform/ui/CollectionViewFlowLayout.h"

#include "platform/ui/CollectionView.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {

namespace {

// Item lengths must be finite and above zero, or no item is placed.
bool isUsableLength(double value) { return std::isfinite(value) && value > 0; }

// Negative or non-finite spacing counts as zero, so a stride is never shorter than the item.
double usableSpacing(double value) { return std::isfinite(value) ? std::max(value, 0.0) : 0; }

}

void CollectionViewFlowLayout::setScrollDirection(ScrollDirection direction)
{
    if (direction == m_scrollDirection)
        return;
    m_scrollDirection = direction;
    changed();
}

void CollectionViewFlowLayout::setItemSize(Size size)
{
    if (size == m_itemSize)
        return;
    m_itemSize = size;
    changed();
}

void CollectionViewFlowLayout::setMinimumLineSpacing(double spacing)
{
    spacing = usableSpacing(spacing);
    if (spacing == m_minimumLineSpacing)
        return;
    m_minimumLineSpacing = spacing;
    changed();
}

void CollectionViewFlowLayout::setMinimumInteritemSpacing(double spacing)
{
    spacing = usableSpacing(spacing);
    if (spacing == m_minimumInteritemSpacing)
        return;
    m_minimumInteritemSpacing = spacing;
    changed();
}

// Called only when a setter's value really differs; drops the cached numbers and asks for
// preparation.
void CollectionViewFlowLayout::changed()
{
    m_geometry.reset();
    invalidateLayout();
}

void CollectionViewFlowLayout::prepareLayout()
{
    CollectionViewLayout::prepareLayout();
    // The item count and the bounds are read afresh at the next query.
    m_geometry.reset();
}

void CollectionViewFlowLayout::invalidateLayout()
{
    m_geometry.reset();
    CollectionViewLayout::invalidateLayout();
}

const CollectionViewFlowLayout::Geometry& CollectionViewFlowLayout::geometry() const
{
    if (m_geometry)
        return *m_geometry;
    Geometry g;
    auto* view = collectionView();
    Size bounds = view ? view->bounds().size() : Size {};
    bool horizontal = m_scrollDirection == ScrollDirection::Horizontal;
    double available = horizontal ? bounds.height : bounds.width;
    if (view && isUsableLength(m_itemSize.width) && isUsableLength(m_itemSize.height)) {
        g.itemCount = std::max<int64_t>(view->numberOfItemsInSection(0), 0);
        g.itemLength = horizontal ? m_itemSize.width : m_itemSize.height;
        g.itemBreadth = horizontal ? m_itemSize.height : m_itemSize.width;
        g.lineStride = g.itemLength + m_minimumLineSpacing;
        g.itemStride = g.itemBreadth + m_minimumInteritemSpacing;
        // Spacing sits only between items, so n items need n * stride - spacing. With width 320,
        // items of 50 and spacing 10: floor((320 + 10) / 60) = 5 per line, since 5 * 50 + 4 * 10 =
        // 290 fits.
        double fitting = std::floor((available + m_minimumInteritemSpacing) / g.itemStride);
        // Compared before converting: a double beyond int64_t does not convert.
        int64_t most = std::max<int64_t>(g.itemCount, 1);
        // Fewer than one fitting (a narrow or zero-size view, or NaN) still gives one item per
        // line. The count is capped by the item count, so a wide view holding 3 items gives 3.
        g.itemsPerLine = !(fitting >= 1) ? 1 : fitting < double(most) ? int64_t(fitting) : most;
        // Ceiling division: 11 items at 5 per line give 3 lines.
        g.lineCount = g.itemCount / g.itemsPerLine + (g.itemCount % g.itemsPerLine != 0);
    }
    // Spacing sits only between lines: 3 lines of 50 with spacing 10 give 3 * 60 - 10 = 170.
    double length = g.lineCount > 0 ? g.lineCount * g.lineStride - m_minimumLineSpacing : 0;
    int64_t widestLine = std::min(g.itemCount, g.itemsPerLine);
    double breadth = widestLine > 0 ? widestLine * g.itemStride - m_minimumInteritemSpacing : 0;
    breadth = std::max(breadth, available);
    g.contentSize = horizontal ? Size { length, breadth } : Size { breadth, length };
    m_geometry = g;
    return *m_geometry;
}

Rect CollectionViewFlowLayout::frameOfItem(int64_t item, const Geometry& g) const
{
    double along = double(item / g.itemsPerLine) * g.lineStride;
    double across = double(item % g.itemsPerLine) * g.itemStride;
    if (m_scrollDirection == ScrollDirection::Horizontal)
        return { along, across, m_itemSize.width, m_itemSize.height };
    return { across, along, m_itemSize.width, m_itemSize.height };
}

Size CollectionViewFlowLayout::collectionViewContentSize() const { return geometry().contentSize; }

std::vector<CollectionViewLayoutAttributes> CollectionViewFlowLayout::layoutAttributesForElementsInRect(Rect rect) const
{
    const auto& g = geometry();
    std::vector<CollectionViewLayoutAttributes> result;
    // Zero items, no view or an unusable item size leave lineCount at 0.
    if (g.lineCount == 0 || rect.isNull() || !rect.isFinite())
        return result;
    bool horizontal = m_scrollDirection == ScrollDirection::Horizontal;
    double start = horizontal ? rect.minX() : rect.minY();
    double end = horizontal ? rect.maxX() : rect.maxY();
    // Only the lines, and the places within a line (it may hold a great many items), that
    // can reach the rectangle. Compared before converting: a double beyond int64_t does not
    // convert.
    auto index = [](double position, double stride, int64_t count) {
        double at = std::floor(position / stride);
        // Clamps to 0..count-1: a position before the content, or NaN, gives 0, and one past the
        // end gives the last index. With stride 60, position 130 gives 2.
        return !(at > 0) ? int64_t(0) : at < double(count - 1) ? int64_t(at) : count - 1;
    };
    int64_t firstLine = index(start, g.lineStride, g.lineCount);
    int64_t lastLine = index(end, g.lineStride, g.lineCount);
    int64_t firstPlace = index(horizontal ? rect.minY() : rect.minX(), g.itemStride, g.itemsPerLine);
    int64_t lastPlace = index(horizontal ? rect.maxY() : rect.maxX(), g.itemStride, g.itemsPerLine);
    for (int64_t line = firstLine; line <= lastLine; ++line) {
        int64_t lineStart = line * g.itemsPerLine;
        int64_t first = lineStart + firstPlace;
        int64_t last = lineStart + std::min(lastPlace + 1, g.itemCount - lineStart);
        for (int64_t item = first; item < last; ++item) {
            Rect frame = frameOfItem(item, g);
            // Indices come from floored positions, so a rectangle edge in a spacing gap may name
            // an item it misses; each frame is checked.
            if (frame.intersects(rect))
                result.push_back({ IndexPath::forItem(item), frame });
        }
    }
    return result;
}

std::optional<CollectionViewLayoutAttributes> CollectionViewFlowLayout::layoutAttributesForItemAtIndexPath(const IndexPath& indexPath) const
{
    const auto& g = geometry();
    if (indexPath.section != 0 || indexPath.item < 0 || indexPath.item >= g.itemCount)
        return std::nullopt;
    return CollectionViewLayoutAttributes { indexPath, frameOfItem(indexPath.item, g) };
}

}
