#pragma once

// The reader: a horizontally paging list with one item per page or spread. It sets up a
// page cell for each item, keeps the active page, reports the shown pages and visible areas
// to its delegate, reloads when a new publication brings files the visible items lack, and
// guards its layout against the size changes of rotation, covering screens and the
// background.

#include "platform/ui/CollectionView.h"
#include "platform/ui/CollectionViewFlowLayout.h"
#include "platform/ui/ViewController.h"
#include "reader/NVPublication.h"
#include "reader/NVRavorezIvidadDelegate.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nv {

class NVReplicaPageCollectionViewCell;

// Items fill the list exactly.
class NVReplicaCollectionViewLayout final : public platform::ui::CollectionViewFlowLayout {
public:
    NVReplicaCollectionViewLayout();
    void prepareLayout() override;
};

// The controller's root view.
class NVRavorezIvidadView final : public platform::ui::View {
public:
    static std::shared_ptr<NVRavorezIvidadView> create();
    const std::shared_ptr<platform::ui::CollectionView>& collectionView() const { return m_collectionView; }

private:
    std::shared_ptr<platform::ui::CollectionView> m_collectionView;
};

class NVRavorezIvidadViewController final
    : public platform::ui::ViewController
    , public platform::ui::CollectionViewDataSource
    , public platform::ui::CollectionViewDelegate {
public:
    static constexpr double defaultTapDelay = 0.3;

    static std::shared_ptr<NVRavorezIvidadViewController> initWithPublication(std::shared_ptr<const NVPublication>,
        std::weak_ptr<NVRavorezIvidadDelegate>);
    NVRavorezIvidadViewController(std::shared_ptr<const NVPublication>, std::weak_ptr<NVRavorezIvidadDelegate>);
    ~NVRavorezIvidadViewController() override;

    void setPublication(std::shared_ptr<const NVPublication>);
    void setDualPageModeAllowed(bool);
    void setShowDebugOutlines(bool);
    void setInitialPage(int64_t);
    void setPlaceholderPath(std::optional<std::string>);
    void setTapDelay(double);

    std::shared_ptr<platform::ui::CollectionView> collectionView();
    const std::shared_ptr<const NVPublication>& publication() const { return m_publication; }
    int64_t initialPage() const { return m_initialPage; }
    // As set; readers clamp it to the current pages.
    int64_t activePage() const { return m_activePage; }
    double tapDelay() const { return m_tapDelay; }
    const std::optional<std::string>& defaultPlaceholderPath() const { return m_defaultPlaceholderPath; }
    bool isShowDebugOutlinesEnabled() const { return m_isShowDebugOutlinesEnabled; }
    bool isDualPageModeAllowed() const { return m_isDualPageModeAllowed; }
    // How many times the list was reloaded (for tests and measurements).
    uint64_t reloadCount() const { return m_reloadCount; }

    // Grouping with the current device and settings.
    bool shouldDisplayInDualPageMode() const;
    PageList replicaPagesForCollectionViewItem(int64_t item) const;
    int64_t collectionViewItemForReplicaPageIndex(int64_t pageIndex) const;
    int64_t mainReplicaPageIndexForCollectionViewItem(int64_t item) const;
    int64_t getVisibleItem();
    void updateActivePageToVisibleItem();

    void reloadCollectionViewReportPagesChanged(bool report);
    void scrollToReplicaPage(int64_t pageIndex);
    void selectPage(int64_t pageIndex);
    void performPageReporting();
    void reportVisiblePages();
    void gatherVisibleAreaForPagesInView();
    void reloadPagesIfNeededForNewPublication();
    bool shouldIgnoreSizeTransition();
    bool orientationChangedInBackground() const;
    void appWillEnterForeground();
    void appDidEnterBackground();
    void onViewReturnedFromBackground();

    // Data source and delegate of the list.
    int64_t numberOfItemsInSection(platform::ui::CollectionView&, int64_t section) override;
    std::shared_ptr<platform::ui::CollectionViewCell> cellForItemAt(platform::ui::CollectionView&, const platform::ui::IndexPath&) override;
    void scrollViewDidEndDecelerating(platform::ui::ScrollView&) override;

    // The content size seen at the last layout-driven comparison, shared by every reader.
    static platform::graphics::Size lastContentSize();
    static void resetLastContentSizeForTesting();

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidLayoutSubviews() override;
    void viewWillTransitionToSize(platform::ui::Size, platform::ui::TransitionCoordinator&) override;

private:
    bool isReplicaPageNotDisplayedInCell(const NVReplicaPage&, const NVReplicaPageCollectionViewCell&) const;
    int64_t pageCount() const;
    int64_t pageWithinPublication(int64_t page) const;
    int64_t effectiveActivePage() const;

    std::shared_ptr<const NVPublication> m_publication;
    std::weak_ptr<NVRavorezIvidadDelegate> m_delegate;
    int64_t m_initialPage { 0 };
    int64_t m_activePage { 0 };
    double m_tapDelay { defaultTapDelay };
    std::optional<std::string> m_defaultPlaceholderPath;
    bool m_isShowDebugOutlinesEnabled { false };
    bool m_isDualPageModeAllowed { false };
    bool m_hasSetInitialPage { false };
    bool m_viewHasAppearedForFirstTime { false };
    bool m_viewHasDisappeared { false };
    platform::ui::Rect m_backupFrameBeforeViewDisappeared;
    bool m_viewHasReturnedFromBackground { false };
    bool m_orientationBackupIsLandscape { false };
    // Whether the orientation on return differed from the one on leaving.
    bool m_orientationChangedInBackground { false };
    int32_t m_viewTransitioningToBackgroundCounter { 2 };
    uint64_t m_reloadCount { 0 };
    uint64_t m_foregroundObserver { 0 };
    uint64_t m_backgroundObserver { 0 };
};

}
