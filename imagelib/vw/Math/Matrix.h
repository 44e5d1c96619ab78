// Fixed and run-time-sized matrices of the image library, on Eigen 3.
//
// Matrix<T, R, C> is an Eigen matrix that starts as zeros; R = C = 0 means the
// size is set at run time (Matrix<double>). Element access is m(row, col).
// Text form: Matrix3x3((1,0,0)(0,1,0)(0,0,1)), Matrix<2x3>(...) when the size
// is set at run time.
#pragma once

#include <vw/Math/Vector.h>

#include <Eigen/Core>

#include <cstddef>
#include <ostream>

namespace vw {
namespace math {

template <class T, int R = 0, int C = 0>
class Matrix : public Eigen::Matrix<T, internal::eigen_size(R), internal::eigen_size(C)> {
public:
  using Base = Eigen::Matrix<T, internal::eigen_size(R), internal::eigen_size(C)>;
  using value_type = T;

  // Zeros (fixed size) or an empty matrix (run-time size).
  Matrix() : Base() {
    if constexpr (R != 0 && C != 0) this->setZero();
  }
  // A run-time-sized matrix of zeros.
  Matrix(std::size_t rows, std::size_t cols)
    requires(R == 0 && C == 0)
      : Base(Eigen::Index(rows), Eigen::Index(cols)) {
    this->setZero();
  }
  // As for Vector: only lossless element conversions are implicit.
  template <class Derived>
  explicit(!internal::widening<typename Derived::Scalar, T>)
      Matrix(const Eigen::MatrixBase<Derived>& other) : Base(other.template cast<T>()) {}
  template <class Derived>
    requires internal::widening<typename Derived::Scalar, T>
  Matrix& operator=(const Eigen::MatrixBase<Derived>& other) {
    Base::operator=(other.template cast<T>());
    return *this;
  }

  // Run-time-sized matrices only: new storage of zeros, or, with preserve,
  // the overlapping values kept and every new element zeroed.
  void set_size(std::size_t rows, std::size_t cols, bool preserve = false)
    requires(R == 0 && C == 0)
  {
    if (preserve) {
      const Eigen::Index old_rows = this->rows(), old_cols = this->cols();
      this->conservativeResize(Eigen::Index(rows), Eigen::Index(cols));
      for (Eigen::Index c = 0; c < this->cols(); ++c)
        for (Eigen::Index r = 0; r < this->rows(); ++r)
          if (r >= old_rows || c >= old_cols) (*this)(r, c) = T(0);
    } else {
      Base::resize(Eigen::Index(rows), Eigen::Index(cols));
      this->setZero();
    }
  }
  void resize(std::size_t rows, std::size_t cols, bool preserve = false)
    requires(R == 0 && C == 0)
  {
    set_size(rows, cols, preserve);
  }
};

template <class T, int R, int C>
std::ostream& operator<<(std::ostream& out, const Matrix<T, R, C>& m) {
  if constexpr (R == 0 || C == 0)
    out << "Matrix<" << m.rows() << 'x' << m.cols() << ">(";
  else
    out << "Matrix" << R << 'x' << C << '(';
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    out << '(';
    for (Eigen::Index c = 0; c < m.cols(); ++c) {
      if (c) out << ',';
      out << m(r, c);
    }
    out << ')';
  }
  return out << ')';
}

using Matrix2x2 = Matrix<double, 2, 2>;
using Matrix3x3 = Matrix<double, 3, 3>;
using Matrix4x4 = Matrix<double, 4, 4>;

template <class T, int R, int C>
Matrix<T, C, R> transpose(const Matrix<T, R, C>& m) {
  return m.transpose();
}

// The N x N identity.
template <int N, class T = double>
Matrix<T, N, N> identity_matrix() {
  return Matrix<T, N, N>::Base::Identity();
}
// The run-time-sized n x n identity.
inline Matrix<double> identity_matrix(std::size_t n) {
  return Matrix<double>::Base::Identity(Eigen::Index(n), Eigen::Index(n));
}

// Row r as a vector.
template <class T, int R, int C>
Vector<T, C> select_row(const Matrix<T, R, C>& m, std::size_t r) {
  return m.row(Eigen::Index(r)).transpose();
}
// Column c as a vector.
template <class T, int R, int C>
Vector<T, R> select_col(const Matrix<T, R, C>& m, std::size_t c) {
  return m.col(Eigen::Index(c));
}

}  // namespace math

using math::Matrix;
using math::Matrix2x2;
using math::Matrix3x3;
using math::Matrix4x4;

}  // namespace vw
