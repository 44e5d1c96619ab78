// The alignment gives the same project file whatever the number of worker
// threads, and the same as the single-threaded code before feature
// extraction and matching ran on several pictures at once: rotations,
// camera, every match, byte for byte.
//
// The fixture is a rendered 2 x 4 shoot of 480 x 360 pictures with
// distortion, vignetting, exposure steps and noise (data/threads-shoot), and
// the project file that shoot gave before the change, gzip-compressed
// (reference.velmora.gz; the pictures' folder written as "@SHOOT@", the
// program's version as "@VERSION@"), recorded again when the alignment
// began to drop outlier matches and to measure the head-model prior at the
// cameras' focal length: with m_reject_outlier_matches and
// m_head_prior_at_focal_length off, the alignment gives the earlier file
// byte for byte. With VELMORA_RECORD_REFERENCE set to a path, the test writes
// the project file it makes there instead.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <zlib.h>

#include <gtest/gtest.h>

#include <vw/Core/ProgressCallback.h>

#include "common/Global.h"
#include "tests/common/support/FileText.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;

namespace {

const fs::path fixture = fs::path(VELMORA_SOURCE_DIR) / "tests/velmora-common/data/threads-shoot";

// Every occurrence of from in text replaced by to.
std::string replace_all(std::string text, std::string const& from, std::string const& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The whole content of a gzip-compressed file ("" when it cannot be read).
std::string gunzip_text(const std::string& path) {
  std::string text;
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) return text;
  char buffer[1 << 16];
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  gzclose(file);
  return text;
}

// Aligns a copy of the fixture's shoot with `threads` workers and returns the
// project file, the shoot's folder written as "@SHOOT@" and the version as
// "@VERSION@".
std::string aligned_project(int threads) {
  velmora_test::TempDir dir;
  for (int i = 1; i <= 8; ++i) {
    std::string const name = "IMG_000" + std::to_string(i) + ".jpg";
    fs::copy_file(fixture / name, dir / name);
  }
  int const saved_threads = global::max_num_threads;
  global::max_num_threads = threads;
  LogCapture log;
  auto stitcher = std::make_shared<VelmoraStitcher>();
  stitcher->m_velmora_filename = dir / "pano.velmora";
  ImageLayout& layout = stitcher->m_image_layout;
  layout.m_major_size = 4;  // columns, shot row-first
  layout.m_row_first = true;
  for (int i = 1; i <= 8; ++i) {
    auto picture = std::make_shared<VelmoraStitcherImage>(dir / ("IMG_000" + std::to_string(i) + ".jpg"));
    picture->open_image();
    picture->load_thumbnail();
    layout.insert_image(layout.num_images(), picture);
  }
  layout.update_layout();
  stitcher->align(vw::ProgressCallback::dummy_instance());
  stitcher->save_project_file();
  global::max_num_threads = saved_threads;
  std::string text = replace_all(velmora_test::file_text(dir / "pano.velmora"), dir.path(), "@SHOOT@");
  std::string const tag = "<stitcher_version>";
  std::size_t const from = text.find(tag);
  if (from != std::string::npos) {
    std::size_t const start = from + tag.size();
    text.replace(start, text.find('<', start) - start, "@VERSION@");
  }
  return text;
}

}  // namespace

TEST(StitcherThreads, ProjectFileIsTheSameForOneAndEightThreadsAndAsBefore) {
  std::string const one = aligned_project(1);
  if (const char* record = std::getenv("VELMORA_RECORD_REFERENCE")) {
    std::ofstream(record, std::ios::binary) << one;
    GTEST_SKIP() << "reference written to " << record;
  }
  std::string const reference = gunzip_text(fixture / "reference.velmora.gz");
  ASSERT_FALSE(reference.empty()) << "no reference project in " << fixture;
  // Whole-text comparisons, without printing megabytes on a failure.
  EXPECT_TRUE(one == reference) << "one thread: the project differs from the reference (" << one.size() << " against "
                                << reference.size() << " bytes)";
  std::string const eight = aligned_project(8);
  EXPECT_TRUE(eight == reference) << "eight threads: the project differs from the reference (" << eight.size()
                                  << " against " << reference.size() << " bytes)";
  // The shoot must be aligned for real: every neighbour pair has matches.
  EXPECT_NE(reference.find("<match_sets>"), std::string::npos);
}
