#include "platform/graphics/TileCache.h"

#include <cairo.h>
#include <memory>

#include <gtest/gtest.h>

using namespace platform::graphics;

namespace {

std::shared_ptr<TileStorage> makeStorage(int width, int height)
{
    return std::make_shared<TileStorage>(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
}

TileKey key(uint64_t layer, int64_t column) { return { layer, 1, { 0, column, 0 } }; }

}

TEST(TileCacheTest, TilesCutFromOneDrawCountItsPixelsOnceUntilTheLastOfThemGoes)
{
    TileCache cache;
    auto pass = makeStorage(192, 40); // three 64 x 40 tiles
    constexpr size_t kPass = 192 * 40 * 4;
    for (int column = 0; column < 3; ++column)
        cache.insert(key(1, column), std::make_shared<Tile>(pass, column * 64, 0, 64, 40));
    EXPECT_EQ(cache.bytes(), kPass);
    EXPECT_EQ(cache.count(1, 1), 3u);

    // Each tile sees its own pixels of the draw.
    auto middle = cache.find(key(1, 1));
    ASSERT_TRUE(middle);
    EXPECT_EQ(cairo_image_surface_get_width(middle->surface()), 64);
    EXPECT_EQ(cairo_image_surface_get_data(middle->surface()), cairo_image_surface_get_data(pass->surface()) + 64 * 4);

    // A tile drawn alone in place of one of them adds its own storage; the draw's stays
    // while two of its tiles are cached.
    cache.insert(key(1, 0), std::make_shared<Tile>(makeStorage(64, 40)));
    EXPECT_EQ(cache.bytes(), kPass + 64 * 40 * 4);

    // Evicting down to one draw's worth: the oldest go first, and the draw's bytes leave
    // with its last tile.
    cache.setCapacity(kPass);
    EXPECT_LE(cache.bytes(), kPass);
    EXPECT_FALSE(cache.contains(key(1, 1)));
    EXPECT_FALSE(cache.contains(key(1, 2)));
    EXPECT_TRUE(cache.contains(key(1, 0)));
    EXPECT_EQ(cache.bytes(), 64u * 40 * 4);
    EXPECT_NE(cairo_image_surface_get_data(middle->surface()), nullptr) << "a tile handed out keeps its pixels";

    cache.purge(1);
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_EQ(cache.count(1, 1), 0u);
}
