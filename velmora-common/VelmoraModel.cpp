// Pan/tilt head model: modified Denavit-Hartenberg chain of rotary links.
#include "velmora-common/VelmoraModel.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace {

constexpr double pi = 3.141592653589793;
constexpr double half_pi = 1.5707963267948966;

}  // namespace

void DhLink::compute_transform(vw::Matrix4x4& out) const {
  const double ct = std::cos(theta), st = std::sin(theta);
  const double ca = std::cos(alpha), sa = std::sin(alpha);
  // The modified DH product Rx(alpha) Tx(a) Rz(theta) Tz(d): the rotation block is Rx(alpha) times
  // Rz(theta), and the translation column is (a, 0, 0) plus Rx(alpha) applied to (0, 0, d).
  out << ct, -st, 0, a,                 //
      st * ca, ct * ca, -sa, -sa * d,  //
      st * sa, ct * sa, ca, ca * d,    //
      0, 0, 0, 1;
}

XmlNode DhLink::to_xml() const {
  XmlNode node("DhLink");
  node.add_child("alpha", alpha);
  node.add_child("a", a);
  node.add_child("d", d);
  node.add_child("theta", theta);
  return node;
}

void DhLink::from_xml(XmlNode node) {
  node.assert_name("DhLink");
  node.get_child("alpha", alpha);
  node.get_child("a", a);
  node.get_child("d", d);
  node.get_child("theta", theta);
}

VelmoraModel::VelmoraModel() { init_dh_params(); }

void VelmoraModel::init_dh_params() {
  links.clear();
  // Arguments are (alpha, a, d, theta). The theta of the pan, tilt and roll links is overwritten
  // by each compute_orientation call; the two fixed links keep theirs.
  links.emplace_back(-half_pi, 0, 0, pi);       // pan
  links.emplace_back(-half_pi, 0, 0, half_pi);  // fixed
  links.emplace_back(half_pi, 0, 0, half_pi);   // tilt
  links.emplace_back(-half_pi, 0, 0, -half_pi); // fixed
  links.emplace_back(-half_pi, 0, 0, pi);       // roll
  pan_link = 0;
  tilt_link = 2;
  roll_link = 4;
}

vw::Matrix3x3 VelmoraModel::compute_orientation(const vw::Vector2i& cell) {
  // The joint angles are written into the shared links before the product, so every call mutates
  // the model. Example: column 2, row 3, equator_row 1, tilt_increment 0.1 gives tilt theta 0.2 +
  // pi/2 and pan theta 2 * pan_increment + pi/2.
  links.at(std::size_t(roll_link)).theta = pi + camera_roll;
  links.at(std::size_t(pan_link)).theta = double(cell.x()) * pan_increment + half_pi;
  links.at(std::size_t(tilt_link)).theta = (double(cell.y()) - equator_row) * tilt_increment + half_pi;

  vw::Matrix4x4 chain, link;
  links.front().compute_transform(chain);
  // The links are multiplied base first, so link i's frame is expressed in link i-1's frame.
  for (std::size_t i = 1; i < links.size(); ++i) {
    links[i].compute_transform(link);
    chain = vw::Matrix4x4(chain * link);
  }
  // Only the rotation block is kept; any a or d offsets read from XML affect the translation
  // column and never the result.
  return vw::Matrix3x3(chain.topLeftCorner<3, 3>());
}

vw::Quaternion<double> VelmoraModel::compute_orientation_quaternion(const vw::Vector2i& cell) {
  return vw::Quaternion<double>(compute_orientation(cell));
}

vw::Quaternion<double> VelmoraModel::compute_relative_orientation(const vw::Vector2i& cell_a,
                                                                  const vw::Vector2i& cell_b) {
  const vw::Quaternion<double> qa = compute_orientation_quaternion(cell_a);
  const vw::Quaternion<double> qb = compute_orientation_quaternion(cell_b);
  // Each orientation call rewrites the joint angles, so after this call the links hold cell_b's
  // angles.
  return vw::math::conj(qa) * qb;
}

std::string VelmoraModel::description() const {
  std::ostringstream out;
  // The classic locale keeps the decimal point a '.' and removes digit grouping whatever the
  // global locale is.
  out.imbue(std::locale::classic());
  out << "VelmoraModel:" << std::endl;
  out << "  pan_increment: " << pan_increment * 180 / pi << " degrees\n";
  out << "  tilt_increment: " << tilt_increment * 180 / pi << " degrees\n";
  out << "  equator_row: " << equator_row << std::endl;
  out << "  camera_roll: " << camera_roll << std::endl;
  return out.str();
}

XmlNode VelmoraModel::to_xml() const {
  XmlNode node("VelmoraModel");
  node.add_child("links", links);
  node.add_child("pan_increment", pan_increment);
  node.add_child("tilt_increment", tilt_increment);
  node.add_child("equator_row", equator_row);
  node.add_child("camera_roll", camera_roll);
  return node;
}

void VelmoraModel::from_xml(XmlNode node) {
  node.assert_name("VelmoraModel");
  // The whole chain is replaced by the stored links, but the link indices are not stored, so they
  // keep their current values (0, 2 and 4 after construction).
  node.get_child("links", links);
  node.get_child("pan_increment", pan_increment);
  node.get_child("tilt_increment", tilt_increment);
  node.get_child("equator_row", equator_row);
  node.get_child("camera_roll", camera_roll);
  // compute_orientation drives these links: a shorter chain cannot be used.
  const int needed = std::max({pan_link, tilt_link, roll_link}) + 1;
  if (links.size() < std::size_t(needed)) {
    throw std::runtime_error("VelmoraModel: found " + std::to_string(links.size()) +
                             " links in the XML, the head's joints need " + std::to_string(needed) + "\n");
  }
}
