// Data of the experimental vignetting/response/exposure estimator: the camera
// response built from an EMoR-style basis (mean curve f0 and basis curves h(1)
// to h(5) sampled at common irradiances), the set of estimated coefficients
// with its flat form for the Nelder-Mead minimiser, and the per-picture
// sample data.
#pragma once

#include <vw/Math/Vector.h>

#include <array>
#include <string>
#include <vector>

namespace VEC {

class VECoefficients;

// The response curve f = f0 + c1 h(1) + ... + c5 h(5).
class PEMoR {
 public:
  // Reads folder + "emor.txt" and folder + "pemor.txt" (plain concatenation).
  // A missing file, a token that is not a number or fewer than two samples
  // in any list is an error naming the file.
  explicit PEMoR(std::string folder);

  void load_emor(std::string folder);
  void load_pemor(std::string folder);
  void setCoeffs(VECoefficients k);
  // The first index whose sample is at or above v, at most size - 2.
  int closest_match_in_x(double v) const;
  int closest_match_in_rc(double v) const;
  // f(E), extended linearly from the segment [i, i + 1] with i as above.
  double forward(double irradiance) const;
  // The inverse of f for a pixel value, the same way.
  double inverse(double value) const;

  std::string folder;
  std::array<double, 5> coeffs{};
  std::vector<double> rc;
  std::vector<double> x;
  std::vector<double> f0;
  std::array<std::vector<double>, 5> h;
  std::vector<double> pemor_values;
};

// Vignetting (a, b, c) of V(r) = 1 + a r^2 + b r^4 + c r^6, the response
// weights c1..c5 and one exposure per picture.
class VECoefficients {
 public:
  VECoefficients() = default;
  // The starting set for n pictures.
  explicit VECoefficients(int n);

  // The flat vector: a, b, c, c1..c5, then the exposures. The argument is unused.
  vw::math::Vector<double> convert_to(int unused) const;
  // Overwrites this set from a flat vector (parts beyond it keep their
  // values); also returns a set made of the vector alone.
  VECoefficients convert_from(const vw::math::Vector<double>& flat);
  std::string stringify(const std::string& prefix) const;

  std::array<double, 3> vignetting{};
  std::array<double, 5> response{};
  std::vector<double> exposures;
};

// Sample points seen in several pictures: per picture, per entry.
class vignetteData {
 public:
  vignetteData(int num_points, int num_images);

  void add(std::string name, std::vector<int> which, std::vector<double> radius, std::vector<vw::Vector3> values);
  void find_radii();

  std::vector<std::string> names;
  int num_points = 0;
  int num_images = 0;
  std::vector<std::vector<vw::Vector3>> values;
  std::vector<std::vector<vw::Vector3>> linear_values;
  std::vector<std::vector<int>> which;
  std::vector<std::vector<double>> radius;
  std::vector<std::vector<double>> radius2;
  std::vector<std::vector<double>> radius4;
  std::vector<std::vector<double>> radius6;
};

}  // namespace VEC
