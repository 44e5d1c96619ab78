#include "velmora-common/VelmoraStitcherBlend2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <vw/FileIO/ImageIO.h>
#include <vw/Image/ImageViewRef.h>

#include "common/Global.h"
#include "tests/common/support/LogCapture.h"
#include "velmora-common/FastImageComposite.h"
#include "velmora-common/ImageProjector.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraProjector.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;
using vw::BBox2i;
using vw::Vector2;
using vw::Vector2i;

namespace {

fs::path make_temp_dir(char const* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "_XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

vw::ImageView<vw::uint8> mask_of(int cols, int rows, std::vector<Vector2i> const& set) {
  vw::ImageView<vw::uint8> m(cols, rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) m(x, y) = 0;
  for (auto const& p : set) m(p.x(), p.y()) = 255;
  return m;
}

// --- fit_tight_bbox and upsample ---------------------------------------------

TEST(FitTightBBox, EmptyAndSinglePixelAndSpread) {
  BBox2i box(1, 2, 3, 4);
  EXPECT_FALSE(fit_tight_bbox(mask_of(8, 9, {}), box));
  EXPECT_EQ(box.min(), Vector2i(std::numeric_limits<int>::max(), std::numeric_limits<int>::max()));
  EXPECT_EQ(box.max(), Vector2i(std::numeric_limits<int>::min(), std::numeric_limits<int>::min()));

  ASSERT_TRUE(fit_tight_bbox(mask_of(8, 9, {{3, 5}}), box));
  EXPECT_EQ(box, BBox2i(Vector2i(3, 5), Vector2i(4, 6)));

  ASSERT_TRUE(fit_tight_bbox(mask_of(8, 9, {{6, 1}, {0, 7}, {2, 8}}), box));
  EXPECT_EQ(box, BBox2i(Vector2i(0, 1), Vector2i(7, 9)));
}

TEST(Upsample, RoundsTheRequestOutwardAndReplicatesPixels) {
  // A 6 x 3 mask at pass-1 pixels [0, 6) x [10, 13) whose columns count 0..5.
  vw::ImageView<vw::uint8> mask1(6, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) mask1(x, y) = vw::uint8(10 * x + y);
  const BBox2i mask_box1(0, 10, 6, 3);

  BBox2i box2;
  vw::ImageView<vw::uint8> mask2;
  // x: [5, 9) at scale 4 is pass-1 [1, 3), eight pixels [4, 12); y: [41, 44)
  // is pass-1 row 10 only, cut to nothing more.
  ASSERT_TRUE(upsample(mask_box1, mask_box1, mask1, 4, BBox2i(Vector2i(5, 41), Vector2i(9, 44)), box2, mask2));
  EXPECT_EQ(box2, BBox2i(Vector2i(4, 40), Vector2i(12, 44)));
  ASSERT_EQ(mask2.cols(), 8);
  ASSERT_EQ(mask2.rows(), 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(mask2(x, y), 10 * (1 + x / 4)) << x << "," << y;

  // The tight box cuts the request: only pass-1 columns [2, 4) and rows [11, 13).
  const BBox2i tight(Vector2i(2, 11), Vector2i(4, 13));
  ASSERT_TRUE(upsample(mask_box1, tight, mask1, 2, BBox2i(Vector2i(-6, 0), Vector2i(40, 40)), box2, mask2));
  EXPECT_EQ(box2, BBox2i(Vector2i(4, 22), Vector2i(8, 26)));
  EXPECT_EQ(mask2(0, 0), 21);
  EXPECT_EQ(mask2(3, 3), 32);

  // Negative requests round outward too: [-7, -1) at scale 4 is pass-1 [-2, 0).
  const BBox2i left_box(-4, 0, 4, 1);
  vw::ImageView<vw::uint8> left(4, 1);
  for (int x = 0; x < 4; ++x) left(x, 0) = vw::uint8(x + 1);
  ASSERT_TRUE(upsample(left_box, left_box, left, 4, BBox2i(Vector2i(-7, 0), Vector2i(-1, 4)), box2, mask2));
  EXPECT_EQ(box2, BBox2i(Vector2i(-8, 0), Vector2i(0, 4)));
  EXPECT_EQ(mask2(0, 0), 3);

  // A request the tight box misses: false, and mask2 keeps what it held.
  vw::ImageView<vw::uint8> kept = mask2;
  const BBox2i kept_box = box2;
  EXPECT_FALSE(upsample(mask_box1, tight, mask1, 4, BBox2i(Vector2i(100, 0), Vector2i(120, 60)), box2, mask2));
  EXPECT_EQ(mask2.data(), kept.data());
  EXPECT_EQ(box2, kept_box);
}

// --- Assembling pass-1 tiles ---------------------------------------------------

class AssembleTiles : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = make_temp_dir("assemble");
    // 612 x 512 at full resolution: three levels, 3 x 2 tiles at level 2.
    m_info = QuadTreeInfo(BBox2i(0, 0, 612, 512), Vector2i(4000, 2000), 256, m_dir.string(), "png");
    ASSERT_EQ(m_info.m_nlevels, 3);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) write_tile(x, y);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Pixel (u, v) of tile (x, y) encodes the tile and the place in it.
  static PixelRGBA8 pixel(int x, int y, int u, int v) {
    return PixelRGBA8(vw::uint8(40 * x + 100 * y + 1), vw::uint8(u), vw::uint8(v), 255);
  }
  std::string file(int x, int y) const {
    return vw::mosaic::QuadTreeGenerator::tiered_path(m_dir.string(), QuadTreeInfo::quadtree_path_string(x, y, 2), 3) +
           ".png";
  }
  void write_tile(int x, int y) {
    vw::ImageView<PixelRGBA8> t(256, 256);
    for (int v = 0; v < 256; ++v)
      for (int u = 0; u < 256; ++u) t(u, v) = pixel(x, y, u, v);
    fs::create_directories(fs::path(file(x, y)).parent_path());
    vw::write_image(file(x, y), t);
  }
  vw::ImageView<PixelRGBA8> assemble(int x, int y) {
    vw::ImageView<PixelRGBA8> out;
    assemble_image_from_pass1_tile_files(m_dir.string(), m_info, "png", TileIndex(x, y, 2), 256, 257, 0, out);
    EXPECT_EQ(out.cols(), 257);
    EXPECT_EQ(out.rows(), 257);
    return out;
  }

  fs::path m_dir;
  QuadTreeInfo m_info;
};

TEST_F(AssembleTiles, InteriorTileTakesOneColumnAndRowFromItsNeighbours) {
  LogCapture log;
  const auto out = assemble(1, 0);
  EXPECT_EQ(out(0, 0), pixel(1, 0, 0, 0));
  EXPECT_EQ(out(255, 255), pixel(1, 0, 255, 255));
  EXPECT_EQ(out(256, 17), pixel(2, 0, 0, 17));
  EXPECT_EQ(out(17, 256), pixel(1, 1, 17, 0));
  EXPECT_EQ(out(256, 256), pixel(2, 1, 0, 0));
  EXPECT_EQ(log.text().find("cannot read"), std::string::npos);
}

TEST_F(AssembleTiles, EdgeTilesGetTransparentMarginsSilently) {
  LogCapture log;
  const struct {
    int x, y;
    bool right_transparent, bottom_transparent;
  } cases[] = {{2, 0, true, false}, {0, 1, false, true}, {2, 1, true, true}};
  for (auto const& c : cases) {
    const auto out = assemble(c.x, c.y);
    EXPECT_EQ(out(100, 100), pixel(c.x, c.y, 100, 100));
    EXPECT_EQ(out(256, 5) == PixelRGBA8(), c.right_transparent) << c.x << "," << c.y;
    EXPECT_EQ(out(5, 256) == PixelRGBA8(), c.bottom_transparent) << c.x << "," << c.y;
    EXPECT_EQ(out(256, 256), PixelRGBA8());
  }
  EXPECT_EQ(log.text().find("cannot read"), std::string::npos) << log.text();
}

TEST_F(AssembleTiles, UnreadableTileInsideThePyramidIsTransparentAndLogged) {
  { std::ofstream(file(1, 1), std::ios::trunc) << "not an image"; }
  fs::remove(file(2, 1));
  LogCapture log;
  const auto out = assemble(1, 0);
  EXPECT_EQ(out(3, 3), pixel(1, 0, 3, 3));
  EXPECT_EQ(out(256, 3), pixel(2, 0, 0, 3));
  EXPECT_EQ(out(3, 256), PixelRGBA8());
  EXPECT_EQ(out(256, 256), PixelRGBA8());
  const std::string text = log.text();
  EXPECT_NE(text.find("cannot read pass-1 tile " + file(1, 1)), std::string::npos) << text;
  EXPECT_NE(text.find("cannot read pass-1 tile " + file(2, 1)), std::string::npos) << text;

  const auto damaged = assemble(1, 1);
  EXPECT_EQ(damaged(0, 0), PixelRGBA8());
  EXPECT_EQ(damaged(255, 255), PixelRGBA8());
}

// --- Blocks -----------------------------------------------------------------------

constexpr double kPi = 3.14159265358979323846;

// Two pictures side by side on the equator, written to files, projected at
// pass 1 (720 x 360 for the sphere) and pass 2 (four times that); the pass-1
// seam masks and the pass-1 tile are made here as blend pass 1 would.
class BlockFixture : public ::testing::Test {
 protected:
  static constexpr int kScale = 4;

  void SetUp() override {
    m_saved_levels = VelmoraStitcher::m_pass2_levels;
    VelmoraStitcher::m_pass2_levels = 2;
    m_dir = make_temp_dir("blend2");
    m_stitcher.m_velmora_filename = (m_dir / "pano.velmora").string();
    auto& layout = m_stitcher.m_image_layout;
    const Vector2i size(400, 300);
    for (int k = 0; k < 2; ++k) {
      const fs::path path = m_dir / ("pic" + std::to_string(k) + ".png");
      vw::ImageView<PixelRGBA8> pic(size.x(), size.y());
      for (int v = 0; v < size.y(); ++v)
        for (int u = 0; u < size.x(); ++u) {
          // Smooth waves, and picture 1 brighter: the seam must come from pass 1.
          const double a = 2 * kPi * u / 64, b = 2 * kPi * v / 64;
          pic(u, v) = PixelRGBA8(vw::uint8(90 + 50 * std::sin(a) * std::sin(b) + 40 * k),
                                 vw::uint8(80 + 50 * std::cos(a * 2 / 3)), vw::uint8(v / 2), 255);
        }
      vw::write_image(path.string(), pic);
      auto image = std::make_shared<VelmoraStitcherImage>(path);
      RotatedSimpleCameraModel cam;
      cam.pixel_size = size;
      cam.center_pixel = Vector2(size.x() / 2.0, size.y() / 2.0);
      cam.fl_in_pixels = 400;
      // Yaw of 35 degrees per column.
      const double a = 35.0 * k * kPi / 180;
      cam.rotation << std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a);
      image->m_camera_model = cam;
      image->m_size = size;
      layout.m_images.push_back(image);
    }
    layout.m_major_size = 1;
    layout.update_layout();

    m_stitcher.m_pass1_projector = std::make_shared<VelmoraProjector>(m_stitcher, nullptr, nullptr, 0);
    m_stitcher.m_pass1_projector->generate_image_projector_grid(std::make_shared<SphericalProjection>(Vector2(720, 360)),
                                                                2, 4);
    m_stitcher.m_pass2_projector = m_stitcher.m_pass1_projector->create_scaled_copy(kScale, 1, 10);
    m_stitcher.m_pass2_projector->nudge(Vector2(0.5, 0.5));
    const BBox2i bounds2 = m_stitcher.m_pass2_projector->get_output_bounds();
    m_stitcher.m_quadtree_info = QuadTreeInfo(bounds2, Vector2i(2880, 1440), 256,
                                              m_stitcher.blended_quadtree_directory(), "jpg");
  }
  void TearDown() override {
    VelmoraStitcher::m_pass2_levels = m_saved_levels;
    fs::remove_all(m_dir);
  }

  // The pass-1 blend: seam masks into "temporary" and the composite.
  vw::ImageView<PixelRGBA8> blend_pass1_fixture() {
    fs::create_directories(m_stitcher.temporary_directory());
    auto& grid = *m_stitcher.m_pass1_projector;
    vw::mosaic::FastImageComposite<> composite(16384);
    composite.set_blend_frac(0.125f);
    for (int i = 0; i < grid.num_image_projectors(); ++i) {
      vw::ImageView<PixelRGBA8> projected;
      const BBox2i box = grid.get_image_projector(i).get_bbox();
      grid.get_image_projector(i).project(projected, box, vw::BilinearInterpolation());
      composite.insert(vw::ImageViewRef<PixelRGBA8>(projected), box.min().x(), box.min().y(),
                       m_stitcher.mask_filename(i));
    }
    composite.set_bbox(grid.get_output_bounds());
    composite.prepare();
    return composite.blend_patch(BBox2i(0, 0, composite.cols(), composite.rows()));
  }

  // Writes the work-level tiles of a pass-1 composite.
  void write_pass1_tiles(vw::ImageView<PixelRGBA8> const& pass1, int work_level) {
    const Vector2i n = m_stitcher.m_quadtree_info.valid_tiles_at_level(work_level);
    for (int ty = 0; ty < n.y(); ++ty)
      for (int tx = 0; tx < n.x(); ++tx) {
        vw::ImageView<PixelRGBA8> t(256, 256);
        for (int v = 0; v < 256; ++v)
          for (int u = 0; u < 256; ++u) {
            const int x = tx * 256 + u, y = ty * 256 + v;
            t(u, v) = x < pass1.cols() && y < pass1.rows() ? pass1(x, y) : PixelRGBA8();
          }
        const std::string f = m_stitcher.m_quadtree_info.compute_tile_filename(tx, ty, work_level);
        fs::create_directories(fs::path(f).parent_path());
        vw::write_image(f, t);
      }
  }

  BBox2i block_bbox_proj(TileIndex const& tile) const {
    return m_stitcher.m_quadtree_info.get_bbox(tile) + m_stitcher.m_pass2_projector->get_output_bounds().min();
  }

  int m_saved_levels = 2;
  fs::path m_dir;
  VelmoraStitcher m_stitcher;
};

TEST_F(BlockFixture, BlendedBlockAgreesWithThePass1PreviewAtTheCoarseLevel) {
  const vw::ImageView<PixelRGBA8> pass1 = blend_pass1_fixture();
  ASSERT_EQ(m_stitcher.m_quadtree_info.m_nlevels, 3);  // one work tile at level 0
  write_pass1_tiles(pass1, 0);

  const TileIndex tile(0, 0, 0);
  vw::ImageView<PixelRGBA8> block;
  vw::ProgressCallback progress;
  m_stitcher.blend_block(tile, block_bbox_proj(tile), block, progress, 0.125f);
  ASSERT_EQ(block.cols(), 1024);
  ASSERT_EQ(block.rows(), 1024);
  EXPECT_DOUBLE_EQ(progress.progress(), 1.0);
  EXPECT_GT(m_stitcher.m_num_projected_pixels.load(), 0u);

  // Pass-1 pixel (x, y) sits at block pixel (4x, 4y): compare it with the
  // block averaged over the 4 x 4 area centred there, away from the
  // panorama's edges (the JPEG tiles of pass 1 have no alpha, so beyond the
  // edges they hold opaque black). Pass 1 samples other source positions and
  // its tiles are lossy, so a level or two of difference remains; a block
  // shifted by one pass-1 pixel, or seamed elsewhere, would differ by far more.
  const double w[5] = {0.125, 0.25, 0.25, 0.25, 0.125};
  auto inside = [&](int x, int y) {
    for (int v = -3; v <= 3; ++v)
      for (int u = -3; u <= 3; ++u) {
        const int px = x + u, py = y + v;
        if (px < 0 || py < 0 || px >= pass1.cols() || py >= pass1.rows() || pass1(px, py).a() != 255) return false;
      }
    return true;
  };
  double sum = 0;
  int compared = 0;
  for (int y = 0; y < pass1.rows(); ++y)
    for (int x = 0; x < pass1.cols(); ++x) {
      if (!inside(x, y)) continue;
      double mean[3] = {0, 0, 0};
      for (int v = -2; v <= 2; ++v)
        for (int u = -2; u <= 2; ++u) {
          PixelRGBA8 const& p = block(kScale * x + u, kScale * y + v);
          ASSERT_EQ(p.a(), 255) << x << "," << y;
          for (int c = 0; c < 3; ++c) mean[c] += w[u + 2] * w[v + 2] * p[c];
        }
      for (int c = 0; c < 3; ++c) sum += std::abs(mean[c] - pass1(x, y)[c]);
      ++compared;
    }
  ASSERT_GT(compared, pass1.cols() * pass1.rows() / 3);
  EXPECT_LT(sum / (3 * compared), 3.0);
}

// Far from every picture: nothing is projected, and since coverage comes from
// full resolution alone, the block is transparent whatever pass 1 holds.
TEST_F(BlockFixture, BlockThatNoPictureMeetsIsTransparent) {
  m_stitcher.m_pass2_projector->set_output_bounds(BBox2i(-100000, 0, 4096, 4096));
  m_stitcher.m_quadtree_info = QuadTreeInfo(BBox2i(-100000, 0, 4096, 4096), Vector2i(2880, 1440), 256,
                                            m_stitcher.blended_quadtree_directory(), "jpg");
  const TileIndex tile(1, 0, 2);
  const std::string f = m_stitcher.m_quadtree_info.compute_tile_filename(1, 0, 2);
  fs::create_directories(fs::path(f).parent_path());
  vw::ImageView<PixelRGBA8> grey(256, 256);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) grey(x, y) = PixelRGBA8(90, 90, 90, 255);
  vw::write_image(f, grey);

  vw::ImageView<PixelRGBA8> block;
  vw::ProgressCallback progress;
  m_stitcher.blend_block(tile, block_bbox_proj(tile), block, progress, 0.125f);
  ASSERT_EQ(block.cols(), 1024);
  EXPECT_EQ(m_stitcher.m_num_projected_pixels.load(), 0u);
  EXPECT_DOUBLE_EQ(progress.progress(), 1.0);
  for (int y = 0; y < 1024; y += 37)
    for (int x = 0; x < 1024; x += 37) ASSERT_EQ(block(x, y), PixelRGBA8()) << x << "," << y;
}

TEST_F(BlockFixture, DraftLaysLaterPicturesOverEarlierOnes) {
  const TileIndex tile(0, 0, 0);
  const BBox2i box = block_bbox_proj(tile);
  vw::ImageView<PixelRGBA8> block;
  vw::ProgressCallback progress;
  m_stitcher.draft_block(tile, box, block, progress);
  ASSERT_EQ(block.cols(), 1024);
  EXPECT_DOUBLE_EQ(progress.progress(), 1.0);

  auto const& grid = *m_stitcher.m_pass2_projector;
  ASSERT_EQ(grid.num_image_projectors(), 2);
  vw::ImageView<PixelRGBA8> first, second;
  grid.get_image_projector(0).project(first, box, vw::BilinearInterpolation());
  grid.get_image_projector(1).project(second, box, vw::BilinearInterpolation());
  // Each picture counts only inside its own box (beyond it a projector may
  // render the view behind its camera).
  BBox2i box0 = grid.get_image_projector(0).get_bbox(), box1 = grid.get_image_projector(1).get_bbox();
  box0 -= box.min();
  box1 -= box.min();
  int overlap = 0, first_only = 0;
  for (int y = 0; y < 1024; y += 3)
    for (int x = 0; x < 1024; x += 3) {
      if (!box0.contains(Vector2i(x, y))) first(x, y) = PixelRGBA8();
      if (!box1.contains(Vector2i(x, y))) second(x, y) = PixelRGBA8();
      // Block and references render over different boxes, so their sampling
      // grids differ slightly.
      auto near = [](PixelRGBA8 const& p, PixelRGBA8 const& q) {
        for (int c = 0; c < 4; ++c)
          if (std::abs(p[c] - q[c]) > 3) return false;
        return true;
      };
      if (second(x, y).a() == 255) {
        ASSERT_TRUE(near(block(x, y), second(x, y))) << x << "," << y << block(x, y) << second(x, y);
        if (first(x, y).a() == 255) ++overlap;
      } else if (second(x, y).a() == 0 && first(x, y).a() == 255) {
        ASSERT_TRUE(near(block(x, y), first(x, y))) << x << "," << y << block(x, y) << first(x, y);
        ++first_only;
      }
    }
  EXPECT_GT(overlap, 100);
  EXPECT_GT(first_only, 100);
}

TEST_F(BlockFixture, MaskWithoutPixelsInTheRequestAddsNothing) {
  fs::create_directories(m_stitcher.temporary_directory());
  vw::write_image(m_stitcher.mask_filename(0), mask_of(20, 10, {}));
  vw::write_image(m_stitcher.mask_filename(1), mask_of(20, 10, {{19, 9}}));
  LogCapture log;
  vw::ImageView<vw::uint8> mask;
  BBox2i mask_box;
  EXPECT_FALSE(m_stitcher.upsample_pass1_mask(m_stitcher.mask_filename(0), Vector2i(0, 0), BBox2i(0, 0, 80, 40), mask,
                                              mask_box));
  EXPECT_NE(log.text().find("yowsa! mask is empty, skipping this input image"), std::string::npos);
  EXPECT_FALSE(m_stitcher.upsample_pass1_mask(m_stitcher.mask_filename(1), Vector2i(0, 0), BBox2i(0, 0, 40, 20), mask,
                                              mask_box));
  ASSERT_TRUE(m_stitcher.upsample_pass1_mask(m_stitcher.mask_filename(1), Vector2i(100, 7), BBox2i(0, 0, 1000, 1000),
                                             mask, mask_box));
  EXPECT_EQ(mask_box, BBox2i(Vector2i(476, 64), Vector2i(480, 68)));
  EXPECT_THROW(m_stitcher.upsample_pass1_mask((m_dir / "missing.png").string(), Vector2i(0, 0), BBox2i(0, 0, 4, 4),
                                              mask, mask_box),
               std::exception);
}

}  // namespace

// --- Pass-2 workers ---------------------------------------------------------------

// A pass-2 run over a panorama far from both pictures, drafted: every block
// is transparent, so the runs test the scheduling, the tile files, failures
// and cancels, not the pixels.
class Pass2Workers : public BlockFixture {
 protected:
  void SetUp() override {
    BlockFixture::SetUp();
    m_saved_threads = global::max_num_threads;
  }
  void TearDown() override {
    global::max_num_threads = m_saved_threads;
    BlockFixture::TearDown();
  }
  // A pyramid over a w x h box; the temporary folder holds a seam mask.
  void prepare(int w, int h) {
    const BBox2i bounds(-200000, 0, w, h);
    m_stitcher.m_pass2_projector->set_output_bounds(bounds);
    m_stitcher.m_quadtree_info =
        QuadTreeInfo(bounds, Vector2i(2880, 1440), 256, m_stitcher.blended_quadtree_directory(), "jpg");
    m_stitcher.m_tile_status_set =
        std::make_shared<TileStatusSet>(m_stitcher.m_quadtree_info, VelmoraStitcher::m_pass2_levels);
    fs::create_directories(m_stitcher.temporary_directory());
    vw::write_image(m_stitcher.mask_filename(0), mask_of(4, 4, {{1, 1}}));
  }
  // Tiles of the levels below the work level that have no file.
  int missing_pass2_tiles() const {
    std::vector<std::string> missing;
    m_stitcher.m_quadtree_info.all_tiles_exist(missing);
    int n = 0;
    const int first = m_stitcher.m_tile_status_set->work_level() + 1;
    for (int level = first; level < m_stitcher.m_quadtree_info.m_nlevels; ++level) {
      const Vector2i valid = m_stitcher.m_quadtree_info.valid_tiles_at_level(level);
      for (int y = 0; y < valid.y(); ++y)
        for (int x = 0; x < valid.x(); ++x)
          if (!fs::exists(m_stitcher.m_quadtree_info.compute_tile_filename(x, y, level))) ++n;
    }
    return n;
  }

  int m_saved_threads = 1;
};

// Counts report_finished; optionally asks for an abort at the n-th report.
class CountingProgress : public vw::ProgressCallback {
 public:
  explicit CountingProgress(int abort_at = -1) : m_abort_at(abort_at) {}
  void report_progress(double p) const override {
    vw::ProgressCallback::report_progress(p);
    tick();
  }
  void report_incremental_progress(double d) const override {
    vw::ProgressCallback::report_incremental_progress(d);
    tick();
  }
  void report_finished() const override {
    ++m_finished;
    vw::ProgressCallback::report_finished();
  }
  mutable std::atomic<int> m_finished{0};

 private:
  void tick() const {
    if (++m_reports == m_abort_at) request_abort();
  }
  int m_abort_at;
  mutable std::atomic<int> m_reports{0};
};

TEST_F(Pass2Workers, SixThousandByThreeThousandWritesLevelsFourAndFive) {
  prepare(6000, 3000);
  ASSERT_EQ(m_stitcher.m_quadtree_info.m_nlevels, 6);
  ASSERT_EQ(m_stitcher.m_tile_status_set->work_level(), 3);
  global::max_num_threads = 3;
  LogCapture log;
  CountingProgress progress;
  m_stitcher.blend_pass2(Vector2i(2880, 1440), progress, true, 0.125f);

  EXPECT_EQ(missing_pass2_tiles(), 0);
  // Nothing at or above the work level: those are pass 1's.
  EXPECT_FALSE(fs::exists(m_stitcher.m_quadtree_info.compute_tile_filename(0, 0, 3)));
  EXPECT_FALSE(fs::exists(m_stitcher.temporary_directory()));
  EXPECT_NEAR(progress.progress(), 1.0, 1e-6);
  EXPECT_EQ(progress.m_finished.load(), 1);
  const std::string text = log.text();
  EXPECT_NE(text.find("blend_pass2: generating quadtree levels 4-5"), std::string::npos);
  EXPECT_NE(text.find("VelmoraStitcher::blend_pass2:  no child exception"), std::string::npos);
}

TEST_F(Pass2Workers, SurplusWorkersProcessNothing) {
  prepare(700, 300);  // three levels: one work tile at level 0
  ASSERT_EQ(m_stitcher.m_tile_status_set->num_total_subtrees() - 1, 1);
  global::max_num_threads = 3;
  LogCapture log;
  vw::ProgressCallback progress;
  m_stitcher.blend_pass2(Vector2i(2880, 1440), progress, true, 0.125f);
  const std::string text = log.text();
  EXPECT_NE(text.find(": processed 1 tiles"), std::string::npos) << text;
  // Two workers find nothing: each says so right after starting (lines of
  // other threads may come between).
  int idle = 0;
  for (std::size_t at = 0; (at = text.find(": processed 0 tiles", at)) != std::string::npos; ++at) {
    const std::size_t line = text.rfind('\n', at) + 1;
    const std::string label = text.substr(line, at - line);
    std::vector<std::string> own;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind(label + ":", 0) == 0) own.push_back(l.substr(label.size()));
    // A fast queue thread may run two of the tasks one after the other.
    for (std::size_t k = 0; k < own.size(); ++k)
      if (own[k] == ": processed 0 tiles") {
        EXPECT_TRUE(k > 0 && own[k - 1] == ": starting") << label;
      }
    ++idle;
  }
  EXPECT_EQ(idle, 2);
  EXPECT_EQ(missing_pass2_tiles(), 0);
}

TEST_F(Pass2Workers, FailingWorkerIsRethrownAndTheSetAbandoned) {
  prepare(6000, 3000);
  // The tiles of every work tile named "01..." go below the folder r01,
  // which a plain file blocks.
  fs::create_directories(m_stitcher.blended_quadtree_directory());
  { std::ofstream(m_stitcher.blended_quadtree_directory() + "/r01") << "blocking"; }
  global::max_num_threads = 2;
  LogCapture log;
  vw::ProgressCallback progress;
  EXPECT_THROW(m_stitcher.blend_pass2(Vector2i(2880, 1440), progress, true, 0.125f), std::exception);
  const std::string text = log.text();
  EXPECT_NE(text.find("storing for parent rethrow"), std::string::npos) << text;
  EXPECT_NE(text.find("VelmoraStitcher::blend_pass2:  rethrowing child exception"), std::string::npos);
  EXPECT_TRUE(m_stitcher.m_tile_status_set->is_abandoned());
  EXPECT_TRUE(fs::exists(m_stitcher.mask_filename(0)));  // kept for diagnosis
  EXPECT_GT(missing_pass2_tiles(), 0);
  EXPECT_FALSE(progress.abort_requested());  // a failure is not the user's cancel
}

TEST_F(Pass2Workers, CancelStopsTheWorkersAndKeepsFinishedTiles) {
  prepare(6000, 3000);
  global::max_num_threads = 2;
  CountingProgress progress(20);
  LogCapture log;
  EXPECT_THROW(m_stitcher.blend_pass2(Vector2i(2880, 1440), progress, true, 0.125f), vw::Aborted);
  const std::string text = log.text();
  EXPECT_NE(text.find("BlendPass2Thread caught \"Aborted\" exception, terminating"), std::string::npos);
  EXPECT_EQ(text.find("rethrowing child exception"), std::string::npos);
  EXPECT_TRUE(m_stitcher.m_tile_status_set->is_abandoned());
  EXPECT_FALSE(fs::exists(m_stitcher.temporary_directory()));
  EXPECT_EQ(progress.m_finished.load(), 0);
  // Some subtrees were finished before the cancel, and stay.
  const int missing = missing_pass2_tiles();
  EXPECT_GT(missing, 0);
  EXPECT_LT(missing, 18 * 20);
}
