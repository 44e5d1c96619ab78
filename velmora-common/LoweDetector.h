// SIFT interest points of a grey image library picture, through the lowe-sift
// toolkit (difference-of-Gaussian extrema, Lowe 2004).
#pragma once

#include <vector>

#include <vw/Image/ImageView.h>
#include <vw/InterestPoint/InterestPoint.h>

// A stateless function object. The toolkit keeps each run's memory with the
// calling thread, so several threads may detect at once (feature extraction
// runs one picture per worker); the keypoints do not depend on the thread.
class LoweDetector {
public:
  // Stretches the image's values to [0, 1] (all 0 for a constant image), runs
  // the detector without doubling, and returns one interest point per
  // keypoint, newest first: x = column, y = row of `image`, scale = blur
  // standard deviation in its pixels, orientation in radians counter-clockwise
  // from +x with y up, descriptor = 128 whole values 0 .. 255.
  // An image without pixels throws vw::ArgumentErr
  // "MinMaxAccumulator: no valid samples".
  std::vector<vw::ip::InterestPoint> operator()(vw::ImageView<float> const& image) const;
};
