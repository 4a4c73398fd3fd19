#include "platform/graphics/TiledLayer.h"

#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "platform/core/ThreadCheck.h"
#include "platform/graphics/DrawingContext.h"
#include "platform/graphics/SurfacePool.h"
#include "platform/graphics/TileCache.h"

#include <algorithm>
#include <atomic>
#include <cairo.h>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace platform::graphics {

namespace {

// Finer levels than this many above the wanted one are not searched for stand-ins: they
// would take too many tiles to cover the area.
constexpr int kFinerFallbackLevels = 2;
// A pass may not ask for a surface larger than this, whatever the setting (1 GiB).
constexpr int64_t kLargestPassPixels = int64_t(1) << 28;

void warn(const std::string& message) { core::writeLog(core::LogLevel::Warning, "TiledLayer: " + message); }

bool isUsableScale(double scale) { return std::isfinite(scale) && scale > 0; }

std::atomic<int64_t> maximumPixelsPerPass { TiledLayer::kDefaultMaximumPixelsPerDraw };

// The pool all layers draw on: a few workers, never all of the global pool.
std::shared_ptr<core::Queue> drawingQueue()
{
    static auto* queue = new std::shared_ptr<core::Queue>(
        core::makeOperationQueue("tiles", int(std::clamp(std::thread::hardware_concurrency(), 3u, 9u)) - 1));
    return *queue;
}

// Jobs posted and not finished, over all layers.
struct ActiveJobs {
    std::mutex mutex;
    std::condition_variable idle;
    size_t count { 0 };
};

ActiveJobs& activeJobs()
{
    static auto* jobs = new ActiveJobs;
    return *jobs;
}

std::atomic<uint64_t> nextLayerId { 1 };

// The layer whose draw this thread is running, to refuse a nested synchronous draw that
// would wait for itself.
thread_local const void* drawingLayerOnThisThread = nullptr;
// The delegate of the pass this thread is drawing, held by the pass: asking it for the
// content and then to draw takes one reference, released once on the main queue.
thread_local TiledLayerDelegate* passDelegateOnThisThread = nullptr;

// Transparent pixels kept around the content's edge, so that compositing at another scale
// (zoom, stand-in levels) filters the edge against transparency as it did with whole tiles.
constexpr int64_t kContentMarginPixels = 8;

PixelArea intersection(const PixelArea& a, const PixelArea& b)
{
    int64_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    int64_t right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top)
        return { 0, 0, 0, 0, a.scale };
    return { left, top, right - left, bottom - top, a.scale };
}

// The pixels of `pass` that the content may paint, with the margin; all of them when the
// content is unknown or cannot be placed in whole pixels.
PixelArea contentPixels(const std::optional<Rect>& content, const PixelArea& pass)
{
    if (!content)
        return pass;
    Rect rect = content->standardized();
    if (rect.isNull() || rect.isEmpty())
        return { 0, 0, 0, 0, pass.scale };
    double limit = double(int64_t(1) << 52);
    double left = std::floor(rect.x * pass.scale), top = std::floor(rect.y * pass.scale);
    double right = std::ceil((rect.x + rect.width) * pass.scale), bottom = std::ceil((rect.y + rect.height) * pass.scale);
    if (!(std::abs(left) < limit && std::abs(top) < limit && std::abs(right) < limit && std::abs(bottom) < limit))
        return pass;
    PixelArea covered { int64_t(left) - kContentMarginPixels, int64_t(top) - kContentMarginPixels,
        int64_t(right - left) + 2 * kContentMarginPixels, int64_t(bottom - top) + 2 * kContentMarginPixels, pass.scale };
    return intersection(covered, pass);
}

// The pixels one draw may cover: the setting, and never more than a quarter of the cache,
// so that a draw's tiles do not push each other out.
int64_t passBudget()
{
    auto cachePixels = int64_t(std::min<size_t>(TileCache::shared().capacity() / 4 / 4, size_t(kLargestPassPixels)));
    return std::max<int64_t>(1, std::min(maximumPixelsPerPass.load(), cachePixels));
}

}

// Everything a drawing job shares with the layer, guarded by `mutex`.
struct TiledLayer::State {
    struct Job {
        TileIndex index;
        uint64_t generation { 0 };
    };

    const uint64_t id { nextLayerId++ };
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    TileGrid grid;
    std::weak_ptr<TiledLayerDelegate> delegate;
    uint64_t generation { 1 };
    std::deque<Job> pending;
    bool jobScheduled { false };
    // A draw of this layer is running (asynchronous or by drawVisibleNow).
    bool drawing { false };
    // The generation the running (or last) draw was made for.
    uint64_t passGeneration { 1 };
    bool layerGone { false };
    uint64_t tilesDrawn { 0 };
    uint64_t drawCount { 0 };
    std::map<int, uint64_t> tilesDrawnPerLevel;

    bool isIdle() const { return !jobScheduled && !drawing; }
    TileKey key(TileIndex index) const { return { id, generation, index }; }

    void invalidateLocked()
    {
        ++generation;
        pending.clear();
        TileCache::shared().purge(id);
        changed.notify_all();
    }

    // Applies `change` to the grid; a grid that changed drops the tiles.
    template<typename Change>
    void changeGrid(Change&& change)
    {
        std::lock_guard lock(mutex);
        TileGrid next = grid;
        change(next);
        if (next == grid)
            return;
        grid = next;
        invalidateLocked();
    }

    // The next pass of the pending tiles: what is still wanted and missing, as one group.
    std::vector<TileIndex> takeGroupLocked()
    {
        std::vector<TileIndex> candidates;
        for (auto& job : pending) {
            if (job.generation == generation && !TileCache::shared().contains(key(job.index)))
                candidates.push_back(job.index);
        }
        pending.clear();
        auto group = grid.drawGroup(candidates, passBudget());
        for (auto& index : candidates) {
            if (std::find(group.begin(), group.end(), index) == group.end())
                pending.push_back({ index, generation });
        }
        return group;
    }
};

TiledLayer::TiledLayer()
    : m_state(std::make_shared<State>())
{
}

TiledLayer::~TiledLayer()
{
    std::lock_guard lock(m_state->mutex);
    m_state->layerGone = true;
    m_state->pending.clear();
    TileCache::shared().purge(m_state->id);
    m_state->changed.notify_all();
}

TileGrid TiledLayer::grid() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->grid;
}

int TiledLayer::levelsOfDetail() const { return grid().levelsOfDetail(); }

void TiledLayer::setLevelsOfDetail(int levels)
{
    NV_ASSERT_MAIN_THREAD();
    m_state->changeGrid([&](TileGrid& grid) { grid.setLevelsOfDetail(levels); });
}

int TiledLayer::levelsOfDetailBias() const { return grid().levelsOfDetailBias(); }

void TiledLayer::setLevelsOfDetailBias(int bias)
{
    NV_ASSERT_MAIN_THREAD();
    m_state->changeGrid([&](TileGrid& grid) { grid.setLevelsOfDetailBias(bias); });
}

Size TiledLayer::tileSize() const { return grid().tileSize(); }

void TiledLayer::setTileSize(Size size)
{
    NV_ASSERT_MAIN_THREAD();
    m_state->changeGrid([&](TileGrid& grid) { grid.setTileSize(size); });
}

Size TiledLayer::boundsSize() const { return grid().boundsSize(); }

void TiledLayer::setBoundsSize(Size size)
{
    NV_ASSERT_MAIN_THREAD();
    m_state->changeGrid([&](TileGrid& grid) { grid.setBoundsSize(size); });
}

double TiledLayer::contentsScale() const { return grid().contentsScale(); }

void TiledLayer::setContentsScale(double scale)
{
    NV_ASSERT_MAIN_THREAD();
    if (!isUsableScale(scale)) {
        warn("ignoring a contents scale that is not a positive number");
        return;
    }
    m_state->changeGrid([&](TileGrid& grid) { grid.setContentsScale(scale); });
}

std::shared_ptr<TiledLayerDelegate> TiledLayer::delegate() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->delegate.lock();
}

void TiledLayer::setDelegate(const std::shared_ptr<TiledLayerDelegate>& delegate)
{
    NV_ASSERT_MAIN_THREAD();
    std::lock_guard lock(m_state->mutex);
    m_state->delegate = delegate;
}

void TiledLayer::setNeedsDisplay()
{
    NV_ASSERT_MAIN_THREAD();
    std::lock_guard lock(m_state->mutex);
    m_state->invalidateLocked();
}

uint64_t TiledLayer::generation() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->generation;
}

bool TiledLayer::isDrawingStaleGeneration() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->passGeneration != m_state->generation;
}

std::vector<TileIndex> TiledLayer::missingTiles(Rect visible, double requiredScale, uint64_t& generation) const
{
    std::lock_guard lock(m_state->mutex);
    generation = m_state->generation;
    if (!isUsableScale(requiredScale))
        return { };
    const TileGrid& grid = m_state->grid;
    auto tiles = grid.tilesInRectCentreFirst(visible, grid.levelForScale(requiredScale));
    std::erase_if(tiles, [&](const TileIndex& index) { return TileCache::shared().contains(m_state->key(index)); });
    return tiles;
}

void TiledLayer::requestTiles(Rect visible, double requiredScale)
{
    NV_ASSERT_MAIN_THREAD();
    uint64_t generation = 0;
    auto tiles = missingTiles(visible, requiredScale, generation);
    std::lock_guard lock(m_state->mutex);
    if (generation != m_state->generation)
        return;
    m_state->pending.clear();
    for (auto& index : tiles)
        m_state->pending.push_back({ index, generation });
    if (!m_state->pending.empty())
        schedule(weak_from_this(), m_state);
}

// Called with state->mutex held.
void TiledLayer::schedule(const std::weak_ptr<TiledLayer>& layer, const std::shared_ptr<State>& state)
{
    if (state->jobScheduled || state->drawing)
        return; // the running draw schedules what is left when it ends
    if (layer.expired()) {
        warn("a tiled layer must be owned by a shared pointer to draw asynchronously");
        state->pending.clear();
        return;
    }
    state->jobScheduled = true;
    {
        std::lock_guard lock(activeJobs().mutex);
        ++activeJobs().count;
    }
    drawingQueue()->async([layer, state] { runJob(layer, state); });
}

void TiledLayer::runJob(const std::weak_ptr<TiledLayer>& layer, const std::shared_ptr<State>& state)
{
    auto self = layer.lock();
    std::vector<TileIndex> group;
    uint64_t generation = 0;
    {
        std::lock_guard lock(state->mutex);
        if (!self || state->layerGone)
            state->pending.clear();
        else if (!state->drawing)
            group = state->takeGroupLocked();
        generation = state->generation;
        if (!group.empty())
            state->drawing = true;
        else
            state->jobScheduled = false;
        state->changed.notify_all();
    }

    bool drew = !group.empty() && self->drawTiles(group, generation) > 0;
    if (self) {
        // The announcement holds the layer, so its last reference goes on the main queue.
        core::mainQueue()->async([self = std::move(self), drew]() mutable {
            if (drew)
                self->announceTilesDrawn();
            self.reset();
        });
    }

    if (!group.empty()) {
        std::lock_guard lock(state->mutex);
        state->drawing = false;
        // One pass per job, then back in line, so busy layers take turns on the pool.
        state->jobScheduled = false;
        if (!state->pending.empty() && !state->layerGone)
            schedule(layer, state);
        state->changed.notify_all();
    }

    std::lock_guard lock(activeJobs().mutex);
    if (--activeJobs().count == 0)
        activeJobs().idle.notify_all();
}

size_t TiledLayer::drawTiles(const std::vector<TileIndex>& tiles, uint64_t generation)
{
    TileGrid grid;
    {
        std::lock_guard lock(m_state->mutex);
        if (generation != m_state->generation)
            return 0;
        grid = m_state->grid;
        m_state->passGeneration = generation;
    }
    PixelArea pass = grid.boundingPixelArea(tiles);
    Rect rect = grid.rectForPixels(pass);
    if (pass.isEmpty() || rect.isEmpty() || pass.pixelCount() > kLargestPassPixels || pass.width > INT32_MAX || pass.height > INT32_MAX)
        return 0;

    auto* outer = drawingLayerOnThisThread;
    auto* outerDelegate = passDelegateOnThisThread;
    auto delegate = this->delegate();
    drawingLayerOnThisThread = m_state.get();
    passDelegateOnThisThread = delegate.get();
    // A delegate that cannot tell gets the whole pass.
    PixelArea drawn = pass;
    try {
        drawn = contentPixels(contentRect(), pass);
    } catch (...) {
    }

    std::shared_ptr<TileStorage> storage;
    if (!drawn.isEmpty()) {
        cairo_surface_t* surface = SurfacePool::shared().makeSurface(int(drawn.width), int(drawn.height));
        if (!surface) {
            drawingLayerOnThisThread = outer;
            passDelegateOnThisThread = outerDelegate;
            core::releaseOnMainQueue(std::move(delegate));
            return 0;
        }
        cairo_t* cr = cairo_create(surface);
        cairo_translate(cr, double(-drawn.x), double(-drawn.y));
        cairo_scale(cr, drawn.scale, drawn.scale);
        Rect clip = grid.rectForPixels(drawn);
        cairo_rectangle(cr, clip.x, clip.y, clip.width, clip.height);
        cairo_clip(cr);
        {
            DrawingContext context(cr);
            context.setKnownTransparent();
            try {
                drawInContext(context);
            } catch (const std::exception& error) {
                warn(std::string("a draw failed: ") + error.what());
            } catch (...) {
                warn("a draw failed");
            }
        }
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        storage = std::make_shared<TileStorage>(surface);
    }
    drawingLayerOnThisThread = outer;
    passDelegateOnThisThread = outerDelegate;
    core::releaseOnMainQueue(std::move(delegate));

    // The tiles share the draw's pixels: no copy. What the content does not reach stays
    // transparent without pixels.
    std::vector<std::pair<TileIndex, std::shared_ptr<Tile>>> cut;
    for (auto& index : tiles) {
        PixelArea area = grid.pixelArea(index);
        if (area.isEmpty())
            continue;
        PixelArea kept = intersection(area, drawn);
        std::shared_ptr<Tile> tile;
        if (kept.isEmpty())
            tile = std::make_shared<Tile>();
        else if (kept == drawn)
            tile = std::make_shared<Tile>(storage);
        else
            tile = std::make_shared<Tile>(storage, int(kept.x - drawn.x), int(kept.y - drawn.y), int(kept.width), int(kept.height));
        tile->setOffset(int(kept.x - area.x), int(kept.y - area.y));
        cut.emplace_back(index, std::move(tile));
    }

    std::lock_guard lock(m_state->mutex);
    if (storage)
        ++m_state->drawCount;
    m_state->tilesDrawn += cut.size();
    m_state->tilesDrawnPerLevel[tiles.front().level] += cut.size();
    if (generation != m_state->generation)
        return 0;
    size_t cached = 0;
    for (auto& [index, tile] : cut) {
        TileCache::shared().insert(m_state->key(index), std::move(tile));
        ++cached;
    }
    return cached;
}

std::optional<Rect> TiledLayer::contentRect()
{
    if (drawingLayerOnThisThread != m_state.get())
        return std::nullopt;
    return passDelegateOnThisThread ? passDelegateOnThisThread->contentRect(*this) : std::nullopt;
}

void TiledLayer::drawInContext(DrawingContext& context)
{
    if (drawingLayerOnThisThread == m_state.get()) {
        if (passDelegateOnThisThread)
            passDelegateOnThisThread->drawLayer(*this, context);
        return;
    }
    auto delegate = this->delegate();
    if (delegate)
        delegate->drawLayer(*this, context);
    core::releaseOnMainQueue(std::move(delegate));
}

size_t TiledLayer::drawVisibleNow(Rect visible, double requiredScale)
{
    if (drawingLayerOnThisThread == m_state.get()) {
        warn("drawVisibleNow called from inside a draw of the same layer");
        return 0;
    }
    uint64_t generation = 0;
    auto tiles = missingTiles(visible, requiredScale, generation);
    if (tiles.empty())
        return 0;
    {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return !m_state->drawing; });
        m_state->drawing = true;
    }
    size_t drawn = 0;
    auto grid = this->grid();
    int64_t maximumPixels = passBudget();
    while (!tiles.empty()) {
        // What a draw finished meanwhile is not drawn again.
        std::erase_if(tiles, [&](const TileIndex& index) { return hasCachedTile(index); });
        if (tiles.empty())
            break;
        auto group = grid.drawGroup(tiles, maximumPixels);
        drawn += drawTiles(group, generation);
        std::erase_if(tiles, [&](const TileIndex& index) { return std::find(group.begin(), group.end(), index) != group.end(); });
    }
    {
        std::lock_guard lock(m_state->mutex);
        m_state->drawing = false;
        if (!m_state->pending.empty())
            schedule(weak_from_this(), m_state);
        m_state->changed.notify_all();
    }
    if (drawn) {
        if (core::isMainThread()) {
            announceTilesDrawn();
        } else {
            core::mainQueue()->async([weak = weak_from_this()] {
                if (auto layer = weak.lock())
                    layer->announceTilesDrawn();
            });
        }
    }
    return drawn;
}

bool TiledLayer::waitUntilIdle(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, timeout, [&] { return m_state->isIdle(); });
}

bool TiledLayer::waitUntilAllIdle(std::chrono::milliseconds timeout)
{
    auto& jobs = activeJobs();
    std::unique_lock lock(jobs.mutex);
    return jobs.idle.wait_for(lock, timeout, [&] { return jobs.count == 0; });
}

namespace {

// Paints a tile into the part of `area` it covers. Tiles and stand-ins are clipped
// without antialiasing, so neighbouring rectangles share every pixel exactly once and no
// seam lets the background through; the pattern pads at its edges for the same reason.
void paintTile(cairo_t* cr, const Tile& tile, const Rect& tileArea, const PixelArea& tilePixels, const Rect& area)
{
    if (!tile.surface())
        return;
    // Only the tile's own pixels; beyond them it is transparent.
    PixelArea pixels = tilePixels;
    pixels.x += tile.offsetX();
    pixels.y += tile.offsetY();
    pixels.width = cairo_image_surface_get_width(tile.surface());
    pixels.height = cairo_image_surface_get_height(tile.surface());
    Rect kept { pixels.x / pixels.scale, pixels.y / pixels.scale, pixels.width / pixels.scale, pixels.height / pixels.scale };
    Rect covered = tileArea.overlap(area).overlap(kept);
    if (covered.isEmpty())
        return;
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_rectangle(cr, covered.x, covered.y, covered.width, covered.height);
    cairo_clip(cr);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(tile.surface());
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, pixels.scale, 0, 0, pixels.scale, double(-pixels.x), double(-pixels.y));
    cairo_pattern_set_matrix(pattern, &matrix);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    cairo_set_source(cr, pattern);
    cairo_paint(cr);
    cairo_pattern_destroy(pattern);
    cairo_restore(cr);
}

}

bool TiledLayer::composite(cairo_t* cr, Rect visible, double requiredScale) const
{
    NV_ASSERT_MAIN_THREAD();
    if (!cr || !isUsableScale(requiredScale))
        return false;
    struct Piece {
        std::shared_ptr<Tile> tile;
        Rect rect;
        PixelArea area;
    };
    // Gather under the lock, paint after it.
    std::vector<Piece> exact;
    std::vector<std::pair<Rect, std::vector<Piece>>> standIns;
    {
        std::lock_guard lock(m_state->mutex);
        const State& state = *m_state;
        const TileGrid& grid = state.grid;
        int level = grid.levelForScale(requiredScale);
        auto& cache = TileCache::shared();
        for (auto& index : grid.tilesInRect(visible, level)) {
            Rect rect = grid.tileRect(index);
            if (auto tile = cache.find(state.key(index))) {
                exact.push_back({ std::move(tile), rect, grid.pixelArea(index) });
                continue;
            }
            // Least preferred first, so better levels paint over them: the coarsest up to
            // the next coarser, then finer levels, the nearest last.
            std::vector<int> levels;
            for (int other = grid.minimumLevel(); other < level; ++other)
                levels.push_back(other);
            for (int other = std::min(grid.maximumLevel(), level + kFinerFallbackLevels); other > level; --other)
                levels.push_back(other);
            std::vector<Piece> pieces;
            for (int other : levels) {
                for (auto& stand : grid.tilesInRect(rect, other)) {
                    if (auto tile = cache.find(state.key(stand)))
                        pieces.push_back({ std::move(tile), grid.tileRect(stand), grid.pixelArea(stand) });
                }
            }
            standIns.push_back({ rect, std::move(pieces) });
        }
    }
    for (auto& [rect, pieces] : standIns) {
        for (auto& piece : pieces)
            paintTile(cr, *piece.tile, piece.rect, piece.area, rect);
    }
    for (auto& piece : exact)
        paintTile(cr, *piece.tile, piece.rect, piece.area, piece.rect);
    return standIns.empty();
}

void TiledLayer::setTileDrawnHandler(std::function<void()> handler)
{
    NV_ASSERT_MAIN_THREAD();
    m_tileDrawnHandler = std::move(handler);
}

void TiledLayer::announceTilesDrawn()
{
    if (m_tileDrawnHandler)
        m_tileDrawnHandler();
}

uint64_t TiledLayer::tilesDrawn() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->tilesDrawn;
}

uint64_t TiledLayer::tilesDrawn(int level) const
{
    std::lock_guard lock(m_state->mutex);
    auto it = m_state->tilesDrawnPerLevel.find(level);
    return it == m_state->tilesDrawnPerLevel.end() ? 0 : it->second;
}

uint64_t TiledLayer::drawCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->drawCount;
}

bool TiledLayer::hasCachedTile(TileIndex index) const
{
    std::lock_guard lock(m_state->mutex);
    return TileCache::shared().contains(m_state->key(index));
}

size_t TiledLayer::cachedTileCount() const
{
    std::lock_guard lock(m_state->mutex);
    return TileCache::shared().count(m_state->id, m_state->generation);
}

size_t TiledLayer::cacheCapacity() { return TileCache::shared().capacity(); }
void TiledLayer::setCacheCapacity(size_t bytes)
{
    TileCache::shared().setCapacity(bytes);
    SurfacePool::shared().setLimits(SurfacePool::kDefaultMaximumFreeCount, std::min(SurfacePool::kDefaultMaximumFreeBytes, bytes / 4));
}

void TiledLayer::releaseUnusedDrawingMemory() { SurfacePool::shared().releaseFreeBuffers(); }
size_t TiledLayer::cacheBytes() { return TileCache::shared().bytes(); }

int64_t TiledLayer::maximumPixelsPerDraw() { return maximumPixelsPerPass.load(); }
void TiledLayer::setMaximumPixelsPerDraw(int64_t pixels) { maximumPixelsPerPass = std::clamp<int64_t>(pixels, 1, kLargestPassPixels); }

}
