// Tests of the viewer's tile reader: tiles read as 8-bit RGB, and the level
// marks of "--label-levels" (their grid, and marks that do not fit).
#include "uploader/QuadTreeReader.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "tests/uploader/support/ViewerTiles.h"
#include "uploader/CreateTile.h"

using velmora_test::RgbImage;
using velmora_test::ViewerPyramid;

namespace {

const vw::PixelRGB<vw::uint8> red(255, 0, 0);

// Top-left corners of the red s x s squares of the image: the red pixels
// must form whole squares, nothing else is red.
std::set<std::pair<int, int>> red_squares(RgbImage const& image, int s) {
  std::set<std::pair<int, int>> corners;
  for (int y = 0; y < image.rows(); ++y)
    for (int x = 0; x < image.cols(); ++x)
      if (image(x, y) == red && (x == 0 || image(x - 1, y) != red) && (y == 0 || image(x, y - 1) != red))
        corners.insert({x, y});
  int painted = 0;
  for (int y = 0; y < image.rows(); ++y)
    for (int x = 0; x < image.cols(); ++x) painted += image(x, y) == red;
  EXPECT_EQ(painted, int(corners.size()) * s * s) << "red pixels outside whole squares";
  return corners;
}

RgbImage grey(int cols, int rows) {
  RgbImage image(cols, rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) image(x, y) = vw::PixelRGB<vw::uint8>(90, 90, 90);
  return image;
}

}  // namespace

// On a 256-pixel tile: squares of 12 pixels, 24 apart, in a grid
// ceil(sqrt(level)) squares wide, centred (d = 128 - (2g + 1) * 12 / 2).
TEST(QuadTreeReaderTest, LevelMarksFormACentredGridOfSquares) {
  struct Case {
    int level;
    std::set<std::pair<int, int>> corners;
  };
  const Case cases[] = {
      {0, {}},
      {1, {{110, 110}}},
      {3, {{98, 98}, {122, 98}, {98, 122}}},                              // two, then one
      {4, {{98, 98}, {122, 98}, {98, 122}, {122, 122}}},
      {5, {{86, 86}, {110, 86}, {134, 86}, {86, 110}, {110, 110}}},       // 3 wide, two rows
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.level);
    RgbImage image = grey(256, 256);
    EXPECT_TRUE(QuadTreeReader::mark_level(image, c.level));
    EXPECT_EQ(red_squares(image, 12), c.corners);
  }
}

TEST(QuadTreeReaderTest, MarksThatDoNotFitAreLeftOut) {
  RgbImage not_square = grey(256, 200);
  EXPECT_FALSE(QuadTreeReader::mark_level(not_square, 3));
  EXPECT_TRUE(red_squares(not_square, 12).empty());
  // A 40-pixel tile has room for a grid 9 squares wide at most.
  RgbImage small = grey(40, 40);
  EXPECT_FALSE(QuadTreeReader::mark_level(small, 82));
  EXPECT_TRUE(red_squares(small, 2).empty());
  EXPECT_TRUE(QuadTreeReader::mark_level(small, 81));
  EXPECT_EQ(red_squares(small, 2).size(), 81u);
}

TEST(QuadTreeReaderTest, ReadsTilesAsRgbWithTheirLevelMarkWhenAsked) {
  ViewerPyramid pyramid;
  const TileIndex tile(3, 1, 3);
  pyramid.write_tile(tile);
  EXPECT_EQ(pyramid.reader->m_camera_model->type(), pyramid.info.compute_camera_model()->type());

  RgbImage plain = pyramid.reader->get_vw_image(tile.x, tile.y, tile.level);
  ASSERT_EQ(plain.cols(), 256);
  ASSERT_EQ(plain.rows(), 256);
  // The written gradient, within what JPEG keeps.
  EXPECT_NEAR(plain(200, 30).r(), 100, 3);
  EXPECT_NEAR(plain(200, 30).g(), 15, 3);
  EXPECT_TRUE(red_squares(plain, 12).empty());

  pyramid.reader->m_label_levels = true;
  RgbImage marked = pyramid.reader->get_vw_image(tile.x, tile.y, tile.level);
  EXPECT_EQ(red_squares(marked, 12).size(), 3u);
  // The mark is on the tile as read, so a filter pass keeps it.
  osg::ref_ptr<TileNode> node = CreateTile::generateTile(*pyramid.reader, tile);
  ASSERT_TRUE(node);
  EXPECT_EQ(red_squares(node->m_source_image, 12).size(), 3u);

  EXPECT_EQ(pyramid.reader->get_vw_image(0, 0, 2).cols(), 0) << "a missing tile reads as empty";
}
