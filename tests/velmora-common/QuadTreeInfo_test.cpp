#include "velmora-common/QuadTreeInfo.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

QuadTreeInfo pyramid(int width, int height) {
  QuadTreeInfo info;
  info.m_bounding_box = vw::BBox2i(0, 0, width, height);
  info.m_tile_size = 256;
  info.m_nlevels = info.get_nlevels();
  return info;
}

TEST(QuadTreeInfo, DefaultIsAnEmptyDescription) {
  QuadTreeInfo const info;
  EXPECT_EQ(info.m_bounding_box.min().x(), std::numeric_limits<int>::max());
  EXPECT_EQ(info.m_bounding_box.max().y(), std::numeric_limits<int>::lowest());
  EXPECT_TRUE(info.m_bounding_box.empty());
  EXPECT_EQ(info.m_projection_size, vw::Vector2i(0, 0));
  EXPECT_EQ(info.m_nlevels, -1);
  EXPECT_EQ(info.m_tile_size, 0);
  EXPECT_TRUE(info.m_folder.empty());
  EXPECT_TRUE(info.m_suffix.empty());
  EXPECT_EQ(info.count_tiles(), 0);
}

TEST(QuadTreeInfo, LevelSizesAndTileCounts) {
  QuadTreeInfo const info = pyramid(20000, 10000);
  ASSERT_EQ(info.m_nlevels, 8);
  int const sizes[8][2] = {{157, 79},   {313, 157},   {625, 313},    {1250, 625},
                           {2500, 1250}, {5000, 2500}, {10000, 5000}, {20000, 10000}};
  int const tiles[8][2] = {{1, 1}, {2, 1}, {3, 2}, {5, 3}, {10, 5}, {20, 10}, {40, 20}, {79, 40}};
  for (int l = 0; l < 8; ++l) {
    EXPECT_EQ(info.image_size_at_level(l), vw::Vector2i(sizes[l][0], sizes[l][1])) << l;
    EXPECT_EQ(info.valid_tiles_at_level(l), vw::Vector2i(tiles[l][0], tiles[l][1])) << l;
  }
  EXPECT_EQ(info.count_tiles(), 4234);
  EXPECT_EQ(QuadTreeInfo::count_tiles(20000, 10000, 256), 4234);

  EXPECT_EQ(pyramid(256, 256).m_nlevels, 1);
  EXPECT_EQ(pyramid(100, 10).count_tiles(), 1);
  QuadTreeInfo const two = pyramid(257, 100);
  EXPECT_EQ(two.m_nlevels, 2);
  EXPECT_EQ(two.image_size_at_level(0), vw::Vector2i(129, 50));
  EXPECT_EQ(two.valid_tiles_at_level(1), vw::Vector2i(2, 1));
  EXPECT_EQ(pyramid(1000, 1000).m_nlevels, 3);
  EXPECT_EQ(pyramid(1000, 1000).count_tiles(), 21);
  EXPECT_EQ(QuadTreeInfo::count_tiles(1000, 1000, 256), 21);
  EXPECT_EQ(QuadTreeInfo::count_tiles(600, 300, 256), 9);
}

TEST(QuadTreeInfo, StaticCountOfNothingIsZero) {
  EXPECT_EQ(QuadTreeInfo::count_tiles(0, 100, 256), 0);
  EXPECT_EQ(QuadTreeInfo::count_tiles(100, 100, 0), 0);  // would never end
}

}  // namespace
