// Weighted residual accumulators and the alignment's residual measures.
#include "velmora-common/ErrorStats.h"

#include <cmath>
#include <typeinfo>

#include "common/AbortHandler.h"

#include "velmora-common/MatchedPoint.h"
#include "velmora-common/SimpleCameraModel.h"

// An unweighted sample counts with weight 1, so rms is the plain root mean square of the values
// added.
void ErrorStats::add(double x) {
  m_sum_squares += x * x;
  m_total_weight += 1;
}

void ErrorStats::add(double x, double w) {
  m_sum_squares += x * x * w;
  m_total_weight += w;
}

double ErrorStats::rms() const {
  // A total weight of zero, from no samples or weights that cancel, gives 0 instead of a division
  // by zero.
  if (m_total_weight == 0) return 0;
  return std::sqrt(m_sum_squares / m_total_weight);
}

void ErrorVector::add(double x) {
  m_residuals.push_back(x);
  ErrorStats::add(x);
}

void ErrorVector::add(double x, double w) {
  // The stored residual is sqrt(w)·x, so its square equals the term w·x² added to the sum. For
  // example, x = 2 and w = 4 store 4 and add 16.
  m_residuals.push_back(std::sqrt(w) * x);
  ErrorStats::add(x, w);
}

void ErrorRecord::add(double x) {
  // Each entry keeps x, its weight, the precomputed square term and whether a weight was given, so
  // replay can repeat the same add call.
  m_entries.push_back({x, 1, x * x, false});
  ErrorStats::add(x);
}

void ErrorRecord::add(double x, double w) {
  m_entries.push_back({x, w, x * x * w, true});
  ErrorStats::add(x, w);
}

void ErrorRecord::clear() {
  m_entries.clear();
  m_sum_squares = 0;
  m_total_weight = 0;
}

void ErrorRecord::replay_into(ErrorStats& stats) const {
  // This is an exact type check: a subclass such as ErrorVector keeps per-sample data and must see
  // each add call. Only a plain ErrorStats takes the summed shortcut.
  if (typeid(stats) == typeid(ErrorStats)) {
    // What ErrorStats::add does, its terms already formed: only the two
    // running sums are left for the one thread.
    for (const Entry& e : m_entries) {
      stats.m_sum_squares += e.square;
      stats.m_total_weight += e.w;
    }
    return;
  }
  for (const Entry& e : m_entries) {
    if (e.weighted)
      stats.add(e.x, e.w);
    else
      stats.add(e.x);
  }
}

void compare_quaternions(const vw::math::Quaternion<double>& q1, const vw::math::Quaternion<double>& q2,
                         double scale, double weight, ErrorStats& stats) {
  // p is the rotation taking q2 to q1, so its angle is the difference between the two rotations.
  vw::math::Quaternion<double> p = q1 * conj(q2);
  // p and -p are one rotation; the one with w >= 0 has the angle in [0, pi],
  // so nearly equal rotations never measure a full turn.
  if (p.w() < 0) p = -p;
  const vw::Vector3 v(p.x(), p.y(), p.z());
  const double s = v.norm();
  // atan2 of the vector part's norm and w gives half the angle. For example, w = cos 0.05 and s =
  // sin 0.05 give an angle of 0.1.
  const double angle = 2 * std::atan2(s, p.w());
  // Near the identity the axis is undefined; any unit axis works there, because r is close to
  // zero.
  const vw::Vector3 axis = s >= 1e-10 ? vw::Vector3(v / s) : vw::Vector3(1, 0, 0);
  const vw::Vector3 r = angle * axis;
  // Each component adds 3·scale²·r_i² times weight/3, so the three together add
  // weight·scale²·angle². The rotation thus counts like one residual of scale·angle with weight
  // `weight`.
  for (int i = 0; i < 3; ++i) stats.add(std::sqrt(3.0) * scale * r[i], weight / 3);
}

void compare_rotation_matrices(const vw::Matrix3x3& a, const vw::Matrix3x3& b, double scale, double weight,
                               ErrorStats& stats) {
  compare_quaternions(vw::math::Quaternion<double>(a), vw::math::Quaternion<double>(b), scale, weight, stats);
}

namespace {

// One match's two residuals: the ray of point1 (world frame) seen by b.
inline void add_match_error(const vw::Vector3& ray, const RotatedSimpleCameraModel& b, const MatchedPoint& match,
                            bool robust, ErrorStats& stats, double w) {
  const vw::Vector2 d = b.point_to_pixel(ray) - match.point2;
  double l = 1;
  if (robust) {
    const double q = d.squaredNorm();
    // Beyond 10 pixels (q ≥ 100) the residual is damped by (100/q)^(1/4). For example, a 40-pixel
    // miss has q = 1600 and l = 0.5, so it counts as 20.
    if (!(q < 100)) l = std::sqrt(std::sqrt(100 / q));
  }
  // With the √2 factor and the weight split over two residuals, a pair adds weight·|d|²/n. The
  // whole set therefore averages squared pixel distance with total weight `weight`.
  stats.add(l * d.x() * std::sqrt(2.0), w);
  stats.add(l * d.y() * std::sqrt(2.0), w);
}

}  // namespace

void add_feature_alignment_error(const RotatedSimpleCameraModel& a, const RotatedSimpleCameraModel& b,
                                 const std::vector<MatchedPoint>& matches, bool robust, ErrorStats& stats,
                                 double weight) {
  if (matches.empty()) return;
  // The weight is spread over two residuals per match, so one image pair weighs `weight` however
  // many matches it has.
  const double w = weight / (2.0 * double(matches.size()));
  for (const MatchedPoint& match : matches) add_match_error(a.pixel_to_vector(match.point1), b, match, robust, stats, w);
}

std::vector<vw::Vector3> camera_space_rays(const SimpleCameraModel& a, const std::vector<MatchedPoint>& matches) {
  std::vector<vw::Vector3> rays;
  rays.reserve(matches.size());
  // The qualified call skips the model's rotation and yields camera-space rays, which the overload
  // below rotates by rotation_a.
  for (const MatchedPoint& match : matches) rays.push_back(a.SimpleCameraModel::pixel_to_vector(match.point1));
  return rays;
}

void add_feature_alignment_error(const vw::Matrix3x3& rotation_a, const std::vector<vw::Vector3>& rays,
                                 const RotatedSimpleCameraModel& b, const std::vector<MatchedPoint>& matches,
                                 bool robust, ErrorStats& stats, double weight) {
  // rays must come from camera_space_rays for these same matches, index for index.
  VELMORA_ASSERT(rays.size() == matches.size());
  if (matches.empty()) return;
  const double w = weight / (2.0 * double(matches.size()));
  // The product a.pixel_to_vector forms: rotation times the camera-space ray.
  for (size_t i = 0; i < matches.size(); ++i)
    add_match_error(vw::Vector3(rotation_a * rays[i]), b, matches[i], robust, stats, w);
}
