// Joint vignetting/response/exposure model of the experimental estimator.
#include "velmora-common/VignetteEstimatorModel.h"

#include <cmath>

#include "common/NelderMeadMinimizer.h"
#include "velmora-common/VignetteEstimatorText.h"

namespace VEC {

// Evaluates V(r) as a polynomial in r squared, so V(0) is 1 for any coefficients. With the
// starting set (-0.75, 1.0, -0.46) and r = 1 it gives 1 - 0.75 + 1 - 0.46 = 0.79.
double vignetting_factor(const std::array<double, 3>& abc, double r) {
  const double r2 = r * r;
  return ((abc[0] * r2 + 1) + abc[1] * r2 * r2) + abc[2] * r2 * r2 * r2;
}

// Each entry of data.which is a point index that must lie below num_points; otherwise the count
// loop's at() throws std::out_of_range. A negative num_points is treated as zero.
vignetteModel::vignetteModel(PEMoR response, vignetteData& data_) : emor(std::move(response)), data(data_) {
  log() << "[VEC]\t[VM]\t[Con]\n";
  std::size_t entries = 0;
  for (const auto& list : data.which) entries += list.size();
  // lambda is one hundred times the total entry count over all pictures, so lists of 3 and 5
  // entries give 800.
  lambda = 100.0 * double(entries);
  log() << "[VEC]\t[VM]\t[Con] Lambda: " << lambda << "\n";
  // There is one count and one radiance per sample point, and every radiance starts at zero.
  point_count.assign(std::size_t(std::max(data.num_points, 0)), 0);
  radiance.assign(point_count.size(), vw::Vector3(0, 0, 0));
  for (const auto& list : data.which)
    for (int p : list) ++point_count.at(std::size_t(p));
}

// Gives one factor per entry, shaped like data.radius, always from the model's own coefficients
// and never from a trial set. It is const but still rebuilds the radius powers, because data is
// only referenced.
std::vector<std::vector<double>> vignetteModel::getVignetting() const {
  data.find_radii();
  std::vector<std::vector<double>> factors;
  for (const auto& radii : data.radius) {
    factors.emplace_back();
    for (double r : radii) factors.back().push_back(vignetting_factor(coefficients.vignetting, r));
  }
  return factors;
}

// Rebuilds linear_values from scratch: one list per picture, in the order of data.values. Each
// channel goes through the inverse response, so setCoeffs must have filled the curve first.
void vignetteModel::pixelsToLinear() {
  data.linear_values.clear();
  for (const auto& picture : data.values) {
    std::vector<vw::Vector3> linear;
    for (const vw::Vector3& value : picture) {
      vw::Vector3 e;
      for (int k = 0; k < 3; ++k) {
        const double v = emor.inverse(value[k]);
        // A result outside (0, 1) goes to the nearer bound; a NaN also ends up as 1.
        e[k] = v > 0 && v < 1 ? v : (v <= 0 ? 0.0 : 1.0);
      }
      linear.push_back(e);
    }
    data.linear_values.push_back(std::move(linear));
  }
}

// Sums the squared difference between each observed channel value and f(V * e_i * L) over every
// entry and channel. Trial response and exposures come from c, radiance from the model; c needs an
// exposure for every picture or at() throws.
double vignetteModel::evaluate(VECoefficients c) const {
  // The trial vignetting terms of c do not enter: the factors are the model's own.
  const std::vector<std::vector<double>> factors = getVignetting();
  // Works on a copy, so the model's own curve is unchanged and the method can stay const.
  PEMoR curve = emor;
  curve.setCoeffs(c);
  double score = 0;
  for (std::size_t i = 0; i < data.which.size(); ++i)
    for (std::size_t j = 0; j < data.which[i].size(); ++j)
      for (int k = 0; k < 3; ++k) {
        const double predicted =
            curve.forward(factors[i][j] * c.exposures.at(i) * radiance[std::size_t(data.which[i][j])][k]);
        const double difference = predicted - data.values[i][j][k];
        score += difference * difference;
      }
  return score;
}

// The function the minimiser calls. The flat vector may hold at most num_images exposures, because
// convert_from writes them with at().
double vignetteModel::operator()(const vw::math::Vector<double>& flat) const {
  VECoefficients c(data.num_images);
  // Parts of the flat vector beyond its length keep the starting values.
  c.convert_from(flat);
  return evaluate(c);
}

// Each linearised value divided by its vignetting and exposure is one estimate of its point's
// radiance, and the estimates of a point are averaged. Two estimates of 0.4 and 0.6 give 0.5. The
// return value is the score of the model's coefficients with the new radiance.
double vignetteModel::linearRadianceEstimation() {
  vignetting_values = getVignetting();
  // The curve must hold the current response before pixelsToLinear inverts through it.
  emor.setCoeffs(coefficients);
  pixelsToLinear();
  for (vw::Vector3& l : radiance) l = vw::Vector3(0, 0, 0);
  for (std::size_t i = 0; i < data.linear_values.size(); ++i)
    for (std::size_t j = 0; j < data.linear_values[i].size(); ++j) {
      vw::Vector3& linear = data.linear_values[i][j];
      // After this, linear_values hold the per-entry radiance estimates rather than the raw
      // linearised values, and stringify prints these.
      linear /= vignetting_values[i][j] * coefficients.exposures.at(i);
      radiance[std::size_t(data.which[i][j])] += linear;
    }
  // A point that no entry refers to gets zero radiance instead of a division by zero.
  for (std::size_t p = 0; p < radiance.size(); ++p) {
    if (point_count[p] != 0)
      radiance[p] /= double(point_count[p]);
    else
      radiance[p] = vw::Vector3(0, 0, 0);
  }
  std::ostream& out = log() << "[VEC]\t[LEST]\t Radiance: ";
  for (const vw::Vector3& l : radiance) out << l << "\t\t\t";
  out << "\n";
  return evaluate(coefficients);
}

// Keeps the closed-form radiance only if its score is strictly below the score c had with the
// earlier radiance.
void vignetteModel::estimateRadiance(VECoefficients c) {
  const double previous = evaluate(c);
  const std::vector<vw::Vector3> saved = radiance;
  const double linear = linearRadianceEstimation();
  log() << "Linear Score: " << linear << "\n";
  // On a tie or a worse score, the earlier radiance is restored and refined one point and one
  // channel at a time.
  if (previous > linear) return;

  // vignetting_values was already set by linearRadianceEstimation; it is refreshed here from the
  // same coefficients.
  radiance = saved;
  vignetting_values = getVignetting();
  for (std::size_t p = 0; p < radiance.size(); ++p) {
    for (int k = 0; k < 3; ++k) {
      evaluateRadiance objective;
      // The curve referenced here already holds the model's response coefficients, set in
      // linearRadianceEstimation. The objective gathers every observation of point p in channel k.
      objective.model = &emor;
      for (std::size_t i = 0; i < data.which.size(); ++i)
        for (std::size_t j = 0; j < data.which[i].size(); ++j)
          if (std::size_t(data.which[i][j]) == p) {
            objective.values.push_back(data.values[i][j][k]);
            objective.vignetting_values.push_back(vignetting_values[i][j]);
            objective.exposures.push_back(coefficients.exposures.at(i));
          }
      vw::math::Vector<double> x(1), scales(1);
      x[0] = radiance[p][k];
      scales[0] = 0.001;
      // The search starts from the earlier radiance with a step scale of 0.001.
      NelderMeadMinimizer().minimize(x, scales, 0.0001, objective, 2000);
      radiance[p][k] = x[0];
    }
    log() << "[VEC]\t[ESTRAD]\t Radiance: " << radiance[p] << "\n";
  }
}

// Sums the squared error of one point and channel over all its observations. With no observations
// the score is 0 for any x.
double evaluateRadiance::operator()(const vw::math::Vector<double>& x) const {
  double score = 0;
  for (std::size_t n = 0; n < values.size(); ++n) {
    const double difference = model->forward(exposures[n] * vignetting_values[n] * x[0]) - values[n];
    score += difference * difference;
  }
  return score;
}

// Alternates a radiance update with a minimisation of all coefficients. It stops when the score
// stops strictly improving or after 1000 rounds. Scores 5, 3, 3 update twice and then return the
// current set. A rise returns the set from before the round.
VECoefficients vignetteModel::determineCoefficients(VECoefficients c) {
  coefficients = c;
  double best = 1e9;
  for (int i = 0;;) {
    const VECoefficients previous = c;
    NelderMeadMinimizer minimizer;
    // There are 3 vignetting terms, 5 response weights and one exposure per picture, each with
    // step scale 1e-5.
    vw::math::Vector<double> scales(8 + std::size_t(data.num_images));
    for (double& s : scales) s = 0.00001;
    estimateRadiance(c);
    // The argument is ignored by convert_to.
    vw::math::Vector<double> x = c.convert_to(1);
    minimizer.minimize(x, scales, 0.001, *this, 2000);
    const double value = (*this)(x);
    log() << "[VEC]\t[DET]\t Loop " << i << " " << value << " " << best << "\t " << x << "\n";
    c.convert_from(x);
    const double score = evaluate(c);
    log() << "[VEC]\t[DET]\t Loop " << i << " " << score << " " << best << "\t " << x << "\n";
    // A score equal to the best neither updates the model's coefficients nor restores the previous
    // set.
    if (best > score) {
      coefficients.convert_from(x);
      log() << coefficients.stringify("[VEC]\t[DET]\t[K]\t ");
    }
    // The model and the caller both go back to the set the round started from.
    if (score > best) {
      coefficients = previous;
      return previous;
    }
    ++i;
    // On the first round best is 1e9, so almost any score continues the loop.
    if (!(best > score && i < 1000)) return c;
    best = score;
  }
}

// Works on copies of the pictures and returns them corrected. The model's coefficients and curve
// are left set to c, with the stored exposures normalised.
std::vector<vw::ImageView<vw::PixelRGB<float>>> vignetteModel::correctImages(VECoefficients c,
                                                                            std::vector<Image> pictures) {
  coefficients = c;
  emor.setCoeffs(c);
  double product = 1;
  for (double e : c.exposures) product *= e;
  // Geometric mean of the exposures: 2 and 8 give a product of 16 and a mean of 4.
  const double mean = std::pow(product, 1.0 / double(c.exposures.size()));
  // Kept as the estimator has it: the stored exposures are divided by their
  // geometric mean, the pixels by the exposures passed in.
  for (double& e : coefficients.exposures) e /= mean;

  std::vector<vw::ImageView<vw::PixelRGB<float>>> corrected;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const Image& picture = pictures[i];
    vw::ImageView<vw::PixelRGB<float>> out = picture.picture.copy();
    const int w = picture.width, h = picture.height;
    // The radius is measured from the centre in units of half the diagonal. For 640 x 480, half is
    // 400 and the corner (0, 0) has dx = -0.8, dy = -0.6, so r = 1.
    const float half = 0.5f * float(std::sqrt(double(w * w + h * h)));
    const double exposure = c.exposures.at(i);
    for (int y = 0; y < out.rows(); ++y)
      for (int x = 0; x < out.cols(); ++x) {
        // The centre comes from the recorded width and height, not from the view's own size.
        const float dx = float(x - 0.5 * w) / half, dy = float(y - 0.5 * h) / half;
        const float r = std::sqrt(dx * dx + dy * dy);
        const float v = float(vignetting_factor(c.vignetting, r));
        vw::PixelRGB<float>& pixel = out(x, y);
        for (int k = 0; k < 3; ++k) pixel[k] = float(pixel[k] / exposure) / v;
      }
    corrected.push_back(out);
  }
  return corrected;
}

// The values are printed scaled by 255. linear_values must already exist for every entry
// (pixelsToLinear or linearRadianceEstimation), or at() throws.
std::string vignetteModel::stringify(const std::string& p) const {
  std::string text = p + "VIGNETTE MODEL PRINTOUT\n" + p + "Images:\n";
  for (const std::string& name : data.names) text += p + name + "\n";
  text += p + "\n" + p + "Points (which\\radius\\values\\linear values)\n" + "\n";
  for (std::size_t i = 0; i < data.which.size(); ++i)
    for (std::size_t j = 0; j < data.which[i].size(); ++j) {
      text += std::to_string(data.which[i][j]) + "\t\\\t" + g17(data.radius[i][j]) + "\t\\\t";
      for (int k = 0; k < 3; ++k) text += (k ? "\t" : "") + g17(data.values[i][j][k] * 255);
      text += "\t\\\t";
      // These are the per-entry radiance estimates once linearRadianceEstimation has run.
      for (int k = 0; k < 3; ++k) text += (k ? "\t" : "") + g17(data.linear_values.at(i).at(j)[k] * 255);
      text += "\n";
    }
  text += p + "\n" + p + "Point Count: ";
  for (int count : point_count) text += std::to_string(count) + "\t";
  return text + "\n" + p + "\n";
}

}  // namespace VEC
