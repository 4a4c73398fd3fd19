#pragma once

// A view whose content is a tiled layer: tiles are drawn on background threads for what is
// visible, at the resolution the screen and any zooming ancestors need.
//
// While in a window the view takes part in each display pass: it works out its visible
// rectangle (the window's bounds and every clipping ancestor's, in its coordinates) and
// the pixels per point it is shown at (the screen's scale times the ancestors' scaling),
// and asks the layer for the missing tiles. It schedules a pass when it enters a window,
// when its size changes (the content is then drawn again from scratch, as with the
// platform's "redraw" content mode) and on setNeedsDisplay(). draw() paints the cached
// tiles at the scale of the context it is given; with synchronous drawing switched on
// (screenshots) it first draws the visible tiles that are missing.
//
// The view is its layer's delegate unless layerDelegate() says otherwise: a subclass
// overrides drawLayer(), which runs on drawing threads (one draw at a time per view, for one
// tile or the rectangle bounding several) while the view is held strongly, so it may only
// touch state that is safe across threads.
// Everything else is main-thread only.

#include "platform/graphics/TiledLayer.h"
#include "platform/ui/View.h"

#include <functional>
#include <memory>

namespace platform::ui {

class TiledView : public View, public graphics::TiledLayerDelegate {
public:
    TiledView() = default;
    explicit TiledView(Rect frame) : View(frame) { }
    ~TiledView() override;

    // Made by makeLayer() at first use.
    const std::shared_ptr<graphics::TiledLayer>& layer();

    // Drops every tile and draws again what is visible.
    void setNeedsDisplay();
    // Called on the main thread after tiles of this view were drawn.
    void setTileDrawnHandler(std::function<void()>);

    // In bounds coordinates; empty when not in a window or not visible.
    Rect visibleRect() const;
    // Pixels per point of this view on the screen.
    double requiredScale() const;
    // Asks the layer for the visible tiles now; the display pass calls it.
    void requestVisibleTiles();

    // Process-wide: draw() draws the missing visible tiles first, on the calling thread.
    static void setSynchronousDrawingForSnapshots(bool);
    static bool synchronousDrawingForSnapshots();

    void draw(cairo_t*, Rect) override;
    // Leaves the tile transparent.
    void drawLayer(graphics::TiledLayer&, graphics::DrawingContext&) override { }

protected:
    virtual std::shared_ptr<graphics::TiledLayer> makeLayer();
    // The layer's delegate: this view by default; null for none.
    virtual std::shared_ptr<graphics::TiledLayerDelegate> layerDelegate();
    // After tiles were drawn; main thread.
    virtual void didDrawTiles() { }

    void didMoveToWindow() override;
    void didChangeSize(Size oldSize) override;

private:
    // Follows the screen's scale and the view's size; a change drops the tiles.
    void updateLayerGeometry();
    void tilesDidDraw();

    std::shared_ptr<graphics::TiledLayer> m_layer;
    bool m_delegateAssigned { false };
    std::shared_ptr<void> m_displayObserver;
    std::function<void()> m_tileDrawnHandler;
};

}
