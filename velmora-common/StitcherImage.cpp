// Input pictures: opening, reduced reading, thumbnails and the XML form.
#include "velmora-common/StitcherImage.h"

#include <algorithm>
#include <exception>

#include <vw/Camera/Exif.h>
#include <vw/Core/Log.h>
#include <vw/Core/Stopwatch.h>
#include <vw/FileIO/DiskImageResourceJPEG.h>
#include <vw/FileIO/ImageIO.h>
#include <vw/Image/Transform.h>

#include "common/AbortHandler.h"
#include "common/Global.h"
#include "libupload/Utils.h"

using velmora::string_printf;

namespace {

// Halves both dimensions by averaging each 2 x 2 square and drops an odd last column or row, so a
// 5 x 3 picture gives 2 x 1. Every value is halved before each sum, so four 255s give 254 and four
// 1s give 0.
template <class PixelT>
vw::ImageView<PixelT> bin_subsample_channels(vw::ImageView<PixelT> const& image) {
  vw::ImageView<PixelT> out(image.cols() / 2, image.rows() / 2);
  for (vw::int32 y = 0; y < out.rows(); ++y)
    for (vw::int32 x = 0; x < out.cols(); ++x) {
      PixelT const& a = image(2 * x + 1, 2 * y + 1);
      PixelT const& b = image(2 * x, 2 * y + 1);
      PixelT const& c = image(2 * x + 1, 2 * y);
      PixelT const& d = image(2 * x, 2 * y);
      PixelT& o = out(x, y);
      for (int i = 0; i < PixelT::channels; ++i)
        o.c[i] = vw::uint8((a.c[i] / 2 + b.c[i] / 2) / 2 + (c.c[i] / 2 + d.c[i] / 2) / 2);
    }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// StitcherImage

StitcherImage::StitcherImage(StitcherImage const& other)
    : m_filename(other.m_filename),
      m_thumbnail(other.thumbnail()),
      m_metadata(other.m_metadata),
      m_camera_model(other.m_camera_model),
      m_size(other.m_size),
      m_is_jpeg(other.m_is_jpeg) {}

StitcherImage::~StitcherImage() = default;

std::string StitcherImage::info() const { return m_filename.string(); }

// Only the file name and the camera model are written. Size, JPEG flag, metadata and thumbnail are
// left to open_image and load_thumbnail.
XmlNode StitcherImage::to_xml() const {
  XmlNode node("StitcherImage");
  node.add_child("version", 1);
  node.add_child("filename", m_filename);
  node.add_child("camera_model", m_camera_model);
  return node;
}

// The thumbnail is emptied, but m_size and m_is_jpeg keep their values. As a result, open_image
// fills the camera's size and centre only if m_size is still zero.
void StitcherImage::from_xml(XmlNode node) {
  node.assert_name("StitcherImage");
  node.get_child("filename", m_filename);
  m_camera_model.from_xml(node.get_child("camera_model"));
  set_thumbnail(Thumbnail());
}

// Opens the file on every call. Only the first call that finds m_size zero records size, JPEG flag
// and metadata size and sets the camera's size and centre; a 4000 x 3000 picture gets centre pixel
// (2000, 1500).
std::shared_ptr<vw::DiskImageResource> StitcherImage::open_image() {
  std::shared_ptr<vw::DiskImageResource> resource = vw::DiskImageResource::open(m_filename.string());
  if (m_size.x() != 0) return resource;

  m_is_jpeg = dynamic_cast<vw::DiskImageResourceJPEG*>(resource.get()) != nullptr;
  m_size = vw::Vector2i(resource->cols(), resource->rows());
  m_metadata.set_image_size(m_size.x(), m_size.y());
  m_camera_model.pixel_size = m_size;
  m_camera_model.center_pixel = vw::Vector2(m_size.x() * 0.5, m_size.y() * 0.5);
  return resource;
}

void StitcherImage::set_camera_model_size_if_needed() {
  if (m_camera_model.pixel_size.x() == 0 || m_camera_model.pixel_size.y() == 0) open_image();
}

vw::Vector2i StitcherImage::get_size() const {
  VELMORA_ASSERT(m_size.x() > 0);
  return m_size;
}

// Returns the largest power of two not above the smaller of the width and height ratios. For 4000
// x 3000 and a desired 160 x 120, both ratios are 25, giving 16; a picture smaller than desired
// gives 1.
int StitcherImage::compute_subsample(vw::Vector2i const& desired, vw::Vector2i const& size) {
  VELMORA_ASSERT(desired.x() > 0 && desired.y() > 0);
  const int q = std::min(size.x() / desired.x(), size.y() / desired.y());
  int subsample = 1;
  while (subsample * 2 <= q) subsample *= 2;
  return subsample;
}

template <class PixelT>
void StitcherImage::read_image_requesting_subsample(vw::ImageView<PixelT>& image, int& actual_subsample,
                                                    int requested_subsample, vw::Vector2i const& desired_size) {
  vw::ScopedWatch watch("StitcherImage::read_image_requesting_subsample");
  std::shared_ptr<vw::DiskImageResource> resource;
  if (m_size.x() == 0) resource = open_image();

  int subsample = requested_subsample;
  // -1 asks for a subsample derived from desired_size, and a desired width of 0 means full size.
  // Any other request must be a power of two.
  if (requested_subsample == -1) {
    subsample = desired_size.x() != 0 ? compute_subsample(desired_size, m_size) : 1;
  } else {
    VELMORA_ASSERT(requested_subsample > 0 && (requested_subsample & (requested_subsample - 1)) == 0);
  }

  // Only a JPEG is read reduced, by at most 8, and actual_subsample tells the caller what was
  // done. A request of 16 reads at 8, and every other format reads at full size with 1.
  if (m_is_jpeg && subsample != 1) {
    const int factor = std::min(subsample, 8);
    resource = std::make_shared<vw::DiskImageResourceJPEG>(m_filename.string(), factor, 0);
    vw::vw_out(vw::DebugMessage) << string_printf("Opening image %s at subsample %d\n", m_filename.c_str(), factor);
    actual_subsample = factor;
  } else {
    actual_subsample = 1;
    // The resource was opened above only when m_size was zero; otherwise it is opened now.
    if (!resource) resource = open_image();
  }

  // On failure, logs the resource and its size, reports the exception, and rethrows.
  try {
    vw::read_image(image, *resource);
  } catch (std::exception const& e) {
    vw::vw_out(vw::DebugMessage) << "error while reading " << resource->filename() << ": " << resource->cols() << "x"
                                 << resource->rows() << " pixels\n";
    global::unexpected_exception(e, __FILE__, __LINE__, "vw::read_image");
    throw;
  }
}

// Only these two pixel types are instantiated, since the template's body lives in this file.
template void StitcherImage::read_image_requesting_subsample(vw::ImageView<vw::PixelRGB<vw::uint8>>&, int&, int,
                                                             vw::Vector2i const&);
template void StitcherImage::read_image_requesting_subsample(vw::ImageView<vw::PixelRGBA<vw::uint8>>&, int&, int,
                                                             vw::Vector2i const&);

// Tries the EXIF thumbnail first, whose import also fills the metadata. If that fails, the picture
// itself is read reduced toward thumbnail_width x 120, and either result wider than
// thumbnail_width is scaled down to that width.
void StitcherImage::load_thumbnail() {
  const std::string filename = m_filename.string();
  Thumbnail view;
  try {
    vw::camera::ExifView exif(filename);
    m_metadata.import_exif(exif);
    const vw::uint64 offset = exif.get_thumbnail_location();
    vw::vw_out(vw::DebugMessage) << string_printf("%s: loading exif thumbnail", filename.c_str()) << "\n";
    vw::DiskImageResourceJPEG embedded(filename, 1, offset);
    vw::read_image(view, embedded);
  } catch (std::exception const& e) {
    vw::vw_out(vw::DebugMessage) << string_printf("Can't get EXIF thumbnail for %s (%s)", filename.c_str(), e.what())
                                 << "\n";
    // The view is emptied so the fallback below runs even if the read left a partial view.
    view = Thumbnail();
  }

  try {
    if (view.rows() == 0) {
      int actual_subsample = 0;
      read_image_requesting_subsample(view, actual_subsample, -1, vw::Vector2i(thumbnail_width, 120));
    }
    // A view four times thumbnail_width wide gives scale 0.25, so smooth_reduce bins it twice and
    // then resamples at 1.0.
    if (view.cols() > thumbnail_width) view = smooth_reduce(view, double(thumbnail_width) / view.cols());
  } catch (std::exception const& e) {
    global::unexpected_exception(e, __FILE__, __LINE__, "load_thumbnail");
    throw;
  }
  set_thumbnail(view);
}

// The recursive mutex guards m_thumbnail between this getter and set_thumbnail.
StitcherImage::Thumbnail StitcherImage::thumbnail() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_thumbnail;
}

void StitcherImage::set_thumbnail(Thumbnail const& thumbnail) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_thumbnail = thumbnail;
}

// ---------------------------------------------------------------------------
// VelmoraStitcherImage

VelmoraStitcherImage::~VelmoraStitcherImage() = default;

// A placed picture reads like the name followed by X3Y5, and shortinfo below drops the name. An
// unplaced picture keeps its name in both.
std::string VelmoraStitcherImage::info() const {
  if (m_gridloc_valid) return m_filename.string() + string_printf(" X%dY%d", m_gridloc.x(), m_gridloc.y());
  return m_filename.string() + " (unplaced)";
}

std::string VelmoraStitcherImage::shortinfo() const {
  if (m_gridloc_valid) return string_printf("X%dY%d", m_gridloc.x(), m_gridloc.y());
  return m_filename.string() + " (unplaced)";
}

XmlNode VelmoraStitcherImage::to_xml() const {
  XmlNode node("VelmoraStitcherImage");
  node.add_child("version", 1);
  node.add_child("gridloc_valid", m_gridloc_valid);
  node.add_child("gridloc", m_gridloc);
  node.add_child("StitcherImage", StitcherImage::to_xml());
  return node;
}

void VelmoraStitcherImage::from_xml(XmlNode node) {
  node.assert_name("VelmoraStitcherImage");
  node.get_child("gridloc_valid", m_gridloc_valid);
  node.get_child("gridloc", m_gridloc);
  StitcherImage::from_xml(node.get_child("StitcherImage"));
}

// ---------------------------------------------------------------------------
// Reductions

vw::ImageView<vw::PixelRGB<vw::uint8>> bin_subsample(vw::ImageView<vw::PixelRGB<vw::uint8>> const& image) {
  return bin_subsample_channels(image);
}

vw::ImageView<vw::PixelRGBA<vw::uint8>> bin_subsample(vw::ImageView<vw::PixelRGBA<vw::uint8>> const& image) {
  return bin_subsample_channels(image);
}

// Bins by halves while the remaining scale is at most 0.5, then resamples by the rest, which lies
// in (0.5, 1] for a reduction; scale 0.3 bins once and resamples at 0.6. A scale above 1 enlarges
// by resampling alone.
vw::ImageView<vw::PixelRGB<vw::uint8>> smooth_reduce(vw::ImageView<vw::PixelRGB<vw::uint8>> const& image,
                                                     double scale) {
  VELMORA_ASSERT(scale > 0);
  vw::ImageView<vw::PixelRGB<vw::uint8>> reduced = image;
  while (scale <= 0.5) {
    vw::vw_out(vw::DebugMessage) << string_printf("smooth_reduce: subsampling image from %d pixels...\n",
                                                  reduced.cols());
    reduced = bin_subsample(reduced);
    scale *= 2;
  }
  return vw::resample(reduced, scale);
}
