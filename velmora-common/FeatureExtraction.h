// Feature extraction front end: one picture -> SIFT keypoints in the full
// picture's pixel coordinates. The picture is read reduced by a power of two
// where the format allows it, turned grey, halved by 2 x 2 means until it is
// at most max_x_dim columns wide, given to the detector, and the keypoints
// are mapped back: a working pixel covers factor x factor picture pixels.
//
// The match set's compute_features reads the picture through the input
// picture (read_image_requesting_subsample with -1 and
// feature_read_size(max_x_dim)), then calls get_keypoints_from_vw_image and
// log_keypoint_count; compute_features_from_file does the same from a path.
#pragma once

#include <string>
#include <vector>

#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>
#include <vw/InterestPoint/InterestPoint.h>
#include <vw/Math/Vector.h>

// Detector numbers of the match set's feature_matcher setting
// (VelmoraImageMatchSet::FeatureMatcher): 1 runs the SIFT detector; 2 (the
// image library's detector, not built) and any other value detect nothing.
constexpr int LOWE_FEATURE_DETECTOR = 1;

// The match set's feature settings.
struct FeatureExtractionSettings {
  int max_x_dim = 1000;         // largest working width, in pixels
  bool normalize_image = true;  // kept with the match set; does not change the keypoints
  bool oversample = false;      // kept with the match set; not used
  int feature_matcher = LOWE_FEATURE_DETECTOR;
};

// The size to ask of the picture reader: (max_x_dim / 2 + 1, 1), so the
// reduced read keeps at least that many columns ((501, 1) for 1000).
vw::Vector2i feature_read_size(int max_x_dim);

// The working grey of a picture, values in [0, 1]: the unweighted mean of
// R, G and B, then / 255 (white 1.0, pure red 1/3), each step in double and
// stored as float.
vw::ImageView<float> feature_grey(vw::ImageView<vw::PixelRGB<vw::uint8>> const& image);

// Half the size (odd last column or row dropped); each pixel the mean of a
// 2 x 2 block, in float.
vw::ImageView<float> bin_subsample(vw::ImageView<float> const& image);

// Fills `keypoints` from the pixels of a picture read at `subsample` (picture
// pixels per pixel of `image`): grey = (R + G + B) / 3 / 255, halved while
// wider than max_x_dim (logging "Reduced image to <cols>x<rows>" at level 30
// on "console" each time), detected, mapped back to picture pixels:
// x' = (x + 0.5) factor - 0.5, same for y, scale' = scale factor.
// With feature_matcher 1 the list is replaced by the detector's keypoints;
// otherwise it is left as it was. `oversample` and `normalize_image` do not
// change the result. A max_x_dim below 1 throws vw::ArgumentErr and leaves
// the list alone. Instantiated for vw::PixelRGB<vw::uint8>.
template <class PixelT>
void get_keypoints_from_vw_image(std::vector<vw::ip::InterestPoint>& keypoints,
                                 vw::ImageView<PixelT> const& image, double subsample,
                                 bool oversample, int max_x_dim, bool normalize_image,
                                 int feature_matcher);

// The picture's subsample for a desired size: the largest power of two not
// above min(size.x / desired.x, size.y / desired.y) (integer divisions), 1
// when that is 1 or less. Both desired components must be positive.
int feature_subsample_for(vw::Vector2i const& desired, vw::Vector2i const& size);

// Reads a picture file for feature extraction: a JPEG file decoded at
// 1/2, 1/4 or 1/8 when feature_subsample_for(feature_read_size(max_x_dim),
// size) allows it (logging "Opening image <path> at subsample <n>"), every
// other format at full size. Returns the 8-bit RGB pixels and the subsample
// achieved. Reader errors (missing file, damaged data) pass unchanged.
void read_picture_for_features(std::string const& path, int max_x_dim,
                               vw::ImageView<vw::PixelRGB<vw::uint8>>& image,
                               int& actual_subsample);

// The log lines of one picture's extraction, at level 30 on "console":
// "Image <info>: found <n> keypoints" and "PCADBG match:<info>,<n>".
void log_keypoint_count(std::string const& info, size_t count);

// compute_features for a picture file named `info` in the log: reads it with
// read_picture_for_features, extracts with `settings` and logs the count.
// On a reader error the list is untouched and the error passes unchanged.
void compute_features_from_file(std::string const& path, std::string const& info,
                                FeatureExtractionSettings const& settings,
                                std::vector<vw::ip::InterestPoint>& keypoints);
