// The stitch thread's steps on the real engine: see VelmoraStitchSteps.h.
#include "uploader/VelmoraStitchSteps.h"

#include <array>
#include <atomic>

#include "common/SystemUtils.h"
#include "libupload/Utils.h"
#include "velmora-common/Range.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

// The enum indexes g_stage_peak_kib and the names table in stage_peak_memory_text; StageCount must
// stay last because it is the size of both, and the names must keep this order.
enum Stage { Align, Vignette, Project1, Blend1, Project2, Blend2, StageCount };
// Brace initialisation zeroes every element, so a stage that never ran reports 0. Atomics let one
// thread store a figure while another reads the summary.
std::array<std::atomic<int>, StageCount> g_stage_peak_kib{};

// Records the peak resident memory when the stage ends, however it ends.
class StagePeak {
 public:
  explicit StagePeak(Stage stage) : m_stage(stage) {}
  // A destructor runs on a normal return and also while an exception unwinds, so a stage that
  // aborts or throws still records its figure.
  ~StagePeak() { g_stage_peak_kib[m_stage].store(peak_ram_usage_kilobytes()); }
  // Copying is deleted so that each scope records its stage exactly once.
  StagePeak(const StagePeak&) = delete;
  StagePeak& operator=(const StagePeak&) = delete;

 private:
  Stage m_stage;
};

}  // namespace

std::string VelmoraStitchSteps::stage_peak_memory_text() {
  static const char* const names[StageCount] = {"align", "vignette", "project1", "blend1", "project2", "blend2"};
  std::string text;
  for (int i = 0; i < StageCount; ++i)
    text += velmora::string_printf("%s%s=%.0f", i ? " " : "", names[i], g_stage_peak_kib[i].load() / 1024.0);
  return text;
}

void VelmoraStitchSteps::align(VelmoraStitcher& stitcher, vw::ProgressCallback const& progress) {
  StagePeak peak(Align);
  stitcher.align(progress);
}

// Has no stage of its own, so any rise in the peak during it shows up in the next measured stage's
// figure.
void VelmoraStitchSteps::set_camera_response(VelmoraStitcher& stitcher) { stitcher.set_camera_response(); }

void VelmoraStitchSteps::vignette_analysis(VelmoraStitcher& stitcher, bool mercator,
                                           vw::ProgressCallback const& progress) {
  StagePeak peak(Vignette);
  stitcher.vignette_analysis(mercator, progress);
}

void VelmoraStitchSteps::find_overlap_range(VelmoraStitcher& stitcher, std::pair<double, double>& horizontal,
                                            std::pair<double, double>& vertical) {
  // The pairs are converted to Range for the stitcher, and whatever bounds it leaves are copied
  // back into the caller's pairs.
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
  StagePeak peak(Project1);
  stitcher.project_pass1(size, mercator, progress, true);
}

void VelmoraStitchSteps::blend_pass1(VelmoraStitcher& stitcher, vw::Vector2i const& size,
                                     vw::ProgressCallback const& progress, bool draft, float blend_fraction) {
  StagePeak peak(Blend1);
  stitcher.blend_pass1(size, progress, draft, blend_fraction);
}

// Unlike the other stages, this one takes no progress callback.
void VelmoraStitchSteps::project_pass2(VelmoraStitcher& stitcher, vw::Vector2i const& size) {
  StagePeak peak(Project2);
  stitcher.project_pass2(size);
}

void VelmoraStitchSteps::blend_pass2(VelmoraStitcher& stitcher, vw::Vector2i const& size,
                                     vw::ProgressCallback const& progress, bool draft, float blend_fraction) {
  StagePeak peak(Blend2);
  stitcher.blend_pass2(size, progress, draft, blend_fraction);
}
