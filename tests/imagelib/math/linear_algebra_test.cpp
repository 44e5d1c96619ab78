/*
 * Exercises the SVD, inverse, determinant and least-squares helpers on fixed 3x3 and dynamic
 * matrices, including rank-deficient, singular and NaN-carrying inputs. The SVD must return
 * orthogonal factors even at rank one and carry NaN into its outputs rather than throwing. Inverse
 * throws MathErr on singular, zero, non-square or non-finite matrices. least_squares solves
 * overdetermined and square systems, and returns the minimum-norm answer for singular ones.
 */
#include <vw/Math/LinearAlgebra.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using vw::Matrix3x3;
using vw::Vector3;

// Orthogonal means the transpose times the matrix is the identity, within the relative tolerance
// isApprox applies.
bool orthogonal(const Matrix3x3& m) { return (m.transpose() * m).isApprox(Matrix3x3::Base::Identity(), 1e-12); }

TEST(LinearAlgebra, SvdOfARankOneMatrixIsStillOrthogonal) {
  // The outer product of one vector pair, as a rotation fit from one match.
  const Vector3 lhs(0.2, -0.3, 0.9), rhs(0.5, 0.5, 0.7);
  // A rank-one product leaves two singular values at zero, so their singular vectors are
  // arbitrary; the test still requires them to complete orthogonal bases.
  const Matrix3x3 m = lhs * rhs.transpose();
  Matrix3x3 u, v;
  Vector3 s;
  vw::svd(m, u, s, v);
  EXPECT_TRUE(orthogonal(u));
  EXPECT_TRUE(orthogonal(v));
  // The only nonzero singular value of lhs * rhs^T is the product of the two norms.
  EXPECT_NEAR(s[0], lhs.norm() * rhs.norm(), 1e-12);
  EXPECT_NEAR(s[1], 0, 1e-12);
  EXPECT_NEAR(s[2], 0, 1e-12);
  EXPECT_TRUE((u * s.asDiagonal() * v.transpose()).isApprox(m, 1e-12));

  // V * U^T is then orthogonal and maps lhs onto the direction of rhs.
  const Matrix3x3 r = v * u.transpose();
  // The first columns of U and V lie along lhs and rhs, so V U^T sends lhs to rhs whatever the
  // arbitrary columns are.
  EXPECT_TRUE(orthogonal(r));
  EXPECT_TRUE(Vector3(r * lhs.normalized()).isApprox(rhs.normalized(), 1e-12));
}

TEST(LinearAlgebra, SvdOfDynamicRectangularAndUndefinedMatrices) {
  vw::Matrix<double> a(4, 2);
  a << 1, 2, 3, 4, 5, 6, 7, 8;
  vw::Matrix<double> u, v;
  vw::Vector<double> s;
  vw::svd(a, u, s, v);
  // A 4x2 input yields a full 4x4 U, a 2x2 V and two singular values, which is why the
  // reconstruction below needs a hand-built 4x2 Sigma.
  ASSERT_EQ(u.rows(), 4);
  ASSERT_EQ(u.cols(), 4);
  ASSERT_EQ(v.rows(), 2);
  ASSERT_EQ(s.size(), 2u);
  vw::Matrix<double> undefined = a;
  undefined(2, 1) = std::nan("");
  vw::svd(undefined, u, s, v);
  // A single NaN entry spreads into the singular values and both factors instead of raising.
  EXPECT_TRUE(std::isnan(s[0]) && std::isnan(u(0, 0)) && std::isnan(v(1, 1)));
  vw::svd(a, u, s, v);
  vw::Matrix<double> sigma(4, 2);
  sigma(0, 0) = s[0];
  sigma(1, 1) = s[1];
  EXPECT_TRUE((u * sigma * v.transpose()).isApprox(a, 1e-12));
}

TEST(LinearAlgebra, InverseRefusesSingularMatrices) {
  Matrix3x3 m;
  m << 2, 0, 0, 0, 4, 1, 0, 0, 0.5;
  EXPECT_TRUE((vw::inverse(m) * m).isApprox(Matrix3x3::Base::Identity(), 1e-14));
  // The matrix is upper triangular, so the determinant is 2 * 4 * 0.5 = 4.
  EXPECT_DOUBLE_EQ(vw::det(m), 4);

  Matrix3x3 singular;
  // Row two is twice row one, so the matrix is singular.
  singular << 1, 2, 3, 2, 4, 6, 0, 1, 1;
  EXPECT_THROW(vw::inverse(singular), vw::MathErr);
  EXPECT_THROW(vw::inverse(Matrix3x3()), vw::MathErr);
  EXPECT_THROW(vw::inverse(vw::Matrix<double>(2, 3)), vw::MathErr);
}

TEST(LinearAlgebra, LeastSquaresSolvesWellPosedAndDegenerateSystems) {
  // Overdetermined line fit y = 2 + 3 t.
  vw::Matrix<double> a(4, 2);
  vw::Vector<double> b(4);
  for (int i = 0; i < 4; ++i) {
    a(i, 0) = 1;
    a(i, 1) = i;
    b[i] = 2 + 3 * i;
  }
  // The data are exact on four points, so the fit recovers intercept 2 and slope 3 with zero
  // residual.
  vw::Vector<double> x = vw::least_squares(a, b);
  ASSERT_EQ(x.size(), 2u);
  EXPECT_NEAR(x[0], 2, 1e-12);
  EXPECT_NEAR(x[1], 3, 1e-12);

  // Symmetric positive definite square system, as the damped normal equations.
  Matrix3x3 h;
  h << 4, 1, 0, 1, 3, 1, 0, 1, 2;
  const Vector3 want(1, -2, 0.5);
  EXPECT_TRUE(vw::least_squares(h, Vector3(h * want)).isApprox(want, 1e-12));

  // Symmetric indefinite and non-symmetric square systems.
  Matrix3x3 indefinite;
  indefinite << 1, 2, 0, 2, -1, 0, 0, 0, 3;
  EXPECT_TRUE(vw::least_squares(indefinite, Vector3(indefinite * want)).isApprox(want, 1e-12));
  Matrix3x3 general;
  general << 1, 2, 0, 0, 1, 5, 3, 0, 1;
  EXPECT_TRUE(vw::least_squares(general, Vector3(general * want)).isApprox(want, 1e-10));

  // Singular: the SVD gives the minimum-norm solution instead of infinities.
  Matrix3x3 singular;
  // Only the first unknown is constrained; the minimum-norm solution sets the other two to zero.
  singular << 1, 0, 0, 0, 0, 0, 0, 0, 0;
  const Vector3 sx = vw::least_squares(singular, Vector3(2, 0, 0));
  EXPECT_TRUE(sx.isApprox(Vector3(2, 0, 0), 1e-12));
  EXPECT_TRUE(vw::least_squares(Matrix3x3(), Vector3(1, 1, 1)).isZero(0));

  // A right-hand side whose length differs from the row count raises ArgumentErr. Non-finite
  // entries in the matrix or the right-hand side raise MathErr.
  EXPECT_THROW(vw::least_squares(a, vw::Vector<double>(3)), vw::ArgumentErr);
  Matrix3x3 undefined = h;
  undefined(1, 2) = std::nan("");
  EXPECT_THROW(vw::least_squares(undefined, Vector3(1, 1, 1)), vw::MathErr);
  EXPECT_THROW(vw::least_squares(h, Vector3(1, INFINITY, 1)), vw::MathErr);
  EXPECT_THROW(vw::inverse(undefined), vw::MathErr);
}

}  // namespace
