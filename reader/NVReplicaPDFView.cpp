#include "reader/NVReplicaPDFView.h"

#include "platform/core/Log.h"
#include "platform/graphics/DrawingContext.h"
#include "platform/graphics/PDFDocument.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TapGestureRecognizer.h"
#include "platform/ui/Window.h"

#include <cerrno>
#include <cmath>
#include <exception>
#include <limits>
#include <sys/stat.h>

namespace nv {

using platform::core::Value;
using platform::graphics::AffineTransform;
using platform::graphics::DrawingContext;
using platform::graphics::PDFBox;
using platform::graphics::PDFDocument;
using platform::graphics::Point;
using platform::graphics::Rect;
using platform::graphics::Size;

namespace {

// How often a page whose file is missing or unreadable looks for a new version of it.
constexpr double fileWatchInterval = 0.5;

// Poppler's documents are freed here rather than on the main thread: a page's release
// costs about as much as its opening.
template<typename... Handles>
void releaseInBackground(Handles&&... handles)
{
    if ((... && !handles))
        return;
    platform::core::globalQueue()->async([... held = std::move(handles)]() mutable { (held.reset(), ...); });
}

}

class NVReplicaPDFView::PendingLoad {
public:
    explicit PendingLoad(std::string path) : m_path(std::move(path)) { }

    // Opens the file the first time; later callers (and those that came while it opened)
    // get the same result.
    const Loaded& run()
    {
        std::lock_guard lock(m_mutex);
        if (!m_done) {
            m_loaded = openPageFile(m_path);
            m_done = true;
        }
        return m_loaded;
    }

    // Hands the handles on; the size and signature stay for other readers.
    Loaded take()
    {
        run();
        std::lock_guard lock(m_mutex);
        return { std::move(m_loaded.document), std::move(m_loaded.page), m_loaded.size, m_loaded.signature };
    }

private:
    std::mutex m_mutex;
    std::string m_path;
    bool m_done { false };
    Loaded m_loaded;
};

NVPDFLayer::NVPDFLayer()
{
    setLevelsOfDetail(12);
    setLevelsOfDetailBias(levelsOfDetail() - 1);
    int side = tileSideForScreen(platform::ui::Screen::main().nativeSize());
    setTileSize({ double(side), double(side) });
}

int NVPDFLayer::tileSideForScreen(Size nativePixels)
{
    return std::max(nativePixels.width, nativePixels.height) < 512 ? 512 : 1024;
}

int64_t tagForPageId(const Value& id)
{
    if (id.isInteger())
        return *id.asInteger();
    if (!id.isDouble())
        return 0;
    double value = *id.asDouble();
    if (std::isnan(value))
        return 0;
    if (value >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

NVReplicaPDFView::NVReplicaPDFView() = default;

std::shared_ptr<NVReplicaPDFView> NVReplicaPDFView::create()
{
    auto view = std::make_shared<NVReplicaPDFView>();
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    view->setBackgroundColor(platform::ui::Color::clear());
    view->addGestureRecognizers();
    return view;
}

NVReplicaPDFView::~NVReplicaPDFView()
{
    if (m_fileWatch)
        m_fileWatch->invalidate();
    // No later tile draw may reach this view, and its tiles go with it.
    if (auto& tiled = layer()) {
        tiled->setDelegate(nullptr);
        tiled->setNeedsDisplay();
    }
    std::lock_guard lock(m_lock);
    releaseDocument();
}

std::shared_ptr<platform::graphics::TiledLayer> NVReplicaPDFView::makeLayer()
{
    return std::make_shared<NVPDFLayer>();
}

void NVReplicaPDFView::addGestureRecognizers()
{
    m_tapRecognizer = std::make_shared<platform::ui::TapGestureRecognizer>();
    m_tapRecognizer->setNumberOfTapsRequired(1);
    std::weak_ptr<NVReplicaPDFView> weakThis = std::static_pointer_cast<NVReplicaPDFView>(shared_from_this());
    m_tapRecognizer->addAction([weakThis](platform::ui::GestureRecognizer& recognizer) {
        if (auto self = weakThis.lock())
            self->didTap(recognizer);
    });
    m_tapRecognizer->setDelegate(weakThis);
    addGestureRecognizer(m_tapRecognizer);
}

void NVReplicaPDFView::setTappedCallback(TappedCallback callback)
{
    NV_ASSERT_MAIN_THREAD();
    m_tappedCallback = std::move(callback);
}

void NVReplicaPDFView::setPdfFirstDrawCallback(FirstDrawCallback callback)
{
    std::lock_guard lock(m_lock);
    m_pdfFirstDrawCallback = std::move(callback);
}

// Written only by set-up on the main thread: reading them there needs no lock, so it never
// waits for a tile draw.
Value NVReplicaPDFView::pageId() const
{
    NV_ASSERT_MAIN_THREAD();
    return m_pageId;
}

std::optional<std::string> NVReplicaPDFView::pdfPath() const
{
    NV_ASSERT_MAIN_THREAD();
    return m_pdfPath;
}

PreferredLayout NVReplicaPDFView::preferredLayout() const
{
    NV_ASSERT_MAIN_THREAD();
    return m_preferredLayout;
}

bool NVReplicaPDFView::hasDocument() const
{
    std::lock_guard lock(m_lock);
    // Taking the opened document changes no state a caller sees.
    const_cast<NVReplicaPDFView*>(this)->adoptPendingLoad();
    return m_pdfDocument != nullptr;
}

void NVReplicaPDFView::setupWithPDFPath(std::optional<std::string> path, PreferredLayout layout, Value pageId)
{
    NV_ASSERT_MAIN_THREAD();
    std::shared_ptr<PendingLoad> load;
    {
        std::lock_guard lock(m_lock);
        m_preferredLayout = layout;
        m_pdfPath = std::move(path);
        m_pageId = std::move(pageId);
        if (!m_pdfPath || m_pdfPath->empty()) {
            platform::core::systemLog("** PATH DOES NOT EXIST!! *");
        } else {
            releaseDocument();
            m_failedSignature.reset();
            load = std::make_shared<PendingLoad>(*m_pdfPath);
            m_pendingLoad = load;
            std::lock_guard geometry(m_geometryLock);
            m_originalPdfSize = { };
            m_sizeLoad = load;
        }
        m_awaitsFile = !m_pdfDocument && !m_pendingLoad && m_pdfPath && !m_pdfPath->empty();
    }
    // Opened beside the rest of the set-up, the layout and the display pass; the first draw
    // finds it open, or finishes the open itself.
    if (load)
        platform::core::globalQueue()->async([load] { load->run(); });
    if (m_laidOutPdfSize)
        m_laidOutPdfSize = Size { };
    updateFileWatch();
}

bool NVReplicaPDFView::prepareForReuse()
{
    NV_ASSERT_MAIN_THREAD();
    std::unique_lock lock(m_lock, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    // Tiles of the old page are dropped with whatever was still queued for them.
    if (auto& tiled = layer())
        tiled->setNeedsDisplay();
    ++m_contentGeneration;
    m_tappedCallback = nullptr;
    m_pdfFirstDrawCallback = nullptr;
    releaseDocument();
    m_pdfPath.reset();
    m_pageId = Value();
    m_preferredLayout = PreferredLayoutRight;
    m_failedSignature.reset();
    m_awaitsFile = false;
    {
        std::lock_guard geometry(m_geometryLock);
        m_originalPdfSize = { };
        m_pdfRect = { };
        m_sizeLoad.reset();
    }
    lock.unlock();
    m_laidOutPdfSize.reset();
    updateFileWatch();
    // A copy: each removal changes the list.
    auto children = subviews();
    for (auto& child : children)
        child->removeFromSuperview();
    return true;
}

void NVReplicaPDFView::releaseDocument()
{
    auto pending = std::move(m_pendingLoad);
    releaseInBackground(std::move(m_pdfPageRef), std::move(m_pdfDocument), std::move(pending));
}

NVReplicaPDFView::FileSignature NVReplicaPDFView::signatureOf(const std::string& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return { };
    return { true, uint64_t(info.st_dev), uint64_t(info.st_ino), int64_t(info.st_size),
        int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec };
}

NVReplicaPDFView::Loaded NVReplicaPDFView::openPageFile(const std::string& path)
{
    Loaded loaded;
    // Taken before opening: a file replaced while it is read is tried again.
    loaded.signature = signatureOf(path);
    auto document = PDFDocument::open(path);
    if (document) {
        if (auto page = document.value()->page(1)) {
            loaded.document = std::move(document).value();
            loaded.page = std::move(page);
            loaded.size = loaded.page->displayBoxRect(PDFBox::Bleed).size();
        } else {
            platform::core::systemLog("Cannot open the page file %@: it has no pages", path);
        }
    } else if (document.error().code != ENOENT) {
        // A file not there yet is the usual state while an edition downloads; anything
        // else would never show without a word.
        platform::core::systemLog("Cannot open the page file %@: %@", path, document.error().description);
    }
    return loaded;
}

void NVReplicaPDFView::loadPdfFromPath(const std::optional<std::string>& path)
{
    std::lock_guard lock(m_lock);
    if (!path || path->empty()) {
        platform::core::systemLog("** PATH DOES NOT EXIST!! *");
        return;
    }
    releaseDocument();
    install(openPageFile(*path));
}

void NVReplicaPDFView::install(Loaded loaded)
{
    m_pdfDocument = std::move(loaded.document);
    m_pdfPageRef = std::move(loaded.page);
    if (m_pdfDocument)
        m_failedSignature.reset();
    else
        m_failedSignature = loaded.signature;
    m_awaitsFile = !m_pdfDocument && m_pdfPath && !m_pdfPath->empty();
    std::lock_guard geometry(m_geometryLock);
    m_originalPdfSize = m_pdfDocument ? loaded.size : Size { };
    m_sizeLoad.reset();
}

void NVReplicaPDFView::adoptPendingLoad()
{
    if (auto load = std::move(m_pendingLoad))
        install(load->take());
}

bool NVReplicaPDFView::shouldRetryLoad()
{
    if (!m_pdfPath)
        return false;
    if (m_pdfPath->empty() || !m_failedSignature)
        return true;
    return !(signatureOf(*m_pdfPath) == *m_failedSignature);
}

Size NVReplicaPDFView::getOriginalPdfSize() const
{
    std::shared_ptr<PendingLoad> load;
    {
        std::lock_guard geometry(m_geometryLock);
        if (!m_sizeLoad)
            return m_originalPdfSize;
        load = m_sizeLoad;
    }
    // Without the view's lock: a draw in progress is not waited for.
    Size size = load->run().size;
    std::lock_guard geometry(m_geometryLock);
    if (m_sizeLoad == load) {
        m_originalPdfSize = size;
        m_sizeLoad.reset();
    }
    return m_originalPdfSize;
}

Size NVReplicaPDFView::originalPdfSizeForLayout()
{
    NV_ASSERT_MAIN_THREAD();
    Size size = getOriginalPdfSize();
    m_laidOutPdfSize = size;
    return size;
}

Rect NVReplicaPDFView::pdfRect() const
{
    std::lock_guard geometry(m_geometryLock);
    return m_pdfRect;
}

Point NVReplicaPDFView::pointForRelativePDFPoint(double x, double y) const
{
    Rect rect = pdfRect();
    return { rect.x + x * rect.width, rect.y + y * rect.height };
}

AffineTransform NVReplicaPDFView::aspectFit(const Rect& inner, const Rect& outer)
{
    double s = std::min(outer.width / inner.width, outer.height / inner.height);
    Rect scaled { inner.x * s, inner.y * s, inner.width * s, inner.height * s };
    return AffineTransform::concat(AffineTransform::makeScale(s, s),
        AffineTransform::makeTranslation((outer.width - scaled.width) * 0.5 - scaled.x, (outer.height - scaled.height) * 0.5 - scaled.y));
}

std::optional<ReplicaPagePlacement> placeReplicaPage(const platform::graphics::PDFPage& page, Size bounds, PreferredLayout layout)
{
    double w = bounds.width;
    double h = bounds.height;
    Rect box = page.displayBoxRect(PDFBox::Bleed);
    if (!(box.width > 0 && box.height > 0 && w > 0 && h > 0))
        return std::nullopt;
    AffineTransform fit = NVReplicaPDFView::aspectFit(box, { 0, 0, w, h });
    Rect drawn = fit.apply(box);
    AffineTransform shift;
    if (layout != PreferredLayoutCentered && box.width / box.height < w / h) {
        double m = w * 0.5 - drawn.width * 0.5;
        double k = box.height / h;
        if (layout == PreferredLayoutLeft) {
            shift = AffineTransform::makeTranslation(-m * k, 0);
            drawn = drawn.withOrigin({ 0, 0 });
        } else if (layout == PreferredLayoutRight) {
            shift = AffineTransform::makeTranslation(m * k, 0);
            drawn = drawn.withOrigin({ w - drawn.width, 0 });
        }
    }
    return ReplicaPagePlacement { fit, shift, drawn };
}

bool drawReplicaPage(DrawingContext& context, const platform::graphics::PDFPage& page, Size bounds, PreferredLayout layout,
    const std::function<void(const Rect&)>& placed)
{
    auto placement = placeReplicaPage(page, bounds, layout);
    if (!placement)
        return false;
    double w = bounds.width;
    double h = bounds.height;
    context.clearRect({ 0, 0, w, h });
    context.setFillColor(1, 1, 1, 0);
    context.fillRect({ 0, 0, w, h });
    context.translate(0, h);
    context.scale(1, -1);

    auto [fit, shift, drawn] = *placement;
    if (placed)
        placed(drawn);
    context.setFillColor(1, 1, 1, 1);
    context.fillRect(drawn);
    context.clipToRect(drawn);
    context.concatCTM(fit);
    context.concatCTM(shift);
    // A rotated page is drawn as viewers show it.
    context.concatCTM(page.displayTransform(PDFBox::Bleed));
    context.setInterpolationQuality(platform::graphics::InterpolationQuality::High);
    context.setRenderingIntent(platform::graphics::RenderingIntent::Default);
    context.drawPDFPage(page);
    return true;
}

void NVReplicaPDFView::drawLayer(platform::graphics::TiledLayer& tiledLayer, DrawingContext& context)
{
    std::lock_guard lock(m_lock);
    // Made before the view was set up for another page: its tiles are thrown away, and
    // it must not leave the old page's draw (its rectangle, its first-draw call) behind.
    if (tiledLayer.isDrawingStaleGeneration())
        return;
    Size bounds = tiledLayer.boundsSize();
    double w = bounds.width;
    double h = bounds.height;
    try {
        adoptPendingLoad();
        // A new attempt with the stored path, layout and identifier: storing them again would
        // change nothing, and leaving them alone keeps them the main thread's own.
        if (!m_pdfDocument && shouldRetryLoad())
            loadPdfFromPath(m_pdfPath);

        auto placed = [this](const Rect& drawn) {
            std::lock_guard geometry(m_geometryLock);
            m_pdfRect = drawn;
        };
        if (m_pdfDocument && m_pdfPageRef && drawReplicaPage(context, *m_pdfPageRef, bounds, m_preferredLayout, placed)) {
            // A copy: the callback may clear itself while it runs.
            if (auto callback = m_pdfFirstDrawCallback)
                callback();
        } else {
            context.setFillColor(1, 1, 1, 0);
            context.fillRect({ 0, 0, w, h });
        }
    } catch (const std::exception& exception) {
        platform::core::systemLog("Exception! : %@", exception.what());
    } catch (...) {
        platform::core::systemLog("Exception! : %@", "unknown exception");
    }
}

// The drawn page is all a draw paints beside transparency, so the layer keeps only its
// pixels. Without an open document a draw first tries to open the file: the whole bounds.
std::optional<Rect> NVReplicaPDFView::contentRect(platform::graphics::TiledLayer& tiledLayer)
{
    std::lock_guard lock(m_lock);
    // The file opened since set-up is the page this pass draws: without it the pass would
    // cover the whole layer.
    adoptPendingLoad();
    if (!m_pdfDocument || !m_pdfPageRef)
        return std::nullopt;
    auto placement = placeReplicaPage(*m_pdfPageRef, tiledLayer.boundsSize(), m_preferredLayout);
    return placement ? placement->drawn : Rect { };
}

void NVReplicaPDFView::didTap(platform::ui::GestureRecognizer& recognizer)
{
    NV_ASSERT_MAIN_THREAD();
    Point p = recognizer.locationInView(this);
    Rect rect = pdfRect();
    if (!rect.contains(p) || !m_tappedCallback)
        return;
    m_tappedCallback({ (p.x - rect.x) / rect.width, (p.y - rect.y) / rect.height });
}

// A file that opened at a tile draw changes the page's size: the cell's full-width rule
// must see it without waiting for a rotation.
void NVReplicaPDFView::didDrawTiles()
{
    updateFileWatch();
    if (!m_laidOutPdfSize)
        return;
    Size size;
    {
        std::lock_guard geometry(m_geometryLock);
        // Still opening: the draw that takes the document will tell.
        if (m_sizeLoad)
            return;
        size = m_originalPdfSize;
    }
    if (size == *m_laidOutPdfSize)
        return;
    m_laidOutPdfSize = size;
    for (auto view = superview(); view; view = view->superview())
        view->setNeedsLayout();
    if (auto root = window())
        root->layoutIfNeeded();
}

void NVReplicaPDFView::didMoveToWindow()
{
    TiledView::didMoveToWindow();
    updateFileWatch();
}

// A page whose file is missing or unreadable is drawn as soon as the file appears or
// changes, without waiting for the reader to zoom or rotate.
void NVReplicaPDFView::updateFileWatch()
{
    bool watch = window() && m_awaitsFile;
    if (!watch) {
        if (m_fileWatch)
            m_fileWatch->invalidate();
        m_fileWatch.reset();
        return;
    }
    if (m_fileWatch)
        return;
    std::weak_ptr<NVReplicaPDFView> weakThis = std::static_pointer_cast<NVReplicaPDFView>(shared_from_this());
    m_fileWatch = platform::core::Timer::scheduledRepeating(platform::core::seconds(fileWatchInterval), [weakThis] {
        if (auto self = weakThis.lock())
            self->checkWatchedFile();
    });
}

void NVReplicaPDFView::checkWatchedFile()
{
    bool changed;
    {
        std::lock_guard lock(m_lock);
        changed = !m_pdfDocument && m_pdfPath && !m_pdfPath->empty() && m_failedSignature
            && !(signatureOf(*m_pdfPath) == *m_failedSignature);
        if (m_pdfDocument)
            changed = false;
    }
    if (hasDocument()) {
        updateFileWatch();
        return;
    }
    if (changed)
        setNeedsDisplay();
}

}
