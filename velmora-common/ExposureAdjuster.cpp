// Exposure equalisation through a tabulated camera response: forward table
// with linear interpolation, inverse table sampled by bisection.
#include "velmora-common/ExposureAdjuster.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <vw/Core/Log.h>

#include "common/AbortHandler.h"

namespace {

constexpr int top_value = 255;

// Up to three leading numbers of a data line, read in "C" conventions:
// a number, an integer pixel value, a number. Returns how many were read.
int parse_response_line(const std::string& line, double& first, long& value, double& radiance) {
  const char* p = line.data();
  const char* const end = p + line.size();
  auto next_token = [&](const char*& begin, const char*& stop) {
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    begin = p;
    while (p < end && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    stop = p;
    return begin < stop;
  };
  const char *b, *e;
  if (!next_token(b, e) || std::from_chars(b, e, first).ptr != e) return 0;
  if (!next_token(b, e) || std::from_chars(b, e, value).ptr != e) return 1;
  if (!next_token(b, e) || std::from_chars(b, e, radiance).ptr != e) return 2;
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
    const int items = parse_response_line(line, first, value, radiance);
    if (items == 0) continue;  // blank line or column titles
    if (items < 3) line_error(path, line_number, "expected \"<number> <pixel value> <radiance>\"");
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
