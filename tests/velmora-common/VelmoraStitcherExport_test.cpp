/*
 * Tests how a stitcher exports projected pictures. A fixture builds a 12 x 3 synthetic grid in a
 * fresh temporary folder and gives chosen cells real picture files. It also sends the vw log into
 * a string and records each message, progress value and abort answer of the export callback. The
 * tests check the padded names and box sizes of the written files and that a second export reuses
 * the projectors. They also cover a cancel before the first picture and the refusal of unplaced
 * pictures, empty cells and empty projects.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>

#include "tests/velmora-common/support/SyntheticCameraGrid.h"
#include "velmora-common/VelmoraProjector.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;
using vw::Vector2i;

namespace {

// Stores what the export reports, and answers each abort check from a flag the test sets before
// the call.
class RecordingCallback : public VelmoraStitcher::ExportCallback {
 public:
  void send_message(std::string const& text) const override { messages.push_back(text); }
  void send_progress_value(int value) const override { values.push_back(value); }
  bool abort_requested() const override { return abort; }

  // Mutable because the overridden callback methods are const.
  mutable std::vector<std::string> messages;
  mutable std::vector<int> values;
  bool abort = false;
};

// A 12 x 3 grid closing the circle, pictures 200 x 150 at 200 pixels per
// radian, so the export renders at about their own size.
class ProjectedImageExport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "export_XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl's own buffer and returns null on failure, so m_dir gets
    // the name of the created folder.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
    m_out = m_dir / "out";
    fs::create_directory(m_out);
    m_stitcher.m_pixels_per_radian = 200;
    velmora_test::SyntheticCameraGrid grid;
    grid.columns = 12;
    grid.rows = 3;
    grid.yaw_step = 30;
    velmora_test::add_synthetic_grid(m_stitcher, m_dir, grid);
    // The export's log lines go to m_log so tests can search them; TearDown restores std::cout
    // before the fixture and its stream are destroyed.
    vw::set_output_stream(m_log);
  }
  void TearDown() override {
    vw::flush_log();
    vw::set_output_stream(std::cout);
    // Removes the pictures and every exported file along with the folder.
    fs::remove_all(m_dir);
  }

  // Gives the picture at (column, row) a real file of that name.
  VelmoraStitcher::ImagePtr picture_file(int column, int row, std::string const& name) {
    VelmoraStitcher::ImagePtr image = m_stitcher.m_image_layout.grid_image(column, row);
    image->m_filename = m_dir / name;
    // Each pixel holds its column in green and its row in blue, wrapped by uint8, with alpha 255;
    // pixel (199, 149) becomes (90, 199, 149, 255).
    vw::ImageView<PixelRGBA8> pixels(image->m_size.x(), image->m_size.y());
    for (int v = 0; v < pixels.rows(); ++v)
      for (int u = 0; u < pixels.cols(); ++u) pixels(u, v) = PixelRGBA8(90, vw::uint8(u), vw::uint8(v), 255);
    vw::write_image(image->m_filename.string(), pixels);
    return image;
  }

  std::string log() {
    // Flushes first so buffered lines are in the string before it is read.
    vw::flush_log();
    return m_log.str();
  }
  int files_out() const {
    int n = 0;
    // Only counts the entries; the loop variable itself is unused.
    for ([[maybe_unused]] auto const& e : fs::directory_iterator(m_out)) ++n;
    return n;
  }

  fs::path m_dir, m_out;
  VelmoraStitcher m_stitcher;
  std::ostringstream m_log;
  RecordingCallback m_callback;
};

TEST(StringInt, PadsToTheWidthWithoutCutting) {
  const struct {
    int width, value;
    const char* text;
  } cases[] = {{2, 1, "01"}, {2, 3, "03"}, {1, 9, "9"}, {4, 1, "0001"}, {4, 1000, "1000"}, {2, 123, "123"}};
  for (auto const& c : cases) EXPECT_EQ(VelmoraStitcher::string_int(c.width, c.value), c.text);
}

// A fresh project builds both grids ("Initializing"), writes each picture
// as col + column + row + row + "_" + stem + ".tif" (two digits for a
// 12-column grid) at the size of its pass-2 box, and reports 2i+1 and 2i+2.
TEST_F(ProjectedImageExport, WritesEachPictureNamedByGridPosition) {
  auto first = picture_file(0, 2, "IMG_0001.JPG");
  auto second = picture_file(11, 0, "a.b.png");
  m_stitcher.save_projected_images({first, second}, m_out.string(), false, m_callback);

  // Cell (0, 2) becomes col01row03: one-based and padded to two digits. Only the last extension is
  // dropped, so "a.b.png" keeps the stem "a.b".
  const fs::path one = m_out / "col01row03_IMG_0001.tif";
  const fs::path two = m_out / "col12row01_a.b.tif";
  ASSERT_TRUE(fs::exists(one));
  ASSERT_TRUE(fs::exists(two));
  EXPECT_EQ(files_out(), 2);
  EXPECT_EQ(m_callback.values, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(m_callback.messages, (std::vector<std::string>{"Saving projected images...", "Initializing",
                                                           "Writing " + one.string(), "Writing " + two.string()}));

  ASSERT_TRUE(m_stitcher.m_pass2_projector);
  ASSERT_TRUE(m_stitcher.m_pass1_projector);
  // The pass-2 projector of the first picture's cell gives the box whose size the written file
  // must match.
  ImageProjector const* p = m_stitcher.m_pass2_projector->get_image_projector_from_grid_loc(Vector2i(0, 2));
  ASSERT_NE(p, nullptr);
  vw::ImageView<PixelRGBA8> image;
  vw::read_image(image, one.string());
  EXPECT_EQ(image.cols(), p->get_bbox().width());
  EXPECT_EQ(image.rows(), p->get_bbox().height());
  // At full resolution the box is at least the picture's own width (wider
  // away from the horizon), within the clamp of 1.5 picture widths.
  EXPECT_GE(image.cols(), 190);
  EXPECT_LE(image.cols(), 300);
  // The centre of the projected picture is fully opaque.
  EXPECT_EQ(image(image.cols() / 2, image.rows() / 2).a(), 255);
  EXPECT_NE(log().find("images_to_save[0]=(0,2)"), std::string::npos);
  EXPECT_NE(log().find("images_to_save[1]=(11,0)"), std::string::npos);
  EXPECT_NE(log().find("vignette correction off for save_projected_images"), std::string::npos);

  // A second export reuses the grids.
  auto pass2 = m_stitcher.m_pass2_projector;
  RecordingCallback again;
  m_stitcher.save_projected_images({first}, m_out.string(), false, again);
  // The same shared pointer shows the grids were not rebuilt, and no "Initializing" message is
  // sent.
  EXPECT_EQ(m_stitcher.m_pass2_projector, pass2);
  EXPECT_EQ(again.messages, (std::vector<std::string>{"Saving projected images...", "Writing " + one.string()}));
}

TEST_F(ProjectedImageExport, CancelBeforeTheFirstPictureWritesNothing) {
  auto first = picture_file(0, 0, "IMG_0001.JPG");
  auto second = picture_file(1, 0, "IMG_0002.JPG");
  m_callback.abort = true;
  m_stitcher.save_projected_images({first, second}, m_out.string(), false, m_callback);
  // The abort flag is checked before the first picture, so no progress value is reported and no
  // file is written.
  EXPECT_NE(log().find("user canceled; aborting save_projected_images after 0 of 2\n"), std::string::npos);
  EXPECT_EQ(files_out(), 0);
  EXPECT_TRUE(m_callback.values.empty());
}

// An unplaced picture, or one of another project, is refused before any
// work; an empty cell stops the grids from being built, and the stitcher
// keeps no partial grid.
TEST_F(ProjectedImageExport, PictureWithoutACellOrGridWithAHoleIsRefused) {
  auto placed = picture_file(0, 0, "IMG_0001.JPG");
  // unplaced has no grid location; foreign claims cell (1, 1) but is not the layout's picture
  // there, and both are refused.
  auto unplaced = std::make_shared<VelmoraStitcherImage>(m_dir / "loose.png");
  auto foreign = std::make_shared<VelmoraStitcherImage>(m_dir / "other.png");
  foreign->m_gridloc = Vector2i(1, 1);
  foreign->m_gridloc_valid = true;
  for (auto const& picture : {unplaced, foreign}) {
    try {
      m_stitcher.save_projected_images({placed, picture}, m_out.string(), false, m_callback);
      ADD_FAILURE() << "no error for " << picture->info();
    } catch (std::runtime_error const& e) {
      EXPECT_NE(std::string(e.what()).find("is not placed in the project's grid"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(files_out(), 0);
  // The refusal comes before any projector is built.
  EXPECT_FALSE(m_stitcher.m_pass2_projector);

  // Dropping the last picture leaves one cell empty after the layout is recomputed, so building
  // the grids fails and neither projector is kept.
  m_stitcher.m_image_layout.m_images.pop_back();
  m_stitcher.m_image_layout.update_layout();
  EXPECT_THROW(m_stitcher.save_projected_images({placed}, m_out.string(), false, m_callback), std::runtime_error);
  EXPECT_EQ(files_out(), 0);
  EXPECT_FALSE(m_stitcher.m_pass1_projector);
  EXPECT_FALSE(m_stitcher.m_pass2_projector);

  // A stitcher without pictures fails with its own message even when nothing is asked to be saved.
  VelmoraStitcher empty;
  try {
    empty.save_projected_images({}, m_out.string(), false, m_callback);
    ADD_FAILURE() << "no error for a project without pictures";
  } catch (std::runtime_error const& e) {
    EXPECT_NE(std::string(e.what()).find("the project has no pictures in its grid"), std::string::npos) << e.what();
  }
}

}  // namespace
