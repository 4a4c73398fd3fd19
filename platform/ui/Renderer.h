#pragma once

// Composites a view tree into pixels with cairo, as the screen would show it: background
// colours, custom drawing (View::draw), subviews back to front, borders on top, corner
// radii, clipping to bounds and group opacity. Hidden views and views with an alpha of
// 0 are skipped. The image is at the given scale (the main screen's by default), with the
// root view at its origin; what lies outside the root's frame is cut off.

#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/graphics/Color.h"
#include "platform/ui/Geometry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace platform::ui {

class View;

// A pixel with straight (not premultiplied) components.
struct Pixel {
    uint8_t r { 0 };
    uint8_t g { 0 };
    uint8_t b { 0 };
    uint8_t a { 0 };

    bool operator==(const Pixel&) const = default;
};

// An ARGB32 image from the renderer. Move-only.
class Bitmap {
public:
    Bitmap() = default;
    ~Bitmap();
    Bitmap(Bitmap&&) noexcept;
    Bitmap& operator=(Bitmap&&) noexcept;
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    bool isNull() const { return !m_surface; }
    int width() const;
    int height() const;
    double scale() const { return m_scale; }

    // Out-of-range coordinates read as a transparent pixel.
    Pixel pixelAt(int x, int y) const;
    // The pixel under a point given in the root view's coordinates (points).
    Pixel pixelAtPoint(Point) const;

    // Writes to a temporary file beside `path`, then renames it into place.
    core::Status writePNG(const std::string& path) const;

    cairo_surface_t* surface() const { return m_surface; }

private:
    friend core::Status render(View&, double, Bitmap&);
    Bitmap(cairo_surface_t*, double scale);

    cairo_surface_t* m_surface { nullptr };
    double m_scale { 1 };
};

// The largest image side the renderer makes, in pixels.
constexpr int kMaxRenderedSide = 16384;

// Renders the tree of `view`. A scale of 0 means the main screen's. An empty or
// unreasonably large view gives an error and a null bitmap.
core::Status render(View&, double scale, Bitmap& out);
Bitmap renderView(View&, double scale = 0);
core::Status writePNG(View&, const std::string& path, double scale = 0);

// Draws the tree of `view` into a context whose user space is the coordinate space of
// the view's frame (its superview's bounds): for composing trees into other drawings.
void drawViewTree(View&, cairo_t*);

extern const char* const RendererErrorDomain;

}
