/*
 * Checks the integer and floating bounding boxes. The default box is empty, the minimum corner is
 * inclusive and the maximum exclusive, grow forms unions and crop forms intersections. Intersects
 * needs a shared pixel, and the tests also cover corner arithmetic, outward rounding to integers
 * and the stream form. Each table-driven test loops over its cases and streams both boxes on
 * failure, so the failing case can be identified.
 */
#include <vw/Math/BBox.h>

#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <sstream>

namespace {

using vw::BBox2;
using vw::BBox2i;
using vw::Vector2;
using vw::Vector2i;

// Builds a box from its corners, (x0, y0) inclusive and (x1, y1) exclusive; the four-argument
// constructor instead takes an origin, a width and a height.
BBox2i box(int x0, int y0, int x1, int y1) { return BBox2i(Vector2i(x0, y0), Vector2i(x1, y1)); }

TEST(BBox, DefaultIsTheEmptyBox) {
  BBox2i b;
  EXPECT_TRUE(b.empty());
  // The empty box stores its minimum above its maximum, so the first grow yields exactly the grown
  // box.
  EXPECT_EQ(b.min(), Vector2i(INT_MAX, INT_MAX));
  EXPECT_EQ(b.max(), Vector2i(INT_MIN, INT_MIN));
  EXPECT_EQ(b.width(), 0);
  EXPECT_EQ(b.height(), 0);
  EXPECT_FALSE(b.contains(Vector2i(0, 0)));

  BBox2 d;
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(d.min().x(), std::numeric_limits<double>::max());
}

TEST(BBox, MinimumInclusiveMaximumExclusive) {
  BBox2i b = box(0, 0, 640, 480);
  EXPECT_EQ(b.width(), 640);
  EXPECT_EQ(b.height(), 480);
  EXPECT_EQ(b.size(), Vector2i(640, 480));
  EXPECT_TRUE(b.contains(Vector2i(0, 0)));
  EXPECT_TRUE(b.contains(Vector2i(639, 479)));
  EXPECT_FALSE(b.contains(Vector2i(640, 0)));
  EXPECT_FALSE(b.contains(Vector2i(0, 480)));
  // A zero-width box is empty even though its height is five.
  EXPECT_TRUE(box(0, 0, 0, 5).empty());
  EXPECT_TRUE(b.contains(box(10, 10, 640, 480)));
  EXPECT_FALSE(b.contains(box(10, 10, 641, 480)));
  EXPECT_EQ(BBox2i(10, 20, 100, 50), box(10, 20, 110, 70));
}

TEST(BBox, GrowIsTheUnion) {
  BBox2i b;
  b.grow(box(10, 20, 30, 40));
  EXPECT_EQ(b, box(10, 20, 30, 40));
  b.grow(box(-5, 25, 12, 50));
  EXPECT_EQ(b, box(-5, 20, 30, 50));
  b.grow(BBox2i());  // an empty box adds nothing
  EXPECT_EQ(b, box(-5, 20, 30, 50));

  // Growing by corners: each box entering with its minimum and maximum.
  BBox2i corners;
  // Points enter as corners, not as pixels: the largest point (8, 6) becomes the maximum itself
  // rather than (9, 7).
  corners.grow(Vector2i(3, 4));
  corners.grow(Vector2i(8, 6));
  corners.grow(Vector2i(1, 5));
  EXPECT_EQ(corners, box(1, 4, 8, 6));
}

TEST(BBox, CropIsTheIntersection) {
  struct Case {
    BBox2i a, b, want;
    bool empty;
  };
  const Case cases[] = {
      {box(0, 0, 10, 10), box(5, 5, 20, 20), box(5, 5, 10, 10), false},
      {box(0, 0, 10, 10), box(2, 3, 4, 5), box(2, 3, 4, 5), false},
      {box(0, 0, 10, 10), box(10, 0, 20, 10), box(10, 0, 10, 10), true},  // touching
      {box(0, 0, 10, 10), box(30, 30, 40, 40), box(30, 30, 10, 10), true},
  };
  for (const Case& c : cases) {
    BBox2i r = c.a;
    // When the boxes do not overlap, crop leaves the minimum above the maximum, as in the last
    // case with min (30,30) and max (10,10), which counts as empty.
    r.crop(c.b);
    EXPECT_EQ(r, c.want) << c.a << " crop " << c.b;
    EXPECT_EQ(r.empty(), c.empty) << c.a << " crop " << c.b;
  }
  BBox2i r = box(0, 0, 10, 10);
  r.crop(BBox2i());
  EXPECT_TRUE(r.empty());
  // Cropping by the empty default box reports width 0, not a negative width.
  EXPECT_EQ(r.width(), 0);
}

TEST(BBox, IntersectsIsStrict) {
  struct Case {
    BBox2i a, b;
    bool want;
  };
  const Case cases[] = {
      {box(0, 0, 10, 10), box(5, 5, 20, 20), true},
      {box(0, 0, 10, 10), box(9, 9, 20, 20), true},      // one shared pixel
      {box(0, 0, 10, 10), box(10, 0, 20, 10), false},    // touching edge
      {box(0, 0, 10, 10), box(10, 10, 20, 20), false},   // touching corner
      {box(0, 0, 10, 10), box(-10, 0, 0, 10), false},
      {box(0, 0, 10, 10), box(2, 2, 3, 3), true},        // inside
      {box(0, 0, 10, 10), BBox2i(), false},              // empty
      {box(0, 0, 10, 10), box(5, 5, 5, 8), false},       // zero width
  };
  for (const Case& c : cases) {
    // Each pair is checked both ways round; sharing only an edge or a corner does not count,
    // because the maximum is exclusive.
    EXPECT_EQ(c.a.intersects(c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(c.b.intersects(c.a), c.want) << c.b << " " << c.a;
  }
}

TEST(BBox, CornerArithmeticAndExpand) {
  EXPECT_EQ(box(10, 20, 110, 70) * 4, box(40, 80, 440, 280));
  EXPECT_EQ(box(10, 20, 110, 70) + Vector2i(5, -5), box(15, 15, 115, 65));
  EXPECT_EQ(box(10, 20, 110, 70) - Vector2i(10, 20), box(0, 0, 100, 50));
  BBox2i e = box(10, 20, 30, 40);
  // expand(2) moves the minimum down by 2 and the maximum up by 2 on each axis, so the width grows
  // by 4.
  e.expand(2);
  EXPECT_EQ(e, box(8, 18, 32, 42));
  EXPECT_EQ(BBox2(Vector2(0, 0), Vector2(4, 2)).center(), Vector2(2, 1));
}

TEST(BBox, GrowToInt) {
  struct Case {
    BBox2 in;
    BBox2i want;
  };
  const Case cases[] = {
      {BBox2(Vector2(0.5, 1.2), Vector2(9.5, 3.0)), box(0, 1, 10, 4)},
      {BBox2(Vector2(-0.5, -2.0), Vector2(-0.1, 0.0)), box(-1, -2, 0, 1)},
      {BBox2(), BBox2i()},
  };
  // The minimum is floored and the maximum becomes floor plus one: 9.5 gives 10, 3.0 gives 4 and
  // -0.1 gives 0, so an edge lying on an integer is still covered. An empty box stays empty.
  for (const Case& c : cases) EXPECT_EQ(vw::grow_bbox_to_int(c.in), c.want) << c.in;
}

TEST(BBox, TextForm) {
  std::ostringstream out;
  out << box(-3, 0, 640, 480) << ' ' << BBox2(Vector2(0.25, 1), Vector2(2.5, 1.0 / 3));
  // Boxes print as (min-max) with each corner in vector text form; 1/3 shows six significant
  // digits.
  EXPECT_EQ(out.str(), "(Vector2(-3,0)-Vector2(640,480)) (Vector2(0.25,1)-Vector2(2.5,0.333333))");
}

}  // namespace
