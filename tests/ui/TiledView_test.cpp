/*
 * Checks that a tiled view draws only the tiles covering its visible part, at the level for the
 * scale it is shown at. It also checks that a resize or setNeedsDisplay draws again, that
 * snapshots can draw missing tiles synchronously, and that a view released mid-draw is destroyed
 * on the main thread. PatternView appends each drawLayer call to a Recorder under its mutex, from
 * whichever thread draws, together with the tiles that call's clip covers. The fixture's display
 * helper runs the main loop, waits for the layer to go idle, then runs the loop again so
 * completions posted back to the main thread are handled. The fixture's destructor turns
 * synchronous snapshot drawing off and waits for every layer to go idle, so no drawing thread
 * outlives the test.
 */
#include "UITestSupport.h"

#include "platform/graphics/DrawingContext.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/TiledView.h"

#include <cairo.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

using namespace uitest;
using platform::graphics::AffineTransform;
using platform::graphics::DrawingContext;
using platform::graphics::TiledLayer;
using platform::graphics::TileIndex;
using namespace std::chrono_literals;

namespace {

// Failure guard for waits on drawing threads: only reached when the code is broken.
constexpr auto kGuard = 120s;

// One pass of the layer: the tiles it covers.
struct TileDraw {
    // Horizontal scale of the context's matrix when drawing began: the pixels per layer point for
    // this pass.
    double scale { 0 };
    // Tiles that the clip, inset by half a device pixel, covers at the level chosen for this
    // pass's scale.
    std::vector<TileIndex> tiles;
    // Clip extents in layer coordinates, as cairo reports them.
    Rect clip;
    // Layer bounds at draw time, so a test can tell a pass made before a resize from one made
    // after.
    Size layerSize;
};

// What the views draw, kept apart from them so it outlives them.
struct Recorder {
    // Guards every field below: drawing threads write them while the test thread reads them.
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<TileDraw> draws;
    // When set, drawLayer blocks after recording until openGate is called or kGuard runs out,
    // keeping one draw in flight on purpose.
    bool gated { false };
    bool gateOpen { false };
    // Set by PatternView's destructor, together with the thread it ran on.
    bool destroyed { false };
    std::thread::id destroyedOn;

    // Copies under the lock so the test can inspect draws while drawing threads may still append.
    std::vector<TileDraw> snapshot()
    {
        std::lock_guard lock(mutex);
        return draws;
    }
    void openGate()
    {
        std::lock_guard lock(mutex);
        gateOpen = true;
        condition.notify_all();
    }
    // Returns false only if kGuard ran out before count draws were recorded; each recorded draw
    // wakes this wait.
    bool waitForDraws(size_t count)
    {
        std::unique_lock lock(mutex);
        return condition.wait_for(lock, kGuard, [&] { return draws.size() >= count; });
    }
};

// The page view's set-up: 12 levels from 1x, 512-pixel tiles. Paints its left half red and
// its right half blue.
class PatternView : public TiledView {
public:
    PatternView(Rect frame, Recorder& recorder) : TiledView(frame), m_recorder(recorder) { }
    ~PatternView() override
    {
        std::lock_guard lock(m_recorder.mutex);
        m_recorder.destroyed = true;
        m_recorder.destroyedOn = std::this_thread::get_id();
    }

    // Records the pass before painting, so a gated draw is visible to the test while it is still
    // blocked inside this method.
    void drawLayer(TiledLayer& layer, DrawingContext& context) override
    {
        cairo_t* cr = context.cairo();
        cairo_matrix_t ctm;
        cairo_get_matrix(cr, &ctm);
        double x0, y0, x1, y1;
        cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
        Size size = layer.boundsSize();
        {
            std::unique_lock lock(m_recorder.mutex);
            Rect clip { x0, y0, x1 - x0, y1 - y0 };
            // Within half a pixel, as the clip's edges come back rounded from device space.
            Rect inside = clip.insetBy(0.5 / ctm.xx, 0.5 / ctm.xx);
            m_recorder.draws.push_back({ ctm.xx, layer.tilesInRect(inside, layer.levelForScale(ctm.xx)), clip, size });
            m_recorder.condition.notify_all();
            // Waiting on a unique_lock releases the mutex, so openGate can take it and set
            // gateOpen while this thread waits.
            if (m_recorder.gated)
                m_recorder.condition.wait_for(lock, kGuard, [&] { return m_recorder.gateOpen; });
        }
        // Red fills the left half and blue the right half of the layer bounds, in layer
        // coordinates; the snapshot test reads these colours back.
        cairo_set_source_rgb(cr, 1, 0, 0);
        cairo_rectangle(cr, 0, 0, size.width / 2, size.height);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 1);
        cairo_rectangle(cr, size.width / 2, 0, size.width / 2, size.height);
        cairo_fill(cr);
    }

protected:
    // Every PatternView gets its own layer with these settings; the tests expect contents scale 3
    // and pass scales of 3 times a power of two.
    std::shared_ptr<TiledLayer> makeLayer() override
    {
        auto layer = std::make_shared<TiledLayer>();
        layer->setLevelsOfDetail(12);
        layer->setLevelsOfDetailBias(11);
        layer->setTileSize({ 512, 512 });
        return layer;
    }

private:
    Recorder& m_recorder;
};

// Union of the tiles over all passes; a tile drawn twice appears once here, so comparing with
// tileCount detects repeats.
std::set<TileIndex> indicesOf(const std::vector<TileDraw>& draws)
{
    std::set<TileIndex> indices;
    for (auto& draw : draws)
        indices.insert(draw.tiles.begin(), draw.tiles.end());
    return indices;
}

size_t tileCount(const std::vector<TileDraw>& draws)
{
    size_t count = 0;
    for (auto& draw : draws)
        count += draw.tiles.size();
    return count;
}

class TiledViewTest : public UITest {
protected:
    TiledViewTest()
    {
        window = showWindow(std::make_shared<ViewController>());
        root = window->rootViewController()->view();
    }
    // Runs before the base destructor drains and resets the application, so no drawing thread is
    // still using a view at that point.
    ~TiledViewTest() override
    {
        TiledView::setSynchronousDrawingForSnapshots(false);
        EXPECT_TRUE(TiledLayer::waitUntilAllIdle(kGuard));
        core::MainRunLoop::runUntilIdle();
    }

    // Runs the display pass and waits for the tiles it asked for.
    void display(TiledView& view)
    {
        core::MainRunLoop::runUntilIdle();
        ASSERT_TRUE(view.layer()->waitUntilIdle(kGuard));
        core::MainRunLoop::runUntilIdle();
    }

    // A visible key window from showWindow; root is its root controller's view, and each test adds
    // its views under it.
    std::shared_ptr<Window> window;
    std::shared_ptr<View> root;
    Recorder recorder;
};

}

// Each case builds a different ancestry around a PatternView and states the visible rect and scale
// it expects. Case 2's ancestor doubles its content about the centre, so a quarter of each side is
// cut off: 390/4 = 97.5 and 844/4 = 211, with a size of 195 x 422 and a scale of 3 x 2 = 6. In
// case 3 the view sits at (-50, -50) inside a 200-point clip, so its visible part starts at (50,
// 50). In case 4 the scroller's bounds origin is y = 500.
TEST_F(TiledViewTest, DrawsWhatIsVisibleAtTheScaleItIsShownAt)
{
    struct Case {
        const char* name;
        // Puts a PatternView into the root and returns it.
        std::function<std::shared_ptr<PatternView>(View& root, Recorder&)> build;
        Rect visible;
        double scale;
    } cases[] = {
        { "a tall page: the part in the window",
            [](View& r, Recorder& rec) {
                auto view = std::make_shared<PatternView>(Rect { 0, 0, 390, 1600 }, rec);
                r.addSubview(view);
                return view;
            },
            { 0, 0, 390, 844 }, 3 },
        { "zoomed twice by an ancestor: the middle, at 2x",
            [](View& r, Recorder& rec) {
                auto zoom = std::make_shared<View>(Rect { 0, 0, 390, 844 });
                zoom->setTransform(AffineTransform::makeScale(2, 2));
                r.addSubview(zoom);
                auto view = std::make_shared<PatternView>(Rect { 0, 0, 390, 844 }, rec);
                zoom->addSubview(view);
                return view;
            },
            { 97.5, 211, 195, 422 }, 6 },
        { "inside a clipping ancestor",
            [](View& r, Recorder& rec) {
                auto clip = std::make_shared<View>(Rect { 10, 10, 200, 200 });
                clip->setClipsToBounds(true);
                r.addSubview(clip);
                auto view = std::make_shared<PatternView>(Rect { -50, -50, 400, 400 }, rec);
                clip->addSubview(view);
                return view;
            },
            { 50, 50, 200, 200 }, 3 },
        { "in a scrolled ancestor",
            [](View& r, Recorder& rec) {
                auto scroller = std::make_shared<View>(Rect { 0, 0, 390, 844 });
                scroller->setBounds({ 0, 500, 390, 844 });
                r.addSubview(scroller);
                auto view = std::make_shared<PatternView>(Rect { 0, 0, 390, 2000 }, rec);
                scroller->addSubview(view);
                return view;
            },
            { 0, 500, 390, 844 }, 3 },
        { "under a hidden ancestor: nothing",
            [](View& r, Recorder& rec) {
                auto hidden = std::make_shared<View>(Rect { 0, 0, 390, 844 });
                hidden->setHidden(true);
                r.addSubview(hidden);
                auto view = std::make_shared<PatternView>(Rect { 0, 0, 390, 844 }, rec);
                hidden->addSubview(view);
                return view;
            },
            { }, 3 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A recorder per case, shadowing the fixture's, so each case counts only its own passes.
        Recorder recorder;
        auto view = c.build(*root, recorder);
        int announced = 0;
        view->setTileDrawnHandler([&] { ++announced; });
        display(*view);

        EXPECT_EQ(view->visibleRect(), c.visible);
        EXPECT_DOUBLE_EQ(view->requiredScale(), c.scale);
        auto& layer = view->layer();
        EXPECT_EQ(layer->levelsOfDetail(), 12);
        EXPECT_EQ(layer->contentsScale(), 3);
        int level = layer->levelForScale(c.scale);
        auto draws = recorder.snapshot();
        auto visibleTiles = layer->tilesInRect(c.visible, level);
        EXPECT_EQ(indicesOf(draws), (std::set<TileIndex>(visibleTiles.begin(), visibleTiles.end())));
        // If a tile were recorded in two passes, the total would exceed the set size.
        EXPECT_EQ(tileCount(draws), indicesOf(draws).size()) << "no tile twice";
        EXPECT_LE(draws.size(), 2u) << "a screenful in a pass or two, not tile by tile";
        for (auto& draw : draws)
            EXPECT_EQ(draw.scale, 3 * std::ldexp(1.0, level));
        // The tile-drawn handler is counted once per handler call.
        EXPECT_EQ(announced, int(draws.size())) << "each pass is announced on the main thread";
        // Iterates a copy, as removing a subview changes the list being walked.
        for (auto& subview : std::vector(root->subviews()))
            subview->removeFromSuperview();
    }
}

TEST_F(TiledViewTest, ASizeChangeOrSetNeedsDisplayDrawsTheContentAgain)
{
    auto view = std::make_shared<PatternView>(Rect { 0, 0, 300, 300 }, recorder);
    root->addSubview(view);
    display(*view);
    size_t first = recorder.snapshot().size();
    // At 300 points times 3 the layer is 900 x 900 pixels, which 512-pixel tiles cover in 2 x 2
    // tiles.
    ASSERT_EQ(first, 1u); // 900 pixels in 512-pixel tiles: four tiles, one pass
    EXPECT_EQ(tileCount(recorder.snapshot()), 4u);
    EXPECT_EQ(view->layer()->cachedTileCount(), 4u);

    // 150 x 120 points is 450 x 360 pixels, which fits in one tile, so the next pass clips to the
    // whole bounds.
    view->setFrame({ 0, 0, 150, 120 });
    EXPECT_EQ(view->layer()->boundsSize(), (Size { 150, 120 }));
    EXPECT_EQ(view->layer()->cachedTileCount(), 0u) << "the old tiles are gone at once";
    display(*view);
    auto draws = recorder.snapshot();
    ASSERT_EQ(draws.size(), first + 1);
    EXPECT_EQ(draws.back().layerSize, (Size { 150, 120 }));
    EXPECT_EQ(draws.back().clip, (Rect { 0, 0, 150, 120 }));

    // With the size unchanged this redraws the single tile, and only that tile stays cached.
    view->setNeedsDisplay();
    display(*view);
    EXPECT_EQ(recorder.snapshot().size(), first + 2);
    EXPECT_EQ(view->layer()->cachedTileCount(), 1u);
}

TEST_F(TiledViewTest, SnapshotsDrawTheMissingTilesFirstWhenAsked)
{
    // Outside any window: no display pass ever asks for tiles.
    auto page = std::make_shared<View>(Rect { 0, 0, 100, 100 });
    page->setBackgroundColor(Color::white());
    auto view = std::make_shared<PatternView>(Rect { 0, 0, 100, 100 }, recorder);
    page->addSubview(view);

    // Synchronous drawing is still off and the view is in no window, so the layer has no tiles and
    // the white background shows through.
    auto before = renderView(*page, 2);
    EXPECT_EQ(before.pixelAtPoint({ 25, 50 }), (Pixel { 255, 255, 255, 255 })) << "no tiles yet: the background shows";
    EXPECT_TRUE(recorder.snapshot().empty());

    TiledView::setSynchronousDrawingForSnapshots(true);
    // At scale 2 the pass draws at 3, level 0; at scale 7 it draws at 12, level 2. Each snapshot
    // draws the tiles of its own level before rendering.
    for (double scale : { 2.0, 7.0 }) {
        SCOPED_TRACE(scale);
        auto after = renderView(*page, scale);
        EXPECT_EQ(after.pixelAtPoint({ 25, 50 }), (Pixel { 255, 0, 0, 255 }));
        EXPECT_EQ(after.pixelAtPoint({ 75, 50 }), (Pixel { 0, 0, 255, 255 }));
        EXPECT_EQ(after.pixelAtPoint({ 99.9, 99.9 }), (Pixel { 0, 0, 255, 255 }));
        EXPECT_EQ(recorder.snapshot().back().scale, scale > 3 ? 12 : 3) << "tiles of the level for the snapshot's scale";
    }
}

TEST_F(TiledViewTest, AViewDestroyedWhileItsTileIsBeingDrawnGoesAwayOnTheMainThread)
{
    // Gating keeps the first draw blocked inside drawLayer, so the view can be released while that
    // draw still holds it.
    recorder.gated = true;
    auto view = std::make_shared<PatternView>(Rect { 0, 0, 390, 844 }, recorder);
    root->addSubview(view);
    core::MainRunLoop::runUntilIdle(); // the display pass queues the visible tiles
    // The gated draw has now started, and the view is still referenced by it.
    ASSERT_TRUE(recorder.waitForDraws(1));

    std::weak_ptr<PatternView> watch = view;
    view->removeFromSuperview(); // leaving the window drops the queued tiles
    view.reset();
    EXPECT_FALSE(watch.expired()) << "the draw in flight holds the view";
    recorder.openGate();
    // The drawing thread finishes its draw and lets go of the view, but the view must not be
    // destroyed there.
    ASSERT_TRUE(TiledLayer::waitUntilAllIdle(kGuard));
    {
        std::lock_guard lock(recorder.mutex);
        EXPECT_FALSE(recorder.destroyed) << "a drawing thread must not destroy the view";
    }
    // Only the main loop runs the final release, so the destructor runs on this thread.
    core::MainRunLoop::runUntilIdle();
    EXPECT_TRUE(watch.expired());
    std::lock_guard lock(recorder.mutex);
    EXPECT_TRUE(recorder.destroyed);
    EXPECT_EQ(recorder.destroyedOn, std::this_thread::get_id());
    // The single draw shows that the tiles still queued were dropped when the view left the
    // window.
    EXPECT_EQ(recorder.draws.size(), 1u);
}
