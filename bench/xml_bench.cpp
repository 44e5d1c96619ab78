// XML tree throughput on a project-sized match list: building the text,
// parsing it back and reading the values, in MB/s of text.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "velmora-common/XmlNode.h"

namespace {

// Returns seconds as a double, so phases far shorter than a second still show their fractions.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  // Shaped like a match list: one element per match, six numbers each.
  const int matches = 200000;
  XmlNode root("ImageMatchSet");
  root.add_child("version", 1);
  XmlNode list("vector");
  // Each value varies with i, so no two matches serialize to the same text and the parser meets
  // realistic number strings across 200000 elements.
  for (int i = 0; i < matches; ++i) {
    XmlNode match("MatchedPoint");
    match.add_child("p1", vw::Vector2(i * 0.37, i * 0.11));
    match.add_child("p2", vw::Vector2(i * 0.73, i * 0.19));
    match.add_child("scale1", 1.5 + i * 1e-6);
    match.add_child("orientation1", -0.25 + i * 1e-7);
    list.add_child("elt", match);
  }
  root.add_child("matches", list);

  auto start = std::chrono::steady_clock::now();
  const std::string text = root.to_string();
  const double write_s = seconds_since(start);
  // Every rate divides this one text size (in units of 1024*1024 bytes), so the write and parse
  // figures compare directly.
  const double megabytes = static_cast<double>(text.size()) / (1024.0 * 1024.0);

  start = std::chrono::steady_clock::now();
  XmlNode parsed = XmlNode::from_string(text);
  const double parse_s = seconds_since(start);

  start = std::chrono::steady_clock::now();
  double sum = 0;
  // Each child of "matches" is one "elt" element wrapping a MatchedPoint; only p1 and scale1 are
  // read back.
  for (auto& [key, match] : parsed.get_child("matches").children()) {
    vw::Vector2 p1;
    double scale = 0;
    match.get_child("p1", p1);
    match.get_child("scale1", scale);
    // The sum feeds the printed checksum, so every value read reaches the output.
    sum += p1[0] + scale;
  }
  const double read_s = seconds_since(start);

  std::printf("xml: %d matches, %.1f MB of text\n", matches, megabytes);
  std::printf("xml: write %.2f s (%.0f MB/s), parse %.2f s (%.0f MB/s), read values %.2f s\n",
              write_s, megabytes / write_s, parse_s, megabytes / parse_s, read_s);
  std::printf("xml: checksum %.6g\n", sum);
  return 0;
}
