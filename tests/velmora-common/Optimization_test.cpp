// Texts of the Levenberg-Marquardt status codes.
#include "velmora-common/Optimization.h"

#include <gtest/gtest.h>

#include <vw/Math/LevenbergMarquardt.h>

TEST(Optimization, LevenbergMarquardtStatusTexts) {
  struct Case {
    int status;
    const char* text;
  };
  for (const Case& c : {Case{1, "eConvergedAbsTolerance"}, Case{2, "eConvergedRelTolerance"},
                        Case{-1, "eDidNotConverge"}, Case{0, "huh?"}, Case{3, "huh?"}, Case{-2, "huh?"}}) {
    // Only 1, 2 and -1 have names; 0 and every other code give the same fallback text.
    EXPECT_EQ(Optimization::levenberg_marquardt_status_string(c.status), c.text) << c.status;
  }
  // The codes the solver returns.
  EXPECT_EQ(Optimization::levenberg_marquardt_status_string(vw::math::eConvergedRelTolerance),
            "eConvergedRelTolerance");
  // The solver's own enum values must land on the same texts as the plain integers above.
  EXPECT_EQ(Optimization::levenberg_marquardt_status_string(vw::math::eDidNotConverge), "eDidNotConverge");
}
