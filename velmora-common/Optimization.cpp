// Texts of the Levenberg-Marquardt status codes.
#include "velmora-common/Optimization.h"

#include <vw/Math/LevenbergMarquardt.h>

namespace Optimization {

// The three enumerators map to their own names, and every other value falls through to the default
// text instead of failing.
std::string levenberg_marquardt_status_string(int status) {
  switch (status) {
    case vw::math::eConvergedAbsTolerance:
      return "eConvergedAbsTolerance";
    case vw::math::eConvergedRelTolerance:
      return "eConvergedRelTolerance";
    case vw::math::eDidNotConverge:
      return "eDidNotConverge";
    default:
      return "huh?";
  }
}

}  // namespace Optimization
