// Texts of the Levenberg-Marquardt outcomes, for the logs of the alignment
// and of the vignetting fit.
#pragma once

#include <string>

namespace Optimization {

// "eConvergedAbsTolerance" (1), "eConvergedRelTolerance" (2),
// "eDidNotConverge" (-1), "huh?" for any other status.
std::string levenberg_marquardt_status_string(int status);

}  // namespace Optimization
