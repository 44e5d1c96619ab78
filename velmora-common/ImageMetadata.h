// EXIF facts of one input picture and their summary over a panorama.
//
// Every fact is an ImageMetadatum: a value, a validity flag and a display
// text made when the value is set. A field missing from the EXIF block stays
// invalid; it prints as "Unknown" in a picture's description and counts as
// unknown in the summaries. Nothing here reports missing metadata as an
// error: the consumers decide (the exposure adjuster refuses pictures
// without an exposure, the picture grid substitutes fixed sizes).
//
// Numbers are formatted with the "C" conventions whatever the process
// locale: the texts end up in logs and in the project's notes.
#pragma once

#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "common/AbortHandler.h"

namespace vw::camera {
class ExifView;
struct ExifDateTime;
}  // namespace vw::camera

// One fact: a value of type T (std::string, long, double or int), whether it
// is known, and its display text.
template <class T>
class ImageMetadatum {
public:
  bool valid() const { return m_valid; }
  T const& value() const { return m_value; }
  std::string const& text() const { return m_text; }
  // The text when valid, "Unknown" otherwise.
  std::string display() const { return m_valid ? m_text : std::string("Unknown"); }

  // Stores the value and marks it known; the text becomes the value as a
  // default-formatted stream writes it (the string itself for texts).
  void set_value(T const& value);
  // Replaces the display text (after set_value, for the special forms).
  void set_text(std::string text) { m_text = std::move(text); }
  // Marks the value unknown and resets it; the text stays as it was.
  void invalidate() {
    m_valid = false;
    m_value = T();
  }
  // A date-time: "%d-%02d-%02d %02d:%02d:%02d" for texts (byte order is time
  // order), seconds since the epoch through mktime (local time, no daylight
  // saving) for long.
  void set_value_from_time(vw::camera::ExifDateTime const& time)
    requires(std::is_same_v<T, std::string> || std::is_same_v<T, long>);

  // Compares values; both must be known.
  friend bool operator<(ImageMetadatum const& lhs, ImageMetadatum const& rhs) {
    VELMORA_ASSERT(lhs.valid());
    VELMORA_ASSERT(rhs.valid());
    return lhs.m_value < rhs.m_value;
  }

private:
  bool m_valid = false;
  T m_value = T();
  std::string m_text;
};

// What the EXIF block and the opened file tell about one picture.
struct ImageMetadata {
  ImageMetadatum<std::string> m_make;
  ImageMetadatum<std::string> m_model;
  // Capture time, else digitization time, else modification time.
  ImageMetadatum<std::string> m_capture_datetime;
  ImageMetadatum<long> m_capture_seconds;
  ImageMetadatum<double> m_aperture;           // f-number, text "f/%g"
  ImageMetadatum<double> m_iso;
  ImageMetadatum<double> m_exposure_time;      // seconds
  ImageMetadatum<double> m_focal_length_35mm;  // text "%.1f mm"
  // ISO x exposure time / f-number^2, when all three are known.
  ImageMetadatum<double> m_exposure;
  ImageMetadatum<double> m_digital_zoom;       // "off" up to 1.0, else "%.1fX"
  ImageMetadatum<int> m_white_balance;         // "Automatic", "Fixed"
  ImageMetadatum<int> m_exposure_mode;         // "Automatic", "Manual", "Auto bracketed"
  // From the opened file, not from EXIF.
  ImageMetadatum<std::string> m_image_size;    // "%dx%d"
  ImageMetadatum<double> m_num_pixels;         // "10.1 megapixels"
  ImageMetadatum<int> m_exif_width;
  ImageMetadatum<int> m_exif_height;

  // Reads every EXIF field, each on its own: a field the block lacks leaves
  // that field invalid and the import goes on. The size fields of the opened
  // file are not touched.
  void import_exif(vw::camera::ExifView const& exif);
  // Sets m_image_size and m_num_pixels from the pixel size of the file.
  void set_image_size(int columns, int rows);

  // One line per fact, "  Label: value\n"; the digital-zoom line only when
  // the picture has the tag.
  std::string human_readable() const;
};

// Summary of a text-valued fact: the distinct display texts in byte order
// and the counts of known and unknown values.
struct ImageMetadatumSet {
  std::set<std::string> m_values;
  int m_num_known = 0;
  int m_num_unknown = 0;

  template <class T>
  void add(ImageMetadatum<T> const& datum) {
    if (datum.valid()) {
      m_values.insert(datum.text());
      ++m_num_known;
    } else {
      ++m_num_unknown;
    }
  }
  // "A, B (+ 1 unknown)", "unknown" when nothing is known, "-" when empty.
  std::string human_readable() const;
};

// Summary of an ordered fact: the known values (sorted on demand) and the
// number of unknown ones.
template <class T>
class ImageMetadatumRange {
public:
  void add(ImageMetadatum<T> const& datum);
  // Smallest, largest and median (of four, the third) known value. An empty
  // range throws std::runtime_error "No valid data".
  ImageMetadatum<T> const& min() const;
  ImageMetadatum<T> const& max() const;
  ImageMetadatum<T> const& median() const;
  int num_known() const { return int(m_values.size()); }
  int num_unknown() const { return m_num_unknown; }
  // "f/4 - f/5.6 (+ 2 unknown)"; the minimum alone when all values are
  // equal; "unknown" when nothing is known; "-" when empty.
  std::string human_readable() const;

private:
  void sort() const;

  mutable std::vector<ImageMetadatum<T>> m_values;
  int m_num_unknown = 0;
  mutable bool m_sorted = true;
};

// The summary of all pictures of a panorama, in the project's notes.
struct ImageMetadataCondensed {
  ImageMetadatumSet m_makes;
  ImageMetadatumSet m_models;
  ImageMetadatumRange<std::string> m_capture_times;
  ImageMetadatumRange<double> m_apertures;
  ImageMetadatumRange<double> m_isos;
  ImageMetadatumRange<double> m_exposure_times;
  ImageMetadatumRange<double> m_focal_lengths;
  ImageMetadatumSet m_digital_zooms;
  ImageMetadatumSet m_white_balances;
  ImageMetadatumSet m_exposure_modes;
  ImageMetadatumSet m_image_sizes;
  ImageMetadatumRange<double> m_pixel_counts;

  void clear() { *this = ImageMetadataCondensed(); }
  // Adds every fact of one picture to its set or range.
  void add(ImageMetadata const& metadata);
  // The lines of ImageMetadata::human_readable with the summaries in place of
  // the values; the digital-zoom line only when some picture has the tag.
  std::string human_readable() const;
};

extern template class ImageMetadatum<std::string>;
extern template class ImageMetadatum<long>;
extern template class ImageMetadatum<double>;
extern template class ImageMetadatum<int>;
extern template class ImageMetadatumRange<std::string>;
extern template class ImageMetadatumRange<double>;
extern template class ImageMetadatumRange<int>;
