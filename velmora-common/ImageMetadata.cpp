// EXIF facts of a picture and their summary over a panorama.
#include "velmora-common/ImageMetadata.h"

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <stdexcept>

#include <vw/Camera/Exif.h>

#include "libupload/Utils.h"

namespace {

// Each overload gives set_value its default display text for one T: strings pass through
// unchanged, long goes through std::to_string, and int and double go through velmora::to_string.
std::string text_of(std::string const& value) { return value; }
std::string text_of(long value) { return std::to_string(value); }
std::string text_of(int value) { return velmora::to_string(value); }
std::string text_of(double value) { return velmora::to_string(value); }

// The year comes first and every field is zero-padded, so comparing the texts byte by byte orders
// them by time. ImageMetadatumRange<std::string> relies on this when it sorts capture times, e.g.
// "2021-03-05 07:08:09".
std::string date_time_text(vw::camera::ExifDateTime const& t) {
  return velmora::string_printf("%d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Runs one getter into one field; any error leaves the field invalid.
template <class T, class Getter>
void import_field(ImageMetadatum<T>& field, Getter getter) {
  // The field is invalidated before the getter runs, so a getter that throws leaves it unknown
  // instead of keeping a value from an earlier import. Any std::exception is swallowed and the
  // import moves on.
  field.invalidate();
  try {
    field.set_value(getter());
  } catch (std::exception const&) {
  }
}

// A numbered tag; a tag the block lacks leaves the field invalid.
template <class T>
void import_tag(ImageMetadatum<T>& field, vw::camera::ExifView const& exif, vw::uint16 tag) {
  // Only ExifErr is caught here, so any other exception from query_by_tag propagates out of
  // import_exif. The value starts default-constructed for query_by_tag to fill in.
  field.invalidate();
  try {
    T value = T();
    exif.query_by_tag(tag, value);
    field.set_value(value);
  } catch (vw::camera::ExifErr const&) {
  }
}

void import_date_time(ImageMetadata& m, vw::camera::ExifView const& exif,
                      vw::camera::ExifDateTime (vw::camera::ExifView::*getter)() const) {
  // Both time fields are cleared, then set from the same ExifDateTime. They are therefore either
  // both known from one source or both unknown.
  m.m_capture_datetime.invalidate();
  m.m_capture_seconds.invalidate();
  try {
    vw::camera::ExifDateTime const t = (exif.*getter)();
    m.m_capture_datetime.set_value_from_time(t);
    m.m_capture_seconds.set_value_from_time(t);
  } catch (std::exception const&) {
  }
}

// The name of an enumerated EXIF value, "" for values without one.
std::string named_value(int value, std::initializer_list<const char*> names) {
  // The value is used as an index into names. For the exposure mode, 2 gives "Auto bracketed",
  // while 3 or -1 give an empty text.
  return value >= 0 && std::size_t(value) < names.size() ? std::string(names.begin()[value]) : std::string();
}

// "unknown" counts are appended the same way for sets and ranges.
std::string with_unknown(std::string result, int num_unknown) {
  // Examples: "" with 3 unknown gives "unknown"; "Canon" with 2 unknown gives "Canon (+ 2
  // unknown)"; "" with 0 unknown gives "-".
  if (num_unknown) {
    if (result.empty())
      result = "unknown";
    else
      result += velmora::string_printf(" (+ %d unknown)", num_unknown);
  }
  return result.empty() ? "-" : result;
}

// The texts of one description, of a picture or of the whole panorama.
struct Description {
  std::string make, model, image_size, pixels, capture_time, aperture, exposure_time, iso, focal_length;
  // Decides whether describe emits the digital-zoom line at all; zoom is printed as given.
  bool has_zoom;
  std::string zoom, white_balance, exposure_mode;
};

// The per-picture and the condensed descriptions both use this, so their labels and line order
// always match. The pixel count appears in parentheses after the image size.
std::string describe(Description const& d) {
  std::string out;
  out += "  Camera make: " + d.make + "\n";
  out += "  Camera model: " + d.model + "\n";
  out += "  Image size: " + d.image_size + " (" + d.pixels + ")\n";
  out += "  Capture time: " + d.capture_time + "\n";
  out += "  Aperture: " + d.aperture + "\n";
  out += "  Exposure time: " + d.exposure_time + "\n";
  out += "  ISO: " + d.iso + "\n";
  out += "  Focal length (35mm equiv.): " + d.focal_length + "\n";
  if (d.has_zoom) out += "  Digital zoom: " + d.zoom + "\n";
  out += "  White balance: " + d.white_balance + "\n";
  out += "  Exposure mode: " + d.exposure_mode + "\n";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// ImageMetadatum

template <class T>
void ImageMetadatum<T>::set_value(T const& value) {
  // Every call resets the text to the default form. Any special form must therefore be applied
  // with set_text after each set_value, as import_exif does.
  m_value = value;
  m_valid = true;
  m_text = text_of(value);
}

template <class T>
void ImageMetadatum<T>::set_value_from_time(vw::camera::ExifDateTime const& time)
  requires(std::is_same_v<T, std::string> || std::is_same_v<T, long>)
{
  if constexpr (std::is_same_v<T, std::string>) {
    set_value(date_time_text(time));
  } else {
    // mktime reads the fields as local time; tm_isdst 0 means no daylight-saving shift is applied.
    // The zero-initialised std::tm leaves every unset field at 0.
    std::tm tm{};
    tm.tm_year = time.year - 1900;
    tm.tm_mon = time.month - 1;
    tm.tm_mday = time.day;
    tm.tm_hour = time.hour;
    tm.tm_min = time.minute;
    tm.tm_sec = time.second;
    tm.tm_isdst = 0;
    set_value(long(std::mktime(&tm)));
  }
}

// These explicit instantiations back the extern template declarations in the header, which other
// files link against. A new T needs an entry in both places.
template class ImageMetadatum<std::string>;
template class ImageMetadatum<long>;
template class ImageMetadatum<double>;
template class ImageMetadatum<int>;

// ---------------------------------------------------------------------------
// ImageMetadata

void ImageMetadata::import_exif(vw::camera::ExifView const& exif) {
  import_field(m_make, [&] { return exif.get_make(); });
  import_field(m_model, [&] { return exif.get_model(); });
  import_field(m_aperture, [&] { return exif.get_f_number(); });
  // set_value has just written the default text, so the special form replaces it, e.g. 5.6 becomes
  // "f/5.6".
  if (m_aperture.valid()) m_aperture.set_text(velmora::string_printf("f/%g", m_aperture.value()));
  import_field(m_iso, [&] { return exif.get_iso(); });
  import_field(m_exposure_time, [&] { return exif.get_exposure_time(); });
  import_field(m_focal_length_35mm, [&] { return exif.get_focal_length_35mm_equiv(); });
  if (m_focal_length_35mm.valid())
    m_focal_length_35mm.set_text(velmora::string_printf("%.1f mm", m_focal_length_35mm.value()));
  // Cleared first, so that a second import without one of the three never
  // keeps the exposure of the first.
  m_exposure.invalidate();
  // Example: ISO 100, 0.02 s and f/4 give 100 × 0.02 / 16 = 0.125.
  if (m_iso.valid() && m_exposure_time.valid() && m_aperture.valid())
    m_exposure.set_value(m_iso.value() * m_exposure_time.value() / (m_aperture.value() * m_aperture.value()));

  import_tag(m_digital_zoom, exif, 0xA404);
  // A value of 1.0 or less reads "off"; 2.5 reads "2.5X".
  if (m_digital_zoom.valid())
    m_digital_zoom.set_text(m_digital_zoom.value() <= 1.0 ? std::string("off")
                                                          : velmora::string_printf("%.1fX", m_digital_zoom.value()));
  import_tag(m_white_balance, exif, 0xA403);
  // 1 is "manual" in EXIF terms: the balance was fixed for the shoot. Values
  // EXIF does not define print as an empty text.
  if (m_white_balance.valid()) m_white_balance.set_text(named_value(m_white_balance.value(), {"Automatic", "Fixed"}));
  import_tag(m_exposure_mode, exif, 0xA402);
  if (m_exposure_mode.valid())
    m_exposure_mode.set_text(named_value(m_exposure_mode.value(), {"Automatic", "Manual", "Auto bracketed"}));

  // The fallback order is capture time, then digitization time, then modification time. A later
  // source is tried only while the earlier ones left m_capture_datetime unknown.
  import_date_time(*this, exif, &vw::camera::ExifView::get_capture_time);
  if (!m_capture_datetime.valid()) import_date_time(*this, exif, &vw::camera::ExifView::get_digitization_time);
  if (!m_capture_datetime.valid()) import_date_time(*this, exif, &vw::camera::ExifView::get_modification_time);

  // These are the EXIF-declared dimensions, kept apart from m_image_size, which set_image_size
  // takes from the opened file.
  import_field(m_exif_width, [&] { return exif.get_width(); });
  import_field(m_exif_height, [&] { return exif.get_height(); });
}

void ImageMetadata::set_image_size(int columns, int rows) {
  m_image_size.set_value(velmora::string_printf("%dx%d", columns, rows));
  // The product is computed in double so large panoramas cannot overflow int. For example,
  // 4000x3000 gives 1.2e7, shown as "12.0 megapixels". Counts below 1e6 keep the default double
  // text.
  double const count = double(columns) * double(rows);
  m_num_pixels.set_value(count);
  if (count >= 1e9)
    m_num_pixels.set_text(velmora::string_printf("%.1f gigapixels", count / 1e9));
  else if (count >= 1e6)
    m_num_pixels.set_text(velmora::string_printf("%.1f megapixels", count / 1e6));
}

std::string ImageMetadata::human_readable() const {
  // The zoom line takes text() rather than display(), because describe prints it only when the tag
  // is valid.
  return describe({m_make.display(), m_model.display(), m_image_size.display(), m_num_pixels.display(),
                   m_capture_datetime.display(), m_aperture.display(), m_exposure_time.display(), m_iso.display(),
                   m_focal_length_35mm.display(), m_digital_zoom.valid(), m_digital_zoom.text(),
                   m_white_balance.display(), m_exposure_mode.display()});
}

// ---------------------------------------------------------------------------
// Summaries

std::string ImageMetadatumSet::human_readable() const {
  std::string result;
  // m_values is a std::set, so each distinct text appears once, joined with ", " in byte order.
  for (std::string const& value : m_values) {
    if (!result.empty()) result += ", ";
    result += value;
  }
  return with_unknown(result, m_num_unknown);
}

template <class T>
void ImageMetadatumRange<T>::add(ImageMetadatum<T> const& datum) {
  // Unknown values are only counted. Known values are appended, and the range is marked for
  // re-sorting.
  if (datum.valid()) {
    m_values.push_back(datum);
    m_sorted = false;
  } else {
    ++m_num_unknown;
  }
}

template <class T>
void ImageMetadatumRange<T>::sort() const {
  // An empty range throws before sorting. The mutable members let const callers sort lazily, and a
  // later add clears m_sorted again.
  if (m_values.empty()) throw std::runtime_error("No valid data");
  if (!m_sorted) {
    // operator< asserts that both operands are valid, which holds because add stores only valid
    // data.
    std::sort(m_values.begin(), m_values.end());
    m_sorted = true;
  }
}

template <class T>
ImageMetadatum<T> const& ImageMetadatumRange<T>::min() const {
  sort();
  return m_values.front();
}

template <class T>
ImageMetadatum<T> const& ImageMetadatumRange<T>::max() const {
  sort();
  return m_values.back();
}

template <class T>
ImageMetadatum<T> const& ImageMetadatumRange<T>::median() const {
  sort();
  // The index is size / 2: for 4 values it is 2, the third; for 5 values it is also 2, the true
  // middle.
  return m_values[m_values.size() / 2];
}

template <class T>
std::string ImageMetadatumRange<T>::human_readable() const {
  std::string result;
  // min() throws on an empty range, so the empty case falls straight through to with_unknown. When
  // all values are equal, only the minimum is shown.
  if (!m_values.empty()) {
    result = min().display();
    if (min() < max()) result += " - " + max().display();
  }
  return with_unknown(result, m_num_unknown);
}

template class ImageMetadatumRange<std::string>;
template class ImageMetadatumRange<double>;
template class ImageMetadatumRange<int>;

void ImageMetadataCondensed::add(ImageMetadata const& m) {
  // Only these twelve facts are summarised; m_capture_seconds, m_exposure, m_exif_width and
  // m_exif_height are not. m_image_size and m_num_pixels count as unknown unless set_image_size
  // ran before this call.
  m_makes.add(m.m_make);
  m_models.add(m.m_model);
  m_capture_times.add(m.m_capture_datetime);
  m_apertures.add(m.m_aperture);
  m_isos.add(m.m_iso);
  m_exposure_times.add(m.m_exposure_time);
  m_focal_lengths.add(m.m_focal_length_35mm);
  m_digital_zooms.add(m.m_digital_zoom);
  m_white_balances.add(m.m_white_balance);
  m_exposure_modes.add(m.m_exposure_mode);
  m_image_sizes.add(m.m_image_size);
  m_pixel_counts.add(m.m_num_pixels);
}

std::string ImageMetadataCondensed::human_readable() const {
  // The zoom line appears when at least one picture had the tag, i.e. m_num_known is non-zero.
  return describe({m_makes.human_readable(), m_models.human_readable(), m_image_sizes.human_readable(),
                   m_pixel_counts.human_readable(), m_capture_times.human_readable(), m_apertures.human_readable(),
                   m_exposure_times.human_readable(), m_isos.human_readable(), m_focal_lengths.human_readable(),
                   m_digital_zooms.m_num_known != 0, m_digital_zooms.human_readable(),
                   m_white_balances.human_readable(), m_exposure_modes.human_readable()});
}
