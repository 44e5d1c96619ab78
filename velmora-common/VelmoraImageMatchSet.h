// VelmoraImageMatchSet: the match set of a stitch. Keypoints come from the
// SIFT front end; the matches of a pair of neighbouring pictures are found by
// the keypoint matcher (nearest neighbour, ratio test, scale and orientation
// constraint), de-duplicated, then kept only where they agree on one dominant
// rotation and, with that rotation undone, on one dominant shift along x and
// then along y: the pictures of a robotic head differ by a small rotation and
// a shift, so one consistent motion separates true matches from stray ones.
//
// Each dominant value is the mean of the most populated window of a fixed
// width over the sorted values (select_dominant_range). Windows do not wrap
// around: orientation differences near +pi and near -pi never meet.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <vw/Core/Log.h>

#include "libupload/Utils.h"
#include "velmora-common/ImageMatchSet.h"
#include "velmora-common/MatchedPoint.h"
#include "velmora-common/XmlNode.h"

class VelmoraImageMatchSet : public ImageMatchSet {
public:
  // The keypoint detector, which also sets the orientation filter's width.
  enum FeatureMatcher : int {
    LOWE_FEATURE_MATCHER = 1,  // SIFT; orientation window 10 degrees
    VW_FEATURE_MATCHER = 2,    // no detector: every pair gets no matches; 20 degrees
  };

  // The defaults below, then set_feature_matcher(LOWE_FEATURE_MATCHER).
  VelmoraImageMatchSet();
  ~VelmoraImageMatchSet() override;

  // Logs "Setting feature matcher to <m>" (level 30), then stores m; stored
  // matches and keypoints stay as they are.
  void set_feature_matcher(FeatureMatcher m);
  FeatureMatcher feature_matcher() const { return m_feature_matcher; }

  // The filtered matches from a to b (out is replaced only when there is at
  // least one raw match). Keypoints come from find_or_compute_features;
  // their errors pass through.
  void compute_matches(ImagePtr a, ImagePtr b, MatchList& out) override;
  // The keypoints of p with this set's settings (SIFT front end).
  void compute_features(ImagePtr p, KeypointList& out) override;

  // The element "VelmoraImageMatchSet": version 2, max_x_dim,
  // normalize_image, oversample, feature_matcher, then the store's
  // "ImageMatchSet".
  virtual XmlNode to_xml() const;
  // Reads it; feature_matcher is optional (1 when absent) and applied through
  // set_feature_matcher.
  virtual void from_xml(XmlNode node, const ImageMap& images, NamedMatchLists* read_ahead = nullptr);

  int m_max_x_dim = 1000;         // widest working image of keypoint extraction
  bool m_normalize_image = true;  // kept and stored; does not change keypoints
  bool m_oversample = false;      // kept and stored; no effect
  FeatureMatcher m_feature_matcher = LOWE_FEATURE_MATCHER;
};

// The matcher's orientation tolerance: 10 degrees for two pictures with
// valid grid cells in one column, otherwise 45 degrees.
double matching_orientation_tolerance(const StitcherImage& a, const StitcherImage& b);

// The matches of a against b from the keypoint matcher with tolerance w, in
// a's keypoint order: point, scale and orientation of each side.
std::vector<MatchedPoint> raw_keypoint_matches(const ImageMatchSet::KeypointList& a,
                                               const ImageMatchSet::KeypointList& b, double w);

// The first match of every distinct (point1, point2) under
// MatchedPoint::CoordLessthan, in ascending order of it.
std::vector<MatchedPoint> remove_duplicate_matches(const std::vector<MatchedPoint>& matches);

// orientation1 - orientation2 in float, brought into [-pi, pi) by one turn
// (the float 6.2831855).
double matched_point_delta_orientation(const MatchedPoint& m);

// The displacement along one axis once the rotation theta is undone:
// point2 rotated by -theta, minus point1. Built as {sin(-theta), cos(theta),
// axis}; the axis is 0 (x) or 1 (y).
struct matched_point_rotate_delta {
  double sine;
  double cosine;
  int axis;
  double operator()(const MatchedPoint& m) const;
};

// Orders two elements by a metric M.
template <class M>
struct MetricLessThan {
  M metric;
  template <class T>
  bool operator()(const T& a, const T& b) const {
    return metric(a) < metric(b);
  }
};

// The most populated window [v, v + width) over the metric values of in:
// sorts in by the metric, appends the window's elements (in sorted order) to
// out and returns their mean metric. Of windows with equal counts the one
// starting at the smallest value wins. An empty in returns 0 and leaves out
// alone. Logs its search at level 30.
template <class T, class M>
double select_dominant_range(std::vector<T>& in, std::vector<T>& out, M metric, double width) {
  vw::vw_out(vw::DebugMessage, "console")
      << velmora::string_printf("Calling select_dominant_range with %d matches\n", int(in.size()));
  if (in.empty()) return 0;

  // Each metric value once, so the sort compares plain numbers; a value that
  // is not a number goes last instead of breaking the sort.
  std::vector<std::pair<double, size_t>> values(in.size());
  for (size_t i = 0; i < in.size(); ++i) values[i] = {metric(in[i]), i};
  std::stable_sort(values.begin(), values.end(), [](const auto& x, const auto& y) {
    return x.first < y.first || (!std::isnan(x.first) && std::isnan(y.first));
  });
  std::vector<T> sorted;
  sorted.reserve(in.size());
  for (const auto& value : values) sorted.push_back(in[value.second]);
  in = std::move(sorted);

  size_t best_begin = 0, best_count = 0;
  for (size_t i = 0, j = 0; i < values.size(); ++i) {
    j = std::max(j, i);
    while (j < values.size() && values[j].first < values[i].first + width) ++j;
    if (j - i > best_count) {
      best_count = j - i;
      best_begin = i;
    }
  }
  if (best_count == 0) best_count = 1;  // a window never holds less than its first value

  const double first = values[best_begin].first, last = values[best_begin + best_count - 1].first;
  vw::vw_out(vw::DebugMessage, "console")
      << velmora::string_printf("Found %d matches in dominant range %g to %g\n", int(best_count), first, last);
  vw::vw_out(vw::DebugMessage, "console") << "PCADBG:\tmatches:" << best_count << ", " << first << ", " << last
                                          << "\n";
  double sum = 0;
  for (size_t i = best_begin; i < best_begin + best_count; ++i) {
    out.push_back(in[i]);
    sum += values[i].first;
  }
  return sum / double(best_count);
}
