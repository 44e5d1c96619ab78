/*
 * Tests the velmora utility helpers: string_printf across buffer-size boundaries and common
 * conversions, to_string for doubles and integers, the wall clock and sleep calls, the running
 * Stats summary, and ExpHistogram bucketing and printing. Most tests run a table of cases through
 * a fresh object each time and compare the printed text exactly. A death test checks that a failed
 * internal check ends the process with status 1 through the program's abort handler.
 */
#include "libupload/Utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(Utils, StringPrintfLengthsAroundTheBufferSteps) {
  // 497 characters fit the first buffer; 498 and 998 need one and two
  // doublings; several kilobytes come back whole.
  for (int length : {0, 1, 496, 497, 498, 499, 997, 998, 1997, 1998, 20000}) {
    const std::string body(std::size_t(length), 'x');
    EXPECT_EQ(velmora::string_printf("%s", body.c_str()), body) << length;
  }
  // Two 5000-character arguments push the result well past every buffer step, and the literal text
  // around them must stay in order.
  const std::string long_arg(5000, 'y');
  EXPECT_EQ(velmora::string_printf("<%s|%d|%s>", long_arg.c_str(), 42, long_arg.c_str()),
            "<" + long_arg + "|42|" + long_arg + ">");
}

TEST(Utils, StringPrintfFormats) {
  EXPECT_EQ(velmora::string_printf("tile(x=%d,y=%d,l=%d)", 3, -1, 7), "tile(x=3,y=-1,l=7)");
  EXPECT_EQ(velmora::string_printf("%.2f %g %s", 2.5, 1e-7, "ok"), "2.50 1e-07 ok");
  EXPECT_EQ(velmora::string_printf("%lld", 123456789012345LL), "123456789012345");
  EXPECT_EQ(velmora::string_printf("ab%ccd", 0), "ab");  // the text ends at a NUL
  EXPECT_EQ(velmora::string_printf("%s", ""), "");
}

TEST(Utils, ToString) {
  // The expected strings match %g at six significant digits, so 1234567 rounds to 1.23457e+06 and
  // 10000000 becomes 1e+07.
  EXPECT_EQ(velmora::to_string(10000000.0), "1e+07");
  EXPECT_EQ(velmora::to_string(1234567.0), "1.23457e+06");
  EXPECT_EQ(velmora::to_string(0.5), "0.5");
  EXPECT_EQ(velmora::to_string(-5), "-5");
  EXPECT_EQ(velmora::to_string(4000000000u), "4000000000");
  // The full maximum of a 64-bit unsigned long must come back digit for digit.
  EXPECT_EQ(velmora::to_string(18446744073709551615ul), "18446744073709551615");
}

TEST(Utils, Time) {
  const std::uint64_t usec = velmora::atime_usec();
  const double sec = velmora::atime_sec();
  EXPECT_GT(usec, std::uint64_t(1600000000) * 1000000u);  // after 2020
  // sec is read after usec, so it can be no smaller than usec in seconds; the 60-second bound
  // limits the gap between the two readings.
  EXPECT_GE(sec, double(usec) / 1e6);
  EXPECT_LT(sec, double(usec) / 1e6 + 60.0);
  // A zero-second sleep only checks that the call returns.
  velmora::sleep_sec(0);
}

TEST(Utils, StatsPrint) {
  struct Case {
    std::vector<double> samples;
    std::string format, line;
  };
  // With no samples only the count prints; otherwise the format applies to avg, min and max, so
  // {1,2,6} gives avg 9/3 = 3.0.
  const std::vector<Case> cases = {
      {{}, "%.1f", "t: 0 samples\n"},
      {{1, 2, 6}, "%.1f", "t: avg=3.0 min=1.0 max=6.0 (3 samples)\n"},
      {{-2.5}, "%g", "t: avg=-2.5 min=-2.5 max=-2.5 (1 samples)\n"},
      {{0.25, 0.75}, "%.2f", "t: avg=0.50 min=0.25 max=0.75 (2 samples)\n"},
  };
  for (const Case& c : cases) {
    velmora::Stats stats;
    for (double x : c.samples) stats.add_sample(x);
    std::ostringstream out;
    stats.print(out, "t", c.format);
    EXPECT_EQ(out.str(), c.line);
  }
  // An empty Stats starts min at the largest double and max at its negative, so any first sample
  // replaces both.
  const velmora::Stats fresh;
  EXPECT_EQ(fresh.min(), std::numeric_limits<double>::max());
  EXPECT_EQ(fresh.max(), -std::numeric_limits<double>::max());
}

TEST(Utils, ExpHistogramBuckets) {
  // With min 1, max 64 and 6 buckets, bucket 0 holds values below 1, buckets 1 to 6 cover [1,2),
  // [2,4) up to [32,64), and bucket 7 holds 64 and above.
  velmora::ExpHistogram h(1, 64, 6);
  struct Case {
    double x;
    int bucket;
  };
  const std::vector<Case> cases = {
      {0.5, 0}, {1.0, 1}, {1.99, 1}, {2.01, 2}, {3, 2}, {40, 6}, {63.99, 6}, {64, 7}, {1e9, 7}};
  for (const Case& c : cases) {
    // A fresh histogram per case, so a count of 1 belongs to that sample alone.
    velmora::ExpHistogram one(1, 64, 6);
    one.add_sample(c.x);
    EXPECT_EQ(one.counter(c.bucket), 1) << c.x;
  }
  // All eight counters, 0 through 7, must stay zero after the NaN.
  h.add_sample(std::nan(""));  // no bucket
  for (int i = 0; i < 8; ++i) EXPECT_EQ(h.counter(i), 0);
}

TEST(Utils, ExpHistogramPrint) {
  struct Case {
    double min, max;
    int nbuckets;
    std::vector<double> samples;
    std::string format, line;
  };
  // Print puts bucket edges in brackets with counts between them and stops at the upper edge of
  // the last nonempty bucket: an empty histogram prints only [0], and a sample of 64 reaches the
  // top bucket, whose upper edge is inf.
  const std::vector<Case> cases = {
      {1, 64, 6, {0.5, 3, 3, 40}, "%g", "t: [0] 1 [1] 0 [2] 2 [4] 0 [8] 0 [16] 0 [32] 1 [64]\n"},
      {1, 64, 6, {}, "%g", "t: [0]\n"},
      {1, 64, 6, {}, "%.2f", "t: [0.00]\n"},
      {1, 64, 6, {64}, "%g", "t: [0] 0 [1] 0 [2] 0 [4] 0 [8] 0 [16] 0 [32] 0 [64] 1 [inf]\n"},
      {1, 4, 2, {1.5}, "%.0f", "t: [0] 0 [1] 1 [2]\n"},
  };
  for (const Case& c : cases) {
    velmora::ExpHistogram h(c.min, c.max, c.nbuckets);
    for (double x : c.samples) h.add_sample(x);
    std::ostringstream out;
    h.print(out, "t", c.format);
    EXPECT_EQ(out.str(), c.line);
  }
  // Edge -1 prints 0, edge 1 prints min (1/64), edge 12 prints max because 2^11/64 = 32, and edge
  // 13 prints inf.
  velmora::ExpHistogram h(1.0 / 64, 32, 11);
  EXPECT_EQ(h.pos_str(-1, "%g"), "0");
  EXPECT_EQ(h.pos_str(1, "%g"), "0.015625");
  EXPECT_EQ(h.pos_str(12, "%g"), "32");
  EXPECT_EQ(h.pos_str(13, "%g"), "inf");
}

}  // namespace

// The upload library's internal checks end the program through its own
// abort handler (status 1, "stitcher abort handler"), never with SIGABRT.
TEST(UtilsDeathTest, FailedCheckGoesThroughTheProgramsAbortHandler) {
  // A min of 0 breaks the constructor's check; the pattern escapes the dots and accepts any number
  // after Utils.cpp:.
  EXPECT_EXIT(velmora::ExpHistogram(0, 64, 6), testing::ExitedWithCode(1),
              "Utils\\.cpp:[0-9]+: failed assertion `min>0\\. && max>min && nbuckets>0'\n"
              "stitcher abort handler\n");
}
