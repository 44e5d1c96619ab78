#include "common/NelderMeadMinimizer.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vw::math::Vector;

Vector<double> vec(std::initializer_list<double> values) {
  Vector<double> v(values.size());
  int i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

struct Rosenbrock {
  double operator()(const Vector<double>& p) const {
    return 100 * std::pow(p[1] - p[0] * p[0], 2) + std::pow(1 - p[0], 2);
  }
};

struct Quadratic {
  double operator()(const Vector<double>& p) const {
    return std::pow(p[0] - 1, 2) + 2 * std::pow(p[1] + 2, 2) + 3 * std::pow(p[2] - 0.5, 2) + 7;
  }
};

// Returns a fixed value and records every point it is asked about.
struct Recording {
  double value;
  mutable std::vector<Vector<double>> calls;
  double operator()(const Vector<double>& p) const {
    calls.push_back(p);
    return value;
  }
};

TEST(NelderMeadMinimizer, FindsTheMinimumOfRosenbrocksValley) {
  NelderMeadMinimizer minimizer;
  Vector<double> params = vec({-1.2, 1.0});
  Rosenbrock f;
  const int iterations = minimizer.minimize(params, vec({0.1, 0.1}), 1e-6, f, 5000);
  EXPECT_GT(iterations, 0);
  EXPECT_NEAR(params[0], 1.0, 1e-4);
  EXPECT_NEAR(params[1], 1.0, 1e-4);
}

TEST(NelderMeadMinimizer, FindsTheMinimumOfAQuadraticWithUnequalSteps) {
  NelderMeadMinimizer minimizer;
  Vector<double> params = vec({10, 10, -10});
  Quadratic f;
  EXPECT_GT(minimizer.minimize(params, vec({1.0, 0.5, 2.0}), 1e-7, f, 5000), 0);
  EXPECT_NEAR(params[0], 1.0, 1e-5);
  EXPECT_NEAR(params[1], -2.0, 1e-5);
  EXPECT_NEAR(params[2], 0.5, 1e-5);
  EXPECT_NEAR(f(params), 7.0, 1e-9);

  // A second run on the same object starts a fresh simplex around the result.
  Recording again{1.0, {}};
  const Vector<double> start = params;
  minimizer.minimize(params, vec({1.0, 0.5, 2.0}), 1e-3, again, 100);
  ASSERT_GE(again.calls.size(), 4u);
  EXPECT_EQ(again.calls[0], start);
  EXPECT_EQ(again.calls[2], start + vec({0, 0.5, 0}));
}

TEST(NelderMeadMinimizer, EvaluatesPointsInTheFixedOrderWithTheFixedMoveFactors) {
  // A double well, (x^2 - 2)^2 + (y - 3)^2: five iterations use every move.
  // All points are binary fractions, so the values compare exactly.
  struct DoubleWell {
    mutable std::vector<Vector<double>> calls;
    double operator()(const Vector<double>& p) const {
      calls.push_back(p);
      return std::pow(p[0] * p[0] - 2, 2) + std::pow(p[1] - 3, 2);
    }
  } f;
  NelderMeadMinimizer minimizer;
  Vector<double> params = vec({0, 0});
  EXPECT_EQ(minimizer.minimize(params, vec({2, 1}), 0.0, f, 5), 0);
  const std::vector<Vector<double>> expected = {
      vec({0, 0}),        vec({2, 0}),      vec({0, 1}),  // set-up: start, then one step per parameter
      vec({2, 1}),                                        // reflection (-1), taken
      vec({0, 2}),                                        // reflection, taken
      vec({-1, 3}),                                       // expansion (2), taken
      vec({-3, 3}),                                       // reflection, refused
      vec({0.75, 1.5}),                                   // contraction (0.5), taken
      vec({-0.25, 3.5}),                                  // reflection, taken
      vec({-2, 5}),                                       // reflection, refused
      vec({0.0625, 2.375}),                               // contraction, refused
      vec({-0.125, 2.25}), vec({-0.625, 3.25}),           // shrink (0.5) of the other two vertices
  };
  ASSERT_EQ(f.calls.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(f.calls[i], expected[i]) << "evaluation " << i;
  EXPECT_EQ(params, vec({-1, 3}));  // the best vertex, value 1
}

TEST(NelderMeadMinimizer, ConstantObjectiveShrinksTowardVertexOne) {
  NelderMeadMinimizer minimizer;
  Vector<double> params = vec({1.0, 2.0, 3.0});
  Recording f{5.0, {}};
  const Vector<double> scales = vec({0.5, 0.25, 2.0});
  EXPECT_EQ(minimizer.minimize(params, scales, 0.001, f, 100), 11);
  EXPECT_EQ(params, vec({1.5, 2.0, 3.0}));
  // Set-up evaluations: the start point first, then one step per parameter.
  EXPECT_EQ(f.calls[0], vec({1.0, 2.0, 3.0}));
  EXPECT_EQ(f.calls[1], vec({1.5, 2.0, 3.0}));
  EXPECT_EQ(f.calls[3], vec({1.0, 2.0, 5.0}));
  // Each of the 10 iterations: reflection, contraction, shrink of 3 vertices.
  EXPECT_EQ(f.calls.size(), 4u + 10u * 5u);
}

TEST(NelderMeadMinimizer, NanObjectiveNeverMovesAndFailsAtTheLimit) {
  NelderMeadMinimizer minimizer;
  Vector<double> params = vec({1.0, 2.0});
  Recording f{std::numeric_limits<double>::quiet_NaN(), {}};
  EXPECT_EQ(minimizer.minimize(params, vec({0.5, 0.5}), 1.0, f, 20), 0);
  EXPECT_EQ(params, vec({1.5, 2.0}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(minimizer.vertices()[i], f.calls[i]);
}

TEST(NelderMeadMinimizer, IterationLimitZeroReturnsTheBestInitialVertex) {
  NelderMeadMinimizer minimizer;
  Vector<double> params = vec({0.0, 0.0, 0.0});
  Quadratic f;
  Vector<double> scales = vec({1.0, -1.0, 1.0});
  EXPECT_EQ(minimizer.minimize(params, scales, 1.0, f, 0), 0);
  // Values 16.75, 15.75, 10.75, 16.75: the step in y wins.
  EXPECT_EQ(params, vec({0.0, -1.0, 0.0}));
}

TEST(NelderMeadMinimizer, ObjectiveExceptionLeavesTheStartPoint) {
  struct Throwing {
    mutable int calls = 0;
    double operator()(const Vector<double>& p) const {
      if (++calls == 5) throw std::runtime_error("stop");
      return p.squaredNorm();
    }
  };
  NelderMeadMinimizer minimizer;
  Vector<double> params = vec({3.0, 4.0});
  Throwing f;
  EXPECT_THROW(minimizer.minimize(params, vec({1.0, 1.0}), 1e-6, f, 100), std::runtime_error);
  EXPECT_EQ(params, vec({3.0, 4.0}));
}

}  // namespace
