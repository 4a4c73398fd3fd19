#pragma once

// Places a collection view's items. The collection view asks its layout for the content
// size and for the frames of the items in its visible rectangle at each layout pass.
//
// Preparation: prepareLayout() runs at the collection view's first layout pass, then at
// the first pass after invalidateLayout(). The collection view invalidates its layout on
// reloadData(), on a new layout and when its bounds size changes; scrolling (a change of
// the bounds origin) does not. A layout serves one collection view. Main thread only.

#include "platform/ui/Geometry.h"
#include "platform/ui/IndexPath.h"

#include <optional>
#include <vector>

namespace platform::ui {

class CollectionView;

struct CollectionViewLayoutAttributes {
    IndexPath indexPath;
    // In the collection view's content (bounds) coordinates.
    Rect frame;
};

class CollectionViewLayout {
public:
    CollectionViewLayout() = default;
    virtual ~CollectionViewLayout();
    CollectionViewLayout(const CollectionViewLayout&) = delete;
    CollectionViewLayout& operator=(const CollectionViewLayout&) = delete;

    // Null until the layout is given to a collection view, and after that view is gone.
    CollectionView* collectionView() const { return m_collectionView; }

    // Computes what the queries below need. An override calls the base first.
    virtual void prepareLayout() { }
    // Asks for preparation at the collection view's next layout pass. Called while the
    // layout prepares (a subclass setting a property in prepareLayout), it only marks
    // what the preparation computed as stale.
    virtual void invalidateLayout();
    bool needsPrepare() const { return m_needsPrepare; }
    bool isPreparing() const { return m_preparing; }

    virtual Size collectionViewContentSize() const = 0;
    // Every item whose frame shares an area with `rect`, in item order.
    virtual std::vector<CollectionViewLayoutAttributes> layoutAttributesForElementsInRect(Rect) const = 0;
    virtual std::optional<CollectionViewLayoutAttributes> layoutAttributesForItemAtIndexPath(const IndexPath&) const = 0;

private:
    friend class CollectionView;

    void prepareIfNeeded();

    CollectionView* m_collectionView { nullptr };
    bool m_needsPrepare { true };
    bool m_preparing { false };
};

}
