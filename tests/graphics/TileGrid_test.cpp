/*
 * Checks the geometry of a tiled layer's grid without drawing anything. `TileGrid` is configured
 * through setters: levels of detail, a bias, tile size, contents scale and bounds. It then answers
 * which level serves a required scale, which tiles meet a rectangle, in which order to draw them,
 * and how to group them into one pass under a pixel budget. Level n has a pixel scale of contents
 * scale times 2^n, and the bias fixes how many levels lie above level 0.
 */
#include "platform/graphics/TileGrid.h"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

using namespace platform::graphics;

namespace {

// Bounds are set last, after the settings that decide the tile geometry.
TileGrid makeGrid(Size bounds, double contentsScale, double tileSide, int levels, int bias)
{
    TileGrid grid;
    grid.setLevelsOfDetail(levels);
    grid.setLevelsOfDetailBias(bias);
    grid.setTileSize({ tileSide, tileSide });
    grid.setContentsScale(contentsScale);
    grid.setBoundsSize(bounds);
    return grid;
}

// For comparisons where only membership matters, not order.
std::set<TileIndex> asSet(const std::vector<TileIndex>& tiles) { return { tiles.begin(), tiles.end() }; }

// Each pair is (column, row) on the given level, kept in the listed order, which matters where
// results are compared as vectors.
std::vector<TileIndex> tiles(int level, std::initializer_list<std::pair<int, int>> columnsAndRows)
{
    std::vector<TileIndex> result;
    for (auto [column, row] : columnsAndRows)
        result.push_back({ level, column, row });
    return result;
}

}

// With 12 levels and bias 11, levels run from 0 to 11, at 3 * 2^n px/pt. A required 3.3 therefore
// needs level 1 (6 px/pt), 6.01 needs level 2 (12), and 3 * 1024 + 1 needs level 11. With 4 levels
// and bias 1, levels run from -2 (0.25 px/pt) to 1 (2 px/pt): 0.3 takes level -1, and anything
// beyond 2 still takes level 1.
TEST(TileGridTest, ChoosesTheSmallestLevelThatReachesTheRequiredScale)
{
    struct Case {
        int levels;
        int bias;
        double contentsScale;
        double required;
        int expected;
    } cases[] = {
        // The page view's layer: 1x ... 2048x of the screen's 3 px/pt, never below 1x.
        { 12, 11, 3, 1, 0 },
        { 12, 11, 3, 3, 0 },
        { 12, 11, 3, 3 * (1 + 1e-12), 0 },
        { 12, 11, 3, 3.3, 1 },
        { 12, 11, 3, 6, 1 },
        { 12, 11, 3, 6.01, 2 },
        { 12, 11, 3, 3 * 1024 + 1, 11 },
        { 12, 11, 3, 1e9, 11 },
        // Levels below the layer's resolution when the bias leaves room for them.
        { 4, 1, 1, 0.1, -2 },
        { 4, 1, 1, 0.25, -2 },
        { 4, 1, 1, 0.3, -1 },
        { 4, 1, 1, 1, 0 },
        { 4, 1, 1, 1.5, 1 },
        { 4, 1, 1, 8, 1 },
        // One level: always it.
        { 1, 0, 2, 0.5, 0 },
        { 1, 0, 2, 50, 0 },
        // A bias past the levels is used up to levels - 1.
        { 3, 7, 1, 100, 2 },
        // No usable scale: the finest level.
        { 12, 11, 3, std::nan(""), 11 },
        { 12, 11, 3, -1, 11 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.levels << " levels, bias " << c.bias << ", contents scale " << c.contentsScale << ", required " << c.required);
        TileGrid grid;
        // Bias first: the order of the setters must not matter.
        grid.setLevelsOfDetailBias(c.bias);
        grid.setLevelsOfDetail(c.levels);
        grid.setContentsScale(c.contentsScale);
        EXPECT_EQ(grid.levelForScale(c.required), c.expected);
        // Whatever the bias, the range always spans exactly `levels` levels.
        EXPECT_EQ(grid.maximumLevel() - grid.minimumLevel(), c.levels - 1);
        EXPECT_DOUBLE_EQ(grid.pixelScale(c.expected), c.contentsScale * std::ldexp(1.0, c.expected));
    }
}

// Out-of-range input is clamped or rejected rather than stored: at least one level, the level
// count capped, and no negative bias. Each tile side is rounded to a whole number (511.6 becomes
// 512), then clamped to 16-4096, with NaN taken as 16. Bounds that are negative or infinite become
// 0. A contents scale of 0 or NaN is refused with false and leaves the previous scale of 2.
TEST(TileGridTest, SettersKeepTheGridUsable)
{
    TileGrid grid;
    grid.setLevelsOfDetail(0);
    EXPECT_EQ(grid.levelsOfDetail(), 1);
    grid.setLevelsOfDetail(100);
    EXPECT_EQ(grid.levelsOfDetail(), TileGrid::kMaximumLevelsOfDetail);
    grid.setLevelsOfDetailBias(-3);
    EXPECT_EQ(grid.levelsOfDetailBias(), 0);
    grid.setTileSize({ 3, 100000 });
    EXPECT_EQ(grid.tileSize(), (Size { 16, 4096 }));
    grid.setTileSize({ std::nan(""), 511.6 });
    EXPECT_EQ(grid.tileSize(), (Size { 16, 512 }));
    grid.setBoundsSize({ -5, std::numeric_limits<double>::infinity() });
    EXPECT_EQ(grid.boundsSize(), (Size { 0, 0 }));
    EXPECT_TRUE(grid.setContentsScale(2));
    EXPECT_FALSE(grid.setContentsScale(0));
    EXPECT_FALSE(grid.setContentsScale(std::nan("")));
    EXPECT_EQ(grid.contentsScale(), 2);
}

// At level 0 a 128-pixel tile covers 64 points, and at level 1 it covers 32 points. At level 1, x
// from 70 to 120 covers columns 70/32 = 2 to 120/32 = 3, and y from 10 to 50 covers rows 0 and 1.
// The corner rectangle is cut to 290-300 by 190-200, which is column 9 and rows 5 and 6.
TEST(TileGridTest, ListsTheTilesThatMeetARectangleCutToTheBounds)
{
    // 300 x 200 points at 2 px/pt; 128-pixel tiles; levels 1x, 2x, 4x.
    TileGrid grid = makeGrid({ 300, 200 }, 2, 128, 3, 2);
    struct Case {
        const char* name;
        Rect rect;
        int level;
        std::vector<TileIndex> expected;
    } cases[] = {
        { "a small area at 2x: 32-point tiles", { 70, 10, 50, 40 }, 1, tiles(1, { { 2, 0 }, { 3, 0 }, { 2, 1 }, { 3, 1 } }) },
        { "the bottom-right corner: edge tiles are cut to the bounds", { 290, 190, 100, 100 }, 1, tiles(1, { { 9, 5 }, { 9, 6 } }) },
        { "everything at 1x: 64-point tiles", { 0, 0, 300, 200 }, 0,
            tiles(0, { { 0, 0 }, { 1, 0 }, { 2, 0 }, { 3, 0 }, { 4, 0 }, { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 1 }, { 0, 2 }, { 1, 2 },
                         { 2, 2 }, { 3, 2 }, { 4, 2 }, { 0, 3 }, { 1, 3 }, { 2, 3 }, { 3, 3 }, { 4, 3 } }) },
        { "a rectangle ending on a tile's edge does not take the next tile", { 0, 0, 64, 64 }, 0, tiles(0, { { 0, 0 } }) },
        { "outside the bounds", { 400, 0, 10, 10 }, 1, { } },
        { "an empty rectangle", { 10, 10, 0, 5 }, 1, { } },
        { "a rectangle of no numbers", { std::nan(""), 0, 10, 10 }, 1, { } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(grid.tilesInRect(c.rect, c.level), c.expected) << "row by row";
    }

    // Each tile's area: its pixels of the level in points, cut to the bounds.
    double side = 128 / 4.0;
    for (auto& index : grid.tilesInRect(grid.bounds(), 1)) {
        Rect expected { index.column * side, index.row * side, std::min(side, 300 - index.column * side), std::min(side, 200 - index.row * side) };
        EXPECT_EQ(grid.tileRect(index), expected);
        PixelArea pixels = grid.pixelArea(index);
        EXPECT_EQ(pixels.x, index.column * 128);
        EXPECT_EQ(pixels.y, index.row * 128);
        EXPECT_EQ(pixels.width, std::min<int64_t>(128, 1200 - pixels.x));
        EXPECT_EQ(pixels.height, std::min<int64_t>(128, 800 - pixels.y));
        EXPECT_EQ(pixels.scale, 4);
    }
}

// A 3 x 3 grid of 100-point tiles. The centre tile (1, 1) comes first, then its four edge
// neighbours in row order, then the corners.
TEST(TileGridTest, PutsTheTilesNearestTheCentreFirst)
{
    TileGrid grid = makeGrid({ 300, 300 }, 1, 100, 1, 0);
    auto ordered = grid.tilesInRectCentreFirst({ 0, 0, 300, 300 }, 0);
    ASSERT_EQ(ordered.size(), 9u);
    EXPECT_EQ(ordered.front(), (TileIndex { 0, 1, 1 }));
    EXPECT_EQ(asSet(ordered), asSet(grid.tilesInRect({ 0, 0, 300, 300 }, 0)));
    // Edge neighbours before corners, each in row order.
    EXPECT_EQ(std::vector(ordered.begin() + 1, ordered.begin() + 5), tiles(0, { { 1, 0 }, { 0, 1 }, { 2, 1 }, { 1, 2 } }));
}

// At level 0 (2 px/pt) a tile is 128 points, so 300 points take three columns and three rows. At
// level 11 (4096 px/pt) a tile is 0.0625 points, so 0.05 points fall in one tile. A 300-point page
// at level 11 is 4800 tiles on a side, which the grid refuses, just as it refuses a rectangle of
// 1e300 points.
TEST(TileGridTest, AGridTooLargeForWholePixelsStillListsWhatIsVisible)
{
    // At the finest level the layer is far more pixels wide than an integer can count.
    TileGrid grid = makeGrid({ 1e300, 1e300 }, 2, 256, 12, 11);
    EXPECT_EQ(grid.tilesInRect({ 0, 0, 300, 300 }, 0).size(), 9u);
    EXPECT_EQ(grid.tilesInRect({ 0, 0, 0.05, 0.05 }, grid.maximumLevel()).size(), 1u);
    EXPECT_TRUE(grid.tilesInRect({ 0, 0, 1e300, 1e300 }, 0).empty()) << "millions of tiles are refused";
    EXPECT_TRUE(makeGrid({ 300, 300 }, 2, 256, 12, 11).tilesInRect({ 0, 0, 300, 300 }, 11).empty()) << "all of a page at 2048x";
}

// A group keeps adding candidates, in order, while the rectangle bounding the group stays within
// the budget. In the diagonal case, adding (2, 2) to (0, 0) would bound 3 x 3 = 9 tiles, more than
// 8, so it is skipped, while (1, 1) bounds only 2 x 2. In the row case, (1, 2) or (0, 2) would
// make the bound 3 x 2 = 6 tiles, more than 4.
TEST(TileGridTest, GroupsTilesOfOneLevelForOnePassWithinAPixelBudget)
{
    // 1000 x 1000 points at 1 px/pt, 100-pixel tiles: 10 000 pixels a tile.
    TileGrid grid = makeGrid({ 1000, 1000 }, 1, 100, 2, 1);
    constexpr int64_t kTile = 100 * 100;
    struct Case {
        const char* name;
        std::vector<TileIndex> candidates;
        int64_t budget;
        std::vector<TileIndex> expected;
    } cases[] = {
        { "a screenful within the budget: all of it", tiles(0, { { 1, 1 }, { 0, 1 }, { 2, 1 }, { 1, 0 } }), 9 * kTile,
            tiles(0, { { 1, 1 }, { 0, 1 }, { 2, 1 }, { 1, 0 } }) },
        { "a budget of one tile: tile by tile", tiles(0, { { 1, 1 }, { 0, 1 }, { 2, 1 } }), kTile, tiles(0, { { 1, 1 } }) },
        { "a budget below one tile still draws one", tiles(0, { { 1, 1 }, { 0, 1 } }), 1, tiles(0, { { 1, 1 } }) },
        { "a row of three within a budget of four tiles; the second row would make six",
            tiles(0, { { 1, 1 }, { 0, 1 }, { 2, 1 }, { 1, 2 }, { 0, 2 } }), 4 * kTile, tiles(0, { { 1, 1 }, { 0, 1 }, { 2, 1 } }) },
        { "the budget counts the bounding rectangle, not the tiles: diagonal corners take nine",
            tiles(0, { { 0, 0 }, { 2, 2 }, { 1, 1 } }), 8 * kTile, tiles(0, { { 0, 0 }, { 1, 1 } }) },
        { "only the first tile's level", { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 1, 1, 1 } }, 100 * kTile, { { 0, 0, 0 }, { 0, 1, 0 } } },
        { "nothing to draw", { }, 100 * kTile, { } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto group = grid.drawGroup(c.candidates, c.budget);
        EXPECT_EQ(group, c.expected);
        // The check applies only to groups of more than one tile, because a single tile is drawn
        // even when it alone exceeds the budget.
        if (group.size() > 1) {
            EXPECT_LE(grid.boundingPixelArea(group).pixelCount(), c.budget);
        }
    }

    // The pass of a group: the pixels bounding its tiles, cut at the layer's edge.
    TileGrid edge = makeGrid({ 250, 150 }, 2, 128, 1, 0);
    auto all = edge.tilesInRect(edge.bounds(), 0);
    PixelArea pass = edge.boundingPixelArea(all);
    EXPECT_EQ(pass, (PixelArea { 0, 0, 500, 300, 2 }));
    EXPECT_EQ(edge.rectForPixels(pass), edge.bounds());
    EXPECT_EQ(edge.boundingPixelArea(tiles(0, { { 3, 2 }, { 1, 1 } })), (PixelArea { 128, 128, 372, 172, 2 }));
}
