// The vignetting analysis of the stitcher on synthetic grids whose pictures
// carry a known vignetting curve.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <map>
#include <sstream>
#include <tuple>

#include <unistd.h>

#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>

#include <vw/Core/ProgressCallback.h>
#include "velmora-common/VelmoraProjector.h"
#include "velmora-common/VelmoraStitcher.h"
#include "velmora-common/VignetteBlock.h"
#include "support/GeneratedShoot.h"
#include "support/VignetteScene.h"

namespace fs = std::filesystem;
using vw::Vector2i;

namespace {

using velmora_test::LogCapture;

// A picture of the stitcher window, as far as the analysis sees it.
class MarkedImage : public VelmoraStitcherImage {
 public:
  using VelmoraStitcherImage::VelmoraStitcherImage;
  void mark_edge(int xdir, int ydir, int kind) override { marks.emplace_back(xdir, ydir, kind); }
  std::vector<std::tuple<int, int, int>> marks;
};

int count(std::string const& text, std::string const& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class VignetteAnalysis : public velmora_test::TempFolderTest {
 protected:
  void run() {
    m_stitcher.vignette_analysis(false, vw::ProgressCallback::dummy_instance());
  }

  VelmoraStitcher m_stitcher;
};

}  // namespace

TEST(VignetteCurveMembers, SetGetAndResponse) {
  VelmoraStitcher stitcher;
  float c0 = 7, c1 = 8;
  EXPECT_FALSE(stitcher.get_vignette_curve(c0, c1));
  EXPECT_EQ(c0, 7);
  stitcher.set_vignette_curve(-0.3f, 0.05f);
  ASSERT_TRUE(stitcher.get_vignette_curve(c0, c1));
  EXPECT_FLOAT_EQ(c0, -0.3f);
  EXPECT_FLOAT_EQ(c1, 0.05f);

  stitcher.m_nonlinear_camera = false;
  stitcher.set_camera_response();
  EXPECT_FALSE(stitcher.m_camera_response);
  stitcher.m_nonlinear_camera = true;
  stitcher.set_camera_response();
  ASSERT_TRUE(stitcher.m_camera_response);
  EXPECT_FLOAT_EQ(stitcher.m_camera_response->p0, 2.21f);
  EXPECT_FLOAT_EQ(stitcher.m_camera_response->p1, -0.361f);
}

// 3 x 2 pictures, 7 pairs: 5 trusted (0.7 * 7 = 4.9), and the global curve
// keeps within 0.03 of the one the pictures were made with up to r = 1.5
// (measured: 1 - 0.210 r^2 - 0.0255 r^4 for 1 - 0.2 r^2 - 0.025 r^4).
TEST_F(VignetteAnalysis, EstimatesTheCurveAndMarksThumbnails) {
  velmora_test::VignetteSceneOptions o;
  o.make_image = [](fs::path const& p) { return std::make_shared<MarkedImage>(p); };
  velmora_test::make_vignetted_grid(m_stitcher, m_dir, o);
  m_stitcher.m_vignette_mark_thumbnails = true;
  m_stitcher.m_vignette_write_debug_files = true;
  m_stitcher.m_velmora_filename = (m_dir / "pano.velmora").string();
  fs::create_directory(m_stitcher.data_directory());
  LogCapture log;
  run();
  const std::string text = log.stream.str();

  ASSERT_TRUE(m_stitcher.m_vignette_curve) << text;
  for (float r = 0; r <= 1.5f; r += 0.1f)
    EXPECT_NEAR(m_stitcher.m_vignette_curve->attenuation(r), 1 + o.c0 * r * r + o.c1 * r * r * r * r, 0.03)
        << r << " " << m_stitcher.m_vignette_curve->function_string();
  EXPECT_FALSE(m_stitcher.m_vignette_block);
  EXPECT_NE(text.find("vignette_analysis: log2_subsample=3\n"), std::string::npos);
  EXPECT_NE(text.find("vignette_analysis: testing 7 neighboring image pairs\n"), std::string::npos);
  EXPECT_NE(text.find("vignette_analysis: image_pairs.size=7 pair_stats.size=7\n"), std::string::npos);
  EXPECT_NE(text.find("vignette_analysis: ntrusted=5\n"), std::string::npos);
  EXPECT_NE(text.find("trusted[4] err=1.00000"), std::string::npos);
  EXPECT_EQ(count(text, "@@@@@@@"), 5);
  EXPECT_NE(text.find("vignette alpha histogram:"), std::string::npos);

  int trusted = 0, untrusted = 0;
  for (int i = 0; i < m_stitcher.m_image_layout.num_images(); ++i)
    for (auto const& [x, y, kind] : static_cast<MarkedImage&>(*m_stitcher.m_image_layout.image(i)).marks) {
      EXPECT_EQ(std::abs(x) + std::abs(y), 1);
      (kind == 1 ? trusted : untrusted)++;
    }
  EXPECT_EQ(trusted, 10);
  EXPECT_EQ(untrusted, 4);

  const fs::path data = m_stitcher.data_directory();
  vw::ImageView<vw::PixelRGB<vw::uint8>> summary, error;
  vw::read_image(summary, (data / "summary.jpg").string());
  vw::read_image(error, (data / "error.tif").string());
  EXPECT_EQ(error.cols(), 3 * summary.cols());
  ASSERT_TRUE(fs::exists(data / "fit.ps"));
  if (fs::exists("/usr/bin/gs")) {
    const std::string cmd = "/usr/bin/gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=nullpage '" + (data / "fit.ps").string() +
                            "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
}

// Two pictures that do not overlap: the only pair has no fit, nothing is
// trusted and correction stays off, which the log says.
TEST_F(VignetteAnalysis, FailedFitLeavesCorrectionOff) {
  velmora_test::VignetteSceneOptions o;
  o.columns = 2;
  o.rows = 1;
  o.column_step = 90;
  velmora_test::make_vignetted_grid(m_stitcher, m_dir, o);
  LogCapture log;
  run();
  const std::string text = log.stream.str();
  EXPECT_FALSE(m_stitcher.m_vignette_curve);
  EXPECT_NE(text.find("fvctip: empty bbox, returning error=inf, a=Vector2(0,0) b=Vector2(1,0)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("vignette_analysis: ntrusted=1\n"), std::string::npos);
  EXPECT_NE(text.find("vignette_analysis: discarded 1 infs, new ntrusted=0\n"), std::string::npos);
  EXPECT_NE(text.find("turning vignette correction off"), std::string::npos);
}

// Five columns round the full circle: the closing pair is fitted twice, with
// each side's wrapped copy.
TEST_F(VignetteAnalysis, ClosedRowFitsTheClosingPairTwice) {
  velmora_test::VignetteSceneOptions o;
  o.columns = 5;
  o.rows = 1;
  o.focal_length = 128;
  o.column_step = 72;
  velmora_test::make_vignetted_grid(m_stitcher, m_dir, o);
  LogCapture log;
  run();
  const std::string text = log.stream.str();
  EXPECT_NE(text.find("vignette_analysis: image_pairs.size=5 pair_stats.size=6\n"), std::string::npos) << text;
  EXPECT_NE(text.find("VignetteCurvePairError: a=Vector2(4,0) b=Vector2(5,0)"), std::string::npos);
  EXPECT_NE(text.find("VignetteCurvePairError: a=Vector2(-1,0) b=Vector2(0,0)"), std::string::npos);
  EXPECT_NE(text.find("vignette_analysis projector 6: x,y=5,0"), std::string::npos);
  // Error grid rows are 7 cells of 18 characters and a newline.
  const std::size_t grid = text.find("error grid\n\n");
  ASSERT_NE(grid, std::string::npos);
  EXPECT_EQ(text.find('\n', grid + 12) - (grid + 12), 7u * 18u);
  EXPECT_TRUE(m_stitcher.m_vignette_curve);
}

TEST_F(VignetteAnalysis, RefusesAGridTooLargeForItsLocations) {
  m_stitcher.m_image_layout.m_images.push_back(std::make_shared<VelmoraStitcherImage>(m_dir / "a.png"));
  m_stitcher.m_image_layout.m_size = Vector2i(40000, 1);
  EXPECT_THROW(run(), std::runtime_error);
}

// A shoot of the test-shoot generator: 2 x 3 pictures of 320 x 240 with
// a(r) = 1 - 0.2 r^2 - 0.025 r^4 (corners about 2 stops darker) on linear
// radiance, sensor noise and JPEG compression, laid out with their true
// cameras. The estimate keeps within 0.03 of the true attenuation up to
// r = 1.5 and within 0.06 of each coefficient.
TEST_F(VignetteAnalysis, RecoversTheCurveOfAGeneratedShoot) {
  const fs::path shoot = m_dir / "shoot";
  const std::string make = velmora_test::shoot_command(
      shoot.string(),
      "--rows 2 --cols 3 --size 320x240 --source-hfov 100 --overlap 0.3 --exposure-stops 0 --threads 2"
      " --noise 1.0 --quality 92 --k1 0 --vignette 0.2,0.025 --response linear --seed 103");
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  // The truth as plain text: file, column, row, focal length, then the
  // camera-to-world matrix row by row.
  const std::string dump =
      "/usr/bin/python3 -c \"import json,sys; t=json.load(open(sys.argv[1])); c=t['camera'];"
      "print(c['width'], c['height']);"
      "[print(p['file'], p['grid']['col'], p['grid']['row'], c['f_px'], *[v for row in p['R_cam_to_world'] for v in row])"
      " for p in t['pictures']]\" " +
      (shoot / "truth.json").string() + " >" + (m_dir / "truth.txt").string();
  ASSERT_EQ(std::system(dump.c_str()), 0);
  std::ifstream truth(m_dir / "truth.txt");
  int w = 0, h = 0;
  truth >> w >> h;
  std::map<std::pair<int, int>, std::shared_ptr<VelmoraStitcherImage>> cells;
  std::string file;
  int col, row;
  double f;
  while (truth >> file >> col >> row >> f) {
    auto image = std::make_shared<VelmoraStitcherImage>(shoot / file);
    RotatedSimpleCameraModel cam;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) truth >> cam.rotation(i, j);
    cam.pixel_size = Vector2i(w, h);
    cam.center_pixel = vw::Vector2(w / 2.0, h / 2.0);
    cam.fl_in_pixels = f;
    image->m_camera_model = cam;
    image->m_size = Vector2i(w, h);
    image->m_metadata.m_exif_width.set_value(w);
    image->m_metadata.m_exif_height.set_value(h);
    cells[{col, row}] = image;
    m_stitcher.m_pixels_per_radian = f;
  }
  ASSERT_EQ(cells.size(), 6u);
  auto& layout = m_stitcher.m_image_layout;
  for (auto const& [cell, image] : cells) layout.m_images.push_back(image);  // column by column, rows inside
  layout.m_major_size = 2;
  layout.update_layout();
  for (auto const& [cell, image] : cells) ASSERT_EQ(image->m_gridloc, Vector2i(cell.first, cell.second));

  LogCapture log;
  run();
  ASSERT_TRUE(m_stitcher.m_vignette_curve) << log.stream.str();
  auto const& curve = *m_stitcher.m_vignette_curve;
  for (float r = 0; r <= 1.5f; r += 0.1f)
    EXPECT_NEAR(curve.attenuation(r), 1 - 0.2 * r * r - 0.025 * r * r * r * r, 0.03) << r << " " << curve.function_string();
  EXPECT_NEAR(curve.params()[0], -0.2, 0.06) << curve.function_string();
  EXPECT_NEAR(curve.params()[1], -0.025, 0.06) << curve.function_string();
}

namespace {

// Mean relative brightness difference of neighbouring pictures where both
// (nearly) fully cover an output pixel, the pictures projected at subsample s with
// the corrector (none: uncorrected). This is the step a stitch shows at its
// seams before blending hides it.
double seam_step(VelmoraStitcher& stitcher, std::shared_ptr<VignetteCorrector> corrector, int s) {
  VelmoraProjector projector(stitcher, std::move(corrector), nullptr, 0);
  const Vector2i size = stitcher.projection_size(s);
  projector.generate_image_projector_grid(
      std::make_shared<OffsetSphericalProjection>(vw::Vector2(size.x(), size.y()), vw::Vector2(0, 0)), s, s);
  std::vector<VelmoraStitcher::ImagePair> pairs;
  stitcher.find_neighboring_image_pairs(false, pairs);
  double sum = 0;
  long n = 0;
  for (auto const& [a, b] : pairs) {
    ImageProjector const& pa = *projector.get_image_projector_from_grid_loc(a->m_gridloc);
    ImageProjector const& pb = *projector.get_image_projector_from_grid_loc(b->m_gridloc);
    vw::BBox2i box = projector.get_cropped_image_projector_bbox(pa);
    box.crop(projector.get_cropped_image_projector_bbox(pb));
    vw::ImageView<PixelRGBA8> ia, ib;
    pa.project(ia, box, vw::BilinearInterpolation());
    pb.project(ib, box, vw::BilinearInterpolation());
    for (int y = 0; y < box.height(); ++y)
      for (int x = 0; x < box.width(); ++x)
        if (ia(x, y).a() >= 250 && ib(x, y).a() >= 250) {  // 2x2 binning turns 255 into 254
          const double la = ia(x, y).g(), lb = ib(x, y).g();
          sum += std::fabs(la - lb) / ((la + lb) / 2);
          ++n;
        }
  }
  EXPECT_GT(n, 1000);
  return sum / double(n);
}

}  // namespace

// Pictures 2 stops darker in the corners: uncorrected, neighbours differ by
// about a quarter of their brightness where they overlap; corrected with the
// estimated curve, by less than 4 % (measured: 0.242 and 0.014).
TEST_F(VignetteAnalysis, CorrectionEvensOutTheSeams) {
  velmora_test::VignetteSceneOptions o;
  velmora_test::make_vignetted_grid(m_stitcher, m_dir, o);
  m_stitcher.m_nonlinear_camera = false;  // the pictures are linear
  m_stitcher.set_camera_response();
  {
    LogCapture log;
    run();
  }
  ASSERT_TRUE(m_stitcher.m_vignette_curve);
  const double off = seam_step(m_stitcher, nullptr, 2);
  const double on = seam_step(
      m_stitcher, std::make_shared<VignetteCorrector>(m_stitcher.m_camera_response, *m_stitcher.m_vignette_curve), 2);
  EXPECT_GT(off, 0.15);
  EXPECT_LT(on, 0.04);
}
