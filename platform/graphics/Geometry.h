#pragma once

// Plain geometry in points: value types with the conversions views need.

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace platform::graphics {

struct Point {
    double x { 0 };
    double y { 0 };

    bool operator==(const Point&) const = default;
};

struct Size {
    double width { 0 };
    double height { 0 };

    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };

    Rect() = default;
    Rect(double x_, double y_, double width_, double height_) : x(x_), y(y_), width(width_), height(height_) { }
    Rect(Point origin, Size size) : x(origin.x), y(origin.y), width(size.width), height(size.height) { }

    // The rectangle that stands for "nothing": infinite origin, zero size. Intersecting
    // rectangles that do not overlap gives it; it is the identity of unionWith.
    static Rect null() { return { kInfinity, kInfinity, 0, 0 }; }
    // The rectangle that holds every point.
    static Rect infinite() { return { -kHugeExtent / 2, -kHugeExtent / 2, kHugeExtent, kHugeExtent }; }

    Point origin() const { return { x, y }; }
    Size size() const { return { width, height }; }
    double minX() const { return std::min(x, x + width); }
    double minY() const { return std::min(y, y + height); }
    double maxX() const { return std::max(x, x + width); }
    double maxY() const { return std::max(y, y + height); }
    Point center() const { return { x + width / 2, y + height / 2 }; }
    // Null rectangles are empty too.
    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool isNull() const { return x == kInfinity || y == kInfinity; }
    bool isInfinite() const { return *this == infinite(); }
    // Every coordinate is a finite number (the null rectangle is not finite).
    bool isFinite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height); }

    // Half-open: the left and top edges are inside, the right and bottom ones are not.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    // Shares an area with the other rectangle (touching edges do not count).
    bool intersects(const Rect& other) const { return !intersection(other).isNull(); }

    // The same rectangle with a non-negative width and height.
    Rect standardized() const
    {
        if (isNull())
            return null();
        return { minX(), minY(), std::abs(width), std::abs(height) };
    }
    // The common area; null when the rectangles do not overlap or only touch.
    Rect intersection(const Rect& other) const
    {
        if (isNull() || other.isNull())
            return null();
        double left = std::max(minX(), other.minX());
        double top = std::max(minY(), other.minY());
        double right = std::min(maxX(), other.maxX());
        double bottom = std::min(maxY(), other.maxY());
        if (!(right > left) || !(bottom > top))
            return null();
        return { left, top, right - left, bottom - top };
    }
    // The common area, or the empty rectangle at (0, 0) where intersection() gives the null
    // one: for arithmetic that must stay finite (tile grids, visible areas).
    Rect overlap(const Rect& other) const
    {
        Rect common = intersection(other);
        return common.isNull() ? Rect { } : common;
    }
    // The smallest rectangle holding the points; empty at (0, 0) for none.
    static Rect boundingBox(std::span<const Point> points)
    {
        if (points.empty())
            return { };
        double minX = points[0].x, maxX = points[0].x, minY = points[0].y, maxY = points[0].y;
        for (auto& p : points) {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
        return { minX, minY, maxX - minX, maxY - minY };
    }
    // The smallest rectangle holding both; a null rectangle adds nothing.
    Rect unionWith(const Rect& other) const
    {
        if (isNull())
            return other.standardized();
        if (other.isNull())
            return standardized();
        double left = std::min(minX(), other.minX());
        double top = std::min(minY(), other.minY());
        double right = std::max(maxX(), other.maxX());
        double bottom = std::max(maxY(), other.maxY());
        return { left, top, right - left, bottom - top };
    }
    // Moves each edge inwards by dx (left and right) and dy (top and bottom); negative
    // values grow the rectangle. Null when nothing is left, or when the rectangle is null.
    Rect insetBy(double dx, double dy) const
    {
        if (isNull())
            return null();
        Rect r = standardized();
        r.x += dx;
        r.y += dy;
        r.width -= 2 * dx;
        r.height -= 2 * dy;
        if (r.width < 0 || r.height < 0)
            return null();
        return r;
    }
    Rect translated(double dx, double dy) const { return { x + dx, y + dy, width, height }; }
    Rect withOrigin(Point p) const { return { p.x, p.y, width, height }; }
    Rect withSize(Size s) const { return { x, y, s.width, s.height }; }

    bool operator==(const Rect&) const = default;

private:
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();
    static constexpr double kHugeExtent = std::numeric_limits<double>::max();
};

}
