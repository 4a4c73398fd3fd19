/*
 * Checks the value rules of Rect: the null rectangle, with infinite origin and zero size, as the
 * result of empty intersections; the infinite rectangle; half-open containment; standardizing
 * negative sizes; and union, inset, overlap and bounding boxes. The table of intersection cases
 * runs each pair in both orders and requires intersects to agree with whether the result is null.
 */
#include "platform/graphics/Geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace platform::graphics {

// gtest finds PrintTo by argument-dependent lookup because it sits in the namespace of Rect, so a
// failed EXPECT_EQ on rectangles prints their four fields.
void PrintTo(const Rect& r, std::ostream* os)
{
    *os << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}

namespace {

TEST(Rect, NullRectangleHasInfiniteOriginAndZeroSizeAndIsEmpty)
{
    Rect null = Rect::null();
    EXPECT_TRUE(std::isinf(null.x) && std::isinf(null.y));
    EXPECT_EQ(null.size(), (Size { 0, 0 }));
    EXPECT_TRUE(null.isNull());
    EXPECT_TRUE(null.isEmpty());
    EXPECT_FALSE(null.isFinite());
    EXPECT_FALSE(null.contains({ 0, 0 }));
    // A zero-size rectangle at the origin is empty but still has a real position, unlike null.
    EXPECT_FALSE(Rect(0, 0, 0, 0).isNull());
    EXPECT_TRUE(Rect(0, 0, 0, 0).isEmpty());
}

TEST(Rect, InfiniteRectangleHoldsFarPointsAndIsNotNull)
{
    Rect infinite = Rect::infinite();
    EXPECT_TRUE(infinite.isInfinite());
    EXPECT_FALSE(infinite.isNull());
    EXPECT_TRUE(infinite.contains({ -1e300, 1e300 }));
    EXPECT_EQ(infinite.intersection(Rect(1, 2, 3, 4)), Rect(1, 2, 3, 4));
    // A very large but finite size does not make a rectangle infinite.
    EXPECT_FALSE(Rect(0, 0, 1e9, 1e9).isInfinite());
}

TEST(Rect, ContainsIsHalfOpen)
{
    Rect r { 10, 20, 30, 40 };
    EXPECT_TRUE(r.contains({ 10, 20 }));
    EXPECT_TRUE(r.contains({ 39.999, 59.999 }));
    // (40, 30) lies on the right edge, x + width = 40, which the half-open range leaves out.
    EXPECT_FALSE(r.contains({ 40, 30 }));
    EXPECT_FALSE(r.contains({ 20, 60 }));
    // A negative size spans the same area.
    EXPECT_TRUE(Rect(40, 60, -30, -40).contains({ 10, 20 }));
    // Standardized, this is {10, 20, 30, 40}, so (40, 60) is its excluded far corner.
    EXPECT_FALSE(Rect(40, 60, -30, -40).contains({ 40, 60 }));
}

struct IntersectionCase {
    const char* name;
    Rect a;
    Rect b;
    Rect expected;
};

TEST(Rect, Intersection)
{
    // Rectangles that touch at an edge or a corner, and zero-width pieces, give null rather than a
    // zero-size rectangle, so only an overlap with positive area counts as intersecting.
    const IntersectionCase cases[] = {
        { "overlap", { 0, 0, 10, 10 }, { 5, 5, 10, 10 }, { 5, 5, 5, 5 } },
        { "inside", { 0, 0, 10, 10 }, { 2, 3, 4, 5 }, { 2, 3, 4, 5 } },
        { "disjoint", { 0, 0, 10, 10 }, { 20, 0, 5, 5 }, Rect::null() },
        { "touching edge", { 0, 0, 10, 10 }, { 10, 0, 5, 5 }, Rect::null() },
        { "touching corner", { 0, 0, 10, 10 }, { 10, 10, 5, 5 }, Rect::null() },
        { "negative size standardized", { 10, 10, -10, -10 }, { 5, 5, 10, 10 }, { 5, 5, 5, 5 } },
        { "zero width inside", { 0, 0, 10, 10 }, { 5, 5, 0, 3 }, Rect::null() },
        { "with null", { 0, 0, 10, 10 }, Rect::null(), Rect::null() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.intersection(c.b), c.expected);
        EXPECT_EQ(c.b.intersection(c.a), c.expected);
        EXPECT_EQ(c.a.intersects(c.b), !c.expected.isNull());
    }
}

TEST(Rect, UnionIgnoresNullButKeepsEmptyRectangles)
{
    EXPECT_EQ(Rect(0, 0, 10, 10).unionWith(Rect(20, 5, 5, 10)), Rect(0, 0, 25, 15));
    EXPECT_EQ(Rect::null().unionWith(Rect(1, 2, 3, 4)), Rect(1, 2, 3, 4));
    EXPECT_EQ(Rect(1, 2, 3, 4).unionWith(Rect::null()), Rect(1, 2, 3, 4));
    EXPECT_TRUE(Rect::null().unionWith(Rect::null()).isNull());
    // An empty, non-null rectangle still stretches the union, as a point would.
    EXPECT_EQ(Rect(0, 0, 10, 10).unionWith(Rect(30, 30, 0, 0)), Rect(0, 0, 30, 30));
    // The negative rectangle standardizes to {0, 0, 10, 10}, which already covers the unit square.
    EXPECT_EQ(Rect(10, 10, -10, -10).unionWith(Rect(0, 0, 1, 1)), Rect(0, 0, 10, 10));
}

TEST(Rect, StandardizedAndInset)
{
    EXPECT_EQ(Rect(10, 20, -4, -6).standardized(), Rect(6, 14, 4, 6));
    EXPECT_TRUE(Rect::null().standardized().isNull());

    EXPECT_EQ(Rect(0, 0, 10, 20).insetBy(2, 3), Rect(2, 3, 6, 14));
    EXPECT_EQ(Rect(0, 0, 10, 20).insetBy(-1, -1), Rect(-1, -1, 12, 22));
    // The negative size is standardized first to {0, 0, 10, 20}, and the result is then inset as
    // in the first case.
    EXPECT_EQ(Rect(10, 20, -10, -20).insetBy(2, 3), Rect(2, 3, 6, 14));
    EXPECT_EQ(Rect(0, 0, 10, 20).insetBy(5, 10), Rect(5, 10, 0, 0));
    // Insetting by exactly half the size leaves a zero-size rectangle at the centre; insetting by
    // 6 would make the width 10 - 12 negative, so the result is null.
    EXPECT_TRUE(Rect(0, 0, 10, 20).insetBy(6, 0).isNull());
    EXPECT_TRUE(Rect::null().insetBy(-5, -5).isNull());
}

TEST(Rect, OverlapStaysFiniteWhereIntersectionIsNull)
{
    EXPECT_EQ(Rect(0, 0, 10, 10).overlap(Rect(5, 5, 10, 10)), Rect(5, 5, 5, 5));
    // Where intersection gives null, for touching or null inputs, overlap gives Rect(), which
    // keeps finite coordinates.
    EXPECT_EQ(Rect(0, 0, 10, 10).overlap(Rect(10, 0, 5, 5)), Rect());
    EXPECT_EQ(Rect(0, 0, 10, 10).overlap(Rect::null()), Rect());
}

TEST(Rect, BoundingBoxOfPoints)
{
    Point points[] = { { 3, -1 }, { -2, 4 }, { 1, 1 } };
    // x runs from -2 to 3 and y from -1 to 4, giving a width and height of 5.
    EXPECT_EQ(Rect::boundingBox(points), Rect(-2, -1, 5, 5));
    // An empty list of points gives Rect(), not null.
    EXPECT_EQ(Rect::boundingBox({}), Rect());
}

}
}
