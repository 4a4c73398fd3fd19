/*
 * Tests the visible-area arithmetic: which rectangles are valid, how the view's share is split
 * between rectangles, and which area of each page a report keeps.
 */
#include "reader/VisibleAreaMath.h"

#include "platform/core/Clock.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace nv {
namespace {

using platform::graphics::Rect;

TEST(VisibleAreaMath, ValidRectanglesHaveAFiniteOriginAndAPositiveSize)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Rect r;
        bool valid;
    } cases[] = {
        { { 0, 0, 1, 1 }, true },
        { { -5, -5, 0.001, 0.001 }, true },
        { { 0, 0, 0, 1 }, false },
        { { 0, 0, 1, -1 }, false },
        { { inf, inf, 0, 0 }, false },
        { { NAN, 0, 1, 1 }, false },
        { { 0, -inf, 1, 1 }, false },
    };
    for (auto& c : cases)
        EXPECT_EQ(isValidRectangle(c.r), c.valid) << c.r.x << "," << c.r.y << "," << c.r.width << "," << c.r.height;
}

TEST(VisibleAreaMath, SharesAreEachIntersectionsPartOfTheTotal)
{
    EXPECT_EQ(calculatePercentagesInView({ { 0, 0, 3, 7 } }), std::vector<double>({ 1.0 }));
    EXPECT_EQ(calculatePercentagesInView({ { 0, 0, 10, 10 }, { 0, 0, 10, 10 } }), std::vector<double>({ 0.5, 0.5 }));
    // Shares are each rect's area over the sum: 30 by 10 is 300 and 10 by 10 is 100, so 300/400 =
    // 0.75 and 100/400 = 0.25.
    EXPECT_EQ(calculatePercentagesInView({ { 5, 0, 30, 10 }, { 0, 0, 10, 10 } }), std::vector<double>({ 0.75, 0.25 }));
}

TEST(VisibleAreaMath, AReportTakesTheNewestAreaOfEachPage)
{
    // The virtual clock stands still unless advanced, so passes 0 to 4 share one time and passes 5
    // to 9 share a later one.
    platform::core::ScopedVirtualClock clock;
    std::vector<std::shared_ptr<const NVVisibleArea>> areas;
    for (int pass = 0; pass < 10; ++pass) {
        areas.push_back(NVVisibleArea::init({ 0, 0, 0.1 * (pass + 1), 1 }, 0.5, 1));
        areas.push_back(NVVisibleArea::init({ 0, 0, 1, 1 }, 0.5, 2));
        if (pass == 4)
            clock->advance(platform::core::seconds(0.01));
    }
    auto newest = newestAreaPerPage(areas);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0]->pageId(), platform::core::Value(1));
    // Among page 1's areas at the latest time the last one pushed wins, the one of width 0.1 * 10
    // = 1.
    EXPECT_DOUBLE_EQ(newest[0]->visibleRect().width, 1.0);
    EXPECT_EQ(newest[1].get(), areas.back().get());
}

}
}
