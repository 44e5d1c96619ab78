/*
 * Exercises the quadtree tile generator against a temporary folder. It covers tile path naming,
 * reduction of four child tiles into a parent, a full JPEG pyramid, a subtree under a name prefix,
 * the single-tile case, aborting and refused tile sizes. The fixture makes a fresh folder for each
 * test and deletes it afterwards. written() lists the files under the tiles folder by relative
 * path. Settings are applied before generate(), which does the writing.
 */
#include <vw/Mosaic/QuadTreeGenerator.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <vw/Core/Exception.h>
#include <vw/FileIO/ImageIO.h>

namespace fs = std::filesystem;
using vw::mosaic::QuadTreeGenerator;
using Px = vw::PixelRGBA<vw::uint8>;

namespace {

class QuadTreeGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so the string's own writable buffer is
    // passed.
    std::string tmpl = (fs::temp_directory_path() / "quadtree_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
    // Tiles go in a subfolder, so written() sees only generator output.
    m_tiles = (m_dir / "tiles").string();
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::set<std::string> written() const {
    std::set<std::string> out;
    // Only regular files are listed; the folders that tiered paths create are skipped.
    for (auto const& e : fs::recursive_directory_iterator(m_tiles))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), m_tiles).string());
    return out;
  }

  fs::path m_dir;
  std::string m_tiles;
};

// A smooth opaque picture, so JPEG keeps values within a few levels.
vw::ImageView<Px> ramp(int w, int h) {
  vw::ImageView<Px> img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img(x, y) = Px(vw::uint8(x * 255 / w), vw::uint8(y * 255 / h), 128, 255);
  return img;
}

TEST(QuadTreeGeneratorPaths, TieredPathsCutTheFullNameIntoThreeCharacterFolders) {
  struct Case {
    const char* name;
    const char* path;
  } const cases[] = {
      {"", "tiles/r"},           {"01", "tiles/r01"},           {"012", "tiles/r01/r012"},
      {"01230", "tiles/r01/r01230"}, {"012301", "tiles/r01/230/r012301"}, {"0123012", "tiles/r01/230/r0123012"},
  };
  // The first folder is r plus the first two characters, and each later folder holds the next
  // three. A folder is made only when characters remain after its group, and the file is r plus
  // the full name, so 012301 gives r01/230/r012301.
  for (auto const& c : cases) EXPECT_EQ(QuadTreeGenerator::tiered_path("tiles", c.name, 3), c.path) << c.name;
  QuadTreeGenerator gen("tiles", vw::ImageView<Px>(1, 1));
  // The same rule is applied under the generator's own name, here tiles.
  EXPECT_EQ(QuadTreeGenerator::tiered_image_path(gen, "0123012"), "tiles/r01/230/r0123012");
}

TEST(QuadTreeGeneratorReduce, ParentIsTheRoundedBoxAverageAndMissingChildrenAreTransparent) {
  vw::ImageView<Px> children[4];
  children[0] = vw::ImageView<Px>(4, 4);
  vw::fill(children[0], Px(10, 20, 30, 255));
  // Pixel (0,0) differs by one in every channel, so the rounding of the 2x2 average becomes
  // visible.
  children[0](0, 0) = Px(11, 21, 31, 254);  // sums 41, 81, 121, 1019 over the 2x2
  children[3] = vw::ImageView<Px>(4, 4);
  vw::fill(children[3], Px(1, 2, 3, 4));
  vw::ImageView<Px> parent;
  // The 4x4 children form an 8x8 area with child 0 at top left and child 3 at bottom right.
  // Children 1 and 2 are empty, so the other two quadrants of the 4x4 parent come out as all-zero
  // pixels.
  vw::mosaic::reduce_children(children, parent, 4);
  EXPECT_EQ(parent(0, 0), Px(10, 20, 30, 255));  // (41 + 2) / 4 = 10, (1019 + 2) / 4 = 255
  EXPECT_EQ(parent(1, 1), Px(10, 20, 30, 255));
  EXPECT_EQ(parent(2, 0), Px());
  EXPECT_EQ(parent(0, 2), Px());
  EXPECT_EQ(parent(3, 3), Px(1, 2, 3, 4));
}

// A 1000 x 500 picture: levels 0-2; tiles that miss the picture are not
// written; the root holds the picture reduced to 250 x 125 and black beyond.
TEST_F(QuadTreeGeneratorTest, PyramidOfA1000x500Picture) {
  const auto img = ramp(1000, 500);
  QuadTreeGenerator gen(m_tiles, img);
  gen.set_tile_size(256);
  gen.set_file_type("jpg");
  gen.set_crop_images(false);
  gen.set_image_path_func(&QuadTreeGenerator::tiered_image_path);
  // With 256-pixel tiles, level 2 is a 4 x 4 grid spanning 1024 pixels, enough for 1000 columns.
  EXPECT_EQ(gen.get_tree_levels(), 2);
  gen.generate();
  // Names of up to three characters ("r13") stay in the root folder.
  const std::set<std::string> expected = {"r.jpg",   "r0.jpg",  "r1.jpg",  "r00.jpg", "r01.jpg", "r02.jpg",
                                          "r03.jpg", "r10.jpg", "r11.jpg", "r12.jpg", "r13.jpg"};
  // Digits name quadrants: 0 top left, 1 top right, 2 bottom left, 3 bottom right. The 500 rows
  // reach only the top half, so level 1 has r0 and r1, and level 2 has the eight tiles under them.
  EXPECT_EQ(written(), expected);

  vw::ImageView<vw::PixelRGB<vw::uint8>> root;
  vw::read_image(root, m_tiles + "/r.jpg");
  ASSERT_EQ(root.cols(), 256);
  ASSERT_EQ(root.rows(), 256);
  for (int y : {10, 60, 120})
    for (int x : {10, 125, 245}) {
      // Root pixel x averages source columns 4x to 4x+3, whose mean column 4x + 1.5 gives the
      // expected ramp value; the tolerance of 4 absorbs JPEG error.
      const double ex = (4 * x + 1.5) * 255 / 1000, ey = (4 * y + 1.5) * 255 / 500;
      EXPECT_NEAR(root(x, y).r(), ex, 4) << x << "," << y;
      EXPECT_NEAR(root(x, y).g(), ey, 4) << x << "," << y;
    }
  // The picture fills only 250 x 125 root pixels, so (100, 200) lies below it and (252, 60) to its
  // right.
  EXPECT_LE(root(100, 200).r() + root(100, 200).g() + root(100, 200).b(), 6) << "black below the picture";
  EXPECT_LE(root(252, 60).b(), 3) << "black right of the picture";

  // A partly covered finest tile is written full size, black outside.
  vw::ImageView<vw::PixelRGB<vw::uint8>> edge;
  vw::read_image(edge, m_tiles + "/r13.jpg");  // x 3, y 1: pixels [768, 1024) x [256, 512)
  ASSERT_EQ(edge.cols(), 256);
  ASSERT_EQ(edge.rows(), 256);
  // Column 10 of r13 is source column 778, inside the picture, so blue keeps 128. Columns past
  // 1000 - 768 = 232 and rows past 500 - 256 = 244 are black.
  EXPECT_NEAR(edge(10, 10).b(), 128, 4);
  EXPECT_LE(edge(240, 10).b(), 4);
  EXPECT_LE(edge(10, 250).b(), 4);
}

// A subtree under a tile named by a prefix, the way full-resolution blocks
// are written under their work tile.
TEST_F(QuadTreeGeneratorTest, SubtreeUnderAPrefix) {
  for (int side : {512, 1024}) {
    // Clears the previous iteration's output so written() counts only this run.
    fs::remove_all(m_tiles);
    QuadTreeGenerator gen(m_tiles, ramp(side, side));
    gen.set_crop_images(false);
    gen.set_image_path_func([](QuadTreeGenerator const& g, std::string const& name) {
      // Prefixing every name with 21 puts the root at r21 and its children at r210 to r213, laid
      // out by the tiered rule.
      return QuadTreeGenerator::tiered_path(g.get_name(), "21" + name, 3);
    });
    gen.generate();
    const auto files = written();
    // 512 gives the root plus 4 children; 1024 adds another level, 1 + 4 + 16 = 21 files.
    EXPECT_EQ(files.size(), side == 512 ? 5u : 21u);
    EXPECT_TRUE(files.count("r21.jpg"));
    for (const char* f : {"r21/r210.jpg", "r21/r211.jpg", "r21/r212.jpg", "r21/r213.jpg"}) EXPECT_TRUE(files.count(f)) << f;
    if (side == 1024) {
      // A level-two name such as 2103 still sits in r21, because no complete three-character group
      // is followed by more characters.
      EXPECT_TRUE(files.count("r21/r2103.jpg"));
    }
  }
}

TEST_F(QuadTreeGeneratorTest, SmallPictureGivesOnlyTheRootAndCroppingWritesItsExtent) {
  QuadTreeGenerator gen(m_tiles, ramp(200, 100));
  gen.set_image_path_func(&QuadTreeGenerator::tiered_image_path);
  // 200 x 100 fits in one tile, so there are no levels below the root.
  EXPECT_EQ(gen.get_tree_levels(), 0);
  gen.generate();
  EXPECT_EQ(written(), std::set<std::string>{"r.jpg"});
  vw::ImageView<vw::PixelRGB<vw::uint8>> root;
  vw::read_image(root, m_tiles + "/r.jpg");
  // With cropping at its default, the root is written at the picture's own 200 x 100, not as a
  // full tile.
  EXPECT_EQ(root.cols(), 200);
  EXPECT_EQ(root.rows(), 100);
}

TEST_F(QuadTreeGeneratorTest, AbortRequestStopsBetweenTiles) {
  struct Aborting : vw::ProgressCallback {
    // Abort is requested before generation starts, so generate() throws Aborted and the root tile
    // is never written.
    Aborting() { request_abort(); }
  } abort;
  QuadTreeGenerator gen(m_tiles, ramp(600, 600));
  EXPECT_THROW(gen.generate(abort), vw::Aborted);
  EXPECT_FALSE(fs::exists(m_tiles + "/r.jpg"));
}

TEST(QuadTreeGeneratorSettings, OddTileSizeIsRefused) {
  QuadTreeGenerator gen("tiles", vw::ImageView<Px>(1, 1));
  // An odd size such as 255 is refused, and so is 0, each with ArgumentErr.
  EXPECT_THROW(gen.set_tile_size(255), vw::ArgumentErr);
  EXPECT_THROW(gen.set_tile_size(0), vw::ArgumentErr);
}

}  // namespace
