// The stitch thread's steps on the real engine: every call goes to the
// stitcher's own operation of the same name.
#pragma once

#include <string>

#include "uploader/StitchThread.h"

class VelmoraStitchSteps : public StitchSteps {
 public:
  // The process's peak resident memory (MiB) at the end of each stage run
  // so far, for the benchmark's summary: "align=<n> vignette=<n> project1=<n>
  // blend1=<n> project2=<n> blend2=<n>" (0 for a stage not run). A stage
  // whose figure is above the one before it raised the peak.
  static std::string stage_peak_memory_text();

  void align(VelmoraStitcher& stitcher, vw::ProgressCallback const& progress) override;
  void set_camera_response(VelmoraStitcher& stitcher) override;
  void vignette_analysis(VelmoraStitcher& stitcher, bool mercator, vw::ProgressCallback const& progress) override;
  void find_overlap_range(VelmoraStitcher& stitcher, std::pair<double, double>& horizontal,
                          std::pair<double, double>& vertical) override;
  vw::Vector2i projection_size(VelmoraStitcher& stitcher, int subsample) override;
  void project_pass1(VelmoraStitcher& stitcher, vw::Vector2i const& size, bool mercator,
                     vw::ProgressCallback const& progress) override;
  void blend_pass1(VelmoraStitcher& stitcher, vw::Vector2i const& size, vw::ProgressCallback const& progress,
                   bool draft, float blend_fraction) override;
  void project_pass2(VelmoraStitcher& stitcher, vw::Vector2i const& size) override;
  void blend_pass2(VelmoraStitcher& stitcher, vw::Vector2i const& size, vw::ProgressCallback const& progress,
                   bool draft, float blend_fraction) override;
};
