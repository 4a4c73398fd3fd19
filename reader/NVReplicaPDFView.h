#pragma once

// One PDF page in one page slot of a page cell. The page is drawn tile by tile on drawing
// threads, fitted into the view keeping its proportions and, in a spread, pushed against
// the spine. The view records where the page was drawn, reports taps as fractions of that
// rectangle and tells its owner when the page has been drawn.

#include "platform/core/Queue.h"
#include "platform/core/Value.h"
#include "platform/graphics/AffineTransform.h"
#include "platform/graphics/TiledLayer.h"
#include "platform/ui/GestureRecognizerDelegate.h"
#include "platform/ui/TiledView.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::graphics {
class PDFDocument;
class PDFPage;
}
namespace platform::ui {
class TapGestureRecognizer;
}

namespace nv {

using PreferredLayout = unsigned;
constexpr PreferredLayout PreferredLayoutCentered = 0;
constexpr PreferredLayout PreferredLayoutLeft = 1;
constexpr PreferredLayout PreferredLayoutRight = 2;

// The page's tiled layer: twelve levels of detail from 1x upward, tiles of 512 pixels on a
// screen whose longer side has fewer than 512 pixels, else 1024.
class NVPDFLayer final : public platform::graphics::TiledLayer {
public:
    NVPDFLayer();
    static int tileSideForScreen(platform::graphics::Size nativePixels);
};

// The identifier as a view tag: its integer value, saturated, so that identifiers beyond
// 32 bits keep their own tags. A page without a numeric identifier has tag 0.
int64_t tagForPageId(const platform::core::Value&);

class NVReplicaPDFView final : public platform::ui::TiledView, public platform::ui::GestureRecognizerDelegate {
public:
    using TappedCallback = std::function<void(platform::graphics::Point)>;
    using FirstDrawCallback = std::function<void()>;

    // A view for layout constraints with its tap recogniser.
    static std::shared_ptr<NVReplicaPDFView> create();
    ~NVReplicaPDFView() override;

    // Called for each tap on the drawn page with the tap's fractions. Main thread.
    void setTappedCallback(TappedCallback);
    // Called on a drawing thread, with the view's lock held, after every successful tile
    // draw while it is set.
    void setPdfFirstDrawCallback(FirstDrawCallback);

    // Main thread.
    platform::core::Value pageId() const;
    std::optional<std::string> pdfPath() const;
    PreferredLayout preferredLayout() const;

    // Stores the layout, path and identifier under the view's lock and starts opening the
    // file on a background thread; the first draw (or the first reader of the page's size)
    // takes the opened document, opening it itself when the background has not yet. Main
    // thread.
    void setupWithPDFPath(std::optional<std::string> path, PreferredLayout, platform::core::Value pageId);
    // Opens the file on the calling thread.
    void loadPdfFromPath(const std::optional<std::string>& path);

    // Makes a view that showed a page as a new one, ready for its next set-up: no document
    // (the old one is released on a background thread), no path, callbacks, drawn rectangle,
    // tiles or subviews. False, with nothing changed, while a tile draw holds the view: the
    // caller makes a new view rather than wait. Main thread.
    bool prepareForReuse();
    // Counts the view's pages: changes at every prepareForReuse(). Work posted for one page
    // checks it so that it never lands on the next.
    uint64_t contentGeneration() const { return m_contentGeneration.load(); }

    // Read whole, never torn, while drawing threads write them. The size waits for an open
    // in progress (or opens the file on the calling thread).
    platform::graphics::Size getOriginalPdfSize() const;
    // The same, for a layout that depends on it: a later change of the size (a file that
    // opens only at a draw) lays the view's ancestors out again. Main thread.
    platform::graphics::Size originalPdfSizeForLayout();
    platform::graphics::Rect pdfRect() const;
    platform::graphics::Point pointForRelativePDFPoint(double x, double y) const;

    static platform::graphics::AffineTransform aspectFit(const platform::graphics::Rect& inner, const platform::graphics::Rect& outer);

    void drawLayer(platform::graphics::TiledLayer&, platform::graphics::DrawingContext&) override;
    std::optional<platform::graphics::Rect> contentRect(platform::graphics::TiledLayer&) override;
    void didTap(platform::ui::GestureRecognizer&);
    bool shouldReceiveTouch(platform::ui::GestureRecognizer&, const platform::ui::Touch&) override { return true; }

    bool hasDocument() const;

    NVReplicaPDFView();

protected:
    std::shared_ptr<platform::graphics::TiledLayer> makeLayer() override;
    void didMoveToWindow() override;
    void didDrawTiles() override;

private:
    // What a failed open saw of the file, so that a draw retries only once the file changed.
    struct FileSignature {
        bool exists { false };
        uint64_t device { 0 };
        uint64_t inode { 0 };
        int64_t size { 0 };
        int64_t modified { 0 };
        bool operator==(const FileSignature&) const = default;
    };
    static FileSignature signatureOf(const std::string& path);

    // One opening of a file, run once by whichever thread needs it first.
    class PendingLoad;
    struct Loaded {
        std::shared_ptr<platform::graphics::PDFDocument> document;
        std::shared_ptr<platform::graphics::PDFPage> page;
        platform::graphics::Size size;
        FileSignature signature;
    };
    static Loaded openPageFile(const std::string& path);

    void addGestureRecognizers();
    bool shouldRetryLoad();
    // Under m_lock.
    void install(Loaded);
    void adoptPendingLoad();
    void releaseDocument();
    void updateFileWatch();
    void checkWatchedFile();

    mutable std::recursive_mutex m_lock;
    TappedCallback m_tappedCallback;
    FirstDrawCallback m_pdfFirstDrawCallback;
    platform::core::Value m_pageId;
    std::optional<std::string> m_pdfPath;
    std::shared_ptr<platform::graphics::PDFPage> m_pdfPageRef;
    std::shared_ptr<platform::graphics::PDFDocument> m_pdfDocument;
    PreferredLayout m_preferredLayout { PreferredLayoutRight };
    std::optional<FileSignature> m_failedSignature;
    // The open that supplies the document, until a draw takes its result.
    std::shared_ptr<PendingLoad> m_pendingLoad;
    // No document, none coming and a path to look for: the file is watched (read on the
    // main thread without waiting for a draw).
    std::atomic<bool> m_awaitsFile { false };
    std::atomic<uint64_t> m_contentGeneration { 0 };

    // The two geometry values are handed across threads under a lock of their own, so a
    // reader never waits for a whole tile draw.
    mutable std::mutex m_geometryLock;
    mutable platform::graphics::Size m_originalPdfSize;
    platform::graphics::Rect m_pdfRect;
    // The open whose size m_originalPdfSize does not hold yet.
    mutable std::shared_ptr<PendingLoad> m_sizeLoad;

    // The page size the surrounding layout last saw, once a layout asked (main thread).
    std::optional<platform::graphics::Size> m_laidOutPdfSize;
    std::shared_ptr<platform::ui::TapGestureRecognizer> m_tapRecognizer;
    std::shared_ptr<platform::core::Timer> m_fileWatch;
};

// Where a page goes in a view of BOUNDS: the fit of its bleed box, the push against the
// spine (applied to page coordinates first) and the rectangle it takes, top-left origin.
// None when the page or the view has no area.
struct ReplicaPagePlacement {
    platform::graphics::AffineTransform fit;
    platform::graphics::AffineTransform shift;
    platform::graphics::Rect drawn;
};
std::optional<ReplicaPagePlacement> placeReplicaPage(const platform::graphics::PDFPage&, platform::graphics::Size bounds, PreferredLayout);

// Draws a page as the page view draws it into a view of BOUNDS, top-left origin: cleared,
// its bleed box fitted keeping its proportions on white and, for a left or right page
// narrower than the view, pushed against the spine. PLACED hears the rectangle the page
// takes before it is drawn. False, with the context untouched, when the page or the view
// has no area. Any thread.
bool drawReplicaPage(platform::graphics::DrawingContext&, const platform::graphics::PDFPage&, platform::graphics::Size bounds, PreferredLayout,
    const std::function<void(const platform::graphics::Rect&)>& placed = {});

}
