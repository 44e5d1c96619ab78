// Axis-aligned boxes of the image library.
//
// A box holds a minimum corner (inclusive) and a maximum corner (exclusive):
// width = max.x - min.x is the number of pixel columns it covers. The empty
// box has its minimum at the largest value and its maximum at the smallest,
// so growing it by anything gives that thing. A box with max <= min on some
// axis is empty and reports width or height 0 on that axis.
// Text form: (Vector2(x0,y0)-Vector2(x1,y1)).
#pragma once

#include <vw/Math/Vector.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

namespace vw {
namespace math {

template <class T, int N>
class BBox {
public:
  using value_type = T;
  using vector_type = Vector<T, N>;

  // The empty box.
  BBox() {
    m_min.setConstant(std::numeric_limits<T>::max());
    m_max.setConstant(std::numeric_limits<T>::lowest());
  }
  BBox(const vector_type& min, const vector_type& max) : m_min(min), m_max(max) {}
  // The 2-D box with minimum (x, y) and the given width and height.
  BBox(T x, T y, T width, T height)
    requires(N == 2)
      : m_min(x, y), m_max(x + width, y + height) {}
  // Converts the corners; an inverted (never grown) box stays the empty box
  // rather than overflowing.
  template <class U>
  explicit BBox(const BBox<U, N>& other) : BBox() {
    for (int i = 0; i < N; ++i)
      if (other.min()[i] > other.max()[i]) return;
    m_min = vector_type(other.min());
    m_max = vector_type(other.max());
  }

  vector_type& min() { return m_min; }
  vector_type& max() { return m_max; }
  const vector_type& min() const { return m_min; }
  const vector_type& max() const { return m_max; }

  // Extent along one axis; 0 on an empty axis (the empty box's corners would
  // otherwise overflow).
  T extent(int axis) const { return m_max[axis] > m_min[axis] ? T(m_max[axis] - m_min[axis]) : T(0); }
  T width() const { return extent(0); }
  T height() const
    requires(N >= 2)
  {
    return extent(1);
  }
  vector_type size() const {
    vector_type s;
    for (int i = 0; i < N; ++i) s[i] = extent(i);
    return s;
  }
  vector_type center() const { return (m_min + m_max) / T(2); }

  bool empty() const {
    for (int i = 0; i < N; ++i)
      if (!(m_max[i] > m_min[i])) return true;
    return false;
  }

  // Moves the corners out to p (p becomes a corner, not an inside point):
  // growing by a box's two corners gives the union with that box.
  void grow(const vector_type& p) {
    m_min = m_min.cwiseMin(p);
    m_max = m_max.cwiseMax(p);
  }
  // Union; an empty box adds nothing.
  void grow(const BBox& other) {
    if (other.empty()) return;
    grow(other.m_min);
    grow(other.m_max);
  }
  // Intersection. A disjoint box leaves this box empty (max <= min).
  void crop(const BBox& other) {
    m_min = m_min.cwiseMax(other.m_min);
    m_max = m_max.cwiseMin(other.m_max);
  }
  // Moves both corners outward by d on every axis (inward for negative d).
  void expand(T d) {
    m_min.array() -= d;
    m_max.array() += d;
  }

  bool contains(const vector_type& p) const {
    for (int i = 0; i < N; ++i)
      if (!(m_min[i] <= p[i] && p[i] < m_max[i])) return false;
    return true;
  }
  // True when every point of other lies in this box (an empty other is
  // contained in any box).
  bool contains(const BBox& other) const {
    if (other.empty()) return true;
    for (int i = 0; i < N; ++i)
      if (other.m_min[i] < m_min[i] || other.m_max[i] > m_max[i]) return false;
    return true;
  }
  // Strict: boxes that only touch along an edge share no pixel and do not
  // intersect; empty boxes intersect nothing.
  bool intersects(const BBox& other) const {
    if (empty() || other.empty()) return false;
    for (int i = 0; i < N; ++i)
      if (!(m_min[i] < other.m_max[i] && other.m_min[i] < m_max[i])) return false;
    return true;
  }

  BBox& operator+=(const vector_type& d) {
    m_min += d;
    m_max += d;
    return *this;
  }
  BBox& operator-=(const vector_type& d) {
    m_min -= d;
    m_max -= d;
    return *this;
  }
  // Scales both corners.
  BBox& operator*=(T s) {
    m_min *= s;
    m_max *= s;
    return *this;
  }
  BBox& operator/=(T s) {
    m_min /= s;
    m_max /= s;
    return *this;
  }

  bool operator==(const BBox& other) const { return m_min == other.m_min && m_max == other.m_max; }
  bool operator!=(const BBox& other) const { return !(*this == other); }

private:
  vector_type m_min;
  vector_type m_max;
};

template <class T, int N>
BBox<T, N> operator+(BBox<T, N> b, const Vector<T, N>& d) {
  return b += d;
}
template <class T, int N>
BBox<T, N> operator+(const Vector<T, N>& d, BBox<T, N> b) {
  return b += d;
}
template <class T, int N>
BBox<T, N> operator-(BBox<T, N> b, const Vector<T, N>& d) {
  return b -= d;
}
template <class T, int N>
BBox<T, N> operator*(BBox<T, N> b, T s) {
  return b *= s;
}
template <class T, int N>
BBox<T, N> operator*(T s, BBox<T, N> b) {
  return b *= s;
}
template <class T, int N>
BBox<T, N> operator/(BBox<T, N> b, T s) {
  return b /= s;
}

template <class T, int N>
std::ostream& operator<<(std::ostream& out, const BBox<T, N>& b) {
  return out << '(' << b.min() << '-' << b.max() << ')';
}

using BBox2 = BBox<double, 2>;
using BBox2f = BBox<float, 2>;
using BBox2i = BBox<int, 2>;
using BBox3 = BBox<double, 3>;

// The smallest integer box holding every pixel the real box touches:
// floor(min) to floor(max) + 1.
// An inverted (never grown) or NaN box gives the empty integer box; corners beyond
// the int range are clamped.
template <int N>
BBox<int, N> grow_bbox_to_int(const BBox<double, N>& b) {
  BBox<int, N> r;
  for (int i = 0; i < N; ++i)
    if (!(b.min()[i] <= b.max()[i])) return r;  // also NaN
  constexpr double lo = std::numeric_limits<int>::min();
  constexpr double hi = std::numeric_limits<int>::max() - 1;
  for (int i = 0; i < N; ++i) {
    r.min()[i] = int(std::clamp(std::floor(b.min()[i]), lo, hi));
    r.max()[i] = int(std::clamp(std::floor(b.max()[i]), lo, hi)) + 1;
  }
  return r;
}
template <int N>
BBox<int, N> grow_bbox_to_int(const BBox<float, N>& b) {
  return grow_bbox_to_int(BBox<double, N>(b));
}

}  // namespace math

using math::BBox;
using math::BBox2;
using math::BBox2f;
using math::BBox2i;
using math::BBox3;
using math::grow_bbox_to_int;

}  // namespace vw
