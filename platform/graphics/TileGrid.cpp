/*
 * Implements the grid arithmetic that a tiled layer's drawing and compositing rely on. The setters
 * clamp their input, so later computations work with whole tile sides of 16 to 4096 pixels,
 * non-negative bounds and a positive scale. pixelScale doubles at each level from minimumLevel to
 * maximumLevel. tilesInRect turns a rectangle in points into ranges of columns and rows at one
 * level, and pixelArea and tileRect turn an index back into pixels and points, cutting the last
 * column and row to the layer's extent. drawGroup and boundingPixelArea join tile areas by union
 * to size one draw.
 */
#include "platform/graphics/TileGrid.h"

#include "platform/core/Log.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace platform::graphics {

namespace {

// Relative slack when matching a scale to a level, so 6.0000001 px/pt is still level 2x at 3.
constexpr double kScaleTolerance = 1e-9;

// Pixel positions beyond this (a huge layer at a fine level) are cut to it: it is exact in
// a double and far inside int64_t, where converting a larger double is undefined.
constexpr double kLargestPixel = 9007199254740992.0; // 2^53

bool isUsableScale(double scale) { return std::isfinite(scale) && scale > 0; }

// Clamping comes before the cast, so a value such as 1e20 becomes 2^53 rather than an undefined
// conversion.
int64_t wholePixels(double value) { return static_cast<int64_t>(std::clamp(value, -kLargestPixel, kLargestPixel)); }

// The extent of the layer at a pixel scale, in whole pixels.
int64_t pixelExtent(double points, double scale) { return wholePixels(std::ceil(points * scale - 1e-6)); }

}

PixelArea PixelArea::unionWith(const PixelArea& other) const
{
    if (other.isEmpty())
        return *this;
    if (isEmpty())
        return other;
    // Edges are compared as int64_t. The result keeps this area's scale, so both areas are
    // expected to be at one level.
    int64_t left = std::min(x, other.x), top = std::min(y, other.y);
    int64_t right = std::max(x + width, other.x + other.width), bottom = std::max(y + height, other.y + other.height);
    return { left, top, right - left, bottom - top, scale };
}

void TileGrid::setLevelsOfDetail(int levels) { m_levelsOfDetail = std::clamp(levels, 1, kMaximumLevelsOfDetail); }

// The bias is clamped without reference to the level count, so either setter can be called first.
// maximumLevel caps it again.
void TileGrid::setLevelsOfDetailBias(int bias) { m_levelsOfDetailBias = std::clamp(bias, 0, kMaximumLevelsOfDetail - 1); }

void TileGrid::setTileSize(Size size)
{
    auto side = [](double value) {
        // Each side is rounded and then clamped: 300.4 becomes 300, 10 becomes 16, and an infinite
        // or NaN side becomes 16.
        return std::isfinite(value) ? std::clamp(std::round(value), kMinimumTileSide, kMaximumTileSide) : kMinimumTileSide;
    };
    m_tileSize = { side(size.width), side(size.height) };
}

void TileGrid::setBoundsSize(Size size)
{
    auto length = [](double value) { return std::isfinite(value) && value > 0 ? value : 0.0; };
    m_boundsSize = { length(size.width), length(size.height) };
}

bool TileGrid::setContentsScale(double scale)
{
    if (!isUsableScale(scale))
        return false;
    m_contentsScale = scale;
    return true;
}

// With 4 levels and a bias of 1 the levels run from -2 to 1. With 3 levels and a bias of 5 the
// bias is cut to 2, giving levels 0 to 2.
int TileGrid::maximumLevel() const { return std::clamp(m_levelsOfDetailBias, 0, m_levelsOfDetail - 1); }

int TileGrid::minimumLevel() const { return maximumLevel() - (m_levelsOfDetail - 1); }

// Multiplies by 2^level exactly: a contents scale of 1.5 gives 0.75 at level -1 and 6 at level 2.
double TileGrid::pixelScale(int level) const { return std::ldexp(m_contentsScale, level); }

int TileGrid::levelForScale(double requiredScale) const
{
    if (!isUsableScale(requiredScale))
        return maximumLevel();
    // The loop stops short of the largest level, which is the answer when no smaller level is fine
    // enough. With scale 1 and levels -2 to 1, a required 0.3 gives -1 (0.25 is too small, 0.5
    // reaches it), and a required 5 gives 1.
    for (int level = minimumLevel(); level < maximumLevel(); ++level) {
        if (pixelScale(level) >= requiredScale * (1 - kScaleTolerance))
            return level;
    }
    return maximumLevel();
}

std::vector<TileIndex> TileGrid::tilesInRect(Rect rect, int level) const
{
    rect = rect.overlap(bounds());
    if (rect.isEmpty())
        return { };
    double scale = pixelScale(level);
    auto tileWidth = int64_t(m_tileSize.width), tileHeight = int64_t(m_tileSize.height);
    // Ceiling division: 1000 points at scale 1 with 256-pixel tiles gives (1000 + 255) / 256 = 4
    // columns.
    int64_t columns = (pixelExtent(m_boundsSize.width, scale) + tileWidth - 1) / tileWidth;
    int64_t rows = (pixelExtent(m_boundsSize.height, scale) + tileHeight - 1) / tileHeight;
    auto first = [&](double points, double side) { return std::max<int64_t>(0, wholePixels(std::floor(points * scale / side))); };
    // Subtracting one after the ceiling keeps an edge that falls exactly on a tile boundary out of
    // the next tile. A maxX of 512 with 256-pixel tiles ends at column 1, which is then capped at
    // the last column.
    auto last = [&](double points, double side, int64_t count) {
        return std::min<int64_t>(count - 1, wholePixels(std::ceil(points * scale / side)) - 1);
    };
    int64_t column0 = first(rect.minX(), m_tileSize.width), column1 = last(rect.maxX(), m_tileSize.width, columns);
    int64_t row0 = first(rect.minY(), m_tileSize.height), row1 = last(rect.maxY(), m_tileSize.height, rows);
    if (column1 < column0 || row1 < row0)
        return { };
    // The product is computed in doubles so that a huge range cannot overflow int64_t.
    if (double(column1 - column0 + 1) * double(row1 - row0 + 1) > double(kMaximumTilesPerRect)) {
        core::writeLog(core::LogLevel::Warning, "TiledLayer: refusing a rectangle of more than " + std::to_string(kMaximumTilesPerRect) + " tiles");
        return { };
    }
    std::vector<TileIndex> tiles;
    for (int64_t row = row0; row <= row1; ++row) {
        for (int64_t column = column0; column <= column1; ++column)
            tiles.push_back({ level, column, row });
    }
    return tiles;
}

std::vector<TileIndex> TileGrid::tilesInRectCentreFirst(Rect rect, int level) const
{
    auto tiles = tilesInRect(rect, level);
    // What the reader looks at appears first.
    Point centre = rect.overlap(bounds()).center();
    auto distance = [&](const TileIndex& index) {
        Point p = tileRect(index).center();
        return std::hypot(p.x - centre.x, p.y - centre.y);
    };
    // The sort is stable, so tiles at equal distances keep their row-by-row order.
    std::stable_sort(tiles.begin(), tiles.end(), [&](const TileIndex& a, const TileIndex& b) { return distance(a) < distance(b); });
    return tiles;
}

PixelArea TileGrid::pixelArea(TileIndex index) const
{
    PixelArea area;
    area.scale = pixelScale(index.level);
    auto tileWidth = int64_t(m_tileSize.width), tileHeight = int64_t(m_tileSize.height);
    area.x = index.column * tileWidth;
    area.y = index.row * tileHeight;
    // Cuts the last column: with 1000 pixels of extent and 256-pixel tiles, column 3 starts at 768
    // and is 232 wide. A column past the extent gets width 0 and is empty.
    area.width = std::clamp<int64_t>(pixelExtent(m_boundsSize.width, area.scale) - area.x, 0, tileWidth);
    area.height = std::clamp<int64_t>(pixelExtent(m_boundsSize.height, area.scale) - area.y, 0, tileHeight);
    return area;
}

Rect TileGrid::rectForPixels(const PixelArea& area) const
{
    if (area.isEmpty())
        return { };
    Rect rect { area.x / area.scale, area.y / area.scale, area.width / area.scale, area.height / area.scale };
    // A ceiling-rounded pixel extent can reach beyond the bounds in points, so the result is cut
    // back to them.
    return rect.overlap(bounds());
}

Rect TileGrid::tileRect(TileIndex index) const { return rectForPixels(pixelArea(index)); }

PixelArea TileGrid::boundingPixelArea(std::span<const TileIndex> tiles) const
{
    PixelArea area;
    // The first union with the empty starting area returns that tile's own area and scale.
    for (auto& index : tiles)
        area = area.unionWith(pixelArea(index));
    return area;
}

std::vector<TileIndex> TileGrid::drawGroup(std::span<const TileIndex> candidates, int64_t maximumPixels) const
{
    if (candidates.empty())
        return { };
    // Greedy in the candidates' order: the area only grows, so a tile refused once would
    // still break the budget later.
    std::vector<TileIndex> group { candidates.front() };
    PixelArea area = pixelArea(candidates.front());
    for (auto& index : candidates.subspan(1)) {
        // Pixel areas of different levels use different scales, so their union would mean nothing.
        if (index.level != group.front().level)
            continue;
        PixelArea grown = area.unionWith(pixelArea(index));
        // With 256-pixel tiles and a budget of 131072 pixels, two neighbours side by side fit (512
        // by 256), but a diagonal third would make the area 512 by 512 and is skipped.
        if (grown.pixelCount() > maximumPixels)
            continue;
        area = grown;
        group.push_back(index);
    }
    return group;
}

}
