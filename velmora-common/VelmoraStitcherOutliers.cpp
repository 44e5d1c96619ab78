// Outlier matches: a few matches that pass the matcher's shift windows while
// lying several pixels off would, in the plain least-squares fits, move the
// weakly determined focal length and with it every angle of a small grid.
// Each trusted pair's rotation is fitted in closed form (it needs no head
// model, and with the intrinsics just fitted it describes the pair to a
// fraction of a pixel); matches it contradicts by more than a threshold are
// dropped. Trimming and refitting is preferred to a robust loss in the fits:
// it keeps every fit the plain least squares it is (the Nelder-Mead and
// Levenberg-Marquardt fits and their error figures unchanged), costs one pass
// over the matches, and the project file then holds the matches the stitch
// actually used, so a project opened later aligns the same way.
#include <cstddef>
#include <vector>

#include <vw/Core/Log.h>

#include "libupload/Utils.h"
#include "velmora-common/ImageMatchSet.h"
#include "velmora-common/RotationAlignment.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

// Picture pixels per pixel of the working image keypoint extraction used:
// the picture is halved until it is at most max_x_dim wide.
double working_image_scale(int width, int max_x_dim) {
  double scale = 1;
  for (int w = width; max_x_dim >= 1 && w > max_x_dim; w /= 2) scale *= 2;
  return scale;
}

// The matches of (a, b) that agree with their closed-form relative rotation
// to within threshold pixels of a. The worst match goes first, and the
// rotation is fitted again without it, until the worst left is within the
// threshold: one at a time, so that a group of outliers that drags the first
// fit cannot condemn the good matches with it.
std::vector<MatchedPoint> consistent_matches(const RotatedSimpleCameraModel& a, const SimpleCameraModel& b,
                                             const std::vector<MatchedPoint>& matches, double threshold) {
  std::vector<vw::Vector3> own, other;
  for (const MatchedPoint& match : matches) {
    own.push_back(a.SimpleCameraModel::pixel_to_vector(match.point1));
    other.push_back(b.pixel_to_vector(match.point2));
  }
  RotatedSimpleCameraModel camera = a;
  std::vector<bool> kept(matches.size(), true);
  std::vector<vw::Vector3> own_kept, other_kept;
  for (std::size_t left = matches.size(); left > 0; --left) {
    own_kept.clear();
    other_kept.clear();
    for (std::size_t k = 0; k < matches.size(); ++k)
      if (kept[k]) {
        own_kept.push_back(own[k]);
        other_kept.push_back(other[k]);
      }
    rotation_alignment(own_kept, other_kept, camera.rotation);
    std::size_t worst = matches.size();
    double worst_residual = threshold;
    for (std::size_t k = 0; k < matches.size(); ++k) {
      if (!kept[k]) continue;
      const double residual = (camera.point_to_pixel(other[k]) - matches[k].point1).norm();
      // A residual that is not a number (a degenerate camera) drops nothing.
      if (residual > worst_residual) {
        worst = k;
        worst_residual = residual;
      }
    }
    if (worst == matches.size()) break;
    kept[worst] = false;
  }
  std::vector<MatchedPoint> result;
  for (std::size_t k = 0; k < matches.size(); ++k)
    if (kept[k]) result.push_back(matches[k]);
  return result;
}

}  // namespace

std::size_t VelmoraStitcher::reject_outlier_matches() {
  std::vector<ImagePair> pairs;
  find_matching_image_pairs(pairs);
  std::size_t dropped_total = 0;
  for (const ImagePair& pair : pairs) {
    const ImageMatchSet::MatchListPtr matches = m_match_set->find_matches(pair.first, pair.second);
    if (!matches || matches->empty()) continue;
    const RotatedSimpleCameraModel& a = pair.first->m_camera_model;
    const double threshold =
        m_outlier_match_threshold * working_image_scale(a.pixel_size.x(), m_match_set->m_max_x_dim);
    std::vector<MatchedPoint> kept =
        consistent_matches(a, pair.second->m_camera_model, *matches, threshold);
    const std::size_t dropped = matches->size() - kept.size();
    if (dropped == 0) continue;
    dropped_total += dropped;
    vw::vw_out(vw::DebugMessage, "console") << velmora::string_printf(
        "Dropped %zu of %zu matches between %s and %s: farther than %g pixels from the pair's fitted rotation\n",
        dropped, matches->size(), pair.first->info().c_str(), pair.second->info().c_str(), threshold);
    // Both directions get the kept list, in the matcher's order.
    m_match_set->add_matches(pair.first, pair.second, kept);
    if (!is_trusted_match(pair.first, pair.second))
      vw::vw_out(vw::DebugMessage, "console") << velmora::string_printf(
          "The pair %s and %s keeps too few matches to be trusted\n", pair.first->info().c_str(),
          pair.second->info().c_str());
  }
  vw::vw_out(vw::DebugMessage, "console") << "Outlier matches dropped: " << dropped_total << "\n";
  return dropped_total;
}
