/*
 * Checks MatchedPoint in three ways. swap exchanges the points, scales and orientations of sides 1
 * and 2. A to_xml then from_xml round trip restores the fields, and from_xml throws on a root
 * element named otherwise. CoordLessthan orders by the two points alone.
 */
#include "velmora-common/MatchedPoint.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

TEST(MatchedPoint, SwapOrderAndXmlRoundTrip) {
  MatchedPoint m;
  m.point1 = vw::Vector2(1.25, 2);
  m.point2 = vw::Vector2(3, 4.5);
  m.scale1 = 1.5f;
  m.scale2 = 2.5f;
  m.orientation1 = 0.25f;
  m.orientation2 = -1.0f;
  const MatchedPoint s = m.swap();
  EXPECT_EQ(s.point1, m.point2);
  EXPECT_EQ(s.point2, m.point1);
  EXPECT_EQ(s.scale1, 2.5f);
  EXPECT_EQ(s.orientation2, 0.25f);

  MatchedPoint back;
  back.from_xml(XmlNode::from_string(m.to_xml().to_string()));
  EXPECT_EQ(back.point1, m.point1);
  EXPECT_EQ(back.point2, m.point2);
  EXPECT_EQ(back.scale2, m.scale2);
  EXPECT_EQ(back.orientation2, m.orientation2);
  EXPECT_THROW(back.from_xml(XmlNode::from_string("<Other>\n</Other>\n")), std::runtime_error);

  const MatchedPoint::CoordLessthan less;
  MatchedPoint other = m;
  other.scale1 = 9;  // scales take no part
  EXPECT_FALSE(less(m, other));
  EXPECT_FALSE(less(other, m));
  other.point2 = vw::Vector2(3, 4.75);
  EXPECT_TRUE(less(m, other));
  // When the coordinates differ, exactly one direction of the comparison holds, as a strict weak
  // order requires.
  EXPECT_TRUE(less(s, m) != less(m, s));
}

}  // namespace
