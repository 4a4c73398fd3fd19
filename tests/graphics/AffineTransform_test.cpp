/*
 * Checks AffineTransform against hand-worked points and rectangles: the order concat applies its
 * arguments in, mapping a rectangle to the box around its four transformed corners, null
 * rectangles, and inversion, including what inverted returns for singular and non-finite matrices.
 * expectNear compares each coordinate with an absolute tolerance of 1e-9, which allows for the
 * rounding in square roots and divisions.
 */
#include "platform/graphics/AffineTransform.h"

#include <gtest/gtest.h>

#include <cmath>

namespace platform::graphics {
namespace {

void expectNear(Point actual, Point expected)
{
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
}

void expectNear(const Rect& actual, const Rect& expected)
{
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
    EXPECT_NEAR(actual.width, expected.width, 1e-9);
    EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

const AffineTransform kQuarterTurn { 0, 1, -1, 0, 0, 0 }; // (x, y) -> (-y, x)

TEST(AffineTransform, ConcatAppliesFirstThenSecond)
{
    auto scale = AffineTransform::makeScale(2, 3);
    auto move = AffineTransform::makeTranslation(10, 20);
    // concat(a, b) applies a first: (1, 1) scales to (2, 3), then moves to (12, 23); in the other
    // order it moves to (11, 21), then scales to (22, 63).
    expectNear(AffineTransform::concat(scale, move).apply(Point { 1, 1 }), { 12, 23 });
    expectNear(AffineTransform::concat(move, scale).apply(Point { 1, 1 }), { 22, 63 });
    // Matches applying one after the other, for a rotation too.
    auto chain = AffineTransform::concat(AffineTransform::concat(move, kQuarterTurn), scale);
    expectNear(chain.apply(Point { 3, 4 }), scale.apply(kQuarterTurn.apply(move.apply(Point { 3, 4 }))));
    EXPECT_TRUE(AffineTransform::concat(AffineTransform::identity(), AffineTransform::identity()).isIdentity());
}

TEST(AffineTransform, RectangleMapsToBoundingBoxOfCorners)
{
    // The corners span x 1..4 and y 1..5; scaled, they span x 2..8 and y -5..-1, so the flipped y
    // comes back as a positive height of 4.
    expectNear(AffineTransform::makeScale(2, -1).apply(Rect { 1, 1, 3, 4 }), { 2, -5, 6, 4 });
    // {1, 2, 3, 4} spans x 1..4 and y 2..6; (x, y) -> (-y, x) sends it to x -6..-2 and y 1..4.
    expectNear(kQuarterTurn.apply(Rect { 1, 2, 3, 4 }), { -6, 1, 4, 3 });
    // A 45-degree turn of a unit square grows the box to the diagonal.
    double s = std::sqrt(0.5);
    expectNear(AffineTransform { s, s, -s, s, 0, 0 }.apply(Rect { 0, 0, 1, 1 }), { -s, 0, 2 * s, 2 * s });
    // Negative sizes give a standardized result.
    expectNear(AffineTransform::identity().apply(Rect { 4, 4, -2, -2 }), { 2, 2, 2, 2 });
}

TEST(AffineTransform, NullRectangleStaysNull)
{
    EXPECT_TRUE(AffineTransform::makeTranslation(5, 5).apply(Rect::null()).isNull());
    EXPECT_TRUE(kQuarterTurn.apply(Rect::null()).isNull());
}

TEST(AffineTransform, InversionUndoesTheTransform)
{
    const AffineTransform transforms[] = {
        AffineTransform::makeTranslation(-3, 7),
        AffineTransform::makeScale(4, -0.5),
        AffineTransform::concat(kQuarterTurn, AffineTransform { 2, 0.5, -1, 3, 11, -13 }),
    };
    for (const auto& t : transforms) {
        auto inverse = t.inverted();
        expectNear(inverse.apply(t.apply(Point { 5, -9 })), { 5, -9 });
        // Besides the round trip, the product with the inverse must leave (1, 0) and (0, 1) in
        // place.
        auto both = AffineTransform::concat(t, inverse);
        expectNear(both.apply(Point { 1, 0 }), { 1, 0 });
        expectNear(both.apply(Point { 0, 1 }), { 0, 1 });
    }
    // The determinant 1 * 4 - 2 * 2 is 0, so no inverse exists, and the test expects the matrix
    // back unchanged.
    AffineTransform singular { 1, 2, 2, 4, 5, 6 };
    EXPECT_EQ(singular.inverted(), singular);
    AffineTransform notFinite { NAN, 0, 0, 1, 0, 0 };
    // Only c is pinned here: it must come out exactly 0, not NaN.
    EXPECT_EQ(notFinite.inverted().c, 0);
}

}
}
