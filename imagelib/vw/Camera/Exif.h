// EXIF metadata of a picture file, read with exiv2.
//
// ExifView reads the whole EXIF block once when it is built and answers from
// memory. Every getter throws ExifErr when its value is missing or unusable;
// the fallbacks each one consults are listed with it.
#pragma once

#include <string>
#include <vector>

#include <vw/Core/Exception.h>
#include <vw/Image/PixelTypes.h>

namespace vw {
namespace camera {

// A missing EXIF block, tag or value.
VW_DEFINE_EXCEPTION(ExifErr, vw::Exception);

struct ExifDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class ExifView {
public:
  // Throws ExifErr when the file cannot be read or holds no EXIF data.
  explicit ExifView(std::string const& filename);

  std::string get_make() const;   // Image.Make
  std::string get_model() const;  // Image.Model
  // Photo.FNumber, else 2^(Photo.ApertureValue / 2).
  double get_f_number() const;
  // Photo.ISOSpeedRatings.
  double get_iso() const;
  // Photo.ExposureTime in seconds, else 2^-(Photo.ShutterSpeedValue).
  double get_exposure_time() const;
  // Photo.FocalLengthIn35mmFilm, else Photo.FocalLength scaled by 36 mm over
  // the sensor width from the focal-plane resolution.
  double get_focal_length_35mm_equiv() const;
  // Photo.PixelXDimension / PixelYDimension, else Image.ImageWidth / Length.
  int get_width() const;
  int get_height() const;
  // Photo.DateTimeOriginal, Photo.DateTimeDigitized, Image.DateTime.
  ExifDateTime get_capture_time() const;
  ExifDateTime get_digitization_time() const;
  ExifDateTime get_modification_time() const;

  // The value of a tag by number, looked up in the Exif sub-IFD first, then
  // IFD0, then any other IFD but the thumbnail's. Throws ExifErr when no IFD
  // holds the tag (or it has no numeric value).
  void query_by_tag(uint16 tag, double& value) const;
  void query_by_tag(uint16 tag, int& value) const;
  void query_by_tag(uint16 tag, std::string& value) const;
  bool has_tag(uint16 tag) const;

  // Byte offset in the file of the embedded JPEG thumbnail (IFD1), and its
  // length; ExifErr when there is none.
  uint64 get_thumbnail_location() const;
  uint64 get_thumbnail_size() const;

  std::string const& filename() const { return m_filename; }

private:
  struct Entry {
    std::string group;  // exiv2's IFD name: "Image", "Photo", "Thumbnail"...
    std::string name;   // tag name within the group
    uint16 tag = 0;
    std::string text;
    std::vector<double> numbers;  // numeric components, if any
  };
  Entry const* find(std::string const& group, std::string const& name) const;
  Entry const* find_tag(uint16 tag) const;
  double number(std::string const& group, std::string const& name) const;
  ExifDateTime date_time(std::string const& group, std::string const& name) const;

  std::string m_filename;
  std::vector<Entry> m_entries;
  int64 m_tiff_offset = -1;  // where the EXIF block's TIFF header starts in the file, -1 unknown
};

}  // namespace camera
}  // namespace vw
