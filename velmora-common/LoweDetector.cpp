// SIFT interest points through the lowe-sift toolkit; see LoweDetector.h.

#include "velmora-common/LoweDetector.h"

#include <cstdlib>

#include <vw/Image/Statistics.h>

#include "lowe-sift/key_util.h"

// The stretch needs the image's minimum and maximum, so every pixel is visited once before any
// copying. Pixels are indexed (column, row).
std::vector<vw::ip::InterestPoint> LoweDetector::operator()(
    vw::ImageView<float> const& image) const {
  const int rows = image.rows();
  const int cols = image.cols();

  vw::math::MinMaxAccumulator<float> range;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) range(image(x, y));
  const float min = range.minimum();  // throws for an image without pixels
  const float max = range.maximum();

  // The toolkit's input record, on the ordinary heap.
  std::vector<float> pixels(size_t(rows) * size_t(cols), 0.0f);
  // The toolkit reads the picture through one pointer per row, each pointing into the contiguous
  // buffer. Both vectors must therefore live until detection returns.
  std::vector<float*> row_ptrs(static_cast<size_t>(rows));
  for (int y = 0; y < rows; ++y) row_ptrs[y] = pixels.data() + size_t(y) * size_t(cols);
  // A constant image would divide by zero here, so its buffer stays all 0. Example: with values 10
  // to 30, f = 0.05 and the value 20 becomes (20 - 10) * 0.05 = 0.5.
  if (min != max) {
    const double f = 1.0 / double(max - min);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) row_ptrs[y][x] = float(double(image(x, y) - min) * f);
  }
  LoweImageSt record{rows, cols, row_ptrs.data()};

  std::vector<KeypointSt> keys;
  getKeypointsFromLoweImage(keys, &record, 0);

  std::vector<vw::ip::InterestPoint> points;
  points.reserve(keys.size());
  for (KeypointSt& k : keys) {
    vw::ip::InterestPoint ip;
    ip.x = k.col;
    ip.y = k.row;
    ip.scale = k.scale;
    ip.orientation = k.ori;
    ip.descriptor.resize(DescriptorLength);
    for (int i = 0; i < DescriptorLength; ++i) ip.descriptor[i] = float(k.descriptor[i]);
    // The descriptor block is released with free once it is copied, so k.descriptor must not be
    // read after this line.
    std::free(k.descriptor);
    points.push_back(std::move(ip));
  }
  return points;
}
