#pragma once

// A decoded bitmap image with a scale: its size in points is its size in pixels divided by
// the scale. Decoding is by gdk-pixbuf; an image larger than kMaxImagePixels is refused.
// Immutable after creation, so it may be shared across threads.

#include "platform/graphics/Geometry.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace platform::graphics {

constexpr int64_t kMaxImagePixels = 64ll * 1024 * 1024;

class Image {
public:
    // Null when the file is unreadable, not an image, too large, or the scale is not a
    // positive finite number.
    static std::shared_ptr<Image> fromFile(const std::string& path, double scale = 1.0);
    static std::shared_ptr<Image> fromData(std::span<const uint8_t>, double scale = 1.0);
    ~Image();

    Size size() const;
    double scale() const { return m_scale; }
    int pixelWidth() const;
    int pixelHeight() const;
    // Premultiplied ARGB32, as cairo keeps it.
    cairo_surface_t* surface() const { return m_surface; }

    Image(cairo_surface_t*, double scale);
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

private:
    cairo_surface_t* m_surface { nullptr };
    double m_scale { 1 };
};

}
