/*
 * Hands out ARGB32 image surfaces over anonymous mappings and takes their memory back through a
 * cairo user-data destroy callback. makeSurface attaches a Lease to each surface, cairo calls
 * giveBack when the last reference drops, and put either files the buffer in the free list or
 * unmaps it. One mutex guards the free list, its byte total, the limits and the statistics.
 * Clearing and unmapping run outside that mutex: buffers to drop are first collected into a local
 * vector.
 */
#include "platform/graphics/SurfacePool.h"

#include "platform/core/Log.h"

#include <cairo.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace platform::graphics {

namespace {

// Cairo uses only the addresses of these keys. One tags a surface's Lease; the other tags the
// whole surface that a part keeps alive.
cairo_user_data_key_t leaseKey;
cairo_user_data_key_t wholeKey;

constexpr size_t kHugePage = size_t(2) << 20;

size_t pageSize()
{
    // Computed once. 4096 is used if sysconf gives no positive answer.
    static const size_t size = [] {
        long value = sysconf(_SC_PAGESIZE);
        return value > 0 ? size_t(value) : size_t(4096);
    }();
    return size;
}

}

// The buffer under one surface, returned when cairo destroys the surface.
struct SurfacePool::Lease {
    // One Lease is allocated per surface. It is freed in giveBack, or directly on the failure path
    // of makeSurface.
    SurfacePool* pool;
    Buffer buffer;
};

SurfacePool& SurfacePool::shared()
{
    // Never destroyed: drawing threads may still destroy surfaces while the process exits.
    static auto* pool = new SurfacePool;
    return *pool;
}

SurfacePool::~SurfacePool() { unmap(m_free); }

cairo_surface_t* SurfacePool::makeSurface(int width, int height)
{
    if (width <= 0 || height <= 0)
        return nullptr;
    int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    // A non-positive stride means cairo cannot lay out this width. The second test rejects a
    // stride times height that would overflow size_t.
    if (stride <= 0 || size_t(height) > SIZE_MAX / size_t(stride))
        return nullptr;
    size_t needed = size_t(stride) * size_t(height);

    Buffer buffer;
    bool reused = false;
    {
        std::lock_guard lock(m_mutex);
        // The smallest free buffer that fits without wasting more than a quarter.
        auto best = m_free.end();
        // Example with needed = 4,000,000: a 4,800,000-byte buffer (800,000 spare, within needed /
        // 4 = 1,000,000) qualifies, but a 5,100,000-byte buffer does not. Among the buffers that
        // qualify, the smallest wins.
        for (auto it = m_free.begin(); it != m_free.end(); ++it) {
            if (it->bytes >= needed && it->bytes - needed <= needed / 4 && (best == m_free.end() || it->bytes < best->bytes))
                best = it;
        }
        if (best != m_free.end()) {
            buffer = *best;
            m_free.erase(best);
            m_freeBytes -= buffer.bytes;
            ++m_statistics.reused;
            reused = true;
        }
    }
    // Only the first needed bytes are cleared. A fresh anonymous mapping is already zero, so both
    // paths give a transparent surface.
    if (reused) {
        // Whatever the last pass left there.
        std::memset(buffer.data, 0, needed);
    } else {
        // Rounded up to whole pages: 10,000 bytes with 4096-byte pages becomes 12,288. That
        // rounded size is what later gets compared against other requests and unmapped.
        size_t bytes = (needed + pageSize() - 1) / pageSize() * pageSize();
        void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED) {
            core::writeLog(core::LogLevel::Warning, "SurfacePool: cannot map " + std::to_string(bytes) + " bytes for a drawing surface");
            return nullptr;
        }
        // Fewer, larger page faults for a pass of screen size, taken here in one go rather
        // than one by one as the drawing first touches each page. Both are hints.
        if (bytes >= kHugePage)
            madvise(data, bytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
        madvise(data, bytes, MADV_POPULATE_WRITE);
#endif
        buffer = { data, bytes };
        // The statistics share the mutex with the free list, so the counter is raised under it
        // even though mmap ran unlocked.
        std::lock_guard lock(m_mutex);
        ++m_statistics.created;
    }

    cairo_surface_t* surface = cairo_image_surface_create_for_data(static_cast<unsigned char*>(buffer.data), CAIRO_FORMAT_ARGB32, width, height, stride);
    auto* lease = new Lease { this, buffer };
    // A surface that fails either check is destroyed, its lease deleted and its buffer passed to
    // put, so the memory is kept for reuse or unmapped rather than lost.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS
        || cairo_surface_set_user_data(surface, &leaseKey, lease, &SurfacePool::giveBack) != CAIRO_STATUS_SUCCESS) {
        core::writeLog(core::LogLevel::Warning, std::string("SurfacePool: cannot make a drawing surface: ")
            + cairo_status_to_string(cairo_surface_status(surface)));
        cairo_surface_destroy(surface);
        delete lease;
        put(buffer);
        return nullptr;
    }
    return surface;
}

void SurfacePool::referenceWhole(cairo_surface_t* part, cairo_surface_t* whole)
{
    // The extra reference is dropped by the destroy callback when part goes. The whole surface's
    // lease therefore fires only after every part and every other holder have let go.
    cairo_surface_reference(whole);
    if (cairo_surface_set_user_data(part, &wholeKey, whole, [](void* surface) { cairo_surface_destroy(static_cast<cairo_surface_t*>(surface)); })
        != CAIRO_STATUS_SUCCESS) {
        // Only an error surface refuses user data; it never reads the pixels.
        cairo_surface_destroy(whole);
    }
}

void SurfacePool::giveBack(void* data)
{
    // Cairo calls this on whichever thread drops the last reference, which is why put takes the
    // mutex.
    auto* lease = static_cast<Lease*>(data);
    lease->pool->put(lease->buffer);
    delete lease;
}

void SurfacePool::put(Buffer buffer)
{
    std::vector<Buffer> dropped;
    {
        std::lock_guard lock(m_mutex);
        // One buffer beyond the bounds alone would push out every other.
        if (buffer.bytes > m_maximumFreeBytes || m_maximumFreeCount == 0) {
            ++m_statistics.released;
            dropped.push_back(buffer);
        } else {
            m_free.push_back(buffer);
            m_freeBytes += buffer.bytes;
            // The new buffer sits at the back, so trimming removes older buffers before it.
            trimLocked(dropped);
        }
    }
    unmap(dropped);
}

void SurfacePool::trimLocked(std::vector<Buffer>& dropped)
{
    size_t before = dropped.size();
    // Removes from the front, the oldest end. Example: with limits of 8 buffers and 32 MiB, nine 3
    // MiB buffers lose one to the count limit, leaving 24 MiB.
    while (!m_free.empty() && (m_free.size() > m_maximumFreeCount || m_freeBytes > m_maximumFreeBytes)) {
        dropped.push_back(m_free.front());
        m_freeBytes -= m_free.front().bytes;
        m_free.erase(m_free.begin());
    }
    // Counts only the entries this call appended, since dropped may already hold others.
    m_statistics.released += dropped.size() - before;
}

void SurfacePool::unmap(const std::vector<Buffer>& buffers)
{
    for (auto& buffer : buffers)
        munmap(buffer.data, buffer.bytes);
}

void SurfacePool::releaseFreeBuffers()
{
    std::vector<Buffer> dropped;
    {
        std::lock_guard lock(m_mutex);
        // Swapping empties the free list in one step; the buffers are unmapped after the lock is
        // released.
        dropped.swap(m_free);
        m_freeBytes = 0;
        m_statistics.released += dropped.size();
    }
    unmap(dropped);
}

void SurfacePool::setLimits(size_t maximumFreeCount, size_t maximumFreeBytes)
{
    std::vector<Buffer> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_maximumFreeCount = maximumFreeCount;
        m_maximumFreeBytes = maximumFreeBytes;
        trimLocked(dropped);
    }
    unmap(dropped);
}

SurfacePool::Statistics SurfacePool::statistics() const
{
    std::lock_guard lock(m_mutex);
    Statistics statistics = m_statistics;
    // freeCount and freeBytes come from the live list and are not kept in m_statistics.
    statistics.freeCount = m_free.size();
    statistics.freeBytes = m_freeBytes;
    return statistics;
}

}
