// Tests of the picture camera models: pinhole mapping, the radial distortion
// and its inversion for both signs of k1, visibility, trace lines and XML.
#include "velmora-common/SimpleCameraModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <vw/Math/Quaternion.h>

#include "tests/common/support/LogCapture.h"

namespace {

// A 4000 x 3000 picture with its axis at the centre: corners 2500 px out.
RotatedSimpleCameraModel camera(double k1, double focal = 3000) {
  RotatedSimpleCameraModel model;
  model.pixel_size = vw::Vector2i(4000, 3000);
  model.center_pixel = vw::Vector2(2000, 1500);
  model.fl_in_pixels = focal;
  model.k1 = k1;
  model.rotation = vw::math::axis_angle_to_quaternion(vw::Vector3(vw::Vector3(1, 2, -0.5).normalized()), 0.7)
                       .rotation_matrix();
  return model;
}

std::string error_of(RotatedSimpleCameraModel& model, const std::string& text) {
  try {
    model.from_xml(XmlNode::from_string(text));
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(read)";
}

}  // namespace

TEST(SimpleCameraModel, NewModelHasZeroRotationAndSeesNothing) {
  RotatedSimpleCameraModel model;
  EXPECT_EQ(model.pixel_size, vw::Vector2i(0, 0));
  EXPECT_EQ(model.center_pixel, vw::Vector2(0, 0));
  EXPECT_EQ(model.fl_in_pixels, 1.0);
  EXPECT_EQ(model.k1, 0.0);
  EXPECT_TRUE(model.rotation.isZero(0.0));
  EXPECT_FALSE(model.trace);
  EXPECT_EQ(model.type(), "RotatedSimpleCameraModel");
  EXPECT_EQ(model.camera_center(vw::Vector2(5, 6)), vw::Vector3(0, 0, 0));

  model.pixel_size = vw::Vector2i(100, 100);
  EXPECT_FALSE(model.direction_visible(vw::Vector3(0, 0, 1)));
  EXPECT_FALSE(model.direction_visible(vw::Vector3(0.3, -0.2, 1)));
}

TEST(SimpleCameraModel, WithoutDistortionTheMappingsArePinholeAndInverse) {
  RotatedSimpleCameraModel model = camera(0);
  EXPECT_EQ(model.ideal_to_real(vw::Vector2(123.5, -7)), vw::Vector2(123.5, -7));
  EXPECT_EQ(model.real_to_ideal(vw::Vector2(123.5, -7)), vw::Vector2(123.5, -7));

  model.rotation = vw::math::identity_matrix<3>();
  // 3000 / 2 * (1, -0.5) from the centre.
  const vw::Vector2 p = model.point_to_pixel(vw::Vector3(1, -0.5, 2));
  EXPECT_DOUBLE_EQ(p.x(), 3500);
  EXPECT_DOUBLE_EQ(p.y(), 750);

  model = camera(0);
  for (const vw::Vector3& d : {vw::Vector3(0.1, 0.2, 3), vw::Vector3(-5, 1, 0.5), vw::Vector3(0, 0, 1e-3)}) {
    const vw::Vector3 world = model.rotation * d;
    const vw::Vector3 back = model.pixel_to_vector(model.point_to_pixel(world));
    EXPECT_NEAR((back - world.normalized()).norm(), 0, 1e-12) << d.transpose();
    EXPECT_NEAR(back.norm(), 1, 1e-15);
  }
}

TEST(SimpleCameraModel, CentrePixelLooksAlongTheOpticalAxis) {
  RotatedSimpleCameraModel model = camera(0.05);
  const vw::Vector3 axis = model.rotation * vw::Vector3(0, 0, 1);
  EXPECT_NEAR((model.center_pixel_to_vector() - axis).norm(), 0, 1e-15);
  EXPECT_NEAR((model.pixel_to_vector(model.center_pixel) - axis).norm(), 0, 1e-15);

  model.rotation = vw::math::identity_matrix<3>();
  EXPECT_EQ(model.center_pixel_to_vector(), vw::Vector3(0, 0, 1));
}

// The alignment fits k1 without bounds (a simplex search from 0, then
// Levenberg-Marquardt), so barrel distortion (k1 < 0) is as common as the
// pincushion kind: the two mappings must undo each other for either sign.
// These k1 keep the whole picture inside the monotone part of the
// distortion (|k1| <= 4 f^2 / (27 * 2500^2) = 0.213 for f = 3000).
TEST(SimpleCameraModel, PixelToVectorToPixelRoundTripsOverThePicture) {
  for (double k1 : {-0.2, -0.05, -1e-3, -1e-9, -1e-15, 1e-15, 1e-9, 1e-3, 0.05, 0.3, 2.0}) {
    const RotatedSimpleCameraModel model = camera(k1);
    double worst = 0;
    for (int y = 0; y <= 3000; y += 250) {
      for (int x = 0; x <= 4000; x += 250) {
        const vw::Vector2 pixel(x + 0.25, y - 0.125);
        const vw::Vector3 ray = model.pixel_to_vector(pixel);
        ASSERT_NEAR(ray.norm(), 1, 1e-14);
        worst = std::max(worst, (model.point_to_pixel(ray) - pixel).norm());
      }
    }
    EXPECT_LT(worst, 1e-8) << "k1 = " << k1;
  }
}

TEST(SimpleCameraModel, RealToIdealUndoesIdealToRealForBothSigns) {
  for (double k1 : {-0.2, -0.01, -1e-12, 1e-12, 0.01, 0.2}) {
    const RotatedSimpleCameraModel model = camera(k1);
    for (const vw::Vector2& v : {vw::Vector2(1e-3, 0), vw::Vector2(-1700, 900), vw::Vector2(0, -2500),
                                 vw::Vector2(1800, 1700)}) {
      const vw::Vector2 real = model.ideal_to_real(v);
      if (std::abs(v.x()) > 1) {
        EXPECT_NE(real, v);
      }
      EXPECT_NEAR((model.real_to_ideal(real) - v).norm(), 0, 1e-9 * (1 + v.norm()))
          << "k1 = " << k1 << ", v = " << v.transpose();
    }
  }
}

TEST(SimpleCameraModel, DistortionIsTheRadialTermInFocalLengths) {
  const RotatedSimpleCameraModel model = camera(0.1, 2000);
  // u = (0.5, 0.25): 1 + 0.1 * 0.3125.
  const vw::Vector2 real = model.ideal_to_real(vw::Vector2(1000, 500));
  EXPECT_DOUBLE_EQ(real.x(), 1000 * 1.03125);
  EXPECT_DOUBLE_EQ(real.y(), 500 * 1.03125);
}

// With k1 < 0 the real radius peaks at the fold (ideal radius
// f / sqrt(-3 k1)); a pixel beyond it is seen by no direction. Its ray is
// the fold's ray, finite, and maps back onto the fold's radius.
TEST(SimpleCameraModel, PixelsBeyondTheFoldOfBarrelDistortionGetTheFoldRay) {
  const RotatedSimpleCameraModel model = camera(-0.3);
  const double ideal_fold = 3000 / std::sqrt(0.9);
  const double real_fold = ideal_fold * 2 / 3;
  ASSERT_LT(real_fold, 2500);  // the fold lies inside this picture

  const vw::Vector2 at_fold = model.ideal_to_real(vw::Vector2(ideal_fold * 0.6, ideal_fold * 0.8));
  EXPECT_NEAR(at_fold.norm(), real_fold, 1e-9);
  EXPECT_NEAR(model.real_to_ideal(at_fold).norm(), ideal_fold, 1e-6);

  const vw::Vector2 corner(-2000, -1500);
  const vw::Vector2 ideal = model.real_to_ideal(corner);
  EXPECT_NEAR(ideal.norm(), ideal_fold, 1e-9);
  EXPECT_NEAR(ideal.x() * corner.y() - ideal.y() * corner.x(), 0, 1e-6);  // same direction
  EXPECT_LT(ideal.x(), 0);
  EXPECT_LT(ideal.y(), 0);

  const vw::Vector3 ray = model.pixel_to_vector(vw::Vector2(0, 0));
  ASSERT_TRUE(std::isfinite(ray.x()) && std::isfinite(ray.y()) && std::isfinite(ray.z()));
  EXPECT_NEAR((model.point_to_pixel(ray) - model.center_pixel).norm(), real_fold, 1e-6);

  // The ideal radius never decreases outward across the fold (beyond it, it
  // stays at the fold up to rounding).
  double last = 0;
  for (double r = 1900; r <= 2500; r += 10) {
    const double rho = model.real_to_ideal(vw::Vector2(r, 0)).x();
    EXPECT_GE(rho, last - 1e-9) << r;
    last = rho;
  }
}

TEST(SimpleCameraModel, TinyOffsetsAndTheCubicSolver) {
  const RotatedSimpleCameraModel model = camera(0.3);
  EXPECT_EQ(model.real_to_ideal(vw::Vector2(1e-31, -1e-32)), vw::Vector2(1e-31, -1e-32));
  EXPECT_EQ(model.real_to_ideal(vw::Vector2(0, 0)), vw::Vector2(0, 0));

  EXPECT_NEAR(SimpleCameraModel::solve_depressed_cubic(3, -4), 1.0, 1e-12);
  EXPECT_NEAR(SimpleCameraModel::cuberoot(-8), -2.0, 1e-15);
  EXPECT_NEAR(SimpleCameraModel::cuberoot(27), 3.0, 1e-14);
  EXPECT_EQ(SimpleCameraModel::cuberoot(0), 0.0);

  // For k1 > 0 the cubic of the ideal radius (rho^3 + p rho + q = 0 with
  // p = f^2 / k1, q = -r f^2 / k1) has the same root as real_to_ideal.
  const double f2 = 3000.0 * 3000.0, r = 2400;
  const double rho = SimpleCameraModel::solve_depressed_cubic(f2 / 0.3, -r * f2 / 0.3);
  EXPECT_NEAR(model.real_to_ideal(vw::Vector2(r, 0)).x(), rho, 1e-8);
}

TEST(SimpleCameraModel, DirectionVisibleCoversThePictureHalfOpen) {
  RotatedSimpleCameraModel model;
  model.pixel_size = vw::Vector2i(200, 100);
  model.center_pixel = vw::Vector2(100, 50);
  model.fl_in_pixels = 1000;
  model.rotation = vw::math::identity_matrix<3>();

  EXPECT_TRUE(model.direction_visible(vw::Vector3(0, 0, 1)));
  EXPECT_TRUE(model.direction_visible(vw::Vector3(-100, 0, 1000)));   // x = 0
  EXPECT_FALSE(model.direction_visible(vw::Vector3(100, 0, 1000)));   // x = width
  EXPECT_TRUE(model.direction_visible(vw::Vector3(0, -50, 1000)));    // y = 0
  EXPECT_FALSE(model.direction_visible(vw::Vector3(0, 50, 1000)));    // y = height
  EXPECT_FALSE(model.direction_visible(vw::Vector3(0, 0, -1)));       // behind
  EXPECT_FALSE(model.direction_visible(vw::Vector3(1, 0, 0)));        // sideways, z = 0
  EXPECT_FALSE(model.direction_visible(vw::Vector3(-1e-3, 1e-3, -1)));  // mirrored into the picture

  // Turned a quarter to the right, the camera sees +x.
  model.rotation = vw::math::axis_angle_to_quaternion(vw::Vector3(0, 1, 0), 1.5707963267948966).rotation_matrix();
  EXPECT_TRUE(model.direction_visible(vw::Vector3(1, 0, 0)));
  EXPECT_FALSE(model.direction_visible(vw::Vector3(0, 0, 1)));
}

TEST(SimpleCameraModel, TraceLogsEachMappingAtDebugLevel) {
  RotatedSimpleCameraModel model;
  model.center_pixel = vw::Vector2(100, 50);
  model.fl_in_pixels = 10;
  model.rotation = vw::math::identity_matrix<3>();
  LogCapture log;
  model.point_to_pixel(vw::Vector3(0, 0, 1));
  EXPECT_EQ(log.text(), "");

  model.trace = true;
  model.point_to_pixel(vw::Vector3(1, 0, 2));
  model.pixel_to_vector(vw::Vector2(100, 50));
  EXPECT_EQ(log.text(), "point_to_pixel 1,0,2 -> 105,50\npixel_to_vector 100,50 -> 0,0,1\n");
}

TEST(SimpleCameraModel, XmlFormRoundTripsAndNamesMissingFields) {
  RotatedSimpleCameraModel model = camera(-0.015625);
  model.center_pixel = vw::Vector2(1999.5, 1500.25);
  const XmlNode node = model.to_xml();
  const std::string text = node.to_string();
  EXPECT_TRUE(text.starts_with(
      "<RotatedSimpleCameraModel>\n <version>1</version>\n <rotation>\n  <matrix>\n"));
  EXPECT_NE(text.find(" <SimpleCameraModel>\n  <SimpleCameraModel>\n   <version>1</version>\n"
                      "   <pixel_size>\n    <vector>\n     <elt>4000</elt>\n     <elt>3000</elt>\n"),
            std::string::npos);
  EXPECT_NE(text.find("   <fl_in_pixels>3000</fl_in_pixels>\n   <k1>-0.015625</k1>\n  </SimpleCameraModel>\n"),
            std::string::npos);
  EXPECT_TRUE(model.SimpleCameraModel::to_xml().to_string().starts_with("<SimpleCameraModel>\n"));

  RotatedSimpleCameraModel back;
  back.trace = true;
  back.from_xml(XmlNode::from_string(text));
  EXPECT_EQ(back.rotation, model.rotation);
  EXPECT_EQ(back.pixel_size, model.pixel_size);
  EXPECT_EQ(back.center_pixel, model.center_pixel);
  EXPECT_EQ(back.fl_in_pixels, model.fl_in_pixels);
  EXPECT_EQ(back.k1, model.k1);
  EXPECT_TRUE(back.trace);

  // Without k1: the message names the field and the inner element's text.
  XmlNode no_k1 = model.to_xml();
  XmlNode inner = no_k1.get_child("SimpleCameraModel");
  inner.children().pop_back();
  RotatedSimpleCameraModel target;
  EXPECT_EQ(error_of(target, no_k1.to_string()),
            "Could not find field 'k1' in " + inner.to_string() + "\n");
  EXPECT_EQ(target.fl_in_pixels, 3000);  // read before the failure

  XmlNode no_rotation("RotatedSimpleCameraModel");
  no_rotation.add_child("version", 1);
  EXPECT_EQ(error_of(target, no_rotation.to_string()),
            "Could not find field 'rotation' in " + no_rotation.to_string() + "\n");
  EXPECT_EQ(error_of(target, model.SimpleCameraModel::to_xml().to_string()).substr(0, 42),
            "Looking for type RotatedSimpleCameraModel ");
}
