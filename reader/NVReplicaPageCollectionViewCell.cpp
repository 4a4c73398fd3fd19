/*
 * Shows one row of a publication's pages in a collection cell. A horizontal stack splits the row
 * equally between NVReplicaPDFView slots and, for a lone page of a spread, a spacer. The stack
 * sits in a content view that a scroll view zooms, with preview images under it until the pages
 * draw. setupView must run first and builds every view; setupConstraints then pins them, and
 * setupWithPages reuses the row's page views for each new set of pages. A page's first draw hops
 * to the main thread to place its overlays, and layoutSubviews may make the stack taller than the
 * cell so a narrow page fills the width. Scrolls and zooms collect visible-area fractions, which a
 * quarter-second timer reports, newest per page, and then clears.
 */
#include "reader/NVReplicaPageCollectionViewCell.h"

#include "platform/core/Queue.h"
#include "platform/core/ThreadCheck.h"
#include "platform/graphics/Image.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/StackView.h"
#include "platform/ui/TapGestureRecognizer.h"
#include "reader/NVShortTapRecognizer.h"
#include "reader/PageGrouping.h"
#include "reader/VisibleAreaMath.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace nv {

using platform::core::Value;
using platform::graphics::Image;
using platform::ui::ContentMode;
using platform::ui::ImageView;
using platform::ui::LayoutConstraint;
using platform::ui::StackView;
using platform::ui::View;

namespace {

// Shared by every cell. Each setupView rewrites it (4 on iPad, 8 elsewhere), and each reset of the
// zoom reads it back.
std::atomic<double> s_defaultMaximumZoomScale { 8.0 };

// The fitted width counts as the cell's width within this many points: rounding in the
// fit must not switch a page that exactly fits into full-width mode.
constexpr double fullWidthTolerance = 1e-6;

// Seconds between two reports of visible areas.
constexpr double reportInterval = 0.25;

// Ties all four edges of VIEW to those of TO and activates the constraints in one call.
void pinEdges(View& view, View& to)
{
    LayoutConstraint::activate({
        view.leftAnchor().equalTo(to.leftAnchor()),
        view.rightAnchor().equalTo(to.rightAnchor()),
        view.topAnchor().equalTo(to.topAnchor()),
        view.bottomAnchor().equalTo(to.bottomAnchor()),
    });
}

}

NVReplicaPageCollectionViewCell::NVReplicaPageCollectionViewCell(Rect frame)
    : BaseCollectionViewCell(frame)
{
}

NVReplicaPageCollectionViewCell::~NVReplicaPageCollectionViewCell()
{
    // The cell holds the repeating timer only weakly. Invalidating it here ends the schedule, and
    // the timer's block already holds the cell weakly.
    if (auto timer = m_visibleAreasTimer.lock())
        timer->invalidate();
}

double NVReplicaPageCollectionViewCell::defaultMaximumZoomScale()
{
    return s_defaultMaximumZoomScale.load();
}

std::shared_ptr<NVReplicaPageCollectionViewCell> NVReplicaPageCollectionViewCell::self()
{
    // shared_from_this needs the cell to be owned by a shared_ptr already, so setupView and the
    // callback set-up, which call this, cannot run from the constructor.
    return std::static_pointer_cast<NVReplicaPageCollectionViewCell>(shared_from_this());
}

// Must run before setupConstraints and setupWithPages, because both use the views made here.
void NVReplicaPageCollectionViewCell::setupView()
{
    setBackgroundColor(platform::ui::Color::clear());
    contentView()->setBackgroundColor(platform::ui::Color::clear());
    m_isDualPageModeEnabled = false;
    // The last cell to set up decides the value for all cells; on one device each cell writes the
    // same value.
    s_defaultMaximumZoomScale = isIpad() ? 4.0 : 8.0;
    m_maximumZoomScale = defaultMaximumZoomScale();

    m_scrollContentView = platform::ui::makeViewForConstraints<View>();
    m_scrollView = platform::ui::makeViewForConstraints<platform::ui::ScrollView>();
    // As delegate, the cell names the content view as the one to scale
    // (viewForZoomingInScrollView), and it hears scrolls and zooms.
    m_scrollView->setDelegate(self());
    // Never below the fitted size; isZoomedIn treats any scale above 1.0 as zoomed.
    m_scrollView->setMinimumZoomScale(1.0);
    m_scrollView->setMaximumZoomScale(defaultMaximumZoomScale());
    m_scrollView->setShowsHorizontalScrollIndicator(false);
    m_scrollView->setShowsVerticalScrollIndicator(false);
    m_scrollView->setBouncesZoom(false);
    m_scrollView->setBackgroundColor(platform::ui::Color::clear());
    addSubview(m_scrollView);
    m_scrollView->addSubview(m_scrollContentView);

    m_pagesStackView = platform::ui::makeViewForConstraints<StackView>();
    m_pagesStackView->setAxis(StackView::Axis::Horizontal);
    m_pagesStackView->setSpacing(0);
    // FillEqually gives each page view and the spacer the same width, so two pages, or a page and
    // a spacer, split the row in halves.
    m_pagesStackView->setDistribution(StackView::Distribution::FillEqually);
    m_pagesStackView->setAlignment(StackView::Alignment::Fill);
    m_scrollContentView->addSubview(m_pagesStackView);

    // The double-tap recogniser attaches to m_scrollContentView, so it must come after the content
    // view exists.
    setupGestureRecognizers();
    setupReportingVisibleAreas();
}

void NVReplicaPageCollectionViewCell::setupConstraints()
{
    // Pinning the content view to the scroll view's edges makes the stack's size the scrollable
    // size. The factor constraints then set that size.
    pinEdges(*m_scrollView, *this);
    pinEdges(*m_scrollContentView, *m_scrollView);
    pinEdges(*m_pagesStackView, *m_scrollContentView);
    setDefaultContentViewConstraints();
}

// Makes the stack's width and height the scroll view's times the factors. For example, factors 1
// and 1.95 on a 1024×700 scroll view give a 1024×1365 stack that scrolls vertically. The factors
// are recorded so that applyContentFactors can compare against them.
void NVReplicaPageCollectionViewCell::setContentViewConstraintsWithWidthModifier(float widthFactor, float heightFactor)
{
    // The old pair goes first; otherwise two different sizes would be active together.
    clearContentViewConstraints();
    m_stackSizeConstraints = {
        m_pagesStackView->widthAnchor().equalTo(m_scrollView->widthAnchor(), widthFactor, 0),
        m_pagesStackView->heightAnchor().equalTo(m_scrollView->heightAnchor(), heightFactor, 0),
    };
    LayoutConstraint::activate(m_stackSizeConstraints);
    m_widthFactor = widthFactor;
    m_heightFactor = heightFactor;
}

void NVReplicaPageCollectionViewCell::setDefaultContentViewConstraints()
{
    setContentViewConstraintsWithWidthModifier(1.0f, 1.0f);
}

void NVReplicaPageCollectionViewCell::clearContentViewConstraints()
{
    LayoutConstraint::deactivate(m_stackSizeConstraints);
    m_stackSizeConstraints.clear();
}

// Every layout pass re-applies the rule; an unchanged pair is kept rather than replaced, so
// that a pass does not leave the cell needing another.
void NVReplicaPageCollectionViewCell::applyContentFactors(float widthFactor, float heightFactor)
{
    // An empty list means no pair is active, so a pair is made even when the factors match the
    // recorded ones.
    if (!m_stackSizeConstraints.empty() && widthFactor == m_widthFactor && heightFactor == m_heightFactor)
        return;
    setContentViewConstraintsWithWidthModifier(widthFactor, heightFactor);
}

void NVReplicaPageCollectionViewCell::reset()
{
    // Takes the page views out as well; resetKeepingRow leaves them in place for reuse.
    clearPdfViews();
    resetKeepingRow();
}

void NVReplicaPageCollectionViewCell::resetKeepingRow()
{
    clearEnrichmentViews();
    clearPlaceholderViews();
    setDefaultZoomState();
    setDefaultContentViewConstraints();
    // Areas gathered for the old pages are dropped without being reported.
    m_reportedVisibleAreas.clear();
}

void NVReplicaPageCollectionViewCell::clearPdfViews()
{
    // Copied first, because each removal changes the stack's arranged list.
    auto arranged = m_pagesStackView->arrangedSubviews();
    for (auto& view : arranged) {
        // Removed from the stack's arrangement and from the view tree.
        m_pagesStackView->removeArrangedSubview(*view);
        view->removeFromSuperview();
    }
}

void NVReplicaPageCollectionViewCell::clearPlaceholderViews()
{
    for (auto& view : m_placeholderViews)
        view->removeFromSuperview();
    m_placeholderViews.clear();
}

void NVReplicaPageCollectionViewCell::setupWithPages(const Pages& pages, bool isDualPageModeEnabled, bool isFirstPage,
    const std::optional<std::string>& defaultPlaceholderPath, double tapDelay, bool showDebugOutlines)
{
    NV_ASSERT_MAIN_THREAD();
    // The row's page views are kept and set up for the new pages, as the collection view
    // keeps its cells: a turn neither tears a page view down nor builds one. A page view
    // that is still drawing is replaced instead of waited for.
    auto previousRow = m_pagesStackView->arrangedSubviews();
    // Page views only, in row order, so index i lines up with page i of the previous set-up.
    auto reusable = getPdfViews();
    std::shared_ptr<View> spacer;
    // The row's non-page view, if any, is the spacer kept for this row.
    for (auto& view : previousRow) {
        if (!std::dynamic_pointer_cast<NVReplicaPDFView>(view))
            spacer = view;
    }
    // Clears the old pages' overlays, previews, zoom and size constraints; the row's views stay.
    resetKeepingRow();
    m_showDebugOutlines = showDebugOutlines;
    m_isDualPageModeEnabled = isDualPageModeEnabled;
    m_doubleTapRecognizer->setTapDelay(tapDelay);

    std::vector<std::shared_ptr<NVReplicaPDFView>> pdfViews;
    std::vector<PreferredLayout> layouts;
    for (size_t i = 0; i < pages.size(); ++i) {
        auto& page = pages[i];
        std::shared_ptr<NVReplicaPDFView> pdfView;
        // When prepareForReuse refuses, the old view keeps drawing untouched and leaves the stack
        // when the changed row is rebuilt below.
        if (i < reusable.size() && reusable[i]->prepareForReuse())
            pdfView = reusable[i];
        else
            pdfView = NVReplicaPDFView::create();
        auto layout = getPreferredLayout(isDualPageModeEnabled, isFirstPage, pages.size(), i);
        // Set before the page is set up and its file starts opening, so the first-draw callback is
        // in place for any draw. It captures the generation that prepareForReuse just produced.
        setupCallbacksForPageInPdfView(*pdfView, page);
        // A page with no identifier passes an empty Value, which the page view tags as 0.
        pdfView->setupWithPDFPath(page->PDFPath(), layout, page->pageID() ? *page->pageID() : Value());
        pdfViews.push_back(std::move(pdfView));
        layouts.push_back(layout);
    }
    std::vector<std::shared_ptr<View>> row(pdfViews.begin(), pdfViews.end());
    // Dual mode with fewer than two pages. The spacer goes first for the first page and second
    // otherwise: [spacer, page] or [page, spacer].
    if (isBlankPageRequired(pages.size())) {
        if (!spacer)
            spacer = platform::ui::makeViewForConstraints<View>();
        row.insert(row.begin() + blankPageIndex(isFirstPage, row.size()), spacer);
    }
    // Compares the shared pointers in order: a turn that reused every view and the spacer leaves
    // the stack alone.
    if (row != previousRow) {
        clearPdfViews();
        for (auto& view : row)
            m_pagesStackView->addArrangedSubview(view);
    }

    // Previews come after the row is built because they are constrained to page views that must
    // already be in the stack.
    std::vector<Value> withImages;
    std::vector<Value> withPdfs;
    for (size_t i = 0; i < pages.size(); ++i) {
        auto& page = pages[i];
        Value pageId = page->pageID() ? *page->pageID() : Value();
        // Only a page whose own image or the default image loaded counts as having an image.
        if (addPlaceholderImage(*pdfViews[i], page->imagePath(), defaultPlaceholderPath, pages.size(), layouts[i]))
            withImages.push_back(pageId);
        // Counts the path alone; the file may still fail to open.
        if (page->PDFPath())
            withPdfs.push_back(pageId);
    }
    m_pages = pages;
    m_pagesWithExistingImages = std::move(withImages);
    m_pagesWithExistingPdfs = std::move(withPdfs);
}

// In a two-page spread the first page is pushed right and the second left, so both meet at the
// spine. A lone page in a spread sits right of the spacer when it is the first page (pushed left)
// and left of it otherwise (pushed right). Outside dual mode every page is centered.
PreferredLayout NVReplicaPageCollectionViewCell::getPreferredLayout(bool dual, bool isFirstPage, size_t pageCount, size_t pageIndex)
{
    if (!dual)
        return PreferredLayoutCentered;
    if (pageCount == 2)
        return pageIndex == 0 ? PreferredLayoutRight : PreferredLayoutLeft;
    return isFirstPage ? PreferredLayoutLeft : PreferredLayoutRight;
}

bool NVReplicaPageCollectionViewCell::isBlankPageRequired(size_t numberOfPages) const
{
    // True for zero pages too, so an empty dual row still gets a spacer.
    return m_isDualPageModeEnabled && numberOfPages < 2;
}

void NVReplicaPageCollectionViewCell::addBlankPage(bool isFirstPage)
{
    auto blank = platform::ui::makeViewForConstraints<View>();
    // The blank view is new each call, and its index comes from the stack's current count.
    m_pagesStackView->insertArrangedSubview(blank, blankPageIndex(isFirstPage, m_pagesStackView->arrangedSubviews().size()));
}

size_t NVReplicaPageCollectionViewCell::blankPageIndex(bool isFirstPage, size_t rowCount)
{
    // rowCount 0 gives 0 and anything else gives 1. A later lone page [page] becomes [page,
    // spacer].
    return isFirstPage ? 0 : (rowCount == 0 ? 0 : 1);
}

std::shared_ptr<ImageView> NVReplicaPageCollectionViewCell::addPreviewImageToContentView(const std::string& path, ContentMode mode)
{
    auto image = Image::fromFile(path);
    // A file that does not load adds nothing and returns null.
    if (!image)
        return nullptr;
    auto imageView = platform::ui::makeViewForConstraints<ImageView>();
    imageView->setImage(std::move(image));
    imageView->setContentMode(mode);
    m_placeholderViews.push_back(imageView);
    // Placed below the stack, so the page view's drawing covers the preview once the page is
    // drawn.
    m_scrollContentView->insertSubviewBelow(imageView, *m_pagesStackView);
    return imageView;
}

std::shared_ptr<ImageView> NVReplicaPageCollectionViewCell::addPlaceholderImage(NVReplicaPDFView& pdfView,
    const std::optional<std::string>& imagePath, const std::optional<std::string>& defaultImagePath, size_t numberOfPagesInView,
    PreferredLayout layout)
{
    if (imagePath) {
        if (auto own = addPreviewImageToContentView(*imagePath, ContentMode::ScaleAspectFit)) {
            // Tagged by page identifier so that getPreviewImageForPageId finds it while the page
            // has no drawn rectangle. Pages without a numeric identifier share tag 0, and the
            // lookup returns the first match.
            own->setTag(tagForPageId(pdfView.pageId()));
            configurePlaceholderImage(*own, pdfView, numberOfPagesInView, layout);
            return own;
        }
    }
    if (defaultImagePath) {
        if (auto fallback = addPreviewImageToContentView(*defaultImagePath, ContentMode::ScaleAspectFit)) {
            // The default preview gets no tag here. It is centered in the page view and kept no
            // larger than it.
            setCenteredImageConstraintsToPdfView(*fallback, pdfView);
            return fallback;
        }
    }
    return nullptr;
}

void NVReplicaPageCollectionViewCell::configurePlaceholderImage(ImageView& imageView, NVReplicaPDFView& pdfView, size_t numberOfPagesInView,
    PreferredLayout layout)
{
    Size imageSize = imageView.image() ? imageView.image()->size() : Size { };
    // a is the image's width over its height. With no image the size is zero, a is NaN, a < b is
    // false, and the edges are pinned.
    double a = imageSize.width / imageSize.height;
    // The page's own slot: a lone page of a spread shares the row with the spacer.
    size_t slots = numberOfPagesInView + (isBlankPageRequired(numberOfPagesInView) ? 1 : 0);
    // b is the slot's width over its height. For example, a 1000×700 cell with two slots gives b =
    // 500/700 ≈ 0.714. A 600×900 image (a ≈ 0.667) is narrower, so it keeps its proportions
    // against the spine.
    double b = (frame().width / double(std::max<size_t>(slots, 1))) / frame().height;
    if (layout != PreferredLayoutCentered && a < b)
        setPreviewImageConstraintsToPdfView(imageView, pdfView, layout, a);
    else
        pinEdges(imageView, pdfView);
}

void NVReplicaPageCollectionViewCell::setPreviewImageConstraintsToPdfView(ImageView& imageView, NVReplicaPDFView& pdfView,
    PreferredLayout layout, double aspectRatio)
{
    // Same top and bottom as the page view, with width = height × aspect ratio.
    std::vector<std::shared_ptr<LayoutConstraint>> constraints {
        imageView.topAnchor().equalTo(pdfView.topAnchor()),
        imageView.bottomAnchor().equalTo(pdfView.bottomAnchor()),
        imageView.widthAnchor().equalTo(imageView.heightAnchor(), aspectRatio, 0),
    };
    // A right-pushed page pins its right edge and may not pass the page view's left edge. Any
    // other layout mirrors this.
    if (layout == PreferredLayoutRight) {
        constraints.push_back(imageView.rightAnchor().equalTo(pdfView.rightAnchor()));
        constraints.push_back(imageView.leftAnchor().greaterThanOrEqualTo(pdfView.leftAnchor()));
    } else {
        constraints.push_back(imageView.leftAnchor().equalTo(pdfView.leftAnchor()));
        constraints.push_back(imageView.rightAnchor().lessThanOrEqualTo(pdfView.rightAnchor()));
    }
    LayoutConstraint::activate(constraints);
}

void NVReplicaPageCollectionViewCell::setCenteredImageConstraintsToPdfView(ImageView& imageView, NVReplicaPDFView& pdfView)
{
    // Centered in the page view and never larger than it in either direction.
    LayoutConstraint::activate({
        imageView.centerXAnchor().equalTo(pdfView.centerXAnchor()),
        imageView.centerYAnchor().equalTo(pdfView.centerYAnchor()),
        imageView.widthAnchor().lessThanOrEqualTo(pdfView.widthAnchor()),
        imageView.heightAnchor().lessThanOrEqualTo(pdfView.heightAnchor()),
    });
}

void NVReplicaPageCollectionViewCell::layoutSubviews()
{
    NV_ASSERT_MAIN_THREAD();
    BaseCollectionViewCell::layoutSubviews();
    // Each page view replaces what the one before it chose: the last one decides.
    std::pair<float, float> factors { 1.0f, 1.0f };
    // Only a page that may take the full width needs its size now; elsewhere its file
    // opens while the layout goes on.
    if (pageIsEligibleToUseFullWidth()) {
        // originalPdfSizeForLayout may open the file on this thread, and a later change of the
        // size triggers a new layout.
        for (auto& pdfView : getPdfViews()) {
            Size size = pdfView->originalPdfSizeForLayout();
            // A zero size (a file not opened, or one that failed) leaves the factors at 1 and 1.
            if (size.width != 0 && size.height != 0 && pageShouldUseFullWidth(size))
                factors = { 1.0f, fullWidthHeightFactor(size) };
            else
                factors = { 1.0f, 1.0f };
        }
    }
    // Measured before applyContentFactors overwrites the recorded factors; an empty constraint
    // list also counts as a change.
    bool changed = factors.first != m_widthFactor || factors.second != m_heightFactor || m_stackSizeConstraints.empty();
    applyContentFactors(factors.first, factors.second);
    // The new pair takes effect in this pass, as it would on the platform.
    if (changed)
        platform::ui::LayoutEngine::layOutSubviews(*this);
}

bool NVReplicaPageCollectionViewCell::pageIsEligibleToUseFullWidth() const
{
    // Only on an iPad in landscape, outside dual mode.
    return isIpad() && isInLandscape() && !m_isDualPageModeEnabled;
}

NVReplicaPageCollectionViewCell::Size NVReplicaPageCollectionViewCell::pdfSizeWithSizeToFitStrategy(Size s) const
{
    // The fit scale is the smaller of the two ratios. For example, a 600×800 page in a 1024×700
    // cell gives f = min(1.707, 0.875) = 0.875, so the page shows at 525×700.
    double f = std::min(frame().width / s.width, frame().height / s.height);
    return { s.width * f, s.height * f };
}

bool NVReplicaPageCollectionViewCell::pageShouldUseFullWidth(Size s) const
{
    // With the 525-wide fit in a 1024-wide cell, the page takes full width.
    return pageIsEligibleToUseFullWidth() && pdfSizeWithSizeToFitStrategy(s).width < frame().width - fullWidthTolerance;
}

float NVReplicaPageCollectionViewCell::fullWidthHeightFactor(Size s) const
{
    // The height at full width: 800 × 1024 / 600 ≈ 1365. Divided by 700, that gives a factor of
    // about 1.95.
    float height = static_cast<float>(s.height * frame().width / s.width);
    float heightFactor = static_cast<float>(double(height) / frame().height);
    // Never shorter than the cell: the rule is for pages taller than they are shown fitted.
    return std::max(heightFactor, 1.0f);
}

void NVReplicaPageCollectionViewCell::makePageFullWidth(Size s)
{
    // The same pair that layoutSubviews applies. The next layout pass recomputes the pair and may
    // replace it.
    applyContentFactors(1.0f, fullWidthHeightFactor(s));
}

std::vector<std::shared_ptr<NVReplicaPDFView>> NVReplicaPageCollectionViewCell::getPdfViews() const
{
    std::vector<std::shared_ptr<NVReplicaPDFView>> views;
    // Spacers are skipped, so the order is page order.
    for (auto& view : m_pagesStackView->arrangedSubviews()) {
        if (auto pdfView = std::dynamic_pointer_cast<NVReplicaPDFView>(view))
            views.push_back(std::move(pdfView));
    }
    return views;
}

std::shared_ptr<ImageView> NVReplicaPageCollectionViewCell::getPreviewImageForPageId(const Value& pageId) const
{
    int64_t tag = tagForPageId(pageId);
    for (auto& view : m_placeholderViews) {
        // The first preview whose tag matches wins.
        if (view->tag() == tag)
            return view;
    }
    return nullptr;
}

void NVReplicaPageCollectionViewCell::setupCallbacksForPageInPdfView(NVReplicaPDFView& pdfView, std::shared_ptr<const NVReplicaPage> page)
{
    // Both callbacks hold the view and the cell weakly, so neither keeps the other alive; the page
    // is held strongly.
    std::weak_ptr<NVReplicaPDFView> weakView = std::static_pointer_cast<NVReplicaPDFView>(pdfView.shared_from_this());
    std::weak_ptr<NVReplicaPageCollectionViewCell> weakCell = self();
    // Snapshot taken after prepareForReuse. If the view is later reused, the posted work sees a
    // different generation and does nothing.
    uint64_t generation = pdfView.contentGeneration();
    pdfView.setTappedCallback([weakView, weakCell, page](Point position) {
        auto view = weakView.lock();
        auto cell = weakCell.lock();
        if (view && cell)
            cell->onPdfTapped(*view, *page, position);
    });
    // Runs on a drawing thread with the page view's lock held: it only hands the placing
    // to the main thread and makes sure it happens once per page view.
    pdfView.setPdfFirstDrawCallback([weakView, weakCell, page, generation] {
        // Overlays are views, so they are placed on the main queue and not on the drawing thread.
        platform::core::mainQueue()->async([weakView, weakCell, page, generation] {
            auto view = weakView.lock();
            auto cell = weakCell.lock();
            if (!view || !cell)
                return;
            // A page view that a later set-up took out of the cell, or set up for another
            // page, places nothing.
            auto views = cell->getPdfViews();
            if (std::find(views.begin(), views.end(), view) == views.end() || view->contentGeneration() != generation)
                return;
            cell->addEnrichmentsToPdf(*view, page->enrichments());
        });
        // Cleared after the post, so later tile draws post nothing more.
        if (auto view = weakView.lock())
            view->setPdfFirstDrawCallback(nullptr);
    });
}

// Zoom and taps.

void NVReplicaPageCollectionViewCell::setupGestureRecognizers()
{
    m_doubleTapRecognizer = std::make_shared<NVShortTapRecognizer>();
    // Double taps go on the content view. The delegate, this cell, links it to single-tap
    // recognisers through shouldBeRequiredToFailBy.
    m_doubleTapRecognizer->setNumberOfTapsRequired(2);
    std::weak_ptr<NVReplicaPageCollectionViewCell> weakCell = self();
    m_doubleTapRecognizer->addAction([weakCell](platform::ui::GestureRecognizer& recognizer) {
        if (auto cell = weakCell.lock())
            cell->didDoubleTap(recognizer);
    });
    m_doubleTapRecognizer->setDelegate(weakCell);
    m_scrollContentView->addGestureRecognizer(m_doubleTapRecognizer);
}

void NVReplicaPageCollectionViewCell::setDefaultZoomState()
{
    // Back to scale 1 without animation, with the default maximum.
    m_scrollView->setZoomScale(1.0, false);
    m_scrollView->setMinimumZoomScale(1.0);
    m_maximumZoomScale = defaultMaximumZoomScale();
    m_scrollView->setMaximumZoomScale(m_maximumZoomScale);
}

std::shared_ptr<View> NVReplicaPageCollectionViewCell::viewForZoomingInScrollView(platform::ui::ScrollView&)
{
    // The content view holds the stack and the previews, so they zoom together.
    return m_scrollContentView;
}

void NVReplicaPageCollectionViewCell::scrollViewDidZoom(platform::ui::ScrollView&)
{
    NV_ASSERT_MAIN_THREAD();
    // Overlays and debug dots are hidden whenever the scale is above 1.
    setEnrichmentVisibility(!isZoomedIn());
    gatherVisiblePagesAreas();
}

void NVReplicaPageCollectionViewCell::scrollViewDidScroll(platform::ui::ScrollView&)
{
    NV_ASSERT_MAIN_THREAD();
    gatherVisiblePagesAreas();
}

bool NVReplicaPageCollectionViewCell::isZoomedIn() const
{
    return m_scrollView->zoomScale() > 1.0;
}

void NVReplicaPageCollectionViewCell::didDoubleTap(platform::ui::GestureRecognizer& recognizer)
{
    NV_ASSERT_MAIN_THREAD();
    if (isZoomedIn()) {
        // A double tap while zoomed in returns to the minimum, 1.0.
        m_scrollView->setZoomScale(m_scrollView->minimumZoomScale(), true);
        return;
    }
    setupDoubleTapZoomScalingForContentView();
    // A point in content-view coordinates, the space zoomRectForScale works in.
    Point p = recognizer.locationInView(m_scrollContentView.get());
    double s = doubleTapZoomScale();
    m_scrollView->zoomToRect(zoomRectForScale(s, p), true);
    // The raised maximum lasts only for this one zoom request.
    resetZoomScalingForContentView();
}

// Raises the maximum by 1 until the zoomed rect's height, content height / (max / 2), is at most
// 60% of the cell's. For example, with h = 700, content 3000 and max 8: 750 > 420, so the loop
// climbs to max 15, where 3000 / 7.5 = 400.
void NVReplicaPageCollectionViewCell::setupDoubleTapZoomScalingForContentView()
{
    double h = frame().height;
    double c = m_scrollContentView->frame().height;
    // Bounded: a content height that is not finite must not loop forever.
    for (int step = 0; step < 10000 && c / (m_maximumZoomScale * 0.5) > h * 0.6; ++step)
        m_maximumZoomScale += 1.0;
    m_scrollView->setMaximumZoomScale(m_maximumZoomScale);
}

void NVReplicaPageCollectionViewCell::resetZoomScalingForContentView()
{
    m_maximumZoomScale = defaultMaximumZoomScale();
    m_scrollView->setMaximumZoomScale(m_maximumZoomScale);
}

double NVReplicaPageCollectionViewCell::doubleTapZoomScale() const
{
    // Half the maximum: 4 on a phone and 2 on an iPad before any raise.
    return m_maximumZoomScale * 0.5;
}

double NVReplicaPageCollectionViewCell::getDoubleTapZoomHeight(double height) const
{
    // The height of the area shown at the double-tap scale.
    return height / doubleTapZoomScale();
}

NVReplicaPageCollectionViewCell::Rect NVReplicaPageCollectionViewCell::zoomRectForScale(double scale, Point center) const
{
    // A rect centered on the point with the content size divided by the scale. For example,
    // content 1000×700, scale 4 and a tap at (500,350) give (375, 262.5, 250, 175).
    Rect content = m_scrollContentView->frame();
    double width = content.width / scale;
    double height = content.height / scale;
    return { center.x - width * 0.5, center.y - height * 0.5, width, height };
}

bool NVReplicaPageCollectionViewCell::shouldBeRequiredToFailBy(platform::ui::GestureRecognizer&, platform::ui::GestureRecognizer& other)
{
    auto* tap = dynamic_cast<platform::ui::TapGestureRecognizer*>(&other);
    return tap && tap->numberOfTapsRequired() == 1;
}

void NVReplicaPageCollectionViewCell::onPdfTapped(NVReplicaPDFView&, const NVReplicaPage& page, Point position)
{
    NV_ASSERT_MAIN_THREAD();
    // A page with no identifier reports an empty Value.
    if (m_pageTappedCallback)
        m_pageTappedCallback(page.pageID() ? *page.pageID() : Value(), position);
}

// Visible areas.

void NVReplicaPageCollectionViewCell::gatherVisiblePagesAreas()
{
    // Each scroll or zoom appends one entry per measurable page: the scroll view's bounds, in
    // page-view coordinates, met with the drawn page rectangle. For example, page (0,0,500,700)
    // and visible (0,350,1000,700) give shown (0,350,500,350) and fractions (0, 0.5, 1, 0.5).
    NV_ASSERT_MAIN_THREAD();
    struct Measured {
        FractionRect fractions;
        Value pageId;
    };
    std::vector<Measured> measured;
    std::vector<Rect> intersections;
    for (auto& pdfView : getPdfViews()) {
        Rect page = pdfView->pdfRect();
        if (page.width == 0 || page.height == 0) {
            auto placeholder = getPreviewImageForPageId(pdfView->pageId());
            // Nothing to measure against yet; its partner page still counts.
            if (!placeholder)
                continue;
            // Before the first draw, the page's own preview image stands for the page.
            page = pdfView->convertRectFrom(placeholder->bounds(), placeholder.get());
        }
        Rect visible = pdfView->convertRectFrom(m_scrollView->bounds(), m_scrollView.get());
        if (!isValidRectangle(visible))
            continue;
        Rect shown = visible.intersection(page);
        FractionRect fractions { (shown.x - page.x) / page.width, (shown.y - page.y) / page.height, shown.width / page.width,
            shown.height / page.height };
        if (!isValidRectangle(fractions))
            continue;
        measured.push_back({ fractions, pdfView->pageId() });
        intersections.push_back(shown);
    }
    // Shares are read by the same index as measured, one intersection per measured page.
    auto shares = calculatePercentagesInView(intersections);
    for (size_t i = 0; i < measured.size(); ++i)
        m_reportedVisibleAreas.push_back(NVVisibleArea::init(measured[i].fractions, shares[i], measured[i].pageId));
}

void NVReplicaPageCollectionViewCell::setupReportingVisibleAreas()
{
    // A timer that is still alive is kept, so a cell has at most one.
    if (m_visibleAreasTimer.lock())
        return;
    std::weak_ptr<NVReplicaPageCollectionViewCell> weakCell = self();
    m_visibleAreasTimer = platform::core::Timer::scheduledRepeating(platform::core::seconds(reportInterval), [weakCell] {
        // The platform's default run-loop mode: no firing while a drag or pinch tracks.
        if (auto cell = weakCell.lock()) {
            // Ticks during a drag or pinch send nothing; the areas wait for the next tick.
            if (cell->m_scrollView->isDragging() || cell->m_scrollView->isZooming())
                return;
        }
        // Reporting reads and clears the list, which the main thread alone touches.
        platform::core::mainQueue()->async([weakCell] {
            if (auto cell = weakCell.lock())
                cell->reportVisibleAreas();
        });
    });
}

void NVReplicaPageCollectionViewCell::reportVisibleAreas()
{
    NV_ASSERT_MAIN_THREAD();
    // No scroll or zoom since the last report: nothing is sent.
    if (m_reportedVisibleAreas.empty())
        return;
    auto newest = newestAreaPerPage(m_reportedVisibleAreas);
    if (m_visibleAreaChanged)
        m_visibleAreaChanged(newest);
    // Cleared even when no callback is set.
    m_reportedVisibleAreas.clear();
}

// Overlays.

void NVReplicaPageCollectionViewCell::addEnrichmentsToPdf(NVReplicaPDFView& pdfView, const NVReplicaPage::Enrichments& enrichments)
{
    NV_ASSERT_MAIN_THREAD();
    for (auto& enrichment : enrichments) {
        // Kept in m_enrichmentViews so that zooming can hide them and a reset can remove them.
        m_enrichmentViews.push_back(drawEnrichmentInPdfView(*enrichment, pdfView));
        if (m_showDebugOutlines)
            drawEnrichmentCenterDotInPdfView(*enrichment, pdfView);
    }
}

std::shared_ptr<ImageView> NVReplicaPageCollectionViewCell::drawEnrichmentInPdfView(const NVEnrichment& enrichment, NVReplicaPDFView& pdfView)
{
    // The anchor is the page fraction mapped into the page view's drawn rectangle.
    Point anchor = pdfView.pointForRelativePDFPoint(enrichment.xCoordinatePage(), enrichment.yCoordinatePage());
    auto imageView = platform::ui::makeViewForConstraints<ImageView>();
    imageView->setImage(Image::fromFile(enrichment.symbolPath(), 2.0));
    // Placed while zoomed in, it starts hidden like the others.
    imageView->setHidden(isZoomedIn());
    pdfView.addSubview(imageView);
    // A missing image gives a zero size, so the view collapses at the anchor.
    Size size = imageView->image() ? imageView->image()->size() : Size { };
    // Offset by the image size times the alignment. For example, a 20×30 symbol with alignment
    // (0.5, 1) at anchor (100,200) gets left 90 and top 170.
    LayoutConstraint::activate({
        imageView->topAnchor().equalTo(pdfView.topAnchor(), anchor.y - size.height * enrichment.yCoordinateAlignment()),
        imageView->leftAnchor().equalTo(pdfView.leftAnchor(), anchor.x - size.width * enrichment.xCoordinateAlignment()),
        imageView->widthAnchor().equalToConstant(size.width),
        imageView->heightAnchor().equalToConstant(size.height),
    });
    if (m_showDebugOutlines) {
        imageView->setBorderColor(platform::ui::Color::black());
        imageView->setBorderWidth(1.0);
    }
    return imageView;
}

std::shared_ptr<View> NVReplicaPageCollectionViewCell::drawEnrichmentCenterDotInPdfView(const NVEnrichment& enrichment, NVReplicaPDFView& pdfView)
{
    Point anchor = pdfView.pointForRelativePDFPoint(enrichment.xCoordinatePage(), enrichment.yCoordinatePage());
    auto dot = platform::ui::makeViewForConstraints<View>();
    // A small red 4×3 mark centered on the anchor.
    dot->setBackgroundColor(platform::ui::Color { 1, 0, 0, 1 });
    dot->setCornerRadius(2.0);
    dot->setHidden(isZoomedIn());
    pdfView.addSubview(dot);
    LayoutConstraint::activate({
        dot->widthAnchor().equalToConstant(4.0),
        dot->heightAnchor().equalToConstant(3.0),
        dot->centerXAnchor().equalTo(pdfView.leftAnchor(), anchor.x),
        dot->centerYAnchor().equalTo(pdfView.topAnchor(), anchor.y),
    });
    m_enrichmentDebugCoordinateViews.push_back(dot);
    return dot;
}

void NVReplicaPageCollectionViewCell::setEnrichmentVisibility(bool visible)
{
    for (auto& view : m_enrichmentViews) {
        // Only overlays that still have a superview are toggled.
        if (view->superview())
            view->setHidden(!visible);
    }
    for (auto& dot : m_enrichmentDebugCoordinateViews)
        dot->setHidden(!visible);
}

void NVReplicaPageCollectionViewCell::clearEnrichmentViews()
{
    for (auto& view : m_enrichmentViews)
        view->removeFromSuperview();
    for (auto& dot : m_enrichmentDebugCoordinateViews)
        dot->removeFromSuperview();
    // The lists are emptied after the removal, so a later visibility change touches nothing old.
    m_enrichmentViews.clear();
    m_enrichmentDebugCoordinateViews.clear();
}

}
