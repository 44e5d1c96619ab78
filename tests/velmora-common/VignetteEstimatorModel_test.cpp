// Tests of the estimator's joint vignetting/response/exposure model and fit.
#include "velmora-common/VignetteEstimatorModel.h"

#include <gtest/gtest.h>

#include <iostream>

#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/velmora-common/support/EstimatorScene.h"
#include "velmora-common/VignetteEstimator.h"

namespace {

// A rendered shoot of three pictures with its sample data and basis.
class VECModelTest : public ::testing::Test {
 protected:
  // Writes the response basis, renders the default three-picture shoot, builds a cylindrical
  // camera at scale 1 and collects sample data from the points chosen on it.
  void SetUp() override {
    velmora_test::write_estimator_basis(folder());
    m_pictures = velmora_test::render_estimator_shoot(m_shoot, folder());
    const VEC::cylCam camera = VEC::makecylCam(m_pictures, 1.0);
    m_data = std::make_unique<VEC::vignetteData>(
        VEC::makeVignetteData(m_pictures, camera, makeSamplePoints(m_pictures, 60, camera)));
  }
  std::string folder() const { return m_temp.path() + "/"; }
  // With default coefficients the response coefficients are zero, so after setCoeffs the curve
  // equals f0 (see the response tests).
  VEC::PEMoR response() const {
    VEC::PEMoR emor(folder());
    emor.setCoeffs(VEC::VECoefficients(3));
    return emor;
  }

  LogCapture m_log;
  velmora_test::TempDir m_temp;
  velmora_test::EstimatorShoot m_shoot;
  std::vector<VEC::Image> m_pictures;
  std::unique_ptr<VEC::vignetteData> m_data;
};

}  // namespace

TEST(VECModelFormulaTest, VignettingFactor) {
  EXPECT_EQ(VEC::vignetting_factor({0, 0, 0}, 0.7), 1);
  // At r = 1 the factor is 1 plus the sum of the coefficients: 1 - 0.75 + 1 - 0.46 = 0.79. At r =
  // 0 it is 1 whatever the coefficients.
  EXPECT_NEAR(VEC::vignetting_factor({-0.75, 1.0, -0.46}, 1), 0.79, 1e-15);
  EXPECT_EQ(VEC::vignetting_factor({-0.75, 1.0, -0.46}, 0), 1);
}

TEST_F(VECModelTest, ScoreIgnoresTheTrialVignettingAndKeepsTheModel) {
  ASSERT_GT(m_data->which[0].size(), 5u);
  VEC::vignetteModel model(response(), *m_data);
  model.coefficients = VEC::VECoefficients(3);
  // Run once to fill the radiance estimates before evaluate is called.
  model.linearRadianceEstimation();
  VEC::VECoefficients trial(3);
  const double score = model.evaluate(trial);
  trial.vignetting = {0.5, 0.5, 0.5};
  // Changing the trial vignetting leaves the score unchanged, while changing an exposure moves it.
  // evaluate leaves the model's own coefficients as they were.
  EXPECT_EQ(model.evaluate(trial), score);
  trial.exposures[1] = 0.5;
  EXPECT_NE(model.evaluate(trial), score);
  EXPECT_EQ(model.coefficients.exposures[1], 1.0);
  EXPECT_NE(m_log.text().find("[VEC]\t[VM]\t[Con] Lambda: "), std::string::npos);
}

TEST_F(VECModelTest, LinearValuesAreClampedAndUnseenPointsHaveNoRadiance) {
  // The data holds 3 points seen in 1 picture. The first picture sees point 0 twice and point 1
  // once, and never sees point 2.
  VEC::vignetteData data(3, 1);
  // A black value, a mid value and one above the curve's top.
  data.add("p", {0, 0, 1}, {0.0, 0.5, 0.5},
           {vw::Vector3(0, 0, 0), vw::Vector3(velmora_test::basis_f0(0.5), 0.5, 0.5), vw::Vector3(2, 2, 2)});
  VEC::vignetteModel model(response(), data);
  model.coefficients = VEC::VECoefficients(1);
  model.coefficients.vignetting = {0, 0, 0};
  model.linearRadianceEstimation();
  // Point counts follow the indices: point 0 twice, point 1 once, point 2 never. Point 2 therefore
  // keeps a zero radiance.
  EXPECT_EQ(model.point_count, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(data.linear_values[0][0], vw::Vector3(0, 0, 0));
  EXPECT_EQ(data.linear_values[0][2], vw::Vector3(1, 1, 1));
  EXPECT_NEAR(data.linear_values[0][1][0], 0.5, 1e-6);
  EXPECT_EQ(model.radiance[2], vw::Vector3(0, 0, 0));
  // The radiance of point 0 is the mean of its linear values 0 and 0.5, which is 0.25, with no
  // vignetting and exposure 1.
  EXPECT_NEAR(model.radiance[0][0], 0.25, 1e-6);

  // Values and linear values are written times 255.
  const std::string text = model.stringify("> ");
  // The row reads point 1, radius 0.5, value (2, 2, 2) * 255 = 510, and the linear value clamped
  // to 1 * 255.
  EXPECT_NE(text.find("\n1\t\\\t0.5\t\\\t510\t510\t510\t\\\t255\t255\t255\n"), std::string::npos) << text;
  EXPECT_NE(text.find("> Point Count: 2\t1\t0\t\n> \n"), std::string::npos) << text;
}

TEST_F(VECModelTest, JointFitLowersTheScore) {
  VEC::vignetteModel model(response(), *m_data);
  const VEC::VECoefficients start(3);
  model.coefficients = start;
  const double before = model.linearRadianceEstimation();
  const VEC::VECoefficients fitted = model.determineCoefficients(start);
  const double after = model.evaluate(model.coefficients);
  EXPECT_LT(after, before);
  EXPECT_EQ(fitted.exposures.size(), 3u);

  const std::string log = m_log.text();
  int loops = 0;
  // Counts the "Loop" log lines. The summary and the upper bound take two such lines per
  // iteration.
  for (std::size_t at = log.find("[VEC]\t[DET]\t Loop "); at != std::string::npos;
       at = log.find("[VEC]\t[DET]\t Loop ", at + 1))
    ++loops;
  std::cout << "joint fit score: " << before << " -> " << after << " in " << loops / 2 << " loops\n";
  EXPECT_GE(loops, 2);
  EXPECT_LE(loops, 2 * 1000);
  EXPECT_NE(log.find("[VEC]\t[DET]\t[K]\t \n"), std::string::npos);
}

TEST_F(VECModelTest, CorrectionRemovesExposureAndVignetting) {
  VEC::vignetteModel model(response(), *m_data);
  VEC::VECoefficients neutral(3);
  neutral.vignetting = {0, 0, 0};
  // With zero vignetting and unit exposures, every corrected pixel must equal the input pixel.
  const auto copies = model.correctImages(neutral, m_pictures);
  ASSERT_EQ(copies.size(), 3u);
  for (std::size_t i = 0; i < copies.size(); ++i)
    for (int y = 0; y < m_shoot.height; ++y)
      for (int x = 0; x < m_shoot.width; ++x)
        for (int k = 0; k < 3; ++k) ASSERT_EQ(copies[i](x, y)[k], m_pictures[i].picture(x, y)[k]);

  // With the true terms (on a linear curve the values are f0 of the
  // radiance), the centre pixel of each picture is divided by its exposure
  // and the stored exposures by their geometric mean.
  VEC::VECoefficients truth(3);
  truth.vignetting = m_shoot.vignetting;
  truth.exposures = m_shoot.exposures;
  const auto corrected = model.correctImages(truth, m_pictures);
  const int cx = m_shoot.width / 2, cy = m_shoot.height / 2;
  for (std::size_t i = 0; i < corrected.size(); ++i)
    EXPECT_FLOAT_EQ(corrected[i](cx, cy)[1], float(m_pictures[i].picture(cx, cy)[1] / m_shoot.exposures[i]));
  // After correction the stored exposures are normalised so that their product is 1.
  EXPECT_NEAR(model.coefficients.exposures[0] * model.coefficients.exposures[1] * model.coefficients.exposures[2], 1,
              1e-12);
  EXPECT_EQ(m_pictures[1].picture(0, 0)[0], copies[1](0, 0)[0]);  // the inputs are not changed
}
