/*
 * Implements composition, point and rectangle mapping, and inversion as plain arithmetic on the
 * six coefficients.
 */
#include "platform/graphics/AffineTransform.h"

#include <algorithm>
#include <cmath>

namespace platform::graphics {

// For t1 = scale 2 and t2 = translation (5, 0), the result maps (1, 1) to (7, 2): scaled first,
// then moved.
AffineTransform AffineTransform::concat(const AffineTransform& t1, const AffineTransform& t2)
{
    return {
        t1.a * t2.a + t1.b * t2.c,
        t1.a * t2.b + t1.b * t2.d,
        t1.c * t2.a + t1.d * t2.c,
        t1.c * t2.b + t1.d * t2.d,
        t1.tx * t2.a + t1.ty * t2.c + t2.tx,
        t1.tx * t2.b + t1.ty * t2.d + t2.ty,
    };
}

Point AffineTransform::apply(Point p) const
{
    return { a * p.x + c * p.y + tx, b * p.x + d * p.y + ty };
}

Rect AffineTransform::apply(const Rect& r) const
{
    // A rectangle with an infinite origin, such as the null one, is returned as it is.
    if (std::isinf(r.x) || std::isinf(r.y))
        return r;
    Point corners[4] = { apply(Point { r.minX(), r.minY() }), apply(Point { r.maxX(), r.minY() }),
        apply(Point { r.minX(), r.maxY() }), apply(Point { r.maxX(), r.maxY() }) };
    return Rect::boundingBox(corners);
}

AffineTransform AffineTransform::inverted() const
{
    double det = a * d - b * c;
    if (det == 0 || !std::isfinite(det))
        return *this;
    return { d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det };
}

}
