// Levelling of the aligned panorama: one rotation of the whole panorama,
// found by Levenberg-Marquardt over a quaternion (dense numerical Jacobian),
// that puts the picture centres of every grid row at one height and the
// horizon among them; then a half turn about the vertical when the result
// is upside down.
//
// Heights are the y components of world directions; world y points down, so
// in an upright panorama heights grow with the row number and the pan turns
// from world -x toward +z from column to column.
#include "velmora-common/VelmoraStitcher.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Math/LevenbergMarquardt.h>
#include <vw/Math/Quaternion.h>

#include "common/AbortHandler.h"
#include "velmora-common/ErrorStats.h"
#include "velmora-common/SparseJacobian.h"

namespace {

// Euclidean norm without overflow: m * sqrt(sum (q_i / m)^2), m = max |q_i|.
double safe_norm(const vw::math::Vector<double>& q) {
  double m = 0;
  for (std::size_t i = 0; i < q.size(); ++i) m = std::max(m, std::abs(q[i]));
  if (m == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < q.size(); ++i) sum += (q[i] / m) * (q[i] / m);
  return m * std::sqrt(sum);
}

vw::Matrix3x3 rotation_of_quaternion(const vw::math::Vector<double>& q) {
  const double n = safe_norm(q);
  return vw::math::Quaternion<double>(q[0] / n, q[1] / n, q[2] / n, q[3] / n).rotation_matrix();
}

vw::Vector3 center_direction(const VelmoraStitcher::ImagePtr& image) {
  VELMORA_ASSERT(image.get() != nullptr);
  return image->m_camera_model.center_pixel_to_vector();
}

}  // namespace

// The levelling residuals of a quaternion: |q| - 1 (which pins the scale the
// rotation ignores), then the stitcher's level residuals for q / |q|.
class LevelVelmoraError {
 public:
  explicit LevelVelmoraError(const VelmoraStitcher* stitcher) : m_stitcher(stitcher) {}

  void eval(ErrorStats& stats, const vw::math::Vector<double>& params) const {
    VELMORA_ASSERT(params.size() == 4);
    const double norm = safe_norm(params);
    stats.add(norm - 1);
    m_stitcher->compute_level_error(stats, rotation_of_quaternion(params));
  }

 private:
  const VelmoraStitcher* m_stitcher;
};

void VelmoraStitcher::level_panorama(vw::ProgressCallback const& progress) {
  vw::vw_out(vw::DebugMessage, "console") << "Leveling panorama\n";
  vw::vw_out(vw::DebugMessage, "console") << "  Before leveling:\n";
  if (m_image_layout.m_size.x() == 1 && m_image_layout.m_size.y() == 1) {
    vw::vw_out(vw::DebugMessage, "console") << "1x1 panorama, skipping level step\n";
    progress.report_progress(1);
    return;
  }

  const LevelVelmoraError error(this);
  const LevenbergMarquardtErrorAdapter<LevelVelmoraError> adapter(error);
  vw::math::Vector<double> seed(4);
  seed[0] = 1;
  const vw::math::Vector<double> observation(adapter(seed).size());
  int status = 0;
  const vw::math::Vector<double> q =
      vw::math::levenberg_marquardt(adapter, seed, observation, status, 1e-16, 1e-8, 100);
  vw::vw_out(vw::DebugMessage, "console") << "Panorama leveled with params " << q << "\n";

  // A degenerate result would turn every picture into garbage; the panorama
  // is better left as it was.
  if (!q.allFinite() || safe_norm(q) == 0) {
    vw::vw_out(vw::WarningMessage, "console") << "Leveling gave no usable rotation; panorama left as it was\n";
    progress.report_progress(1);
    return;
  }
  rotate_panorama(rotation_of_quaternion(q));
  vw::vw_out(vw::DebugMessage, "console") << "  After leveling:\n";

  if (is_upside_down()) {
    vw::vw_out(vw::DebugMessage, "console") << "Upside-down, flipping\n";
    vw::Matrix3x3 half_turn = vw::Matrix3x3::Identity();
    half_turn(0, 0) = half_turn(1, 1) = -1;
    rotate_panorama(half_turn);
    vw::vw_out(vw::DebugMessage, "console") << "  After flipping:\n";
  }
  // The last stage of the alignment: its end is the end of the align step.
  progress.report_progress(1);
}

void VelmoraStitcher::compute_level_error(ErrorStats& stats, vw::Matrix3x3 const& r) const {
  const int columns = m_image_layout.m_size.x(), rows = m_image_layout.m_size.y();
  VELMORA_ASSERT(columns && rows);
  auto direction = [&](int c, int row) -> vw::Vector3 {
    return r * center_direction(m_image_layout.grid_image(c, row));
  };

  if (columns == 1) {
    // Upright column, its two ends symmetric about the horizon plane.
    const vw::Vector3 top = direction(0, 0), bottom = direction(0, rows - 1);
    stats.add(top.x() - bottom.x(), 1);
    stats.add(top.z() - bottom.z(), 1);
    stats.add(top.y() + bottom.y(), 1);
    return;
  }

  double lo = 1000, hi = -1000;
  std::vector<double> heights(static_cast<std::size_t>(columns));
  for (int row = 0; row < rows; ++row) {
    double sum = 0;
    for (int c = 0; c < columns; ++c) {
      const double h = direction(c, row).y();
      heights[std::size_t(c)] = h;
      sum += h;
      lo = std::min(lo, h);
      hi = std::max(hi, h);
    }
    const double mean = sum / columns;
    for (int c = 0; c < columns; ++c) stats.add(heights[std::size_t(c)] - mean, 1);
  }
  // Zero when the centres straddle the horizon plane; otherwise the height
  // of the centre nearest to it.
  stats.add(std::max(0.0, std::max(lo, -hi)), 0.01 * columns * rows);
}

bool VelmoraStitcher::is_upside_down() const {
  const int columns = m_image_layout.m_size.x(), rows = m_image_layout.m_size.y();
  VELMORA_ASSERT(columns > 0 && rows > 0);
  double n = 0, sum_r = 0, sum_y = 0, sum_ry = 0, sum_rr = 0, sum_cross = 0;
  for (int row = 0; row < rows; ++row) {
    for (int c = 0; c < columns; ++c) {
      const vw::Vector3 v = center_direction(m_image_layout.grid_image(c, row));
      n += 1;
      sum_r += row;
      sum_y += v.y();
      sum_ry += row * v.y();
      sum_rr += double(row) * row;
      if (c > 0) {
        // y component of p x v: the turn about the vertical from the
        // picture on the left.
        const vw::Vector3 p = center_direction(m_image_layout.grid_image(c - 1, row));
        sum_cross += p.z() * v.x() - p.x() * v.z();
      }
    }
  }
  const double denominator = n * sum_rr - sum_r * sum_r;
  const double vy_slope = denominator != 0 ? (n * sum_ry - sum_r * sum_y) / denominator : 0.0;
  const double vx_slope = columns > 1 ? sum_cross / (columns - 1) / rows : 0.0;
  vw::vw_out(vw::DebugMessage, "console") << "is_upside_down: vx_slope=" << vx_slope << " vy_slope=" << vy_slope
                                          << "\n";
  return vx_slope + vy_slope < 0;
}

void VelmoraStitcher::rotate_panorama(vw::Matrix3x3 const& m) {
  for (const ImagePtr& image : m_image_layout.m_images) {
    const vw::Matrix3x3 turned = m * image->m_camera_model.rotation;
    image->m_camera_model.rotation = turned;
  }
}
