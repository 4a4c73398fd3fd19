/*
 * Composites a view tree with cairo. drawViewTree places one view in its superview's space, by its
 * frame or by its transform about its centre, and calls paint. paint draws the view's background,
 * its own content, its subviews (through drawViewTree, so the walk recurses), then its border,
 * wrapping all of them in a group when the view is translucent. render paints the root view with
 * its top-left at the origin of a new ARGB32 surface at the requested scale and hands the surface
 * to a Bitmap. renderView and writePNG are thin wrappers over render; Bitmap owns the surface,
 * reads its pixels back as straight colour and writes it out as a PNG.
 */
#include "platform/ui/Renderer.h"

#include "platform/core/Log.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/Screen.h"
#include "platform/ui/View.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace platform::ui {

// Codes 1 to 4 come from Bitmap::writePNG and 5 to 9 from render.
const char* const RendererErrorDomain = "platform.ui.Renderer";

namespace {

// Below this a view is invisible, as for hit testing.
constexpr double kMinimumVisibleAlpha = 0.01;

void roundedRectangle(cairo_t* cr, double x, double y, double width, double height, double radius)
{
    // Keeps the corner arcs from overlapping: a 100×40 rectangle asked for a radius of 30 gets 20.
    radius = std::clamp(radius, 0.0, std::min(width, height) / 2);
    if (radius <= 0) {
        cairo_rectangle(cr, x, y, width, height);
        return;
    }
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + width - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, y + height - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void setColor(cairo_t* cr, const Color& color) { cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a); }

// Paints the view with the context's origin at the view's top-left corner.
void paint(View& view, cairo_t* cr)
{
    // Skips the whole subtree, subviews included.
    if (view.isHidden() || view.alpha() < kMinimumVisibleAlpha)
        return;
    Rect bounds = view.bounds();
    double width = bounds.width;
    double height = bounds.height;
    // Written negated so that NaN sizes are rejected as well.
    if (!(width > 0) || !(height > 0))
        return;
    double radius = view.cornerRadius();
    // A translucent view is painted into a group and composited once with its alpha, so its
    // overlapping parts do not show through each other. At full opacity no intermediate surface is
    // made.
    bool group = view.alpha() < 1;

    cairo_save(cr);
    if (group)
        cairo_push_group(cr);

    if (auto& background = view.backgroundColor()) {
        roundedRectangle(cr, 0, 0, width, height, radius);
        setColor(cr, *background);
        cairo_fill(cr);
    }

    // The view's own content: in its bounds coordinates, inside its rectangle.
    cairo_save(cr);
    // The view's own drawing is always clipped to its rectangle; clipsToBounds only adds the
    // rounded corners here. Subviews, below, are clipped only when clipsToBounds is set.
    if (view.clipsToBounds())
        roundedRectangle(cr, 0, 0, width, height, radius);
    else
        cairo_rectangle(cr, 0, 0, width, height);
    cairo_clip(cr);
    // Maps bounds coordinates onto the view: with a bounds origin of (0, 200), content drawn at y
    // = 200 appears at the view's top edge.
    cairo_translate(cr, -bounds.x, -bounds.y);
    view.draw(cr, bounds);
    cairo_restore(cr);

    if (!view.subviews().empty()) {
        cairo_save(cr);
        if (view.clipsToBounds()) {
            roundedRectangle(cr, 0, 0, width, height, radius);
            cairo_clip(cr);
        }
        cairo_translate(cr, -bounds.x, -bounds.y);
        // Copy: a draw hook must not change the tree, but a copy keeps a bad one harmless.
        auto subviews = view.subviews();
        for (auto& subview : subviews)
            drawViewTree(*subview, cr);
        cairo_restore(cr);
    }

    // The width is capped at half the shorter side. The stroke is centred on a path inset by half
    // its width, so it lies wholly inside the view: a 2-point border on a 100×50 view strokes the
    // rectangle (1, 1, 98, 48) with a radius one point smaller.
    double borderWidth = std::min(view.borderWidth(), std::min(width, height) / 2);
    if (borderWidth > 0 && view.borderColor().a > 0) {
        double inset = borderWidth / 2;
        roundedRectangle(cr, inset, inset, width - borderWidth, height - borderWidth, radius - inset);
        cairo_set_line_width(cr, borderWidth);
        setColor(cr, view.borderColor());
        cairo_stroke(cr);
    }

    if (group) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, view.alpha());
    }
    cairo_restore(cr);
}

// Rounds to the nearest value and caps the result at 255: a component of 64 at alpha 128 gives
// (16320 + 64) / 128 = 128.
uint8_t unpremultiply(uint32_t component, uint32_t alpha)
{
    if (alpha == 0)
        return 0;
    return static_cast<uint8_t>(std::min<uint32_t>(255, (component * 255 + alpha / 2) / alpha));
}

}

// With no transform, the view is simply moved to its frame origin.
void drawViewTree(View& view, cairo_t* cr)
{
    auto& transform = view.transform();
    if (transform.isIdentity()) {
        Rect frame = view.frame();
        cairo_save(cr);
        cairo_translate(cr, frame.x, frame.y);
        paint(view, cr);
        cairo_restore(cr);
        return;
    }
    // A flattening or non-finite matrix would put the context into an error state.
    double determinant = transform.a * transform.d - transform.b * transform.c;
    // A view with such a transform is not drawn at all, subviews included.
    if (determinant == 0 || !std::isfinite(determinant) || !std::isfinite(transform.tx) || !std::isfinite(transform.ty))
        return;
    // About the centre, as the view's frame is.
    Point center = view.center();
    Size size = view.bounds().size();
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, transform.a, transform.b, transform.c, transform.d, transform.tx, transform.ty);
    cairo_save(cr);
    cairo_translate(cr, center.x, center.y);
    cairo_transform(cr, &matrix);
    cairo_translate(cr, -size.width / 2, -size.height / 2);
    paint(view, cr);
    cairo_restore(cr);
}

Bitmap::Bitmap(cairo_surface_t* surface, double scale)
    : m_surface(surface)
    , m_scale(scale)
{
}

// The bitmap holds one reference to its surface and gives it up here.
Bitmap::~Bitmap()
{
    if (m_surface)
        cairo_surface_destroy(m_surface);
}

// The source is left null, so its destructor frees nothing.
Bitmap::Bitmap(Bitmap&& other) noexcept
    : m_surface(std::exchange(other.m_surface, nullptr))
    , m_scale(other.m_scale)
{
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept
{
    if (this != &other) {
        if (m_surface)
            cairo_surface_destroy(m_surface);
        m_surface = std::exchange(other.m_surface, nullptr);
        m_scale = other.m_scale;
    }
    return *this;
}

int Bitmap::width() const { return m_surface ? cairo_image_surface_get_width(m_surface) : 0; }

int Bitmap::height() const { return m_surface ? cairo_image_surface_get_height(m_surface) : 0; }

// Flushes so that pending drawing reaches memory before the read. ARGB32 stores one native-endian
// 32-bit word per pixel, with alpha in the top byte and premultiplied colour. Rows are stride
// bytes apart, which can be more than four times the width.
Pixel Bitmap::pixelAt(int x, int y) const
{
    if (!m_surface || x < 0 || y < 0 || x >= width() || y >= height())
        return {};
    cairo_surface_flush(m_surface);
    auto* data = cairo_image_surface_get_data(m_surface);
    int stride = cairo_image_surface_get_stride(m_surface);
    uint32_t argb = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride)[x];
    uint32_t a = argb >> 24;
    return { unpremultiply((argb >> 16) & 0xff, a), unpremultiply((argb >> 8) & 0xff, a), unpremultiply(argb & 0xff, a), static_cast<uint8_t>(a) };
}

Pixel Bitmap::pixelAtPoint(Point point) const
{
    // At scale 3, the point (1.5, 0.2) reads pixel (4, 0).
    return pixelAt(static_cast<int>(std::floor(point.x * m_scale)), static_cast<int>(std::floor(point.y * m_scale)));
}

core::Status Bitmap::writePNG(const std::string& path) const
{
    if (!m_surface)
        return core::Error(RendererErrorDomain, 1, "There is no image to write.");
    std::filesystem::path target(path);
    // A path that ends in a separator, such as "dir/", has no file name.
    if (target.filename().empty())
        return core::Error(RendererErrorDomain, 2, "The path \"" + path + "\" names no file.");
    auto temporary = target;
    // The temporary lies in the target's own directory, and its name carries the process id. The
    // target is therefore only ever replaced by a completely written file, and a failed write or
    // rename deletes the temporary.
    temporary += ".tmp-" + std::to_string(getpid());
    auto status = cairo_surface_write_to_png(m_surface, temporary.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return core::Error(RendererErrorDomain, 3, "Could not write \"" + path + "\": " + cairo_status_to_string(status));
    }
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return core::Error(RendererErrorDomain, 4, "Could not move the image into \"" + path + "\": " + error.message());
    }
    return {};
}

core::Status render(View& view, double scale, Bitmap& out)
{
    NV_ASSERT_MAIN_THREAD();
    // Cleared first, so that every error return leaves a null bitmap.
    out = Bitmap();
    if (scale == 0)
        scale = Screen::main().scale();
    if (!(scale > 0) || !std::isfinite(scale))
        return core::Error(RendererErrorDomain, 5, "The scale must be a positive number.");
    Size size = view.bounds().size();
    // Rounded up so that the view fits: 100.2 points at scale 2 is 200.4, which gives 201 pixels.
    double pixelWidth = std::ceil(size.width * scale);
    double pixelHeight = std::ceil(size.height * scale);
    if (!(pixelWidth >= 1) || !(pixelHeight >= 1))
        return core::Error(RendererErrorDomain, 6, "The view is empty.");
    if (pixelWidth > kMaxRenderedSide || pixelHeight > kMaxRenderedSide)
        return core::Error(RendererErrorDomain, 7, "The view is too large to render.");
    // On failure cairo gives an error surface rather than null, so its status is checked next.
    auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(pixelWidth), int(pixelHeight));
    if (auto status = cairo_surface_status(surface); status != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return core::Error(RendererErrorDomain, 8, std::string("Could not make the image: ") + cairo_status_to_string(status));
    }
    auto* cr = cairo_create(surface);
    // From here on, drawing is done in points.
    cairo_scale(cr, scale, scale);
    // paint rather than drawViewTree: the root's own frame origin and transform are ignored, which
    // puts its top-left at the image origin.
    paint(view, cr);
    // cairo keeps the first error from any drawing step in the context, so reading it before
    // destroying the context catches failures anywhere in the tree.
    auto status = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return core::Error(RendererErrorDomain, 9, std::string("Drawing failed: ") + cairo_status_to_string(status));
    }
    // Ownership of the surface passes to the bitmap; nothing destroys it here.
    out = Bitmap(surface, scale);
    return {};
}

Bitmap renderView(View& view, double scale)
{
    Bitmap bitmap;
    // Failures are only logged at warning level, and the caller gets the null bitmap.
    if (auto rendered = render(view, scale, bitmap); !rendered)
        core::writeLog(core::LogLevel::Warning, "Renderer: " + rendered.error().description);
    return bitmap;
}

core::Status writePNG(View& view, const std::string& path, double scale)
{
    Bitmap bitmap;
    if (auto rendered = render(view, scale, bitmap); !rendered)
        return rendered;
    return bitmap.writePNG(path);
}

}
