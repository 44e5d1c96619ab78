// Tests of the pan/tilt head model: link transforms, predicted rotations per
// grid cell, relative orientations, the description text and the XML form.
#include "velmora-common/VelmoraModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

constexpr double pi = 3.141592653589793;

// The node goes through its text and back before being read, as a file would give it; the result
// is the reader's error message, or "(read)" if nothing was thrown.
std::string error_of(VelmoraModel& model, const XmlNode& node) {
  try {
    model.from_xml(XmlNode::from_string(node.to_string()));
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(read)";
}

// Column 2 is where the camera z axis lands in the world frame, the direction the camera looks.
vw::Vector3 optical_axis(const vw::Matrix3x3& r) { return r.col(2); }

void expect_matrix_near(const vw::Matrix3x3& actual, const vw::Matrix3x3& expected, double tolerance = 1e-12) {
  // norm() of the difference is its Frobenius norm, so every entry counts toward the tolerance.
  EXPECT_NEAR((actual - expected).norm(), 0, tolerance) << actual << "\nvs\n" << expected;
}

}  // namespace

TEST(VelmoraModel, DefaultsAndTheirLinks) {
  const VelmoraModel model;
  EXPECT_EQ(model.pan_increment, 1.0);
  EXPECT_EQ(model.tilt_increment, 1.0);
  EXPECT_EQ(model.equator_row, 0.0);
  EXPECT_EQ(model.camera_roll, 0.0);
  EXPECT_EQ(model.pan_link, 0);
  // The joints sit at links 0, 2 and 4; links 1 and 3 stay fixed.
  EXPECT_EQ(model.tilt_link, 2);
  EXPECT_EQ(model.roll_link, 4);
  ASSERT_EQ(model.links.size(), 5u);
  const double alphas[] = {-pi / 2, -pi / 2, pi / 2, -pi / 2, -pi / 2};
  const double thetas[] = {pi, pi / 2, pi / 2, -pi / 2, pi};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(model.links[i].alpha, alphas[i]) << i;
    EXPECT_EQ(model.links[i].theta, thetas[i]) << i;
    EXPECT_EQ(model.links[i].a, 0.0);
    EXPECT_EQ(model.links[i].d, 0.0);
  }
}

TEST(VelmoraModel, LinkTransformIsTwistLengthAngleOffset) {
  // Arguments run alpha, a, d, theta; the expected transform is the modified Denavit–Hartenberg
  // product Rx(alpha) Tx(a) Rz(theta) Tz(d).
  const DhLink link(0.3, 2.0, -1.5, 1.1);
  vw::Matrix4x4 t;
  link.compute_transform(t);

  const auto rotation = [](const vw::Vector3& axis, double angle) {
    vw::Matrix4x4 m = vw::math::identity_matrix<4>();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
    return m;
  };
  const auto translation = [](const vw::Vector3& by) {
    vw::Matrix4x4 m = vw::math::identity_matrix<4>();
    m.topRightCorner<3, 1>() = by;
    return m;
  };
  const vw::Matrix4x4 expected(rotation(vw::Vector3(1, 0, 0), 0.3) * translation(vw::Vector3(2, 0, 0)) *
                               rotation(vw::Vector3(0, 0, 1), 1.1) * translation(vw::Vector3(0, 0, -1.5)));
  EXPECT_NEAR((t - expected).norm(), 0, 1e-14) << t;
}

TEST(VelmoraModel, CellZeroOnTheEquatorLooksAlongMinusX) {
  VelmoraModel model;
  vw::Matrix3x3 expected;
  expected << 0, 0, -1,  //
      0, 1, 0,           //
      1, 0, 0;
  // Traced: camera x maps to world +z, camera y to world +y, and the optical axis to world -x.
  expect_matrix_near(model.compute_orientation(vw::Vector2i(0, 0)), expected);
  // The links now hold the joint angles of that cell.
  EXPECT_DOUBLE_EQ(model.links[0].theta, pi / 2);
  EXPECT_DOUBLE_EQ(model.links[2].theta, pi / 2);
  EXPECT_DOUBLE_EQ(model.links[4].theta, pi);
}

TEST(VelmoraModel, PanTiltAndRollTurnTheCameraAsTheHeadDoes) {
  VelmoraModel model;
  model.pan_increment = 0.1;
  EXPECT_NEAR((optical_axis(model.compute_orientation(vw::Vector2i(1, 0))) -
               vw::Vector3(-std::cos(0.1), 0, std::sin(0.1)))
                  .norm(),
              0, 1e-12);
  // Column c pans by c * pan_increment: column 5 at 0.1 is 0.5 rad, giving an axis of (-cos 0.5,
  // 0, sin 0.5).
  EXPECT_NEAR((optical_axis(model.compute_orientation(vw::Vector2i(5, 0))) -
               vw::Vector3(-std::cos(0.5), 0, std::sin(0.5)))
                  .norm(),
              0, 1e-12);

  // Rows 1 and 2 lie half a row above and below an equator at 1.5.
  model.equator_row = 1.5;
  model.tilt_increment = 0.2;
  // The tilt angle is (row - equator_row) * tilt_increment: row 1 gives (1 - 1.5) * 0.2 = -0.1
  // rad, so y = -sin 0.1; row 2 gives +0.1.
  EXPECT_NEAR(optical_axis(model.compute_orientation(vw::Vector2i(0, 1))).y(), -std::sin(0.1), 1e-12);
  EXPECT_NEAR(optical_axis(model.compute_orientation(vw::Vector2i(0, 2))).y(), std::sin(0.1), 1e-12);
  // Panning to column 3 leaves the y component of row 2 unchanged.
  EXPECT_NEAR(optical_axis(model.compute_orientation(vw::Vector2i(3, 2))).y(), std::sin(0.1), 1e-12);

  // A positive roll turns camera x toward world +y (down); the axis stays.
  model = VelmoraModel();
  model.camera_roll = 0.2;
  const vw::Matrix3x3 rolled = model.compute_orientation(vw::Vector2i(0, 0));
  // rolled(1, 0) is the world y component of camera x.
  EXPECT_NEAR(rolled(1, 0), std::sin(0.2), 1e-12);
  EXPECT_NEAR((optical_axis(rolled) - vw::Vector3(-1, 0, 0)).norm(), 0, 1e-12);

  // Every prediction is a proper rotation.
  model.pan_increment = 0.7;
  model.tilt_increment = -0.3;
  model.equator_row = 0.4;
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 3; ++r) {
      const vw::Matrix3x3 m = model.compute_orientation(vw::Vector2i(c, r));
      EXPECT_NEAR((m * m.transpose() - vw::math::identity_matrix<3>()).norm(), 0, 1e-12);
      EXPECT_NEAR(m.determinant(), 1, 1e-12);
    }
  }
}

TEST(VelmoraModel, QuaternionsAndRelativeOrientations) {
  VelmoraModel model;
  model.pan_increment = pi / 4;
  model.tilt_increment = pi / 4;
  for (const vw::Vector2i& cell : {vw::Vector2i(4, 0), vw::Vector2i(2, 0), vw::Vector2i(2, 1)}) {
    const vw::Vector2i below(cell.x(), cell.y() + 1), right(cell.x() + 1, cell.y()),
        right_below(cell.x() + 1, cell.y() + 1);
    const vw::Matrix3x3 r = model.compute_orientation(cell);
    expect_matrix_near(model.compute_orientation_quaternion(cell).rotation_matrix(), r, 1e-12);

    const vw::Quaternion<double> same = model.compute_relative_orientation(cell, cell);
    // q and -q stand for the same rotation, so only |w| is checked.
    EXPECT_NEAR(std::abs(same.w()), 1, 1e-12);
    EXPECT_NEAR(same.imaginary().norm(), 0, 1e-12);

    // Camera b in camera a's frame, and one tilt step seen alike in
    // neighbouring columns.
    const vw::Matrix3x3 step = model.compute_relative_orientation(cell, below).rotation_matrix();
    // The relative orientation is R_a transposed times R_b.
    expect_matrix_near(step, vw::Matrix3x3(r.transpose() * model.compute_orientation(below)), 1e-12);
    // A looser tolerance, since the step is taken in a different column.
    expect_matrix_near(model.compute_relative_orientation(right, right_below).rotation_matrix(), step, 1e-5);
  }
}

TEST(VelmoraModel, DescriptionOfTheDefaultModel) {
  VelmoraModel model;
  // The increments are shown in degrees at six significant digits, 1 rad being 57.2958;
  // equator_row and camera_roll are printed unconverted.
  EXPECT_EQ(model.description(),
            "VelmoraModel:\n"
            "  pan_increment: 57.2958 degrees\n"
            "  tilt_increment: 57.2958 degrees\n"
            "  equator_row: 0\n"
            "  camera_roll: 0\n");
  model.pan_increment = pi / 8;
  model.equator_row = 1.25;
  model.camera_roll = -0.0123456789;
  EXPECT_EQ(model.description(),
            "VelmoraModel:\n"
            "  pan_increment: 22.5 degrees\n"
            "  tilt_increment: 57.2958 degrees\n"
            "  equator_row: 1.25\n"
            "  camera_roll: -0.0123457\n");
}

TEST(VelmoraModel, XmlFormRoundTrips) {
  // The XML order alpha, a, d, theta matches the constructor's arguments.
  EXPECT_EQ(DhLink(0.5, 1, 2, -0.25).to_xml().to_string(),
            "<DhLink>\n <alpha>0.5</alpha>\n <a>1</a>\n <d>2</d>\n <theta>-0.25</theta>\n</DhLink>\n");

  VelmoraModel model;
  model.pan_increment = 0.375;
  model.tilt_increment = -0.125;
  model.equator_row = 2.5;
  model.camera_roll = 0.0625;
  const std::string text = model.to_xml().to_string();
  EXPECT_TRUE(text.starts_with("<VelmoraModel>\n <links>\n  <vector>\n   <elt>\n    <DhLink>\n")) << text;
  EXPECT_NE(text.find("</links>\n <pan_increment>0.375</pan_increment>\n <tilt_increment>-0.125</tilt_increment>\n"
                      " <equator_row>2.5</equator_row>\n <camera_roll>0.0625</camera_roll>\n</VelmoraModel>\n"),
            std::string::npos);
  // The model's XML has no version element.
  EXPECT_EQ(text.find("version"), std::string::npos);

  VelmoraModel back;
  back.from_xml(XmlNode::from_string(text));
  EXPECT_EQ(back.pan_increment, 0.375);
  EXPECT_EQ(back.tilt_increment, -0.125);
  EXPECT_EQ(back.equator_row, 2.5);
  EXPECT_EQ(back.camera_roll, 0.0625);
  ASSERT_EQ(back.links.size(), 5u);
  // Exact equality holds since 0.375, -0.125, 2.5 and 0.0625 print and parse back without
  // rounding.
  EXPECT_EQ(back.compute_orientation(vw::Vector2i(3, 1)), model.compute_orientation(vw::Vector2i(3, 1)));
}

TEST(VelmoraModel, XmlReaderNamesWhatIsWrong) {
  VelmoraModel model;
  XmlNode no_links("VelmoraModel");
  no_links.add_child("pan_increment", 0.5);
  // The message quotes the whole offending node's text.
  EXPECT_EQ(error_of(model, no_links), "Could not find field 'links' in " + no_links.to_string() + "\n");

  XmlNode wrong_link = model.to_xml();
  XmlNode bad("Link");
  bad.add_child("alpha", 0.0);
  // Puts a node of the wrong type in place of the first link.
  wrong_link.get_child("links").children().front().second = bad;
  EXPECT_EQ(error_of(model, wrong_link), "Looking for type DhLink but found " + bad.to_string() + "\n");

  XmlNode no_theta("DhLink");
  no_theta.add_child("alpha", 0.0);
  no_theta.add_child("a", 0.0);
  no_theta.add_child("d", 0.0);
  DhLink link;
  EXPECT_THROW(link.from_xml(no_theta), std::runtime_error);

  // A chain too short for the joints is refused instead of being driven
  // past its end.
  VelmoraModel shorter;
  shorter.links.resize(3);
  // The reader checks the chain length against the five links the joints need before it stores
  // anything.
  EXPECT_EQ(error_of(model, shorter.to_xml()), "VelmoraModel: found 3 links in the XML, the head's joints need 5\n");
}
