/*
 * Keeps drawn tiles in a least-recently-used cache, bounded by the bytes of their pixel storage
 * and shared by the whole process. m_entries maps each key to its tile and to its position in
 * m_recency, a list ordered most recent first, and every method takes the one mutex. Several tiles
 * may view one TileStorage through sub-surfaces, so bytes are counted per storage through
 * m_storageUsers, once while any cached tile uses it. Tiles removed under the lock are moved into
 * locals declared before the lock_guard, so their destructors run only after the mutex is
 * released.
 */
#include "platform/graphics/TileCache.h"

#include "platform/graphics/SurfacePool.h"

#include <cairo.h>
#include <limits>

namespace platform::graphics {

namespace {

// purge and count start their scans at this key and stop at the first key of another layer or
// generation. They therefore rely on the map ordering keys by layer, then generation.
TileKey firstKeyOf(uint64_t layer, uint64_t generation) { return { layer, generation, { std::numeric_limits<int>::min(), 0, 0 } }; }

}

TileStorage::~TileStorage() { cairo_surface_destroy(m_surface); }

size_t TileStorage::bytes() const
{
    // Stride times height counts row padding too, and that total is what eviction measures.
    return size_t(cairo_image_surface_get_stride(m_surface)) * size_t(cairo_image_surface_get_height(m_surface));
}

Tile::Tile(std::shared_ptr<TileStorage> storage)
    : m_storage(std::move(storage))
    , m_surface(cairo_surface_reference(m_storage->surface()))
{
}

Tile::Tile(std::shared_ptr<TileStorage> storage, int x, int y, int width, int height)
    : m_storage(std::move(storage))
{
    cairo_surface_t* whole = m_storage->surface();
    // Flushed before the pixels are addressed directly, so pending cairo drawing reaches memory
    // first.
    cairo_surface_flush(whole);
    int stride = cairo_image_surface_get_stride(whole);
    // Each ARGB32 pixel is four bytes. With x 256, y 128 and stride 4096, the part starts 128 *
    // 4096 + 1024 = 525,312 bytes in. It keeps the whole surface's stride so its rows line up.
    unsigned char* data = cairo_image_surface_get_data(whole) + size_t(y) * size_t(stride) + size_t(x) * 4;
    m_surface = cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, width, height, stride);
    // The pixels belong to the whole surface: it may not go (or be recycled) before this one.
    SurfacePool::referenceWhole(m_surface, whole);
}

Tile::~Tile()
{
    if (m_surface)
        cairo_surface_destroy(m_surface);
}

TileCache& TileCache::shared()
{
    // Never destroyed: drawing threads may still use it while the process exits.
    static auto* cache = new TileCache;
    return *cache;
}

std::shared_ptr<Tile> TileCache::find(const TileKey& key)
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return nullptr;
    // A hit moves the key to the front, the most recently used end.
    m_recency.splice(m_recency.begin(), m_recency, it->second.position);
    return it->second.tile;
}

bool TileCache::contains(const TileKey& key) const
{
    std::lock_guard lock(m_mutex);
    return m_entries.contains(key);
}

void TileCache::insert(const TileKey& key, std::shared_ptr<Tile> tile)
{
    if (!tile)
        return;
    std::shared_ptr<Tile> replaced;
    std::vector<std::shared_ptr<Tile>> evicted;
    std::lock_guard lock(m_mutex);
    // Replacing a key first takes the old tile's storage out of the count, then adds the new
    // tile's storage.
    if (auto it = m_entries.find(key); it != m_entries.end()) {
        removeStorageLocked(*it->second.tile);
        replaced = std::move(it->second.tile);
        m_recency.erase(it->second.position);
        m_entries.erase(it);
    }
    addStorageLocked(*tile);
    m_recency.push_front(key);
    m_entries.emplace(key, Entry { std::move(tile), m_recency.begin() });
    evictLocked(evicted);
}

void TileCache::purge(uint64_t layer)
{
    std::vector<std::shared_ptr<Tile>> dropped;
    std::lock_guard lock(m_mutex);
    auto it = m_entries.lower_bound(firstKeyOf(layer, 0));
    while (it != m_entries.end() && it->first.layer == layer) {
        removeStorageLocked(*it->second.tile);
        dropped.push_back(std::move(it->second.tile));
        m_recency.erase(it->second.position);
        it = m_entries.erase(it);
    }
}

size_t TileCache::count(uint64_t layer, uint64_t generation) const
{
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (auto it = m_entries.lower_bound(firstKeyOf(layer, generation));
         it != m_entries.end() && it->first.layer == layer && it->first.generation == generation; ++it)
        ++n;
    return n;
}

size_t TileCache::capacity() const
{
    std::lock_guard lock(m_mutex);
    return m_capacity;
}

void TileCache::setCapacity(size_t bytes)
{
    std::vector<std::shared_ptr<Tile>> evicted;
    std::lock_guard lock(m_mutex);
    m_capacity = bytes;
    evictLocked(evicted);
}

size_t TileCache::bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

void TileCache::evictLocked(std::vector<std::shared_ptr<Tile>>& evicted)
{
    // Evicts from the back, the least recently used end. A tile whose storage other cached tiles
    // still use frees no bytes, so the loop may go on to further tiles.
    while (m_bytes > m_capacity && !m_recency.empty()) {
        auto it = m_entries.find(m_recency.back());
        removeStorageLocked(*it->second.tile);
        evicted.push_back(std::move(it->second.tile));
        m_entries.erase(it);
        m_recency.pop_back();
    }
}

void TileCache::addStorageLocked(const Tile& tile)
{
    if (!tile.storage())
        return;
    // Example: two tiles over one 1 MiB storage add 1 MiB on the first insert and nothing on the
    // second. Only removing both subtracts it.
    if (m_storageUsers[tile.storage().get()]++ == 0)
        m_bytes += tile.storage()->bytes();
}

void TileCache::removeStorageLocked(const Tile& tile)
{
    if (!tile.storage())
        return;
    auto it = m_storageUsers.find(tile.storage().get());
    if (--it->second == 0) {
        m_bytes -= tile.storage()->bytes();
        m_storageUsers.erase(it);
    }
}

}
