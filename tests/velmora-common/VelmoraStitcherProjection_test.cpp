/*
 * Tests the stitcher's two projection passes on synthetic camera grids: pass 1 renders each
 * picture at a reduced size into a TIFF and an offset file under the data directory, and pass 2
 * copies pass 1's grid scaled by 2 to the power of the pass-2 level count and writes the final
 * pyramid's description to the tiles folder. A fixture gives each test its own temporary project,
 * captures vw's log for searching, and saves and restores the static level count because several
 * tests change it. The tests check log text, progress reports, the files written, refusals made
 * before any work, and which cylindrical projection is built.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/FileIO/ImageIO.h>

#include "tests/velmora-common/support/SyntheticCameraGrid.h"
#include "velmora-common/VelmoraProjector.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;
using vw::BBox2i;
using vw::Vector2i;

namespace {

int count_of(std::string const& text, std::string const& what) {
  int n = 0;
  // Counts occurrences that do not overlap, resuming each search just past the previous hit.
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

std::string read_text(fs::path const& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string box_lines(BBox2i const& b) {
  std::ostringstream out;
  // Offset files hold min x, min y, max x and max y on four lines; this builds that expected text.
  out << b.min().x() << "\n" << b.min().y() << "\n" << b.max().x() << "\n" << b.max().y() << "\n";
  return out.str();
}

// report_progress is const in the base class, so the record is mutable; each call appends one
// value.
class RecordingProgress : public vw::ProgressCallback {
 public:
  void report_progress(double p) const override { values.push_back(p); }
  mutable std::vector<double> values;
};

// A project in a temporary folder whose pictures have cameras set directly;
// the log is captured for the whole test.
class ProjectionPasses : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place and creates a folder of that unique name,
    // hence the writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "passes_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
    m_stitcher.m_velmora_filename = (m_dir / "shoot.velmora").string();
    // m_pass2_levels is static and shared by every stitcher; it is saved here and restored in
    // TearDown so that one test's change cannot reach the next.
    m_saved_levels = VelmoraStitcher::m_pass2_levels;
    // Sending vw's log to m_log lets tests search what the code under test logged.
    vw::set_output_stream(m_log);
  }
  void TearDown() override {
    // Flushes before switching back so that buffered lines are neither lost nor sent to cout.
    vw::flush_log();
    vw::set_output_stream(std::cout);
    VelmoraStitcher::m_pass2_levels = m_saved_levels;
    fs::remove_all(m_dir);
  }

  std::string log() {
    // Flushes first, since lines still buffered would be missing from the string.
    vw::flush_log();
    return m_log.str();
  }
  fs::path projected_dir() const { return fs::path(m_stitcher.data_directory()) / "projected"; }
  int files_in(fs::path const& dir, std::string const& suffix) const {
    // A missing folder counts as zero files, and an empty suffix counts every entry.
    if (!fs::exists(dir)) return 0;
    int n = 0;
    for (auto const& e : fs::directory_iterator(dir))
      if (e.path().string().size() >= suffix.size() &&
          e.path().string().compare(e.path().string().size() - suffix.size(), suffix.size(), suffix) == 0)
        ++n;
    return n;
  }

  fs::path m_dir;
  VelmoraStitcher m_stitcher;
  std::ostringstream m_log;
  int m_saved_levels = 2;
  RecordingProgress m_progress;
};

// ppr 1000, g 1, L 2: pass 1 works on S(4) and pass 2 on four times that,
// which is not S(1). Every picture gets a TIFF of exactly its box and an
// offset file holding the box; "r.info" describes the final pyramid.
TEST_F(ProjectionPasses, PassOneFilesAndTheFinalPyramid) {
  m_stitcher.m_pixels_per_radian = 1000;
  velmora_test::SyntheticCameraGrid grid;
  grid.columns = 3;
  grid.rows = 1;
  grid.size = Vector2i(800, 600);
  grid.focal_length = 1000;
  grid.write_files = true;
  velmora_test::add_synthetic_grid(m_stitcher, m_dir, grid);

  // Worked: pass 1 at subsample 4 is 1572 by 786, and four times that is 6288 by 3144, a few
  // pixels more than the full-scale 6284 by 3142; the final pyramid uses the former.
  EXPECT_EQ(m_stitcher.projection_size(1), Vector2i(6284, 3142));
  const Vector2i p1 = m_stitcher.projection_size(4);
  EXPECT_EQ(p1, Vector2i(1572, 786));
  EXPECT_NE(log().find("Projection size:\n  pixels_per_radian=1000\n  subsample: 4\n  output: 1572 x 786\n"),
            std::string::npos)
      << log();

  // With the last argument true every picture is rendered and written; GridOnlyWritesNothing
  // passes false.
  m_stitcher.project_pass1(p1, false, m_progress, true);
  VelmoraProjector const& pass1 = *m_stitcher.m_pass1_projector;
  ASSERT_EQ(pass1.num_image_projectors(), 3);
  EXPECT_NE(log().find("Start project\n"), std::string::npos);
  EXPECT_NE(log().find("vignette_correction: off, camera_response: linear\n"), std::string::npos);
  EXPECT_NE(log().find("VelmoraProjector pass1 output_bounds = "), std::string::npos);
  // One report per projector, then the finish.
  EXPECT_EQ(m_progress.values, (std::vector<double>{0.0, 1.0 / 3, 2.0 / 3, 1.0}));

  for (int i = 0; i < 3; ++i) {
    ImageProjector const& p = pass1.get_image_projector(i);
    const std::string tif = m_stitcher.projected_filename(p.get_source_image());
    EXPECT_EQ(fs::path(tif).parent_path(), projected_dir());
    vw::ImageView<PixelRGBA8> image;
    vw::read_image(image, tif);
    EXPECT_EQ(image.cols(), p.get_bbox().width()) << tif;
    EXPECT_EQ(image.rows(), p.get_bbox().height()) << tif;
    // Each offset file holds its projector's box exactly.
    EXPECT_EQ(read_text(m_stitcher.offset_filename(p.get_source_image())), box_lines(p.get_bbox()));
    // The picture's middle is opaque in its render (the kernel truncates,
    // the binned source is 254).
    EXPECT_GE(image(image.cols() / 2, image.rows() / 2).a(), 253);
  }
  EXPECT_EQ(count_of(log(), "Writing " + projected_dir().string()), 3);
  EXPECT_EQ(files_in(projected_dir(), "_projected.tif"), 3);
  EXPECT_EQ(files_in(projected_dir(), "_projected.offset"), 3);
  // No plot is written unless m_project_write_debug_file is set, and pass 1 makes no tiles folder.
  EXPECT_FALSE(fs::exists(fs::path(m_stitcher.data_directory()) / "projectors.ps"));
  EXPECT_FALSE(fs::exists(m_stitcher.blended_quadtree_directory()));

  // Pass 2 gets pass 1's size times 4 for two levels; output bounds and each box's corner scale by
  // the same factor.
  m_stitcher.project_pass2(p1 * 4);
  VelmoraProjector const& pass2 = *m_stitcher.m_pass2_projector;
  const BBox2i b1 = pass1.get_output_bounds();
  const BBox2i b2(b1.min() * 4, b1.max() * 4);
  EXPECT_EQ(pass2.get_output_bounds(), b2);
  EXPECT_EQ(pass2.num_image_projectors(), 3);
  EXPECT_EQ(pass2.get_image_projector(1).get_bbox().min(), pass1.get_image_projector(1).get_bbox().min() * 4);

  const QuadTreeInfo& q = m_stitcher.m_quadtree_info;
  EXPECT_EQ(q.m_projection_size, Vector2i(6288, 3144));
  EXPECT_EQ(q.m_bounding_box, b2);
  EXPECT_EQ(q.m_nlevels, q.get_nlevels());
  EXPECT_EQ(q.m_folder, m_stitcher.blended_quadtree_directory());
  EXPECT_NE(log().find("QuadTreeInfo: tree has " + std::to_string(q.m_nlevels) + " levels"), std::string::npos);

  XmlNode info = XmlNode::from_file(m_stitcher.blended_quadtree_directory() + "/r.info");
  std::vector<std::string> names;
  for (auto const& child : info.children()) names.push_back(child.first);
  // The description's fields come in this fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{"version", "bounding_box", "projection_size", "nlevels", "tile_size",
                                             "suffix"}));
  // Built from a folder, QuadTreeInfo reads r.info back; tile size 256 and suffix jpg are what
  // pass 2 wrote.
  QuadTreeInfo reread(m_stitcher.blended_quadtree_directory());
  EXPECT_EQ(reread.m_projection_size, Vector2i(6288, 3144));
  EXPECT_EQ(reread.m_bounding_box, b2);
  EXPECT_EQ(reread.m_tile_size, 256);
  EXPECT_EQ(reread.m_suffix, "jpg");
}

// A full circle: the pictures of the first and last column are held twice,
// keep one TIFF and offset file each (the first projector's box), and each
// duplicate logs one "Inserting already-projected" line. The plot is written
// into the data directory on request.
TEST_F(ProjectionPasses, FullCircleRendersEachPictureOnce) {
  m_stitcher.m_pixels_per_radian = 200;
  m_stitcher.m_project_write_debug_file = true;
  velmora_test::SyntheticCameraGrid grid;
  grid.columns = 8;
  grid.rows = 1;
  // Eight columns 45 degrees apart cover a full turn, so pass 1 wraps.
  grid.yaw_step = 45;
  grid.first_yaw = 150;
  grid.write_files = true;
  velmora_test::add_synthetic_grid(m_stitcher, m_dir, grid);

  m_stitcher.project_pass1(m_stitcher.projection_size(4), false, m_progress, true);
  VelmoraProjector const& pass1 = *m_stitcher.m_pass1_projector;
  ASSERT_TRUE(pass1.is_360_wrap());
  // Worked: 8 pictures with the first and last columns each held twice give 10 projectors and 11
  // progress reports, but only 8 TIFFs and 8 offset files, because each copy reuses its picture's
  // file and logs one "Inserting already-projected" line.
  ASSERT_EQ(pass1.num_image_projectors(), 10);
  EXPECT_EQ(m_progress.values.size(), 11u);
  EXPECT_EQ(count_of(log(), "Inserting already-projected "), 2);
  EXPECT_EQ(files_in(projected_dir(), "_projected.tif"), 8);
  EXPECT_EQ(files_in(projected_dir(), "_projected.offset"), 8);
  // Projector 0 is the copy of column 7 at column -1: it renders first.
  ImageProjector const& copy = pass1.get_image_projector(0);
  ASSERT_EQ(copy.get_loc(), Vector2i(-1, 0));
  // The offset file carries the box of projector 0, the copy, because that one renders first.
  EXPECT_EQ(read_text(m_stitcher.offset_filename(copy.get_source_image())), box_lines(copy.get_bbox()));
  EXPECT_NE(log().find("Inserting already-projected " + m_stitcher.projected_filename(copy.get_source_image()) +
                       " @ "),
            std::string::npos);
  EXPECT_TRUE(fs::exists(fs::path(m_stitcher.data_directory()) / "projectors.ps"));
}

// Without the projection flag the grid is built and progress reported, and
// nothing is written; the vignetting switch shows in the log.
TEST_F(ProjectionPasses, GridOnlyWritesNothing) {
  m_stitcher.m_pixels_per_radian = 400;
  vw::math::Vector<double, 0> coeffs(2);
  coeffs[0] = -0.1;
  coeffs[1] = 0.01;
  m_stitcher.m_vignette_curve = std::make_shared<VignetteCurve>(coeffs);
  velmora_test::add_synthetic_grid(m_stitcher, m_dir, velmora_test::SyntheticCameraGrid{3, 2});
  // A projector left from before must be replaced, not reused.
  auto previous = std::make_shared<VelmoraProjector>(m_stitcher, nullptr, nullptr, 0);
  m_stitcher.m_pass1_projector = previous;

  m_stitcher.project_pass1(m_stitcher.projection_size(4), false, m_progress, false);
  EXPECT_NE(m_stitcher.m_pass1_projector, previous);
  EXPECT_EQ(m_stitcher.m_pass1_projector->num_image_projectors(), 6);
  // Six pictures give six projectors and seven reports, the finish included.
  EXPECT_EQ(m_progress.values.size(), 7u);
  EXPECT_EQ(files_in(projected_dir(), ""), 0);
  EXPECT_NE(log().find("vignette_correction: on, camera_response: linear\n"), std::string::npos);
}

TEST_F(ProjectionPasses, CancelBeforeTheFirstPictureWritesNothing) {
  m_stitcher.m_pixels_per_radian = 400;
  velmora_test::add_synthetic_grid(m_stitcher, m_dir, velmora_test::SyntheticCameraGrid{2, 1});
  // The abort is requested before the run, so pass 1 throws vw::Aborted before any picture is
  // written.
  m_progress.request_abort();
  EXPECT_THROW(m_stitcher.project_pass1(m_stitcher.projection_size(4), false, m_progress, true), vw::Aborted);
  EXPECT_EQ(files_in(projected_dir(), ""), 0);
}

// Panoramas that the pass structure cannot hold are refused before any
// picture is rendered or any folder made.
TEST_F(ProjectionPasses, PanoramaTooSmallOrTooLargeIsRefusedBeforeAnyWork) {
  velmora_test::add_synthetic_grid(m_stitcher, m_dir, velmora_test::SyntheticCameraGrid{3, 1});
  const struct {
    double ppr;
    int levels;
    std::string message;
  } cases[] = {
      // 2 pass-2 levels need a final longer side above 512 pixels.
      {20, 2, "The panorama is too small to stitch"},
      // The final projection would be wider than pixel coordinates reach.
      {1.3e9, 2, "The panorama is too large to stitch"},
      {2e9, 2, "The panorama cannot be projected"},
      {200, 21, "Cannot stitch with 21 pass-2 levels"},
  };
  // Each case sets the scale and the static level count; the fixture restores the latter
  // afterwards.
  for (auto const& c : cases) {
    m_stitcher.m_pixels_per_radian = c.ppr;
    VelmoraStitcher::m_pass2_levels = c.levels;
    try {
      m_stitcher.project_pass1(m_stitcher.projection_size(4), false, m_progress, true);
      ADD_FAILURE() << "no error at ppr " << c.ppr;
    } catch (std::runtime_error const& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // The check comes before rendering, so the projected folder is never created.
    EXPECT_FALSE(fs::exists(projected_dir())) << c.ppr;
  }
  // Without pass-2 levels the pass-1 pyramid is the final one: a small
  // panorama is fine, and the pass-2 grid is a copy at scale 1.
  m_stitcher.m_pixels_per_radian = 20;
  // With zero pass-2 levels both passes run at subsample 1.
  VelmoraStitcher::m_pass2_levels = 0;
  m_stitcher.project_pass1(m_stitcher.projection_size(1), false, m_progress, false);
  m_stitcher.project_pass2(m_stitcher.projection_size(1));
  EXPECT_EQ(m_stitcher.m_pass2_projector->get_output_bounds(), m_stitcher.m_pass1_projector->get_output_bounds());
  EXPECT_EQ(m_stitcher.m_quadtree_info.m_projection_size, m_stitcher.projection_size(1));
}

TEST_F(ProjectionPasses, OffsetFileThatCannotBeWrittenIsMissing) {
  const fs::path path = m_dir / "no-such-folder" / "a_projected.offset";
  // A failed write is logged and does not throw, and no file appears.
  VelmoraStitcher::write_bounds(path.string(), BBox2i(1, 2, 3, 4));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(log().find("could not write the offset file " + path.string()), std::string::npos);
  const fs::path ok = m_dir / "b_projected.offset";
  VelmoraStitcher::write_bounds(ok.string(), BBox2i(-5, 2, 10, 4));
  // Worked: BBox2i(-5, 2, 10, 4) has min (-5, 2) and size 10 by 4, so its max is (5, 6).
  EXPECT_EQ(read_text(ok), "-5\n2\n5\n6\n");
}

}  // namespace

namespace {

// Pass 1 reads at g * 2^(L-1) and writes at g * 2^L; the pass-2 grid is its
// copy at 2^L with every source sample moved by (s - 1) / 2, s = 2^(L-1),
// whatever the half-size switch g.
TEST_F(ProjectionPasses, PassTwoScaleAndNudgeFollowTheLevels) {
  m_stitcher.m_pixels_per_radian = 1000;
  velmora_test::add_synthetic_grid(m_stitcher, m_dir, velmora_test::SyntheticCameraGrid{3, 2});
  const struct {
    int levels, g;
    double nudge;
    const char* subsamples;
  } cases[] = {{0, 1, 0.0, "input_image_subsample=1 output_image_subsample=1"},
               {1, 1, 0.0, "input_image_subsample=1 output_image_subsample=2"},
               {2, 1, 0.5, "input_image_subsample=2 output_image_subsample=4"},
               {3, 1, 1.5, "input_image_subsample=4 output_image_subsample=8"},
               {2, 2, 0.5, "input_image_subsample=4 output_image_subsample=8"}};
  // Worked: L 3 with g 1 reads at 1 * 2^2 = 4 and writes at 8, with s = 4 and nudge (4 - 1) / 2 =
  // 1.5; L 2 with g 2 reads at 4 and writes at 8, yet its nudge is 0.5 as for g 1, because the
  // nudge depends on L alone.
  for (auto const& c : cases) {
    VelmoraStitcher::m_pass2_levels = c.levels;
    m_stitcher.m_global_subsample = c.g;
    // The log is cleared each round so that the search finds only this case's subsamples.
    m_log.str("");
    // Pass 1's size is the full projection divided by g * 2^L.
    const Vector2i p1 = m_stitcher.projection_size(c.g << c.levels);
    m_stitcher.project_pass1(p1, c.levels == 3, m_progress, false);
    m_stitcher.project_pass2(p1 * (1 << c.levels));
    EXPECT_NE(log().find(c.subsamples), std::string::npos) << c.levels << " " << c.g;
    VelmoraProjector const& pass1 = *m_stitcher.m_pass1_projector;
    VelmoraProjector const& pass2 = *m_stitcher.m_pass2_projector;
    ASSERT_EQ(pass2.num_image_projectors(), pass1.num_image_projectors());
    for (int i = 0; i < pass2.num_image_projectors(); ++i) {
      EXPECT_EQ(pass2.get_image_projector(i).get_nudge(), vw::Vector2(c.nudge, c.nudge)) << c.levels;
      EXPECT_EQ(pass2.get_image_projector(i).get_bbox().min(),
                pass1.get_image_projector(i).get_bbox().min() * (1 << c.levels));
    }
    // The final pyramid's size is pass 1's size times 2^L.
    EXPECT_EQ(m_stitcher.m_quadtree_info.m_projection_size, p1 * (1 << c.levels));
  }
}

TEST(CylindricalProjection, MercatorOrOffsetSphericalWithoutWrapOrOffset) {
  // true asks for a Mercator projection, false for an offset spherical one.
  auto mercator = VelmoraStitcher::create_cylindrical_projection(true, Vector2i(1572, 786));
  ASSERT_NE(dynamic_cast<MercatorProjection*>(mercator.get()), nullptr);
  auto spherical = VelmoraStitcher::create_cylindrical_projection(false, Vector2i(1572, 786));
  auto* offset = dynamic_cast<OffsetSphericalProjection*>(spherical.get());
  ASSERT_NE(offset, nullptr);
  EXPECT_EQ(offset->m_offset, vw::Vector2(0, 0));
  for (auto const& p : {mercator, spherical}) {
    auto const& cyl = dynamic_cast<GenericCylindricalProjection const&>(*p);
    EXPECT_EQ(cyl.m_size_in_pixels, vw::Vector2(1572, 786));
    // Neither projection gets a left wrap or, for the spherical one, an offset when created.
    EXPECT_EQ(cyl.m_left_wrap, 0.0);
  }
}

}  // namespace
