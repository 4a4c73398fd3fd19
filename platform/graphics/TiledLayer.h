#pragma once

// A layer whose content is drawn lazily, tile by tile, on background threads, at the
// resolution the viewer needs.
//
// Coordinates: the layer's own space is in points, origin at the top-left corner, y down,
// `boundsSize()` large. A level of detail is an integer exponent: level e has 2^e times the
// layer's own resolution, i.e. 2^e * contentsScale pixels per point. With N levels and a
// bias B the levels are -(N - 1 - B) ... B (12 levels with a bias of 11: 1x, 2x ... 2048x).
// A tile is `tileSize` pixels of one level; the tiles of a level form a grid from the origin.
//
// Guarantees:
// - Tiles are drawn only when asked for (requestTiles, drawVisibleNow), on a worker pool
//   shared by all layers. One layer draws at most one tile at a time, asynchronous and
//   synchronous draws alike, so a layer never occupies more than one worker; different
//   layers draw in parallel.
// - Each draw gets a context whose user space is the layer's space scaled to the tile's
//   level, clipped to the tile (within the bounds), over a transparent surface. It runs
//   drawInContext(), which by default calls the delegate.
// - The delegate is held weakly. A draw that starts after setDelegate() returns never
//   reaches the old delegate; a draw already running holds it strongly until it ends.
//   Strong references a worker takes (to the layer and the delegate) are released on the
//   main queue, so neither is ever destroyed on a worker.
// - setNeedsDisplay(), a change of bounds size, tile size, levels or contents scale drop
//   the layer's tiles and start a new generation: a tile still being drawn for an older
//   generation is thrown away.
// - Drawn tiles live in one cache shared by all layers, bounded in bytes and evicting the
//   least recently used tile first.
// The owner calls the configuration setters, requestTiles and composite on the main thread;
// the getters are safe from any thread (a delegate reads them while drawing).

#include "platform/graphics/Geometry.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

typedef struct _cairo cairo_t;

namespace platform::graphics {

class DrawingContext;
class TiledLayer;

class TiledLayerDelegate {
public:
    virtual ~TiledLayerDelegate() = default;
    // Called once per tile on a drawing thread; see TiledLayer for the context's space.
    virtual void drawLayer(TiledLayer&, DrawingContext&) = 0;
};

struct TileIndex {
    int level { 0 };
    int64_t column { 0 };
    int64_t row { 0 };

    auto operator<=>(const TileIndex&) const = default;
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
    void setBoundsSize(Size);
    // Pixels per point at level 0.
    double contentsScale() const;
    void setContentsScale(double);

    std::shared_ptr<TiledLayerDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<TiledLayerDelegate>&);

    int minimumLevel() const;
    int maximumLevel() const;
    // Pixels per point of a level.
    double pixelScale(int level) const;
    // The smallest level whose pixel scale reaches `requiredScale` (pixels per point),
    // capped at the largest; never below the smallest.
    int levelForScale(double requiredScale) const;
    // The tiles of `level` that meet `rect` (layer points, cut to the bounds), row by row.
    std::vector<TileIndex> tilesInRect(Rect, int level) const;
    // The area of a tile in layer points, cut to the bounds.
    Rect tileRect(TileIndex) const;

    // Drops every tile and starts a new generation.
    void setNeedsDisplay();
    uint64_t generation() const;

    // Queues the missing tiles that cover `visible` at the level for `requiredScale`, in
    // place of the tiles queued before (what is no longer asked for is not drawn).
    void requestTiles(Rect visible, double requiredScale);
    // Draws the missing tiles on the calling thread, after any tile of this layer that is
    // being drawn; returns how many it drew. For screenshots and tests.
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

    // Counters for tests.
    uint64_t tilesDrawn() const;
    uint64_t tilesDrawn(int level) const;
    bool hasCachedTile(TileIndex) const;
    size_t cachedTileCount() const;

    // The cache shared by all layers.
    static size_t cacheCapacity();
    static void setCacheCapacity(size_t bytes);
    static size_t cacheBytes();

protected:
    // Draws one tile; the default asks the delegate. Runs on a drawing thread.
    virtual void drawInContext(DrawingContext&);

private:
    struct State;
    struct Job;

    static void runJob(const std::weak_ptr<TiledLayer>&, const std::shared_ptr<State>&);
    static void schedule(const std::weak_ptr<TiledLayer>&, const std::shared_ptr<State>&);
    // Draws and caches one tile; false when nothing was drawn (a stale generation).
    bool drawTile(const Job&);
    std::vector<TileIndex> missingTiles(Rect visible, double requiredScale, uint64_t& generation) const;
    void announceTilesDrawn();

    // Shared with the drawing jobs, which may outlive the layer.
    std::shared_ptr<State> m_state;
    // Main thread.
    std::function<void()> m_tileDrawnHandler;
};

}
