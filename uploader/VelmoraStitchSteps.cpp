// The stitch thread's steps on the real engine: see VelmoraStitchSteps.h.
#include "uploader/VelmoraStitchSteps.h"

#include "velmora-common/Range.h"
#include "velmora-common/VelmoraStitcher.h"

void VelmoraStitchSteps::align(VelmoraStitcher& stitcher, vw::ProgressCallback const& progress) {
  stitcher.align(progress);
}

void VelmoraStitchSteps::set_camera_response(VelmoraStitcher& stitcher) { stitcher.set_camera_response(); }

void VelmoraStitchSteps::vignette_analysis(VelmoraStitcher& stitcher, bool mercator,
                                           vw::ProgressCallback const& progress) {
  stitcher.vignette_analysis(mercator, progress);
}

void VelmoraStitchSteps::find_overlap_range(VelmoraStitcher& stitcher, std::pair<double, double>& horizontal,
                                            std::pair<double, double>& vertical) {
  Range<double> h(horizontal.first, horizontal.second), v(vertical.first, vertical.second);
  stitcher.find_overlap_range(h, v);
  horizontal = {h.min, h.max};
  vertical = {v.min, v.max};
}

vw::Vector2i VelmoraStitchSteps::projection_size(VelmoraStitcher& stitcher, int subsample) {
  return stitcher.projection_size(subsample);
}

void VelmoraStitchSteps::project_pass1(VelmoraStitcher& stitcher, vw::Vector2i const& size, bool mercator,
                                       vw::ProgressCallback const& progress) {
  // Every picture is rendered into the projected pictures that blend pass 1 reads.
  stitcher.project_pass1(size, mercator, progress, true);
}

void VelmoraStitchSteps::blend_pass1(VelmoraStitcher& stitcher, vw::Vector2i const& size,
                                     vw::ProgressCallback const& progress, bool draft, float blend_fraction) {
  stitcher.blend_pass1(size, progress, draft, blend_fraction);
}

void VelmoraStitchSteps::project_pass2(VelmoraStitcher& stitcher, vw::Vector2i const& size) {
  stitcher.project_pass2(size);
}

void VelmoraStitchSteps::blend_pass2(VelmoraStitcher& stitcher, vw::Vector2i const& size,
                                     vw::ProgressCallback const& progress, bool draft, float blend_fraction) {
  stitcher.blend_pass2(size, progress, draft, blend_fraction);
}
