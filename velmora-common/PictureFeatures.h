// Keypoints of one input picture: the match set's feature extraction over
// the picture record, so that the read goes through the picture (its size is
// learnt once, JPEG files are decoded reduced) and the log names the picture
// by its info() text (file name and grid cell).
#pragma once

#include <vector>

#include <vw/InterestPoint/InterestPoint.h>

#include "velmora-common/FeatureExtraction.h"
#include "velmora-common/StitcherImage.h"

// Reads the picture with subsample -1 and feature_read_size(max_x_dim), runs
// get_keypoints_from_vw_image with the settings and logs the count. A read
// error passes unchanged and leaves the list untouched.
void compute_features(StitcherImage& picture, FeatureExtractionSettings const& settings,
                      std::vector<vw::ip::InterestPoint>& keypoints);
