#include "platform/graphics/TileCache.h"

#include <cairo.h>
#include <limits>

namespace platform::graphics {

namespace {

TileKey firstKeyOf(uint64_t layer, uint64_t generation) { return { layer, generation, { std::numeric_limits<int>::min(), 0, 0 } }; }

}

Tile::~Tile() { cairo_surface_destroy(m_surface); }

size_t Tile::bytes() const { return size_t(cairo_image_surface_get_stride(m_surface)) * size_t(cairo_image_surface_get_height(m_surface)); }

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

void TileCache::purge(uint64_t layer)
{
    std::vector<std::shared_ptr<Tile>> dropped;
    std::lock_guard lock(m_mutex);
    auto it = m_entries.lower_bound(firstKeyOf(layer, 0));
    while (it != m_entries.end() && it->first.layer == layer) {
        m_bytes -= it->second.tile->bytes();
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
    while (m_bytes > m_capacity && !m_recency.empty()) {
        auto it = m_entries.find(m_recency.back());
        m_bytes -= it->second.tile->bytes();
        evicted.push_back(std::move(it->second.tile));
        m_entries.erase(it);
        m_recency.pop_back();
    }
}

}
