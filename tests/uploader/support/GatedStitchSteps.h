// Test helper: stand-in engine steps for the stitcher window's tests, which
// can hold one step until the test lets it go. Header-only, for the QTest
// programs.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <vw/Core/ProgressCallback.h>

#include "tests/uploader/support/PyramidFiles.h"
#include "uploader/StitchThread.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace velmora_test {

// Engine steps that report 0, 0.5 and 1 each. The step named `gate` holds,
// still reporting (so that pause and cancel act), until `release` is set; the
// step named `fail_at` throws. Pass 2 publishes a small pyramid in the
// project's data directory, with the preview's tiles on disk, and writes the
// rest, subtree by subtree, when it runs.
class GatedSteps : public StitchSteps {
 public:
  void align(VelmoraStitcher&, vw::ProgressCallback const& p) override { step("align", p); }
  void set_camera_response(VelmoraStitcher&) override {}
  void vignette_analysis(VelmoraStitcher&, bool, vw::ProgressCallback const& p) override {
    step("vignette_analysis", p);
  }
  void find_overlap_range(VelmoraStitcher&, std::pair<double, double>& h, std::pair<double, double>& v) override {
    h = {100.0, 0.0};
    v = {100.0, 0.0};
  }
  vw::Vector2i projection_size(VelmoraStitcher&, int subsample) override {
    return vw::Vector2i(4000 / subsample, 2000 / subsample);
  }
  void project_pass1(VelmoraStitcher&, vw::Vector2i const&, bool, vw::ProgressCallback const& p) override {
    step("project_pass1", p);
  }
  void blend_pass1(VelmoraStitcher&, vw::Vector2i const&, vw::ProgressCallback const& p, bool, float) override {
    step("blend_pass1", p);
  }
  void project_pass2(VelmoraStitcher& stitcher, vw::Vector2i const&) override {
    stitcher.m_quadtree_info = velmora_test::small_pyramid(stitcher.blended_quadtree_directory());
    std::filesystem::create_directories(stitcher.blended_quadtree_directory());
    stitcher.m_quadtree_info.write_info_file();
    velmora_test::write_tiles(stitcher.m_quadtree_info, 0, 1);
  }
  void blend_pass2(VelmoraStitcher& stitcher, vw::Vector2i const&, vw::ProgressCallback const& p, bool,
                   float) override {
    step("blend_pass2", p);
    TileStatusSet& set = *stitcher.m_tile_status_set;
    TileIndex work;
    int written = 0;
    while (set.get_work_subtree(work)) {
      velmora_test::write_tiles(stitcher.m_quadtree_info, work.level, 3, work);
      set.mark_subtree_done(work);
      if (++written == subtrees_before_hold) {
        held = true;
        while (!release_rest) {
          p.report_progress(0.5);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    }
  }
  bool disk_free_space(std::string const&, unsigned long& megabytes) override {
    megabytes = 100000;
    return true;
  }

  std::string gate;
  std::string fail_at;
  std::atomic<bool> at_gate{false};
  std::atomic<bool> release{false};
  // Pass 2 holds again after this many finished subtrees, until release_rest.
  int subtrees_before_hold = -1;
  std::atomic<bool> held{false};
  std::atomic<bool> release_rest{false};

 private:
  void step(std::string const& name, vw::ProgressCallback const& p) {
    p.report_progress(0.0);
    if (name == fail_at) throw std::runtime_error(name + " failed");
    if (name == gate) {
      at_gate = true;
      while (!release) {
        p.report_progress(0.5);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    p.report_progress(0.5);
    p.report_progress(1.0);
  }
};

}  // namespace velmora_test
