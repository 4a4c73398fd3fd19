#include "platform/graphics/DrawingContext.h"

#include "platform/graphics/Image.h"
#include "platform/graphics/PDFDocument.h"
#include "platform/graphics/PDFDocumentImpl.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace platform::graphics {

namespace {

cairo_filter_t filterFor(InterpolationQuality quality)
{
    switch (quality) {
    case InterpolationQuality::None:
        return CAIRO_FILTER_NEAREST;
    case InterpolationQuality::Low:
        return CAIRO_FILTER_FAST;
    case InterpolationQuality::High:
        return CAIRO_FILTER_BEST;
    case InterpolationQuality::Medium:
    case InterpolationQuality::Default:
        break;
    }
    return CAIRO_FILTER_GOOD;
}

bool isInvertible(const AffineTransform& t)
{
    double det = t.a * t.d - t.b * t.c;
    return std::isfinite(t.a) && std::isfinite(t.b) && std::isfinite(t.c) && std::isfinite(t.d) && std::isfinite(t.tx)
        && std::isfinite(t.ty) && det != 0 && std::isfinite(det);
}

}

DrawingContext::DrawingContext(cairo_t* cairo) : m_cairo(cairo) { }

void DrawingContext::saveGState()
{
    cairo_save(m_cairo);
}

void DrawingContext::restoreGState()
{
    cairo_restore(m_cairo);
}

// Rectangles are cut to the clip first: cairo's fixed-point coordinates cannot hold the
// infinite rectangle, and nothing outside the clip shows anyway.
void DrawingContext::clearRect(const Rect& rect)
{
    if (m_knownTransparent)
        return;
    Rect area = rect.standardized().intersection(clipBoundingBox());
    if (area.isNull())
        return;
    cairo_save(m_cairo);
    cairo_set_operator(m_cairo, CAIRO_OPERATOR_CLEAR);
    cairo_rectangle(m_cairo, area.x, area.y, area.width, area.height);
    cairo_fill(m_cairo);
    cairo_restore(m_cairo);
}

void DrawingContext::setFillColor(double r, double g, double b, double a)
{
    auto unit = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
    m_fill[0] = unit(r);
    m_fill[1] = unit(g);
    m_fill[2] = unit(b);
    m_fill[3] = unit(a);
}

void DrawingContext::fillRect(const Rect& rect)
{
    Rect area = rect.standardized().intersection(clipBoundingBox());
    if (area.isNull())
        return;
    if (m_fill[3] > 0)
        m_knownTransparent = false;
    cairo_save(m_cairo);
    cairo_set_source_rgba(m_cairo, m_fill[0], m_fill[1], m_fill[2], m_fill[3]);
    cairo_rectangle(m_cairo, area.x, area.y, area.width, area.height);
    cairo_fill(m_cairo);
    cairo_restore(m_cairo);
}

void DrawingContext::translate(double dx, double dy)
{
    concatCTM(AffineTransform::makeTranslation(dx, dy));
}

void DrawingContext::scale(double sx, double sy)
{
    concatCTM(AffineTransform::makeScale(sx, sy));
}

void DrawingContext::clipToRect(const Rect& rect)
{
    Rect area = rect.standardized().intersection(clipBoundingBox());
    if (area.isNull())
        area = Rect { 0, 0, 0, 0 }; // clips everything away
    cairo_rectangle(m_cairo, area.x, area.y, area.width, area.height);
    cairo_clip(m_cairo);
}

// cairo refuses a singular matrix by putting the whole context into an error state. A
// singular transform squeezes everything to nothing, so it becomes an empty clip instead:
// nothing draws until the state is restored, and the context stays usable. The product
// counts too: invertible steps can underflow or overflow together.
void DrawingContext::concatCTM(const AffineTransform& t)
{
    if (!isInvertible(t) || !isInvertible(AffineTransform::concat(t, ctm()))) {
        cairo_new_path(m_cairo);
        cairo_rectangle(m_cairo, 0, 0, 0, 0);
        cairo_clip(m_cairo);
        return;
    }
    cairo_matrix_t matrix { t.a, t.b, t.c, t.d, t.tx, t.ty };
    cairo_transform(m_cairo, &matrix);
}

AffineTransform DrawingContext::ctm() const
{
    cairo_matrix_t m;
    cairo_get_matrix(m_cairo, &m);
    return { m.xx, m.yx, m.xy, m.yy, m.x0, m.y0 };
}

Rect DrawingContext::clipBoundingBox() const
{
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(m_cairo, &x1, &y1, &x2, &y2);
    if (!(x2 > x1) || !(y2 > y1))
        return Rect::null();
    return { x1, y1, x2 - x1, y2 - y1 };
}

void DrawingContext::drawPDFPage(const PDFPage& page)
{
    m_knownTransparent = false;
    page.impl().render(m_cairo);
}

// The image's first row lies along the rectangle's minimum y, so it shows upright in a
// y-down user space (as a tile's is).
void DrawingContext::drawImage(const Image& image, const Rect& rect)
{
    Rect target = rect.standardized();
    if (target.isNull() || target.isEmpty() || !target.isFinite() || !image.surface())
        return;
    int pixelWidth = image.pixelWidth();
    int pixelHeight = image.pixelHeight();
    if (pixelWidth <= 0 || pixelHeight <= 0)
        return;
    m_knownTransparent = false;
    cairo_save(m_cairo);
    cairo_translate(m_cairo, target.x, target.y);
    cairo_scale(m_cairo, target.width / pixelWidth, target.height / pixelHeight);
    cairo_set_source_surface(m_cairo, image.surface(), 0, 0);
    cairo_pattern_t* pattern = cairo_get_source(m_cairo);
    cairo_pattern_set_filter(pattern, filterFor(m_interpolation));
    // Padding keeps filtered edges opaque; the rectangle keeps the padding out.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_rectangle(m_cairo, 0, 0, pixelWidth, pixelHeight);
    cairo_fill(m_cairo);
    cairo_restore(m_cairo);
}

}
