/*
 * Checks the fixed and dynamic vector and matrix types. Every default construction yields zeros,
 * and resizing zeroes the contents unless asked to keep them. Element access and the math helpers
 * give the expected numbers. Integer-to-floating conversion is implicit while the reverse must be
 * explicit, and each type has a fixed text form. The zero check constructs objects over
 * deliberately dirty memory, so a constructor that skipped initialization would be caught.
 */
#include <vw/Math/Matrix.h>
#include <vw/Math/Vector.h>

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>

namespace {

template <class T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Default-constructs a T over memory full of garbage, so that only the
// constructor can make it zero.
template <class T>
bool constructs_as_zeros() {
  // Aligned raw storage for one T; placement new constructs into it without clearing it.
  alignas(T) unsigned char storage[sizeof(T)];
  // A nonzero fill means leftover bytes cannot pass the zero check by chance.
  std::memset(storage, 0x5a, sizeof storage);
  T* value = new (storage) T;
  // isZero(0) demands exact zeros, with no tolerance.
  const bool zero = value->isZero(0);
  // Placement new has no matching delete, so the destructor is called explicitly.
  value->~T();
  return zero;
}

TEST(Vector, FixedAndDynamicTypesStartAsZeros) {
  EXPECT_TRUE(constructs_as_zeros<vw::Vector2>());
  EXPECT_TRUE(constructs_as_zeros<vw::Vector2i>());
  EXPECT_TRUE(constructs_as_zeros<vw::Vector3>());
  EXPECT_TRUE(constructs_as_zeros<vw::Vector4>());
  EXPECT_TRUE(constructs_as_zeros<vw::Matrix3x3>());
  EXPECT_TRUE(constructs_as_zeros<vw::Matrix4x4>());

  vw::Vector<double> d(5);
  EXPECT_EQ(d.size(), 5u);
  EXPECT_TRUE(d.isZero(0));
  EXPECT_EQ(vw::Vector<double>().size(), 0u);

  vw::Matrix<double> m(3, 4);
  EXPECT_EQ(m.rows(), 3);
  EXPECT_EQ(m.cols(), 4);
  EXPECT_TRUE(m.isZero(0));
}

TEST(Vector, ResizingZeroesOrPreserves) {
  vw::Vector<double> v(2);
  v[0] = 1;
  v[1] = 2;
  // Passing true keeps the existing entries and zero-fills the new ones. The later call without it
  // clears everything, even though it shrinks.
  v.set_size(4, true);
  EXPECT_EQ(v, (vw::Vector4(1, 2, 0, 0)));
  v.set_size(3);
  EXPECT_TRUE(v.isZero(0));
  EXPECT_EQ(v.size(), 3u);

  vw::Matrix<double> m(2, 2);
  m(1, 1) = 7;
  m.set_size(3, 3, true);
  EXPECT_EQ(m(1, 1), 7);
  // A sum of 7 shows every cell added by the enlargement is zero.
  EXPECT_EQ(m.sum(), 7);
  m.set_size(2, 5);
  EXPECT_TRUE(m.isZero(0));
}

TEST(Vector, ElementAccessAndArithmetic) {
  vw::Vector3 a(1, 2, 3), b(4, 5, 6);
  EXPECT_EQ(a.x(), 1);
  EXPECT_EQ(a[1], 2);
  EXPECT_EQ(a(2), 3);
  // 1*4 + 2*5 + 3*6 = 32; the cross product is (2*6-3*5, 3*4-1*6, 1*5-2*4) = (-3, 6, -3).
  EXPECT_EQ(vw::math::dot_prod(a, b), 32);
  EXPECT_EQ(vw::math::cross_prod(a, b), vw::Vector3(-3, 6, -3));
  EXPECT_EQ(vw::math::elem_prod(a, b), vw::Vector3(4, 10, 18));
  EXPECT_EQ(vw::math::elem_quot(b, a), vw::Vector3(4, 2.5, 2));
  EXPECT_EQ(vw::math::elem_sum(a, 1.0), vw::Vector3(2, 3, 4));
  EXPECT_DOUBLE_EQ(vw::math::norm_2(vw::Vector2(3, 4)), 5);
  // norm_2 of an integer vector still returns the real length 5.
  EXPECT_DOUBLE_EQ(vw::math::norm_2(vw::Vector2i(3, 4)), 5);
  EXPECT_EQ(vw::math::norm_1(vw::Vector2(-3, 4)), 7);
  EXPECT_EQ(vw::math::norm_inf(vw::Vector2(-5, 4)), 5);
  vw::Vector3 c = a + b * 2.0;
  EXPECT_EQ(c, vw::Vector3(9, 12, 15));
  vw::Vector2 converted = vw::Vector2i(3, -4);
  EXPECT_EQ(converted, vw::Vector2(3, -4));
  // Narrowing must be asked for: it truncates toward zero.
  static_assert(!std::is_convertible_v<vw::Vector2, vw::Vector2i>);
  static_assert(std::is_convertible_v<vw::Vector2i, vw::Vector2>);
  EXPECT_EQ(vw::Vector2i(vw::Vector2(2.7, -1.2)), vw::Vector2i(2, -1));

  vw::Matrix3x3 m;
  m(0, 1) = 2;
  m(2, 0) = 1;
  EXPECT_EQ(vw::math::transpose(m)(1, 0), 2);
  vw::Vector3 mv = m * a;
  // Only (0,1)=2 and (2,0)=1 are set, so m * (1,2,3) = (2*2, 0, 1*1) = (4, 0, 1).
  EXPECT_EQ(mv, vw::Vector3(4, 0, 1));
  EXPECT_EQ(vw::math::identity_matrix<3>() * a, a);
  EXPECT_EQ(vw::math::select_row(m, 2), vw::Vector3(1, 0, 0));
  EXPECT_EQ(vw::math::select_col(m, 1), vw::Vector3(2, 0, 0));
}

TEST(Vector, TextForms) {
  struct Case {
    std::string got, want;
  };
  vw::Vector<double> dyn(3);
  dyn[0] = 1;
  dyn[1] = -0.5;
  dyn[2] = 1e7;
  vw::Matrix3x3 m = vw::math::identity_matrix<3>();
  m(0, 2) = 2.5;
  // Fixed types print their size in the name, with integer vectors also shown as Vector2; dynamic
  // ones print Vector<n>, and matrices print each row in parentheses. Numbers use six significant
  // digits, so 1e7 appears as 1e+07.
  const Case cases[] = {
      {text(vw::Vector2(12, 5)), "Vector2(12,5)"},
      {text(vw::Vector2(-0.31, 0.04)), "Vector2(-0.31,0.04)"},
      {text(vw::Vector2(1.0 / 3, 123.4567)), "Vector2(0.333333,123.457)"},
      {text(vw::Vector2i(640, -480)), "Vector2(640,-480)"},
      {text(vw::Vector3(1, 2, 3)), "Vector3(1,2,3)"},
      {text(dyn), "Vector<3>(1,-0.5,1e+07)"},
      {text(vw::Vector<double>()), "Vector<0>()"},
      {text(m), "Matrix3x3((1,0,2.5)(0,1,0)(0,0,1))"},
      {text(vw::Matrix<double>(1, 2)), "Matrix<1x2>((0,0))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
