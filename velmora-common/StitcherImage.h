// One input picture of a panorama: its file, pixel size, EXIF metadata,
// camera model, thumbnail and grid cell.
//
// A picture is never decoded at full resolution when a smaller one will do:
// JPEG files are decoded at 1/2, 1/4 or 1/8 by the decoder's DCT scaling,
// and the thumbnail comes from the JPEG embedded in the EXIF block (a
// reduced decode of the picture when there is none). The pixel size is
// learnt once, on the first opening of the file, and never changes after.
//
// Threads: m_mutex (recursive) guards m_thumbnail, which is only ever
// replaced as a whole; the stitcher window's picture class takes the same
// mutex while it draws from the thumbnail. Everything else is unguarded: a
// picture must not be opened for the first time, or have its thumbnail
// loaded, on two threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vw/FileIO/DiskImageResource.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>
#include <vw/Math/Vector.h>

#include "velmora-common/ImageMetadata.h"
#include "velmora-common/SimpleCameraModel.h"
#include "velmora-common/XmlNode.h"

class StitcherImage {
public:
  using Thumbnail = vw::ImageView<vw::PixelRGB<vw::uint8>>;

  // Widest thumbnail kept, in pixels.
  static constexpr int thumbnail_width = 160;

  StitcherImage() = default;
  explicit StitcherImage(std::filesystem::path filename) : m_filename(std::move(filename)) {}
  // Copies everything but the mutex; the copy shares the thumbnail's pixels.
  StitcherImage(StitcherImage const& other);
  StitcherImage& operator=(StitcherImage const&) = delete;
  virtual ~StitcherImage();

  // The file name.
  virtual std::string info() const;
  // The element "StitcherImage": version, filename, camera_model.
  virtual XmlNode to_xml() const;
  // Reads that element (every child required) and empties the thumbnail; the
  // size, the JPEG flag and the metadata are not stored and stay as they are.
  virtual void from_xml(XmlNode node);

  // Opens the file with the reader of its type (extensions match without
  // regard to case). The first opening records the pixel size, the JPEG
  // flag, the size texts of the metadata and the camera's size and centre.
  // Throws the image library's error, naming the file, when the file is
  // missing or not a picture.
  std::shared_ptr<vw::DiskImageResource> open_image();
  // Opens the picture once when the camera model has no pixel size yet.
  void set_camera_model_size_if_needed();
  // The pixel size (columns, rows); the picture must have been opened.
  vw::Vector2i get_size() const;

  // The largest power of two not above min(size / desired) per axis, at
  // least 1. Both components of desired must be positive.
  static int compute_subsample(vw::Vector2i const& desired, vw::Vector2i const& size);

  // Reads the whole picture as 8-bit RGB or RGBA. Subsample -1 chooses one
  // from desired_size (compute_subsample; 1 when desired_size.x is 0);
  // otherwise it must be a positive power of two. Only JPEG files come back
  // reduced, by at most 8 (actual_subsample says by how much); every other
  // format comes back at full size with actual_subsample 1 and the caller
  // reduces it. A read error is logged, recorded as an unexpected exception
  // and thrown on.
  template <class PixelT>
  void read_image_requesting_subsample(vw::ImageView<PixelT>& image, int& actual_subsample, int requested_subsample,
                                       vw::Vector2i const& desired_size);

  // Imports the EXIF metadata and makes the thumbnail: the EXIF thumbnail
  // when the file has a readable one, else a reduced read of the picture;
  // then reduced to at most 160 pixels wide. When the picture itself cannot
  // be read either, the error is recorded as an unexpected exception and
  // thrown on, and the thumbnail is left as it was.
  void load_thumbnail();
  // The current thumbnail (shares its pixels), taken under the mutex.
  Thumbnail thumbnail() const;

  std::filesystem::path m_filename;
  Thumbnail m_thumbnail;  // replaced only while m_mutex is held
  ImageMetadata m_metadata;
  RotatedSimpleCameraModel m_camera_model;
  vw::Vector2i m_size;  // (0, 0) until the file has been opened
  bool m_is_jpeg = false;
  mutable std::recursive_mutex m_mutex;

protected:
  void set_thumbnail(Thumbnail const& thumbnail);
};

// A picture with its cell in the picture grid.
class VelmoraStitcherImage : public StitcherImage {
public:
  VelmoraStitcherImage() = default;
  explicit VelmoraStitcherImage(std::filesystem::path filename) : StitcherImage(std::move(filename)) {}
  VelmoraStitcherImage(VelmoraStitcherImage const& other) = default;
  // A copy of the picture's file, size, metadata, camera model and thumbnail,
  // not yet placed in a grid.
  explicit VelmoraStitcherImage(StitcherImage const& picture) : StitcherImage(picture) {}
  ~VelmoraStitcherImage() override;

  // File name + " X%dY%d" (column, row), or + " (unplaced)"; log lines about
  // a picture name it this way.
  std::string info() const override;
  // "X%dY%d" alone, or the file name + " (unplaced)".
  virtual std::string shortinfo() const;
  // The element "VelmoraStitcherImage": version, gridloc_valid, gridloc and
  // the base's element under "StitcherImage".
  XmlNode to_xml() const override;
  void from_xml(XmlNode node) override;
  // Marks one edge or corner of the thumbnail (xdir, ydir in -1..1) as a
  // trusted (kind 1) or untrusted (kind 0) vignetting pair. Only the stitcher
  // window's pictures have a thumbnail to mark; this one does nothing.
  virtual void mark_edge(int /*xdir*/, int /*ydir*/, int /*kind*/) {}

  bool m_gridloc_valid = false;
  vw::Vector2i m_gridloc;  // (column, row), written by the picture grid
  // Not read by any operation and not stored. Weak: two neighbours holding
  // each other would keep both alive for ever.
  std::vector<std::weak_ptr<VelmoraStitcherImage>> m_neighbors;
};

// 2 x 2 reduction with the rounding of four halvings, (a/2 + b/2)/2 +
// (c/2 + d/2)/2 per channel; an odd last column or row is dropped.
vw::ImageView<vw::PixelRGB<vw::uint8>> bin_subsample(vw::ImageView<vw::PixelRGB<vw::uint8>> const& image);
vw::ImageView<vw::PixelRGBA<vw::uint8>> bin_subsample(vw::ImageView<vw::PixelRGBA<vw::uint8>> const& image);

// Reduces by a factor: halves with bin_subsample while the factor is at most
// 1/2, then resamples the rest bilinearly (constant edge extension) to
// (int)(columns * scale + 0.5) x (int)(rows * scale + 0.5).
vw::ImageView<vw::PixelRGB<vw::uint8>> smooth_reduce(vw::ImageView<vw::PixelRGB<vw::uint8>> const& image,
                                                     double scale);

extern template void StitcherImage::read_image_requesting_subsample(vw::ImageView<vw::PixelRGB<vw::uint8>>&, int&,
                                                                    int, vw::Vector2i const&);
extern template void StitcherImage::read_image_requesting_subsample(vw::ImageView<vw::PixelRGBA<vw::uint8>>&, int&,
                                                                    int, vw::Vector2i const&);
