// One keypoint match between two pictures.
#include "velmora-common/MatchedPoint.h"

#include <tuple>

// Builds a new match and leaves this one untouched, so swapping twice gives back the same fields.
MatchedPoint MatchedPoint::swap() const {
  MatchedPoint m;
  m.point1 = point2;
  m.point2 = point1;
  m.scale1 = scale2;
  m.scale2 = scale1;
  m.orientation1 = orientation2;
  m.orientation2 = orientation1;
  return m;
}

XmlNode MatchedPoint::to_xml() const {
  XmlNode node("MatchedPoint");
  // The version is written, but from_xml never reads it back.
  node.add_child("version", 1);
  node.add_child("point1", point1);
  node.add_child("point2", point2);
  node.add_child("scale1", scale1);
  node.add_child("scale2", scale2);
  node.add_child("orientation1", orientation1);
  node.add_child("orientation2", orientation2);
  return node;
}

void MatchedPoint::from_xml(XmlNode node) {
  node.assert_name("MatchedPoint");
  node.get_child("point1", point1);
  node.get_child("point2", point2);
  node.get_child("scale1", scale1);
  node.get_child("scale2", scale2);
  node.get_child("orientation1", orientation1);
  node.get_child("orientation2", orientation2);
}

// Compares the tuples in order, so point2 decides only when point1's coordinates are equal.
// Example: (1, 5, 9, 9) comes before (2, 0, 0, 0).
bool MatchedPoint::CoordLessthan::operator()(const MatchedPoint& a, const MatchedPoint& b) const {
  return std::make_tuple(a.point1.x(), a.point1.y(), a.point2.x(), a.point2.y()) <
         std::make_tuple(b.point1.x(), b.point1.y(), b.point2.x(), b.point2.y());
}
