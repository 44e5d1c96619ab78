#include "velmora-common/VelmoraProjector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>

#include "tests/velmora-common/support/SyntheticCameraGrid.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;
using vw::BBox2i;
using vw::Vector2;
using vw::Vector2i;

namespace {

constexpr int W = 720, H = 360;  // 2 output pixels per degree

using velmora_test::synthetic_camera;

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
    velmora_test::SyntheticCameraGrid grid;
    grid.columns = nc;
    grid.rows = nr;
    grid.yaw_step = step;
    grid.first_yaw = first_yaw;
    grid.size = size;
    grid.write_files = write_files;
    velmora_test::add_synthetic_grid(m_stitcher, m_dir, grid);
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
  m_stitcher.m_image_layout.grid_image(0, 0)->m_camera_model = synthetic_camera(0, 90, Vector2i(600, 600), 200);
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

namespace {

std::string read_text(fs::path const& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Ghostscript's exit status on the plot: 0 when it is valid PostScript.
int ghostscript_status(fs::path const& path) {
  const std::string command =
      "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=nullpage '" + path.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str());
}

bool have_ghostscript() { return std::system("gs --version >/dev/null 2>&1") == 0; }

// The outline plot of a full circle: valid PostScript with the projection's
// frame and, per projector, a dashed outline and its box, each ending in
// "col row strokeif"; the grid's own columns first, then the copies.
TEST_F(ProjectorGrid, OutlinePlotIsValidPostscript) {
  make_grid(8, 2, 45, 150);
  const fs::path plot = m_dir / "projectors.ps";
  auto grid = std::make_shared<VelmoraProjector>(m_stitcher, nullptr, nullptr, 0);
  grid->generate_image_projector_grid(std::make_shared<SphericalProjection>(Vector2(W, H)), 1, 1, true,
                                      plot.string());
  ASSERT_TRUE(grid->is_360_wrap());
  const std::string text = read_text(plot);
  EXPECT_EQ(text.rfind("%!PS\n", 0), 0u);
  EXPECT_NE(text.find("/strokeif {pop pop stroke} def"), std::string::npos);
  EXPECT_NE(text.find("0 0 moveto 720 0 rlineto 0 360 rlineto -720 0 rlineto closepath stroke\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 9), "showpage\n");

  std::vector<std::string> locs;
  int strokes = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("% loc ", 0) == 0) locs.push_back(line.substr(6));
    if (line.size() > 9 && line.compare(line.size() - 9, 9, " strokeif") == 0) ++strokes;
  }
  ASSERT_EQ(locs.size(), 20u);
  EXPECT_EQ(locs[0], "0,0");
  EXPECT_EQ(locs[15], "7,1");
  EXPECT_EQ(locs[16], "-1,0");
  EXPECT_EQ(locs[19], "8,1");
  EXPECT_EQ(strokes, 40);

  if (!have_ghostscript()) GTEST_SKIP() << "Ghostscript (gs) is not installed";
  EXPECT_EQ(ghostscript_status(plot), 0) << text.substr(0, 2000);
}

// A plot that cannot be created costs the plot, not the grid.
TEST_F(ProjectorGrid, UnwritablePlotStillBuildsTheGrid) {
  make_grid(3, 2, 40);
  const fs::path plot = m_dir / "missing-folder" / "projectors.ps";
  auto grid = std::make_shared<VelmoraProjector>(m_stitcher, nullptr, nullptr, 0);
  std::ostringstream log;
  vw::set_output_stream(log);
  grid->generate_image_projector_grid(std::make_shared<SphericalProjection>(Vector2(W, H)), 1, 1, true,
                                      plot.string());
  vw::flush_log();
  vw::set_output_stream(std::cout);
  EXPECT_EQ(grid->num_image_projectors(), 6);
  EXPECT_FALSE(fs::exists(plot));
  EXPECT_NE(log.str().find("Cannot create the projector plot " + plot.string()), std::string::npos) << log.str();
}

}  // namespace
