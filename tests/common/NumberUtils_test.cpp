/*
 * Checks rounding to n significant figures across magnitudes from 1e-4 to 1e8. Halves round away
 * from zero, carries work as 9.96 becomes 10, and zero must come out exact because its tolerance
 * is zero. Infinity passes through unchanged and NaN stays NaN.
 */
#include "common/NumberUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(NumberUtils, SignificantFigures) {
  struct Case {
    double x;
    int n;
    double result;
  };
  const std::vector<Case> cases = {
      {0, 3, 0},           {987, 2, 990},        {-0.004567, 2, -0.0046},
      {9.96, 2, 10},       {0.000123456, 3, 0.000123}, {1234.5, 4, 1235},
      {-1234.5, 4, -1235}, {1000, 1, 1000},      {45, 1, 50},
      {123456789, 3, 123000000},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(significant_figures(c.x, c.n), c.result, std::fabs(c.result) * 1e-12)
        << c.x << " to " << c.n;
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(significant_figures(inf, 2), inf);
  EXPECT_TRUE(std::isnan(significant_figures(std::nan(""), 2)));
}

}  // namespace
