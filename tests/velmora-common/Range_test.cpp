/*
 * Checks that a Range started inverted (min 100 above max 0) skips NaN, then takes its first value
 * as both ends and widens from there.
 */
#include "velmora-common/Range.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

TEST(Range, WidensToEveryValueFromAnEmptyStart) {
  Range<double> r(100, 0);  // nothing seen yet
  r.widen(NAN);
  EXPECT_EQ(r.min, 100);
  EXPECT_EQ(r.max, 0);
  r.widen(30);
  EXPECT_EQ(r.min, 30);
  EXPECT_EQ(r.max, 30);
  r.widen(45);
  r.widen(12.5);
  r.widen(20);
  EXPECT_EQ(r.min, 12.5);
  EXPECT_EQ(r.max, 45);
}

}  // namespace
