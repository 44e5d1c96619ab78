// Quaternions of the image library: (w, x, y, z), real part first, Hamilton
// product, so that rotation_matrix(p * q) = rotation_matrix(p) *
// rotation_matrix(q).
//
// From a rotation matrix: the standard conversion that picks the largest of
// 1 + d0 + d1 + d2 (w), 1 + d0 - d1 - d2 (x), 1 - d0 + d1 - d2 (y) and
// 1 - d0 - d1 + d2 (z), with d the diagonal, takes the square root for that
// component (made positive) and the others from off-diagonal sums or
// differences: numerically safe for every rotation, including half turns.
// Text form: Quaternion(w,x,y,z).
#pragma once

#include <vw/Core/Exception.h>
#include <vw/Math/Matrix.h>
#include <vw/Math/Vector.h>

#include <cmath>
#include <ostream>

namespace vw {
namespace math {

template <class T>
class Quaternion {
public:
  // The zero quaternion, like every other library value.
  Quaternion() : m_w(0), m_x(0), m_y(0), m_z(0) {}
  Quaternion(T w, T x, T y, T z) : m_w(w), m_x(x), m_y(y), m_z(z) {}
  // From a 4-vector laid out (w, x, y, z).
  explicit Quaternion(const Vector<T, 4>& v) : Quaternion(v[0], v[1], v[2], v[3]) {}
  explicit Quaternion(const Vector<T>& v) {
    if (v.size() != 4) vw_throw(ArgumentErr, "Quaternion: needs 4 elements (w,x,y,z), got " << v.size());
    *this = Quaternion(v[0], v[1], v[2], v[3]);
  }
  // The unit quaternion of a 3x3 rotation matrix.
  explicit Quaternion(const Matrix<T, 3, 3>& m) { set_from_rotation(m); }

  T& w() { return m_w; }
  T& x() { return m_x; }
  T& y() { return m_y; }
  T& z() { return m_z; }
  T w() const { return m_w; }
  T x() const { return m_x; }
  T y() const { return m_y; }
  T z() const { return m_z; }
  T& operator[](int i) { return i == 0 ? m_w : i == 1 ? m_x : i == 2 ? m_y : m_z; }
  T operator[](int i) const { return i == 0 ? m_w : i == 1 ? m_x : i == 2 ? m_y : m_z; }

  Vector<T, 4> as_vector() const { return Vector<T, 4>(m_w, m_x, m_y, m_z); }
  Vector<T, 3> imaginary() const { return Vector<T, 3>(m_x, m_y, m_z); }

  T norm() const { return std::sqrt(m_w * m_w + m_x * m_x + m_y * m_y + m_z * m_z); }
  Quaternion normalized() const { return *this / norm(); }
  Quaternion conjugate() const { return Quaternion(m_w, -m_x, -m_y, -m_z); }

  // The rotation of a unit quaternion (callers normalise first).
  Matrix<T, 3, 3> rotation_matrix() const {
    const T w = m_w, x = m_x, y = m_y, z = m_z;
    Matrix<T, 3, 3> r;
    r(0, 0) = 1 - 2 * (y * y + z * z);
    r(0, 1) = 2 * (x * y - w * z);
    r(0, 2) = 2 * (x * z + w * y);
    r(1, 0) = 2 * (x * y + w * z);
    r(1, 1) = 1 - 2 * (x * x + z * z);
    r(1, 2) = 2 * (y * z - w * x);
    r(2, 0) = 2 * (x * z - w * y);
    r(2, 1) = 2 * (y * z + w * x);
    r(2, 2) = 1 - 2 * (x * x + y * y);
    return r;
  }
  // Turns v by the rotation of this unit quaternion.
  Vector<T, 3> rotate(const Vector<T, 3>& v) const { return rotation_matrix() * v; }

  // Hamilton product.
  Quaternion operator*(const Quaternion& q) const {
    return Quaternion(m_w * q.m_w - m_x * q.m_x - m_y * q.m_y - m_z * q.m_z,
                      m_w * q.m_x + m_x * q.m_w + m_y * q.m_z - m_z * q.m_y,
                      m_w * q.m_y - m_x * q.m_z + m_y * q.m_w + m_z * q.m_x,
                      m_w * q.m_z + m_x * q.m_y - m_y * q.m_x + m_z * q.m_w);
  }
  Quaternion operator*(T s) const { return Quaternion(m_w * s, m_x * s, m_y * s, m_z * s); }
  Quaternion operator/(T s) const { return Quaternion(m_w / s, m_x / s, m_y / s, m_z / s); }
  Quaternion operator+(const Quaternion& q) const {
    return Quaternion(m_w + q.m_w, m_x + q.m_x, m_y + q.m_y, m_z + q.m_z);
  }
  Quaternion operator-(const Quaternion& q) const {
    return Quaternion(m_w - q.m_w, m_x - q.m_x, m_y - q.m_y, m_z - q.m_z);
  }
  Quaternion operator-() const { return Quaternion(-m_w, -m_x, -m_y, -m_z); }
  bool operator==(const Quaternion& q) const {
    return m_w == q.m_w && m_x == q.m_x && m_y == q.m_y && m_z == q.m_z;
  }

private:
  void set_from_rotation(const Matrix<T, 3, 3>& m) {
    const T d0 = m(0, 0), d1 = m(1, 1), d2 = m(2, 2);
    const T cw = 1 + d0 + d1 + d2;
    const T cx = 1 + d0 - d1 - d2;
    const T cy = 1 - d0 + d1 - d2;
    const T cz = 1 - d0 - d1 + d2;
    if (cw >= cx && cw >= cy && cw >= cz) {
      m_w = std::sqrt(cw) / 2;
      const T f = 1 / (4 * m_w);
      m_x = (m(2, 1) - m(1, 2)) * f;
      m_y = (m(0, 2) - m(2, 0)) * f;
      m_z = (m(1, 0) - m(0, 1)) * f;
    } else if (cx >= cy && cx >= cz) {
      m_x = std::sqrt(cx) / 2;
      const T f = 1 / (4 * m_x);
      m_w = (m(2, 1) - m(1, 2)) * f;
      m_y = (m(0, 1) + m(1, 0)) * f;
      m_z = (m(0, 2) + m(2, 0)) * f;
    } else if (cy >= cz) {
      m_y = std::sqrt(cy) / 2;
      const T f = 1 / (4 * m_y);
      m_w = (m(0, 2) - m(2, 0)) * f;
      m_x = (m(0, 1) + m(1, 0)) * f;
      m_z = (m(1, 2) + m(2, 1)) * f;
    } else {
      m_z = std::sqrt(cz) / 2;
      const T f = 1 / (4 * m_z);
      m_w = (m(1, 0) - m(0, 1)) * f;
      m_x = (m(0, 2) + m(2, 0)) * f;
      m_y = (m(1, 2) + m(2, 1)) * f;
    }
  }

  T m_w, m_x, m_y, m_z;
};

template <class T>
Quaternion<T> conj(const Quaternion<T>& q) {
  return q.conjugate();
}
template <class T>
Quaternion<T> operator*(T s, const Quaternion<T>& q) {
  return q * s;
}

// The unit quaternion turning by angle (radians) about a unit axis.
template <class T>
Quaternion<T> axis_angle_to_quaternion(const Vector<T, 3>& axis, T angle) {
  const T s = std::sin(angle / 2);
  return Quaternion<T>(std::cos(angle / 2), s * axis[0], s * axis[1], s * axis[2]);
}

template <class T>
std::ostream& operator<<(std::ostream& out, const Quaternion<T>& q) {
  return out << "Quaternion(" << q.w() << ',' << q.x() << ',' << q.y() << ',' << q.z() << ')';
}

using QuaternionD = Quaternion<double>;

}  // namespace math

using math::Quaternion;

}  // namespace vw
