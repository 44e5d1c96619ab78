/*
 * Tests the natural file name order used to sort picture paths. filename_parse_number reads one
 * number from a name and reports a wrap modulus. filename_lessthan compares two names part by
 * part, as text and numbers. The call operator and sort_image_paths apply that comparison to the
 * last path component. allow_sign decides whether a leading minus belongs to the number.
 * Four-digit counters compare around a wrap of 10000, while runs of ten or more digits compare
 * exactly by value.
 */
#include "velmora-common/ImageCompare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// One parse expectation: the value, how far the pointer advances, and whether a non-zero wrap was
// reported.
struct ParseCase {
  const char* text;
  double value;
  long chars;
  bool wrap_given;
};

TEST(ImageCompare, ParsesNumbers) {
  // A point with no digit after it ends the number, so '8765.-' reads 4 characters and '3.2.'
  // reads 3; only unsigned integers report a wrap, so '-2', '3.2' and '8765.4321' do not.
  const ParseCase cases[] = {
      {"1", 1, 1, true},        {"2", 2, 1, true},          {"-2", -2, 2, false},
      {"-2ghi", -2, 2, false},  {"3.2", 3.2, 3, false},     {"3.2.", 3.2, 3, false},
      {"-2.0", -2, 4, false},   {"-2.0asdf", -2, 4, false}, {"8765", 8765, 4, true},
      {"8765.-", 8765, 4, true}, {"1abc", 1, 1, true},      {"2def", 2, 1, true},
      {"8765.4321", 8765.4321, 9, false},
  };
  ImageCompare compare;
  compare.allow_sign = true;  // the sign is only read when it may belong to the number
  for (const auto& c : cases) {
    const char* p = c.text;
    // Starting at -1 shows that the parser writes 0 when there is no wrap, rather than leaving the
    // value alone.
    int wrap = -1;
    const double v = compare.filename_parse_number(p, wrap);
    EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    EXPECT_EQ(p - c.text, c.chars) << c.text;
    EXPECT_EQ(wrap != 0, c.wrap_given) << c.text;
  }
  const char* p = "0042x";
  int wrap = 0;
  // Leading zeros count toward the width: four digits give a wrap of 10000.
  ImageCompare().filename_parse_number(p, wrap);
  EXPECT_EQ(wrap, 10000);
}

struct LessCase {
  const char* a;
  const char* b;
  bool without_sign;
  bool with_sign;
};

TEST(ImageCompare, OrdersNamesWithAndWithoutSigns) {
  // Four-digit counters compare around 10000: 5001 sorts before 0000 because 0000 is 4999 steps
  // ahead, but 4999 does not because 0000 is then 5001 steps ahead. With allow_sign, -180.1 sorts
  // before -180.0. Without it, '-' is plain text, 180.1 is greater than 180.0, and '-' (45) after
  // '+' (43) decides the pan+170 case.
  const LessCase cases[] = {
      {"865", "864", false, false},
      {"864", "864", false, false},
      {"863", "864", true, true},
      {"-863", "-864", true, false},
      {"IMG0865.JPG", "IMG0864.JPG", false, false},
      {"IMG0863.JPG", "IMG0864.JPG", true, true},
      {"img0864.JPG", "IMG0864.JPG", false, false},
      {"IMG0864.JPG", "img0864.JPG", false, false},
      {"IMG9999.JPG", "IMG0000.JPG", true, true},
      {"IMG5001.JPG", "IMG0000.JPG", true, true},
      {"IMG4999.JPG", "IMG0000.JPG", false, false},
      {"IMG2501.JPG", "IMG7500.JPG", true, true},
      {"IMG2499.JPG", "IMG7500.JPG", false, false},
      {"IMG501.JPG", "IMG000.JPG", false, false},
      {"IMG5001.JPG", "IMG00000.JPG", false, false},
      {"IMG05001.JPG", "IMG00000.JPG", false, false},
      {"IMG05001.JPG", "IMG0000.JPG", false, false},
      {"pan-180tilt90.JPG", "pan-170tilt100.JPG", false, true},
      {"pan-180tilt90.JPG", "pan170tilt100.JPG", true, true},
      {"pan-180tilt90.JPG", "pan+170tilt100.JPG", false, true},
      {"pan-170tilt90.JPG", "pan-180tilt100.JPG", true, false},
      {"pan-180tilt90.JPG", "pan-180tilt100.JPG", true, true},
      {"pan-180tilt100.JPG", "pan-180tilt90.JPG", false, false},
      {"pan-180.1tilt100.JPG", "pan-180.0tilt90.JPG", false, true},
      // Further edges: equal values of other widths are equivalent, a prefix
      // sorts first, a point between digits makes a decimal number.
      {"IMG01.JPG", "IMG001.JPG", false, false},
      {"IMG001.JPG", "IMG01.JPG", false, false},
      {"IMG", "IMG1", true, true},
      {"pan1.10", "pan1.2", true, true},
      {"IMG000", "IMG501", true, true},
  };
  ImageCompare plain;
  ImageCompare signed_numbers;
  signed_numbers.allow_sign = true;
  for (const auto& c : cases) {
    EXPECT_EQ(plain.filename_lessthan(c.a, c.b), c.without_sign) << c.a << " < " << c.b;
    EXPECT_EQ(signed_numbers.filename_lessthan(c.a, c.b), c.with_sign)
        << "with sign: " << c.a << " < " << c.b;
  }
}

TEST(ImageCompare, ComparesLastPathComponentsOnly) {
  ImageCompare compare;
  // Only the file name counts: /z/ against /a/ is ignored, and 0001 < 0002.
  EXPECT_TRUE(compare("/z/IMG_0001.JPG", "/a/IMG_0002.JPG"));
  // The same name in different folders is less in neither direction, so the two are equivalent.
  EXPECT_FALSE(compare("/a/IMG_0001.JPG", "/b/IMG_0001.JPG"));
  EXPECT_FALSE(compare("/b/IMG_0001.JPG", "/a/IMG_0001.JPG"));
}

TEST(ImageCompareDeathTest, AnUnknownModeIsAnInternalError) {
  ImageCompare compare;
  compare.mode = 2;
  // The assertion handler prints its message and exits with code 1 rather than aborting.
  EXPECT_EXIT(compare("a/IMG_0001.JPG", "a/IMG_0002.JPG"), testing::ExitedWithCode(1),
              "failed assertion `mode == 1'");
}

TEST(ImageCompare, CounterWrappingMidShootKeepsShootingOrder) {
  // 300 pictures whose four-digit counter wraps after the 150th.
  QStringList expected;
  // Counters 9850..9999 followed by 0000..0149, padded with zeros to four digits.
  for (int i = 0; i < 300; ++i)
    expected << QString("/shoot/IMG_%1.JPG").arg((9850 + i) % 10000, 4, 10, QChar('0'));
  QStringList shuffled = expected;
  // The fixed seed gives the same shuffle on every run.
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  sort_image_paths(shuffled);
  EXPECT_EQ(shuffled, expected);
}

TEST(ImageCompare, LongNumbersSuchAsTimeStampsOrderExactlyByValue) {
  // Ten or more digits: no counter wrap, and values beyond a double's
  // precision still order by every digit.
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"1700000000.jpg", "1700000100.jpg"},
      {"1700000000.jpg", "6700000000.jpg"},  // more than half of 10^10 apart: no wrap
      {"9999999999.jpg", "10000000000.jpg"},
      {"IMG_20261214133500123456.jpg", "IMG_20261214133500123457.jpg"},
      {"00001700000000.jpg", "1700000001.jpg"},
      {"999999999.jpg", "1000000000.jpg"},  // nine digits against ten
  };
  const ImageCompare compare;
  for (auto const& c : cases) {
    EXPECT_TRUE(compare.filename_lessthan(c.before, c.after)) << c.before << " < " << c.after;
    EXPECT_FALSE(compare.filename_lessthan(c.after, c.before)) << c.after << " < " << c.before;
  }
  // Equal values with different leading zeros are equivalent in either order.
  EXPECT_FALSE(compare.filename_lessthan("0017000000000.jpg", "17000000000.jpg"));
  EXPECT_FALSE(compare.filename_lessthan("17000000000.jpg", "0017000000000.jpg"));
}

// 40 names, eight of each counter. With a wrap of 10000, 0000 < 3000 < 6000 < 9000 < 0000 forms a
// cycle, because each is under 5000 steps behind the next.
TEST(ImageCompare, CircularInputSortsWithoutLeavingTheList) {
  // Counters spread over the whole wrap: the comparison is not transitive.
  // The sort must still return a permutation of its input.
  QStringList paths;
  for (int round = 0; round < 8; ++round)
    for (int c : {0, 3000, 5000, 6000, 9000}) paths << QString("IMG%1.JPG").arg(c, 4, 10, QChar('0'));
  QStringList sorted = paths;
  sort_image_paths(sorted);
  // Sorting both copies by plain string order compares them as multisets, so the check holds
  // whatever order the cycle produced.
  QStringList a = paths, b = sorted;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

}  // namespace
