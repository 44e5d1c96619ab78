// Pairwise keypoint matching with rotation and shift filters.
#include "velmora-common/VelmoraImageMatchSet.h"

#include <cmath>

#include <vw/Core/Stopwatch.h>

#include "common/AbortHandler.h"
#include "velmora-common/KeypointMatcher.h"
#include "velmora-common/PictureFeatures.h"

namespace {

// The angle constants are radians; ten_degrees and twenty_degrees are the two widths of the
// orientation filter, and ten_degrees and forty_five_degrees are the two tolerances handed to the
// keypoint matcher.
constexpr double pi = 3.141592653589793;
constexpr double ten_degrees = 0.17453292519943295;
constexpr double twenty_degrees = 0.3490658503988659;
constexpr double forty_five_degrees = 0.7853981633974483;
// Window of the shift filters, in picture pixels.
constexpr double shift_window = 25.0;

// The detail level of the log.
std::ostream& detail() { return vw::vw_out(vw::DebugMessage, "console"); }

// Only the keypoint's pixel position; scale and orientation are copied into MatchedPoint
// separately by raw_keypoint_matches.
vw::Vector2 position(const vw::ip::InterestPoint& k) { return vw::Vector2(k.x, k.y); }

}  // namespace

// The member initializer already holds LOWE_FEATURE_MATCHER, so this call changes nothing but
// writes the "Setting feature matcher" log line.
VelmoraImageMatchSet::VelmoraImageMatchSet() { set_feature_matcher(LOWE_FEATURE_MATCHER); }

VelmoraImageMatchSet::~VelmoraImageMatchSet() = default;

void VelmoraImageMatchSet::set_feature_matcher(FeatureMatcher m) {
  detail() << "Setting feature matcher to " << int(m) << "\n";
  m_feature_matcher = m;
}

// The four settings are copied from the members at each call, so changing a member affects only
// keypoints computed afterwards.
void VelmoraImageMatchSet::compute_features(ImagePtr p, KeypointList& out) {
  FeatureExtractionSettings settings;
  settings.max_x_dim = m_max_x_dim;
  settings.normalize_image = m_normalize_image;
  settings.oversample = m_oversample;
  settings.feature_matcher = int(m_feature_matcher);
  ::compute_features(*p, settings, out);
}

// dynamic_cast yields null for a picture that is not a VelmoraStitcherImage, so such a pair, or
// one with an invalid grid cell, always gets the wider 45-degree tolerance.
double matching_orientation_tolerance(const StitcherImage& a, const StitcherImage& b) {
  const auto* grid_a = dynamic_cast<const VelmoraStitcherImage*>(&a);
  const auto* grid_b = dynamic_cast<const VelmoraStitcherImage*>(&b);
  const bool same_column = grid_a && grid_b && grid_a->m_gridloc_valid && grid_b->m_gridloc_valid &&
                           grid_a->m_gridloc.x() == grid_b->m_gridloc.x();
  return same_column ? ten_degrees : forty_five_degrees;
}

std::vector<MatchedPoint> raw_keypoint_matches(const ImageMatchSet::KeypointList& a,
                                               const ImageMatchSet::KeypointList& b, double w) {
  const std::vector<int> nearest = match_keypoints(a, b, w);
  std::vector<MatchedPoint> matches;
  for (size_t i = 0; i < a.size(); ++i) {
    // A negative entry means the keypoint a[i] found no partner; nearest is indexed by a's
    // keypoints, so the result follows a's order.
    if (nearest[i] < 0) continue;
    const vw::ip::InterestPoint& k = a[i];
    const vw::ip::InterestPoint& m = b[size_t(nearest[i])];
    MatchedPoint match;
    match.point1 = position(k);
    match.point2 = position(m);
    match.scale1 = k.scale;
    match.scale2 = m.scale;
    match.orientation1 = k.orientation;
    match.orientation2 = m.orientation;
    matches.push_back(match);
  }
  return matches;
}

std::vector<MatchedPoint> remove_duplicate_matches(const std::vector<MatchedPoint>& matches) {
  std::vector<MatchedPoint> distinct = matches;
  // Stable, so the first of equal positions comes first and is the one kept.
  std::stable_sort(distinct.begin(), distinct.end(), MatchedPoint::CoordLessthan());
  const MatchedPoint::CoordLessthan less;
  // std::unique drops every element equal to the one before it; equality is derived as "neither is
  // less" under CoordLessthan, so after the sort each run of equal positions collapses to its
  // first member.
  distinct.erase(std::unique(distinct.begin(), distinct.end(),
                             [&](const MatchedPoint& x, const MatchedPoint& y) { return !less(x, y) && !less(y, x); }),
                 distinct.end());
  return distinct;
}

double matched_point_delta_orientation(const MatchedPoint& m) {
  // Two orientations in [-pi, pi) differ by less than a full turn either way, so one correction is
  // enough: 3.0 - (-3.0) = 6.0 is at least pi and becomes about -0.283.
  float d = m.orientation1 - m.orientation2;
  if (d < -pi)
    d = d + 6.2831855f;
  else if (d >= pi)
    d = d - 6.2831855f;
  return d;
}

double matched_point_rotate_delta::operator()(const MatchedPoint& m) const {
  VELMORA_ASSERT(axis == 0 || axis == 1);
  // With sine = sin(-theta) and cosine = cos(theta) this rotates point2 by -theta; for theta = 0
  // the result is just point2.x - point1.x or point2.y - point1.y.
  const double rotated = axis == 0 ? cosine * m.point2.x() - sine * m.point2.y()
                                   : sine * m.point2.x() + cosine * m.point2.y();
  return rotated - m.point1[axis];
}

void VelmoraImageMatchSet::compute_matches(ImagePtr a, ImagePtr b, MatchList& out) {
  detail() << velmora::string_printf("compute_matches: %s and %s\n", a->info().c_str(), b->info().c_str());
  KeypointListPtr keypoints_a = find_or_compute_features(a);
  KeypointListPtr keypoints_b = find_or_compute_features(b);
  vw::ScopedWatch watch("compute_matches");

  // The tolerance depends only on the pair's grid cells, so pictures in one column are matched
  // with the tighter orientation constraint.
  const double w = matching_orientation_tolerance(*a, *b);
  auto match_watch = vw::global_stopwatch_set().get("match interest points");
  match_watch->start();
  const std::vector<MatchedPoint> raw = raw_keypoint_matches(*keypoints_a, *keypoints_b, w);
  std::vector<MatchedPoint> distinct = remove_duplicate_matches(raw);
  match_watch->stop();

  detail() << "matched_1: " << raw.size() << "\n";
  detail() << "all_matches: " << distinct.size() << "\n";
  detail() << "  Found " << distinct.size() << " matches between " << a->info() << " and " << b->info()
              << " after removing " << raw.size() - distinct.size() << " duplicates\n";
  detail() << "PCADBG: a:" << a->info() << ", b:" << b->info() << ", matches:" << distinct.size() << "\n";

  vw::ScopedWatch filter_watch("filter interest points");
  const bool lowe = m_feature_matcher == LOWE_FEATURE_MATCHER;
  detail() << "Angle width for dominant orientation: " << (lowe ? 10 : 20) << "\n";
  std::vector<MatchedPoint> kept1;
  // select_dominant_range sorts distinct in place and appends its window to kept1; theta is the
  // mean orientation difference of that window.
  const double theta =
      select_dominant_range(distinct, kept1, matched_point_delta_orientation, lowe ? ten_degrees : twenty_degrees);
  detail() << "  After filter for dominant orientation: " << kept1.size()
              << " matches, estimated rotation = " << theta * 180 / pi << " degrees\n";
  // A non-empty input always yields at least one element, so this return happens only when there
  // were no distinct matches, and out then keeps its previous contents.
  if (kept1.empty()) return;

  std::vector<MatchedPoint> kept2, kept3;
  // The x shift filter runs on kept1 with the rotation undone, and the y filter below runs only on
  // the x inliers (kept2), so the final set agrees on rotation, x shift and y shift together.
  const double dx = select_dominant_range(kept1, kept2, matched_point_rotate_delta{std::sin(-theta), std::cos(theta), 0},
                                          shift_window);
  detail() << velmora::string_printf("Estimated delta x is %g, %d inliers\n", dx, int(kept2.size()));
  const double dy = select_dominant_range(kept2, kept3, matched_point_rotate_delta{std::sin(-theta), std::cos(theta), 1},
                                          shift_window);
  detail() << velmora::string_printf("Estimated delta y is %g, %d inliers\n", dy, int(kept3.size()));
  out = std::move(kept3);
}

XmlNode VelmoraImageMatchSet::to_xml() const {
  XmlNode node("VelmoraImageMatchSet");
  // The version is written but from_xml never reads it.
  node.add_child("version", 2);
  node.add_child("max_x_dim", m_max_x_dim);
  node.add_child("normalize_image", m_normalize_image);
  node.add_child("oversample", m_oversample);
  node.add_child("feature_matcher", int(m_feature_matcher));
  node.add_child("ImageMatchSet", ImageMatchSet::to_xml());
  return node;
}

void VelmoraImageMatchSet::from_xml(XmlNode node, const ImageMap& images, NamedMatchLists* read_ahead) {
  node.assert_name("VelmoraImageMatchSet");
  node.get_child("max_x_dim", m_max_x_dim);
  node.get_child("normalize_image", m_normalize_image);
  node.get_child("oversample", m_oversample);
  // An element without feature_matcher reads as LOWE_FEATURE_MATCHER; the other three fields go
  // through get_child and are required.
  int matcher = LOWE_FEATURE_MATCHER;
  node.get_child_optional("feature_matcher", matcher);
  set_feature_matcher(FeatureMatcher(matcher));
  ImageMatchSet::from_xml(node.get_child("ImageMatchSet"), images, read_ahead);
}
