#pragma once

// A layer whose content is drawn lazily on background threads, at the resolution the
// viewer needs, and kept as tiles. The arithmetic of its levels and tiles is TileGrid's
// (see there for the coordinates); its drawn tiles live in the shared TileCache.
//
// Guarantees:
// - Tiles are drawn only when asked for (requestTiles, drawVisibleNow), on a worker pool
//   shared by all layers. One layer runs at most one draw at a time, asynchronous and
//   synchronous draws alike, so a layer never occupies more than one worker; different
//   layers draw in parallel.
// - Several missing tiles of one level are drawn in one pass: the delegate draws the
//   rectangle bounding them once, and the tiles are cut from it (sharing its pixels, which
//   the cache counts once). A pass covers at most
//   maximumPixelsPerDraw() pixels (always at least one tile), so at fine levels a large
//   area still goes a few tiles at a time.
// - Each draw gets a context whose user space is the layer's space scaled to the level,
//   clipped to what it draws (a tile, or the rectangle bounding several; within the
//   bounds), over a transparent surface. It runs drawInContext(), which by default calls the
//   delegate.
// - Where the delegate tells the part of the layer its drawing covers (contentRect), a pass
//   allocates, clears, draws and caches only the pixels that meet that part (with a few
//   pixels of transparent margin, so that scaled compositing blends the content's edges as
//   before); tiles outside it are transparent without a draw. The pixel memory of passes is
//   recycled through SurfacePool::shared(), bounded and trimmed with the cache.
// - The delegate is held weakly. A draw that starts after setDelegate() returns never
//   reaches the old delegate; a draw already running holds it strongly until it ends.
//   Strong references a worker takes (to the layer and the delegate) are released on the
//   main queue, so neither is ever destroyed on a worker.
// - setNeedsDisplay(), a change of bounds size, tile size, levels or contents scale drop
//   the layer's tiles and start a new generation: tiles still being drawn for an older
//   generation are thrown away.
// - Drawn tiles live in one cache shared by all layers, bounded in bytes and evicting the
//   least recently used tile first.
// The owner calls the configuration setters, setNeedsDisplay, requestTiles, composite and
// setTileDrawnHandler on the main thread; the getters are safe from any thread (a delegate
// reads them while drawing), and drawVisibleNow from any thread but a draw of the layer.

#include "platform/graphics/Geometry.h"
#include "platform/graphics/TileGrid.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

typedef struct _cairo cairo_t;

namespace platform::graphics {

class DrawingContext;
class TiledLayer;

class TiledLayerDelegate {
public:
    virtual ~TiledLayerDelegate() = default;
    // Called once per draw on a drawing thread (one tile, or the rectangle bounding
    // several); see TiledLayer for the context's space.
    virtual void drawLayer(TiledLayer&, DrawingContext&) = 0;
    // The part of the layer (layer points) outside which drawLayer() paints nothing but
    // transparency; none for the whole bounds, and an empty rectangle for nothing at all.
    // Asked on the drawing thread before each pass.
    virtual std::optional<Rect> contentRect(TiledLayer&) { return std::nullopt; }
};

class TiledLayer : public std::enable_shared_from_this<TiledLayer> {
public:
    TiledLayer();
    virtual ~TiledLayer();
    TiledLayer(const TiledLayer&) = delete;
    TiledLayer& operator=(const TiledLayer&) = delete;

    int levelsOfDetail() const;
    void setLevelsOfDetail(int); // clamped to 1...30
    int levelsOfDetailBias() const;
    void setLevelsOfDetailBias(int); // clamped to 0...levelsOfDetail - 1
    // In pixels of a level.
    Size tileSize() const;
    void setTileSize(Size); // each side clamped to 16...4096, whole pixels
    Size boundsSize() const;
    Rect bounds() const { return { Point { }, boundsSize() }; }
    // A snapshot of the levels, tile size, bounds and scale, for arithmetic without locks.
    TileGrid grid() const;
    void setBoundsSize(Size);
    // Pixels per point at level 0.
    double contentsScale() const;
    void setContentsScale(double);

    std::shared_ptr<TiledLayerDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<TiledLayerDelegate>&);

    // The grid's answers for the layer's current configuration (see TileGrid).
    int minimumLevel() const { return grid().minimumLevel(); }
    int maximumLevel() const { return grid().maximumLevel(); }
    double pixelScale(int level) const { return grid().pixelScale(level); }
    int levelForScale(double requiredScale) const { return grid().levelForScale(requiredScale); }
    std::vector<TileIndex> tilesInRect(Rect rect, int level) const { return grid().tilesInRect(rect, level); }
    Rect tileRect(TileIndex index) const { return grid().tileRect(index); }

    // Drops every tile and starts a new generation.
    void setNeedsDisplay();
    uint64_t generation() const;
    // Asked by a draw of this layer: its tiles will be thrown away, as the layer moved on
    // to a new generation since the draw began.
    bool isDrawingStaleGeneration() const;

    // Queues the missing tiles that cover `visible` at the level for `requiredScale`, in
    // place of the tiles queued before (what is no longer asked for is not drawn).
    void requestTiles(Rect visible, double requiredScale);
    // Draws the missing tiles on the calling thread, after any draw of this layer that is
    // running; returns how many tiles it drew. For screenshots and tests.
    size_t drawVisibleNow(Rect visible, double requiredScale);
    // Waits until nothing of this layer is queued or drawing. False on timeout.
    bool waitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The same for all layers.
    static bool waitUntilAllIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Paints the cached tiles that cover `visible` into `cr`, whose user space is the
    // layer's: the level for `requiredScale` where its tile is cached, else the nearest
    // cached coarser or finer level, scaled. True when every tile of the exact level was
    // there.
    bool composite(cairo_t*, Rect visible, double requiredScale) const;

    // Called on the main queue after tiles were drawn (asynchronously, or synchronously off
    // the main thread). Main thread.
    void setTileDrawnHandler(std::function<void()>);

    // Counters for tests: tiles drawn (stale ones included), and passes over the content
    // (delegate draws), which cover one tile or several.
    uint64_t tilesDrawn() const;
    uint64_t tilesDrawn(int level) const;
    uint64_t drawCount() const;
    bool hasCachedTile(TileIndex) const;
    size_t cachedTileCount() const;

    // The cache shared by all layers.
    static size_t cacheCapacity();
    static void setCacheCapacity(size_t bytes);
    static size_t cacheBytes();
    // Gives the recycled drawing memory that no tile uses back to the system (memory
    // pressure). Setting the cache's capacity also bounds that memory to a quarter of it.
    static void releaseUnusedDrawingMemory();

    // The most pixels one pass draws for several tiles, for all layers; never more than a
    // quarter of the cache's capacity.
    static constexpr int64_t kDefaultMaximumPixelsPerDraw = int64_t(4) << 20;
    static int64_t maximumPixelsPerDraw();
    static void setMaximumPixelsPerDraw(int64_t pixels); // at least 1: tile by tile

protected:
    // Draws one pass; the default asks the delegate. Runs on a drawing thread.
    virtual void drawInContext(DrawingContext&);
    // The part of the layer a pass must keep; the default asks the delegate. Drawing thread.
    virtual std::optional<Rect> contentRect();

private:
    struct State;

    static void runJob(const std::weak_ptr<TiledLayer>&, const std::shared_ptr<State>&);
    static void schedule(const std::weak_ptr<TiledLayer>&, const std::shared_ptr<State>&);
    // Draws the tiles (of one level) in one pass and caches them; how many were cached
    // (none for a stale generation).
    size_t drawTiles(const std::vector<TileIndex>&, uint64_t generation);
    std::vector<TileIndex> missingTiles(Rect visible, double requiredScale, uint64_t& generation) const;
    void announceTilesDrawn();

    // Shared with the drawing jobs, which may outlive the layer.
    std::shared_ptr<State> m_state;
    // Main thread.
    std::function<void()> m_tileDrawnHandler;
};

}
