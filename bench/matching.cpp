// Speed of pairwise keypoint matching: pairs per second for two pictures of
// 5000 keypoints each, through the whole compute_matches (matcher,
// de-duplication, rotation and shift filters), best of several runs; and the
// matcher alone beside the plain rule (every candidate, no shortcut), whose
// results it must equal.
//
// The keypoints are synthetic and shaped like SIFT output: scales crowded in
// the lower octaves, orientations all round, descriptors of whole values
// 0..255; the second picture holds noisy copies of 60 % of the first's
// keypoints, shifted as a neighbouring picture would be, plus others.
//
// Usage: bench_matching [keypoints per picture]

#include "velmora-common/KeypointMatcher.h"
#include "velmora-common/VelmoraImageMatchSet.h"

#include <vw/Core/Log.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

namespace {

using Keypoints = std::vector<vw::ip::InterestPoint>;

struct Pair {
  Keypoints a, b;
};

Pair synthetic_pair(size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 6.0f);
  auto random_keypoint = [&] {
    // Octave o with probability 2^-(o+1): most keypoints are small.
    int octave = 0;
    while (octave < 5 && unit(rng) < 0.5f) ++octave;
    vw::ip::InterestPoint k(unit(rng) * 3888, unit(rng) * 2592, 1.6f * 4 * std::exp2(float(octave) + unit(rng)),
                            (unit(rng) * 2 - 1) * 3.14159265f);
    k.descriptor.resize(128);
    for (float& v : k.descriptor) v = std::floor(std::min(255.0f, -40.0f * std::log(1.0f - unit(rng) * 0.999f)));
    return k;
  };
  Pair pair;
  for (size_t i = 0; i < n; ++i) pair.a.push_back(random_keypoint());
  for (size_t i = 0; i < n; ++i) {
    if (unit(rng) < 0.6f) {
      vw::ip::InterestPoint k = pair.a[i];
      k.x -= 2700;
      k.y += 12;
      k.scale *= 0.97f + 0.06f * unit(rng);
      k.orientation += 0.05f * (unit(rng) - 0.5f);
      for (float& v : k.descriptor) v = std::clamp(std::round(v + noise(rng)), 0.0f, 255.0f);
      pair.b.push_back(k);
    } else {
      pair.b.push_back(random_keypoint());
    }
  }
  std::shuffle(pair.b.begin(), pair.b.end(), rng);
  return pair;
}

class CannedMatchSet : public VelmoraImageMatchSet {
public:
  void compute_features(ImagePtr p, KeypointList& out) override { out = p == m_a ? m_pair.a : m_pair.b; }
  Pair m_pair;
  ImagePtr m_a;
};

template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? size_t(std::atol(argv[1])) : 5000;
  std::ostringstream discarded;
  vw::set_output_stream(discarded);  // the matcher's log lines

  CannedMatchSet set;
  set.m_pair = synthetic_pair(n);
  set.m_a = std::make_shared<VelmoraStitcherImage>("/bench/a.jpg");
  auto b = std::make_shared<VelmoraStitcherImage>("/bench/b.jpg");
  const double w = matching_orientation_tolerance(*set.m_a, *b);

  size_t kept = 0;
  const double pair_seconds = best_seconds(5, [&] {
    ImageMatchSet::MatchList out;
    set.compute_matches(set.m_a, b, out);
    kept = out.size();
  });
  std::vector<int> fast, plain;
  const double matcher_seconds = best_seconds(5, [&] { fast = match_keypoints(set.m_pair.a, set.m_pair.b, w); });
  const double plain_seconds = best_seconds(1, [&] { plain = match_keypoints_plain(set.m_pair.a, set.m_pair.b, w); });
  vw::set_output_stream(std::cout);

  const long raw = std::count_if(fast.begin(), fast.end(), [](int m) { return m >= 0; });
  std::printf("keypoints per picture: %zu, raw matches: %ld, kept after filters: %zu\n", n, raw, kept);
  std::printf("compute_matches: %.2f pairs/s (%.1f ms per pair)\n", 1.0 / pair_seconds, pair_seconds * 1e3);
  std::printf("matcher alone:   %.2f pairs/s (%.1f ms); plain rule %.1f ms, %.1fx slower\n", 1.0 / matcher_seconds,
              matcher_seconds * 1e3, plain_seconds * 1e3, plain_seconds / matcher_seconds);
  if (fast != plain) {
    std::printf("ERROR: the matcher's results differ from the plain rule's\n");
    return 1;
  }
  std::printf("results identical to the plain rule\n");
  return 0;
}
