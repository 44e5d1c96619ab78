// MinMaxAccumulator and channel extremes of a view.
#include <vw/Image/Statistics.h>

#include <gtest/gtest.h>

using namespace vw;

// A populated accumulator reports its smallest and largest samples.
TEST(MinMaxAccumulator, ExtremesAndEmptyError) {
  math::MinMaxAccumulator<float> acc;
  for (float v : {0.5f, -2.0f, 7.0f, 3.0f}) acc(v);
  EXPECT_EQ(acc.minimum(), -2.0f);
  EXPECT_EQ(acc.maximum(), 7.0f);

  // An accumulator given no samples throws ArgumentErr from minimum(); FAIL runs only if nothing
  // was thrown.
  math::MinMaxAccumulator<float> empty;
  try {
    empty.minimum();
    FAIL() << "no exception";
  } catch (ArgumentErr const& e) {
    EXPECT_STREQ(e.what(), "MinMaxAccumulator: no valid samples");
  }
  ImageView<float> none;
  float lo = 0, hi = 0;
  EXPECT_THROW(min_max_channel_values(none, lo, hi), ArgumentErr);
  ImageView<PixelRGB<uint8>> img(2, 1);
  img(1, 0) = PixelRGB<uint8>(3, 200, 9);
  uint8 mn = 1, mx = 1;
  // The expected 0 comes from the untouched pixel (0,0) and 200 from the green channel of (1,0),
  // so the extremes are taken across every channel.
  min_max_channel_values(img, mn, mx);
  EXPECT_EQ(mn, 0);
  EXPECT_EQ(mx, 200);
}
