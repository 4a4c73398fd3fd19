/*
 * Shows a publication's pages in a horizontally paging collection view, one item per screen, and
 * reports what is shown to a weakly held delegate. The controller is the list's data source and
 * delegate. Cells get their pages from the grouping functions, which decide between single-page
 * and dual-page items, and they forward taps and visible areas. The active page is the one piece
 * of position state: selectPage, scrolling and reloads set or read it. performPageReporting gates
 * every report on the view having appeared and not disappeared. Background and foreground
 * notifications, together with the appearance callbacks, decide which size changes reload the
 * list.
 */
#include "reader/NVRavorezIvidadViewController.h"

#include "platform/core/NotificationCenter.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/Application.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/TransitionCoordinator.h"
#include "reader/NVReplicaPageCollectionViewCell.h"
#include "reader/PageGrouping.h"

#include <algorithm>

namespace nv {

using platform::core::Value;
using platform::graphics::Rect;
using platform::graphics::Size;
using platform::ui::CollectionView;
using platform::ui::IndexPath;

namespace {

// Shared by every controller in the process: viewDidLayoutSubviews reloads only when the layout's
// content size differs from the last one any controller saw; resetLastContentSizeForTesting clears
// it.
Size s_lastContentSize;

// Two absent ids count as the same page, and one absent with one present as different; present ids
// compare through numericEquals.
bool samePageId(const std::optional<Value>& a, const std::optional<Value>& b)
{
    if (!a || !b)
        return !a && !b;
    return a->numericEquals(*b);
}

// A path the cell was set up with that the new page no longer has, or has another one.
bool pathChanged(const std::optional<std::string>& shown, const std::optional<std::string>& now)
{
    // Example: shown "a.pdf" with now absent or "b.pdf" is a change; shown absent with now "a.pdf"
    // is not, and that case is left to isReplicaPageNotDisplayedInCell.
    return shown && shown != now;
}

bool containsPageId(const std::vector<Value>& ids, const std::optional<Value>& id)
{
    // An absent id is looked up as a default Value rather than skipped.
    Value wanted = id ? *id : Value();
    return std::any_of(ids.begin(), ids.end(), [&](const Value& other) { return other.numericEquals(wanted); });
}

}

NVReplicaCollectionViewLayout::NVReplicaCollectionViewLayout()
{
    // Horizontal scrolling with zero spacing, together with prepareLayout sizing each item to the
    // list's bounds, makes each item exactly one paging step wide.
    setScrollDirection(platform::ui::ScrollDirection::Horizontal);
    setMinimumLineSpacing(0);
    setMinimumInteritemSpacing(0);
}

void NVReplicaCollectionViewLayout::prepareLayout()
{
    CollectionViewFlowLayout::prepareLayout();
    // Read again on each layout pass, so items follow the list's size after rotation or resizing.
    if (auto view = collectionView())
        setItemSize(view->bounds().size());
}

std::shared_ptr<NVRavorezIvidadView> NVRavorezIvidadView::create()
{
    auto root = std::make_shared<NVRavorezIvidadView>();
    root->setBackgroundColor(platform::ui::Color::clear());
    auto layout = std::make_shared<NVReplicaCollectionViewLayout>();
    // Starts with an empty frame; the constraints below size it to fill the root view.
    auto list = std::make_shared<CollectionView>(Rect { }, layout);
    list->setTranslatesAutoresizingMaskIntoConstraints(false);
    // Cells dequeued under this identifier come from this factory; cellForItemAt casts them back
    // to NVReplicaPageCollectionViewCell.
    list->registerCellClass(NVReplicaPageCollectionViewCell::reuseIdentifier,
        [](Rect frame) { return platform::ui::CollectionViewCell::make<NVReplicaPageCollectionViewCell>(frame); });
    list->setPagingEnabled(true);
    list->setShowsHorizontalScrollIndicator(false);
    list->setShowsVerticalScrollIndicator(false);
    list->setBackgroundColor(platform::ui::Color::clear());
    root->addSubview(list);
    platform::ui::LayoutConstraint::activate({
        list->topAnchor().equalTo(root->topAnchor()),
        list->bottomAnchor().equalTo(root->bottomAnchor()),
        list->leftAnchor().equalTo(root->leftAnchor()),
        list->rightAnchor().equalTo(root->rightAnchor()),
    });
    root->m_collectionView = std::move(list);
    return root;
}

std::shared_ptr<NVRavorezIvidadViewController> NVRavorezIvidadViewController::initWithPublication(
    std::shared_ptr<const NVPublication> publication, std::weak_ptr<NVRavorezIvidadDelegate> delegate)
{
    return std::make_shared<NVRavorezIvidadViewController>(std::move(publication), std::move(delegate));
}

NVRavorezIvidadViewController::NVRavorezIvidadViewController(std::shared_ptr<const NVPublication> publication,
    std::weak_ptr<NVRavorezIvidadDelegate> delegate)
    : m_publication(std::move(publication))
    , m_delegate(std::move(delegate))
{
}

NVRavorezIvidadViewController::~NVRavorezIvidadViewController()
{
    // Reported only if the delegate still exists; it is held weakly, so the controller never keeps
    // it alive.
    if (auto delegate = m_delegate.lock())
        delegate->shouldResetSavedDataForAnalytics();
    auto& center = platform::core::NotificationCenter::defaultCenter();
    // These are the observers added in viewDidLoad; their closures hold the controller only
    // weakly.
    center.removeObserver(m_foregroundObserver);
    center.removeObserver(m_backgroundObserver);
}

Size NVRavorezIvidadViewController::lastContentSize()
{
    return s_lastContentSize;
}

void NVRavorezIvidadViewController::resetLastContentSizeForTesting()
{
    s_lastContentSize = { };
}

std::shared_ptr<CollectionView> NVRavorezIvidadViewController::collectionView()
{
    return std::static_pointer_cast<NVRavorezIvidadView>(view())->collectionView();
}

void NVRavorezIvidadViewController::loadView()
{
    NV_ASSERT_MAIN_THREAD();
    setView(NVRavorezIvidadView::create());
}

void NVRavorezIvidadViewController::viewDidLoad()
{
    NV_ASSERT_MAIN_THREAD();
    ViewController::viewDidLoad();
    // Both observers and the list are given weak references; an observer that fires after the
    // controller is gone does nothing.
    auto weakThis = std::weak_ptr(std::static_pointer_cast<NVRavorezIvidadViewController>(shared_from_this()));
    auto& center = platform::core::NotificationCenter::defaultCenter();
    m_foregroundObserver = center.addObserver(platform::ui::ApplicationWillEnterForegroundNotification, nullptr, [weakThis](const auto&) {
        if (auto self = weakThis.lock())
            self->appWillEnterForeground();
    });
    m_backgroundObserver = center.addObserver(platform::ui::ApplicationDidEnterBackgroundNotification, nullptr, [weakThis](const auto&) {
        if (auto self = weakThis.lock())
            self->appDidEnterBackground();
    });
    auto list = std::static_pointer_cast<NVRavorezIvidadView>(view())->collectionView();
    list->setDelegate(weakThis);
    list->setDataSource(weakThis);
}

// Grouping.

int64_t NVRavorezIvidadViewController::pageCount() const
{
    return m_publication ? m_publication->pageCount() : 0;
}

// Clamped to the pages; with no pages yet the requested page is kept, so that a
// publication arriving later still opens at it.
int64_t NVRavorezIvidadViewController::pageWithinPublication(int64_t page) const
{
    // Example: with 10 pages, a request for page 25 goes through clampedPageIndex; with 0 pages,
    // 25 is kept as it is.
    int64_t count = pageCount();
    return count > 0 ? clampedPageIndex(page, count) : page;
}

// The active page is kept as it was set (a new publication does not change it), so every
// reader of it clamps it to the pages there are now.
int64_t NVRavorezIvidadViewController::effectiveActivePage() const
{
    return clampedPageIndex(m_activePage, pageCount());
}

bool NVRavorezIvidadViewController::shouldDisplayInDualPageMode() const
{
    return nv::shouldDisplayInDualPageMode(m_isDualPageModeAllowed);
}

PageList NVRavorezIvidadViewController::replicaPagesForCollectionViewItem(int64_t item) const
{
    PageList pages;
    if (!m_publication || !m_publication->replicaPages())
        return pages;
    auto& all = *m_publication->replicaPages();
    // Indices outside the page list are skipped rather than read, so the result can be shorter
    // than the grouping asked for.
    for (int64_t index : nv::replicaPagesForCollectionViewItem(item, pageCount(), shouldDisplayInDualPageMode())) {
        if (index >= 0 && index < int64_t(all.size()))
            pages.push_back(all[size_t(index)]);
    }
    return pages;
}

int64_t NVRavorezIvidadViewController::collectionViewItemForReplicaPageIndex(int64_t pageIndex) const
{
    return nv::collectionViewItemForReplicaPageIndex(pageIndex, shouldDisplayInDualPageMode());
}

int64_t NVRavorezIvidadViewController::mainReplicaPageIndexForCollectionViewItem(int64_t item) const
{
    return nv::mainReplicaPageIndexForCollectionViewItem(item, pageCount(), shouldDisplayInDualPageMode());
}

int64_t NVRavorezIvidadViewController::getVisibleItem()
{
    auto list = collectionView();
    // Derived from the horizontal scroll offset and the list's width, so it reflects where the
    // list is, not m_activePage.
    return visibleItem(list->contentOffset().x, list->frame().width);
}

void NVRavorezIvidadViewController::updateActivePageToVisibleItem()
{
    // Runs once user scrolling settles and overrides any page set earlier by selectPage.
    m_activePage = activePageForVisibleItem(getVisibleItem(), pageCount(), shouldDisplayInDualPageMode());
}

// Properties.

void NVRavorezIvidadViewController::setPublication(std::shared_ptr<const NVPublication> publication)
{
    NV_ASSERT_MAIN_THREAD();
    m_publication = std::move(publication);
    // May keep the current cells when they already show the new publication's pages.
    reloadPagesIfNeededForNewPublication();
}

void NVRavorezIvidadViewController::setDualPageModeAllowed(bool allowed)
{
    NV_ASSERT_MAIN_THREAD();
    m_isDualPageModeAllowed = allowed;
    // Changing the mode regroups pages into items, so the list reloads and the new item is
    // reported.
    reloadCollectionViewReportPagesChanged(true);
}

void NVRavorezIvidadViewController::setShowDebugOutlines(bool show)
{
    NV_ASSERT_MAIN_THREAD();
    m_isShowDebugOutlinesEnabled = show;
    // Outlines change only how cells draw, so the pages are not reported again.
    reloadCollectionViewReportPagesChanged(false);
}

void NVRavorezIvidadViewController::setInitialPage(int64_t page)
{
    NV_ASSERT_MAIN_THREAD();
    m_initialPage = page;
    // Takes effect now if the list is laid out; viewDidLayoutSubviews applies m_initialPage once
    // more on the first non-empty layout.
    selectPage(page);
}

void NVRavorezIvidadViewController::setPlaceholderPath(std::optional<std::string> path)
{
    NV_ASSERT_MAIN_THREAD();
    // Read by cellForItemAt, so only cells set up after this call get the new path.
    m_defaultPlaceholderPath = std::move(path);
}

void NVRavorezIvidadViewController::setTapDelay(double delay)
{
    NV_ASSERT_MAIN_THREAD();
    m_tapDelay = delay;
}

// The list.

int64_t NVRavorezIvidadViewController::numberOfItemsInSection(CollectionView&, int64_t)
{
    NV_ASSERT_MAIN_THREAD();
    // With no publication, nullopt is passed instead of a count of zero.
    return numberOfItems(m_publication ? std::optional<int64_t>(m_publication->pageCount()) : std::nullopt, shouldDisplayInDualPageMode());
}

std::shared_ptr<platform::ui::CollectionViewCell> NVRavorezIvidadViewController::cellForItemAt(CollectionView& list, const IndexPath& indexPath)
{
    NV_ASSERT_MAIN_THREAD();
    auto cell = std::static_pointer_cast<NVReplicaPageCollectionViewCell>(
        list.dequeueReusableCell(NVReplicaPageCollectionViewCell::reuseIdentifier, indexPath));
    // A dequeue that returns nothing yields no cell.
    if (!cell)
        return nullptr;
    // Cells are reused across items, so each one is set up again here with the current item's
    // pages and settings; only item 0 gets the first-item flag.
    cell->setupWithPages(replicaPagesForCollectionViewItem(indexPath.item), shouldDisplayInDualPageMode(), indexPath.item == 0,
        m_defaultPlaceholderPath, m_tapDelay, m_isShowDebugOutlinesEnabled);
    auto weakThis = std::weak_ptr(std::static_pointer_cast<NVRavorezIvidadViewController>(shared_from_this()));
    // The controller and the delegate are both looked up when the tap happens, so a tap arriving
    // after either is gone is dropped.
    cell->setPageTappedCallback([weakThis](const Value& pageId, platform::graphics::Point position) {
        auto self = weakThis.lock();
        if (!self)
            return;
        if (auto delegate = self->m_delegate.lock())
            delegate->pageTapped(pageId, position);
    });
    cell->setVisibleAreaChanged([weakThis](const VisibleAreaList& areas) {
        auto self = weakThis.lock();
        if (!self)
            return;
        if (auto delegate = self->m_delegate.lock())
            delegate->onPercentageInViewChanged(areas);
    });
    return cell;
}

void NVRavorezIvidadViewController::reloadCollectionViewReportPagesChanged(bool report)
{
    NV_ASSERT_MAIN_THREAD();
    auto list = collectionView();
    ++m_reloadCount;
    list->reloadData();
    // Lays the new items out at once, so the scroll below finds them present and sized.
    list->layoutIfNeeded();
    scrollToReplicaPage(effectiveActivePage());
    if (report)
        performPageReporting();
}

void NVRavorezIvidadViewController::scrollToReplicaPage(int64_t pageIndex)
{
    auto list = collectionView();
    Rect frame = list->frame();
    // Before the list has a size, scrolling is skipped; viewDidLayoutSubviews reloads and scrolls
    // once the view's frame is non-empty.
    if (frame.width == 0 || frame.height == 0)
        return;
    // A page without an item (no pages at all) has nothing to scroll to.
    int64_t item = collectionViewItemForReplicaPageIndex(pageIndex);
    if (item < 0 || item >= list->numberOfItemsInSection(0))
        return;
    // Not animated, so the list jumps straight to the item.
    list->scrollToItemAtIndexPath(IndexPath::forItem(item), platform::ui::ScrollPosition::CenteredHorizontally, false);
}

void NVRavorezIvidadViewController::selectPage(int64_t pageIndex)
{
    NV_ASSERT_MAIN_THREAD();
    // A page out of range (a script's initial page) selects the nearest page.
    m_activePage = pageWithinPublication(pageIndex);
    scrollToReplicaPage(effectiveActivePage());
    performPageReporting();
}

void NVRavorezIvidadViewController::performPageReporting()
{
    NV_ASSERT_MAIN_THREAD();
    // Nothing is reported before the first viewDidAppear, or between viewWillDisappear and the
    // next appearance, so reloads during those times stay silent.
    if (!m_viewHasAppearedForFirstTime || m_viewHasDisappeared)
        return;
    reportVisiblePages();
    gatherVisibleAreaForPagesInView();
}

void NVRavorezIvidadViewController::reportVisiblePages()
{
    // Reports the whole item that holds the active page, with every page grouped into it.
    if (auto delegate = m_delegate.lock())
        delegate->didScrollToPages(replicaPagesForCollectionViewItem(collectionViewItemForReplicaPageIndex(effectiveActivePage())));
}

void NVRavorezIvidadViewController::gatherVisibleAreaForPagesInView()
{
    auto list = collectionView();
    // Uses the item under the scroll offset, not the active page; a cell that is not loaded gets
    // no request.
    int64_t item = getVisibleItem();
    if (item < 0 || item >= list->numberOfItemsInSection(0))
        return;
    if (auto cell = std::static_pointer_cast<NVReplicaPageCollectionViewCell>(list->cellForItemAtIndexPath(IndexPath::forItem(item))))
        cell->gatherVisiblePagesAreas();
}

void NVRavorezIvidadViewController::scrollViewDidEndDecelerating(platform::ui::ScrollView&)
{
    NV_ASSERT_MAIN_THREAD();
    updateActivePageToVisibleItem();
    performPageReporting();
}

bool NVRavorezIvidadViewController::isReplicaPageNotDisplayedInCell(const NVReplicaPage& page, const NVReplicaPageCollectionViewCell& cell) const
{
    // A page with an image path whose id the cell does not list among pages with existing images
    // is not shown as it should be; the PDF check works the same way.
    if (!containsPageId(cell.pagesWithExistingImages(), page.pageID()) && page.imagePath())
        return true;
    if (!containsPageId(cell.pagesWithExistingPdfs(), page.pageID()) && page.PDFPath())
        return true;
    return false;
}

void NVRavorezIvidadViewController::reloadPagesIfNeededForNewPublication()
{
    NV_ASSERT_MAIN_THREAD();
    auto list = collectionView();
    // With nothing visible there is nothing to keep, so the list simply reloads.
    auto cells = list->visibleCells();
    if (cells.empty()) {
        reloadCollectionViewReportPagesChanged(true);
        return;
    }
    // Items kept from the previous publication must still exist and show the same pages.
    if (list->numberOfItemsInSection(0) != numberOfItemsInSection(*list, 0)) {
        reloadCollectionViewReportPagesChanged(true);
        return;
    }
    // Any mismatch reloads at once and stops; if every visible cell passes, the list is kept and
    // nothing is reported.
    for (auto& listCell : cells) {
        auto cell = std::static_pointer_cast<NVReplicaPageCollectionViewCell>(listCell);
        // Cells the list cannot place are skipped.
        auto indexPath = list->indexPathForCell(*cell);
        if (!indexPath)
            continue;
        auto pages = replicaPagesForCollectionViewItem(indexPath->item);
        auto& shown = cell->pages();
        bool differs = pages.size() != shown.size();
        for (size_t i = 0; !differs && i < pages.size(); ++i) {
            // Pages are compared slot by slot: a different id, or a shown path that changed or
            // vanished, counts as different.
            differs = !samePageId(pages[i]->pageID(), shown[i]->pageID()) || pathChanged(shown[i]->PDFPath(), pages[i]->PDFPath())
                || pathChanged(shown[i]->imagePath(), pages[i]->imagePath());
        }
        if (differs) {
            reloadCollectionViewReportPagesChanged(true);
            return;
        }
        // Even identical pages reload when the cell lacks an image or PDF that the page names.
        for (auto& page : pages) {
            if (isReplicaPageNotDisplayedInCell(*page, *cell)) {
                reloadCollectionViewReportPagesChanged(true);
                return;
            }
        }
    }
}

// Layout and appearance.

void NVRavorezIvidadViewController::viewDidLayoutSubviews()
{
    NV_ASSERT_MAIN_THREAD();
    ViewController::viewDidLayoutSubviews();
    Rect frame = view()->frame();
    // Layout passes with an empty view are ignored, and so is applying the initial page during
    // them.
    if (frame.width <= 0 || frame.height <= 0)
        return;
    // The first non-empty pass places the initial page and reloads; its report is silent while the
    // view has not yet appeared, and viewDidAppear reports afterwards.
    if (!m_hasSetInitialPage) {
        m_hasSetInitialPage = true;
        m_activePage = pageWithinPublication(m_initialPage);
        reloadCollectionViewReportPagesChanged(true);
        return;
    }
    auto list = collectionView();
    Size contentSize = list->collectionViewLayout()->collectionViewContentSize();
    // Only a change of content size goes on; a size equal to the last one any controller saw does
    // nothing.
    if (contentSize.width == s_lastContentSize.width && contentSize.height == s_lastContentSize.height)
        return;
    s_lastContentSize = contentSize;
    // Example: a return from the background in the same orientation leaves
    // m_viewHasReturnedFromBackground set and orientationChangedInBackground false, so the size
    // change is absorbed without a reload. After a change of orientation it reloads. The flag is
    // cleared by the next size transition.
    if (!m_viewHasReturnedFromBackground || orientationChangedInBackground())
        reloadCollectionViewReportPagesChanged(false);
}

void NVRavorezIvidadViewController::viewWillTransitionToSize(platform::ui::Size size, platform::ui::TransitionCoordinator& coordinator)
{
    NV_ASSERT_MAIN_THREAD();
    ViewController::viewWillTransitionToSize(size, coordinator);
    // Must be asked exactly once per transition, because shouldIgnoreSizeTransition uses up its
    // counter and its flag.
    if (shouldIgnoreSizeTransition())
        return;
    auto weakThis = std::weak_ptr(std::static_pointer_cast<NVRavorezIvidadViewController>(shared_from_this()));
    // The layout is invalidated during the animation so items take the new size; pages are
    // reported only once the transition completes.
    coordinator.animateAlongsideTransition(
        [weakThis](const platform::ui::TransitionCoordinator&) {
            if (auto self = weakThis.lock())
                self->collectionView()->collectionViewLayout()->invalidateLayout();
        },
        [weakThis](const platform::ui::TransitionCoordinator&) {
            if (auto self = weakThis.lock())
                self->performPageReporting();
        });
}

bool NVRavorezIvidadViewController::shouldIgnoreSizeTransition()
{
    // appWillEnterForeground sets the counter to two. After that, up to two transitions that
    // arrive while the application state is background are ignored, each using up one count.
    if (platform::ui::Application::shared().applicationState() == platform::ui::ApplicationState::Background
        && m_viewTransitioningToBackgroundCounter >= 1) {
        --m_viewTransitioningToBackgroundCounter;
        return true;
    }
    // The first transition after a return is ignored unless the orientation changed while away;
    // either way the flag is cleared, so later transitions are handled normally.
    if (m_viewHasReturnedFromBackground) {
        m_viewHasReturnedFromBackground = false;
        return !orientationChangedInBackground();
    }
    return false;
}

// Any change of orientation while away counts, so that spreads appearing on return to
// landscape are reported too. It is judged on return: by the next transition the
// interface already shows that transition's orientation.
bool NVRavorezIvidadViewController::orientationChangedInBackground() const
{
    return m_orientationChangedInBackground;
}

void NVRavorezIvidadViewController::appDidEnterBackground()
{
    NV_ASSERT_MAIN_THREAD();
    // Remembered for comparison on return; only landscape or not matters, so left versus right is
    // no change.
    m_orientationBackupIsLandscape = isInLandscape();
    m_viewHasReturnedFromBackground = false;
}

void NVRavorezIvidadViewController::appWillEnterForeground()
{
    NV_ASSERT_MAIN_THREAD();
    // Example: leaving in portrait and coming back in landscape sets the changed flag; leaving in
    // landscape-left and coming back in landscape-right does not.
    m_viewTransitioningToBackgroundCounter = 2;
    m_viewHasReturnedFromBackground = true;
    m_orientationChangedInBackground = m_orientationBackupIsLandscape != isInLandscape();
}

void NVRavorezIvidadViewController::viewWillAppear(bool animated)
{
    NV_ASSERT_MAIN_THREAD();
    ViewController::viewWillAppear(animated);
    // On the first appearance this reload's report is silent, because
    // m_viewHasAppearedForFirstTime is still false; after a disappearance the list is not reloaded
    // here.
    if (!m_viewHasDisappeared)
        reloadCollectionViewReportPagesChanged(true);
}

void NVRavorezIvidadViewController::viewDidAppear(bool animated)
{
    NV_ASSERT_MAIN_THREAD();
    ViewController::viewDidAppear(animated);
    m_viewHasAppearedForFirstTime = true;
    // A return after disappearing restores the layout without reporting; otherwise the pages shown
    // are reported.
    if (m_viewHasDisappeared)
        onViewReturnedFromBackground();
    else
        performPageReporting();
}

void NVRavorezIvidadViewController::viewWillDisappear(bool animated)
{
    NV_ASSERT_MAIN_THREAD();
    ViewController::viewWillDisappear(animated);
    m_viewHasDisappeared = true;
    // Saved so that a phone in portrait can get its frame back in onViewReturnedFromBackground.
    m_backupFrameBeforeViewDisappeared = view()->frame();
}

void NVRavorezIvidadViewController::onViewReturnedFromBackground()
{
    // Only a phone not in landscape restores the saved frame; an unknown or upside-down
    // orientation counts as not landscape here.
    if (!isIpad() && !isInLandscape()) {
        view()->setFrame(m_backupFrameBeforeViewDisappeared);
        reloadCollectionViewReportPagesChanged(false);
    }
    m_backupFrameBeforeViewDisappeared = { };
    // Clearing this lets performPageReporting report again.
    m_viewHasDisappeared = false;
}

}
