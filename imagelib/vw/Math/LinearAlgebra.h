// Dense linear algebra of the image library, on Eigen 3: singular value
// decomposition (one-sided Jacobi, full U and V), inverse (full-pivot LU,
// refusing singular matrices), determinant and linear least squares (LDLT,
// falling back to a truncated SVD for singular or indefinite systems).
#pragma once

#include <vw/Core/Exception.h>
#include <vw/Math/Matrix.h>
#include <vw/Math/Vector.h>

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vw {
namespace math {

namespace internal {
constexpr int min_size(int r, int c) { return (r == 0 || c == 0) ? 0 : (r < c ? r : c); }
}  // namespace internal

// A = U * diag(s) * transpose(V), U and V square and orthogonal, s
// non-negative and decreasing. Rank-deficient A still gives orthogonal U, V.
// An A with entries that are not finite gives NaN everywhere (Eigen would
// quietly answer zeros).
template <class T, int R, int C>
void svd(const Matrix<T, R, C>& a, Matrix<T, R, R>& u, Vector<T, internal::min_size(R, C)>& s,
         Matrix<T, C, C>& v) {
  if (!a.allFinite()) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    u = Matrix<T, R, R>::Base::Constant(a.rows(), a.rows(), nan);
    s = Vector<T, internal::min_size(R, C)>::Base::Constant(std::min(a.rows(), a.cols()), nan);
    v = Matrix<T, C, C>::Base::Constant(a.cols(), a.cols(), nan);
    return;
  }
  Eigen::JacobiSVD<typename Matrix<T, R, C>::Base> decomposition(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
  u = decomposition.matrixU();
  s = decomposition.singularValues();
  v = decomposition.matrixV();
}

// The singular values alone, decreasing.
template <class T, int R, int C>
Vector<T, internal::min_size(R, C)> singular_values(const Matrix<T, R, C>& a) {
  return Eigen::JacobiSVD<typename Matrix<T, R, C>::Base>(a).singularValues();
}

template <class T, int N>
T det(const Matrix<T, N, N>& m) {
  return m.determinant();
}

// The inverse of a square matrix; a singular (or non-square) matrix throws
// vw::MathErr instead of returning infinities.
template <class T, int N>
Matrix<T, N, N> inverse(const Matrix<T, N, N>& m) {
  if (m.rows() != m.cols())
    vw_throw(MathErr, "inverse: matrix is not square (" << m.rows() << "x" << m.cols() << ")");
  if (!m.allFinite()) vw_throw(MathErr, "inverse: matrix has entries that are not finite");
  Eigen::FullPivLU<typename Matrix<T, N, N>::Base> lu(m);
  if (!lu.isInvertible()) vw_throw(MathErr, "inverse: matrix is singular");
  return lu.inverse();
}

// x minimising |a x - b|. A symmetric a is solved directly by LDLT, any other
// by LDLT of the normal equations; when that factorisation is singular,
// indefinite or yields non-finite values, a truncated SVD solves instead,
// dropping singular values below cond times the largest (cond < 0: machine
// precision). Sizes that do not fit throw vw::ArgumentErr, entries that are
// not finite vw::MathErr.
template <class T, int R, int C, int N>
Vector<T, C> least_squares(const Matrix<T, R, C>& a, const Vector<T, N>& b, double cond = -1) {
  using Dense = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
  using Column = Eigen::Matrix<T, Eigen::Dynamic, 1>;
  if (Eigen::Index(b.size()) != a.rows())
    vw_throw(ArgumentErr, "least_squares: right-hand side has " << b.size() << " elements for a matrix of "
                                                                << a.rows() << " rows");
  // Eigen's rank-revealing solvers read out of bounds on NaN input.
  if (!a.allFinite() || !b.allFinite())
    vw_throw(MathErr, "least_squares: matrix or right-hand side has entries that are not finite");
  if (a.rows() == 0 || a.cols() == 0) return Vector<T, C>(Column(a.cols()).setZero());

  // Products like J^T J come out symmetric only up to rounding.
  const T scale = a.cwiseAbs().maxCoeff();
  const bool symmetric = a.rows() == a.cols() &&
                         (a - a.transpose()).cwiseAbs().maxCoeff() <= T(1e-10) * scale;
  const Dense normal = symmetric ? Dense(a) : Dense(a.transpose() * a);
  const Column rhs = symmetric ? Column(b) : Column(a.transpose() * b);

  Eigen::LDLT<Dense> ldlt(normal);
  if (ldlt.info() == Eigen::Success) {
    const auto d = ldlt.vectorD().cwiseAbs();
    const T largest = d.maxCoeff();
    const T eps = std::numeric_limits<T>::epsilon() * T(normal.rows());
    const bool definite = symmetric ? (ldlt.isPositive() || ldlt.isNegative()) : ldlt.isPositive();
    if (largest > 0 && d.minCoeff() > eps * largest && definite) {
      Column x = ldlt.solve(rhs);
      if (x.allFinite()) return Vector<T, C>(x);
    }
  }

  Eigen::JacobiSVD<Dense> decomposition(Dense(a), Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (cond > 0) decomposition.setThreshold(T(cond));
  return Vector<T, C>(Column(decomposition.solve(Column(b))));
}

}  // namespace math

using math::det;
using math::inverse;
using math::least_squares;
using math::svd;

}  // namespace vw
