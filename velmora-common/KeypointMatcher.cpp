// Keypoint matcher: nearest neighbour with a ratio test under a scale and
// orientation constraint.
#include "velmora-common/KeypointMatcher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include <vw/Core/Log.h>

namespace {

using vw::ip::InterestPoint;
using Keypoints = std::vector<InterestPoint>;

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
constexpr float largest_float = std::numeric_limits<float>::max();

bool scale_ratio_in_range(float candidate_scale, float scale) {
  const float ratio = candidate_scale / scale;
  return double(ratio) >= keypoint_matcher::min_scale_ratio && double(ratio) <= keypoint_matcher::max_scale_ratio;
}

bool orientation_in_range(float candidate_orientation, float orientation, double w) {
  const float difference = candidate_orientation - orientation;
  double d = difference;
  if (d < -pi)
    d += two_pi;
  else if (d > pi)
    d -= two_pi;
  return d >= -w && d <= w;
}

// Throws unless every descriptor of both lists has one length; returns it.
size_t common_descriptor_length(const Keypoints& a, const Keypoints& b) {
  const size_t length = a.empty() ? b.front().descriptor.size() : a.front().descriptor.size();
  for (const Keypoints* list : {&a, &b})
    for (const InterestPoint& k : *list)
      if (k.descriptor.size() != length)
        throw std::invalid_argument("Keypoint matching: descriptors of " + std::to_string(length) + " and " +
                                    std::to_string(k.descriptor.size()) + " values cannot be compared");
  return length;
}

// The matcher's progress line: a dot before every tenth of the keypoints.
class ProgressDots {
public:
  explicit ProgressDots(size_t count) : m_step(count / 10 == 0 ? 1 : count / 10) {
    vw::vw_out(vw::ErrorMessage, "console") << "\tFinding keypoint matches" << std::flush;
  }
  void before(size_t i) const {
    if (i % m_step == 0) vw::vw_out(vw::ErrorMessage, "console") << "." << std::flush;
  }
  ~ProgressDots() { vw::vw_out(vw::ErrorMessage, "console") << " done.\n"; }

private:
  size_t m_step;
};

// The two nearest candidates of one keypoint. Candidates may arrive in any
// order: a tie for the best goes to the lower index, which is what visiting
// them in list order gives, so the result does not depend on the order.
struct Nearest {
  float best = largest_float;
  float second = largest_float;
  int best_index = -1;
  bool any_candidate = false;

  void offer(float distance, int index) {
    any_candidate = true;
    if (distance < best || (distance == best && index < best_index)) {
      second = best;
      best = distance;
      best_index = index;
    } else if (distance < second) {
      second = distance;
    }
  }
  int match() const {
    return any_candidate && double(best) < keypoint_matcher::ratio_threshold * double(second) ? best_index : -1;
  }
};

// Squared distance over descriptors of whole values 0..255: the integer sum
// is exact and below 2^24, so it equals the float sum of the rule. Stops once
// the sum exceeds `limit` (the result is then some value above it).
constexpr size_t byte_block = 32;

inline std::uint32_t block_distance(const std::uint8_t* a, const std::uint8_t* b) {
  std::int32_t sum = 0;
  for (size_t i = 0; i < byte_block; ++i) {
    const std::int16_t d = std::int16_t(std::int16_t(a[i]) - std::int16_t(b[i]));
    sum += std::int32_t(d) * std::int32_t(d);
  }
  return std::uint32_t(sum);
}

float byte_distance(const std::uint8_t* a, const std::uint8_t* b, size_t padded_length, float limit) {
  std::uint32_t sum = 0;
  for (size_t offset = 0; offset < padded_length; offset += byte_block) {
    sum += block_distance(a + offset, b + offset);
    if (float(sum) > limit) break;
  }
  return float(sum);
}

// The rule's own sum: each term in double, accumulated in a float, in order.
// The partial sums never decrease, so stopping above `limit` is safe.
float float_distance(const float* a, const float* b, size_t length, float limit) {
  float sum = 0;
  for (size_t i = 0; i < length; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    if ((i & 15) == 15 && sum > limit) break;
  }
  return sum;
}

// Longest descriptor whose integer sum stays exact in a float (258 x 255^2 < 2^24).
constexpr size_t max_exact_byte_length = 258;

bool whole_bytes(const Keypoints& list) {
  for (const InterestPoint& k : list)
    for (float v : k.descriptor)
      if (!(v >= 0.0f && v <= 255.0f && v == std::floor(v))) return false;
  return true;
}

// The second list sorted by scale, with its descriptors side by side.
struct CandidateTable {
  std::vector<float> scale, orientation;
  std::vector<int> index;                 // position in the original list
  std::vector<std::uint8_t> byte_values;  // rows of padded_length, when bytes
  std::vector<float> float_values;        // rows of length, otherwise
  size_t length = 0, padded_length = 0;
  bool bytes = false;

  CandidateTable(const Keypoints& b, size_t descriptor_length, bool use_bytes)
      : length(descriptor_length), bytes(use_bytes) {
    // A keypoint without a scale (NaN) is no one's candidate.
    for (size_t i = 0; i < b.size(); ++i)
      if (!std::isnan(b[i].scale)) index.push_back(int(i));
    std::sort(index.begin(), index.end(), [&](int x, int y) {
      return b[x].scale < b[y].scale || (b[x].scale == b[y].scale && x < y);
    });
    padded_length = (length + byte_block - 1) / byte_block * byte_block;
    if (bytes)
      byte_values.assign(index.size() * padded_length, 0);
    else
      float_values.resize(index.size() * length);
    for (size_t row = 0; row < index.size(); ++row) {
      const InterestPoint& c = b[index[row]];
      scale.push_back(c.scale);
      orientation.push_back(c.orientation);
      for (size_t i = 0; i < length; ++i) {
        if (bytes)
          byte_values[row * padded_length + i] = std::uint8_t(c.descriptor[i]);
        else
          float_values[row * length + i] = c.descriptor[i];
      }
    }
  }

  // The rows whose scale ratio to `scale` is within the bounds: the float
  // quotient never decreases with the numerator for a positive finite
  // denominator, so they are one run of the sorted rows. `exact` is false
  // when every row has to be tested (a scale that is not positive and finite).
  void scale_window(float k_scale, size_t& begin, size_t& end, bool& exact) const {
    if (!(k_scale > 0.0f && std::isfinite(k_scale))) {
      begin = 0;
      end = scale.size();
      exact = false;
      return;
    }
    auto below = [&](float s) { return double(s / k_scale) < keypoint_matcher::min_scale_ratio; };
    auto within = [&](float s) { return double(s / k_scale) <= keypoint_matcher::max_scale_ratio; };
    begin = size_t(std::partition_point(scale.begin(), scale.end(), below) - scale.begin());
    end = size_t(std::partition_point(scale.begin() + std::ptrdiff_t(begin), scale.end(), within) - scale.begin());
    exact = true;
  }
};

}  // namespace

std::vector<int> match_keypoints(const Keypoints& a, const Keypoints& b, double w) {
  std::vector<int> matches(a.size(), -1);
  ProgressDots dots(a.size());
  if (a.empty() || b.empty()) return matches;

  const size_t length = common_descriptor_length(a, b);
  const bool bytes = length <= max_exact_byte_length && whole_bytes(a) && whole_bytes(b);
  const CandidateTable table(b, length, bytes);
  std::vector<std::uint8_t> k_bytes(table.padded_length, 0);

  for (size_t ki = 0; ki < a.size(); ++ki) {
    dots.before(ki);
    const InterestPoint& k = a[ki];
    if (bytes)
      for (size_t i = 0; i < length; ++i) k_bytes[i] = std::uint8_t(k.descriptor[i]);

    size_t begin, end;
    bool exact;
    table.scale_window(k.scale, begin, end, exact);
    Nearest nearest;
    for (size_t row = begin; row < end; ++row) {
      if (!exact && !scale_ratio_in_range(table.scale[row], k.scale)) continue;
      if (!orientation_in_range(table.orientation[row], k.orientation, w)) continue;
      const float distance =
          bytes ? byte_distance(k_bytes.data(), &table.byte_values[row * table.padded_length], table.padded_length,
                                nearest.second)
                : float_distance(k.descriptor.data(), &table.float_values[row * length], length, nearest.second);
      nearest.offer(distance, table.index[row]);
    }
    matches[ki] = nearest.match();
  }
  return matches;
}

std::vector<int> match_keypoints_plain(const Keypoints& a, const Keypoints& b, double w) {
  std::vector<int> matches(a.size(), -1);
  if (a.empty() || b.empty()) return matches;
  common_descriptor_length(a, b);
  for (size_t ki = 0; ki < a.size(); ++ki) {
    const InterestPoint& k = a[ki];
    float best = largest_float, second = largest_float;
    int best_index = -1;
    bool any_candidate = false;
    for (size_t ci = 0; ci < b.size(); ++ci) {
      const InterestPoint& c = b[ci];
      if (!scale_ratio_in_range(c.scale, k.scale) || !orientation_in_range(c.orientation, k.orientation, w))
        continue;
      any_candidate = true;
      float distance = 0;
      for (size_t i = 0; i < k.descriptor.size(); ++i) {
        const double d = double(k.descriptor[i]) - double(c.descriptor[i]);
        distance += d * d;
      }
      if (distance < best) {
        second = best;
        best = distance;
        best_index = int(ci);
      } else {
        second = std::min(second, distance);
      }
    }
    if (any_candidate && double(best) < keypoint_matcher::ratio_threshold * double(second))
      matches[ki] = best_index;
  }
  return matches;
}
