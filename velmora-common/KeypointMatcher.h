// Keypoint matcher: one-directional nearest neighbour over descriptors with a
// ratio test on squared Euclidean distances, under a scale and orientation
// constraint.
//
// For every keypoint k of the first list, independently:
//   candidates  every keypoint c of the second list with
//               0.9 <= float(c.scale / k.scale) <= 1.11 and
//               -w <= d <= w, d = float(c.orientation - k.orientation)
//               brought into [-pi, pi] by one turn (all bounds inclusive);
//   distance    sum over k's descriptor of (k_i - c_i)^2, each term in
//               double, accumulated in a float; no square root;
//   decision    best and second smallest distance over the candidates (both
//               starting at the largest float, the earlier candidate staying
//               best on a tie); k matches the best when best < 0.5 * second,
//               so a lone candidate always matches (unless its distance is
//               not finite).
// There is no cross-check: several keypoints may match one keypoint.
//
// The cost is about Na x Nb comparisons, kept low without changing any
// result: the second list is sorted by scale once so that each keypoint only
// visits the candidates of its scale window, the orientation test comes
// before any descriptor arithmetic, descriptors are stored contiguously (as
// bytes when every value is a whole number 0..255, as SIFT gives them, where
// integer sums equal the float sums exactly), and a distance stops being
// summed once it exceeds the second-best distance, since the candidate can
// then no longer be one of the two nearest.
#pragma once

#include <vector>

#include <vw/InterestPoint/InterestPoint.h>

namespace keypoint_matcher {
constexpr double min_scale_ratio = 0.9;
constexpr double max_scale_ratio = 1.11;
constexpr double ratio_threshold = 0.5;  // on squared distances
}  // namespace keypoint_matcher

// For each keypoint of a, the index of its match in b, or -1. w is the
// orientation tolerance in radians. Logs "\tFinding keypoint matches", a dot
// before every tenth of a's keypoints and " done." at level 0. Throws
// std::invalid_argument when the descriptors of the two lists differ in
// length (all keypoints of one run carry descriptors of one length).
std::vector<int> match_keypoints(const std::vector<vw::ip::InterestPoint>& a,
                                 const std::vector<vw::ip::InterestPoint>& b, double w);

// The rule above written out plainly, one candidate after another with no
// shortcut: the reference the fast matcher is tested and measured against.
std::vector<int> match_keypoints_plain(const std::vector<vw::ip::InterestPoint>& a,
                                       const std::vector<vw::ip::InterestPoint>& b, double w);
