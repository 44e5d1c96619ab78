// Tests of the estimator's description reader, picture projections and
// cylindrical panorama camera.
#include "velmora-common/VignetteEstimatorCamera.h"

#include <gtest/gtest.h>

#include <vw/FileIO/ImageIO.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/velmora-common/support/EstimatorScene.h"

namespace {

// Fills the matrix row by row, placing value k at row k / 3 and column k % 3.
vw::Matrix3x3 rows(std::initializer_list<double> values) {
  vw::Matrix3x3 m;
  int k = 0;
  for (double v : values) {
    m(k / 3, k % 3) = v;
    ++k;
  }
  return m;
}

// Before each test, writes a black 4 x 3 picture a.png into a fresh temporary folder, so that
// records naming it can be loaded and their size checked.
class VECDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vw::ImageView<vw::PixelRGB<float>> picture(4, 3);
    vw::write_image(folder() + "a.png", picture);
  }
  std::string folder() const { return m_temp.path() + "/"; }
  // One record of the 4x3 picture a.png.
  std::string record() const {
    // Each record holds the path, the width and height, nine intrinsic values row by row, nine
    // extrinsic values (here the identity) and the focal length.
    return folder() + "a.png 4 3\n1 0 1.5 0 1 2 0 0 1\n1 0 0 0 1 0 0 0 1\n10";
  }
  std::vector<VEC::Image> read(const std::string& text) const {
    // Writes pano.txt into the temporary folder and reads it, passing "pictures/" as the second
    // argument.
    std::ofstream(folder() + "pano.txt") << text;
    return VEC::read_pano(folder(), "pictures/");
  }

  LogCapture m_log;
  velmora_test::TempDir m_temp;
};

}  // namespace

TEST(VECGeometryTest, MatrixTextForms) {
  const vw::Matrix3x3 m = rows({100, 0, 50, 0, 100, 25, 0, 0, 1});
  // Without a prefix the values are separated by spaces. With a prefix they are separated by tabs
  // and printed with 17 significant digits, which is why 0.1 appears as 0.10000000000000001.
  EXPECT_EQ(mstringify(m), "[[100 0 50 ]\n [0 100 25 ]\n [0 0 1 ]\n");
  EXPECT_EQ(mstringify(rows({0.1, 0, 0, 0, 1, 0, 0, 0, 1}), "> "),
            "> [[0.10000000000000001\t 0\t 0\t ]\n>  [0\t 1\t 0\t ]\n>  [0\t 0\t 1\t ]\n");
}

TEST(VECGeometryTest, PictureProjectionSwapsTheAxes) {
  LogCapture log;
  VEC::Image picture;
  picture.intrinsic = vw::math::identity_matrix<3>();
  picture.extrinsic = vw::math::identity_matrix<3>();
  picture.focal = 100;
  picture.find_projections();
  // With identity matrices and focal 100 the projection scales by the focal length and swaps x and
  // y: (0.1, 0.2, 1) maps to (20, 10).
  EXPECT_EQ(picture.projection, rows({0, 100, 0, 100, 0, 0, 0, 0, 1}));
  const vw::Vector3 p = picture.projection * vw::Vector3(0.1, 0.2, 1);
  EXPECT_DOUBLE_EQ(p[0] / p[2], 20);
  EXPECT_DOUBLE_EQ(p[1] / p[2], 10);
  EXPECT_TRUE((picture.inverse_projection * picture.projection).isApprox(vw::math::identity_matrix<3>()));

  VEC::Image flat;  // all-zero matrices cannot be inverted
  // A default Image holds zero matrices, and inverting them throws.
  EXPECT_THROW(flat.find_projections(), vw::MathErr);
}

TEST(VECGeometryTest, CylindricalCamera) {
  LogCapture log;
  // The arguments are the size (100 x 50), the x range (-0.5 .. 0.5) and the y range (-0.25 ..
  // 0.25). The scale is 100 / 1 and 50 / 0.5, and the offset moves the range minimum to 0, so the
  // centre (0, 0) maps to pixel (50, 25).
  const VEC::cylCam camera({100, 50}, {-0.5, 0.5}, {-0.25, 0.25});
  EXPECT_EQ(camera.scale, rows({100, 0, 0, 0, 100, 0, 0, 0, 1}));
  EXPECT_EQ(camera.offset, rows({1, 0, 0.5, 0, 1, 0.25, 0, 0, 1}));
  EXPECT_EQ(camera.projection, rows({100, 0, 50, 0, 100, 25, 0, 0, 1}));
  const vw::Vector3 centre = camera.projection * vw::Vector3(0, 0, 1);
  EXPECT_EQ(centre, vw::Vector3(50, 25, 1));
  EXPECT_EQ(camera.stringify().substr(0, 35), "Cylindrical Camera\n100 by 50\nOffset");
  EXPECT_NE(log.text().find("[VEC]\t[CC]\t[Con]\t Size: 100 50\n[VEC]\t[CC]\t[Con]\t [[100\t 0\t 50\t ]\n"),
            std::string::npos);
}

TEST(VECGeometryTest, PanoramaWidthIsTruncated) {
  LogCapture log;
  // Two 100-pixel pictures at focal 1000 whose corners span 1.2345 radians.
  velmora_test::EstimatorShoot shoot;
  shoot.width = 100;
  shoot.height = 80;
  shoot.focal = 1000;
  // The angular width of one picture is 2 atan(50 / 1000). Placing the second picture at 1.2345
  // minus that width makes the outer edges span 1.2345 radians, which gives trunc(1234.5) = 1234
  // pixels at focal 1000 and scale 1.
  const double own = 2 * std::atan(50.0 / 1000);
  shoot.angles = {0.0, 1.2345 - own};
  shoot.exposures = {1, 1};
  const std::vector<VEC::Image> pictures = velmora_test::render_estimator_shoot(shoot, "/nowhere/");
  const VEC::cylCam camera = VEC::makecylCam(pictures, 1.0);
  EXPECT_EQ(camera.width, 1234);
  // The heights: the corners' own, the middle of the long edges reaching no further.
  const double corner_height = 40.0 / std::hypot(1000.0, 50.0);
  EXPECT_NEAR(camera.height, std::trunc(2 * corner_height * 1000), 1);
  EXPECT_NE(log.text().find("[VEC]\t[MCC]\t Corner Size: 100 80\n"), std::string::npos);
  EXPECT_NE(log.text().find("Size: 1234 "), std::string::npos);

  // Pictures on both sides of the angle +-pi: no wrap-around.
  shoot.angles = {M_PI - 0.01, -M_PI + 0.01};
  // The two angles sit just inside +pi and -pi. Because the range does not wrap, the width covers
  // nearly 2 pi * 1000 ≈ 6283 pixels.
  const VEC::cylCam around = VEC::makecylCam(velmora_test::render_estimator_shoot(shoot, "/nowhere/"), 1.0);
  EXPECT_GT(around.width, 6000);
}

TEST_F(VECDescriptionTest, RecordsAndTruncations) {
  // Last focal directly before the end of the file, then with a line break.
  EXPECT_EQ(read(record() + "\n" + record()).size(), 2u);
  const std::vector<VEC::Image> two = read(record() + "\n" + record() + "\n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].name, folder() + "a.png");
  EXPECT_EQ(two[1].focal, 10);
  // Entry (1, 2) holding 2, the sixth intrinsic value, confirms that the matrix is read row by
  // row.
  EXPECT_EQ(two[1].intrinsic(1, 2), 2);
  EXPECT_EQ(two[1].picture.cols(), 4);
  EXPECT_NE(m_log.text().find("[VEC]\t[RP]\t Got Filename: \n"), std::string::npos);
  EXPECT_NE(m_log.text().find("[VEC]\t[I]\t\t[LI]\t Fullpath name: pictures/\n"), std::string::npos);

  // A one-character token between records is skipped.
  EXPECT_EQ(read(record() + "\nx\n" + record() + "\n").size(), 2u);
  // Cut inside the size, the intrinsic or the extrinsic matrix, or before the focal.
  const std::string first = record() + "\n";
  // In each of these texts the second record is cut off and dropped, while the complete first
  // record is kept.
  EXPECT_EQ(read(first + folder() + "a.png 4").size(), 1u);
  EXPECT_EQ(read(first + folder() + "a.png 4 3 1 0 1.5").size(), 1u);
  EXPECT_EQ(read(first + folder() + "a.png 4 3 1 0 1.5 0 1 2 0 0 1 1 0 0 0 1").size(), 1u);
  EXPECT_EQ(read(first + folder() + "a.png 4 3 1 0 1.5 0 1 2 0 0 1 1 0 0 0 1 0 0 0 1\n").size(), 1u);
}

TEST_F(VECDescriptionTest, BadDescriptionsAreClearErrors) {
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {record() + "\n" + folder() + "a.png 4 three", "\"three\" is not the number expected"},
      {folder() + "a.png 4 3 1 0 1.5 0 1 2 0 0 1 1 0 0 0 1 0 0 0 1 ten", "\"ten\" is not the number expected"},
      {folder() + "a.png 5 3 1 0 1.5 0 1 2 0 0 1 1 0 0 0 1 0 0 0 1 10", "is 4x3, the description says 5x3"},
      {folder() + "a.png 0 3 1 0 1.5 0 1 2 0 0 1 1 0 0 0 1 0 0 0 1 10", "no positive size"},
  };
  for (const Case& c : cases) {
    try {
      read(c.text);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("pano.txt"), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove(folder() + "pano.txt");
  try {
    // Once pano.txt is removed, reading throws an error that names the full path of the missing
    // file.
    VEC::read_pano(folder(), "");
    ADD_FAILURE() << "a missing description was read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(folder() + "pano.txt"), std::string::npos) << e.what();
  }
}
