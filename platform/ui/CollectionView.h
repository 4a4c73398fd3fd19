#pragma once

// A scroll view that shows a list of items, one cell per item in view. A layout object
// places the items (CollectionViewLayout.h); a data source gives the item count and a
// configured cell per item; cells that leave the visible area go to a reuse pool, from
// which dequeueReusableCell() hands them out again. One section.
//
// The item count is read from the data source at reloadData() (or at the first layout
// pass) and kept until the next reload. A layout pass (layoutSubviews) prepares the layout
// if needed, sets the content size from it, recycles the cells of items no longer in the
// visible bounds and asks the data source for a cell for each item newly in them. Every
// change of the content offset lays the view out before the delegate hears of it, so a
// delegate's scrollViewDidScroll and scrollViewDidEndDecelerating see the cells of the new
// position.
//
// The scroll view's delegate calls reach the collection view's delegate. Set it with
// CollectionView::setDelegate: the scroll view's own delegate slot is the collection
// view's (replacing it through ScrollView::setDelegate stops the cells from following the
// scroll position). Data source and delegate are held weakly. Main thread only.
//
// Misuse never throws, as the platform would: an unknown reuse identifier, an invalid
// index path or a data source that gives no cell is logged as an error and skipped.

#include "platform/ui/CollectionViewCell.h"
#include "platform/ui/CollectionViewFlowLayout.h"
#include "platform/ui/IndexPath.h"
#include "platform/ui/ScrollView.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::ui {

class CollectionView;

class CollectionViewDataSource {
public:
    virtual ~CollectionViewDataSource() = default;

    virtual int64_t numberOfItemsInSection(CollectionView&, int64_t section) = 0;
    // Normally a cell from dequeueReusableCell(), configured for the item.
    virtual std::shared_ptr<CollectionViewCell> cellForItemAt(CollectionView&, const IndexPath&) = 0;
};

// Every method is optional.
class CollectionViewDelegate : public ScrollViewDelegate {
public:
    // The cell has its frame and is about to be added to the collection view.
    virtual void collectionViewWillDisplayCell(CollectionView&, CollectionViewCell&, const IndexPath&) { }
    // The cell has left the collection view (scrolled out of view, or dropped by a reload).
    virtual void collectionViewDidEndDisplayingCell(CollectionView&, CollectionViewCell&, const IndexPath&) { }
};

// Where scrollToItemAtIndexPath puts the item; a horizontal and a vertical one combine.
enum class ScrollPosition : unsigned {
    None = 0,
    Top = 1 << 0,
    CenteredVertically = 1 << 1,
    Bottom = 1 << 2,
    Left = 1 << 3,
    CenteredHorizontally = 1 << 4,
    Right = 1 << 5,
};
constexpr ScrollPosition operator|(ScrollPosition a, ScrollPosition b) { return ScrollPosition(unsigned(a) | unsigned(b)); }
constexpr bool hasFlag(ScrollPosition set, ScrollPosition flag) { return (unsigned(set) & unsigned(flag)) != 0; }

class CollectionView : public ScrollView {
public:
    // Makes a cell for a registered reuse identifier, given the item's frame.
    using CellFactory = std::function<std::shared_ptr<CollectionViewCell>(Rect frame)>;

    // A null layout is replaced by a default flow layout.
    explicit CollectionView(std::shared_ptr<CollectionViewLayout> = nullptr);
    CollectionView(Rect frame, std::shared_ptr<CollectionViewLayout>);
    ~CollectionView() override;

    const std::shared_ptr<CollectionViewLayout>& collectionViewLayout() const { return m_layout; }
    // Refused (with a warning) for a null layout or one that serves another collection view.
    void setCollectionViewLayout(std::shared_ptr<CollectionViewLayout>);

    std::shared_ptr<CollectionViewDataSource> dataSource() const { return m_dataSource.lock(); }
    // The items are read again at the next layout pass.
    void setDataSource(std::weak_ptr<CollectionViewDataSource>);
    std::shared_ptr<CollectionViewDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<CollectionViewDelegate> delegate) { m_delegate = std::move(delegate); }

    // Registering an identifier again replaces its factory; cells already made stay.
    void registerCellClass(const std::string& reuseIdentifier, CellFactory);
    template<typename Cell>
    void registerCellClass(const std::string& reuseIdentifier)
    {
        registerCellClass(reuseIdentifier, [](Rect frame) { return CollectionViewCell::make<Cell>(frame); });
    }
    // A pooled cell with that identifier (after its prepareForReuse()), else a new one from
    // the factory with the item's frame. Null, with an error logged, for an identifier
    // never registered.
    std::shared_ptr<CollectionViewCell> dequeueReusableCell(const std::string& reuseIdentifier, const IndexPath&);

    // Reads the item count now; the visible cells go to the reuse pool and the items in
    // view get cells again at the next layout pass.
    void reloadData();
    int64_t numberOfSections() const { return 1; }
    // The count read at the last reload (read now if there was none); 0 for other sections.
    int64_t numberOfItemsInSection(int64_t section);

    // In item order.
    std::vector<std::shared_ptr<CollectionViewCell>> visibleCells() const;
    std::vector<IndexPath> indexPathsForVisibleItems() const;
    // Only for cells on screen.
    std::optional<IndexPath> indexPathForCell(const CollectionViewCell&) const;
    std::shared_ptr<CollectionViewCell> cellForItemAtIndexPath(const IndexPath&) const;
    // The item whose frame contains the point (content coordinates), from the layout.
    std::optional<IndexPath> indexPathForItemAtPoint(Point);

    // Scrolls the item to the position, within the content's edges. An invalid index path
    // logs an error and changes nothing.
    void scrollToItemAtIndexPath(const IndexPath&, ScrollPosition, bool animated);

protected:
    void layoutSubviews() override;
    void didChangeSize(Size oldSize) override;

private:
    class Forwarder;

    void setUp(std::shared_ptr<CollectionViewLayout>);
    void attachLayout(std::shared_ptr<CollectionViewLayout>);
    void loadItemCount();
    // Prepares the layout if needed and takes its content size.
    void updateLayout();
    void updateVisibleCells();
    void recycle(std::shared_ptr<CollectionViewCell>, int64_t item);
    void forgetPooled(const CollectionViewCell&);
    bool isValid(const IndexPath&);

    std::shared_ptr<CollectionViewLayout> m_layout;
    std::shared_ptr<Forwarder> m_forwarder;
    std::weak_ptr<CollectionViewDataSource> m_dataSource;
    std::weak_ptr<CollectionViewDelegate> m_delegate;
    std::unordered_map<std::string, CellFactory> m_factories;
    std::unordered_map<std::string, std::vector<std::shared_ptr<CollectionViewCell>>> m_reusePool;
    // By item: the cells on screen.
    std::map<int64_t, std::shared_ptr<CollectionViewCell>> m_visibleCells;
    int64_t m_itemCount { 0 };
    bool m_itemCountLoaded { false };
    // Counts reloads, so that a layout pass notices one made by its data source.
    uint64_t m_reloadGeneration { 0 };
    bool m_inLayoutPass { false };
};

}
