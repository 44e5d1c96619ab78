#include "velmora-common/VelmoraProjector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>

#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;
using vw::BBox2i;
using vw::Vector2;
using vw::Vector2i;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int W = 720, H = 360;  // 2 output pixels per degree

// A camera looking at longitude yaw and latitude pitch (degrees).
RotatedSimpleCameraModel camera(double yaw, double pitch, Vector2i size, double fl) {
  RotatedSimpleCameraModel cam;
  cam.pixel_size = size;
  cam.center_pixel = Vector2(size.x() / 2.0, size.y() / 2.0);
  cam.fl_in_pixels = fl;
  const double a = yaw * kPi / 180, b = pitch * kPi / 180;
  vw::Matrix3x3 ry, rx;
  ry << std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a);
  rx << 1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b);
  cam.rotation = ry * rx;
  return cam;
}

// A stitcher whose picture grid has nc columns of nr rows, column k looking
// at longitude first_yaw + k * step, rows 30 degrees apart. The pictures'
// sizes are known, so nothing is opened unless files are asked for.
class ProjectorGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "projgrid_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  void make_grid(int nc, int nr, double step, double first_yaw = 0, Vector2i size = Vector2i(200, 150),
                 bool write_files = false) {
    auto& layout = m_stitcher.m_image_layout;
    for (int k = 0; k < nc; ++k)
      for (int y = 0; y < nr; ++y) {
        const fs::path file = m_dir / ("pic" + std::to_string(k) + "_" + std::to_string(y) + ".png");
        auto image = std::make_shared<VelmoraStitcherImage>(file);
        image->m_camera_model = camera(first_yaw + k * step, (y - (nr - 1) / 2.0) * 30, size, 200);
        if (write_files) {
          vw::ImageView<PixelRGBA8> pic(size.x(), size.y());
          for (int v = 0; v < size.y(); ++v)
            for (int u = 0; u < size.x(); ++u) pic(u, v) = PixelRGBA8(vw::uint8(u), vw::uint8(v), vw::uint8(k * 20), 255);
          vw::write_image(file.string(), pic);
        }
        image->m_size = size;
        layout.m_images.push_back(image);
      }
    layout.m_major_size = nr;  // column-first: nr rows per column
    layout.update_layout();
    ASSERT_EQ(layout.m_size, Vector2i(nc, nr));
  }

  std::shared_ptr<VelmoraProjector> generate(int cache_size = 0) {
    auto grid = std::make_shared<VelmoraProjector>(m_stitcher, nullptr, nullptr, cache_size);
    grid->generate_image_projector_grid(std::make_shared<SphericalProjection>(Vector2(W, H)), 1, 1);
    return grid;
  }

  fs::path m_dir;
  VelmoraStitcher m_stitcher;
};

TEST_F(ProjectorGrid, PartialPanoramaHasNoCopyColumns) {
  make_grid(3, 2, 40);
  auto grid = generate();
  EXPECT_FALSE(grid->is_360_wrap());
  ASSERT_EQ(grid->num_image_projectors(), 6);
  EXPECT_EQ(grid->capacity_image_projectors(), 10);
  EXPECT_EQ(grid->get_image_projector(0).get_loc(), Vector2i(0, 0));
  EXPECT_EQ(grid->get_image_projector(1).get_loc(), Vector2i(0, 1));
  EXPECT_EQ(grid->get_image_projector(5).get_loc(), Vector2i(2, 1));
  EXPECT_EQ(grid->get_image_projector_from_grid_loc(Vector2i(-1, 0)), nullptr);
  EXPECT_EQ(grid->get_image_projector_from_grid_loc(Vector2i(3, 1)), nullptr);
  EXPECT_EQ(grid->get_image_projector_from_grid_loc(Vector2i(7, 0)), nullptr);
  ASSERT_NE(grid->get_image_projector_from_grid_loc(Vector2i(1, 1)), nullptr);
  EXPECT_EQ(grid->get_image_projector_from_grid_loc(Vector2i(1, 1))->get_source_image(),
            m_stitcher.m_image_layout.grid_image(1, 1));

  // The bounds are the union of the projector boxes, and every box lies in them.
  BBox2i expected;
  for (int i = 0; i < 6; ++i) expected.grow(grid->get_image_projector(i).get_bbox());
  EXPECT_EQ(grid->get_output_bounds(), expected);
  EXPECT_LT(expected.width(), W);
  for (int i = 0; i < 6; ++i) {
    auto const& p = grid->get_image_projector(i);
    EXPECT_EQ(grid->get_cropped_image_projector_bbox(p), p.get_bbox());
  }
  // Set bounds crop the boxes.
  grid->set_output_bounds(BBox2i(Vector2i(0, 0), Vector2i(W, H / 2)));
  for (int i = 0; i < 6; ++i) {
    BBox2i c = grid->get_cropped_image_projector_bbox(grid->get_image_projector(i));
    EXPECT_LE(c.max().y(), H / 2);
  }
}

TEST_F(ProjectorGrid, GridIndexTable) {
  make_grid(3, 2, 40);
  auto grid = generate();
  const struct {
    Vector2i loc;
    int index;
  } cases[] = {{{-1, 0}, 0}, {{3, 1}, 9}, {{0, 0}, 2}, {{1, 1}, 5}, {{-2, 0}, -1}, {{4, 0}, -1}, {{0, -1}, -1}, {{0, 2}, -1}};
  for (auto const& c : cases) EXPECT_EQ(grid->get_image_projector_index(c.loc), c.index) << c.loc;
}

// Eight columns 45 degrees apart close the circle, starting near the seam
// of the projection so that the columns must continue across it.
TEST_F(ProjectorGrid, FullCircleGetsCopyColumnsAndLeftWraps) {
  make_grid(8, 2, 45, 150);
  auto grid = generate();
  ASSERT_TRUE(grid->is_360_wrap());
  ASSERT_EQ(grid->num_image_projectors(), 20);
  EXPECT_EQ(grid->get_image_projector(0).get_loc(), Vector2i(-1, 0));
  EXPECT_EQ(grid->get_image_projector(2).get_loc(), Vector2i(0, 0));
  EXPECT_EQ(grid->get_image_projector(19).get_loc(), Vector2i(8, 1));

  // Left wraps grow by one column step (90 pixels) each, with no jump at the
  // seam; the copies sit one projection width beyond their originals.
  auto lw = [&](int x, int y) { return grid->get_image_projector_from_grid_loc(Vector2i(x, y))->get_left_wrap(); };
  for (int k = 1; k < 8; ++k) EXPECT_NEAR(lw(k, 0) - lw(k - 1, 0), 90.0, 1e-6) << k;
  EXPECT_DOUBLE_EQ(lw(-1, 0), lw(7, 0) - W);
  EXPECT_DOUBLE_EQ(lw(8, 1), lw(0, 0) + W);
  EXPECT_EQ(grid->get_image_projector_from_grid_loc(Vector2i(-1, 1))->get_source_image(),
            m_stitcher.m_image_layout.grid_image(7, 1));
  EXPECT_EQ(grid->get_image_projector_from_grid_loc(Vector2i(8, 0))->get_source_image(),
            m_stitcher.m_image_layout.grid_image(0, 0));
  for (int y = 0; y < 2; ++y) {
    const BBox2i own = grid->get_image_projector_from_grid_loc(Vector2i(7, y))->get_bbox();
    const BBox2i copy = grid->get_image_projector_from_grid_loc(Vector2i(-1, y))->get_bbox();
    EXPECT_NEAR(copy.min().x(), own.min().x() - W, 1);
    EXPECT_NEAR(copy.max().x(), own.max().x() - W, 1);
    EXPECT_EQ(copy.min().y(), own.min().y());
  }

  // The bounds span exactly one projection width, centred on the columns'
  // own range, whose y range they keep.
  BBox2i own;
  for (int k = 0; k < 8; ++k)
    for (int y = 0; y < 2; ++y) own.grow(grid->get_image_projector_from_grid_loc(Vector2i(k, y))->get_bbox());
  const BBox2i b = grid->get_output_bounds();
  EXPECT_EQ(b.width(), W);
  EXPECT_EQ(b.min().x(), own.min().x() + (own.width() - W) / 2);
  EXPECT_EQ(b.min().y(), own.min().y());
  EXPECT_EQ(b.max().y(), own.max().y());
}

// One column whose picture sees a pole, so it covers the whole circle: the
// wrap is set and columns -1 and 1 both copy column 0.
TEST_F(ProjectorGrid, SingleColumnCoveringTheCircleWraps) {
  make_grid(1, 1, 0, 0, Vector2i(600, 600));
  m_stitcher.m_image_layout.grid_image(0, 0)->m_camera_model = camera(0, 90, Vector2i(600, 600), 200);
  auto grid = generate();
  ASSERT_TRUE(grid->is_360_wrap());
  ASSERT_EQ(grid->num_image_projectors(), 3);
  EXPECT_EQ(grid->get_image_projector(0).get_loc(), Vector2i(-1, 0));
  EXPECT_EQ(grid->get_image_projector(2).get_loc(), Vector2i(1, 0));
  EXPECT_EQ(grid->get_image_projector(0).get_source_image(), grid->get_image_projector(2).get_source_image());
  EXPECT_EQ(grid->get_output_bounds().width(), W);
}

TEST_F(ProjectorGrid, ScaledCopyMultipliesEveryBox) {
  make_grid(8, 2, 45, 150);
  auto grid = generate();
  grid->nudge(Vector2(0.5, 0.25));
  grid->set_output_bounds(BBox2i(Vector2i(10, 20), Vector2i(110, 70)));
  auto copy = grid->create_scaled_copy(4, 1, 10);
  EXPECT_EQ(copy->get_output_bounds(), BBox2i(Vector2i(40, 80), Vector2i(440, 280)));
  EXPECT_EQ(copy->is_360_wrap(), grid->is_360_wrap());
  ASSERT_EQ(copy->num_image_projectors(), grid->num_image_projectors());
  EXPECT_EQ(copy->capacity_image_projectors(), grid->capacity_image_projectors());
  for (int i = 0; i < grid->num_image_projectors(); ++i) {
    auto const& a = grid->get_image_projector(i);
    auto const& b = copy->get_image_projector(i);
    EXPECT_EQ(b.get_loc(), a.get_loc());
    EXPECT_EQ(b.get_bbox(), BBox2i(a.get_bbox().min() * 4, a.get_bbox().max() * 4)) << i;
    EXPECT_DOUBLE_EQ(b.get_left_wrap(), 4 * a.get_left_wrap());
  }

}

// A cell without a picture stops the generation with a clear error before
// any projector is built.
TEST_F(ProjectorGrid, EmptyCellIsRefused) {
  make_grid(2, 2, 40);
  m_stitcher.m_image_layout.m_images.pop_back();
  m_stitcher.m_image_layout.update_layout();
  auto grid = std::make_shared<VelmoraProjector>(m_stitcher, nullptr, nullptr, 0);
  try {
    grid->generate_image_projector_grid(std::make_shared<SphericalProjection>(Vector2(W, H)), 1, 1);
    FAIL() << "no error";
  } catch (std::runtime_error const& e) {
    EXPECT_NE(std::string(e.what()).find("X1Y1"), std::string::npos) << e.what();
  }
  EXPECT_EQ(grid->get_image_projector_from_grid_loc(Vector2i(0, 0)), nullptr);
}

// A picture never opened is opened once, and its size is logged.
TEST_F(ProjectorGrid, UnopenedPictureIsOpenedForItsSize) {
  make_grid(1, 1, 0, 0, Vector2i(64, 48), true);
  auto image = m_stitcher.m_image_layout.grid_image(0, 0);
  image->m_size = Vector2i(0, 0);
  std::ostringstream log;
  vw::set_output_stream(log);
  auto grid = generate();
  vw::set_output_stream(std::cout);
  EXPECT_EQ(image->m_size, Vector2i(64, 48));
  EXPECT_NE(log.str().find("ensure_metadata_loaded open_image " + image->m_filename.string()), std::string::npos);
  EXPECT_NE(log.str().find("loc=(0,0) original_size=64 output_sub=1 max_width=96"), std::string::npos) << log.str();
}

// Concurrent renders share the cache: every source picture is generated once
// however many threads ask for it, and again only after clear_cache.
TEST_F(ProjectorGrid, CacheIsSharedByConcurrentRenders) {
  make_grid(2, 1, 40, 0, Vector2i(120, 90), true);
  auto grid = generate(10);
  std::ostringstream log;
  vw::set_output_stream(log);
  const int n = grid->num_image_projectors();
  std::vector<vw::ImageView<PixelRGBA8>> outs(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      ImageProjector const& p = grid->get_image_projector(t % n);
      p.project(outs[t], p.get_bbox(), vw::BilinearInterpolation());
    });
  for (auto& t : threads) t.join();
  vw::flush_log();
  auto count = [&] {
    const std::string s = log.str();
    int c = 0;
    for (std::size_t pos = 0; (pos = s.find("generating input image", pos)) != std::string::npos; ++pos) ++c;
    return c;
  };
  EXPECT_EQ(count(), n);
  for (int t = 2; t < 8; ++t) {
    ASSERT_EQ(outs[t].cols(), outs[t % n].cols());
    EXPECT_TRUE(std::equal(outs[t].data(), outs[t].data() + outs[t].cols() * outs[t].rows(), outs[t % n].data()));
  }
  // Held pictures need no file any more; after clear_cache they are read again.
  for (auto const& f : fs::directory_iterator(m_dir)) fs::remove(f.path());
  vw::ImageView<PixelRGBA8> again;
  grid->get_image_projector(0).project(again, grid->get_image_projector(0).get_bbox(), vw::BilinearInterpolation());
  EXPECT_EQ(count(), n);
  grid->clear_cache();
  EXPECT_ANY_THROW(
      grid->get_image_projector(0).project(again, grid->get_image_projector(0).get_bbox(), vw::BilinearInterpolation()));
  vw::set_output_stream(std::cout);
}

}  // namespace
