#pragma once

// Pixel memory for drawing passes, recycled: the image surfaces a tiled layer draws into.
//
// A page turn drops a page's passes and draws the next page's of about the same size. Fresh
// memory for each would cost the allocator's growth and a page fault for every 4 KiB touched
// first; the pool keeps the buffers of passes that ended and hands them out again.
//
// Guarantees:
// - A surface from makeSurface() is ARGB32 and fully transparent, whether its memory is
//   fresh or recycled.
// - A buffer goes back to the pool only when its surface is finally destroyed: the last
//   cairo reference dropped, including those of surfaces over parts of its pixels made with
//   referenceWhole(). Until then it is never handed out again.
// - Free buffers are bounded in count and bytes (the oldest go first), and all of them are
//   released by releaseFreeBuffers() (memory pressure) or a lower byte limit.
// Every operation is safe from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace platform::graphics {

class SurfacePool {
public:
    static constexpr size_t kDefaultMaximumFreeCount = 8;
    static constexpr size_t kDefaultMaximumFreeBytes = 32u << 20;

    // The pool the tiled layers share.
    static SurfacePool& shared();

    SurfacePool() = default;
    ~SurfacePool();
    SurfacePool(const SurfacePool&) = delete;
    SurfacePool& operator=(const SurfacePool&) = delete;

    // A transparent ARGB32 surface, owned by the caller; null when the size is unusable or
    // memory is short. A free buffer is reused when it is at least as large and not much
    // larger than the surface needs.
    cairo_surface_t* makeSurface(int width, int height);
    // Keeps `whole` alive as long as `part`, a surface over some of its pixels.
    static void referenceWhole(cairo_surface_t* part, cairo_surface_t* whole);

    void releaseFreeBuffers();
    // Trims the free buffers at once to the new bounds.
    void setLimits(size_t maximumFreeCount, size_t maximumFreeBytes);

    struct Statistics {
        size_t freeCount { 0 };
        size_t freeBytes { 0 };
        uint64_t created { 0 };  // buffers allocated
        uint64_t reused { 0 };   // surfaces made over a free buffer
        uint64_t released { 0 }; // buffers given back to the system
    };
    Statistics statistics() const;

private:
    struct Buffer {
        void* data { nullptr };
        size_t bytes { 0 };
    };
    struct Lease;

    static void giveBack(void* lease);
    void put(Buffer);
    // Takes the buffers beyond the bounds out of the free list, to be unmapped unlocked.
    void trimLocked(std::vector<Buffer>& dropped);
    static void unmap(const std::vector<Buffer>&);

    mutable std::mutex m_mutex;
    std::vector<Buffer> m_free; // oldest first
    size_t m_freeBytes { 0 };
    size_t m_maximumFreeCount { kDefaultMaximumFreeCount };
    size_t m_maximumFreeBytes { kDefaultMaximumFreeBytes };
    Statistics m_statistics;
};

}
