#include "platform/graphics/Image.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::graphics {

namespace {

// cairo's image surfaces hold at most this many pixels in either direction.
constexpr int kMaxSurfaceSide = 32767;

bool isAcceptableScale(double scale)
{
    return std::isfinite(scale) && scale > 0;
}

bool isAcceptableSize(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width <= kMaxSurfaceSide && height <= kMaxSurfaceSide && width * height <= kMaxImagePixels;
}

struct LoaderState {
    bool refused { false };
    // Rows the decoder has written. A picture whose data stops early (or whose data is
    // broken but "benign" to the decoder) leaves rows that were never written.
    std::vector<bool> writtenRows;
    int unwrittenRows { 0 };

    bool isComplete() const { return !refused && !writtenRows.empty() && unwrittenRows == 0; }
};

// Called with the size from the header, before any pixel memory is allocated. Setting the
// size to 0 x 0 makes the loader stop there (gdk-pixbuf's own size probing does the same).
void sizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data)
{
    auto* state = static_cast<LoaderState*>(data);
    if (isAcceptableSize(width, height)) {
        state->writtenRows.assign(static_cast<size_t>(height), false);
        state->unwrittenRows = height;
        return;
    }
    state->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

void areaUpdated(GdkPixbufLoader*, int, int y, int, int height, gpointer data)
{
    auto* state = static_cast<LoaderState*>(data);
    int rows = static_cast<int>(state->writtenRows.size());
    for (int row = std::max(y, 0); row < std::min(y + height, rows); ++row) {
        if (!state->writtenRows[static_cast<size_t>(row)]) {
            state->writtenRows[static_cast<size_t>(row)] = true;
            --state->unwrittenRows;
        }
    }
}

// Feeds the loader through `feed` (which returns false on a read error) and returns the
// decoded pixbuf, or null.
template<typename Feed>
GdkPixbuf* decode(Feed&& feed)
{
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    LoaderState state;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(sizePrepared), &state);
    g_signal_connect(loader, "area-updated", G_CALLBACK(areaUpdated), &state);
    GError* error = nullptr;
    bool ok = feed([&](const uint8_t* bytes, size_t length) {
        if (state.refused)
            return false;
        return gdk_pixbuf_loader_write(loader, bytes, length, &error) != FALSE && !state.refused;
    });
    g_clear_error(&error);
    // Close even after a failure: the loader complains when it is finalised unclosed.
    bool closed = gdk_pixbuf_loader_close(loader, &error) != FALSE;
    g_clear_error(&error);
    GdkPixbuf* pixbuf = nullptr;
    if (ok && closed && state.isComplete()) {
        if (GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader))
            pixbuf = gdk_pixbuf_apply_embedded_orientation(loaded); // new reference
    }
    g_object_unref(loader);
    return pixbuf;
}

cairo_surface_t* surfaceFromPixbuf(GdkPixbuf* pixbuf)
{
    int width = gdk_pixbuf_get_width(pixbuf);
    int height = gdk_pixbuf_get_height(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    bool hasAlpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (!isAcceptableSize(width, height) || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB
        || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels != (hasAlpha ? 4 : 3))
        return nullptr;

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_surface_flush(surface);
    const guint8* source = gdk_pixbuf_read_pixels(pixbuf);
    int sourceStride = gdk_pixbuf_get_rowstride(pixbuf);
    unsigned char* target = cairo_image_surface_get_data(surface);
    int targetStride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        const guint8* in = source + static_cast<size_t>(y) * sourceStride;
        auto* out = reinterpret_cast<uint32_t*>(target + static_cast<size_t>(y) * targetStride);
        for (int x = 0; x < width; ++x, in += channels) {
            uint32_t alpha = hasAlpha ? in[3] : 255;
            // Premultiply with rounding: (c * a + 127) / 255.
            auto premultiply = [alpha](uint32_t c) { return (c * alpha + 127) / 255; };
            out[x] = alpha << 24 | premultiply(in[0]) << 16 | premultiply(in[1]) << 8 | premultiply(in[2]);
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

std::shared_ptr<Image> imageFromPixbuf(GdkPixbuf* pixbuf, double scale)
{
    if (!pixbuf)
        return nullptr;
    cairo_surface_t* surface = surfaceFromPixbuf(pixbuf);
    g_object_unref(pixbuf);
    if (!surface)
        return nullptr;
    return std::make_shared<Image>(surface, scale);
}

}

Image::Image(cairo_surface_t* surface, double scale) : m_surface(surface), m_scale(scale) { }

Image::~Image()
{
    if (m_surface)
        cairo_surface_destroy(m_surface);
}

std::shared_ptr<Image> Image::fromFile(const std::string& path, double scale)
{
    // A path with a NUL names no file: the system call would open the part before it.
    if (!isAcceptableScale(scale) || path.empty() || path.find('\0') != std::string::npos)
        return nullptr;
    // Non-blocking open, then only regular files: a path naming a FIFO or a device must
    // not hang the caller.
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return nullptr;
    struct stat info { };
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return nullptr;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(descriptor, "rb"), std::fclose);
    if (!file) {
        ::close(descriptor);
        return nullptr;
    }
    GdkPixbuf* pixbuf = decode([&](auto&& write) {
        uint8_t buffer[64 * 1024];
        while (size_t length = std::fread(buffer, 1, sizeof buffer, file.get())) {
            if (!write(buffer, length))
                return false;
        }
        return std::ferror(file.get()) == 0;
    });
    return imageFromPixbuf(pixbuf, scale);
}

std::shared_ptr<Image> Image::fromData(std::span<const uint8_t> data, double scale)
{
    if (!isAcceptableScale(scale) || data.empty())
        return nullptr;
    GdkPixbuf* pixbuf = decode([&](auto&& write) { return write(data.data(), data.size()); });
    return imageFromPixbuf(pixbuf, scale);
}

Size Image::size() const
{
    return { pixelWidth() / m_scale, pixelHeight() / m_scale };
}

int Image::pixelWidth() const
{
    return m_surface ? cairo_image_surface_get_width(m_surface) : 0;
}

int Image::pixelHeight() const
{
    return m_surface ? cairo_image_surface_get_height(m_surface) : 0;
}

}
