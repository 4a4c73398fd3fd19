// The recycled pixel memory of drawing passes: reuse, bounds, buffers in use, and no pixel of
// an earlier pass ever showing through a later one.

#include "Pixels.h"

#include "platform/core/Queue.h"
#include "platform/graphics/DrawingContext.h"
#include "platform/graphics/SurfacePool.h"
#include "platform/graphics/TileCache.h"
#include "platform/graphics/TiledLayer.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace platform::graphics {
namespace {

using graphics_test::Canvas;
// Only a safety net: each wait ends as soon as the drawing has.
constexpr auto kPatience = std::chrono::seconds(120);

// The buffer's address is what the tests compare to tell reused memory from new memory.
unsigned char* dataOf(cairo_surface_t* surface) { return cairo_image_surface_get_data(surface); }

// Covers every pixel opaquely, so any pixel left over in a recycled buffer would be nonzero. The
// flush makes the pixels land in memory before the surface is read or finished.
void paintOpaque(cairo_surface_t* surface, double r, double g, double b)
{
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
}

// A zero word is premultiplied transparent black. Only `width` words of each row are read, so
// padding at the end of a stride is never tested.
bool isTransparentThroughout(cairo_surface_t* surface)
{
    cairo_surface_flush(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < cairo_image_surface_get_height(surface); ++y) {
        auto* row = reinterpret_cast<const uint32_t*>(dataOf(surface) + size_t(y) * size_t(stride));
        for (int x = 0; x < cairo_image_surface_get_width(surface); ++x) {
            if (row[x] != 0)
                return false;
        }
    }
    return true;
}

// The memory of an ARGB32 image of that size. For 1024 pixels the stride is 4096, so 1024 x 10
// takes 40960 bytes.
size_t bytesFor(int width, int height) { return size_t(cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width)) * size_t(height); }

TEST(SurfacePoolTest, AFinishedSurfacesMemoryIsHandedOutAgainClearedOfItsPixels)
{
    SurfacePool pool;
    cairo_surface_t* first = pool.makeSurface(300, 200);
    ASSERT_TRUE(first);
    EXPECT_TRUE(isTransparentThroughout(first)) << "fresh memory";
    paintOpaque(first, 1, 0, 0);
    unsigned char* memory = dataOf(first);
    // Destroying the last reference is what hands the buffer back to the pool, so one buffer is
    // free afterwards.
    cairo_surface_destroy(first);
    EXPECT_EQ(pool.statistics().freeCount, 1u);

    // The same size, and sizes a little smaller, come from the buffer that is free.
    for (auto [width, height] : { std::pair { 300, 200 }, std::pair { 300, 180 }, std::pair { 280, 200 } }) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        // Each size is made after the one before it was destroyed, so the one free buffer serves
        // all three: one buffer is created and it is reused three times.
        cairo_surface_t* again = pool.makeSurface(width, height);
        ASSERT_TRUE(again);
        EXPECT_EQ(dataOf(again), memory);
        EXPECT_TRUE(isTransparentThroughout(again)) << "no pixel of the earlier pass";
        paintOpaque(again, 0, 0, 1);
        cairo_surface_destroy(again);
    }
    auto statistics = pool.statistics();
    EXPECT_EQ(statistics.created, 1u);
    EXPECT_EQ(statistics.reused, 3u);
}

TEST(SurfacePoolTest, ABufferInUseIsNeverHandedOutTwice)
{
    SurfacePool pool;
    cairo_surface_t* a = pool.makeSurface(128, 128);
    cairo_surface_t* b = pool.makeSurface(128, 128);
    ASSERT_TRUE(a && b);
    // Both surfaces are alive, so they must not share memory.
    EXPECT_NE(dataOf(a), dataOf(b));
    unsigned char* memoryOfA = dataOf(a);
    cairo_surface_destroy(a);
    // Only a's buffer is free, so c takes it and d must get new memory.
    cairo_surface_t* c = pool.makeSurface(128, 128);
    cairo_surface_t* d = pool.makeSurface(128, 128);
    ASSERT_TRUE(c && d);
    EXPECT_EQ(dataOf(c), memoryOfA) << "the free one";
    EXPECT_NE(dataOf(d), dataOf(b));
    EXPECT_NE(dataOf(d), dataOf(c));
    for (auto* surface : { b, c, d })
        cairo_surface_destroy(surface);
    EXPECT_EQ(pool.statistics().freeCount, 3u);
}

TEST(SurfacePoolTest, ABufferStaysTakenWhileAnyReferenceToItsPixelsLives)
{
    SurfacePool pool;
    cairo_surface_t* whole = pool.makeSurface(256, 256);
    ASSERT_TRUE(whole);
    // The storage wraps the pass's whole surface, and the tile views its right half, starting 128
    // pixels in.
    auto storage = std::make_shared<TileStorage>(whole);
    // A tile cut from the pass, and another cairo reference to the whole (as a pattern holds).
    auto tile = std::make_shared<Tile>(storage, 128, 0, 128, 128);
    cairo_surface_t* extra = cairo_surface_reference(whole);
    // Dropping the storage and the extra reference must not free the buffer while the tile still
    // reaches into it.
    storage.reset();
    EXPECT_EQ(pool.statistics().freeCount, 0u);
    cairo_surface_destroy(extra);
    EXPECT_EQ(pool.statistics().freeCount, 0u) << "the tile still shows its pixels";

    // A surface over the tile's pixels alone outlives the tile.
    cairo_surface_t* tilePixels = cairo_surface_reference(tile->surface());
    tile.reset();
    EXPECT_EQ(pool.statistics().freeCount, 0u);
    cairo_surface_t* other = pool.makeSurface(256, 256);
    // The tile's pixels start 128 pixels, or 512 bytes, into the row of the whole, so subtracting
    // gives the whole's buffer, which must not be handed out while `tilePixels` lives.
    EXPECT_NE(dataOf(other), dataOf(tilePixels) - 128 * 4);
    cairo_surface_destroy(other);
    cairo_surface_destroy(tilePixels);
    // Two buffers are now free: the whole pass's buffer and the one `other` had.
    EXPECT_EQ(pool.statistics().freeCount, 2u);
}

TEST(SurfacePoolTest, FreeBuffersAreBoundedAndReleasedOnDemand)
{
    SurfacePool pool;
    struct Case {
        const char* name;
        size_t maximumCount;
        size_t maximumBytes;
        int surfaces; // of 1024 x 10 pixels (whole memory pages), made together and then finished
        size_t expectedFree;
    } cases[] = {
        { "within both bounds", 8, 1u << 20, 4, 4 },
        { "beyond the count", 2, 1u << 20, 4, 2 },
        { "beyond the bytes", 8, 3 * bytesFor(1024, 10) + 100, 5, 3 },
        { "one buffer beyond the bytes alone", 8, bytesFor(1024, 10) / 2, 2, 0 },
        { "nothing kept", 0, 1u << 20, 2, 0 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the pool first keeps buffers left by the previous case out of this case's
        // counts.
        pool.releaseFreeBuffers();
        pool.setLimits(c.maximumCount, c.maximumBytes);
        std::vector<cairo_surface_t*> surfaces;
        // All the surfaces are alive at once, so each one needs its own buffer and all of them
        // come back together.
        for (int i = 0; i < c.surfaces; ++i)
            surfaces.push_back(pool.makeSurface(1024, 10));
        for (auto* surface : surfaces)
            cairo_surface_destroy(surface);
        auto statistics = pool.statistics();
        EXPECT_EQ(statistics.freeCount, c.expectedFree);
        // Whatever count is kept, the free bytes never exceed the byte limit.
        EXPECT_LE(statistics.freeBytes, c.maximumBytes);
    }

    pool.setLimits(8, 1u << 20);
    for (int i = 0; i < 3; ++i)
        cairo_surface_destroy(pool.makeSurface(100, 100));
    // A lower bound trims at once; memory pressure empties the pool.
    pool.setLimits(1, 1u << 20);
    EXPECT_EQ(pool.statistics().freeCount, 1u);
    pool.releaseFreeBuffers();
    EXPECT_EQ(pool.statistics().freeCount, 0u);
    EXPECT_EQ(pool.statistics().freeBytes, 0u);
}

TEST(SurfacePoolTest, OnlyABufferOfAboutTheSizeIsReused)
{
    SurfacePool pool;
    cairo_surface_destroy(pool.makeSurface(1000, 1000));
    for (auto [width, height] : { std::pair { 1000, 1001 }, std::pair { 400, 400 } }) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        auto before = pool.statistics();
        // A 1000 x 1001 request is one row larger than the free buffer. A 400 x 400 request needs
        // 640000 of its 4000000 bytes, so neither may reuse it.
        cairo_surface_t* surface = pool.makeSurface(width, height);
        ASSERT_TRUE(surface);
        EXPECT_EQ(pool.statistics().reused, before.reused) << "too small, or wasting more than a quarter";
        cairo_surface_destroy(surface);
    }
    // A zero or negative side yields no surface at all.
    EXPECT_EQ(pool.makeSurface(0, 10), nullptr);
    EXPECT_EQ(pool.makeSurface(10, -1), nullptr);
}

// Through the tiled layers, which share the pool: a pass that lands in the memory of an
// earlier one shows none of its pixels, even when its delegate clears only by asking.
class DrawOnce final : public TiledLayerDelegate {
public:
    // Forwards each draw to the given function, together with the layer's size in points.
    explicit DrawOnce(std::function<void(DrawingContext&, Size)> draw) : m_draw(std::move(draw)) { }
    void drawLayer(TiledLayer& layer, DrawingContext& context) override { m_draw(context, layer.boundsSize()); }

private:
    std::function<void(DrawingContext&, Size)> m_draw;
};

// At a contents scale of 2, bounds of 300 x 400 points become a 600 x 800 canvas. `cairo_scale`
// maps points onto canvas pixels, so tiles composite pixel for pixel. The canvas has its own
// surface, outside the pool.
std::unique_ptr<Canvas> drawLayerOnce(const std::shared_ptr<TiledLayerDelegate>& delegate, Size bounds)
{
    auto layer = std::make_shared<TiledLayer>();
    layer->setTileSize({ 256, 256 });
    layer->setContentsScale(2);
    layer->setBoundsSize(bounds);
    layer->setDelegate(delegate);
    EXPECT_GT(layer->drawVisibleNow(layer->bounds(), 2), 0u);
    auto canvas = std::make_unique<Canvas>(int(bounds.width * 2), int(bounds.height * 2));
    cairo_scale(canvas->cairo, 2, 2);
    EXPECT_TRUE(layer->composite(canvas->cairo, layer->bounds(), 2));
    return canvas;
    // The layer goes here, and its pass's memory back to the pool.
}

TEST(SurfacePoolTest, ALaterPassNeverShowsTheStalePixelsOfAnEarlierOne)
{
    // Emptying the shared pool first leaves the red pass's buffer as the free one for the later
    // passes.
    SurfacePool::shared().releaseFreeBuffers();
    Size bounds { 300, 400 };
    auto red = std::make_shared<DrawOnce>([](DrawingContext& context, Size size) {
        context.setFillColor(1, 0, 0, 1);
        context.fillRect({ { }, size });
    });
    auto redCanvas = drawLayerOnce(red, bounds);
    EXPECT_TRUE(graphics_test::isColor(redCanvas->at(10, 10), { 1, 0, 0 }));
    // Lets queued main-loop work run before the free count is read.
    core::MainRunLoop::runUntilIdle();
    ASSERT_GE(SurfacePool::shared().statistics().freeCount, 1u) << "the red pass's memory is free again";

    struct Case {
        const char* name;
        std::function<void(DrawingContext&, Size)> draw;
    } cases[] = {
        { "a delegate that draws nothing", [](DrawingContext&, Size) { } },
        { "a delegate that clears, then fills a part",
            [](DrawingContext& context, Size size) {
                context.clearRect({ { }, size });
                context.setFillColor(1, 1, 1, 0);
                context.fillRect({ { }, size });
                context.setFillColor(0, 0, 1, 1);
                context.fillRect({ 100, 100, 50, 50 });
            } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = SurfacePool::shared().statistics();
        auto canvas = drawLayerOnce(std::make_shared<DrawOnce>(c.draw), bounds);
        // Without reuse, fresh memory would pass the transparency checks and prove nothing.
        EXPECT_GT(SurfacePool::shared().statistics().reused, before.reused) << "the pass reused the red pass's memory";
        // In canvas pixels these are two opposite corners, (599, 799) being the last pixel of 600
        // x 800, and the two pixels just outside the blue square. The square spans 100 to 150
        // points, which is pixels 200 to 299, so (199, 199) lies before it and (300, 300) just
        // past it.
        for (auto [x, y] : { std::pair { 10, 10 }, std::pair { 599, 799 }, std::pair { 199, 199 }, std::pair { 300, 300 } })
            EXPECT_EQ(canvas->at(x, y).a, 0) << "at (" << x << ", " << y << ")";
        if (std::strstr(c.name, "part")) {
            // Pixel (250, 250) is point (125, 125), inside the blue square.
            EXPECT_TRUE(graphics_test::isColor(canvas->at(250, 250), { 0, 0, 1 }));
        }
        core::MainRunLoop::runUntilIdle();
        // The next case draws over this one's memory: it must be red again to prove anything.
        auto refill = drawLayerOnce(red, bounds);
        core::MainRunLoop::runUntilIdle();
    }
    // No background drawing may be left running when the test ends.
    EXPECT_TRUE(TiledLayer::waitUntilAllIdle(kPatience));
}

TEST(SurfacePoolTest, TheLayersPoolIsTrimmedWithTheCacheAndEmptiedUnderMemoryPressure)
{
    size_t savedCapacity = TiledLayer::cacheCapacity();
    // Four 1024 x 256 surfaces, each with a 4096-byte stride, so 1 MiB each. They are made
    // together, so each gets its own buffer, and all four then come back to the pool.
    auto fill = [] {
        std::vector<cairo_surface_t*> surfaces;
        for (int i = 0; i < 4; ++i)
            surfaces.push_back(SurfacePool::shared().makeSurface(1024, 256)); // 1 MiB each
        for (auto* surface : surfaces)
            cairo_surface_destroy(surface);
    };
    fill();
    EXPECT_GE(SurfacePool::shared().statistics().freeBytes, size_t(4) << 20);
    TiledLayer::setCacheCapacity(size_t(8) << 20);
    // An 8 MiB cache capacity lets at most 2 MiB of free buffers stay.
    EXPECT_LE(SurfacePool::shared().statistics().freeBytes, size_t(2) << 20) << "a quarter of the cache";
    // The capacity is restored before the second fill, so that fill is bounded only as at the
    // start.
    TiledLayer::setCacheCapacity(savedCapacity);
    fill();
    TiledLayer::releaseUnusedDrawingMemory();
    EXPECT_EQ(SurfacePool::shared().statistics().freeCount, 0u);
}

}
}
