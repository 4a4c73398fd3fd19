#include "platform/graphics/TiledLayer.h"

#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "platform/graphics/DrawingContext.h"

#include <algorithm>
#include <atomic>
#include <cairo.h>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::graphics {

namespace {

constexpr int kMaximumLevelsOfDetail = 30;
constexpr double kMinimumTileSide = 16;
constexpr double kMaximumTileSide = 4096;
// More tiles than this for one rectangle means a caller error (a huge rectangle at a fine
// level), not a screenful: refuse rather than allocate gigabytes.
constexpr size_t kMaximumTilesPerRect = 4096;
// Finer levels than this many above the wanted one are not searched for stand-ins: they
// would take too many tiles to cover the area.
constexpr int kFinerFallbackLevels = 2;
// Relative slack when matching a scale to a level, so 6.0000001 px/pt is still level 2x at 3.
constexpr double kScaleTolerance = 1e-9;
constexpr size_t kDefaultCacheCapacity = 128u << 20;

void warn(const std::string& message) { core::writeLog(core::LogLevel::Warning, "TiledLayer: " + message); }

bool isUsableScale(double scale) { return std::isfinite(scale) && scale > 0; }

// Pixel positions beyond this (a huge layer at a fine level) are cut to it: it is exact in
// a double and far inside int64_t, where converting a larger double is undefined.
constexpr double kLargestPixel = 9007199254740992.0; // 2^53

int64_t wholePixels(double value) { return static_cast<int64_t>(std::clamp(value, -kLargestPixel, kLargestPixel)); }

// The extent of the layer at a pixel scale, in whole pixels.
int64_t pixelExtent(double points, double scale) { return wholePixels(std::ceil(points * scale - 1e-6)); }

struct Tile {
    explicit Tile(cairo_surface_t* surface) : surface(surface) { }
    ~Tile() { cairo_surface_destroy(surface); }
    Tile(const Tile&) = delete;
    Tile& operator=(const Tile&) = delete;

    size_t bytes() const { return size_t(cairo_image_surface_get_stride(surface)) * size_t(cairo_image_surface_get_height(surface)); }

    cairo_surface_t* surface;
};

struct TileKey {
    uint64_t layer { 0 };
    uint64_t generation { 0 };
    TileIndex index;

    auto operator<=>(const TileKey&) const = default;
};

// One least-recently-used cache of drawn tiles for all layers. Tiles are handed out as
// shared references, so eviction never frees a surface that is being composited.
class TileCache {
public:
    static TileCache& shared()
    {
        static auto* cache = new TileCache;
        return *cache;
    }

    std::shared_ptr<Tile> find(const TileKey& key)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(key);
        if (it == m_entries.end())
            return nullptr;
        m_recency.splice(m_recency.begin(), m_recency, it->second.position);
        return it->second.tile;
    }

    bool contains(const TileKey& key) const
    {
        std::lock_guard lock(m_mutex);
        return m_entries.contains(key);
    }

    void insert(const TileKey& key, std::shared_ptr<Tile> tile)
    {
        std::shared_ptr<Tile> replaced;
        std::vector<std::shared_ptr<Tile>> evicted;
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_entries.find(key); it != m_entries.end()) {
                m_bytes -= it->second.tile->bytes();
                replaced = std::move(it->second.tile);
                m_recency.erase(it->second.position);
                m_entries.erase(it);
            }
            m_bytes += tile->bytes();
            m_recency.push_front(key);
            m_entries.emplace(key, Entry { std::move(tile), m_recency.begin() });
            evictLocked(evicted);
        }
    }

    // Every tile of the layer, of any generation.
    void purge(uint64_t layer)
    {
        std::vector<std::shared_ptr<Tile>> dropped;
        std::lock_guard lock(m_mutex);
        auto it = m_entries.lower_bound(TileKey { layer, 0, { std::numeric_limits<int>::min(), 0, 0 } });
        while (it != m_entries.end() && it->first.layer == layer) {
            m_bytes -= it->second.tile->bytes();
            dropped.push_back(std::move(it->second.tile));
            m_recency.erase(it->second.position);
            it = m_entries.erase(it);
        }
    }

    size_t count(uint64_t layer, uint64_t generation) const
    {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (auto it = m_entries.lower_bound(TileKey { layer, generation, { std::numeric_limits<int>::min(), 0, 0 } });
             it != m_entries.end() && it->first.layer == layer && it->first.generation == generation; ++it)
            ++n;
        return n;
    }

    size_t capacity() const
    {
        std::lock_guard lock(m_mutex);
        return m_capacity;
    }

    void setCapacity(size_t bytes)
    {
        std::vector<std::shared_ptr<Tile>> evicted;
        std::lock_guard lock(m_mutex);
        m_capacity = bytes;
        evictLocked(evicted);
    }

    size_t bytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }

private:
    struct Entry {
        std::shared_ptr<Tile> tile;
        std::list<TileKey>::iterator position;
    };

    // The evicted tiles are handed out so they are freed after the lock is released.
    void evictLocked(std::vector<std::shared_ptr<Tile>>& evicted)
    {
        while (m_bytes > m_capacity && !m_recency.empty()) {
            auto it = m_entries.find(m_recency.back());
            m_bytes -= it->second.tile->bytes();
            evicted.push_back(std::move(it->second.tile));
            m_entries.erase(it);
            m_recency.pop_back();
        }
    }

    mutable std::mutex m_mutex;
    size_t m_capacity { kDefaultCacheCapacity };
    size_t m_bytes { 0 };
    std::list<TileKey> m_recency; // most recent first
    std::map<TileKey, Entry> m_entries;
};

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

// A worker must not destroy what it borrowed: the last reference goes on the main queue.
template<typename T>
void releaseOnMainQueue(std::shared_ptr<T>&& object)
{
    if (!object || core::isMainThread())
        return;
    core::mainQueue()->async([object = std::move(object)]() mutable { object.reset(); });
}

}

struct TiledLayer::Job {
    TileIndex index;
    uint64_t generation { 0 };
};

// Everything a drawing job shares with the layer, guarded by `mutex`.
struct TiledLayer::State {
    const uint64_t id { nextLayerId++ };
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int levelsOfDetail { 1 };
    int levelsOfDetailBias { 0 };
    Size tileSize { 256, 256 };
    Size boundsSize;
    double contentsScale { 1 };
    std::weak_ptr<TiledLayerDelegate> delegate;
    uint64_t generation { 1 };
    std::deque<Job> pending;
    bool jobScheduled { false };
    // A tile of this layer is being drawn (asynchronously or by drawVisibleNow).
    bool drawing { false };
    bool layerGone { false };
    uint64_t tilesDrawn { 0 };
    std::map<int, uint64_t> tilesDrawnPerLevel;

    int maximumLevel() const { return std::clamp(levelsOfDetailBias, 0, levelsOfDetail - 1); }
    int minimumLevel() const { return maximumLevel() - (levelsOfDetail - 1); }
    double pixelScale(int level) const { return std::ldexp(contentsScale, level); }
    bool isIdle() const { return !jobScheduled && !drawing; }

    void invalidateLocked()
    {
        ++generation;
        pending.clear();
        TileCache::shared().purge(id);
        changed.notify_all();
    }

    int levelForScale(double requiredScale) const
    {
        if (!isUsableScale(requiredScale))
            return maximumLevel();
        for (int level = minimumLevel(); level < maximumLevel(); ++level) {
            if (pixelScale(level) >= requiredScale * (1 - kScaleTolerance))
                return level;
        }
        return maximumLevel();
    }

    std::vector<TileIndex> tilesInRect(Rect rect, int level) const
    {
        rect = rect.overlap(Rect { Point { }, boundsSize });
        if (rect.isEmpty())
            return { };
        double scale = pixelScale(level);
        int64_t columns = (pixelExtent(boundsSize.width, scale) + int64_t(tileSize.width) - 1) / int64_t(tileSize.width);
        int64_t rows = (pixelExtent(boundsSize.height, scale) + int64_t(tileSize.height) - 1) / int64_t(tileSize.height);
        auto first = [&](double points, double side) { return std::max<int64_t>(0, wholePixels(std::floor(points * scale / side))); };
        auto last = [&](double points, double side, int64_t count) {
            return std::min<int64_t>(count - 1, wholePixels(std::ceil(points * scale / side)) - 1);
        };
        int64_t column0 = first(rect.minX(), tileSize.width), column1 = last(rect.maxX(), tileSize.width, columns);
        int64_t row0 = first(rect.minY(), tileSize.height), row1 = last(rect.maxY(), tileSize.height, rows);
        if (column1 < column0 || row1 < row0)
            return { };
        if (double(column1 - column0 + 1) * double(row1 - row0 + 1) > double(kMaximumTilesPerRect)) {
            warn("refusing a rectangle of more than " + std::to_string(kMaximumTilesPerRect) + " tiles");
            return { };
        }
        std::vector<TileIndex> tiles;
        for (int64_t row = row0; row <= row1; ++row) {
            for (int64_t column = column0; column <= column1; ++column)
                tiles.push_back({ level, column, row });
        }
        return tiles;
    }

    // The tile's pixels within its level, cut to the layer's extent.
    struct PixelArea {
        int64_t x { 0 };
        int64_t y { 0 };
        int width { 0 };
        int height { 0 };
        double scale { 1 };
    };
    PixelArea pixelArea(TileIndex index) const
    {
        PixelArea area;
        area.scale = pixelScale(index.level);
        area.x = index.column * int64_t(tileSize.width);
        area.y = index.row * int64_t(tileSize.height);
        area.width = int(std::clamp<int64_t>(pixelExtent(boundsSize.width, area.scale) - area.x, 0, int64_t(tileSize.width)));
        area.height = int(std::clamp<int64_t>(pixelExtent(boundsSize.height, area.scale) - area.y, 0, int64_t(tileSize.height)));
        return area;
    }

    Rect tileRect(TileIndex index) const
    {
        auto area = pixelArea(index);
        if (area.width <= 0 || area.height <= 0)
            return { };
        Rect rect { area.x / area.scale, area.y / area.scale, area.width / area.scale, area.height / area.scale };
        return rect.overlap(Rect { Point { }, boundsSize });
    }

    TileKey key(TileIndex index) const { return { id, generation, index }; }
};

namespace {
// The layer whose tile this thread is drawing, to refuse a nested synchronous draw that
// would wait for itself.
thread_local const void* drawingLayerOnThisThread = nullptr;
}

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

int TiledLayer::levelsOfDetail() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->levelsOfDetail;
}

void TiledLayer::setLevelsOfDetail(int levels)
{
    levels = std::clamp(levels, 1, kMaximumLevelsOfDetail);
    std::lock_guard lock(m_state->mutex);
    if (levels == m_state->levelsOfDetail)
        return;
    m_state->levelsOfDetail = levels;
    m_state->invalidateLocked();
}

int TiledLayer::levelsOfDetailBias() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->levelsOfDetailBias;
}

void TiledLayer::setLevelsOfDetailBias(int bias)
{
    // Kept as given (within reason) so the order of the two setters does not matter; the
    // levels use it up to levelsOfDetail - 1.
    bias = std::clamp(bias, 0, kMaximumLevelsOfDetail - 1);
    std::lock_guard lock(m_state->mutex);
    if (bias == m_state->levelsOfDetailBias)
        return;
    m_state->levelsOfDetailBias = bias;
    m_state->invalidateLocked();
}

Size TiledLayer::tileSize() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->tileSize;
}

void TiledLayer::setTileSize(Size size)
{
    auto side = [](double value) {
        return std::isfinite(value) ? std::clamp(std::round(value), kMinimumTileSide, kMaximumTileSide) : kMinimumTileSide;
    };
    size = { side(size.width), side(size.height) };
    std::lock_guard lock(m_state->mutex);
    if (size == m_state->tileSize)
        return;
    m_state->tileSize = size;
    m_state->invalidateLocked();
}

Size TiledLayer::boundsSize() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->boundsSize;
}

void TiledLayer::setBoundsSize(Size size)
{
    auto length = [](double value) { return std::isfinite(value) && value > 0 ? value : 0.0; };
    size = { length(size.width), length(size.height) };
    std::lock_guard lock(m_state->mutex);
    if (size == m_state->boundsSize)
        return;
    m_state->boundsSize = size;
    m_state->invalidateLocked();
}

double TiledLayer::contentsScale() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->contentsScale;
}

void TiledLayer::setContentsScale(double scale)
{
    if (!isUsableScale(scale)) {
        warn("ignoring a contents scale that is not a positive number");
        return;
    }
    std::lock_guard lock(m_state->mutex);
    if (scale == m_state->contentsScale)
        return;
    m_state->contentsScale = scale;
    m_state->invalidateLocked();
}

std::shared_ptr<TiledLayerDelegate> TiledLayer::delegate() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->delegate.lock();
}

void TiledLayer::setDelegate(const std::shared_ptr<TiledLayerDelegate>& delegate)
{
    std::lock_guard lock(m_state->mutex);
    m_state->delegate = delegate;
}

int TiledLayer::minimumLevel() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->minimumLevel();
}

int TiledLayer::maximumLevel() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->maximumLevel();
}

double TiledLayer::pixelScale(int level) const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->pixelScale(level);
}

int TiledLayer::levelForScale(double requiredScale) const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->levelForScale(requiredScale);
}

std::vector<TileIndex> TiledLayer::tilesInRect(Rect rect, int level) const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->tilesInRect(rect, level);
}

Rect TiledLayer::tileRect(TileIndex index) const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->tileRect(index);
}

void TiledLayer::setNeedsDisplay()
{
    std::lock_guard lock(m_state->mutex);
    m_state->invalidateLocked();
}

uint64_t TiledLayer::generation() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->generation;
}

std::vector<TileIndex> TiledLayer::missingTiles(Rect visible, double requiredScale, uint64_t& generation) const
{
    std::lock_guard lock(m_state->mutex);
    generation = m_state->generation;
    if (!isUsableScale(requiredScale))
        return { };
    auto tiles = m_state->tilesInRect(visible, m_state->levelForScale(requiredScale));
    std::erase_if(tiles, [&](const TileIndex& index) { return TileCache::shared().contains(m_state->key(index)); });
    // Centre first: what the reader looks at appears first.
    Point centre = visible.overlap(Rect { Point { }, m_state->boundsSize }).center();
    auto distance = [&](const TileIndex& index) {
        Point p = m_state->tileRect(index).center();
        return std::hypot(p.x - centre.x, p.y - centre.y);
    };
    std::stable_sort(tiles.begin(), tiles.end(), [&](const TileIndex& a, const TileIndex& b) { return distance(a) < distance(b); });
    return tiles;
}

void TiledLayer::requestTiles(Rect visible, double requiredScale)
{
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
    std::optional<Job> job;
    {
        std::lock_guard lock(state->mutex);
        if (!self || state->layerGone) {
            state->pending.clear();
        } else if (!state->drawing) {
            while (!state->pending.empty() && !job) {
                Job next = state->pending.front();
                state->pending.pop_front();
                if (next.generation == state->generation && !TileCache::shared().contains(state->key(next.index)))
                    job = next;
            }
        }
        if (job)
            state->drawing = true;
        else
            state->jobScheduled = false;
        state->changed.notify_all();
    }

    bool drew = job && self->drawTile(*job);
    if (self) {
        // The announcement holds the layer, so its last reference goes on the main queue.
        core::mainQueue()->async([self = std::move(self), drew]() mutable {
            if (drew)
                self->announceTilesDrawn();
            self.reset();
        });
    }

    if (job) {
        std::lock_guard lock(state->mutex);
        state->drawing = false;
        // One tile per job, then back in line, so busy layers take turns on the pool.
        state->jobScheduled = false;
        if (!state->pending.empty() && !state->layerGone)
            schedule(layer, state);
        state->changed.notify_all();
    }

    std::lock_guard lock(activeJobs().mutex);
    if (--activeJobs().count == 0)
        activeJobs().idle.notify_all();
}

bool TiledLayer::drawTile(const Job& job)
{
    State::PixelArea area;
    Rect rect;
    {
        std::lock_guard lock(m_state->mutex);
        if (job.generation != m_state->generation)
            return false;
        area = m_state->pixelArea(job.index);
        rect = m_state->tileRect(job.index);
    }
    if (area.width <= 0 || area.height <= 0 || rect.isEmpty())
        return false;

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, area.width, area.height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        warn(std::string("cannot make a tile surface: ") + cairo_status_to_string(cairo_surface_status(surface)));
        cairo_surface_destroy(surface);
        return false;
    }
    auto tile = std::make_shared<Tile>(surface);

    cairo_t* cr = cairo_create(surface);
    cairo_translate(cr, double(-area.x), double(-area.y));
    cairo_scale(cr, area.scale, area.scale);
    cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
    cairo_clip(cr);
    {
        DrawingContext context(cr);
        auto* outer = drawingLayerOnThisThread;
        drawingLayerOnThisThread = m_state.get();
        try {
            drawInContext(context);
        } catch (const std::exception& error) {
            warn(std::string("a tile draw failed: ") + error.what());
        } catch (...) {
            warn("a tile draw failed");
        }
        drawingLayerOnThisThread = outer;
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);

    std::lock_guard lock(m_state->mutex);
    ++m_state->tilesDrawn;
    ++m_state->tilesDrawnPerLevel[job.index.level];
    if (job.generation != m_state->generation)
        return false;
    TileCache::shared().insert(m_state->key(job.index), std::move(tile));
    return true;
}

void TiledLayer::drawInContext(DrawingContext& context)
{
    auto delegate = this->delegate();
    if (delegate)
        delegate->drawLayer(*this, context);
    releaseOnMainQueue(std::move(delegate));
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
    for (auto& index : tiles) {
        if (!hasCachedTile(index) && drawTile({ index, generation }))
            ++drawn;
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
void paintTile(cairo_t* cr, const Tile& tile, const Rect& tileArea, int64_t pixelX, int64_t pixelY, double scale, const Rect& area)
{
    Rect covered = tileArea.overlap(area);
    if (covered.isEmpty())
        return;
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_rectangle(cr, covered.x, covered.y, covered.width, covered.height);
    cairo_clip(cr);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(tile.surface);
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, scale, 0, 0, scale, double(-pixelX), double(-pixelY));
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
    if (!cr || !isUsableScale(requiredScale))
        return false;
    struct Piece {
        std::shared_ptr<Tile> tile;
        Rect rect;
        State::PixelArea area;
    };
    // Gather under the lock, paint after it.
    std::vector<Piece> exact;
    std::vector<std::pair<Rect, std::vector<Piece>>> standIns;
    {
        std::lock_guard lock(m_state->mutex);
        const State& state = *m_state;
        int level = state.levelForScale(requiredScale);
        auto& cache = TileCache::shared();
        for (auto& index : state.tilesInRect(visible, level)) {
            Rect rect = state.tileRect(index);
            if (auto tile = cache.find(state.key(index))) {
                exact.push_back({ std::move(tile), rect, state.pixelArea(index) });
                continue;
            }
            // Least preferred first, so better levels paint over them: the coarsest up to
            // the next coarser, then finer levels, the nearest last.
            std::vector<int> levels;
            for (int other = state.minimumLevel(); other < level; ++other)
                levels.push_back(other);
            for (int other = std::min(state.maximumLevel(), level + kFinerFallbackLevels); other > level; --other)
                levels.push_back(other);
            std::vector<Piece> pieces;
            for (int other : levels) {
                for (auto& stand : state.tilesInRect(rect, other)) {
                    if (auto tile = cache.find(state.key(stand)))
                        pieces.push_back({ std::move(tile), state.tileRect(stand), state.pixelArea(stand) });
                }
            }
            standIns.push_back({ rect, std::move(pieces) });
        }
    }
    for (auto& [rect, pieces] : standIns) {
        for (auto& piece : pieces)
            paintTile(cr, *piece.tile, piece.rect, piece.area.x, piece.area.y, piece.area.scale, rect);
    }
    for (auto& piece : exact)
        paintTile(cr, *piece.tile, piece.rect, piece.area.x, piece.area.y, piece.area.scale, piece.rect);
    return standIns.empty();
}

void TiledLayer::setTileDrawnHandler(std::function<void()> handler) { m_tileDrawnHandler = std::move(handler); }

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
void TiledLayer::setCacheCapacity(size_t bytes) { TileCache::shared().setCapacity(bytes); }
size_t TiledLayer::cacheBytes() { return TileCache::shared().bytes(); }

}
