// Tests of the alignment driver on synthetic grids (pictures without files,
// exact matches): which master stands in for the project and which masters
// are refused.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/support/LogCapture.h"
#include "tests/velmora-common/support/SyntheticGrid.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

using velmora_test::SyntheticGrid;

// A stitched master of the grid: true cameras and a panorama area.
std::shared_ptr<VelmoraStitcher> master(SyntheticGrid grid, std::string const& file) {
  auto m = std::make_shared<VelmoraStitcher>();
  grid.keep_cameras = true;
  velmora_test::make_synthetic_grid(*m, grid);
  m->m_velmora_filename = file;
  m->m_composite_bbox_proj = vw::BBox2i(0, 0, 4000, 2000);
  return m;
}

std::string message_of(VelmoraStitcher& stitcher) {
  try {
    stitcher.check_masters();
  } catch (std::runtime_error const& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(AlignMastersTest, TheFirstMasterStandsInForTheProject) {
  LogCapture log;
  VelmoraStitcher stitcher;
  EXPECT_EQ(stitcher.reference_master(), nullptr);
  SyntheticGrid const grid;
  velmora_test::make_synthetic_grid(stitcher, grid);
  auto const first = master(grid, "/p/first.velmora"), second = master(grid, "/p/second.velmora");
  stitcher.add_master(first);
  stitcher.add_master(second);
  EXPECT_EQ(stitcher.reference_master(), first);
  EXPECT_EQ(message_of(stitcher), "");
}

TEST(AlignMastersTest, AMasterThatCannotStandInIsRefusedWithItsName) {
  LogCapture log;
  SyntheticGrid const grid;  // 3 x 2 pictures of 800 x 600
  struct Case {
    char const* what;
    std::function<void(VelmoraStitcher&)> spoil;
    char const* expected;
  };
  Case const cases[] = {
      {"another grid",
       [](VelmoraStitcher& m) {
         m.m_image_layout.m_major_size = 3;
         m.m_image_layout.update_layout();
       },
       "The master project /p/m.velmora has a grid of 2 x 3 pictures, this project 3 x 2; a master must have the "
       "same number of columns and rows"},
      {"never stitched", [](VelmoraStitcher& m) { m.m_composite_bbox_proj = vw::BBox2i(); },
       "The master project /p/m.velmora has not been stitched (it holds no panorama area); stitch it first"},
      {"an empty cell", [](VelmoraStitcher& m) { m.m_image_layout.m_images.pop_back(); },
       "The master project /p/m.velmora has no picture in column 3, row 2"},
      {"pictures of another size",
       [](VelmoraStitcher& m) { m.m_image_layout.grid_image(1, 0)->m_camera_model.pixel_size = vw::Vector2i(1600, 1200); },
       "The master project /p/m.velmora: its picture X1Y0.jpg X1Y0 is 1600 x 1200 pixels but X1Y0.jpg X1Y0 of this "
       "project is 800 x 600; a master must be stitched from pictures of the same size"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    VelmoraStitcher stitcher;
    velmora_test::make_synthetic_grid(stitcher, grid);
    auto const good = master(grid, "/p/good.velmora"), bad = master(grid, "/p/m.velmora");
    c.spoil(*bad);
    stitcher.add_master(good);
    stitcher.add_master(bad);
    EXPECT_EQ(message_of(stitcher), c.expected);
  }
}
