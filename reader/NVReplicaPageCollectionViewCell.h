#pragma once

// One item of the reader's paging list: one page, or the two pages of a spread. A zoomable
// scroll view holds a row of page views (with a blank spacer beside a lone page of a
// spread) over their placeholder images. The cell chooses each page's alignment so that a
// spread meets at the spine, widens a tall page to the full width on a pad in landscape,
// handles the double-tap zoom and single taps, gathers and reports the visible page areas
// and places each page's overlays once the page has been drawn.

#include "platform/core/Value.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/GestureRecognizerDelegate.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/ScrollView.h"
#include "reader/BaseCollectionViewCell.h"
#include "reader/NVReplicaPDFView.h"
#include "reader/NVReplicaPage.h"
#include "reader/NVVisibleArea.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::core {
class Timer;
}
namespace platform::ui {
class LayoutConstraint;
class StackView;
}

namespace nv {

class NVShortTapRecognizer;

class NVReplicaPageCollectionViewCell final
    : public BaseCollectionViewCell
    , public platform::ui::ScrollViewDelegate
    , public platform::ui::GestureRecognizerDelegate {
public:
    static constexpr const char* reuseIdentifier = "NVReplicaPageCollectionViewCell";

    using PageTappedCallback = std::function<void(const platform::core::Value& pageId, platform::graphics::Point position)>;
    using VisibleAreaChangedCallback = std::function<void(const std::vector<std::shared_ptr<const NVVisibleArea>>&)>;
    using Pages = std::vector<std::shared_ptr<const NVReplicaPage>>;
    using Rect = platform::graphics::Rect;
    using Point = platform::graphics::Point;
    using Size = platform::graphics::Size;

    explicit NVReplicaPageCollectionViewCell(Rect frame = { });
    ~NVReplicaPageCollectionViewCell() override;

    // 4.0 on a pad, 8.0 elsewhere; written by every cell when it is made.
    static double defaultMaximumZoomScale();

    bool showDebugOutlines() const { return m_showDebugOutlines; }
    bool isDualPageModeEnabled() const { return m_isDualPageModeEnabled; }
    void setPageTappedCallback(PageTappedCallback callback) { m_pageTappedCallback = std::move(callback); }
    void setVisibleAreaChanged(VisibleAreaChangedCallback callback) { m_visibleAreaChanged = std::move(callback); }
    // The pages of the latest set-up.
    const Pages& pages() const { return m_pages; }
    const std::vector<platform::core::Value>& pagesWithExistingImages() const { return m_pagesWithExistingImages; }
    const std::vector<platform::core::Value>& pagesWithExistingPdfs() const { return m_pagesWithExistingPdfs; }
    const std::shared_ptr<platform::ui::ScrollView>& scrollView() const { return m_scrollView; }
    const std::shared_ptr<platform::ui::View>& scrollContentView() const { return m_scrollContentView; }
    const std::shared_ptr<platform::ui::StackView>& pagesStackView() const { return m_pagesStackView; }
    const std::vector<std::shared_ptr<platform::ui::ImageView>>& placeholderViews() const { return m_placeholderViews; }
    const std::vector<std::shared_ptr<platform::ui::ImageView>>& enrichmentViews() const { return m_enrichmentViews; }
    const std::vector<std::shared_ptr<platform::ui::View>>& enrichmentDebugCoordinateViews() const { return m_enrichmentDebugCoordinateViews; }
    const std::vector<std::shared_ptr<const NVVisibleArea>>& reportedVisibleAreas() const { return m_reportedVisibleAreas; }
    const std::shared_ptr<NVShortTapRecognizer>& doubleTapRecognizer() const { return m_doubleTapRecognizer; }
    double maximumZoomScale() const { return m_maximumZoomScale; }
    // The row's current width and height factors.
    float widthFactor() const { return m_widthFactor; }
    float heightFactor() const { return m_heightFactor; }

    // Set-up for one item.
    void setupWithPages(const Pages&, bool isDualPageModeEnabled, bool isFirstPage, const std::optional<std::string>& defaultPlaceholderPath,
        double tapDelay, bool showDebugOutlines);
    static PreferredLayout getPreferredLayout(bool isDualPageModeEnabled, bool isFirstPage, size_t pageCount, size_t pageIndex);
    std::shared_ptr<platform::ui::ImageView> addPlaceholderImage(NVReplicaPDFView&, const std::optional<std::string>& imagePath,
        const std::optional<std::string>& defaultImagePath, size_t numberOfPagesInView, PreferredLayout);
    std::shared_ptr<platform::ui::ImageView> addPreviewImageToContentView(const std::string& path, platform::ui::ContentMode);
    void configurePlaceholderImage(platform::ui::ImageView&, NVReplicaPDFView&, size_t numberOfPagesInView, PreferredLayout);
    void setPreviewImageConstraintsToPdfView(platform::ui::ImageView&, NVReplicaPDFView&, PreferredLayout, double aspectRatio);
    void setCenteredImageConstraintsToPdfView(platform::ui::ImageView&, NVReplicaPDFView&);
    bool isBlankPageRequired(size_t numberOfPages) const;
    void addBlankPage(bool isFirstPage);
    // Where the spacer goes in a row of ROWCOUNT page views.
    static size_t blankPageIndex(bool isFirstPage, size_t rowCount);

    // Full width on a pad in landscape.
    bool pageShouldUseFullWidth(Size originalPdfSize) const;
    bool pageIsEligibleToUseFullWidth() const;
    void makePageFullWidth(Size originalPdfSize);
    // The row's height factor for a page shown at the cell's full width.
    float fullWidthHeightFactor(Size originalPdfSize) const;
    Size pdfSizeWithSizeToFitStrategy(Size originalPdfSize) const;

    void setContentViewConstraintsWithWidthModifier(float widthFactor, float heightFactor);
    void setDefaultContentViewConstraints();
    void clearContentViewConstraints();

    void reset();
    void clearPdfViews();
    void clearPlaceholderViews();

    std::vector<std::shared_ptr<NVReplicaPDFView>> getPdfViews() const;
    std::shared_ptr<platform::ui::ImageView> getPreviewImageForPageId(const platform::core::Value& pageId) const;
    void setupCallbacksForPageInPdfView(NVReplicaPDFView&, std::shared_ptr<const NVReplicaPage>);

    // Zoom and taps.
    void setupGestureRecognizers();
    void setDefaultZoomState();
    bool isZoomedIn() const;
    void didDoubleTap(platform::ui::GestureRecognizer&);
    void setupDoubleTapZoomScalingForContentView();
    void resetZoomScalingForContentView();
    double doubleTapZoomScale() const;
    double getDoubleTapZoomHeight(double height) const;
    Rect zoomRectForScale(double scale, Point center) const;
    void onPdfTapped(NVReplicaPDFView&, const NVReplicaPage&, Point);

    // Visible areas.
    void gatherVisiblePagesAreas();
    void setupReportingVisibleAreas();
    void reportVisibleAreas();

    // Overlays.
    void addEnrichmentsToPdf(NVReplicaPDFView&, const NVReplicaPage::Enrichments&);
    std::shared_ptr<platform::ui::ImageView> drawEnrichmentInPdfView(const NVEnrichment&, NVReplicaPDFView&);
    std::shared_ptr<platform::ui::View> drawEnrichmentCenterDotInPdfView(const NVEnrichment&, NVReplicaPDFView&);
    void setEnrichmentVisibility(bool visible);
    void clearEnrichmentViews();

    // Scroll view and recogniser delegate.
    std::shared_ptr<platform::ui::View> viewForZoomingInScrollView(platform::ui::ScrollView&) override;
    void scrollViewDidZoom(platform::ui::ScrollView&) override;
    void scrollViewDidScroll(platform::ui::ScrollView&) override;
    bool shouldBeRequiredToFailBy(platform::ui::GestureRecognizer&, platform::ui::GestureRecognizer& other) override;

protected:
    void setupView() override;
    void setupConstraints() override;
    void layoutSubviews() override;

private:
    std::shared_ptr<NVReplicaPageCollectionViewCell> self();
    // The reset of a set-up: everything but the row of page views, which the set-up reuses.
    void resetKeepingRow();
    void applyContentFactors(float widthFactor, float heightFactor);

    bool m_showDebugOutlines { false };
    bool m_isDualPageModeEnabled { false };
    PageTappedCallback m_pageTappedCallback;
    VisibleAreaChangedCallback m_visibleAreaChanged;
    Pages m_pages;
    std::vector<platform::core::Value> m_pagesWithExistingImages;
    std::vector<platform::core::Value> m_pagesWithExistingPdfs;
    std::shared_ptr<platform::ui::ScrollView> m_scrollView;
    std::shared_ptr<platform::ui::View> m_scrollContentView;
    std::shared_ptr<platform::ui::StackView> m_pagesStackView;
    std::vector<std::shared_ptr<platform::ui::LayoutConstraint>> m_stackSizeConstraints;
    std::vector<std::shared_ptr<platform::ui::ImageView>> m_placeholderViews;
    std::vector<std::shared_ptr<platform::ui::ImageView>> m_enrichmentViews;
    std::vector<std::shared_ptr<platform::ui::View>> m_enrichmentDebugCoordinateViews;
    std::vector<std::shared_ptr<const NVVisibleArea>> m_reportedVisibleAreas;
    std::weak_ptr<platform::core::Timer> m_visibleAreasTimer;
    std::shared_ptr<NVShortTapRecognizer> m_doubleTapRecognizer;
    double m_maximumZoomScale { 8.0 };
    float m_widthFactor { 0 };
    float m_heightFactor { 0 };
};

}
