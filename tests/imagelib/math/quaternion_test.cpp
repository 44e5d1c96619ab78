/*
 * Checks quaternions through the rotation-matrix round trip. Conversion from a matrix chooses the
 * branch for the largest-magnitude component and makes it positive. The Hamilton product composes
 * rotations in the same order as matrix products, and conjugation undoes a unit quaternion.
 * Construction from vectors and the stream form are also covered. Test rotations are built from an
 * axis and an angle.
 */
#include <vw/Core/Exception.h>
#include <vw/Math/Quaternion.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

using vw::Matrix3x3;
using vw::Quaternion;
using vw::Vector3;

// The axis is normalized first, so callers may pass any nonzero direction.
Matrix3x3 rotation(const Vector3& axis, double angle) {
  return vw::math::axis_angle_to_quaternion(Vector3(axis.normalized()), angle).rotation_matrix();
}

TEST(Quaternion, FromMatrixTakesEachBranchWithThatComponentPositive) {
  struct Case {
    const char* name;
    Matrix3x3 m;
    // Index in q[] order of the component that must be largest in magnitude.
    int largest;  // 0 w, 1 x, 2 y, 3 z
  };
  const double pi = M_PI;
  const Case cases[] = {
      {"identity", rotation(Vector3(1, 0, 0), 0), 0},
      {"small turn", rotation(Vector3(1, 2, 3), 0.3), 0},
      {"half turn about x", rotation(Vector3(1, 0, 0), pi), 1},
      {"near half turn about x", rotation(Vector3(1, 0.1, -0.1), 2.9), 1},
      {"half turn about y", rotation(Vector3(0, 1, 0), pi), 2},
      {"near half turn about y, negative angle", rotation(Vector3(0.1, 1, 0), -3.0), 2},
      {"half turn about z", rotation(Vector3(0, 0, 1), pi), 3},
      {"near full turn about -z", rotation(Vector3(0.05, 0, -1), 3.3), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reaches a different conversion branch. The result must be unit length with that
    // component positive, and must reproduce the matrix.
    const Quaternion<double> q(c.m);
    EXPECT_NEAR(q.norm(), 1.0, 1e-12);
    int largest = 0;
    for (int i = 1; i < 4; ++i)
      if (std::abs(q[i]) > std::abs(q[largest]) + 1e-12) largest = i;
    EXPECT_EQ(largest, c.largest);
    EXPECT_GT(q[c.largest], 0.0);
    EXPECT_TRUE(q.rotation_matrix().isApprox(c.m, 1e-12));
  }
}

TEST(Quaternion, MatrixAndNegatedQuaternionGiveTheSameRotation) {
  // q and -q are one rotation; the conversion always returns the sign with
  // the largest component positive.
  const Quaternion<double> q = vw::math::axis_angle_to_quaternion(Vector3(0, 0.6, 0.8), 5.0);
  ASSERT_LT(q.w(), 0);  // an angle beyond pi gives a negative real part
  EXPECT_TRUE(q.rotation_matrix().isApprox((-q).rotation_matrix(), 1e-14));
  const Quaternion<double> back(q.rotation_matrix());
  // |w| = |cos 2.5| ≈ 0.80 is the largest component, so the conversion negates the whole
  // quaternion to make w positive; x is zero and left unchecked.
  EXPECT_NEAR(back.w(), -q.w(), 1e-12);
  EXPECT_NEAR(back.y(), -q.y(), 1e-12);
  EXPECT_NEAR(back.z(), -q.z(), 1e-12);
}

TEST(Quaternion, HamiltonProductComposesRotations) {
  const Quaternion<double> a = vw::math::axis_angle_to_quaternion(Vector3(1, 0, 0), 0.7);
  const Quaternion<double> b = vw::math::axis_angle_to_quaternion(Vector3(0, 0.6, 0.8), -1.2);
  // Applying b first and then a matches the matrix product A * B, the same left-to-right order as
  // a * b.
  EXPECT_TRUE((a * b).rotation_matrix().isApprox(a.rotation_matrix() * b.rotation_matrix(), 1e-12));

  // i * j = k, j * i = -k
  const Quaternion<double> i(0, 1, 0, 0), j(0, 0, 1, 0);
  EXPECT_EQ(i * j, Quaternion<double>(0, 0, 0, 1));
  EXPECT_EQ(j * i, Quaternion<double>(0, 0, 0, -1));

  // conj(q) * q is the identity for a unit quaternion
  const Quaternion<double> p = vw::math::conj(a) * a;
  EXPECT_NEAR(p.w(), 1, 1e-15);
  EXPECT_NEAR(p.imaginary().norm(), 0, 1e-15);
  // conjugate() keeps w and negates the imaginary part, in agreement with the free conj used
  // above.
  EXPECT_EQ(a.conjugate(), Quaternion<double>(a.w(), -a.x(), -a.y(), -a.z()));
}

TEST(Quaternion, QuarterTurnAboutZTurnsXIntoY) {
  const Quaternion<double> q = vw::math::axis_angle_to_quaternion(Vector3(0, 0, 1), M_PI / 2);
  // A positive angle turns counterclockwise seen from +z, taking the x axis to the y axis.
  EXPECT_TRUE(q.rotate(Vector3(1, 0, 0)).isApprox(Vector3(0, 1, 0), 1e-15));
}

TEST(Quaternion, DefaultIsZeroAndTextForm) {
  EXPECT_EQ(Quaternion<double>(), Quaternion<double>(0, 0, 0, 0));
  std::ostringstream out;
  out << Quaternion<double>(1, 0, -0.5, 1.0 / 3);
  // Prints w, x, y, z in that order with six significant digits.
  EXPECT_EQ(out.str(), "Quaternion(1,0,-0.5,0.333333)");
  // Four-element vectors, fixed or dynamic, map to w, x, y, z in order; a dynamic vector of any
  // other length raises ArgumentErr.
  EXPECT_EQ(Quaternion<double>(vw::Vector4(1, 2, 3, 4)), Quaternion<double>(1, 2, 3, 4));
  vw::Vector<double> dynamic(4);
  dynamic << 1, 2, 3, 4;
  EXPECT_EQ(Quaternion<double>(dynamic), Quaternion<double>(1, 2, 3, 4));
  EXPECT_THROW(Quaternion<double>(vw::Vector<double>(3)), vw::ArgumentErr);
}

}  // namespace
