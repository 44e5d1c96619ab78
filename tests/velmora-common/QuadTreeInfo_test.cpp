/*
 * Tests the tile pyramid description: how many levels a bounding box needs for a tile size, each
 * level's image size and tile count, the unclipped box and quadtree file name of each tile, the
 * check that all tile files exist, the r.info file written and read back with its values judged,
 * and the field of view, camera model and centre direction derived from box and projection size. A
 * bare helper pyramid serves the arithmetic, and a fixed reference pyramid whose exact r.info text
 * is kept serves the file tests. TempDir gives each file test its own folder and LogCapture
 * collects log lines to search.
 */
#include "velmora-common/QuadTreeInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/support/FileText.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"

namespace {

// Fills the fields directly and only then calls get_nlevels, which needs the box and tile size
// already set; projection size, folder and suffix keep their defaults.
QuadTreeInfo pyramid(int width, int height) {
  QuadTreeInfo info;
  info.m_bounding_box = vw::BBox2i(0, 0, width, height);
  info.m_tile_size = 256;
  info.m_nlevels = info.get_nlevels();
  return info;
}

TEST(QuadTreeInfo, DefaultIsAnEmptyDescription) {
  QuadTreeInfo const info;
  // The default box is inverted, min at int's largest and max at its lowest, so it counts as
  // empty.
  EXPECT_EQ(info.m_bounding_box.min().x(), std::numeric_limits<int>::max());
  EXPECT_EQ(info.m_bounding_box.max().y(), std::numeric_limits<int>::lowest());
  EXPECT_TRUE(info.m_bounding_box.empty());
  EXPECT_EQ(info.m_projection_size, vw::Vector2i(0, 0));
  // -1 levels and tile size 0 stand for a description not yet filled in; counting its tiles gives
  // 0.
  EXPECT_EQ(info.m_nlevels, -1);
  EXPECT_EQ(info.m_tile_size, 0);
  EXPECT_TRUE(info.m_folder.empty());
  EXPECT_TRUE(info.m_suffix.empty());
  EXPECT_EQ(info.count_tiles(), 0);
}

TEST(QuadTreeInfo, LevelSizesAndTileCounts) {
  QuadTreeInfo const info = pyramid(20000, 10000);
  // 256 * 2^7 = 32768 is the first power-of-two multiple of 256 to cover 20000, so there are
  // levels 0 to 7.
  ASSERT_EQ(info.m_nlevels, 8);
  // Each coarser level halves the finer one, rounding up, e.g. level 0 is 20000 / 128 = 156.25 ->
  // 157 by 10000 / 128 = 78.1 -> 79.
  int const sizes[8][2] = {{157, 79},   {313, 157},   {625, 313},    {1250, 625},
                           {2500, 1250}, {5000, 2500}, {10000, 5000}, {20000, 10000}};
  // Tiles per level are the size divided by 256, rounded up: level 7 has 79 x 40.
  int const tiles[8][2] = {{1, 1}, {2, 1}, {3, 2}, {5, 3}, {10, 5}, {20, 10}, {40, 20}, {79, 40}};
  for (int l = 0; l < 8; ++l) {
    EXPECT_EQ(info.image_size_at_level(l), vw::Vector2i(sizes[l][0], sizes[l][1])) << l;
    EXPECT_EQ(info.valid_tiles_at_level(l), vw::Vector2i(tiles[l][0], tiles[l][1])) << l;
  }
  // The sum 1 + 2 + 6 + 15 + 50 + 200 + 800 + 3160 = 4234; the static form gives the same from
  // width, height and tile size alone.
  EXPECT_EQ(info.count_tiles(), 4234);
  EXPECT_EQ(QuadTreeInfo::count_tiles(20000, 10000, 256), 4234);

  EXPECT_EQ(pyramid(256, 256).m_nlevels, 1);
  EXPECT_EQ(pyramid(100, 10).count_tiles(), 1);
  QuadTreeInfo const two = pyramid(257, 100);
  // 257 needs two tiles at the finest level, so two levels; level 0 is ceil(257 / 2) = 129 by 50.
  EXPECT_EQ(two.m_nlevels, 2);
  EXPECT_EQ(two.image_size_at_level(0), vw::Vector2i(129, 50));
  EXPECT_EQ(two.valid_tiles_at_level(1), vw::Vector2i(2, 1));
  EXPECT_EQ(pyramid(1000, 1000).m_nlevels, 3);
  // 1000 fits in 256 * 4 = 1024, so three levels of 1, 2 x 2 and 4 x 4 tiles: 21.
  EXPECT_EQ(pyramid(1000, 1000).count_tiles(), 21);
  EXPECT_EQ(QuadTreeInfo::count_tiles(1000, 1000, 256), 21);
  // 600 x 300 also takes three levels: 1 + 2 x 1 + 3 x 2 = 9.
  EXPECT_EQ(QuadTreeInfo::count_tiles(600, 300, 256), 9);
}

TEST(QuadTreeInfo, StaticCountOfNothingIsZero) {
  // A zero width yields no tiles at all.
  EXPECT_EQ(QuadTreeInfo::count_tiles(0, 100, 256), 0);
  EXPECT_EQ(QuadTreeInfo::count_tiles(100, 100, 0), 0);  // would never end
}


// ---------------------------------------------------------------------------
// Tile boxes, file names, "r.info" and the field of view.

using velmora_test::TempDir;

// The text of "r.info" for a 1000 x 600 panorama at (100, 50) of a 4000 x 2000 projection.
std::string const reference_info =
    "<QuadTreeInfo>\n"
    " <version>1</version>\n"
    " <bounding_box>\n"
    "  <bbox>\n"
    "   <min>\n"
    "    <vector>\n"
    "     <elt>100</elt>\n"
    "     <elt>50</elt>\n"
    "    </vector>\n"
    "   </min>\n"
    "   <max>\n"
    "    <vector>\n"
    "     <elt>1100</elt>\n"
    "     <elt>650</elt>\n"
    "    </vector>\n"
    "   </max>\n"
    "  </bbox>\n"
    " </bounding_box>\n"
    " <projection_size>\n"
    "  <vector>\n"
    "   <elt>4000</elt>\n"
    "   <elt>2000</elt>\n"
    "  </vector>\n"
    " </projection_size>\n"
    " <nlevels>3</nlevels>\n"
    " <tile_size>256</tile_size>\n"
    " <suffix>jpg</suffix>\n"
    "</QuadTreeInfo>\n";

QuadTreeInfo reference_pyramid(std::string const& folder) {
  // BBox2i takes corner and size, so the box ends at (1100, 650) as in reference_info; 1000 fits
  // in 1024, giving three levels.
  return QuadTreeInfo(vw::BBox2i(100, 50, 1000, 600), vw::Vector2i(4000, 2000), 256, folder, "jpg");
}

TEST(QuadTreeInfo, TileBoxesAreUnclippedSquaresOfTheFinestLevel) {
  QuadTreeInfo const info = pyramid(20000, 10000);
  // Boxes are in finest-level pixels: a tile at level l spans 256 * 2^(7 - l), so level 0 is 32768
  // wide and level 5 is 1024.
  EXPECT_EQ(info.get_bbox(TileIndex(0, 0, 0)), vw::BBox2i(0, 0, 32768, 32768));
  EXPECT_EQ(info.get_bbox(TileIndex(3, 1, 5)), vw::BBox2i(3 * 1024, 1024, 1024, 1024));
  // The last column and row of the finest level reach past the panorama.
  vw::BBox2i const corner = info.get_bbox(TileIndex(78, 39, 7));
  // Not clipped to the panorama: 78 * 256 + 256 = 20224 and 39 * 256 + 256 = 10240.
  EXPECT_EQ(corner, vw::BBox2i(78 * 256, 39 * 256, 256, 256));
  EXPECT_GT(corner.max().x(), 20000);
  EXPECT_GT(corner.max().y(), 10000);
}

TEST(QuadTreeInfoDeathTest, TileBoxOutsideTheLevelsIsAnInternalError) {
  QuadTreeInfo const info = pyramid(1000, 1000);
  // A 1000 x 1000 pyramid has levels 0 to 2, so level 3 and level -1 both end the process with
  // code 1 and the failed condition's text.
  EXPECT_EXIT(info.get_bbox(TileIndex(0, 0, 3)), testing::ExitedWithCode(1),
              "tile_index.level < m_nlevels");
  EXPECT_EXIT(info.get_bbox(TileIndex(0, 0, -1)), testing::ExitedWithCode(1),
              "tile_index.level >= 0");
}

TEST(QuadTreeInfo, TileFileNames) {
  QuadTreeInfo info = pyramid(1000, 600);
  info.m_folder = "/data/p.data/tiles";
  info.m_suffix = "jpg";
  // Each digit is x's bit plus twice y's bit, from the highest of seven bits: 42 = 0101010 and 25
  // = 0011001 give 0123012; the folders are the leading three-character pieces of "r0123012", here
  // r01 and 230.
  EXPECT_EQ(info.compute_tile_filename(42, 25, 7), "/data/p.data/tiles/r01/230/r0123012.jpg");
  EXPECT_EQ(QuadTreeInfo::quadtree_path_string(42, 25, 7), "0123012");
  // Level 0 has an empty path, so the root tile is named r plus the suffix.
  EXPECT_EQ(QuadTreeInfo::quadtree_path_string(0, 0, 0), "");

  // Level by level, row by row, column by column within a row.
  std::vector<std::string> names = {"stale"};
  // The list is replaced, not appended to, since the "stale" entry must be gone.
  info.all_tile_filenames(names);
  // 1000 x 600 gives level 2 as 4 x 3 tiles; along a row, x 0 to 3 give the digit pairs 00, 01,
  // 10, 11.
  std::vector<std::string> const expected = {
      "/data/p.data/tiles/r.jpg",                                          // level 0: 1x1
      "/data/p.data/tiles/r0.jpg",  "/data/p.data/tiles/r1.jpg",           // level 1: 2x2
      "/data/p.data/tiles/r2.jpg",  "/data/p.data/tiles/r3.jpg",
      "/data/p.data/tiles/r00.jpg", "/data/p.data/tiles/r01.jpg",          // level 2: 4x3
      "/data/p.data/tiles/r10.jpg", "/data/p.data/tiles/r11.jpg",
      "/data/p.data/tiles/r02.jpg", "/data/p.data/tiles/r03.jpg",
      "/data/p.data/tiles/r12.jpg", "/data/p.data/tiles/r13.jpg",
      "/data/p.data/tiles/r20.jpg", "/data/p.data/tiles/r21.jpg",
      "/data/p.data/tiles/r30.jpg", "/data/p.data/tiles/r31.jpg"};
  EXPECT_EQ(names, expected);
  // 1 + 4 + 12 = 17 names, one per counted tile.
  EXPECT_EQ(static_cast<int>(names.size()), info.count_tiles());
}

TEST(QuadTreeInfo, AllTilesExistNamesExactlyTheDeletedTile) {
  TempDir folder;
  QuadTreeInfo const info(vw::BBox2i(0, 0, 1000, 1000), vw::Vector2i(4000, 2000), 256,
                          folder.path(), "jpg");
  std::vector<std::string> names;
  info.all_tile_filenames(names);
  ASSERT_EQ(names.size(), 21u);
  for (std::string const& name : names) {
    // create_directories keeps this working for names that need subfolders.
    std::filesystem::create_directories(std::filesystem::path(name).parent_path());
    std::ofstream(name) << "tile";
  }
  std::vector<std::string> missing = {"stale"};
  // On success the missing list is cleared as well, dropping the stale entry.
  EXPECT_TRUE(info.all_tiles_exist(missing));
  EXPECT_TRUE(missing.empty());

  std::string const deleted = folder.path() + "/r12.jpg";
  ASSERT_EQ(std::remove(deleted.c_str()), 0);
  LogCapture log;
  EXPECT_FALSE(info.all_tiles_exist(missing));
  // Only the deleted file is reported, with its full path, and it is logged after the opening
  // line.
  EXPECT_EQ(missing, std::vector<std::string>{deleted});
  std::string const text = log.text();
  EXPECT_NE(text.find("Checking all tiles\n"), std::string::npos);
  EXPECT_NE(text.find("  " + deleted + " IS MISSING\n"), std::string::npos);
}

TEST(QuadTreeInfo, InfoFileHasItsChildrenInOrderAndReadsBack) {
  TempDir folder;
  LogCapture log;
  QuadTreeInfo const written = reference_pyramid(folder.path());
  EXPECT_EQ(written.m_nlevels, 3);
  // The constructor logs the level count as soon as the description is built.
  EXPECT_NE(log.text().find("QuadTreeInfo: tree has 3 levels\n"), std::string::npos);
  written.write_info_file();
  // The text must match byte for byte: children in this order, and the folder not stored.
  EXPECT_EQ(velmora_test::file_text(folder / "r.info"), reference_info);

  QuadTreeInfo const read(folder.path());
  EXPECT_EQ(read.m_bounding_box, written.m_bounding_box);
  EXPECT_EQ(read.m_projection_size, written.m_projection_size);
  EXPECT_EQ(read.m_nlevels, 3);
  EXPECT_EQ(read.m_tile_size, 256);
  EXPECT_EQ(read.m_suffix, "jpg");
  // The folder is not in the file; the reading constructor takes it from its argument.
  EXPECT_EQ(read.m_folder, folder.path());  // the folder it was read from
  EXPECT_NE(log.text().find("QuadTreeInfo: read from " + folder.path() + "/r.info, tree has 3 levels\n"),
            std::string::npos);

  // Writing again replaces the file whole.
  QuadTreeInfo other = written;
  other.m_suffix = "png";
  other.write_info_file();
  EXPECT_EQ(QuadTreeInfo(folder.path()).m_suffix, "png");
}

TEST(QuadTreeInfo, DamagedInfoFilesAreClearErrors) {
  // Swaps the first occurrence only, so "<elt>100<" hits the box's min x and "<elt>1100<" its max
  // x; a missing target fails the test.
  auto replaced = [](std::string const& from, std::string const& to) {
    std::string text = reference_info;
    std::size_t const at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string message;
    bool judged = true;  // rejected for its values, not by the XML reader
  };
  // The first four cases are caught by the XML reading itself and need not carry the 'Damaged'
  // prefix; the empty expected message of the cut-short text matches any error. "x" levels are
  // reported as -1, a max x of 100 equals min x and empties the box, and a min x at int's lowest
  // leaves a width that cannot fit in an int.
  Case const cases[] = {
      {replaced(" <nlevels>3</nlevels>\n", ""), "Could not find field 'nlevels' in <QuadTreeInfo>\n", false},
      {replaced(" <version>1</version>\n", ""), "Could not find field 'version' in", false},
      {replaced("<QuadTreeInfo>", "<Other>"), "QuadTreeInfo", false},
      {reference_info.substr(0, 200), "", false},  // cut short
      {replaced("<tile_size>256<", "<tile_size>0<"), "tile size 0 is not positive"},
      {replaced("<tile_size>256<", "<tile_size>-256<"), "tile size -256 is not positive"},
      {replaced("<nlevels>3<", "<nlevels>40<"), "40 levels where a box of 1000x600 pixels"},
      {replaced("<nlevels>3<", "<nlevels>x<"), "-1 levels where"},
      {replaced("<elt>1100<", "<elt>100<"), "empty bounding box"},
      {replaced("<elt>100<", "<elt>-2147483648<"), "too large"},
      {replaced("<elt>4000<", "<elt>0<"), "projection size Vector2(0,2000) is not positive"},
  };
  for (Case const& c : cases) {
    TempDir folder;
    // Each case gets a fresh folder, so the error's path names this case's file.
    folder.write("r.info", c.text);
    try {
      QuadTreeInfo const info(folder.path());
      ADD_FAILURE() << "read without error: " << c.text;
    } catch (std::runtime_error const& error) {
      std::string const what = error.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      if (c.judged) {
        EXPECT_NE(what.find("Damaged tile pyramid description '" + folder.path() + "/r.info'"),
                  std::string::npos)
            << what;
      }
    }
  }

  TempDir empty;
  // A folder without r.info throws too.
  EXPECT_THROW(QuadTreeInfo{empty.path()}, std::runtime_error);  // no "r.info"

  // The persistence reader judges the values the same way.
  QuadTreeInfo info;
  // from_xml applies the same value checks as reading a file, and still accepts the reference
  // text.
  EXPECT_THROW(info.from_xml(XmlNode::from_string(replaced("<tile_size>256<", "<tile_size>0<"))),
               std::runtime_error);
  info.from_xml(XmlNode::from_string(reference_info));
  EXPECT_EQ(info.m_nlevels, 3);
}

TEST(QuadTreeInfo, WritingNeverLeavesAFileThatCannotBeRead) {
  TempDir folder;
  reference_pyramid(folder.path()).write_info_file();
  QuadTreeInfo broken = reference_pyramid(folder.path());
  // Seven levels contradict the 1000 x 600 box, so writing must fail before the old file is
  // touched.
  broken.m_nlevels = 7;
  EXPECT_THROW(broken.write_info_file(), std::runtime_error);
  EXPECT_EQ(velmora_test::file_text(folder / "r.info"), reference_info);  // the previous file survives

  // This subfolder is never created; the error must name the file it tried to write.
  QuadTreeInfo nowhere = reference_pyramid(folder / "no such folder");
  try {
    nowhere.write_info_file();
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (std::runtime_error const& error) {
    EXPECT_NE(std::string(error.what()).find(folder / "no such folder/r.info"), std::string::npos)
        << error.what();
  }
}

TEST(QuadTreeInfo, FieldOfView) {
  QuadTreeInfo const whole(vw::BBox2i(0, 0, 8000, 4000), vw::Vector2i(8000, 4000), 256, "", "jpg");
  // A box covering the whole 8000 x 4000 projection spans 360 by 180 degrees, 360 / 8000 = 0.045
  // degrees per pixel.
  EXPECT_DOUBLE_EQ(whole.get_horizontal_fov_in_degrees(), 360);
  EXPECT_DOUBLE_EQ(whole.get_vertical_fov_in_degrees(), 180);
  EXPECT_DOUBLE_EQ(whole.get_degrees_per_pixel(), 0.045);
  QuadTreeInfo const part = reference_pyramid("");
  // The reference box is 1000 of 4000 wide and 600 of 2000 high: 1000 / 4000 * 360 = 90 and 600 /
  // 2000 * 180 = 54.
  EXPECT_DOUBLE_EQ(part.get_horizontal_fov_in_degrees(), 90);
  EXPECT_DOUBLE_EQ(part.get_vertical_fov_in_degrees(), 54);
}

}  // namespace

namespace {

constexpr double pi = 3.14159265358979323846;

TEST(QuadTreeInfo, CameraModelMapsTilePixelsToDirections) {
  // The box starts at (2000, 1000) in an 8000 x 4000 projection; its camera is the spherical
  // mapping offset by that corner.
  QuadTreeInfo const info(vw::BBox2i(2000, 1000, 2000, 1000), vw::Vector2i(8000, 4000), 256, "", "jpg");
  std::shared_ptr<Projection> const camera = info.compute_camera_model();
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->type(), "OffsetSphericalProjection");
  // Tile pixel (0, 0) is projection pixel (2000, 1000): 90 degrees left, 45 up.
  vw::Vector3 const corner = camera->pixel_to_vector(vw::Vector2(0, 0));
  // x 2000 of 8000 is longitude -pi/2 and y 1000 of 4000 is latitude pi/4 upward, which is
  // negative y.
  vw::Vector3 const expected(-std::cos(pi / 4), -std::sin(pi / 4), 0);
  EXPECT_LT((corner - expected).norm(), 1e-12) << corner;

  // Centre pixel (3000, 1500): longitude -45 degrees, latitude 22.5 degrees up.
  LogCapture log;
  vw::Vector3 const center = info.get_center_direction();
  // Tile pixel (1000, 500) is the box centre, so the centre direction must agree with the camera
  // model to rounding.
  EXPECT_LT((center - camera->pixel_to_vector(vw::Vector2(1000, 500))).norm(), 1e-15);
  EXPECT_NE(log.text().find("Get pan, tilt.  Center vec is Vector3("), std::string::npos);
  double pan = -1, tilt = -1;
  info.get_center_pan_tilt(pan, tilt);
  // For the centre at longitude -pi/4 and 22.5 degrees up, the pan comes out 3 pi/4 and the tilt
  // pi/8.
  EXPECT_NEAR(pan, 3 * pi / 4, 1e-12);
  EXPECT_NEAR(tilt, pi / 8, 1e-12);
}

TEST(QuadTreeInfo, CenterStraightUpHasPanZero) {
  // A one-pixel strip along the top edge: the centre is the zenith.
  QuadTreeInfo const info(vw::BBox2i(0, 0, 8000, 1), vw::Vector2i(8000, 4000), 256, "", "jpg");
  double pan = -1, tilt = -1;
  info.get_center_pan_tilt(pan, tilt);
  // At the zenith longitude is undefined; the pan must be exactly 0 there.
  EXPECT_EQ(pan, 0.0);
  EXPECT_NEAR(tilt, pi / 2, 1e-12);
}

}  // namespace
