#pragma once

// Items of one size in lines. Scrolling vertically, items fill rows from left to right and
// rows follow downwards; scrolling horizontally, items fill columns from top to bottom and
// columns follow to the right. Items in a line sit minimumInteritemSpacing apart from its
// start, lines sit minimumLineSpacing apart. Across the scrolling axis the content is as
// large as the collection view (or as the widest line, if larger).
//
// The frames are computed lazily from the current values, at the first query after a
// preparation or a change: a subclass may change the item size in prepareLayout() after
// calling the base, and the queries see the new size in the same layout pass. An item
// size that is not positive in both directions places no item (a collection view without
// a size yet).

#include "platform/ui/CollectionViewLayout.h"

namespace platform::ui {

enum class ScrollDirection { Vertical, Horizontal };

class CollectionViewFlowLayout : public CollectionViewLayout {
public:
    ScrollDirection scrollDirection() const { return m_scrollDirection; }
    void setScrollDirection(ScrollDirection);
    Size itemSize() const { return m_itemSize; }
    void setItemSize(Size);
    double minimumLineSpacing() const { return m_minimumLineSpacing; }
    void setMinimumLineSpacing(double);
    double minimumInteritemSpacing() const { return m_minimumInteritemSpacing; }
    void setMinimumInteritemSpacing(double);

    void prepareLayout() override;
    void invalidateLayout() override;
    Size collectionViewContentSize() const override;
    std::vector<CollectionViewLayoutAttributes> layoutAttributesForElementsInRect(Rect) const override;
    std::optional<CollectionViewLayoutAttributes> layoutAttributesForItemAtIndexPath(const IndexPath&) const override;

private:
    struct Geometry {
        int64_t itemCount { 0 };
        int64_t itemsPerLine { 1 };
        int64_t lineCount { 0 };
        // Along the scrolling axis: an item's length and the distance between line starts.
        double itemLength { 0 };
        double lineStride { 0 };
        // Across it.
        double itemBreadth { 0 };
        double itemStride { 0 };
        Size contentSize;
    };

    const Geometry& geometry() const;
    Rect frameOfItem(int64_t item, const Geometry&) const;
    void changed();

    ScrollDirection m_scrollDirection { ScrollDirection::Vertical };
    Size m_itemSize { 50, 50 };
    double m_minimumLineSpacing { 10 };
    double m_minimumInteritemSpacing { 10 };
    mutable std::optional<Geometry> m_geometry;
};

}
