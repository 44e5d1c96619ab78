// Exposure equalisation through a tabulated camera response: forward table
// with linear interpolation, inverse table sampled by bisection.
#include "velmora-common/ExposureAdjuster.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <vw/Core/Log.h>

#include "common/AbortHandler.h"

namespace {

constexpr int top_value = 255;

// One number as "%g" reads it: an optional sign, then decimal or hexadecimal
// ("0x") digits with an optional exponent, or "inf", "infinity", "nan".
// Returns the end of the number, or nullptr when none starts at p. A number
// too large or too small for a double reads as NaN, which no check accepts.
const char* scan_real(const char* p, const char* end, double& out) {
  const bool negative = p < end && *p == '-';
  if (p < end && (*p == '+' || *p == '-')) ++p;
  if (p == end || *p == '+' || *p == '-') return nullptr;
  std::from_chars_result r{};
  if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    r = std::from_chars(p + 2, end, out, std::chars_format::hex);
    if (r.ptr == p + 2) r = {p + 1, std::errc()};  // "0x" with no digits reads as 0
    if (r.ptr == p + 1) out = 0;
  } else {
    r = std::from_chars(p, end, out);
    if (r.ptr == p) return nullptr;
  }
  if (r.ec == std::errc::result_out_of_range) out = NAN;
  if (negative) out = -out;
  return r.ptr;
}

// One integer as "%d" reads it: an optional sign and decimal digits. An
// integer outside the range of long reads as the largest long.
const char* scan_integer(const char* p, const char* end, long& out) {
  const bool negative = p < end && *p == '-';
  if (p < end && (*p == '+' || *p == '-')) ++p;
  if (p == end || !std::isdigit(static_cast<unsigned char>(*p))) return nullptr;
  const auto r = std::from_chars(p, end, out);
  if (r.ec == std::errc::result_out_of_range) out = std::numeric_limits<long>::max();
  if (negative) out = -out;
  return r.ptr;
}

// A data line reads as "%g %d %g" does: a number, an integer pixel value and a
// number, each after optional white space; the rest of the line is ignored.
// Returns how many of the three were read. `whole` tells whether each item
// read ended at white space or the end of the line: "2,5" reads as 2 under
// "%g", which must not pass for a radiance.
int parse_response_line(const std::string& line, double& first, long& value, double& radiance, bool& whole) {
  const char* p = line.data();
  const char* const end = p + line.size();
  whole = true;
  auto item = [&](auto scan, auto& out) {
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char* const next = scan(p, end, out);
    if (!next) return false;
    p = next;
    if (p < end && !std::isspace(static_cast<unsigned char>(*p))) whole = false;
    return true;
  };
  if (!item(scan_real, first)) return 0;
  if (!item(scan_integer, value)) return 1;
  if (!item(scan_real, radiance)) return 2;
  return 3;
}

[[noreturn]] void line_error(const std::string& path, int line_number, const std::string& what) {
  throw std::runtime_error("Response file " + path + " line " + std::to_string(line_number) + ": " + what);
}

}  // namespace

CameraResponse2::CameraResponse2(int nvalues, int ninverse) : m_nvalues(nvalues), m_ninverse(ninverse) {
  VELMORA_ASSERT(nvalues >= 2 && nvalues <= top_value + 1);
  VELMORA_ASSERT(ninverse >= 2);
}

void CameraResponse2::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Can't open response file " + path + " for input");

  std::vector<float> table(std::size_t(m_nvalues) + 1, 0.0f);
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    line = line.substr(0, line.find('#'));
    double first = 0, radiance = 0;
    long value = 0;
    bool whole = true;
    // Blank lines, column titles and lines short of three numbers are skipped.
    if (parse_response_line(line, first, value, radiance, whole) < 3) continue;
    if (!whole) line_error(path, line_number, "expected \"<number> <pixel value> <radiance>\"");
    if (value < 0 || value > top_value) line_error(path, line_number, "pixel value outside 0 to 255");
    const double log2_radiance = std::log(radiance) / std::log(2.0);
    if (!(radiance > 0) || !std::isfinite(log2_radiance)) line_error(path, line_number, "radiance must be positive");
    if (value < m_nvalues) table[std::size_t(value)] = float(log2_radiance);
    if (value == top_value) break;
  }
  if (in.bad()) throw std::runtime_error("Error reading response file " + path);

  for (int v = 1; v < m_nvalues; ++v) {
    if (!(table[std::size_t(v)] > table[std::size_t(v) - 1]))
      throw std::runtime_error("Response file " + path + ": the log2 radiance of pixel value " + std::to_string(v) +
                               " is not above that of " + std::to_string(v - 1) +
                               " (every value 0 to 255 needs a strictly increasing radiance)");
  }
  table[std::size_t(m_nvalues)] = table[std::size_t(m_nvalues) - 1];
  m_log2_radiance_from_value = std::move(table);
  compute_inverse();
}

void CameraResponse2::compute_inverse() {
  VELMORA_ASSERT(!m_log2_radiance_from_value.empty());
  m_min_log2_radiance = m_log2_radiance_from_value.front();
  m_max_log2_radiance = m_log2_radiance_from_value.back();
  std::vector<float> inverse(std::size_t(m_ninverse) + 1);
  for (int i = 0; i < m_ninverse; ++i) {
    const float x = m_min_log2_radiance + (m_max_log2_radiance - m_min_log2_radiance) * float(i) / float(m_ninverse - 1);
    inverse[std::size_t(i)] = value_from_log2_radiance_search(x);
  }
  inverse[std::size_t(m_ninverse)] = inverse[std::size_t(m_ninverse) - 1];
  m_value_from_log2_radiance = std::move(inverse);
}

float CameraResponse2::log2_radiance_from_value(float v) const {
  VELMORA_ASSERT(loaded());
  if (!(v >= 0.0f)) v = 0.0f;
  if (v > float(top_value)) v = float(top_value);
  const int a = int(v);
  const float f = v - float(a);
  return m_log2_radiance_from_value[std::size_t(a)] * (1.0f - f) + m_log2_radiance_from_value[std::size_t(a) + 1] * f;
}

float CameraResponse2::value_from_log2_radiance(float x) const {
  VELMORA_ASSERT(loaded());
  if (!(x >= m_min_log2_radiance)) x = m_min_log2_radiance;
  if (x > m_max_log2_radiance) x = m_max_log2_radiance;
  const float s = (x - m_min_log2_radiance) * float(m_ninverse - 1) / (m_max_log2_radiance - m_min_log2_radiance);
  const int i = std::min(int(s), m_ninverse - 1);
  const float f = s - float(i);
  return m_value_from_log2_radiance[std::size_t(i)] * (1.0f - f) + m_value_from_log2_radiance[std::size_t(i) + 1] * f;
}

float CameraResponse2::value_from_log2_radiance_search(float x) const {
  const auto& entry = m_log2_radiance_from_value;
  if (x < entry[0]) return 0.0f;
  if (x > entry[std::size_t(m_nvalues) - 1]) return float(m_nvalues - 1);
  int lo = 0, hi = m_nvalues - 1;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (entry[std::size_t(mid)] > x)
      hi = mid;
    else
      lo = mid;
  }
  return float(lo) + (x - entry[std::size_t(lo)]) / (entry[std::size_t(hi)] - entry[std::size_t(lo)]);
}

float CameraResponse2::change_exposure(float v, float delta) const {
  return value_from_log2_radiance(log2_radiance_from_value(v) + delta);
}

vw::PixelRGB<unsigned char> CameraResponse2::change_exposure(const vw::PixelRGB<unsigned char>& pixel,
                                                             float delta) const {
  vw::PixelRGB<unsigned char> result;
  for (int c = 0; c < 3; ++c) result.c[c] = (unsigned char)int(change_exposure(float(pixel.c[c]), delta) + 0.5f);
  return result;
}

vw::PixelRGBA<unsigned char> CameraResponse2::change_exposure(const vw::PixelRGBA<unsigned char>& pixel,
                                                              float delta) const {
  vw::PixelRGBA<unsigned char> result = pixel;
  for (int c = 0; c < 3; ++c) result.c[c] = (unsigned char)int(change_exposure(float(pixel.c[c]), delta) + 0.5f);
  return result;
}

ExposureAdjuster::ExposureAdjuster() : m_response(256, 10000) {}

void ExposureAdjuster::calculate_per_image_exposure_adjustments(const std::vector<PictureExposure>& pictures) {
  if (pictures.empty()) throw std::runtime_error("Cannot adjust exposure because no images present");
  if (!m_response.loaded())
    throw std::runtime_error(
        "Cannot adjust exposure because no camera response curve is loaded (--load-camera-response-curve)");
  double sum = 0.0;
  for (const auto& p : pictures) {
    if (!p.exposure_valid || !(p.exposure > 0.0) || !std::isfinite(p.exposure))
      throw std::runtime_error("Cannot adjust exposure because at least one image does not have EXIF exposure information");
    sum += std::log2(p.exposure);
  }
  const double mean = sum / double(pictures.size());
  for (const auto& p : pictures) {
    const double offset = mean - std::log2(p.exposure);
    vw::vw_out(vw::DebugMessage, "console") << p.info << ": adjust exposure by " << offset << "\n";
    m_image_offset[p.picture] = float(offset);
  }
}

float ExposureAdjuster::get_image_adjustment(const Picture& picture) const {
  const auto it = m_image_offset.find(picture);
  VELMORA_ASSERT(it != m_image_offset.end());
  return it->second + m_global_offset;
}
