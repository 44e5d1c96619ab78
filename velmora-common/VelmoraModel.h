// Kinematic model of a robotic pan/tilt head: a chain of five rotary links in
// the modified (Craig) Denavit-Hartenberg convention, driven by the pan step
// per grid column, the tilt step per grid row, the row on the horizon and the
// camera's roll. For a grid cell it predicts the camera-to-world rotation in
// the panorama's world frame (x right, y down, z forward).
#pragma once

#include <string>
#include <vector>

#include <vw/Math/Matrix.h>
#include <vw/Math/Quaternion.h>
#include <vw/Math/Vector.h>

#include "velmora-common/XmlNode.h"

// One link: rotation about x by alpha, translation along x by a, rotation
// about z by theta, translation along z by d.
class DhLink {
 public:
  DhLink() = default;
  DhLink(double alpha, double a, double d, double theta) : alpha(alpha), a(a), d(d), theta(theta) {}

  // The link's homogeneous 4x4 transform.
  void compute_transform(vw::Matrix4x4& out) const;

  // The element "DhLink" with "alpha", "a", "d", "theta" (no version).
  XmlNode to_xml() const;
  // Reads that element; all four values are required.
  void from_xml(XmlNode node);

  double alpha = 0.0;  // link twist, radians
  double a = 0.0;      // link length
  double d = 0.0;      // link offset
  double theta = 0.0;  // joint angle, radians
};

// The head model. A plain value; compute_orientation writes the joint angles
// of the cell into the links, so one model serves one thread at a time.
class VelmoraModel {
 public:
  // Steps of 1 radian, equator row 0, roll 0, the default links.
  VelmoraModel();

  // Replaces the links by the five default ones (base first) and sets the
  // pan, tilt and roll link indices to 0, 2 and 4.
  void init_dh_params();

  // The camera-to-world rotation the head predicts for the cell (column,
  // row): column 0 on the equator row looks along world -x; each column turns
  // the optical axis toward +z by pan_increment, each row below the equator
  // toward +y (down) by tilt_increment; a positive roll turns camera x toward
  // world +y.
  vw::Matrix3x3 compute_orientation(const vw::Vector2i& cell);
  // The same rotation as a unit quaternion.
  vw::Quaternion<double> compute_orientation_quaternion(const vw::Vector2i& cell);
  // conj(q_a) * q_b: camera b's rotation in the frame of camera a.
  vw::Quaternion<double> compute_relative_orientation(const vw::Vector2i& cell_a,
                                                      const vw::Vector2i& cell_b);

  // "VelmoraModel:" and one line each for the steps (in degrees), the
  // equator row and the roll (radians), six significant digits.
  std::string description() const;

  // The element "VelmoraModel" with "links", "pan_increment",
  // "tilt_increment", "equator_row", "camera_roll" (no version, no link
  // indices).
  XmlNode to_xml() const;
  // Reads that element. Throws std::runtime_error for a wrong name, a missing
  // field, or fewer links than the joint indices need.
  void from_xml(XmlNode node);

  std::vector<DhLink> links;  // the kinematic chain, base first
  int pan_link = 0;
  int tilt_link = 2;
  int roll_link = 4;
  double pan_increment = 1.0;   // radians per grid column
  double tilt_increment = 1.0;  // radians per grid row
  double equator_row = 0.0;     // (fractional) row at which the camera is level
  double camera_roll = 0.0;     // radians about the optical axis
};
