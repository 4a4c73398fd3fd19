/*
 * Helpers that read back pixels drawn into cairo ARGB32 image surfaces and compare them with
 * expected colours. `pixelAt` turns a stored premultiplied pixel into straight 0-255 channels, and
 * `isColor` checks such a pixel against an `Rgb` given in 0-1 channels. `Canvas` owns a surface
 * and its context together, so tests can draw onto it and then read it back with `at`.
 */
#pragma once

// Reading back what was drawn into a cairo image surface.

#include "tests/support/MarkerPdf.h"

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <ostream>

namespace graphics_test {

// Straight, not premultiplied, channels in 0-255, as `pixelAt` produces them; all four start at 0.
struct Pixel {
    int r { 0 };
    int g { 0 };
    int b { 0 };
    int a { 0 };
};

inline std::ostream& operator<<(std::ostream& os, const Pixel& p)
{
    return os << "rgba(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

// Un-premultiplied 0-255 channels.
inline Pixel pixelAt(cairo_surface_t* surface, int x, int y)
{
    // Pending drawing must reach the memory before the raw bytes are read.
    cairo_surface_flush(surface);
    auto* row = cairo_image_surface_get_data(surface) + static_cast<size_t>(y) * cairo_image_surface_get_stride(surface);
    // ARGB32 stores each pixel as one native 32-bit word with alpha in the top byte, so x indexes
    // words in the row and the stride is skipped only between rows.
    uint32_t v = reinterpret_cast<const uint32_t*>(row)[x];
    int a = v >> 24;
    // Undoes premultiplication with rounding; for example, alpha 128 and a stored red of 64 give
    // (64 * 255 + 64) / 128 = 128. A pixel with zero alpha reads as all zeros.
    auto channel = [a](uint32_t c) { return a ? static_cast<int>((c * 255 + a / 2) / a) : 0; };
    return { channel(v >> 16 & 0xff), channel(v >> 8 & 0xff), channel(v & 0xff), a };
}

// Only a fully opaque pixel matches. The 0-1 channels are scaled to 0-255 before comparing, so {
// 0.2, 0.6, 0.4 } means 51, 153, 102, each allowed to be off by `tolerance`.
inline bool isColor(const Pixel& p, test_support::Rgb c, int tolerance = 8)
{
    return p.a == 255 && std::abs(p.r - c.r * 255) <= tolerance && std::abs(p.g - c.g * 255) <= tolerance
        && std::abs(p.b - c.b * 255) <= tolerance;
}

// An ARGB32 surface with its cairo context, released together.
struct Canvas {
    cairo_surface_t* surface { nullptr };
    cairo_t* cairo { nullptr };

    // The context draws onto the surface made just before it, which is why the member order
    // matters.
    Canvas(int width, int height)
        : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height))
        , cairo(cairo_create(surface))
    {
    }
    // The context is released before the surface it draws on.
    ~Canvas()
    {
        cairo_destroy(cairo);
        cairo_surface_destroy(surface);
    }
    // Copying is forbidden, because two copies would each destroy the same surface and context.
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    Pixel at(int x, int y) const { return pixelAt(surface, x, y); }
    int width() const { return cairo_image_surface_get_width(surface); }
    int height() const { return cairo_image_surface_get_height(surface); }
};

}
