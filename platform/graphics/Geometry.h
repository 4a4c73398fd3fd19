#pragma once

// Plain geometry in points: value types with the conversions views need.

#include <algorithm>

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

    Point origin() const { return { x, y }; }
    Size size() const { return { width, height }; }
    double minX() const { return std::min(x, x + width); }
    double minY() const { return std::min(y, y + height); }
    double maxX() const { return std::max(x, x + width); }
    double maxY() const { return std::max(y, y + height); }
    Point center() const { return { x + width / 2, y + height / 2 }; }
    bool isEmpty() const { return width <= 0 || height <= 0; }

    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    Rect translated(double dx, double dy) const { return { x + dx, y + dy, width, height }; }
    Rect withOrigin(Point p) const { return { p.x, p.y, width, height }; }
    Rect withSize(Size s) const { return { x, y, s.width, s.height }; }

    bool operator==(const Rect&) const = default;
};

}
