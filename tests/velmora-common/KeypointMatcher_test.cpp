#include "velmora-common/KeypointMatcher.h"

#include "tests/common/support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using vw::ip::InterestPoint;
using Keypoints = std::vector<InterestPoint>;

constexpr double ten_degrees = 0.17453292519943295;
constexpr double forty_five_degrees = 0.7853981633974483;

// A keypoint with a 128-value descriptor that is `value` in its first
// element and 0 elsewhere, so squared distances are easy to set.
InterestPoint keypoint(float first, float scale = 2.0f, float orientation = 0.0f, float second = 0.0f) {
  InterestPoint k(10, 20, scale, orientation);
  k.descriptor.assign(128, 0.0f);
  k.descriptor[0] = first;
  k.descriptor[1] = second;
  return k;
}

TEST(KeypointMatcher, ALoneCandidateMatchesWhateverItsDistance) {
  const Keypoints a = {keypoint(0)};
  const Keypoints b = {keypoint(255, 2.0f, 0.0f, 255)};
  EXPECT_EQ(match_keypoints(a, b, ten_degrees), std::vector<int>({0}));
}

TEST(KeypointMatcher, RatioTestOnSquaredDistancesIsStrict) {
  struct Case {
    float best_first, best_second;  // best distance = best_first^2 + best_second^2
    float other;                    // second distance = other^2
    int expected;
  };
  const Case cases[] = {
      {7, 0, 10, 1},   // 49 < 0.5 * 100
      {5, 5, 10, -1},  // 50 is not below 0.5 * 100
      {0, 0, 1, 1},    // an exact copy against anything else
      {3, 4, 5, -1},   // equal distances: never a match
  };
  for (const Case& c : cases) {
    // The nearer candidate second in b: the decision does not depend on order.
    const Keypoints a = {keypoint(0)};
    const Keypoints b = {keypoint(c.other), keypoint(c.best_first, 2.0f, 0.0f, c.best_second)};
    EXPECT_EQ(match_keypoints(a, b, ten_degrees)[0], c.expected) << c.best_first << " " << c.best_second;
  }
}

TEST(KeypointMatcher, ScaleAndOrientationBoundsAreInclusiveInDoublePrecision) {
  // The ratio is a float compared with the double bounds: 0.9f and 1.11f
  // themselves fall outside (0.89999998 < 0.9, 1.1100000143 > 1.11), and
  // the next floats inwards are inside.
  const float inside_low = std::nextafter(0.9f, 1.0f), outside_low = 0.9f;
  const float inside_high = std::nextafter(1.11f, 1.0f), outside_high = 1.11f;
  for (auto [ratio, expected] : {std::pair{inside_low, 0}, std::pair{outside_low, -1}, std::pair{inside_high, 0},
                                 std::pair{outside_high, -1}, std::pair{1.0f, 0}}) {
    const Keypoints a = {keypoint(0, 1.0f)};
    const Keypoints b = {keypoint(0, ratio)};
    EXPECT_EQ(match_keypoints(a, b, ten_degrees)[0], expected) << ratio;
  }

  // The orientation difference against -w and +w, across the turn as well.
  const float w = float(forty_five_degrees);
  const float just_inside = std::nextafter(w, 0.0f), just_outside = std::nextafter(w, 1.0f);
  struct Case {
    float k_orientation, c_orientation;
    int expected;
  };
  const Case cases[] = {
      {0.0f, just_inside, 0}, {0.0f, just_outside, -1}, {0.0f, -just_inside, 0},
      {0.0f, -just_outside, -1},
      {3.0f, -3.0f, 0},  // -6 rad is 0.28 rad once a turn is added
      {-3.0f, 3.0f, 0},
      {3.0f, 2.0f, -1},
  };
  for (const Case& c : cases) {
    const Keypoints a = {keypoint(0, 1.0f, c.k_orientation)};
    const Keypoints b = {keypoint(0, 1.0f, c.c_orientation)};
    EXPECT_EQ(match_keypoints(a, b, forty_five_degrees)[0], c.expected)
        << c.k_orientation << " -> " << c.c_orientation;
  }
}

TEST(KeypointMatcher, OnlyCandidatesCountForTheRatio) {
  // A closer keypoint outside the scale window takes no part: the remaining
  // candidate is alone and matches.
  const Keypoints a = {keypoint(0, 2.0f)};
  const Keypoints b = {keypoint(0, 4.0f), keypoint(200, 2.0f)};
  EXPECT_EQ(match_keypoints(a, b, ten_degrees), std::vector<int>({1}));
  // No candidate at all: no match.
  const Keypoints far = {keypoint(0, 8.0f)};
  EXPECT_EQ(match_keypoints(a, far, ten_degrees), std::vector<int>({-1}));
}

TEST(KeypointMatcher, NoCrossCheck) {
  // Both keypoints of a are nearest to b[0]; b[0]'s own nearest is a[0].
  const Keypoints a = {keypoint(0), keypoint(3)};
  const Keypoints b = {keypoint(1), keypoint(100)};
  EXPECT_EQ(match_keypoints(a, b, ten_degrees), std::vector<int>({0, 0}));
}

TEST(KeypointMatcher, EmptyListsAndDescriptorLengths) {
  const Keypoints one = {keypoint(0)};
  EXPECT_EQ(match_keypoints({}, one, ten_degrees), std::vector<int>());
  EXPECT_EQ(match_keypoints(one, {}, ten_degrees), std::vector<int>({-1}));
  Keypoints shorter = {keypoint(0)};
  shorter[0].descriptor.resize(64);
  EXPECT_THROW(match_keypoints(one, shorter, ten_degrees), std::invalid_argument);
}

TEST(KeypointMatcher, LogsADotPerTenthOfTheKeypoints) {
  LogCapture log;
  match_keypoints(Keypoints(25, keypoint(0)), Keypoints(3, keypoint(1)), ten_degrees);
  // 25 / 10 = 2: a dot before keypoints 0, 2, ..., 24.
  EXPECT_NE(log.text().find("\tFinding keypoint matches" + std::string(13, '.') + " done.\n"), std::string::npos)
      << log.text();
}

// Random keypoint lists shaped like SIFT output (scales crowded in the lower
// octaves, repeated scales, orientations all round), b holding noisy copies
// of some of a's descriptors, so that matches, near misses and ties occur.
struct RandomPair {
  Keypoints a, b;
};

RandomPair random_pair(unsigned seed, size_t length, bool whole_values, size_t na, size_t nb) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto random_keypoint = [&] {
    InterestPoint k(unit(rng) * 1000, unit(rng) * 700, 1.6f * std::exp2(std::floor(unit(rng) * 3 + unit(rng) * 0.5f)),
                    (unit(rng) * 2 - 1) * 3.14159f);
    if (unit(rng) < 0.5f) k.scale *= 1.0f + 0.3f * unit(rng);
    k.descriptor.resize(length);
    for (float& v : k.descriptor) v = whole_values ? std::floor(unit(rng) * 40) : unit(rng) * 40;
    return k;
  };
  RandomPair pair;
  for (size_t i = 0; i < na; ++i) pair.a.push_back(random_keypoint());
  for (size_t i = 0; i < nb; ++i) {
    InterestPoint k = random_keypoint();
    if (i % 2 == 0) {
      const InterestPoint& source = pair.a[(i * 7) % na];
      k.descriptor = source.descriptor;
      for (float& v : k.descriptor)
        if (unit(rng) < 0.2f) v = std::max(0.0f, v + (whole_values ? 1.0f : 0.37f));
      k.scale = source.scale * (0.95f + 0.1f * unit(rng));
      k.orientation = source.orientation + 0.1f * (unit(rng) - 0.5f);
    }
    pair.b.push_back(k);
  }
  // Exact duplicates in b (equal distances) and odd scales the window search
  // must not trip over.
  pair.b.push_back(pair.b[0]);
  pair.b.push_back(pair.b[2]);
  pair.b[5].scale = std::numeric_limits<float>::quiet_NaN();
  pair.b[6].scale = -pair.b[6].scale;
  pair.b[7].scale = std::numeric_limits<float>::infinity();
  pair.a[3].scale = -1.0f;
  pair.a[4].scale = 0.0f;
  pair.a[5].scale = std::numeric_limits<float>::quiet_NaN();
  return pair;
}

TEST(KeypointMatcher, ShortcutsGiveTheResultsOfThePlainRule) {
  struct Case {
    size_t length;
    bool whole_values;  // whole values take the byte path
  };
  for (const Case& c : {Case{128, true}, Case{128, false}, Case{300, true}, Case{5, true}}) {
    for (unsigned seed : {1u, 2u}) {
      const RandomPair pair = random_pair(seed, c.length, c.whole_values, 300, 400);
      for (double w : {ten_degrees, forty_five_degrees}) {
        const std::vector<int> plain = match_keypoints_plain(pair.a, pair.b, w);
        EXPECT_EQ(match_keypoints(pair.a, pair.b, w), plain) << c.length << " " << c.whole_values << " " << seed;
        EXPECT_GT(std::count_if(plain.begin(), plain.end(), [](int m) { return m >= 0; }), 20);
      }
    }
  }
}

}  // namespace
