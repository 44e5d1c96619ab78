// Test helper: writes small picture files with chosen EXIF blocks and
// embedded thumbnails, with Debian's Python (PIL and piexif), all in one run.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmora_test {

struct PictureFile {
  PictureFile(std::string path_, int width_, int height_, std::string exif = "", int thumb_width_ = 0,
              int thumb_height_ = 0)
      : path(std::move(path_)), width(width_), height(height_), exif_json(std::move(exif)),
        thumb_width(thumb_width_), thumb_height(thumb_height_) {}

  std::string path;  // the extension picks the format (".jpg", ".JPG", ".png")
  int width = 64;
  int height = 48;
  // EXIF entries as a JSON object of IFDs ("0th", "Exif") of tag numbers:
  // {"0th": {"271": "Canon"}, "Exif": {"33437": [28, 10], "34855": 100}}; a
  // two-number list is a rational. Empty: no EXIF block.
  std::string exif_json;
  // Size of the JPEG thumbnail embedded in the EXIF block (all of it
  // thumbnail_colour); 0: none.
  int thumb_width = 0;
  int thumb_height = 0;
  // Random ellipses over the colour ramp, for keypoint detection.
  bool textured = false;
};

// The colour of every embedded thumbnail (red, green, blue).
constexpr int thumbnail_colour[3] = {200, 30, 30};

// Writes every picture; throws std::runtime_error when the writer fails.
void write_picture_files(std::vector<PictureFile> const& pictures);

}  // namespace velmora_test
