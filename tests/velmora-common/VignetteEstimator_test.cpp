// Tests of the estimator's sample points, sample data and whole run.
#include "velmora-common/VignetteEstimator.h"

#include <gtest/gtest.h>

#include <vw/FileIO/ImageIO.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/velmora-common/support/EstimatorScene.h"

namespace {

// Gives each case its own log capture and scratch folder; folder() ends with a slash so callers
// can append names to it directly.
class VECDriverTest : public ::testing::Test {
 protected:
  std::string folder() const { return m_temp.path() + "/"; }

  LogCapture m_log;
  velmora_test::TempDir m_temp;
};

// Counts overlapping matches too, because each search restarts one character after the last match:
// "aa" occurs twice in "aaa". An empty part matches at every position, which gives text.size() +
// 1.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(VECDriverTest, SamplePointsAreRepeatableAndNeedTwoPictures) {
  velmora_test::EstimatorShoot shoot;
  // The first and third pictures look the same way, the second far to the side.
  shoot.angles = {0.0, M_PI / 2, 0.0};
  shoot.exposures = {1, 1, 1};
  const std::vector<VEC::Image> pictures = velmora_test::render_estimator_shoot(shoot, folder());
  // The camera comes from a second render of two pictures, at 0 and 0.3 radians, into the same
  // folder; the three pictures sampled below are the ones rendered above.
  shoot.angles = {0.0, 0.3};
  const VEC::cylCam camera = VEC::makecylCam(velmora_test::render_estimator_shoot(shoot, folder()), 1.0);

  // A second call with the same arguments must return an equal vector, so for these inputs the
  // sampling gives the same points on every run.
  const std::vector<vw::Vector3> points = makeSamplePoints(pictures, 200, camera);
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(makeSamplePoints(pictures, 200, camera), points);
  // Points the second picture alone sees are dropped; both others see every one kept.
  const VEC::vignetteData data = VEC::makeVignetteData(pictures, camera, points);
  // For each picture, which holds the indices of the sample points that picture sees. The sideways
  // picture sees none, and pictures 0 and 2 point the same way with equal exposure, so their
  // indices and colours match exactly.
  ASSERT_EQ(data.which.size(), 3u);
  EXPECT_EQ(data.which[0].size(), points.size());
  EXPECT_TRUE(data.which[1].empty());
  EXPECT_EQ(data.which[2], data.which[0]);
  EXPECT_EQ(data.values[2], data.values[0]);

  // A point seen by one picture only is dropped.
  const std::vector<VEC::Image> one_and_other = {pictures[0], pictures[1]};
  // When the sideways picture is the only partner, no point is seen twice, so nothing is kept even
  // though 200 points were asked for.
  EXPECT_TRUE(makeSamplePoints(one_and_other, 200, camera).empty());

  m_log.text();
  // quiet is opened after the earlier calls, so its text holds only what the zero-count call logs:
  // three each of the header, Image and closing lines, one set per picture, plus a Size line with
  // 48 and 32.
  LogCapture quiet;
  // Asking for zero points gives an empty result, but the trace for each picture is still written.
  EXPECT_TRUE(makeSamplePoints(pictures, 0, camera).empty());
  const std::string trace = quiet.text();
  EXPECT_EQ(count_of(trace, "[VEC]\t[MSP]\n"), 3u);
  EXPECT_EQ(count_of(trace, "[VEC]\t[MSP]\t[PM] Image: "), 3u);
  EXPECT_EQ(count_of(trace, "[VEC]\t[MSP]\t[PM]\n"), 3u);
  EXPECT_NE(trace.find("[VEC]\t[MSP]\t[PM]\tSize:\t 48\t\t 32\n"), std::string::npos);
}

TEST_F(VECDriverTest, RadiusAndColourOfAPoint) {
  // A picture looking down the axis origin: column 50 + 100 tan T, row 25 + 100 Y / cos T.
  VEC::Image picture;
  picture.name = "p";
  picture.width = 100;
  picture.height = 50;
  picture.focal = 100;
  picture.intrinsic = vw::math::identity_matrix<3>();
  picture.intrinsic(0, 2) = 25;
  picture.intrinsic(1, 2) = 50;
  picture.extrinsic = vw::math::identity_matrix<3>();
  picture.find_projections();
  picture.picture.set_size(100, 50);
  // Every pixel's colour is (x, y, 0.5), so a colour read back names the pixel it came from.
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x) picture.picture(x, y) = vw::PixelRGB<float>(x, y, 0.5f);
  const VEC::cylCam camera({1, 1}, {0, 1}, {0, 1});  // panorama pixel (T, Y)
  // point(column, row) inverts the projection described above and gives the panorama point that
  // lands on that pixel; for column 90, t = atan(0.4).
  auto point = [](double column, double row) {
    const double t = std::atan((column - 50) / 100);
    return vw::Vector3(t, (row - 25) / 100 * std::cos(t), 1);
  };
  // The third point lands on column 100, one past the last column of a picture 100 wide, so it is
  // dropped and which[0] lists only points 0 and 1.
  const VEC::vignetteData data =
      VEC::makeVignetteData({picture}, camera, {point(90.000001, 45.000001), point(10.99, 5.5), point(100, 5)});
  ASSERT_EQ(data.which[0], (std::vector<int>{0, 1}));
  // The radius is the distance from (50, 25) divided by the half diagonal hypot(50, 25) = 55.9017.
  // For (90, 45): hypot(40, 20) = 44.72, and 44.72 / 55.9017 = 0.8.
  EXPECT_NEAR(data.radius[0][0], 0.8, 1e-6);
  EXPECT_EQ(data.values[0][0], vw::Vector3(90, 45, 0.5));
  // Colours are read at the coordinates rounded down, so 10.99 and 5.5 read pixel (10, 5), not
  // (11, 6) as rounding to nearest would.
  EXPECT_EQ(data.values[0][1], vw::Vector3(10, 5, 0.5));
  // Unlike the colour, the radius uses the unrounded position (10.99, 5.5).
  EXPECT_NEAR(data.radius[0][1], std::hypot(10.99 - 50, 5.5 - 25) / 55.9017, 1e-5);
}

// Only the last name in the picture path is kept, placed under the folder's output/ subfolder;
// "..", leading folders and a leading slash are dropped. A path whose last part is ".." or empty
// has no name to keep, so it throws.
TEST(VECOutputTest, OutputNamesStayInsideTheOutputFolder) {
  EXPECT_EQ(VEC::output_path("d/", "../x.jpg"), "d/output/x.jpg");
  EXPECT_EQ(VEC::output_path("d/", "/abs/x.jpg"), "d/output/x.jpg");
  EXPECT_EQ(VEC::output_path("d/", "pictures/../../y.tif"), "d/output/y.tif");
  EXPECT_THROW(VEC::output_path("d/", "pictures/.."), std::runtime_error);
  EXPECT_THROW(VEC::output_path("d/", "pictures/"), std::runtime_error);
}

// With one picture and a basis folder that does not exist, VE_Correction returns 2 and creates
// nothing at that path.
TEST_F(VECDriverTest, OnePictureReadsNoBasis) {
  velmora_test::EstimatorShoot shoot;
  shoot.angles = {0.0};
  velmora_test::write_estimator_shoot(velmora_test::render_estimator_shoot(shoot, folder()), folder());
  EXPECT_EQ(VEC::VE_Correction(folder() + "nothing-here/", folder(), 100), 2);
  EXPECT_FALSE(std::filesystem::exists(folder() + "nothing-here"));
}

TEST_F(VECDriverTest, CorrectsEveryPictureIntoTheOutputFolder) {
  velmora_test::EstimatorShoot shoot;
  std::filesystem::create_directories(folder() + "in");
  std::vector<VEC::Image> pictures = velmora_test::render_estimator_shoot(shoot, folder() + "in/");
  // This name resolves outside in/, yet its output still lands at data/output/middle.tif, as
  // checked below.
  pictures[1].name = folder() + "in/../middle.tif";  // a name with ".." and folders
  velmora_test::write_estimator_shoot(pictures, folder());
  const std::string data = folder() + "data/";
  std::filesystem::create_directories(data);
  velmora_test::write_estimator_basis(data);

  // The corrected files go under the basis folder data/, not under folder().
  EXPECT_EQ(VEC::VE_Correction(data, folder(), 80), 1);
  const std::string names[3] = {"picture0.tif", "middle.tif", "picture2.tif"};
  std::size_t written = 0;
  // directory_iterator has no size, so the entries are counted by hand, and the void cast only
  // marks entry as unused. Exactly three entries means nothing else was left in output/.
  for (const auto& entry : std::filesystem::directory_iterator(data + "output")) {
    (void)entry;
    ++written;
  }
  EXPECT_EQ(written, 3u);
  for (const std::string& name : names) {
    vw::ImageView<vw::PixelRGB<float>> corrected;
    vw::read_image(corrected, data + "output/" + name);
    EXPECT_EQ(corrected.cols(), shoot.width) << name;
  }
  const std::string log = m_log.text();
  EXPECT_NE(log.find("PreCheck: "), std::string::npos);
  EXPECT_NE(log.find("[VEC]\t[CHK]\t VIGNETTE MODEL PRINTOUT\n"), std::string::npos);
  // The exposures' line has no line break: it stays with the thread's unfinished line.
  EXPECT_NE(log.find("[VEC]\t[OUT]\t Response:\t "), std::string::npos);
}

// Both names reduce to output/same.tif, so the run must stop with an error that names that path.
TEST_F(VECDriverTest, TwoPicturesWithOneOutputNameAreRefused) {
  velmora_test::EstimatorShoot shoot;
  shoot.angles = {0.0, 0.4};
  std::vector<VEC::Image> pictures = velmora_test::render_estimator_shoot(shoot, folder());
  std::filesystem::create_directories(folder() + "a");
  std::filesystem::create_directories(folder() + "b");
  pictures[0].name = folder() + "a/same.tif";
  pictures[1].name = folder() + "b/same.tif";
  velmora_test::write_estimator_shoot(pictures, folder());
  velmora_test::write_estimator_basis(folder());
  try {
    VEC::VE_Correction(folder(), folder(), 50);
    // Unlike FAIL, ADD_FAILURE lets the case continue, so the check for the output folder below
    // still runs when nothing is thrown.
    ADD_FAILURE() << "two pictures were written to one file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("output/same.tif"), std::string::npos) << e.what();
  }
  // Since no output folder exists, the name clash is found before any picture is written.
  EXPECT_FALSE(std::filesystem::exists(folder() + "output"));
}

TEST(VECBuiltInDataTest, FakeDataHoldsItsValues) {
  LogCapture log;
  // These functions return fixed built-in values, so the doubles are compared exactly against the
  // stored constants.
  const VEC::VECoefficients k = VEC::test::fake_k();
  EXPECT_EQ(k.exposures.size(), 5u);
  EXPECT_EQ(k.vignetting[2], 0.066664849662);
  const std::vector<vw::Vector3> points = VEC::test::fake_points();
  ASSERT_EQ(points.size(), 69u);
  EXPECT_EQ(points[2], vw::Vector3(1604.66899953, 450.510517689, 1));
  // Every one of the 69 points must lie inside the same box of panorama coordinates.
  for (const vw::Vector3& p : points) {
    EXPECT_GE(p[0], 48.8560531074);
    EXPECT_LE(p[0], 1888.08329706);
    EXPECT_GE(p[1], 65.5463464396);
    EXPECT_LE(p[1], 1010.04486203);
  }
  const VEC::cylCam camera = VEC::test::fake_cylcam();
  EXPECT_EQ(camera.width, 1920);
  EXPECT_EQ(camera.offset(0, 2), -21);
  EXPECT_EQ(camera.scale(1, 1), 11.5);
  // inverse must undo projection, up to rounding.
  EXPECT_TRUE((camera.inverse * camera.projection).isApprox(vw::math::identity_matrix<3>()));
  const std::vector<VEC::Image> pictures = VEC::test::fake_read_pano();
  ASSERT_EQ(pictures.size(), 5u);
  EXPECT_EQ(pictures[4].focal, 145.368);
  EXPECT_TRUE(pictures[0].name.ends_with("Img0001.jpg"));
  // The built-in pictures carry names and focal lengths but no pixels, since they have zero
  // columns.
  EXPECT_EQ(pictures[0].picture.cols(), 0);
  // Their sample points are drawn without pictures; gathering colours needs them.
  EXPECT_NO_THROW(makeSamplePoints(pictures, 20, camera));
  EXPECT_THROW(VEC::makeVignetteData(pictures, camera, points), std::invalid_argument);
}
