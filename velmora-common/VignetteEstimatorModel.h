// Joint model of the experimental estimator: every observed pixel value of a
// sample point is predicted as f(V(r) * e_i * L), with f the response curve,
// V(r) = 1 + a r^2 + b r^4 + c r^6 the vignetting, e_i the picture's exposure
// and L the point's linear radiance. The fit alternates a radiance estimate
// (closed form, or Nelder-Mead per point and channel) with a Nelder-Mead fit
// of all coefficients, for as long as the score improves.
#pragma once

#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

#include <string>
#include <vector>

#include "velmora-common/VignetteEstimatorCamera.h"
#include "velmora-common/VignetteEstimatorResponse.h"

namespace VEC {

// V(r) evaluated as ((a r^2 + 1) + b r^4) + c r^6.
double vignetting_factor(const std::array<double, 3>& abc, double r);

class vignetteModel {
 public:
  // Keeps its own copy of the response model; data must outlive the model.
  vignetteModel(PEMoR response, vignetteData& data);

  std::vector<std::vector<double>> getVignetting() const;
  void pixelsToLinear();
  // The score of c; the vignetting comes from the model's own coefficients.
  double evaluate(VECoefficients c) const;
  double operator()(const vw::math::Vector<double>& flat) const;
  double linearRadianceEstimation();
  void estimateRadiance(VECoefficients c);
  VECoefficients determineCoefficients(VECoefficients c);
  std::vector<vw::ImageView<vw::PixelRGB<float>>> correctImages(VECoefficients c, std::vector<Image> pictures);
  std::string stringify(const std::string& prefix) const;

  PEMoR emor;
  vignetteData& data;
  std::vector<int> point_count;
  double lambda = 0;
  std::vector<vw::Vector3> radiance;
  std::vector<std::vector<double>> vignetting_values;
  VECoefficients coefficients;
};

// The score of one point in one channel at a trial radiance x[0].
struct evaluateRadiance {
  std::vector<double> exposures;
  std::vector<double> vignetting_values;
  std::vector<double> values;
  const PEMoR* model = nullptr;

  double operator()(const vw::math::Vector<double>& x) const;
};

}  // namespace VEC
