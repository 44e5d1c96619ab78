// EXIF reading with exiv2 (see Exif.h).
#include <vw/Camera/Exif.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>

#include <exiv2/exiv2.hpp>

namespace vw {
namespace camera {

namespace {

// Once per process: no exiv2 warnings on standard error, and the XMP toolkit
// set up before pictures are read on several threads at once (its lazy set-up
// is not thread-safe).
void init_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
}

// Offset of the TIFF header of the EXIF block inside the file: after
// "Exif\0\0" in a JPEG's APP1 segment, or 0 for a TIFF file; -1 when it
// cannot be found.
int64 find_tiff_header(std::string const& filename) {
  // The file is read only to find this offset; entries hold no file positions, so
  // get_thumbnail_location depends on this scan.
  std::ifstream in(filename, std::ios::binary);
  unsigned char b[4];
  if (!in.read(reinterpret_cast<char*>(b), 4)) return -1;
  // A TIFF file starts with its byte-order mark and then the number 42 in that byte order: "II" 2A
  // 00 for little-endian, "MM" 00 2A for big-endian.
  if ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) || (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42))
    return 0;  // TIFF-based files: offsets count from the file's start
  // A JPEG starts with the start-of-image marker FF D8; any other start gives -1.
  if (!(b[0] == 0xFF && b[1] == 0xD8)) return -1;
  in.seekg(2);
  // pos is the file offset of the marker being read; reads are always followed by an explicit seek
  // to pos, so bytes read past a marker never shift it.
  uint64 pos = 2;
  for (;;) {
    if (!in.read(reinterpret_cast<char*>(b), 4)) return -1;
    if (b[0] != 0xFF) return -1;
    // A fill byte moves pos on by one, so the next read starts at the following FF.
    if (b[1] == 0xFF) {  // fill byte
      in.seekg(std::streamoff(pos + 1));
      ++pos;
      continue;
    }
    const unsigned marker = b[1];
    // The big-endian length counts its own two bytes but not the marker, so the next marker is at
    // pos + 2 + len. Example: a segment at 2 with length 16 puts the next marker at 20.
    const uint64 len = (uint64(b[2]) << 8) | b[3];
    // A length under 2 could not even hold its own bytes and would leave pos stuck.
    if (marker == 0xDA || marker == 0xD9 || len < 2) return -1;  // image data: no EXIF before it
    // len >= 8 means the segment holds the two length bytes plus the six identifier bytes.
    if (marker == 0xE1 && len >= 8) {
      char id[6];
      if (!in.read(id, 6)) return -1;
      // The header follows the marker (2 bytes), the length (2) and the identifier (6). Example:
      // an APP1 directly after the start marker, at 2, gives 12.
      if (std::memcmp(id, "Exif\0\0", 6) == 0) return int64(pos + 4 + 6);
    }
    // An APP1 with another identifier is skipped like any other segment.
    pos += 2 + len;
    in.seekg(std::streamoff(pos));
  }
}

ExifErr missing_tag(uint16 tag, std::string const& filename) {
  char hex[8];
  // "0x" plus four hex digits plus the terminator fits the eight bytes.
  std::snprintf(hex, sizeof hex, "0x%04X", unsigned(tag));
  return ExifErr(std::string("EXIF tag ") + hex + " not found in " + filename);
}

}  // namespace

ExifView::ExifView(std::string const& filename) : m_filename(filename) {
  init_exiv2();
  try {
    // Failures inside exiv2 reach the std::exception handler below and become ExifErr with the
    // file's name.
    auto image = Exiv2::ImageFactory::open(filename);
    if (!image.get()) throw ExifErr("Cannot read EXIF data of " + filename);
    image->readMetadata();
    Exiv2::ExifData const& data = image->exifData();
    if (data.empty()) throw ExifErr("No EXIF data in " + filename);
    for (auto const& d : data) {
      Entry e;
      e.group = d.groupName();
      e.name = d.tagName();
      e.tag = d.tag();
      e.text = d.toString();
      // Rationals and integers exactly (f/2.8 stays 2.8 in double precision).
      switch (d.typeId()) {
        case Exiv2::unsignedRational:
        case Exiv2::signedRational:
          for (long i = 0; i < d.count(); ++i) {
            Exiv2::Rational r = d.toRational(i);
            // A zero denominator gives NaN; number() then reports the tag as not found.
            e.numbers.push_back(r.second != 0 ? double(r.first) / double(r.second)
                                              : std::numeric_limits<double>::quiet_NaN());
          }
          break;
        case Exiv2::unsignedByte:
        case Exiv2::unsignedShort:
        case Exiv2::unsignedLong:
        case Exiv2::signedByte:
        case Exiv2::signedShort:
        case Exiv2::signedLong:
        case Exiv2::tiffIfd:
          for (long i = 0; i < d.count(); ++i) e.numbers.push_back(double(d.toLong(i)));
          break;
        case Exiv2::tiffFloat:
        case Exiv2::tiffDouble:
          for (long i = 0; i < d.count(); ++i) e.numbers.push_back(double(d.toFloat(i)));
          break;
        // Strings and undefined data keep only their text; numbers stays empty.
        default: break;
      }
      m_entries.push_back(std::move(e));
    }
  } catch (ExifErr const&) {
    // ExifErr is rethrown unchanged so the handler below does not wrap its message again.
    throw;
  } catch (std::exception const& e) {
    throw ExifErr("Cannot read EXIF data of " + filename + ": " + e.what());
  }
  m_tiff_offset = find_tiff_header(filename);
}

ExifView::Entry const* ExifView::find(std::string const& group, std::string const& name) const {
  // Linear search; with duplicate group and name, the first entry read wins.
  for (auto const& e : m_entries)
    if (e.group == group && e.name == name) return &e;
  return nullptr;
}

ExifView::Entry const* ExifView::find_tag(uint16 tag) const {
  // Photo is searched before Image, then any group but Thumbnail, so a tag in both IFD0 and IFD1
  // gives the main image's value.
  for (const char* group : {"Photo", "Image"})
    for (auto const& e : m_entries)
      if (e.tag == tag && e.group == group) return &e;
  for (auto const& e : m_entries)
    if (e.tag == tag && e.group != "Thumbnail") return &e;
  return nullptr;
}

double ExifView::number(std::string const& group, std::string const& name) const {
  Entry const* e = find(group, name);
  // A NaN from a rational with a zero denominator counts as missing.
  if (!e || e->numbers.empty() || !std::isfinite(e->numbers[0]))
    throw ExifErr("EXIF tag Exif." + group + "." + name + " not found in " + m_filename);
  return e->numbers[0];
}

std::string ExifView::get_make() const {
  Entry const* e = find("Image", "Make");
  if (!e || e->text.empty()) throw ExifErr("EXIF camera make not found in " + m_filename);
  return e->text;
}

std::string ExifView::get_model() const {
  Entry const* e = find("Image", "Model");
  if (!e || e->text.empty()) throw ExifErr("EXIF camera model not found in " + m_filename);
  return e->text;
}

double ExifView::get_f_number() const {
  try {
    double f = number("Photo", "FNumber");
    // A missing, zero or negative FNumber falls back to ApertureValue; only the first lookup's
    // error is caught.
    if (f > 0) return f;
  } catch (ExifErr const&) {
  }
  double av = number("Photo", "ApertureValue");
  // Example: an ApertureValue of 3 gives 2^1.5, about 2.83.
  return std::pow(2.0, av / 2.0);
}

double ExifView::get_iso() const { return number("Photo", "ISOSpeedRatings"); }

double ExifView::get_exposure_time() const {
  try {
    double t = number("Photo", "ExposureTime");
    if (t > 0) return t;
  } catch (ExifErr const&) {
  }
  double tv = number("Photo", "ShutterSpeedValue");
  // Example: a ShutterSpeedValue of 7 gives 2^-7 = 1/128 s.
  return std::pow(2.0, -tv);
}

double ExifView::get_focal_length_35mm_equiv() const {
  try {
    double f35 = number("Photo", "FocalLengthIn35mmFilm");
    if (f35 > 0) return f35;
  } catch (ExifErr const&) {
  }
  const double f = number("Photo", "FocalLength");
  const double xres = number("Photo", "FocalPlaneXResolution");
  double unit_mm = 25.4;  // inches unless told otherwise
  if (Entry const* u = find("Photo", "FocalPlaneResolutionUnit"); u && !u->numbers.empty()) {
    // Unit 3 is centimetres, 4 millimetres, 5 micrometres; 2 and any other value keep inches.
    switch (int(u->numbers[0])) {
      case 3: unit_mm = 10.0; break;
      case 4: unit_mm = 1.0; break;
      case 5: unit_mm = 0.001; break;
      default: break;
    }
  }
  // Pixel width over pixels per unit gives the width in units. Example: 6000 px at 2000 per cm
  // (unit 3) is 3 cm, 30 mm; a focal length of 50 then gives 50 × 36 / 30 = 60.
  const double sensor_mm = double(get_width()) / xres * unit_mm;
  // The negated comparisons also reject NaN.
  if (!(f > 0) || !(sensor_mm > 0)) throw ExifErr("EXIF focal length not usable in " + m_filename);
  return f * 36.0 / sensor_mm;
}

int ExifView::get_width() const {
  Entry const* e = find("Photo", "PixelXDimension");
  // The fallback is taken too when the Photo entry exists but has no numeric value.
  if (!e || e->numbers.empty()) e = find("Image", "ImageWidth");
  if (!e || e->numbers.empty()) throw ExifErr("EXIF pixel width not found in " + m_filename);
  return int(e->numbers[0]);
}

int ExifView::get_height() const {
  Entry const* e = find("Photo", "PixelYDimension");
  if (!e || e->numbers.empty()) e = find("Image", "ImageLength");
  if (!e || e->numbers.empty()) throw ExifErr("EXIF pixel height not found in " + m_filename);
  return int(e->numbers[0]);
}

ExifDateTime ExifView::date_time(std::string const& group, std::string const& name) const {
  Entry const* e = find(group, name);
  ExifDateTime t;
  // All six fields of "YYYY:MM:DD HH:MM:SS" must parse; only year, month and day are
  // range-checked.
  if (!e || std::sscanf(e->text.c_str(), "%d:%d:%d %d:%d:%d", &t.year, &t.month, &t.day, &t.hour, &t.minute,
                        &t.second) != 6 ||
      t.year <= 0 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31)
    throw ExifErr("EXIF date-time Exif." + group + "." + name + " not found in " + m_filename);
  return t;
}

ExifDateTime ExifView::get_capture_time() const { return date_time("Photo", "DateTimeOriginal"); }
ExifDateTime ExifView::get_digitization_time() const { return date_time("Photo", "DateTimeDigitized"); }
ExifDateTime ExifView::get_modification_time() const { return date_time("Image", "DateTime"); }

bool ExifView::has_tag(uint16 tag) const { return find_tag(tag) != nullptr; }

void ExifView::query_by_tag(uint16 tag, double& value) const {
  Entry const* e = find_tag(tag);
  if (!e || e->numbers.empty()) throw missing_tag(tag, m_filename);
  value = e->numbers[0];
}

void ExifView::query_by_tag(uint16 tag, int& value) const {
  double v = 0;
  query_by_tag(tag, v);
  // Rounds halves away from zero: 2.5 gives 3, -2.5 gives -3.
  value = int(std::lround(v));
}

void ExifView::query_by_tag(uint16 tag, std::string& value) const {
  Entry const* e = find_tag(tag);
  // Needs no numeric value, so a text-only tag succeeds here where the numeric overloads throw.
  if (!e) throw missing_tag(tag, m_filename);
  value = e->text;
}

uint64 ExifView::get_thumbnail_location() const {
  Entry const* e = find("Thumbnail", "JPEGInterchangeFormat");
  if (!e || e->numbers.empty() || e->numbers[0] <= 0) throw ExifErr("No EXIF thumbnail in " + m_filename);
  if (m_tiff_offset < 0) throw ExifErr("Cannot locate the EXIF thumbnail in " + m_filename);
  // The stored offset counts from the TIFF header. Example: a header at 12 and a value of 5000
  // give byte 5012 of the file.
  return uint64(m_tiff_offset) + uint64(e->numbers[0]);
}

uint64 ExifView::get_thumbnail_size() const {
  Entry const* e = find("Thumbnail", "JPEGInterchangeFormatLength");
  if (!e || e->numbers.empty() || e->numbers[0] <= 0) throw ExifErr("No EXIF thumbnail in " + m_filename);
  return uint64(e->numbers[0]);
}

}  // namespace camera
}  // namespace vw
