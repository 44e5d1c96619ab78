#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>
#include <vw/Math/LevenbergMarquardt.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

using vw::Vector;

Vector<double> vec(std::initializer_list<double> values) {
  Vector<double> v(values.size());
  std::size_t i = 0;
  for (double x : values) v[Eigen::Index(i++)] = x;
  return v;
}

// Residuals from a function; records every point it is evaluated at.
class FunctionModel : public vw::math::LeastSquaresModelBase<FunctionModel> {
public:
  using Function = std::function<Vector<double>(const Vector<double>&)>;
  explicit FunctionModel(Function f) : m_f(std::move(f)) {}
  Vector<double> operator()(const Vector<double>& x) const {
    calls.push_back(x);
    return m_f(x);
  }
  mutable std::vector<Vector<double>> calls;

private:
  Function m_f;
};

// A model with its own Jacobian type, as a sparse Jacobian offers it: only the
// two transposed products.
class OwnJacobianModel : public vw::math::LeastSquaresModelBase<OwnJacobianModel> {
public:
  struct Jacobian {
    vw::Matrix<double> dense;
    Vector<double> transpose_times(const Vector<double>& v) const { return dense.transpose() * v; }
    vw::Matrix<double> transpose_times_self() const { return dense.transpose() * dense; }
  };
  Vector<double> operator()(const Vector<double>& x) const {
    return vec({x[0] - 1, 2 * (x[1] + 3), x[0] + x[1] + 2});
  }
  Jacobian jacobian(const Vector<double>&) const {
    ++jacobians;
    Jacobian j{vw::Matrix<double>(3, 2)};
    j.dense << 1, 0, 0, 2, 1, 1;
    return j;
  }
  mutable int jacobians = 0;
};

// Captures the log while a test runs.
class LevenbergMarquardt : public ::testing::Test {
protected:
  void SetUp() override { vw::set_output_stream(m_log); }
  void TearDown() override { vw::set_output_stream(std::cout); }
  std::string log() const { return m_log.str(); }

private:
  std::ostringstream m_log;
};

TEST_F(LevenbergMarquardt, ReachesEachStatus) {
  // Consistent linear system: the error reaches zero (absolute tolerance).
  const FunctionModel exact([](const Vector<double>& x) {
    return vec({x[0] + x[1] - 3, x[0] - x[1] - 1, 2 * x[0] - 4});
  });
  int status = 0;
  Vector<double> x = vw::math::levenberg_marquardt(exact, vec({0, 0}), Vector<double>(3), status, 1e-9, 1e-12, 100);
  EXPECT_EQ(status, vw::math::eConvergedAbsTolerance);
  EXPECT_NEAR(x[0], 2, 1e-9);
  EXPECT_NEAR(x[1], 1, 1e-9);

  // Inconsistent system: the error stops falling at a positive minimum
  // (relative tolerance); the answer is the mean.
  const FunctionModel mean([](const Vector<double>& x) { return vec({x[0] - 1, x[0] - 2, x[0] - 6}); });
  x = vw::math::levenberg_marquardt(mean, vec({0}), Vector<double>(3), status, 1e-16, 1e-8, 100);
  EXPECT_EQ(status, vw::math::eConvergedRelTolerance);
  EXPECT_NEAR(x[0], 3, 1e-6);

  // Nonlinear fit of y = a exp(b t) to exact data.
  const FunctionModel curve([](const Vector<double>& p) {
    Vector<double> r(5);
    for (int t = 0; t < 5; ++t) r[t] = p[0] * std::exp(p[1] * t * 0.25) - 2 * std::exp(0.5 * t * 0.25);
    return r;
  });
  x = vw::math::levenberg_marquardt(curve, vec({1, 0}), Vector<double>(5), status, 1e-9, 1e-12, 100);
  EXPECT_EQ(status, vw::math::eConvergedAbsTolerance);
  EXPECT_NEAR(x[0], 2, 1e-8);
  EXPECT_NEAR(x[1], 0.5, 1e-8);

  // Iteration limit.
  x = vw::math::levenberg_marquardt(curve, vec({1, 0}), Vector<double>(5), status, 1e-16, 1e-8, 2);
  EXPECT_EQ(status, vw::math::eDidNotConverge);

  // Already within the absolute tolerance: the seed, after one evaluation.
  const FunctionModel solved([](const Vector<double>& x) { return vec({x[0] - 5}); });
  x = vw::math::levenberg_marquardt(solved, vec({5}), Vector<double>(1), status, 1e-16, 1e-8, 100);
  EXPECT_EQ(status, vw::math::eDidNotConverge);
  EXPECT_EQ(x, vec({5}));
  EXPECT_EQ(solved.calls.size(), 1u);
}

TEST_F(LevenbergMarquardt, DampsTheDiagonalAndRelaxesAfterAGoodStep) {
  // r = x - 3 from 0: J = 1, H = 10, g = -30. First step with lambda 0.1:
  // d = -30 / (10 + 0.1 * 10 + 0.1); then lambda 0.01.
  const FunctionModel line([](const Vector<double>& x) { return vec({x[0] - 3}); });
  int status = 0;
  const Vector<double> x = vw::math::levenberg_marquardt(line, vec({0}), Vector<double>(1), status, 1e-16, 1e-8, 2);
  EXPECT_EQ(status, vw::math::eDidNotConverge);
  const double x1 = 30 / 11.1;
  const double x2 = x1 + 10 * (3 - x1) / (10 + 0.01 * 10 + 0.01);
  // Calls: seed; per iteration: current point, 2 for the Jacobian, 1 trial.
  ASSERT_EQ(line.calls.size(), 9u);
  EXPECT_NEAR(line.calls[4][0], x1, 1e-6);
  EXPECT_NEAR(line.calls[8][0], x2, 1e-6);
  EXPECT_NEAR(x[0], x2, 1e-6);
}

TEST_F(LevenbergMarquardt, GivesUpAfterSixWorseTriesKeepingThePoint) {
  // |x| + 1 has its kink at the seed: every step makes it worse.
  const FunctionModel kink([](const Vector<double>& x) { return vec({std::abs(x[0]) + 1}); });
  int status = 0;
  const Vector<double> x = vw::math::levenberg_marquardt(kink, vec({0}), Vector<double>(1), status, 1e-16, 1e-8, 100);
  EXPECT_EQ(x, vec({0}));
  EXPECT_EQ(status, vw::math::eConvergedRelTolerance);  // no relative change
  // seed, current point, Jacobian (2), then six tries with lambda x10 each.
  ASSERT_EQ(kink.calls.size(), 10u);
  double lambda = 0.1;
  for (int trial = 0; trial < 6; ++trial, lambda *= 10)
    EXPECT_NEAR(kink.calls[4 + trial][0], -10 / (10 + 10 * lambda + lambda), 1e-6) << "try " << trial + 1;
}

TEST_F(LevenbergMarquardt, ForwardDifferenceSteps) {
  const FunctionModel model([](const Vector<double>& x) { return vec({x[0] * x[0], x[1]}); });
  const vw::Matrix<double> j = model.jacobian(vec({0, -2}));
  ASSERT_EQ(model.calls.size(), 3u);
  EXPECT_EQ(model.calls[1][0], 1e-7);  // 1e-7 + 1e-7 * |0|
  EXPECT_EQ(model.calls[2][1], -2 + 3e-7);  // 1e-7 + 1e-7 * |-2|
  EXPECT_NEAR(j(0, 0), 1e-7, 1e-12);
  EXPECT_NEAR(j(1, 1), 1, 1e-6);
  EXPECT_EQ(j(0, 1), 0);
}

TEST_F(LevenbergMarquardt, UsesAModelsOwnJacobianType) {
  const OwnJacobianModel model;
  int status = 0;
  const Vector<double> x = vw::math::levenberg_marquardt(model, vec({0, 0}), Vector<double>(3), status, 1e-10, 1e-14, 50);
  EXPECT_EQ(status, vw::math::eConvergedAbsTolerance);
  EXPECT_NEAR(x[0], 1, 1e-9);
  EXPECT_NEAR(x[1], -3, 1e-9);
  EXPECT_GT(model.jacobians, 0);
}

TEST_F(LevenbergMarquardt, RejectsResidualsOfTheWrongLengthAndUndefinedStarts) {
  const FunctionModel model([](const Vector<double>& x) { return vec({x[0], x[0]}); });
  int status = 0;
  EXPECT_THROW(vw::math::levenberg_marquardt(model, vec({1}), Vector<double>(3), status, 1e-16, 1e-8, 10),
               vw::ArgumentErr);

  // Defined at the seed, undefined one difference step to the right: the
  // Jacobian is not finite, and the run must not claim convergence.
  const FunctionModel edge([](const Vector<double>& x) {
    return vec({x[0] <= 0 ? x[0] - 1 : std::nan("")});
  });
  Vector<double> x = vw::math::levenberg_marquardt(edge, vec({-1e-8}), Vector<double>(1), status, 1e-16, 1e-8, 10);
  EXPECT_EQ(status, vw::math::eDidNotConverge);
  EXPECT_EQ(x, vec({-1e-8}));
  EXPECT_EQ(edge.calls.size(), 4u);  // seed, current point, Jacobian (2)

  const FunctionModel undefined([](const Vector<double>& x) { return vec({std::sqrt(x[0])}); });
  x = vw::math::levenberg_marquardt(undefined, vec({-1}), Vector<double>(1), status, 1e-16, 1e-8, 10);
  EXPECT_EQ(status, vw::math::eDidNotConverge);
  EXPECT_EQ(x, vec({-1}));
}

TEST_F(LevenbergMarquardt, LogsOnTheMathChannel) {
  const FunctionModel line([](const Vector<double>& x) { return vec({x[0] - 3}); });
  int status = 0;
  vw::math::levenberg_marquardt(line, vec({0}), Vector<double>(1), status, 1e-16, 1e-8, 2);
  const std::string text = log();
  EXPECT_NE(text.find("LM: start, error 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("LM: iteration 1, error 0.297297, lambda 0.01\n"), std::string::npos) << text;
  EXPECT_NE(text.find("LM: finished after 2 iterations, status -1\n"), std::string::npos) << text;
}

}  // namespace
