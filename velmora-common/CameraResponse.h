// The two-parameter camera response of the vignetting model: radiance of a
// normalised channel value x is (-ln(x / p0))^(1 / p1), 0 when x <= 0.
//
// Held through a shared pointer; an empty pointer means a linear camera. The
// vignetting corrector builds its table from p0 and p1 and relies on this
// being the radiance function the vignetting fit used.
#pragma once

struct CameraResponse {
  float p0 = 2.21f;
  float p1 = -0.361f;

  // Single precision, as the fit computes it.
  float radiance(float x) const;
};
