// Response basis, coefficient set and sample data of the experimental estimator.
#include "velmora-common/VignetteEstimatorResponse.h"

#include <fstream>
#include <stdexcept>

#include "velmora-common/VignetteEstimatorText.h"

namespace VEC {

namespace {

// Fails at once, naming the file, when it cannot be opened. The stream is returned by move.
std::ifstream open_basis(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot read the response basis");
  return in;
}

// Scans upward for the first sample at or above v, but stops at size - 2 so that i + 1 is always a
// valid segment end. For samples {0, 0.5, 1}, v = 0.3 gives 1 and v = 2 gives 1. A list needs at
// least two samples.
int first_at_or_above(const std::vector<double>& samples, double v) {
  const int last = int(samples.size()) - 2;
  int i = 0;
  while (i < last && !(samples[i] >= v)) ++i;
  return i;
}

// Linear through the segment [i, i + 1] of (from -> to).
double through_segment(const std::vector<double>& from, const std::vector<double>& to, int i, double v) {
  // Equal ends would divide by zero, so the start value is taken instead.
  if (from[i + 1] == from[i]) return to[i];
  return to[i] + (v - from[i]) / (from[i + 1] - from[i]) * (to[i + 1] - to[i]);
}

}  // namespace

// rc stays empty until setCoeffs, so forward and inverse need setCoeffs first. Only the emor lists
// are checked here; pemor_values may be empty.
PEMoR::PEMoR(std::string folder_) : folder(std::move(folder_)) {
  load_emor(folder);
  load_pemor(folder);
  const std::string path = folder + "emor.txt";
  // Every h list must match x, because setCoeffs takes rc's length from h[0] and forward indexes x
  // and rc together.
  bool usable = x.size() >= 2 && f0.size() == x.size();
  for (const auto& curve : h) usable = usable && curve.size() == x.size();
  if (!usable)
    throw std::runtime_error(path + ": the sections E, f0 and h(1)= to h(5)= need the same number of samples, "
                                    "at least two");
}

// Numbers before any section keyword go to x. A repeated keyword appends to the same list again.
void PEMoR::load_emor(std::string folder_) {
  const std::string path = folder_ + "emor.txt";
  std::ifstream in = open_basis(path);
  static const char* const sections[7] = {"E", "f0", "h(1)=", "h(2)=", "h(3)=", "h(4)=", "h(5)="};
  std::vector<double>* lists[7] = {&x, &f0, &h[0], &h[1], &h[2], &h[3], &h[4]};
  std::vector<double>* current = &x;
  std::string token;
  while (in >> token) {
    // The basis curves from h(6)= onward are never read.
    if (token == "h(6)=") break;
    bool keyword = false;
    for (int s = 0; s < 7; ++s)
      if (token == sections[s]) {
        current = lists[s];
        keyword = true;
      }
    // One-character tokens are skipped: lone equals signs (and single digits) of the layout.
    if (!keyword && token.size() >= 2) current->push_back(parse_token<double>(token, path));
  }
}

// The first token is skipped. Each value loses its trailing separator characters: one normally,
// two on every fifth value, three on every twenty-fifth. After every fifth value one more token is
// dropped.
void PEMoR::load_pemor(std::string folder_) {
  const std::string path = folder_ + "pemor.txt";
  std::ifstream in = open_basis(path);
  std::string token;
  // An empty file leaves pemor_values empty.
  if (!(in >> token)) return;
  for (int n = 1; in >> token; ++n) {
    // n = 5 gives a cut of 2, n = 25 a cut of 3.
    std::size_t cut = 1 + (n % 5 == 0) + (n % 25 == 0);
    if (token.size() <= cut)
      throw std::runtime_error(path + ": value \"" + token + "\" is too short for its separators");
    const double value = parse_token<double>(token.substr(0, token.size() - cut), path);
    pemor_values.push_back(value);
    log() << "[VEC]\t[PMR]\t[LP] Got Value:\t " << value << "\n";
    // The break ends the read when the dropped token cannot be read.
    if (n % 5 == 0 && !(in >> token)) break;
  }
}

// Rebuilds rc as f0 plus the weighted basis curves at each irradiance sample. Zero weights give rc
// = f0.
void PEMoR::setCoeffs(VECoefficients k) {
  coeffs = k.response;
  rc.clear();
  for (std::size_t i = 0; i < h[0].size(); ++i)
    rc.push_back(f0[i] + coeffs[0] * h[0][i] + coeffs[1] * h[1][i] + coeffs[2] * h[2][i] + coeffs[3] * h[3][i] +
                 coeffs[4] * h[4][i]);
}

// Both searches share the same size - 2 cap, so forward and inverse extrapolate from the end
// segments.
int PEMoR::closest_match_in_x(double v) const { return first_at_or_above(x, v); }
int PEMoR::closest_match_in_rc(double v) const { return first_at_or_above(rc, v); }

double PEMoR::forward(double irradiance) const {
  return through_segment(x, rc, closest_match_in_x(irradiance), irradiance);
}

double PEMoR::inverse(double value) const { return through_segment(rc, x, closest_match_in_rc(value), value); }

// Starts with zero response weights, so the curve is f0, and with every exposure at 1.
VECoefficients::VECoefficients(int n) : vignetting{-0.75, 1.0, -0.46}, exposures(std::size_t(n), 1.0) {}

vw::math::Vector<double> VECoefficients::convert_to(int) const {
  vw::math::Vector<double> flat(8 + exposures.size());
  for (int k = 0; k < 3; ++k) flat[k] = vignetting[k];
  for (int k = 0; k < 5; ++k) flat[3 + k] = response[k];
  for (std::size_t k = 0; k < exposures.size(); ++k) flat[8 + k] = exposures[k];
  return flat;
}

// Positions 0 to 2 are vignetting and 3 to 7 response; every further one is an exposure. The
// returned set starts with no exposures and receives one per position from 8 onward.
VECoefficients VECoefficients::convert_from(const vw::math::Vector<double>& flat) {
  VECoefficients alone;
  for (std::size_t k = 0; k < flat.size(); ++k) {
    const double v = flat[k];
    if (k <= 2) {
      vignetting[k] = alone.vignetting[k] = v;
    } else if (k <= 7) {
      response[k - 3] = alone.response[k - 3] = v;
    } else {
      // This set must already hold at least as many exposures as the vector supplies, or at()
      // throws.
      exposures.at(k - 8) = v;
      alone.exposures.push_back(v);
    }
  }
  return alone;
}

std::string VECoefficients::stringify(const std::string& p) const {
  std::string text = p + "\n" + p + "Vignetting:\t " + g17(vignetting[0]) + "\t " + g17(vignetting[1]) + "\t " +
                     g17(vignetting[2]) + "\n" + p + "Response:\t ";
  for (int k = 0; k < 5; ++k) text += (k ? "\t " : "") + g17(response[k]);
  text += "\n " + p + "Exposure:\t ";
  for (double e : exposures) text += g17(e) + "\t ";
  return text;
}

// Only logs the sizes; the lists stay empty until add is called.
vignetteData::vignetteData(int num_points_, int num_images_) : num_points(num_points_), num_images(num_images_) {
  log() << "[VEC]\t[VD]\t[Con] Number of Points: " << num_points << "\n";
  log() << "[VEC]\t[VD]\t[Con] Number of Images: " << num_images << "\n";
}

// The which, radius and values lists of a picture are indexed together elsewhere, so they must
// have the same length.
void vignetteData::add(std::string name, std::vector<int> which_, std::vector<double> radius_,
                       std::vector<vw::Vector3> values_) {
  std::vector<double> r2, r4, r6;
  for (double r : radius_) {
    r2.push_back(r * r);
    r4.push_back(r * r * r * r);
    r6.push_back(r * r * r * r * r * r);
  }
  names.push_back(std::move(name));
  which.push_back(std::move(which_));
  radius.push_back(std::move(radius_));
  values.push_back(std::move(values_));
  radius2.push_back(std::move(r2));
  radius4.push_back(std::move(r4));
  radius6.push_back(std::move(r6));
}

// Recomputes the squared, fourth and sixth powers from radius, replacing the ones add stored.
void vignetteData::find_radii() {
  radius2.assign(radius.size(), {});
  radius4.assign(radius.size(), {});
  radius6.assign(radius.size(), {});
  for (std::size_t i = 0; i < radius.size(); ++i)
    for (double r : radius[i]) {
      radius2[i].push_back(r * r);
      radius4[i].push_back(r * r * r * r);
      radius6[i].push_back(r * r * r * r * r * r);
    }
}

}  // namespace VEC
