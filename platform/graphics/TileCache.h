#pragma once

// The drawn tiles of all tiled layers: one least-recently-used cache bounded in bytes.
//
// Tiles are handed out as shared references, so evicting a tile never frees a surface that
// is being composited. The bytes count the storage the cache's tiles hold, once per storage
// however many tiles share it: what the cache keeps alive. Every operation is safe from any
// thread.

#include "platform/graphics/TileGrid.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace platform::graphics {

// The pixels of one draw: an image surface, owned. The tiles cut from a draw share it. A
// surface from a SurfacePool goes back to its pool when its last reference goes.
class TileStorage {
public:
    explicit TileStorage(cairo_surface_t* surface) : m_surface(surface) { }
    ~TileStorage();
    TileStorage(const TileStorage&) = delete;
    TileStorage& operator=(const TileStorage&) = delete;

    cairo_surface_t* surface() const { return m_surface; }
    size_t bytes() const;

private:
    cairo_surface_t* m_surface;
};

// One drawn tile: a surface over its pixels within a storage it keeps alive. A tile that the
// drawn content covers only in part keeps only that part, placed at an offset within the
// tile's own pixels; the rest of the tile is transparent, and a tile without pixels is
// transparent throughout.
class Tile {
public:
    // Transparent throughout.
    Tile() = default;
    // The whole storage is the tile.
    explicit Tile(std::shared_ptr<TileStorage>);
    // The pixels of `storage` from (x, y), `width` by `height`, all inside it.
    Tile(std::shared_ptr<TileStorage>, int x, int y, int width, int height);
    ~Tile();
    Tile(const Tile&) = delete;
    Tile& operator=(const Tile&) = delete;

    // Null for a tile without pixels.
    cairo_surface_t* surface() const { return m_surface; }
    const std::shared_ptr<TileStorage>& storage() const { return m_storage; }

    // Where surface() starts within the tile's pixels.
    int offsetX() const { return m_offsetX; }
    int offsetY() const { return m_offsetY; }
    void setOffset(int x, int y)
    {
        m_offsetX = x;
        m_offsetY = y;
    }

private:
    std::shared_ptr<TileStorage> m_storage;
    cairo_surface_t* m_surface { nullptr };
    int m_offsetX { 0 };
    int m_offsetY { 0 };
};

struct TileKey {
    uint64_t layer { 0 };
    uint64_t generation { 0 };
    TileIndex index;

    auto operator<=>(const TileKey&) const = default;
};

class TileCache {
public:
    static constexpr size_t kDefaultCapacity = 128u << 20;

    // The cache all layers share.
    static TileCache& shared();

    TileCache() = default;
    TileCache(const TileCache&) = delete;
    TileCache& operator=(const TileCache&) = delete;

    // Marks the tile as the most recently used.
    std::shared_ptr<Tile> find(const TileKey&);
    bool contains(const TileKey&) const;
    // Replaces any tile of the same key, then evicts down to the capacity.
    void insert(const TileKey&, std::shared_ptr<Tile>);
    // Every tile of the layer, of any generation.
    void purge(uint64_t layer);
    // The tiles of one generation of a layer.
    size_t count(uint64_t layer, uint64_t generation) const;

    size_t capacity() const;
    void setCapacity(size_t bytes);
    size_t bytes() const;

private:
    struct Entry {
        std::shared_ptr<Tile> tile;
        std::list<TileKey>::iterator position;
    };

    // The evicted tiles are handed out so that they are freed after the lock is released.
    void evictLocked(std::vector<std::shared_ptr<Tile>>& evicted);
    void addStorageLocked(const Tile&);
    void removeStorageLocked(const Tile&);

    mutable std::mutex m_mutex;
    size_t m_capacity { kDefaultCapacity };
    size_t m_bytes { 0 };
    std::list<TileKey> m_recency; // most recent first
    std::map<TileKey, Entry> m_entries;
    // Cached tiles per storage.
    std::map<const TileStorage*, size_t> m_storageUsers;
};

}
