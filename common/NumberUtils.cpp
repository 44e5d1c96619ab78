// Rounding to significant figures through the decimal exponent of the value.
#include "common/NumberUtils.h"

#include <cmath>

double significant_figures(double x, int n) {
  if (x == 0 || !std::isfinite(x)) return x;
  const double sign = x < 0 ? -1 : 1;
  const double magnitude = std::fabs(x);
  const int exponent = int(std::floor(std::log(magnitude) / std::log(10.0)));
  const double unit = std::pow(10.0, exponent - n + 1);
  return std::floor(magnitude / unit + 0.5) * unit * sign;
}
