/*
 * Exercises QuadTree, which takes image pixels as row runs through integrate_pixels and hands each
 * finished pyramid tile to a TileConsumer. Helpers give every position a fixed test pixel, feed
 * whole rows or side-by-side bands of columns, and record each tile with a copy of its pixels.
 * This lets tests check contents, hand-over order and parent averaging once feeding ends. Cases
 * cover level and tile counts, attributes, refused sizes, black padding outside the image,
 * rounding in averages, order-independence of feeding, one-tile images, run wrapping and overflow,
 * and how many tiles are active at once.
 */
#include "libupload/QuadTree.h"

#include <gtest/gtest.h>

#include "libupload/Exception.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Keeps a copy of every tile handed over, in order.
struct RecordingConsumer : TileConsumer {
  // Keeps its own copy of the pixels, so the checks do not rely on the Tile still existing after
  // receive_tile returns.
  struct Received {
    TileCoordinate coordinate;
    std::vector<Pixel> pixels;
    unsigned size;
    // Pixels are stored row by row, so the index is row * size + col, where size is the tile's
    // width.
    Pixel at(unsigned row, unsigned col) const { return pixels[row * size + col]; }
  };
  std::vector<Received> tiles;
  void receive_tile(TileCoordinate const& c, Tile const* tile) override {
    Received r{c, {}, tile->get_width()};
    for (unsigned y = 0; y < tile->get_height(); ++y)
      r.pixels.insert(r.pixels.end(), tile->get_pixel(y, 0), tile->get_pixel(y, 0) + tile->get_width());
    tiles.push_back(std::move(r));
  }
  Received const& find(unsigned row, unsigned col, unsigned level) const {
    for (auto const& t : tiles)
      if (t.coordinate == TileCoordinate(row, col, level)) return t;
    // Throws rather than asserting, so a missing tile also ends the caller's check.
    throw std::logic_error("tile not received");
  }
};

// Tile name as the service knows it: "r" + one quadrant digit per level.
std::string tile_name(TileCoordinate const& c) {
  std::string digits;
  // Builds one digit per level, from the highest bit down: the column bit plus twice the row bit.
  // Example: row 1, column 2, level 2. Bit 1 gives 1 + 0 = 1 and bit 0 gives 0 + 2 = 2, so the
  // name is "/r12.jpg". Level 0 gives "/r.jpg".
  for (int bit = static_cast<int>(c.m_level) - 1; bit >= 0; --bit)
    digits += static_cast<char>('0' + ((c.m_column >> bit) & 1) + 2 * ((c.m_row >> bit) & 1));
  return "/r" + digits + ".jpg";
}

Pixel test_pixel(unsigned row, unsigned col) {
  // The uint8_t casts wrap each channel at 256, and mixing row and column makes neighbouring
  // pixels differ, so a misplaced pixel shows up.
  return Pixel(static_cast<std::uint8_t>(col * 7 + row), static_cast<std::uint8_t>(row * 3),
               static_cast<std::uint8_t>(col ^ row), static_cast<std::uint8_t>(200 + (col % 50)));
}

// Feeds rows in bands whose width is a whole number of tiles, as the image
// intake does; band_width 0 feeds each row as one run of the whole width.
void feed(QuadTree& tree, unsigned band_width) {
  unsigned const w = tree.get_width(), h = tree.get_height();
  if (band_width == 0) band_width = w;
  for (unsigned left = 0; left < w; left += band_width)
    for (unsigned row = 0; row < h; ++row) {
      PixelGroup group(row, left);
      // min cuts the last band off at the image's right edge.
      for (unsigned col = left; col < std::min(w, left + band_width); ++col)
        group.add_pixel(test_pixel(row, col));
      tree.integrate_pixels(group);
    }
}

TEST(QuadTree, LevelsTileCountsAndAttributes) {
  // 600x300 with 256-pixel tiles gives a finest level of 3 columns by 2 rows. Halving gives 2x1,
  // then 1x1, so there are 3 levels.
  QuadTree tree(nullptr, 600, 300, 256);
  EXPECT_EQ(tree.get_levels(), 3u);
  EXPECT_EQ(tree.get_num_tile_columns(), 3u);
  EXPECT_EQ(tree.get_num_tile_rows(), 2u);
  EXPECT_EQ(QuadTree(nullptr, 256, 256, 256).get_levels(), 1u);
  // A side of 256 fits one tile; 257 needs a second column and so a second level.
  EXPECT_EQ(QuadTree(nullptr, 257, 10, 256).get_levels(), 2u);
  // 50000 needs 196 tile columns, which gives 9 levels: 256 * 2^8 = 65536 covers 50000, but 256 *
  // 2^7 = 32768 does not.
  EXPECT_EQ(QuadTree(nullptr, 50000, 10, 256).get_levels(), 9u);

  // Every attribute is a string. Levels, width and height come from the constructor; the rest are
  // defaults.
  std::map<std::string, std::string> const expected = {
      {"description", ""}, {"field_of_view", "0"}, {"gear_id", "0"}, {"height", "300"},
      {"is_private", "false"}, {"levels", "3"}, {"name", "New Velmora"}, {"resolution", "0"},
      {"taken", "Today"}, {"width", "600"}};
  EXPECT_EQ(tree.get_attributes(), expected);
  // An unknown key reads as empty, which is how the deleted gear_id reads below.
  EXPECT_EQ(tree.get_attribute("no such key"), "");
  tree.set_name("Alps");
  tree.set_description("from the ridge");
  tree.delete_attribute("gear_id");
  EXPECT_EQ(tree.get_name(), "Alps");
  EXPECT_EQ(tree.get_attribute("description"), "from the ridge");
  EXPECT_EQ(tree.get_attribute("gear_id"), "");
}

TEST(QuadTree, RejectsEmptyImagesAndUnusableTileSizes) {
  EXPECT_THROW(QuadTree(nullptr, 0, 10, 256), Exception);
  EXPECT_THROW(QuadTree(nullptr, 10, 0, 256), Exception);
  EXPECT_THROW(QuadTree(nullptr, 10, 10, 0), Exception);
  // 255 is refused, although 256 works above.
  EXPECT_THROW(QuadTree(nullptr, 10, 10, 255), Exception);
}

TEST(QuadTree, SixHundredByThreeHundredGivesNineTilesChildrenFirst) {
  RecordingConsumer consumer;
  QuadTree tree(&consumer, 600, 300, 256);
  feed(tree, 0);
  // After the last row no tile is still active.
  EXPECT_EQ(tree.get_num_tiles_active(), 0u);

  std::vector<std::string> names;
  for (auto const& t : consumer.tiles) names.push_back(tile_name(t.coordinate));
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // Nine names: 6 finest tiles (3 by 2), 2 at level 1 and the top tile. /r11 and /r13 would lie in
  // a fourth column, outside the image, so they are absent.
  EXPECT_EQ(sorted, (std::vector<std::string>{"/r.jpg", "/r0.jpg", "/r00.jpg", "/r01.jpg",
                                               "/r02.jpg", "/r03.jpg", "/r1.jpg", "/r10.jpg",
                                               "/r12.jpg"}));
  // Every tile comes after all of its children; the top tile comes last.
  for (std::size_t i = 0; i < consumer.tiles.size(); ++i) {
    TileCoordinate const& c = consumer.tiles[i].coordinate;
    if (c.m_level == 0) continue;
    TileCoordinate const parent = c.get_parent();
    auto const parent_pos = std::find_if(consumer.tiles.begin(), consumer.tiles.end(),
                                         [&](auto const& t) { return t.coordinate == parent; });
    ASSERT_NE(parent_pos, consumer.tiles.end());
    // The parent's index must be greater than the child's, meaning the parent was handed over
    // later.
    EXPECT_GT(parent_pos - consumer.tiles.begin(), static_cast<long>(i)) << names[i];
  }
  // The first three names, /r00, /r01 and /r10, are row 0, columns 0 to 2. Whole rows fill tile
  // row 0 before tile row 1, so these finish first.
  EXPECT_EQ(names.back(), "/r.jpg");
  // Rows fed whole: the first tile row's tiles finish left to right.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"/r00.jpg", "/r01.jpg", "/r10.jpg"}));
}

TEST(QuadTree, TilesHoldTheImageAndOpaqueBlackOutsideIt) {
  RecordingConsumer consumer;
  QuadTree tree(&consumer, 600, 300, 256);
  feed(tree, 0);
  Pixel const black(0, 0, 0, 255);
  // Only x 512..599 and y 256..299 lie inside the image, i.e. 88 columns by 44 rows; the rest must
  // be black.
  auto const& corner = consumer.find(1, 2, 2);  // covers x 512..767, y 256..511
  for (unsigned r = 0; r < 256; ++r)
    for (unsigned c = 0; c < 256; ++c) {
      bool const inside = 256 + r < 300 && 512 + c < 600;
      ASSERT_EQ(corner.at(r, c), inside ? test_pixel(256 + r, 512 + c) : black) << r << "," << c;
    }
}

TEST(QuadTree, ParentsAreNestedPairAverages) {
  RecordingConsumer consumer;
  QuadTree tree(&consumer, 600, 300, 256);
  feed(tree, 0);
  // Averages two pairs and then the two results. Because each step rounds down, this can differ
  // from a plain four-way mean, so the check nests the same way.
  auto nested = [](Pixel a, Pixel b, Pixel c, Pixel d) { return a.average(b).average(c.average(d)); };
  for (auto const& parent : consumer.tiles) {
    TileCoordinate const& p = parent.coordinate;
    if (p.m_level == 2) continue;
    // These are the row and column counts of the child level: level 2 is 2 by 3 and level 1 is 1
    // by 2.
    unsigned const level_rows = p.m_level == 1 ? 2 : 1, level_cols = p.m_level == 1 ? 3 : 2;
    for (unsigned dr = 0; dr < 2; ++dr)
      for (unsigned dc = 0; dc < 2; ++dc) {
        // Each 128x128 quadrant (dr, dc) of a parent shrinks the 256x256 child at (2*row + dr,
        // 2*col + dc).
        unsigned const cr = 2 * p.m_row + dr, cc = 2 * p.m_column + dc;
        bool const child_exists = cr < level_rows && cc < level_cols;
        // Samples every 9th row and 7th column to keep the check short.
        for (unsigned r = 0; r < 128; r += 9)
          for (unsigned c = 0; c < 128; c += 7) {
            Pixel const got = parent.at(dr * 128 + r, dc * 128 + c);
            if (!child_exists) {
              // A quadrant with no child tile is opaque black.
              ASSERT_EQ(got, Pixel(0, 0, 0, 255));
              continue;
            }
            auto const& child = consumer.find(cr, cc, p.m_level + 1);
            ASSERT_EQ(got, nested(child.at(2 * r, 2 * c), child.at(2 * r, 2 * c + 1),
                                  child.at(2 * r + 1, 2 * c), child.at(2 * r + 1, 2 * c + 1)));
          }
      }
  }
}

TEST(QuadTree, AveragingRoundsDownAtEachStep) {
  // A 2x2 tile, which counts as finished once all four pixels are set.
  Tile tile(2, 2, 4);
  tile.set_pixel(0, 0, Pixel(0, 0, 0, 0));
  tile.set_pixel(0, 1, Pixel(1, 255, 0, 0));
  tile.set_pixel(1, 0, Pixel(2, 255, 0, 0));
  tile.set_pixel(1, 1, Pixel(3, 255, 0, 0));
  EXPECT_TRUE(tile.is_finished());
  EXPECT_EQ(tile.average_pixels(0, 0).r, 1);  // (0+1)>>1 = 0, (2+3)>>1 = 2, (0+2)>>1 = 1
  // g: (0+255)>>1 = 127 and (255+255)>>1 = 255, then (127+255)>>1 = 191.
  EXPECT_EQ(tile.average_pixels(0, 0).g, 191);
  // Positions outside the tile throw Exception instead of reading past its pixels.
  EXPECT_THROW(tile.average_pixels(1, 0), Exception);
  EXPECT_THROW(tile.get_pixel(2, 0), Exception);
  EXPECT_THROW(tile.set_pixel(0, 2, Pixel()), Exception);
}

TEST(QuadTree, BandsFedSideBySideGiveTheSameTiles) {
  RecordingConsumer whole, banded;
  QuadTree a(&whole, 600, 300, 256), b(&banded, 600, 300, 256);
  feed(a, 0);
  // With 256-wide bands, all rows of columns 0..255 arrive first, then columns 256..511, then the
  // last 88 columns.
  feed(b, 256);
  ASSERT_EQ(whole.tiles.size(), banded.tiles.size());
  // Within each tile row of the finest level the tiles finish left to right.
  auto finest_order = [](RecordingConsumer const& c) {
    std::map<unsigned, std::vector<unsigned>> columns_by_row;
    for (auto const& t : c.tiles)
      if (t.coordinate.m_level == 2) columns_by_row[t.coordinate.m_row].push_back(t.coordinate.m_column);
    return columns_by_row;
  };
  // Only the order within each finest tile row is compared; pixel contents are compared for every
  // tile below.
  EXPECT_EQ(finest_order(whole), finest_order(banded));
  EXPECT_EQ(finest_order(whole)[0], (std::vector<unsigned>{0, 1, 2}));
  for (auto const& t : whole.tiles) {
    auto const& other = banded.find(t.coordinate.m_row, t.coordinate.m_column, t.coordinate.m_level);
    EXPECT_EQ(t.pixels, other.pixels) << tile_name(t.coordinate);
  }
}

TEST(QuadTree, SmallImageIsOneTileNeverShrunk) {
  RecordingConsumer consumer;
  // 100x50 is smaller than one tile, so the top tile is the only tile. It holds the image at full
  // scale, padded with black.
  QuadTree tree(&consumer, 100, 50, 256);
  EXPECT_EQ(tree.get_levels(), 1u);
  feed(tree, 0);
  ASSERT_EQ(consumer.tiles.size(), 1u);
  EXPECT_EQ(consumer.tiles[0].coordinate, TileCoordinate(0, 0, 0));
  EXPECT_EQ(consumer.tiles[0].at(49, 99), test_pixel(49, 99));
  // Row 50 lies past the image's 50 rows.
  EXPECT_EQ(consumer.tiles[0].at(50, 99), Pixel(0, 0, 0, 255));
}

TEST(QuadTree, RunWrapsToNextRowAndStopsAtTheLastRow) {
  RecordingConsumer consumer;
  // 300x4 needs two finest tiles side by side and 2 levels, so 3 tiles in all.
  QuadTree tree(&consumer, 300, 4, 256);
  // One run over rows 0..3 wrapping at the right edge.
  PixelGroup all(0, 0);
  // One group of 1200 pixels starting at (0,0); it wraps to the next row every 300 pixels.
  for (unsigned i = 0; i < 300 * 4; ++i) all.add_pixel(test_pixel(i / 300, i % 300));
  tree.integrate_pixels(all);
  EXPECT_EQ(consumer.tiles.size(), 3u);  // two finest tiles and the top
  // Pixel (1,0) comes from the wrapped part of the run.
  EXPECT_EQ(consumer.find(0, 0, 1).at(1, 0), test_pixel(1, 0));

  QuadTree overflow(nullptr, 300, 4, 256);
  // Starting at row 3, column 290, ten pixels fit before the last row ends; the eleventh
  // overflows.
  PixelGroup too_long(3, 290);
  for (unsigned i = 0; i < 11; ++i) too_long.add_pixel(Pixel());
  try {
    overflow.integrate_pixels(too_long);
    FAIL() << "expected an error";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "PixelGroup extends past end of image");
  }
  // Column 300 is already past the right edge of a 300-wide image.
  PixelGroup outside(0, 300);
  outside.add_pixel(Pixel());
  EXPECT_THROW(overflow.integrate_pixels(outside), Exception);
}

// Counts tiles without keeping them.
struct CountingConsumer : TileConsumer {
  unsigned count = 0;
  // Keeps no pixels, so the very wide image stays small in memory.
  void receive_tile(TileCoordinate const&, Tile const*) override { ++count; }
};

TEST(QuadTree, WideImageHoldsAboutOneBandOfTiles) {
  CountingConsumer consumer;
  unsigned const width = 50000, height = 700;
  QuadTree tree(&consumer, width, height, 256);
  // 50000 / 256, rounded up.
  unsigned const band = tree.get_num_tile_columns();  // 196 finest tiles
  std::vector<Pixel> row(width, Pixel(10, 20, 30, 255));
  unsigned most_active = 0;
  for (unsigned y = 0; y < height; ++y) {
    PixelGroup group(y, 0);
    group.add_pixels(row.data(), width);
    tree.integrate_pixels(group);
    // Records the peak while feeding, because the count is zero again at the end.
    most_active = std::max(most_active, tree.get_num_tiles_active());
  }
  // One band of finest tiles plus partly filled ancestors (each level above
  // holds at most half as many tile columns, plus one).
  unsigned ancestors = 0;
  // Each level above holds ceil(n/2) columns: 196 gives 98, 49, 25, 13, 7, 4, 2 and 1. These sum
  // to 199, so the bound is 395.
  for (unsigned n = band; n > 1; n = (n + 1) / 2) ancestors += (n + 1) / 2;
  EXPECT_GE(most_active, band);
  EXPECT_LE(most_active, band + ancestors);
  EXPECT_EQ(tree.get_num_tiles_active(), 0u);
}

}  // namespace
}  // namespace velmora
