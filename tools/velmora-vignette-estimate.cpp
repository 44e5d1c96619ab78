// velmora-vignette-estimate: runs the experimental joint vignetting, camera
// response and exposure estimator on a panorama description.
//
//   velmora-vignette-estimate DATA_FOLDER DESCRIPTION_FOLDER [SAMPLES]
//
// DESCRIPTION_FOLDER holds "pano.txt" (per picture: name, width, height,
// intrinsic and extrinsic matrices row by row, focal length in pixels);
// DATA_FOLDER holds the response basis "emor.txt" and "pemor.txt" and
// receives the corrected pictures in its "output" folder. SAMPLES (default
// 1000) random panorama points are drawn. The estimator's trace goes to
// standard output; the last line is "result: " and the estimator's code (1
// corrected pictures written, 2 fewer than two pictures). Errors go to
// standard error with exit status 1.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <vw/Core/Log.h>

#include "velmora-common/VignetteEstimator.h"
#include "velmora-common/VignetteEstimatorText.h"

namespace {

std::string as_folder(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER DESCRIPTION_FOLDER [SAMPLES]\n", argv[0]);
    return 1;
  }
  int samples = 1000;
  if (argc == 4) {
    try {
      samples = VEC::parse_token<int>(argv[3], "the sample count");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  try {
    const int result = VEC::VE_Correction(as_folder(argv[1]), as_folder(argv[2]), samples);
    // The estimator's last text (the fitted exposures) has no line break of its own.
    vw::vw_out(vw::ErrorMessage, "console") << "\n";
    vw::flush_log();
    std::cout << "result: " << result << std::endl;
    return 0;
  } catch (const std::exception& e) {
    vw::vw_out(vw::ErrorMessage, "console") << "\n";
    vw::flush_log();
    std::fprintf(stderr, "velmora-vignette-estimate: %s\n", e.what());
    return 1;
  }
}
