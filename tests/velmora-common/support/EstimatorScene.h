// Test helper for the experimental vignetting/response/exposure estimator: a
// small response basis in the published layout, and a row of pictures turned
// about the cylinder's axis that see one smooth scene through a known
// vignetting, response and exposure, with their description "pano.txt".
#pragma once

#include <array>
#include <string>
#include <vector>

#include "velmora-common/VignetteEstimatorCamera.h"

namespace velmora_test {

// Writes folder + "emor.txt" (11 samples, f0 = E^0.8, five small basis
// curves) and folder + "pemor.txt".
void write_estimator_basis(const std::string& folder);

// The mean response f0 of that basis.
double basis_f0(double irradiance);

struct EstimatorShoot {
  int width = 48;
  int height = 32;
  double focal = 40;
  std::vector<double> angles = {-0.45, 0.0, 0.45};  // radians about the axis
  std::vector<double> exposures = {1.0, 0.8, 1.25};
  std::array<double, 3> vignetting = {-0.3, 0.0, 0.0};
};

// The scene's linear radiance in direction (T, Y), the same in every channel
// but scaled per channel.
double scene_radiance(double t, double y, int channel);

// The pictures, rendered in memory and named folder + "pictureN.tif".
std::vector<VEC::Image> render_estimator_shoot(const EstimatorShoot& shoot, const std::string& folder);

// Writes every picture to its name and folder + "pano.txt" listing them.
void write_estimator_shoot(const std::vector<VEC::Image>& pictures, const std::string& folder);

}  // namespace velmora_test
