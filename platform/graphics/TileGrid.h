#pragma once

// The arithmetic of a tiled layer: its levels of detail, its tile grid at each level, and
// which tiles one draw may cover. A plain value, safe to copy across threads.
//
// Coordinates: the layer's own space is in points, origin at the top-left corner, y down,
// `boundsSize()` large. A level of detail is an integer exponent: level e has 2^e times the
// layer's own resolution, i.e. 2^e * contentsScale pixels per point. With N levels and a
// bias B the levels are -(N - 1 - B) ... B (12 levels with a bias of 11: 1x, 2x ... 2048x).
// A tile is `tileSize` pixels of one level; the tiles of a level form a grid from the
// origin, and the last column and row are cut to the layer's extent in whole pixels.

#include "platform/graphics/Geometry.h"

#include <cstdint>
#include <span>
#include <vector>

namespace platform::graphics {

struct TileIndex {
    int level { 0 };
    int64_t column { 0 };
    int64_t row { 0 };

    auto operator<=>(const TileIndex&) const = default;
};

// A rectangle of whole pixels of one level, `scale` pixels per point.
struct PixelArea {
    int64_t x { 0 };
    int64_t y { 0 };
    int64_t width { 0 };
    int64_t height { 0 };
    double scale { 1 };

    bool isEmpty() const { return width <= 0 || height <= 0; }
    int64_t pixelCount() const { return isEmpty() ? 0 : width * height; }
    // The smallest area holding both; an empty one adds nothing.
    PixelArea unionWith(const PixelArea&) const;
    bool operator==(const PixelArea&) const = default;
};

class TileGrid {
public:
    static constexpr int kMaximumLevelsOfDetail = 30;
    static constexpr double kMinimumTileSide = 16;
    static constexpr double kMaximumTileSide = 4096;
    // More tiles than this for one rectangle means a caller error (a huge rectangle at a
    // fine level), not a screenful: tilesInRect refuses it rather than list millions.
    static constexpr size_t kMaximumTilesPerRect = 4096;

    int levelsOfDetail() const { return m_levelsOfDetail; }
    void setLevelsOfDetail(int); // clamped to 1...kMaximumLevelsOfDetail
    // Kept as given (within reason) so the order of the two setters does not matter; the
    // levels use it up to levelsOfDetail - 1.
    int levelsOfDetailBias() const { return m_levelsOfDetailBias; }
    void setLevelsOfDetailBias(int);
    // In pixels of a level.
    Size tileSize() const { return m_tileSize; }
    void setTileSize(Size); // each side clamped to kMinimumTileSide...kMaximumTileSide, whole pixels
    Size boundsSize() const { return m_boundsSize; }
    Rect bounds() const { return { Point { }, m_boundsSize }; }
    void setBoundsSize(Size); // a side that is not a positive number becomes 0
    // Pixels per point at level 0.
    double contentsScale() const { return m_contentsScale; }
    // False, changing nothing, for a scale that is not a positive number.
    bool setContentsScale(double);

    int minimumLevel() const;
    int maximumLevel() const;
    // Pixels per point of a level.
    double pixelScale(int level) const;
    // The smallest level whose pixel scale reaches `requiredScale` (pixels per point),
    // capped at the largest; never below the smallest.
    int levelForScale(double requiredScale) const;

    // The tiles of `level` that meet `rect` (layer points, cut to the bounds), row by row;
    // none for more than kMaximumTilesPerRect.
    std::vector<TileIndex> tilesInRect(Rect, int level) const;
    // The same, nearest to the centre of the visible part of `rect` first.
    std::vector<TileIndex> tilesInRectCentreFirst(Rect, int level) const;
    // The area of a tile in layer points, cut to the bounds.
    Rect tileRect(TileIndex) const;
    // The tile's pixels within its level, cut to the layer's extent.
    PixelArea pixelArea(TileIndex) const;
    // The pixels of `area` in layer points, cut to the bounds.
    Rect rectForPixels(const PixelArea&) const;

    // The tiles one draw covers: `candidates.front()`, then every later candidate of its
    // level as long as the pixels of the rectangle bounding them all stay within
    // `maximumPixels` (a single tile is never refused), in the candidates' order.
    std::vector<TileIndex> drawGroup(std::span<const TileIndex> candidates, int64_t maximumPixels) const;
    // The rectangle of pixels bounding tiles of one level.
    PixelArea boundingPixelArea(std::span<const TileIndex>) const;

    bool operator==(const TileGrid&) const = default;

private:
    int m_levelsOfDetail { 1 };
    int m_levelsOfDetailBias { 0 };
    Size m_tileSize { 256, 256 };
    Size m_boundsSize;
    double m_contentsScale { 1 };
};

}
