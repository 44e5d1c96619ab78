// Keypoint memory of grid matching: the stitcher's grid matching frees each
// picture's keypoints right after its last pair, so only about a row of
// pictures holds keypoints at any time, whatever the number of rows; with a
// master every picture keeps them until its master pair at the end.
//
// Pictures have no files: each gets 5000 keypoints of 128-value descriptors
// (about 2.6 MB, as a 10-megapixel picture gives), and each pair a canned
// match list, so the figures are the keypoint store's alone. Printed per
// grid: the most pictures holding keypoints at once and the keypoint memory
// they hold; at the end the process's peak resident memory. (Matching speed
// is bench_matching's.)
//
// Usage: bench_grid_matching [keypoints per picture]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>

#include "bench/PeakMemory.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

class SyntheticKeypointSet : public VelmoraImageMatchSet {
public:
  explicit SyntheticKeypointSet(std::size_t keypoints) : m_keypoints(keypoints) {}
  void compute_features(ImagePtr, KeypointList& out) override {
    out.resize(m_keypoints);
    for (std::size_t i = 0; i < m_keypoints; ++i) {
      out[i] = vw::ip::InterestPoint(float(i % 3000), float(i / 3000), 2.0f, 0.0f);
      out[i].descriptor.assign(128, float(i % 251));
    }
  }
  void compute_matches(ImagePtr a, ImagePtr b, MatchList& out) override {
    find_or_compute_features(a);
    find_or_compute_features(b);
    m_most_held = std::max(m_most_held, m_feature_sets.size());
    out.assign(50, MatchedPoint());
  }
  std::size_t m_keypoints;
  std::size_t m_most_held = 0;
};

void lay_out(VelmoraStitcher& stitcher, int columns, int rows) {
  ImageLayout& layout = stitcher.m_image_layout;
  layout.m_major_size = rows;
  for (int i = 0; i < columns * rows; ++i)
    layout.insert_image(i, std::make_shared<VelmoraStitcherImage>("IMG_" + std::to_string(i) + ".jpg"));
  layout.update_layout();
}

void run(int columns, int rows, bool with_master, std::size_t keypoints) {
  VelmoraStitcher stitcher;
  lay_out(stitcher, columns, rows);
  if (with_master) {
    auto master = std::make_shared<VelmoraStitcher>();
    lay_out(*master, columns, rows);
    stitcher.m_masters.push_back(master);
  }
  auto match_set = std::make_shared<SyntheticKeypointSet>(keypoints);
  stitcher.m_match_set = match_set;
  stitcher.find_or_compute_grid_matches(vw::ProgressCallback::dummy_instance());
  std::vector<VelmoraStitcher::ImagePair> pairs;
  stitcher.find_neighboring_image_pairs(false, pairs);
  const std::size_t n = pairs.size() + (with_master ? std::size_t(columns * rows) : 0);
  const double picture_mb =
      double(keypoints * (sizeof(vw::ip::InterestPoint) + 128 * sizeof(float))) / (1024.0 * 1024.0);
  std::printf("%2d x %2d grid%s: %3zu pairs, at most %3zu of %3d pictures held keypoints (%.0f MB)\n", columns,
              rows, with_master ? " + master" : "         ", n, match_set->m_most_held,
              columns * rows * (with_master ? 2 : 1), picture_mb * double(match_set->m_most_held));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t keypoints = argc > 1 ? std::size_t(std::atol(argv[1])) : 5000;
  std::ostringstream quiet;  // the stitcher's level-30 records
  vw::set_output_stream(quiet);
  // Grids of growing height: the figures stay at about one row.
  for (int rows : {2, 4, 8}) run(12, rows, false, keypoints);
  run(12, 4, true, keypoints);
  vw::set_output_stream(std::cout);
  std::printf("peak resident memory: %.0f MB\n", double(peak_rss_kib()) / 1024);
  return 0;
}
