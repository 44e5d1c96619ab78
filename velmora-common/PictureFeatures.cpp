// Keypoints of one input picture.
#include "velmora-common/PictureFeatures.h"

void compute_features(StitcherImage& picture, FeatureExtractionSettings const& settings,
                      std::vector<vw::ip::InterestPoint>& keypoints) {
  vw::ImageView<vw::PixelRGB<vw::uint8>> image;
  // The reader reports the subsample factor it actually used. That factor, not the requested one,
  // is what goes to keypoint extraction.
  int actual_subsample = 1;
  picture.read_image_requesting_subsample(image, actual_subsample, -1, feature_read_size(settings.max_x_dim));
  get_keypoints_from_vw_image(keypoints, image, double(actual_subsample), settings.oversample, settings.max_x_dim,
                              settings.normalize_image, settings.feature_matcher);
  // The count is logged once per picture, after extraction.
  log_keypoint_count(picture.info(), keypoints.size());
}
