// Picture pairs of the alignment: grid neighbours (optionally across the
// seam of a closed row) and master counterparts, their trust, grid matching
// with bounded keypoint memory, the overlap figures of the notes, and the
// feature reprojection error summed over pairs.
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <vw/Core/Log.h>

#include "common/AbortHandler.h"
#include "libupload/Utils.h"
#include "velmora-common/ImageMatchSet.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

// A pair is trusted from this many stored matches on.
constexpr std::size_t trusted_match_count = 10;

// The picture of cell (x, y). A grid with a hole cannot be aligned; the
// window refuses to stitch one, but a project file or the command line can
// still bring one here, so it is an error the user can read.
VelmoraStitcher::ImagePtr required_cell(const ImageLayout& layout, int x, int y) {
  VelmoraStitcher::ImagePtr image = layout.grid_image(x, y);
  if (!image) {
    throw std::runtime_error(velmora::string_printf(
        "Cannot pair neighbouring pictures: grid cell X%dY%d holds no picture (the grid of %d columns by %d rows "
        "must be complete)",
        x, y, layout.m_size.x(), layout.m_size.y()));
  }
  return image;
}

// Angle in degrees between two unit rays; rounding can take the dot product
// of nearly equal rays just past 1, which must read as 0 degrees.
double angle_degrees(const vw::Vector3& u, const vw::Vector3& v) {
  double d = u.dot(v);
  if (d > 1) d = 1;
  if (d < -1) d = -1;
  return std::acos(d) * 180 / 3.141592653589793;
}

}  // namespace

void VelmoraStitcher::find_neighboring_image_pairs(bool wrap, std::vector<ImagePair>& pairs) const {
  const int cols = m_image_layout.m_size.x(), rows = m_image_layout.m_size.y();
  // Rows of one or two columns never close: the pair would repeat (or be)
  // the ordinary neighbour pair.
  const int horizontal_limit = (wrap && cols > 2) ? cols : cols - 1;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const ImagePtr a = required_cell(m_image_layout, x, y);
      if (x < horizontal_limit) {
        const ImagePtr b = required_cell(m_image_layout, (x + 1) % cols, y);
        VELMORA_ASSERT(b && a!=b);
        pairs.emplace_back(a, b);
      }
      if (y < rows - 1) {
        const ImagePtr c = required_cell(m_image_layout, x, y + 1);
        VELMORA_ASSERT(c && a!=c);
        pairs.emplace_back(a, c);
      }
    }
  }
}

void VelmoraStitcher::find_master_slave_image_pairs(std::vector<ImagePair>& pairs) const {
  const int cols = m_image_layout.m_size.x(), rows = m_image_layout.m_size.y();
  std::size_t added = 0;
  for (const std::shared_ptr<VelmoraStitcher>& master : m_masters) {
    VELMORA_ASSERT(master.get() != nullptr);
    const vw::Vector2i master_size = master->m_image_layout.m_size;
    if (master_size.x() != cols || master_size.y() != rows) {
      const std::string name = master->m_velmora_filename.empty() ? std::string("(unsaved)")
                                                                  : master->m_velmora_filename;
      throw std::runtime_error(velmora::string_printf(
          "Cannot use master project %s: its grid has %d columns by %d rows, this project's has %d by %d",
          name.c_str(), master_size.x(), master_size.y(), cols, rows));
    }
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        pairs.emplace_back(required_cell(m_image_layout, x, y), required_cell(master->m_image_layout, x, y));
        ++added;
      }
    }
  }
  vw::vw_out(vw::DebugMessage, "console") << "Added " << added << " image pairs from " << m_masters.size()
                                          << " master images\n";
}

void VelmoraStitcher::find_constraining_image_pairs(bool wrap, std::vector<ImagePair>& pairs) const {
  find_neighboring_image_pairs(wrap, pairs);
  find_master_slave_image_pairs(pairs);
}

void VelmoraStitcher::find_matching_image_pairs(std::vector<ImagePair>& pairs) const {
  pairs.clear();
  std::vector<ImagePair> all;
  find_constraining_image_pairs(m_wrap_neighbors, all);
  for (const ImagePair& pair : all)
    if (is_trusted_match(pair.first, pair.second)) pairs.push_back(pair);
}

bool VelmoraStitcher::is_trusted_match(ImagePtr const& a, ImagePtr const& b) const {
  if (!m_match_set) return false;
  const ImageMatchSet::MatchListPtr matches = m_match_set->find_matches(a, b);
  return matches && matches->size() >= trusted_match_count;
}

bool VelmoraStitcher::images_are_neighbors(ImagePtr const& a, ImagePtr const& b) {
  const double dx = a->m_gridloc.x() - b->m_gridloc.x();
  const double dy = a->m_gridloc.y() - b->m_gridloc.y();
  return dx * dx + dy * dy < 1.00001;
}

void VelmoraStitcher::find_or_compute_grid_matches(vw::ProgressCallback const& progress) {
  std::vector<ImagePair> pairs;
  find_constraining_image_pairs(m_wrap_neighbors, pairs);
  // The match set frees each picture's keypoints after its last pair; the
  // neighbour pairs run row by row, so about two rows hold keypoints.
  std::vector<ImageMatchSet::ImagePair> match_pairs;
  match_pairs.reserve(pairs.size());
  for (const ImagePair& pair : pairs) match_pairs.emplace_back(pair.first, pair.second);
  VELMORA_ASSERT(m_match_set.get() != nullptr);
  m_match_set->match_pairs(match_pairs, progress);
  progress.report_finished();
}

void VelmoraStitcher::find_overlap_range(Range<double>& horizontal, Range<double>& vertical) const {
  std::vector<ImagePair> pairs;
  find_neighboring_image_pairs(m_wrap_neighbors, pairs);
  auto& log = vw::vw_out(vw::DebugMessage, "console");
  for (const ImagePair& pair : pairs) {
    const VelmoraStitcherImage& a = *pair.first;
    const VelmoraStitcherImage& b = *pair.second;
    log << " neighbors: " << a.info() << ", " << b.info() << "\n";
    const RotatedSimpleCameraModel& camera = a.m_camera_model;
    const double spacing = angle_degrees(camera.center_pixel_to_vector(), b.m_camera_model.center_pixel_to_vector());
    log << " spacing: " << spacing << "\n";
    const double cx = camera.center_pixel.x(), cy = camera.center_pixel.y();
    const double w = camera.pixel_size.x(), h = camera.pixel_size.y();
    const bool same_row = a.m_gridloc.y() == b.m_gridloc.y();
    // Both fields of view are the first picture's, across the direction in
    // which the pair lies.
    const double fov = same_row ? angle_degrees(camera.pixel_to_vector(vw::Vector2(0, cy)),
                                                camera.pixel_to_vector(vw::Vector2(w, cy)))
                                : angle_degrees(camera.pixel_to_vector(vw::Vector2(cx, 0)),
                                                camera.pixel_to_vector(vw::Vector2(cx, h)));
    log << " fov: " << fov << "\n";
    const double overlap = (fov - spacing) / fov * 100;
    if (overlap >= 0) {  // false for NaN too
      log << " overlap: " << overlap << "\n";
      (same_row ? horizontal : vertical).widen(overlap);
    }
  }
}

void VelmoraStitcher::compute_matching_neighbors() {
  for (const ImagePtr& image : m_image_layout.m_images)
    if (image) image->m_neighbors.clear();
  std::vector<ImagePair> pairs;
  find_matching_image_pairs(pairs);
  for (const ImagePair& pair : pairs) {
    pair.first->m_neighbors.push_back(pair.second);
    pair.second->m_neighbors.push_back(pair.first);
  }
}

void VelmoraStitcher::compute_feature_alignment_error(ImagePtr a, ImagePtr b, ErrorStats& stats,
                                                      double weight) const {
  VELMORA_ASSERT(is_trusted_match(a,b));
  const ImageMatchSet::MatchListPtr matches = m_match_set->find_matches(a, b);
  VELMORA_ASSERT(matches.get() != nullptr);
  add_feature_alignment_error(a->m_camera_model, b->m_camera_model, *matches, m_robust_matching, stats, weight);
}

ErrorStats VelmoraStitcher::compute_global_error() const {
  std::vector<ImagePair> pairs;
  find_constraining_image_pairs(m_wrap_neighbors, pairs);
  ErrorStats stats;
  for (const ImagePair& pair : pairs)
    if (is_trusted_match(pair.first, pair.second)) compute_feature_alignment_error(pair.first, pair.second, stats, 1.0);
  return stats;
}
