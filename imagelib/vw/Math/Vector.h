// Fixed and run-time-sized vectors of the image library, on Eigen 3.
//
// Vector<T, N> is an Eigen column vector that starts as zeros (Eigen leaves
// its storage uninitialised; callers here rely on zeros). N = 0 means the
// size is set at run time: Vector<double> is the dynamic vector of doubles.
// Every Eigen operation works on these types; the free functions below give
// the library's own spellings. Mixing element types needs a conversion
// (Vector2(v_int)), as in Eigen.
//
// Text form: Vector2(1,2.5) for fixed sizes, Vector<3>(1,2,3) for run-time
// sizes, numbers in the stream's own format (6 significant digits by default).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstddef>
#include <ostream>
#include <type_traits>

namespace vw {
namespace math {

namespace internal {
constexpr int eigen_size(int n) { return n == 0 ? Eigen::Dynamic : n; }

// Element conversions that keep every value: the same type, or an integer
// into a floating-point type.
template <class From, class To>
constexpr bool widening = std::is_same_v<From, To> || (std::is_integral_v<From> && std::is_floating_point_v<To>);
}  // namespace internal

template <class T, int N = 0>
class Vector : public Eigen::Matrix<T, internal::eigen_size(N), 1> {
public:
  using Base = Eigen::Matrix<T, internal::eigen_size(N), 1>;
  using value_type = T;
  static constexpr int static_size = N;

  // Zeros (fixed size) or an empty vector (run-time size).
  Vector() : Base() {
    if constexpr (N != 0) this->setZero();
  }
  // A run-time-sized vector of n zeros.
  explicit Vector(std::size_t n)
    requires(N == 0)
      : Base(Eigen::Index(n)) {
    this->setZero();
  }
  Vector(T x, T y)
    requires(N == 2)
      : Base(x, y) {}
  Vector(T x, T y, T z)
    requires(N == 3)
      : Base(x, y, z) {}
  Vector(T x, T y, T z, T w)
    requires(N == 4)
      : Base(x, y, z, w) {}

  // From any Eigen expression. A different element type converts implicitly
  // only when nothing is lost (int to floating point); a narrowing
  // conversion (double to int truncates) must be written out.
  template <class Derived>
  explicit(!internal::widening<typename Derived::Scalar, T>)
      Vector(const Eigen::MatrixBase<Derived>& other) : Base(other.template cast<T>()) {}
  template <class Derived>
    requires internal::widening<typename Derived::Scalar, T>
  Vector& operator=(const Eigen::MatrixBase<Derived>& other) {
    Base::operator=(other.template cast<T>());
    return *this;
  }

  std::size_t size() const { return std::size_t(Base::size()); }

  // Run-time-sized vectors only: new storage of n zeros, or, with preserve,
  // the old leading values kept and any new tail zeroed.
  void set_size(std::size_t n, bool preserve = false)
    requires(N == 0)
  {
    const std::size_t old = size();
    if (preserve) {
      this->conservativeResize(Eigen::Index(n));
      if (n > old) this->tail(Eigen::Index(n - old)).setZero();
    } else {
      Base::resize(Eigen::Index(n));
      this->setZero();
    }
  }
  // Same as set_size: a resize never leaves uninitialised values behind.
  void resize(std::size_t n, bool preserve = false)
    requires(N == 0)
  {
    set_size(n, preserve);
  }

  T* begin() { return this->data(); }
  T* end() { return this->data() + Base::size(); }
  const T* begin() const { return this->data(); }
  const T* end() const { return this->data() + Base::size(); }
};

template <class T, int N>
std::ostream& operator<<(std::ostream& out, const Vector<T, N>& v) {
  if constexpr (N == 0)
    out << "Vector<" << v.size() << ">(";
  else
    out << "Vector" << N << "(";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out << ',';
    out << v[Eigen::Index(i)];
  }
  return out << ')';
}

using Vector2 = Vector<double, 2>;
using Vector3 = Vector<double, 3>;
using Vector4 = Vector<double, 4>;
using Vector2i = Vector<int, 2>;
using Vector3i = Vector<int, 3>;
using Vector2f = Vector<float, 2>;
using Vector3f = Vector<float, 3>;

template <class D>
auto norm_2(const Eigen::MatrixBase<D>& v) {
  return v.template cast<double>().norm();
}
template <class D>
auto norm_2_sqr(const Eigen::MatrixBase<D>& v) {
  return v.squaredNorm();
}
template <class D>
auto norm_1(const Eigen::MatrixBase<D>& v) {
  return v.cwiseAbs().sum();
}
template <class D>
auto norm_inf(const Eigen::MatrixBase<D>& v) {
  return v.cwiseAbs().maxCoeff();
}
template <class D>
auto sum(const Eigen::MatrixBase<D>& v) {
  return v.sum();
}
template <class D1, class D2>
auto dot_prod(const Eigen::MatrixBase<D1>& a, const Eigen::MatrixBase<D2>& b) {
  return a.dot(b);
}
template <class T>
Vector<T, 3> cross_prod(const Vector<T, 3>& a, const Vector<T, 3>& b) {
  return a.cross(b);
}
// The vector scaled to length 1 (a zero vector stays zero).
template <class T, int N>
Vector<T, N> normalize(const Vector<T, N>& v) {
  return v.normalized();
}
template <class T, int N>
Vector<T, N> elem_prod(const Vector<T, N>& a, const Vector<T, N>& b) {
  return a.cwiseProduct(b);
}
template <class T, int N>
Vector<T, N> elem_quot(const Vector<T, N>& a, const Vector<T, N>& b) {
  return a.cwiseQuotient(b);
}
// Adds s to every element.
template <class T, int N>
Vector<T, N> elem_sum(const Vector<T, N>& a, T s) {
  return (a.array() + s).matrix();
}
template <class T, int N>
Vector<T, N> elem_diff(const Vector<T, N>& a, T s) {
  return (a.array() - s).matrix();
}

}  // namespace math

using math::Vector;
using math::Vector2;
using math::Vector2f;
using math::Vector2i;
using math::Vector3;
using math::Vector3f;
using math::Vector3i;
using math::Vector4;

}  // namespace vw
