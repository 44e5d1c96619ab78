// Rounding of numbers for display.
#pragma once

// x rounded to n significant figures, halves away from zero:
// (987, 2) -> 990, (-0.004567, 2) -> -0.0046, (9.96, 2) -> 10. Zero, infinities
// and NaN come back as they are.
double significant_figures(double x, int n);
