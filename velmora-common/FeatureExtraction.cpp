// Feature extraction front end; see FeatureExtraction.h.

#include "velmora-common/FeatureExtraction.h"
#include "velmora-common/StitcherImage.h"

#include <memory>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>
#include <vw/Core/Stopwatch.h>
#include <vw/FileIO/DiskImageResource.h>
#include <vw/FileIO/DiskImageResourceJPEG.h>
#include <vw/FileIO/ImageIO.h>

#include "velmora-common/LoweDetector.h"

// Asking for a height of 1 means the picture's row count almost never limits the reduced read, so
// the read subsample is chosen by width alone, as the halving below is.
vw::Vector2i feature_read_size(int max_x_dim) { return vw::Vector2i(max_x_dim / 2 + 1, 1); }

// Integer halving drops an odd last column or row, so a 5 x 3 input gives 2 x 1 and reads only
// source rows 0 and 1; each output is the mean of its 2 x 2 block, formed as the mean of two pair
// means.
vw::ImageView<float> bin_subsample(vw::ImageView<float> const& image) {
  const int cols = image.cols() / 2;
  const int rows = image.rows() / 2;
  vw::ImageView<float> out(cols, rows);
  // A picture one pixel wide or high halves to nothing (and has no row to
  // point into).
  if (cols == 0 || rows == 0) return out;
  for (int y = 0; y < rows; ++y) {
    // Indexing `top` and `bottom` along a row relies on the view keeping each row's pixels
    // contiguous.
    const float* top = &image(0, 2 * y);
    const float* bottom = &image(0, 2 * y + 1);
    float* dst = &out(0, y);
    for (int x = 0; x < cols; ++x)
      dst[x] = (top[2 * x] * 0.5f + top[2 * x + 1] * 0.5f) * 0.5f +
               (bottom[2 * x] * 0.5f + bottom[2 * x + 1] * 0.5f) * 0.5f;
  }
  return out;
}

vw::ImageView<float> feature_grey(vw::ImageView<vw::PixelRGB<vw::uint8>> const& image) {
  using PixelT = vw::PixelRGB<vw::uint8>;
  vw::ImageView<float> grey(image.cols(), image.rows());
  for (int y = 0; y < image.rows(); ++y)
    for (int x = 0; x < image.cols(); ++x) {
      const PixelT& p = image(x, y);
      const float mean = float((double(p[0]) + double(p[1]) + double(p[2])) / 3.0);
      grey(x, y) = float(double(mean) / 255.0);
    }
  return grey;
}

template <class PixelT>
void get_keypoints_from_vw_image(std::vector<vw::ip::InterestPoint>& keypoints,
                                 vw::ImageView<PixelT> const& image, double subsample,
                                 bool /*oversample: kept with the match set, not used*/,
                                 int max_x_dim,
                                 bool /*normalize_image: does not change the keypoints*/,
                                 int feature_matcher) {
  // A damaged setting must not halve for ever.
  if (max_x_dim < 1)
    vw_throw(vw::ArgumentErr, "Feature extraction: the working width must be at least 1 pixel, not "
                                  << max_x_dim);
  vw::ScopedWatch grey_watch("interest_points_to_grey");
  vw::ImageView<float> working = feature_grey(image);
  grey_watch.stop();

  // Only the width decides; rows are never a reason to halve.
  vw::ScopedWatch subsample_watch("interest_points_subsample");
  // The factor starts at the read subsample and doubles with each halving. For example, a picture
  // read at 4 with a working width of 1200 and a max_x_dim of 500 becomes 600 (factor 8) and then
  // 300 (factor 16).
  double factor = subsample;
  // With max_x_dim at least 1 this ends, because the width at most halves each pass and eventually
  // fits.
  while (working.cols() > max_x_dim) {
    working = bin_subsample(working);
    vw::vw_out(vw::DebugMessage, "console")
        << "Reduced image to " << working.cols() << "x" << working.rows() << "\n";
    factor *= 2.0;
  }
  subsample_watch.stop();

  vw::ScopedWatch detect_watch("interest_points_detect");
  if (feature_matcher == LOWE_FEATURE_DETECTOR) {
    vw::vw_out(vw::DebugMessage, "console") << "Using Lowe interest point detection\n";
    // The detector returns positions and scales in working-image pixels; the loop below converts
    // them.
    keypoints = LoweDetector()(working);
    vw::vw_out(vw::DebugMessage, "console")
        << "Found " << keypoints.size() << " interest points\n";
  }
  vw::vw_out(vw::DebugMessage, "console") << "Finished computing descriptor\n";
  detect_watch.stop();

  // Back to picture pixels: the centre of the factor x factor block.
  for (vw::ip::InterestPoint& ip : keypoints) {
    // For example, with a factor of 4, working x = 10 maps to 10.5 * 4 - 0.5 = 41.5, the centre of
    // picture columns 40 to 43.
    ip.x = float((double(ip.x) + 0.5) * factor - 0.5);
    ip.y = float((double(ip.y) + 0.5) * factor - 0.5);
    ip.scale = float(double(ip.scale) * factor);
  }
}

template void get_keypoints_from_vw_image<vw::PixelRGB<vw::uint8>>(
    std::vector<vw::ip::InterestPoint>&, vw::ImageView<vw::PixelRGB<vw::uint8>> const&, double,
    bool, int, bool, int);

int feature_subsample_for(vw::Vector2i const& desired, vw::Vector2i const& size) {
  // The same choice the picture reader makes.
  return StitcherImage::compute_subsample(desired, size);
}

void read_picture_for_features(std::string const& path, int max_x_dim,
                               vw::ImageView<vw::PixelRGB<vw::uint8>>& image,
                               int& actual_subsample) {
  std::unique_ptr<vw::DiskImageResource> resource = vw::DiskImageResource::open(path);
  // The subsample is computed from the full stored size, before any reduced decode.
  const int subsample = feature_subsample_for(feature_read_size(max_x_dim),
                                              vw::Vector2i(resource->cols(), resource->rows()));
  // This stays 1 for every non-JPEG file and for a JPEG that needs no reduction; the caller uses
  // it as the starting factor.
  actual_subsample = 1;
  // Only the JPEG decoder reduces cheaply, by at most 8; other formats are
  // read whole and halved by the caller.
  if (resource->type() == "jpeg" && subsample != 1) {
    // The decoder's reduction is capped at 8. If the computed subsample is 16, the file is decoded
    // at 8 and the remaining halving happens in get_keypoints_from_vw_image.
    const int factor = subsample < 8 ? subsample : 8;
    resource = std::make_unique<vw::DiskImageResourceJPEG>(path, factor);
    vw::vw_out(vw::DebugMessage, "console")
        << "Opening image " << path << " at subsample " << factor << "\n";
    actual_subsample = factor;
  }
  // The image takes the size of whichever resource is open, so it is either full size or reduced
  // by `factor`.
  vw::read_image(image, *resource);
}

void log_keypoint_count(std::string const& info, size_t count) {
  vw::vw_out(vw::DebugMessage, "console") << "Image " << info << ": found " << count
                                          << " keypoints\n";
  vw::vw_out(vw::DebugMessage, "console") << "PCADBG match:" << info << "," << count << "\n";
}

void compute_features_from_file(std::string const& path, std::string const& info,
                                FeatureExtractionSettings const& settings,
                                std::vector<vw::ip::InterestPoint>& keypoints) {
  vw::ImageView<vw::PixelRGB<vw::uint8>> image;
  int actual_subsample = 1;
  // The achieved subsample is passed on as the starting scale, so the keypoints come back in the
  // file's full pixel coordinates.
  read_picture_for_features(path, settings.max_x_dim, image, actual_subsample);
  get_keypoints_from_vw_image(keypoints, image, double(actual_subsample), settings.oversample,
                              settings.max_x_dim, settings.normalize_image,
                              settings.feature_matcher);
  log_keypoint_count(info, keypoints.size());
}
