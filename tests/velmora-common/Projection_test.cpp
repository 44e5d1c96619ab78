// Tests of the panorama projections: worked pixels, wrapping, offset,
// Mercator, scaling, cloning and direction round trips.
#include "velmora-common/Projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

constexpr double pi = 3.141592653589793;

// Component-wise check; the default tolerance of 1e-9 pixels suits exact worked values.
void expect_pixel(const vw::Vector2& actual, double x, double y, double tolerance = 1e-9) {
  EXPECT_NEAR(actual.x(), x, tolerance);
  EXPECT_NEAR(actual.y(), y, tolerance);
}

// Judged by the length of the difference, printing both vectors on failure.
void expect_direction(const vw::Vector3& actual, const vw::Vector3& expected, double tolerance = 1e-12) {
  EXPECT_NEAR((actual - expected).norm(), 0, tolerance) << actual.transpose() << " vs " << expected.transpose();
}

// Unit direction on the horizon: longitude 0 is +z and pi/2 is +x, matching the worked pixels
// below.
vw::Vector3 at_longitude(double lon) { return vw::Vector3(std::sin(lon), 0, std::cos(lon)); }

}  // namespace

TEST(SphericalProjection, WorkedPixels) {
  const SphericalProjection sphere(vw::Vector2(2000, 1000));
  struct Case {
    vw::Vector3 direction;
    double x, y;
  };
  // With 2000 x 1000, x is 1000 plus 2000 / (2 pi) pixels per radian of longitude and y grows with
  // +y, e.g. +x at longitude pi/2 gives 1000 + 500 = 1500; (0, 0, 5) shows that length is ignored.
  for (const Case& c : {Case{{0, 0, 1}, 1000, 500}, Case{{1, 0, 0}, 1500, 500}, Case{{-1, 0, 0}, 500, 500},
                        Case{{0, -1, 0}, 1000, 0}, Case{{0, 1, 0}, 1000, 1000},
                        Case{{0, 0, -1}, 2000, 500},  // atan2(+0, -1) = +pi: the right edge
                        Case{{0, 0, 0}, 1000, 500},   // the zero vector: longitude and latitude 0
                        Case{{0, 0, 5}, 1000, 500}}) {
    expect_pixel(sphere.point_to_pixel(c.direction), c.x, c.y);
  }
  EXPECT_EQ(sphere.type(), "SphericalProjection");
  EXPECT_EQ(sphere.camera_center(vw::Vector2(3, 4)), vw::Vector3(0, 0, 0));

  expect_direction(sphere.pixel_to_vector(vw::Vector2(1000, 500)), vw::Vector3(0, 0, 1));
  // Both edges, x 0 and x 2000, are longitude -pi or pi and so the same direction -z.
  expect_direction(sphere.pixel_to_vector(vw::Vector2(0, 500)), vw::Vector3(0, 0, -1));
  expect_direction(sphere.pixel_to_vector(vw::Vector2(2000, 500)), vw::Vector3(0, 0, -1));
  expect_direction(sphere.pixel_to_vector(vw::Vector2(1000, 0)), vw::Vector3(0, -1, 0));
  // 3500 is 1500 plus a full width, so the inverse treats x outside the range as whole extra
  // circles.
  expect_direction(sphere.pixel_to_vector(vw::Vector2(3500, 500)), vw::Vector3(1, 0, 0));  // any x
}

TEST(SphericalProjection, XWrapsIntoTheRangeFromTheWrapStart) {
  SphericalProjection sphere(vw::Vector2(2000, 1000));
  // The x range becomes [300, 2300]: longitude -pi/2 gives 500, already inside, while -0.9 pi
  // gives 100 and is lifted by 2000 to 2100.
  sphere.m_left_wrap = 300;
  expect_pixel(sphere.point_to_pixel(at_longitude(-pi / 2)), 500, 500);
  expect_pixel(sphere.point_to_pixel(at_longitude(-0.9 * pi)), 2100, 500);
  expect_pixel(sphere.point_to_pixel(vw::Vector3(0, 0, 1)), 1000, 500);

  sphere.m_left_wrap = -700;  // x above -700 + 2000 comes down by a circle
  // Range [-700, 1300]: longitude 0.9 pi gives 1900, above 1300, and drops by 2000 to -100.
  expect_pixel(sphere.point_to_pixel(at_longitude(0.9 * pi)), -100, 500);

  // A start many circles away still lands in range, without a long loop.
  sphere.m_left_wrap = 1e9 + 300;
  const vw::Vector2 far = sphere.point_to_pixel(at_longitude(-0.9 * pi));
  EXPECT_GE(far.x(), sphere.m_left_wrap);
  EXPECT_LE(far.x(), sphere.m_left_wrap + 2000);
  // 1e9 is a whole number of widths (500000 circles), so the result must be 100 modulo 2000,
  // namely 1e9 + 2100; 1e-4 allows for rounding at that magnitude.
  EXPECT_NEAR(std::fmod(far.x() - 100, 2000), 0, 1e-4);
}

TEST(SphericalProjection, EveryDirectionLandsInsideTheRanges) {
  SphericalProjection sphere(vw::Vector2(4096, 2048));
  sphere.m_left_wrap = 1234.5;
  // Signed zeros and 1e-300 probe atan2's sign handling at the seam and the poles; both bounds are
  // inclusive.
  for (double x : {-1.0, -1e-300, -0.0, 0.0, 1e-300, 0.3, 1.0}) {
    for (double y : {-1.0, -1e-300, 0.0, 0.5, 1.0}) {
      for (double z : {-1.0, -0.0, 0.0, 1e-300, 1.0}) {
        const vw::Vector2 p = sphere.point_to_pixel(vw::Vector3(x, y, z));
        EXPECT_GE(p.x(), 1234.5);
        EXPECT_LE(p.x(), 1234.5 + 4096);
        EXPECT_GE(p.y(), 0);
        EXPECT_LE(p.y(), 2048);
      }
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN passes through rather than being forced into the range.
  EXPECT_TRUE(std::isnan(sphere.point_to_pixel(vw::Vector3(nan, 0, 1)).x()));
}

TEST(Projection, DirectionsRoundTripThroughPixels) {
  MercatorProjection mercator(vw::Vector2(6000, 3000));
  OffsetSphericalProjection offset(vw::Vector2(6000, 3000), vw::Vector2(-250.5, 80));
  offset.m_left_wrap = -300;
  mercator.m_left_wrap = 2500;
  const SphericalProjection sphere(vw::Vector2(6000, 3000));
  const Projection* projections[] = {&sphere, &offset, &mercator};
  for (const Projection* projection : projections) {
    // Latitudes stop at 1.5, short of the poles near 1.5708 where Mercator y is infinite, and
    // longitudes at 3.1, short of the seam at pi.
    for (double lat = -1.5; lat <= 1.5; lat += 0.25) {
      for (double lon = -3.1; lon <= 3.1; lon += 0.2) {
        const vw::Vector3 d(std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon));
        // d is scaled by 3 so each projection must ignore length; the result is compared with the
        // unit d.
        expect_direction(projection->pixel_to_vector(projection->point_to_pixel(d * 3.0)), d, 1e-12);
      }
    }
  }
}

TEST(OffsetSphericalProjection, PixelsAreTheSphericalOnesMinusTheOffset) {
  const SphericalProjection sphere(vw::Vector2(2000, 1000));
  // Same size as the sphere, so every difference comes from the offset alone.
  const OffsetSphericalProjection offset(vw::Vector2(2000, 1000), vw::Vector2(100, 50));
  EXPECT_EQ(offset.type(), "OffsetSphericalProjection");
  for (const vw::Vector3& d : {vw::Vector3(0, 0, 1), vw::Vector3(1, -0.3, 0.2), vw::Vector3(-0.4, 0.9, -1)}) {
    const vw::Vector2 expected = sphere.point_to_pixel(d) - vw::Vector2(100, 50);
    // Exact equality is expected, so subtracting the offset must be the only change to the
    // spherical pixel.
    EXPECT_EQ(offset.point_to_pixel(d), expected);
  }
  EXPECT_EQ(offset.pixel_to_vector(vw::Vector2(0, 0)), sphere.pixel_to_vector(vw::Vector2(100, 50)));
  EXPECT_EQ(offset.camera_center(), vw::Vector3(0, 0, 0));
}

TEST(MercatorProjection, WorkedPixels) {
  // A width of 2 pi * 1000 gives exactly 1000 pixels per radian; with height 0 the horizon falls
  // at y 0.
  const MercatorProjection mercator(vw::Vector2(2 * pi * 1000, 0));
  EXPECT_EQ(mercator.type(), "MercatorProjection");
  expect_pixel(mercator.point_to_pixel(vw::Vector3(0, 0, 1)), pi * 1000, 0);
  // 45 degrees below the horizon.
  const vw::Vector2 below = mercator.point_to_pixel(vw::Vector3(0, 1, 1));
  // Latitude pi/4 gives 1000 * ln(tan(pi/4 + pi/8)) = 1000 * ln(tan(3 pi/8)), about 881.4; the
  // mirrored direction above the horizon gives the negative.
  EXPECT_NEAR(below.y(), 1000 * std::log(std::tan(3 * pi / 8)), 1e-9);
  EXPECT_NEAR(below.y(), 881.4, 0.05);
  EXPECT_NEAR(mercator.point_to_pixel(vw::Vector3(0, -1, 1)).y(), -below.y(), 1e-9);
  // The same x as the spherical projection of the same width.
  const SphericalProjection sphere(vw::Vector2(2 * pi * 1000, pi * 1000));
  EXPECT_NEAR(mercator.point_to_pixel(vw::Vector3(0.3, 0.2, -1)).x(),
              sphere.point_to_pixel(vw::Vector3(0.3, 0.2, -1)).x(), 1e-9);

  const vw::Vector2 zenith = mercator.point_to_pixel(vw::Vector3(0, -1, 0));
  // Straight up is latitude -pi/2, where ln(tan(0)) is minus infinity.
  EXPECT_TRUE(std::isinf(zenith.y()) && zenith.y() < 0);

  expect_direction(mercator.pixel_to_vector(vw::Vector2(pi * 1000, 0)), vw::Vector3(0, 0, 1));
  expect_direction(mercator.pixel_to_vector(vw::Vector2(pi * 1000, below.y())),
                   vw::Vector3(0, 1, 1).normalized());
  // y 0 must give a direction whose y is exactly zero, not merely close to it.
  EXPECT_EQ(mercator.pixel_to_vector(vw::Vector2(123, 0)).y(), 0);  // latitude 0
  EXPECT_EQ(mercator.camera_center(), vw::Vector3(0, 0, 0));
}

TEST(Projection, ScaleAndCloneKeepTheClassAndTheMapping) {
  OffsetSphericalProjection offset(vw::Vector2(2000, 1000), vw::Vector2(100, 50));
  offset.m_left_wrap = 300;
  // Scaling the clone doubles size, wrap start and offset together, so each pixel of the copy is
  // twice the original's; the dynamic_cast would throw std::bad_cast if clone lost the derived
  // class.
  std::shared_ptr<Projection> copy = offset.clone();
  copy->scale(2);
  const auto& scaled = dynamic_cast<const OffsetSphericalProjection&>(*copy);
  EXPECT_EQ(scaled.m_size_in_pixels, vw::Vector2(4000, 2000));
  EXPECT_EQ(scaled.m_left_wrap, 600);
  EXPECT_EQ(scaled.m_offset, vw::Vector2(200, 100));
  EXPECT_EQ(offset.m_size_in_pixels, vw::Vector2(2000, 1000));  // the original is untouched
  const vw::Vector3 d(0.2, -0.1, 0.7);
  EXPECT_NEAR((copy->point_to_pixel(d) - 2.0 * offset.point_to_pixel(d)).norm(), 0, 1e-9);

  SphericalProjection sphere(vw::Vector2(2000, 1000));
  sphere.m_left_wrap = -50;
  MercatorProjection mercator(vw::Vector2(3000, 1500));
  mercator.m_left_wrap = 10;
  const Projection* originals[] = {&offset, &sphere, &mercator};
  for (const Projection* original : originals) {
    const std::unique_ptr<Projection> clone = original->clone();
    EXPECT_EQ(clone->type(), original->type());
    // Exact equality: a clone must repeat the same arithmetic on the same field values.
    EXPECT_EQ(clone->point_to_pixel(d), original->point_to_pixel(d));
    EXPECT_EQ(clone->pixel_to_vector(vw::Vector2(77, 33)), original->pixel_to_vector(vw::Vector2(77, 33)));
  }
  mercator.scale(4);
  EXPECT_EQ(mercator.m_size_in_pixels, vw::Vector2(12000, 6000));
  // The wrap start is scaled along with the size: 10 * 4 = 40.
  EXPECT_EQ(mercator.m_left_wrap, 40);
}

TEST(Projection, NewProjectionsHaveZeroFields) {
  const OffsetSphericalProjection offset;
  EXPECT_EQ(offset.m_size_in_pixels, vw::Vector2(0, 0));
  EXPECT_EQ(offset.m_left_wrap, 0);
  EXPECT_EQ(offset.m_offset, vw::Vector2(0, 0));
  EXPECT_EQ(MercatorProjection().m_size_in_pixels, vw::Vector2(0, 0));
  // With a zero size every direction maps to pixel (0, 0).
  expect_pixel(SphericalProjection().point_to_pixel(vw::Vector3(1, 1, 1)), 0, 0);
}
