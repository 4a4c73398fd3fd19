/*
 * Drives a one-section collection view. The item count is cached from the data source. A layout
 * pass prepares the layout, sets the content size and brings the on-screen cells in line with the
 * layout's attributes for the visible bounds. Scrolling re-runs that pass through the Forwarder,
 * which is installed as the scroll view's own delegate. Cells that leave go to per-identifier
 * reuse pools, which dequeueReusableCell draws from. The data source and delegate may call
 * reloadData from inside a pass, so each reload bumps a generation counter, and a pass that sees
 * it change stops at once and leaves the new state to the next pass.
 */
#include "platform/ui/CollectionView.h"

#include "platform/core/Log.h"
#include "platform/core/ThreadCheck.h"

#include <algorithm>

namespace platform::ui {

namespace {

void logError(const std::string& message) { core::writeLog(core::LogLevel::Error, "CollectionView: " + message); }
void warn(const std::string& message) { core::writeLog(core::LogLevel::Warning, "CollectionView: " + message); }

std::string describe(const IndexPath& path)
{
    return "{section " + std::to_string(path.section) + ", item " + std::to_string(path.item) + "}";
}

}

// The scroll view's delegate: lays the collection view out at each change of offset, then
// passes every call on to the collection view's delegate.
class CollectionView::Forwarder final : public ScrollViewDelegate {
public:
    void scrollViewDidScroll(ScrollView& view) override
    {
        // The cast holds because setUp installs each Forwarder only on its own collection view,
        // and m_forwarder is private.
        auto& collectionView = static_cast<CollectionView&>(view);
        // A scroll made by the data source during a layout pass is picked up by the next pass.
        if (!collectionView.m_inLayoutPass)
            collectionView.layoutIfNeeded();
        if (auto delegate = collectionView.delegate())
            delegate->scrollViewDidScroll(view);
    }
    void scrollViewDidZoom(ScrollView& view) override
    {
        if (auto delegate = of(view))
            delegate->scrollViewDidZoom(view);
    }
    void scrollViewWillBeginDragging(ScrollView& view) override
    {
        if (auto delegate = of(view))
            delegate->scrollViewWillBeginDragging(view);
    }
    void scrollViewDidEndDragging(ScrollView& view, bool willDecelerate) override
    {
        if (auto delegate = of(view))
            delegate->scrollViewDidEndDragging(view, willDecelerate);
    }
    void scrollViewDidEndDecelerating(ScrollView& view) override
    {
        if (auto delegate = of(view))
            delegate->scrollViewDidEndDecelerating(view);
    }
    void scrollViewDidEndScrollingAnimation(ScrollView& view) override
    {
        if (auto delegate = of(view))
            delegate->scrollViewDidEndScrollingAnimation(view);
    }
    void scrollViewWillBeginZooming(ScrollView& view, View* zooming) override
    {
        if (auto delegate = of(view))
            delegate->scrollViewWillBeginZooming(view, zooming);
    }
    void scrollViewDidEndZooming(ScrollView& view, View* zooming, double scale) override
    {
        if (auto delegate = of(view))
            delegate->scrollViewDidEndZooming(view, zooming, scale);
    }
    std::shared_ptr<View> viewForZoomingInScrollView(ScrollView& view) override
    {
        auto delegate = of(view);
        return delegate ? delegate->viewForZoomingInScrollView(view) : nullptr;
    }

private:
    static std::shared_ptr<CollectionViewDelegate> of(ScrollView& view) { return static_cast<CollectionView&>(view).delegate(); }
};

CollectionView::CollectionView(std::shared_ptr<CollectionViewLayout> layout)
{
    setUp(std::move(layout));
}

CollectionView::CollectionView(Rect frame, std::shared_ptr<CollectionViewLayout> layout)
    : ScrollView(frame)
{
    setUp(std::move(layout));
}

CollectionView::~CollectionView()
{
    // The layout is shared and may outlive this view, so its back pointer is cleared, but only if
    // it still names this view.
    if (m_layout && m_layout->m_collectionView == this)
        m_layout->m_collectionView = nullptr;
}

void CollectionView::setUp(std::shared_ptr<CollectionViewLayout> layout)
{
    m_forwarder = std::make_shared<Forwarder>();
    ScrollView::setDelegate(m_forwarder);
    // A layout that already serves another collection view is not shared; a fresh flow layout
    // takes its place.
    if (!layout || layout->collectionView())
        layout = std::make_shared<CollectionViewFlowLayout>();
    attachLayout(std::move(layout));
}

void CollectionView::attachLayout(std::shared_ptr<CollectionViewLayout> layout)
{
    if (m_layout && m_layout->m_collectionView == this)
        m_layout->m_collectionView = nullptr;
    m_layout = std::move(layout);
    m_layout->m_collectionView = this;
    // Marks the new layout for preparation so that the next updateLayout runs its prepare step,
    // even if it was prepared before.
    m_layout->m_needsPrepare = true;
    setNeedsLayout();
}

void CollectionView::setCollectionViewLayout(std::shared_ptr<CollectionViewLayout> layout)
{
    NV_ASSERT_MAIN_THREAD();
    if (!layout) {
        warn("refusing a null layout");
        return;
    }
    if (layout == m_layout)
        return;
    if (layout->collectionView()) {
        warn("refusing a layout that serves another collection view");
        return;
    }
    attachLayout(std::move(layout));
}

void CollectionView::setDataSource(std::weak_ptr<CollectionViewDataSource> dataSource)
{
    m_dataSource = std::move(dataSource);
    // Only marks the count stale; the cells on screen stay until the next layout pass brings them
    // in line with the new source.
    m_itemCountLoaded = false;
    m_layout->invalidateLayout();
    setNeedsLayout();
}

// --- Cells

void CollectionView::registerCellClass(const std::string& reuseIdentifier, CellFactory factory)
{
    NV_ASSERT_MAIN_THREAD();
    if (!factory) {
        warn("refusing an empty cell factory for reuse identifier \"" + reuseIdentifier + "\"");
        return;
    }
    m_factories[reuseIdentifier] = std::move(factory);
}

std::shared_ptr<CollectionViewCell> CollectionView::dequeueReusableCell(const std::string& reuseIdentifier, const IndexPath& indexPath)
{
    NV_ASSERT_MAIN_THREAD();
    auto factory = m_factories.find(reuseIdentifier);
    if (factory == m_factories.end()) {
        logError("could not dequeue a cell with reuse identifier \"" + reuseIdentifier + "\": no cell class is registered for it");
        return nullptr;
    }
    // Brings the layout up to date first, so the frame comes from the current count. An item the
    // layout has no attributes for gets a default Rect.
    updateLayout();
    Rect frame;
    if (auto attributes = m_layout->layoutAttributesForItemAtIndexPath(indexPath))
        frame = attributes->frame;

    // Pooled cells are handed out last-in first-out. A reused cell keeps the reuse identifier and
    // construction it got when it was first made.
    auto& pool = m_reusePool[reuseIdentifier];
    if (!pool.empty()) {
        auto cell = std::move(pool.back());
        pool.pop_back();
        cell->prepareForReuse();
        cell->setFrame(frame);
        return cell;
    }
    // Copy: the factory may register cells itself.
    auto make = factory->second;
    auto cell = make(frame);
    if (!cell) {
        logError("the cell factory for reuse identifier \"" + reuseIdentifier + "\" made no cell");
        return nullptr;
    }
    cell->m_reuseIdentifier = reuseIdentifier;
    cell->finishConstruction();
    return cell;
}

void CollectionView::recycle(std::shared_ptr<CollectionViewCell> cell, int64_t item)
{
    cell->removeFromSuperview();
    // Cells with an empty reuse identifier, such as ones the data source built without dequeueing,
    // are only removed and never pooled.
    if (!cell->reuseIdentifier().empty())
        m_reusePool[cell->reuseIdentifier()].push_back(cell);
    if (auto delegate = this->delegate())
        delegate->collectionViewDidEndDisplayingCell(*this, *cell, IndexPath::forItem(item));
}

void CollectionView::forgetPooled(const CollectionViewCell& cell)
{
    auto pool = m_reusePool.find(cell.reuseIdentifier());
    if (pool == m_reusePool.end())
        return;
    // A data source may return a cell it kept after it was recycled. Dropping the cell from the
    // pool stops a later dequeue from handing the same cell out a second time.
    std::erase_if(pool->second, [&](auto& pooled) { return pooled.get() == &cell; });
}

// --- Data

void CollectionView::loadItemCount()
{
    // The flag is set before the data source is asked, so a call back into numberOfItemsInSection
    // during the query does not recurse. Without a data source the count stays 0.
    m_itemCountLoaded = true;
    m_itemCount = 0;
    auto dataSource = this->dataSource();
    if (!dataSource)
        return;
    int64_t count = dataSource->numberOfItemsInSection(*this, 0);
    if (count < 0) {
        logError("the data source gave a negative item count (" + std::to_string(count) + "); using 0");
        count = 0;
    }
    m_itemCount = count;
}

void CollectionView::reloadData()
{
    NV_ASSERT_MAIN_THREAD();
    // Holds this view alive while the delegate hears of each recycled cell, since the delegate may
    // release it. The result is null if no shared_ptr owns the view.
    auto self = weak_from_this().lock();
    ++m_reloadGeneration;
    loadItemCount();
    // The map is emptied before any delegate call. A nested reload then finds nothing left to
    // recycle, and indexPathForCell finds none of these cells.
    auto visible = std::exchange(m_visibleCells, {});
    for (auto& [item, cell] : visible)
        recycle(cell, item);
    m_layout->invalidateLayout();
    setNeedsLayout();
}

int64_t CollectionView::numberOfItemsInSection(int64_t section)
{
    if (section != 0)
        return 0;
    if (!m_itemCountLoaded)
        loadItemCount();
    return m_itemCount;
}

bool CollectionView::isValid(const IndexPath& indexPath)
{
    // The call may load the count. For example, with 5 items, item 5 and item -1 are both invalid.
    return indexPath.section == 0 && indexPath.item >= 0 && indexPath.item < numberOfItemsInSection(0);
}

// --- Layout

void CollectionView::updateLayout()
{
    if (!m_itemCountLoaded)
        loadItemCount();
    m_layout->prepareIfNeeded();
    setContentSize(m_layout->collectionViewContentSize());
}

void CollectionView::didChangeSize(Size oldSize)
{
    ScrollView::didChangeSize(oldSize);
    // A new size can change where items go, so the layout is prepared again at the next pass.
    m_layout->invalidateLayout();
}

void CollectionView::layoutSubviews()
{
    ScrollView::layoutSubviews();
    // A layout request made during a pass, for example by setContentSize or a scroll, is not
    // nested; the running pass already covers it.
    if (m_inLayoutPass)
        return;
    // The data source may let go of this view while it is asked for cells.
    auto self = weak_from_this().lock();
    m_inLayoutPass = true;
    updateLayout();
    updateVisibleCells();
    m_inLayoutPass = false;
}

void CollectionView::updateVisibleCells()
{
    Rect visible = bounds();
    std::map<int64_t, Rect> wanted;
    for (auto& attributes : m_layout->layoutAttributesForElementsInRect(visible)) {
        auto& path = attributes.indexPath;
        // Drops attributes the layout gives for items past the cached count or outside the visible
        // rect. For example, with 10 items an attribute for item 12 is ignored.
        if (path.section == 0 && path.item >= 0 && path.item < m_itemCount && attributes.frame.intersects(visible))
            wanted.emplace(path.item, attributes.frame);
    }

    // Recycle first, so that the new items can reuse the cells that left. The delegate
    // hears of each after the map is settled: it may reload.
    std::vector<std::pair<int64_t, std::shared_ptr<CollectionViewCell>>> leaving;
    std::erase_if(m_visibleCells, [&](auto& entry) {
        if (wanted.contains(entry.first))
            return false;
        leaving.emplace_back(entry.first, std::move(entry.second));
        return true;
    });
    // A snapshot taken after the map is settled; every callback below may reload, and a changed
    // value ends the pass.
    uint64_t generation = m_reloadGeneration;
    for (auto& [item, cell] : leaving)
        recycle(std::move(cell), item);
    // A reload during recycling has already dropped the remaining cells and asked for a new pass.
    if (generation != m_reloadGeneration)
        return;

    for (auto& [item, frame] : wanted) {
        // An item still on screen keeps its cell; only its frame follows the layout.
        if (auto existing = m_visibleCells.find(item); existing != m_visibleCells.end()) {
            existing->second->setFrame(frame);
            continue;
        }
        auto dataSource = this->dataSource();
        // With no data source, the items in view that have no cell stay empty.
        if (!dataSource)
            return;
        auto path = IndexPath::forItem(item);
        auto cell = dataSource->cellForItemAt(*this, path);
        // A reload by the data source starts over at the next pass (it asked for one).
        if (generation != m_reloadGeneration)
            return;
        if (!cell) {
            logError("the data source gave no cell for item " + describe(path));
            continue;
        }
        // One cell cannot stand for two items; the second item is skipped and stays empty until a
        // later pass.
        if (indexPathForCell(*cell)) {
            logError("the data source gave a cell already on screen for item " + describe(path));
            continue;
        }
        forgetPooled(*cell);
        cell->setFrame(frame);
        // The cell enters the map before the delegate hears of it, so the delegate can look up its
        // index path. It is added as a subview only afterwards.
        m_visibleCells[item] = cell;
        if (auto delegate = this->delegate())
            delegate->collectionViewWillDisplayCell(*this, *cell, path);
        // A reload by the delegate has recycled the cell already.
        if (generation != m_reloadGeneration)
            return;
        addSubview(cell);
    }
}

// --- Queries

std::vector<std::shared_ptr<CollectionViewCell>> CollectionView::visibleCells() const
{
    std::vector<std::shared_ptr<CollectionViewCell>> cells;
    cells.reserve(m_visibleCells.size());
    for (auto& [item, cell] : m_visibleCells)
        cells.push_back(cell);
    return cells;
}

std::vector<IndexPath> CollectionView::indexPathsForVisibleItems() const
{
    std::vector<IndexPath> paths;
    paths.reserve(m_visibleCells.size());
    for (auto& [item, cell] : m_visibleCells)
        paths.push_back(IndexPath::forItem(item));
    return paths;
}

std::optional<IndexPath> CollectionView::indexPathForCell(const CollectionViewCell& cell) const
{
    // A linear scan over the visible cells, so only cells on screen are found.
    for (auto& [item, visible] : m_visibleCells) {
        if (visible.get() == &cell)
            return IndexPath::forItem(item);
    }
    return std::nullopt;
}

std::shared_ptr<CollectionViewCell> CollectionView::cellForItemAtIndexPath(const IndexPath& indexPath) const
{
    if (indexPath.section != 0)
        return nullptr;
    auto it = m_visibleCells.find(indexPath.item);
    return it == m_visibleCells.end() ? nullptr : it->second;
}

std::optional<IndexPath> CollectionView::indexPathForItemAtPoint(Point point)
{
    updateLayout();
    // Asks the layout for a 1 by 1 rect centred on the point, then keeps only an item whose frame
    // really contains the point and whose index path is valid.
    for (auto& attributes : m_layout->layoutAttributesForElementsInRect({ point.x - 0.5, point.y - 0.5, 1, 1 })) {
        if (attributes.frame.contains(point) && isValid(attributes.indexPath))
            return attributes.indexPath;
    }
    return std::nullopt;
}

void CollectionView::scrollToItemAtIndexPath(const IndexPath& indexPath, ScrollPosition position, bool animated)
{
    NV_ASSERT_MAIN_THREAD();
    if (!isValid(indexPath)) {
        logError("attempt to scroll to invalid index path " + describe(indexPath) + " (" + std::to_string(numberOfItemsInSection(0)) + " items in section 0)");
        return;
    }
    updateLayout();
    auto attributes = m_layout->layoutAttributesForItemAtIndexPath(indexPath);
    if (!attributes)
        return;
    Rect frame = attributes->frame;
    Size visible = bounds().size();
    Point offset = contentOffset();
    // The first matching horizontal flag wins, and with none the x offset stays. For example, with
    // a frame at x 300, width 100 and a visible width of 320, CenteredHorizontally gives 350 - 160
    // = 190.
    if (hasFlag(position, ScrollPosition::Left))
        offset.x = frame.minX();
    else if (hasFlag(position, ScrollPosition::CenteredHorizontally))
        offset.x = frame.center().x - visible.width / 2;
    else if (hasFlag(position, ScrollPosition::Right))
        offset.x = frame.maxX() - visible.width;
    if (hasFlag(position, ScrollPosition::Top))
        offset.y = frame.minY();
    else if (hasFlag(position, ScrollPosition::CenteredVertically))
        offset.y = frame.center().y - visible.height / 2;
    else if (hasFlag(position, ScrollPosition::Bottom))
        offset.y = frame.maxY() - visible.height;
    Point maximum = maximumContentOffset();
    // Keeps the item within the content's edges. For example, a last item asking for x 600 when
    // the maximum is 500 scrolls only to 500.
    offset = { std::clamp(offset.x, 0.0, maximum.x), std::clamp(offset.y, 0.0, maximum.y) };
    setContentOffset(offset, animated);
}

}
