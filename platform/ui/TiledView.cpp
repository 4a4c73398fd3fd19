/*
 * Bridges a View to a graphics::TiledLayer. layer() creates the layer lazily and, once the view is
 * owned by a shared_ptr, makes the view its delegate and routes tile-drawn notices to
 * tilesDidDraw. Entering a window registers a display observer that calls requestVisibleTiles on
 * each pass. That method and draw both call updateLayerGeometry before using the layer, so its
 * scale and size follow the screen and the bounds. Tiles are addressed in layer coordinates, which
 * are bounds coordinates minus the bounds origin.
 */
#include "platform/ui/TiledView.h"

#include "platform/core/ThreadCheck.h"
#include "platform/ui/DisplayPass.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

#include <algorithm>
#include <atomic>
#include <cairo.h>
#include <cmath>

namespace platform::ui {

namespace {

// Process-wide flag that draw reads; it is atomic, so setting it from another thread is not a data
// race.
std::atomic<bool> synchronousDrawing { false };

double distance(Point a, Point b) { return std::hypot(b.x - a.x, b.y - a.y); }

}

TiledView::~TiledView() = default;

void TiledView::setSynchronousDrawingForSnapshots(bool on) { synchronousDrawing = on; }
bool TiledView::synchronousDrawingForSnapshots() { return synchronousDrawing; }

std::shared_ptr<graphics::TiledLayer> TiledView::makeLayer() { return std::make_shared<graphics::TiledLayer>(); }

std::shared_ptr<graphics::TiledLayerDelegate> TiledView::layerDelegate()
{
    auto self = weak_from_this().lock();
    if (!self)
        return nullptr;
    // Aliasing constructor: the result shares ownership with the view, so whoever holds the
    // delegate keeps the whole view alive.
    return std::shared_ptr<graphics::TiledLayerDelegate>(self, static_cast<graphics::TiledLayerDelegate*>(this));
}

const std::shared_ptr<graphics::TiledLayer>& TiledView::layer()
{
    NV_ASSERT_MAIN_THREAD();
    if (!m_layer) {
        m_layer = makeLayer();
        // makeLayer may be overridden to return null; a default layer is used in that case.
        if (!m_layer)
            m_layer = std::make_shared<graphics::TiledLayer>();
        m_layer->setContentsScale(Screen::main().scale());
        m_layer->setBoundsSize(bounds().size());
    }
    // Both need the view's owning pointer, which a constructor does not have yet.
    if (!m_delegateAssigned && !weak_from_this().expired()) {
        m_delegateAssigned = true;
        m_layer->setDelegate(layerDelegate());
        // Weak capture, so the layer's handler does not keep the view alive.
        m_layer->setTileDrawnHandler([weak = weak_from_this()] {
            if (auto view = weak.lock())
                static_cast<TiledView&>(*view).tilesDidDraw();
        });
    }
    return m_layer;
}

void TiledView::setTileDrawnHandler(std::function<void()> handler)
{
    NV_ASSERT_MAIN_THREAD();
    m_tileDrawnHandler = std::move(handler);
}

void TiledView::setNeedsDisplay()
{
    NV_ASSERT_MAIN_THREAD();
    if (m_layer)
        m_layer->setNeedsDisplay();
    if (window())
        scheduleDisplayPass();
}

void TiledView::updateLayerGeometry()
{
    auto& layer = this->layer();
    // Set only on a real difference, since a change of scale drops every tile.
    double scale = Screen::main().scale();
    if (layer->contentsScale() != scale)
        layer->setContentsScale(scale);
    layer->setBoundsSize(bounds().size());
}

Rect TiledView::visibleRect() const
{
    auto window = this->window();
    if (!window || window->isHidden())
        return { };
    Rect visible = bounds();
    // A hidden or fully transparent view anywhere from this one up to the root leaves nothing
    // visible.
    for (const View* view = this; view; view = view->superview().get()) {
        if (view->isHidden() || view->alpha() <= 0)
            return { };
    }
    // The window's bounds are converted from window coordinates (null view) into this view's
    // bounds coordinates.
    visible = visible.overlap(convertRectFrom(window->bounds(), nullptr));
    for (auto ancestor = superview(); ancestor && !visible.isEmpty(); ancestor = ancestor->superview()) {
        // Only clipping ancestors narrow the rectangle, and the loop stops as soon as it is empty.
        if (ancestor->clipsToBounds())
            visible = visible.overlap(convertRectFrom(ancestor->bounds(), ancestor.get()));
    }
    return visible;
}

double TiledView::requiredScale() const
{
    // Unit steps along both axes, measured in the window: exact for any scaling or rotation.
    Point origin = convertPointTo({ 0, 0 }, nullptr);
    // Example: a superview scaled by 2 on a 2x screen turns (1, 0) into a step of length 2, giving
    // 4 pixels per point; a 45° rotation alone still gives length 1.
    double zoom = std::max(distance(origin, convertPointTo({ 1, 0 }, nullptr)), distance(origin, convertPointTo({ 0, 1 }, nullptr)));
    // A degenerate transform falls back to the plain screen scale.
    if (!std::isfinite(zoom) || zoom <= 0)
        zoom = 1;
    return Screen::main().scale() * zoom;
}

void TiledView::requestVisibleTiles()
{
    NV_ASSERT_MAIN_THREAD();
    if (!window())
        return;
    updateLayerGeometry();
    Rect visible = visibleRect();
    if (visible.isEmpty())
        return;
    Point origin = bounds().origin();
    // Shifts the visible rectangle so that the bounds origin becomes (0, 0) in the layer.
    m_layer->requestTiles(visible.translated(-origin.x, -origin.y), requiredScale());
}

void TiledView::draw(cairo_t* cr, Rect area)
{
    NV_ASSERT_MAIN_THREAD();
    updateLayerGeometry();
    double x0, y0, x1, y1;
    cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
    // Paints only where the requested area, the bounds and the context's clip all overlap.
    Rect visible = area.overlap(bounds()).overlap(Rect { x0, y0, x1 - x0, y1 - y0 });
    if (visible.isEmpty())
        return;

    double dx = 1, dy = 0;
    cairo_user_to_device_distance(cr, &dx, &dy);
    double ex = 0, ey = 1;
    cairo_user_to_device_distance(cr, &ex, &ey);
    // Device pixels per user unit, worked out as in requiredScale but from the given context, so a
    // snapshot context at another scale composites at its own resolution.
    double scale = std::max(std::hypot(dx, dy), std::hypot(ex, ey));
    if (!std::isfinite(scale) || scale <= 0)
        return;

    Point origin = bounds().origin();
    Rect inLayer = visible.translated(-origin.x, -origin.y);
    // Draws the missing visible tiles on this thread first, so the composite below is complete.
    if (synchronousDrawing)
        m_layer->drawVisibleNow(inLayer, scale);
    cairo_save(cr);
    // composite works in layer coordinates, so the context is shifted by the bounds origin.
    cairo_translate(cr, origin.x, origin.y);
    m_layer->composite(cr, inLayer, scale);
    cairo_restore(cr);
}

void TiledView::didMoveToWindow()
{
    NV_ASSERT_MAIN_THREAD();
    View::didMoveToWindow();
    if (!window()) {
        // Releases the observer handle; a new one is made the next time the view enters a window.
        m_displayObserver.reset();
        // Nothing queued is wanted off screen.
        if (m_layer)
            m_layer->requestTiles({ }, 1);
        return;
    }
    if (!m_displayObserver) {
        // Weak capture, so the observer does not keep the view alive.
        m_displayObserver = addDisplayObserver([weak = weak_from_this()] {
            if (auto view = weak.lock())
                static_cast<TiledView&>(*view).requestVisibleTiles();
        });
    }
    updateLayerGeometry();
    scheduleDisplayPass();
}

void TiledView::didChangeSize(Size oldSize)
{
    NV_ASSERT_MAIN_THREAD();
    View::didChangeSize(oldSize);
    // The layer is made lazily (makeLayer is virtual), never from a constructor's resize.
    if (!m_layer)
        return;
    m_layer->setBoundsSize(bounds().size());
    if (window())
        scheduleDisplayPass();
}

void TiledView::tilesDidDraw()
{
    didDrawTiles();
    if (m_tileDrawnHandler) {
        // Copies the handler first, so it can replace itself through setTileDrawnHandler without
        // destroying the function that is running.
        auto handler = m_tileDrawnHandler;
        handler();
    }
}

}
