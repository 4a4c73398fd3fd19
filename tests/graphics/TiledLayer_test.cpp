/*
 * Exercises TiledLayer end to end: which tiles a request picks at each level of detail, how draws
 * are batched into passes, how cached tiles are composited, the shared byte-bounded tile cache,
 * threading and lifetime rules, and input that must be refused. Delegates record the cairo state,
 * clip and thread of every draw, and Gate and Barrier hold or pair worker draws so a test can act
 * while a draw is in flight. Every wait is bounded by kGuard and reports failure instead of
 * hanging. The fixture saves the global cache and pass settings and, on teardown, waits for all
 * layers to go idle, drains the main run loop and then restores those settings.
 */
#include "platform/core/Queue.h"
#include "platform/graphics/DrawingContext.h"
#include "platform/graphics/TiledLayer.h"

#include <atomic>
#include <cairo.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace platform::graphics;
namespace core = platform::core;
using namespace std::chrono_literals;

namespace {

// Failure guard for waits on other threads: only reached when the code under test is broken.
// Only a hung run reaches it; a busy two-core machine must not.
constexpr auto kGuard = 120s;

// A one-way gate that drawing threads wait on; waits end in failure instead of hanging.
class Gate {
public:
    // Sets the flag under the lock before notifying, so a thread already waiting and one that
    // arrives later both pass; the gate never closes again.
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_condition.notify_all();
    }
    // Returns false only when kGuard runs out first; the predicate also absorbs spurious wakeups.
    bool wait()
    {
        std::unique_lock lock(m_mutex);
        return m_condition.wait_for(lock, kGuard, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_open { false };
};

// Waits for `count` parties; false if they do not all arrive within the guard time.
class Barrier {
public:
    // Single use: the arrival count is never reset.
    explicit Barrier(int count) : m_count(count) { }
    bool arriveAndWait()
    {
        std::unique_lock lock(m_mutex);
        // The arrival that reaches the count wakes the others; any later arrival finds the
        // predicate already true and returns at once.
        if (++m_arrived >= m_count)
            m_condition.notify_all();
        return m_condition.wait_for(lock, kGuard, [&] { return m_arrived >= m_count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    int m_arrived { 0 };
    int m_count;
};

// The cairo state a draw starts with: its transform, its clip extents in user space, and the
// thread it ran on.
struct DrawRecord {
    cairo_matrix_t ctm;
    Rect clip;
    std::thread::id thread;
};

// Records every draw; `paint` (optional) draws the content.
class RecordingDelegate : public TiledLayerDelegate {
public:
    std::function<void(TiledLayer&, cairo_t*)> paint;

    // Takes the snapshot before calling paint, so the record shows what the layer set up and not
    // what paint changed afterwards.
    void drawLayer(TiledLayer& layer, DrawingContext& context) override
    {
        cairo_t* cr = context.cairo();
        DrawRecord record;
        cairo_get_matrix(cr, &record.ctm);
        double x0, y0, x1, y1;
        cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
        // Converts the clip's two corners into an origin plus a width and height.
        record.clip = { x0, y0, x1 - x0, y1 - y0 };
        record.thread = std::this_thread::get_id();
        {
            // Worker threads append here while the test thread may be reading records().
            std::lock_guard lock(m_mutex);
            m_records.push_back(record);
        }
        // The record is already stored, so a paint that blocks or throws is still counted; the
        // failing-draw test depends on this and counts 9 calls, the first of which threw.
        if (paint)
            paint(layer, cr);
    }

    // Returns a copy taken under the lock, so callers can iterate while workers keep appending.
    std::vector<DrawRecord> records() const
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    size_t count() const { return records().size(); }

private:
    mutable std::mutex m_mutex;
    std::vector<DrawRecord> m_records;
};

// Colour follows position: red = x / 300, green = y / 300, blue 0.5, opaque.
void paintGradient(cairo_t* cr)
{
    // Spans 300 user units, which are layer points once the layer has set its transform: red runs
    // from 0 at x = 0 to 1 at x = 300, and blue is 0.5 throughout.
    cairo_pattern_t* horizontal = cairo_pattern_create_linear(0, 0, 300, 0);
    cairo_pattern_add_color_stop_rgb(horizontal, 0, 0, 0, 0.5);
    cairo_pattern_add_color_stop_rgb(horizontal, 1, 1, 0, 0.5);
    cairo_set_source(cr, horizontal);
    cairo_paint(cr);
    cairo_pattern_destroy(horizontal);
    // The second pass adds green from 0 at y = 0 to 1 at y = 300 and adds nothing to red or blue.
    cairo_pattern_t* vertical = cairo_pattern_create_linear(0, 0, 0, 300);
    cairo_pattern_add_color_stop_rgb(vertical, 0, 0, 0, 0);
    cairo_pattern_add_color_stop_rgb(vertical, 1, 0, 1, 0);
    cairo_set_source(cr, vertical);
    // Opaque onto opaque: the sum keeps the red and blue and adds the green.
    cairo_set_operator(cr, CAIRO_OPERATOR_ADD);
    cairo_paint(cr);
    cairo_pattern_destroy(vertical);
}

// Each destructor writes its thread id before setting the atomic flag, so a reader that sees the
// flag true also sees the id.
struct Lifetimes {
    std::atomic<bool> delegateGone { false };
    std::thread::id delegateGoneOn;
    std::atomic<bool> layerGone { false };
    std::thread::id layerGoneOn;
};

class TiledLayerTest : public ::testing::Test {
protected:
    // The order matters: first no draw may still be running, then the main run loop releases
    // anything posted to it (which may need lifetimes), and only then are the global settings
    // restored for the next test.
    ~TiledLayerTest() override
    {
        EXPECT_TRUE(TiledLayer::waitUntilAllIdle(kGuard));
        core::MainRunLoop::runUntilIdle();
        TiledLayer::setCacheCapacity(m_savedCapacity);
        TiledLayer::setMaximumPixelsPerDraw(m_savedPixelsPerDraw);
    }

    // tileSide is in pixels; at contents scale 2 and level 1 (4 pixels per point), a 128-pixel
    // tile covers 32 points.
    static std::shared_ptr<TiledLayer> makeLayer(Size bounds, double contentsScale, double tileSide, int levels, int bias)
    {
        auto layer = std::make_shared<TiledLayer>();
        layer->setLevelsOfDetail(levels);
        layer->setLevelsOfDetailBias(bias);
        layer->setTileSize({ tileSide, tileSide });
        layer->setContentsScale(contentsScale);
        layer->setBoundsSize(bounds);
        return layer;
    }

    // Read when the fixture is built, before the test body changes these process-wide settings.
    size_t m_savedCapacity { TiledLayer::cacheCapacity() };
    int64_t m_savedPixelsPerDraw { TiledLayer::maximumPixelsPerDraw() };
    // Outlives releases still queued for the main thread when a test ends.
    Lifetimes lifetimes;
};

// Compares tile lists without regard to order; a duplicate would collapse here, so separate counts
// check for those.
std::set<TileIndex> asSet(const std::vector<TileIndex>& tiles) { return { tiles.begin(), tiles.end() }; }

}

// Each level doubles the pixels per point, starting from the contents scale: level 0 is 2 px/pt,
// level 1 is 4 px/pt, level 2 is 8 px/pt.
TEST_F(TiledLayerTest, DrawsTheVisibleTilesInOnePassInLayerPointsScaledAndClippedToWhatItDraws)
{
    // 300 x 200 points at 2 px/pt; 128-pixel tiles; levels 1x, 2x, 4x.
    struct Case {
        const char* name;
        Rect visible;
        // The scale requested. In the first case, 4 px/pt gives level 1 with 32-point tiles: x
        // 70..120 covers columns 2 and 3, y 10..50 covers rows 0 and 1.
        double required;
        int level;
        // Corner case: x 290..390 gives column 9 only, because the bounds end at 300; y 190..290
        // gives rows 5 and 6, and row 6 spans only 192..200.
        std::vector<std::pair<int, int>> tiles; // column, row
        int64_t pixelsPerDraw;
        // At level 0 there are 5 x 4 = 20 tiles; with two tiles' worth of pixels per pass that
        // needs at least 10 passes, so more than 5 is checked.
        std::optional<size_t> draws; // none: as many as the budget takes
    } cases[] = {
        { "a small area at 2x: 32-point tiles, one pass", { 70, 10, 50, 40 }, 4, 1, { { 2, 0 }, { 3, 0 }, { 2, 1 }, { 3, 1 } },
            TiledLayer::kDefaultMaximumPixelsPerDraw, 1 },
        { "the same tile by tile", { 70, 10, 50, 40 }, 4, 1, { { 2, 0 }, { 3, 0 }, { 2, 1 }, { 3, 1 } }, 1, 4 },
        { "the bottom-right corner: edge tiles are cut to the bounds", { 290, 190, 100, 100 }, 4, 1, { { 9, 5 }, { 9, 6 } },
            TiledLayer::kDefaultMaximumPixelsPerDraw, 1 },
        { "everything at 1x: 64-point tiles", { 0, 0, 300, 200 }, 1, 0,
            { { 0, 0 }, { 1, 0 }, { 2, 0 }, { 3, 0 }, { 4, 0 }, { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 1 }, { 0, 2 }, { 1, 2 }, { 2, 2 },
                { 3, 2 }, { 4, 2 }, { 0, 3 }, { 1, 3 }, { 2, 3 }, { 3, 3 }, { 4, 3 } },
            TiledLayer::kDefaultMaximumPixelsPerDraw, 1 },
        { "everything at 1x, two tiles' pixels a pass", { 0, 0, 300, 200 }, 1, 0,
            { { 0, 0 }, { 1, 0 }, { 2, 0 }, { 3, 0 }, { 4, 0 }, { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 1 }, { 0, 2 }, { 1, 2 }, { 2, 2 },
                { 3, 2 }, { 4, 2 }, { 0, 3 }, { 1, 3 }, { 2, 3 }, { 3, 3 }, { 4, 3 } },
            2 * 128 * 128, std::nullopt },
        { "outside the bounds", { 400, 0, 10, 10 }, 4, 1, { }, TiledLayer::kDefaultMaximumPixelsPerDraw, 0 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This is a global setting, so it must be set again for every case; the fixture restores
        // it at the end.
        TiledLayer::setMaximumPixelsPerDraw(c.pixelsPerDraw);
        auto layer = makeLayer({ 300, 200 }, 2, 128, 3, 2);
        auto delegate = std::make_shared<RecordingDelegate>();
        layer->setDelegate(delegate);

        layer->requestTiles(c.visible, c.required);
        ASSERT_TRUE(layer->waitUntilIdle(kGuard));

        std::set<TileIndex> expected;
        for (auto [column, row] : c.tiles)
            expected.insert({ c.level, column, row });
        EXPECT_EQ(asSet(layer->tilesInRect(c.visible, c.level)), expected);
        // Every tile in the rectangle is drawn and cached exactly once, and none at any other
        // level.
        EXPECT_EQ(layer->tilesDrawn(), expected.size());
        EXPECT_EQ(layer->tilesDrawn(c.level), expected.size());
        EXPECT_EQ(layer->cachedTileCount(), expected.size());
        if (c.draws)
            EXPECT_EQ(layer->drawCount(), *c.draws);
        else
            EXPECT_GT(layer->drawCount(), 5u);
        // Each pass calls the delegate exactly once.
        EXPECT_EQ(delegate->count(), layer->drawCount());

        // For level 1 this is 2 × 2 = 4.
        double scale = 2 * std::ldexp(1.0, c.level);
        std::set<TileIndex> seen;
        size_t tilesInPasses = 0;
        for (auto& record : delegate->records()) {
            // User space: layer points, y down, scaled to the level, origin at the pass's
            // first pixel, clipped to the tiles it draws.
            EXPECT_DOUBLE_EQ(record.ctm.xx, scale);
            EXPECT_DOUBLE_EQ(record.ctm.yy, scale);
            EXPECT_DOUBLE_EQ(record.ctm.xy, 0);
            EXPECT_DOUBLE_EQ(record.ctm.yx, 0);
            // The transform moves the clip's origin to device pixel 0. For example, a clip
            // starting at x = 64 points at scale 4 gives x0 = −256.
            EXPECT_DOUBLE_EQ(record.ctm.x0, -record.clip.x * scale);
            EXPECT_DOUBLE_EQ(record.ctm.y0, -record.clip.y * scale);
            // A pass may go over the budget only to draw a single whole tile: with a budget of 1
            // pixel, each pass is still one 128 × 128 tile.
            EXPECT_LE(std::lround(record.clip.width * scale) * std::lround(record.clip.height * scale), std::max<int64_t>(c.pixelsPerDraw, 128 * 128));
            Rect bounding;
            // The tally assumes that tilesInRect leaves out neighbours that only touch the clip's
            // edge; if it included them, a tile would count in two passes.
            for (auto& index : layer->tilesInRect(record.clip, c.level)) {
                EXPECT_TRUE(expected.contains(index));
                // A default Rect is empty, so the first tile starts the union.
                bounding = bounding.isEmpty() ? layer->tileRect(index) : bounding.unionWith(layer->tileRect(index));
                seen.insert(index);
                ++tilesInPasses;
            }
            EXPECT_EQ(record.clip, bounding) << "the clip is the rectangle bounding the pass's tiles";
        }
        EXPECT_EQ(seen, expected) << "each visible tile drawn";
        EXPECT_EQ(tilesInPasses, expected.size()) << "no tile in two passes";
    }
}

TEST_F(TiledLayerTest, CompositeIsSeamlessAcrossTilesAndStandsInWithAnotherLevel)
{
    // 36.8-pixel tiles on screen: every seam falls inside a pixel.
    constexpr double kScale = 2.3;
    // 300 points × 2.3 = 690 pixels.
    constexpr int kSide = 690; // 300 points
    struct Case {
        const char* name;
        double drawnAt; // the scale whose tiles are drawn before compositing at kScale
        bool exact;
        int tolerance;
    } cases[] = {
        { "the wanted level (4x, 16-point tiles)", kScale, true, 2 },
        { "only a coarser level (1x) is cached", 1, false, 3 },
        { "only a finer level (8x) is cached", 8, false, 2 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Contents scale 1 and 64-pixel tiles across levels at 1x, 2x, 4x and 8x; at 4x a tile is
        // 16 points, which is 36.8 pixels at 2.3.
        auto layer = makeLayer({ 300, 300 }, 1, 64, 4, 3);
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->paint = [](TiledLayer&, cairo_t* cr) { paintGradient(cr); };
        layer->setDelegate(delegate);
        // Caches only the level that drawnAt selects, so compositing at 2.3 must use that level or
        // one standing in for another.
        layer->requestTiles({ 0, 0, 300, 300 }, c.drawnAt);
        ASSERT_TRUE(layer->waitUntilIdle(kGuard));

        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSide, kSide);
        cairo_t* cr = cairo_create(surface);
        // Composite draws in layer points, so the test scales to the screen scale itself.
        cairo_scale(cr, kScale, kScale);
        EXPECT_EQ(layer->composite(cr, { 0, 0, 300, 300 }, kScale), c.exact);
        cairo_destroy(cr);
        // Flushes pending drawing before the pixel bytes are read directly.
        cairo_surface_flush(surface);

        auto* data = cairo_image_surface_get_data(surface);
        int stride = cairo_image_surface_get_stride(surface);
        int bad = 0;
        // Stops after five bad pixels so that one broken seam does not flood the output.
        for (int y = 0; y < kSide && bad < 5; ++y) {
            for (int x = 0; x < kSide && bad < 5; ++x) {
                // ARGB32 is a native-endian 32-bit word with alpha in the top byte; it is
                // premultiplied, but an alpha of 255 leaves the colour channels unchanged.
                uint32_t pixel = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
                int a = pixel >> 24, r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
                // Sampled at the pixel centre. For x = 344: 344.5 / 2.3 ≈ 149.8 points, / 300 ×
                // 255 ≈ 127.3, so 127.
                int expectedR = int(std::lround((x + 0.5) / kScale / 300 * 255));
                int expectedG = int(std::lround((y + 0.5) / kScale / 300 * 255));
                // Blue is 0.5 × 255 = 127.5, so it may round to 127 or 128.
                if (a != 255 || std::abs(r - expectedR) > c.tolerance || std::abs(g - expectedG) > c.tolerance || std::abs(b - 128) > 1) {
                    ++bad;
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << r << "," << g << "," << b << "," << a << "; expected about "
                                  << expectedR << "," << expectedG << ",128,255";
                }
            }
        }
        cairo_surface_destroy(surface);
    }
}

TEST_F(TiledLayerTest, OneLayerRunsOneDrawAtATimeEvenAgainstSynchronousDraws)
{
    // Four tiles a pass: many passes on both sides.
    TiledLayer::setMaximumPixelsPerDraw(4 * 64 * 64);
    // 400 points with 64-pixel tiles: at 1x, 7 × 7 = 49 tiles; at 2x, 32-point tiles give 13 × 13
    // = 169.
    auto layer = makeLayer({ 400, 400 }, 1, 64, 2, 1);
    std::atomic<int> inside { 0 };
    std::atomic<bool> overlapped { false };
    Gate firstEntered;
    Gate synchronousCalled;
    std::atomic<bool> first { true };
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->paint = [&](TiledLayer&, cairo_t* cr) {
        // fetch_add returns the previous count, so anything other than 0 means another draw of
        // this layer was already inside.
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        // The first (asynchronous) pass is still drawing when the synchronous draw is
        // called, and stays a while: a synchronous pass allowed in now would meet it.
        int stay = 200;
        // Only the first pass to enter blocks, and it stays long enough to still be drawing when
        // the synchronous call arrives.
        if (first.exchange(false)) {
            firstEntered.open();
            EXPECT_TRUE(synchronousCalled.wait());
            stay = 5000;
        }
        for (int i = 0; i < stay; ++i) {
            cairo_rectangle(cr, i % 50, i % 40, 3, 3);
            cairo_fill(cr);
            // Now and then, not every time: on a busy machine each yield can cost a whole
            // time slice.
            if (i % 16 == 0)
                std::this_thread::yield();
            // Checked throughout the pass, not only on entry, so a synchronous pass that slips in
            // midway is also caught.
            if (inside.load() != 1)
                overlapped = true;
        }
        inside.fetch_sub(1);
    };
    layer->setDelegate(delegate);

    layer->requestTiles({ 0, 0, 400, 400 }, 1); // 7 x 7 tiles at 1x, drawn on the pool
    // Ensures an asynchronous pass is in progress before the synchronous draw begins.
    ASSERT_TRUE(firstEntered.wait());
    synchronousCalled.open();
    size_t now = layer->drawVisibleNow({ 0, 0, 400, 400 }, 2); // 13 x 13 at 2x, here
    ASSERT_TRUE(layer->waitUntilIdle(kGuard));

    EXPECT_FALSE(overlapped);
    EXPECT_EQ(now, 169u);
    EXPECT_EQ(layer->tilesDrawn(1), 169u);
    EXPECT_EQ(layer->tilesDrawn(0), 49u);
    // With four tiles per pass: 169 / 4 + 49 / 4 = 42 + 12 = 54 passes at least (integer
    // division).
    EXPECT_GE(layer->drawCount(), 169u / 4 + 49u / 4);
    std::set<std::thread::id> threads;
    for (auto& record : delegate->records())
        threads.insert(record.thread);
    // The synchronous tiles are drawn on the calling thread.
    EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
    EXPECT_GE(threads.size(), 2u) << "the asynchronous tiles were drawn on a worker";
}

TEST_F(TiledLayerTest, DifferentLayersDrawInParallel)
{
    // Each layer's first draw waits for the other's: only parallel drawing lets both pass.
    Barrier barrier(2);
    std::atomic<int> met { 0 };
    std::vector<std::shared_ptr<TiledLayer>> layers;
    std::vector<std::shared_ptr<RecordingDelegate>> delegates;
    for (int i = 0; i < 2; ++i) {
        // One 64-point tile at one level, so each layer makes exactly one draw.
        auto layer = makeLayer({ 64, 64 }, 1, 64, 1, 0);
        auto delegate = std::make_shared<RecordingDelegate>();
        delegate->paint = [&](TiledLayer&, cairo_t*) {
            if (barrier.arriveAndWait())
                ++met;
        };
        layer->setDelegate(delegate);
        layers.push_back(layer);
        delegates.push_back(delegate);
    }
    for (auto& layer : layers)
        layer->requestTiles({ 0, 0, 64, 64 }, 1);
    for (auto& layer : layers)
        ASSERT_TRUE(layer->waitUntilIdle(kGuard + 5s));
    EXPECT_EQ(met, 2);
    EXPECT_NE(delegates[0]->records().at(0).thread, delegates[1]->records().at(0).thread);
}

namespace {

// Holds each draw at a gate and says when one has entered.
class GatedDelegate : public RecordingDelegate {
public:
    // m_entered is never reset, so once any draw has entered, waitUntilEntered returns at once
    // from then on.
    explicit GatedDelegate(Lifetimes& lifetimes) : m_lifetimes(lifetimes)
    {
        // The lambda captures this but lives in the delegate's own member, so it cannot outlive
        // the object.
        paint = [this](TiledLayer&, cairo_t*) {
            {
                std::lock_guard lock(m_mutex);
                m_entered = true;
                m_condition.notify_all();
            }
            // Sets the flag and notifies before blocking, so the test knows a draw is held open at
            // the gate.
            gate.wait();
        };
    }
    ~GatedDelegate() override
    {
        m_lifetimes.delegateGoneOn = std::this_thread::get_id();
        m_lifetimes.delegateGone = true;
    }
    bool waitUntilEntered()
    {
        std::unique_lock lock(m_mutex);
        return m_condition.wait_for(lock, kGuard, [&] { return m_entered; });
    }

    Gate gate;

private:
    Lifetimes& m_lifetimes;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_entered { false };
};

// Adds nothing to TiledLayer except reporting when and on which thread it is destroyed.
class RecordingLayer : public TiledLayer {
public:
    explicit RecordingLayer(Lifetimes& lifetimes) : m_lifetimes(lifetimes) { }
    ~RecordingLayer() override
    {
        m_lifetimes.layerGoneOn = std::this_thread::get_id();
        m_lifetimes.layerGone = true;
    }

private:
    Lifetimes& m_lifetimes;
};

}

TEST_F(TiledLayerTest, ADelegateRemovedDuringADrawIsNotCalledAgainAndIsReleasedOnTheMainThread)
{
    // 256 × 64 points with 64-point tiles is four tiles.
    auto layer = std::make_shared<RecordingLayer>(lifetimes);
    layer->setTileSize({ 64, 64 });
    layer->setBoundsSize({ 256, 64 });
    auto delegate = std::make_shared<GatedDelegate>(lifetimes);
    // The raw pointer is used only before the main run loop runs, which is when the delegate is
    // expected to be destroyed.
    auto* calls = delegate.get();
    layer->setDelegate(delegate);

    layer->requestTiles({ 0, 0, 256, 64 }, 1); // four tiles
    ASSERT_TRUE(delegate->waitUntilEntered());
    // Removes the delegate while the first draw is still held at the gate.
    layer->setDelegate(nullptr);
    // The draw in flight now holds the only reference.
    std::weak_ptr<GatedDelegate> watch = delegate;
    delegate.reset();
    // The draw in flight keeps the delegate alive, so the test's reset must not have destroyed it.
    EXPECT_FALSE(lifetimes.delegateGone);
    EXPECT_EQ(calls->count(), 1u);
    calls->gate.open();
    ASSERT_TRUE(layer->waitUntilIdle(kGuard));

    EXPECT_FALSE(lifetimes.delegateGone) << "the worker must not destroy the delegate";
    // The remaining three tiles count as drawn even though no delegate painted them.
    EXPECT_EQ(calls->count(), 1u) << "the other tiles were drawn without the old delegate";
    EXPECT_EQ(layer->tilesDrawn(), 4u);
    // The last reference was handed to the main run loop, so the destructor runs here, on this
    // thread.
    core::MainRunLoop::runUntilIdle();
    EXPECT_TRUE(lifetimes.delegateGone);
    EXPECT_EQ(lifetimes.delegateGoneOn, std::this_thread::get_id());
    EXPECT_TRUE(watch.expired());
}

TEST_F(TiledLayerTest, ALayerDroppedDuringADrawIsReleasedOnTheMainThread)
{
    auto layer = std::make_shared<RecordingLayer>(lifetimes);
    layer->setTileSize({ 64, 64 });
    layer->setBoundsSize({ 256, 64 });
    auto delegate = std::make_shared<GatedDelegate>(lifetimes);
    layer->setDelegate(delegate);

    layer->requestTiles({ 0, 0, 256, 64 }, 1);
    ASSERT_TRUE(delegate->waitUntilEntered());
    // Drops the only reference held by the test while the worker is still drawing the layer.
    layer.reset();
    delegate->gate.open();
    // Uses the static wait because the layer can no longer be reached through this pointer.
    ASSERT_TRUE(TiledLayer::waitUntilAllIdle(kGuard));

    EXPECT_FALSE(lifetimes.layerGone) << "the worker must not destroy the layer";
    core::MainRunLoop::runUntilIdle();
    EXPECT_TRUE(lifetimes.layerGone);
    EXPECT_EQ(lifetimes.layerGoneOn, std::this_thread::get_id());
}

TEST_F(TiledLayerTest, ChangesThatAlterTheContentDropTheTilesAndDiscardStaleDraws)
{
    struct Case {
        const char* name;
        std::function<void(TiledLayer&)> change;
        bool invalidates;
    } cases[] = {
        { "setNeedsDisplay", [](TiledLayer& l) { l.setNeedsDisplay(); }, true },
        { "a new bounds size", [](TiledLayer& l) { l.setBoundsSize({ 200, 64 }); }, true },
        { "a new tile size", [](TiledLayer& l) { l.setTileSize({ 32, 32 }); }, true },
        { "a new contents scale", [](TiledLayer& l) { l.setContentsScale(2); }, true },
        { "new levels of detail", [](TiledLayer& l) { l.setLevelsOfDetail(3); }, true },
        { "the same bounds size", [](TiledLayer& l) { l.setBoundsSize({ 256, 64 }); }, false },
        { "another delegate", [](TiledLayer& l) { l.setDelegate(std::make_shared<RecordingDelegate>()); }, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto layer = makeLayer({ 256, 64 }, 1, 64, 1, 0);
        auto delegate = std::make_shared<GatedDelegate>(lifetimes);
        // Opened in advance, so each draw passes straight through the gate.
        delegate->gate.open();
        layer->setDelegate(delegate);
        layer->requestTiles({ 0, 0, 64, 64 }, 1);
        ASSERT_TRUE(layer->waitUntilIdle(kGuard));
        ASSERT_EQ(layer->cachedTileCount(), 1u);
        uint64_t generation = layer->generation();

        c.change(*layer);
        // A content change must change the generation and empty the cache; the same bounds, or a
        // new delegate, do neither.
        EXPECT_EQ(layer->generation() != generation, c.invalidates);
        EXPECT_EQ(layer->cachedTileCount(), c.invalidates ? 0u : 1u);
    }

    // The tiles of a pass being drawn when the content changes are thrown away, all of them.
    auto layer = makeLayer({ 256, 64 }, 1, 64, 1, 0);
    auto delegate = std::make_shared<GatedDelegate>(lifetimes);
    layer->setDelegate(delegate);
    layer->requestTiles({ 0, 0, 256, 64 }, 1);
    ASSERT_TRUE(delegate->waitUntilEntered());
    // Changes the bounds while all four tiles are being drawn in one pass.
    layer->setBoundsSize({ 128, 64 });
    delegate->gate.open();
    ASSERT_TRUE(layer->waitUntilIdle(kGuard));
    EXPECT_EQ(layer->drawCount(), 1u);
    EXPECT_EQ(layer->tilesDrawn(), 4u);
    // The whole pass is thrown away, although tilesDrawn still counts its four tiles.
    EXPECT_EQ(layer->cachedTileCount(), 0u);
    EXPECT_FALSE(layer->hasCachedTile({ 0, 0, 0 }));

    // The next draw sees the new size.
    EXPECT_EQ(layer->drawVisibleNow({ 0, 0, 1000, 64 }, 1), 2u);
    auto records = delegate->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].clip, (Rect { 0, 0, 128, 64 }));
    EXPECT_EQ(layer->cachedTileCount(), 2u);
}

// A delegate whose content was replaced while it drew can tell, and skip the work.
TEST_F(TiledLayerTest, ADrawLearnsThatTheContentChangedSinceItBegan)
{
    auto layer = makeLayer({ 256, 64 }, 1, 64, 1, 0);
    auto delegate = std::make_shared<GatedDelegate>(lifetimes);
    std::vector<std::pair<bool, bool>> seen; // stale at the start of a draw, at its end
    // Keeps the gating paint and wraps it, so the staleness flag can be read before and after the
    // gate.
    auto gated = delegate->paint;
    delegate->paint = [&seen, gated](TiledLayer& drawn, cairo_t* cr) {
        // Read before the gate: setNeedsDisplay has not been called yet, so this is false.
        bool atStart = drawn.isDrawingStaleGeneration();
        gated(drawn, cr);
        // Read after the gate, once setNeedsDisplay has run, so the draw it overtook reports
        // stale.
        seen.emplace_back(atStart, drawn.isDrawingStaleGeneration());
    };
    layer->setDelegate(delegate);
    layer->requestTiles({ 0, 0, 256, 64 }, 1);
    ASSERT_TRUE(delegate->waitUntilEntered());
    layer->setNeedsDisplay();
    delegate->gate.open();
    ASSERT_TRUE(layer->waitUntilIdle(kGuard));
    EXPECT_EQ(layer->drawVisibleNow({ 0, 0, 256, 64 }, 1), 4u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(false, true)) << "the draw the change overtook";
    EXPECT_EQ(seen[1], std::make_pair(false, false)) << "the next draw";
}

TEST_F(TiledLayerTest, TheCacheStaysWithinItsBytesAndEvictsTheLeastRecentlyUsedTileAcrossLayers)
{
    // 64 × 64 pixels × 4 bytes = 16384 bytes; the capacity holds exactly four tiles.
    constexpr size_t kTileBytes = 64 * 64 * 4;
    TiledLayer::setCacheCapacity(4 * kTileBytes);
    auto a = makeLayer({ 640, 64 }, 1, 64, 1, 0);
    auto b = makeLayer({ 640, 64 }, 1, 64, 1, 0);
    // Each rectangle is inset by one point inside its column, so it selects exactly one tile.
    auto tile = [](int column) { return Rect { column * 64.0 + 1, 1, 62, 62 }; };

    a->drawVisibleNow(tile(0), 1);
    a->drawVisibleNow(tile(1), 1);
    b->drawVisibleNow(tile(0), 1);
    b->drawVisibleNow(tile(1), 1);
    // Compositing uses a's first tile: a's second one is now the oldest.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
    cairo_t* cr = cairo_create(surface);
    // Using a0 makes it the most recent, so the order from oldest is a1, b0, b1, a0; adding b2
    // evicts a1.
    EXPECT_TRUE(a->composite(cr, tile(0), 1));
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    b->drawVisibleNow(tile(2), 1);

    EXPECT_LE(TiledLayer::cacheBytes(), 4 * kTileBytes);
    EXPECT_TRUE(a->hasCachedTile({ 0, 0, 0 }));
    EXPECT_FALSE(a->hasCachedTile({ 0, 1, 0 }));
    EXPECT_TRUE(b->hasCachedTile({ 0, 0, 0 }));
    EXPECT_TRUE(b->hasCachedTile({ 0, 2, 0 }));

    // Many more tiles than fit: the bound holds throughout.
    b->requestTiles({ 0, 0, 640, 64 }, 1);
    ASSERT_TRUE(b->waitUntilIdle(kGuard));
    EXPECT_LE(TiledLayer::cacheBytes(), 4 * kTileBytes);
    EXPECT_EQ(a->cachedTileCount() + b->cachedTileCount(), 4u);

    // Lowering the capacity evicts at once.
    TiledLayer::setCacheCapacity(kTileBytes);
    EXPECT_EQ(a->cachedTileCount() + b->cachedTileCount(), 1u);

    // A pass cut into tiles counts its pixels once: as much as the tiles drawn one by one.
    TiledLayer::setCacheCapacity(64 * kTileBytes);
    // The capacity is raised first, so nothing is evicted while c draws and the difference counts
    // only c's tiles.
    size_t before = TiledLayer::cacheBytes();
    auto c = makeLayer({ 192, 40 }, 1, 64, 1, 0);
    EXPECT_EQ(c->drawVisibleNow({ 0, 0, 192, 40 }, 1), 3u);
    EXPECT_EQ(c->drawCount(), 1u);
    // Three edge tiles cut to 64 × 40 pixels: 3 × 64 × 40 × 4 = 30720 bytes.
    EXPECT_EQ(TiledLayer::cacheBytes() - before, 3u * 64 * 40 * 4);
    c.reset();
    // Destroying the layer gives all of its bytes back.
    EXPECT_EQ(TiledLayer::cacheBytes(), before);
}

TEST_F(TiledLayerTest, UnreasonableRequestsAndFailingDrawsAreHarmless)
{
    // Contents scale 2 and 256-pixel tiles, with 12 levels: level 0 tiles are 128 points, so the
    // page is 3 × 3 tiles; level 11 is 4096 px/pt.
    auto layer = makeLayer({ 300, 300 }, 2, 256, 12, 11);
    auto delegate = std::make_shared<RecordingDelegate>();
    std::atomic<int> throws { 0 };
    delegate->paint = [&](TiledLayer&, cairo_t*) {
        // Only the first call throws; every later one returns normally.
        if (throws++ == 0)
            throw std::runtime_error("broken page");
    };
    layer->setDelegate(delegate);
    double nan = std::nan("");
    double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Rect visible;
        double scale;
    } refused[] = {
        { "no scale", { 0, 0, 300, 300 }, nan },
        { "a negative scale", { 0, 0, 300, 300 }, -1 },
        { "an infinite scale", { 0, 0, 300, 300 }, inf },
        { "an empty rectangle", { 10, 10, 0, 0 }, 1 },
        { "a rectangle of no numbers", { nan, nan, nan, nan }, 1 },
        { "all of the page at 2048x: millions of tiles", { 0, 0, 300, 300 }, 2 * 2048 },
    };
    for (auto& c : refused) {
        SCOPED_TRACE(c.name);
        layer->requestTiles(c.visible, c.scale);
        EXPECT_EQ(layer->drawVisibleNow(c.visible, c.scale), 0u);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
        cairo_t* cr = cairo_create(surface);
        // The result is not checked; the call only has to return without drawing.
        layer->composite(cr, c.visible, c.scale);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    ASSERT_TRUE(layer->waitUntilIdle(kGuard));
    EXPECT_EQ(layer->tilesDrawn(), 0u);

    // The first draw throws; the worker lives on and draws the rest, tile by tile here.
    TiledLayer::setMaximumPixelsPerDraw(1);
    layer->requestTiles({ 0, 0, 300, 300 }, 2);
    ASSERT_TRUE(layer->waitUntilIdle(kGuard));
    EXPECT_EQ(layer->tilesDrawn(), 9u);
    EXPECT_EQ(delegate->count(), 9u);
}

TEST_F(TiledLayerTest, ALayerTooLargeForWholePixelsStillDrawsWhatIsVisible)
{
    // At the finest level the layer is far more pixels wide than an integer can count.
    auto layer = makeLayer({ 1e300, 1e300 }, 2, 256, 12, 11);
    auto delegate = std::make_shared<RecordingDelegate>();
    layer->setDelegate(delegate);
    EXPECT_EQ(layer->tilesInRect({ 0, 0, 300, 300 }, 0).size(), 9u);
    // 0.05 points fits within one 0.0625-point tile at the finest level.
    EXPECT_EQ(layer->tilesInRect({ 0, 0, 0.05, 0.05 }, layer->maximumLevel()).size(), 1u);
    // 1e300 / 128 tiles per side is far beyond any tile count a request will accept.
    EXPECT_TRUE(layer->tilesInRect({ 0, 0, 1e300, 1e300 }, 0).empty()) << "millions of tiles are refused";
    EXPECT_EQ(layer->drawVisibleNow({ 0, 0, 300, 300 }, 2), 9u);
    ASSERT_EQ(delegate->count(), 1u) << "one pass";
    // The bounds are huge, so edge tiles are not cut: the pass covers three whole 128-point tiles
    // on each side.
    EXPECT_EQ(delegate->records().front().clip, (Rect { 0, 0, 384, 384 }));
}
