#pragma once

// A 2-D affine transform with the platform's conventions: a point maps as
//   x' = a*x + c*y + tx,  y' = b*x + d*y + ty
// and concat(t1, t2) applies t1 first, then t2.

#include "platform/graphics/Geometry.h"

namespace platform::graphics {

struct AffineTransform {
    double a { 1 };
    double b { 0 };
    double c { 0 };
    double d { 1 };
    double tx { 0 };
    double ty { 0 };

    static AffineTransform identity() { return { }; }
    static AffineTransform makeScale(double sx, double sy) { return { sx, 0, 0, sy, 0, 0 }; }
    static AffineTransform makeTranslation(double dx, double dy) { return { 1, 0, 0, 1, dx, dy }; }
    // `first` applied first, then `second`.
    static AffineTransform concat(const AffineTransform& first, const AffineTransform& second);

    bool isIdentity() const { return *this == AffineTransform { }; }
    Point apply(Point) const;
    // The bounding rectangle of the transformed corners. The null rectangle stays null.
    Rect apply(const Rect&) const;
    AffineTransform inverted() const; // identity-preserving: a singular transform is returned unchanged

    bool operator==(const AffineTransform&) const = default;
};

}
