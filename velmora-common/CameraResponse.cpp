// The two-parameter camera response of the vignetting model.
#include "velmora-common/CameraResponse.h"

#include <cmath>

float CameraResponse::radiance(float x) const {
  if (!(x > 0.0f)) return 0.0f;
  return std::pow(-std::log(x / p0), 1.0f / p1);
}
