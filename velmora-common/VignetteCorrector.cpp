// Vignetting curve and its table-driven, dithered removal (8.8 fixed point).
#include "velmora-common/VignetteCorrector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <vw/Core/Log.h>

#include "common/AbortHandler.h"
#include "libupload/Utils.h"

namespace {

// Ids start at 1, so a thread cache still holding its initial id 0 never matches a corrector, and
// each corrector gets an id no other corrector in the process shares.
std::atomic<std::uint64_t> next_corrector_id{1};

// Which corrector's state the calling thread used last, so that a thread
// finds its own state without taking the corrector's lock per pixel.
struct ThreadCache {
  // 0 means no corrector is cached yet.
  std::uint64_t id = 0;
  void* state = nullptr;
};
// One slot per thread: a thread that alternates between two correctors takes the lock on every
// switch, but finds its existing state in the map, so its dither sequence continues rather than
// restarting.
thread_local ThreadCache thread_cache;

}  // namespace

VignetteCurve::VignetteCurve(const vw::math::Vector<double, 0>& coeffs) {
  VELMORA_ASSERT(coeffs.size() == 2);
  m_c0 = float(coeffs[0]);
  m_c1 = float(coeffs[1]);
}

// Checks the count before finiteness and both before construction, so bad input raises the
// exception and never reaches the constructor's assertion.
VignetteCurve VignetteCurve::checked(const vw::math::Vector<double, 0>& coeffs, const std::string& source) {
  if (coeffs.size() != 2)
    throw std::runtime_error("The vignette curve from " + source + " must have 2 coefficients, not " +
                             std::to_string(coeffs.size()));
  if (!std::isfinite(coeffs[0]) || !std::isfinite(coeffs[1]))
    throw std::runtime_error("The vignette curve from " + source + " has a coefficient that is not a number");
  return VignetteCurve(coeffs);
}

float VignetteCurve::attenuation(float r) const { return attenuation_r2(r * r); }

// The products are formed in float and summed in double. Example: c0 = -0.3, c1 = 0.05, r2 = 1
// gives 1 - 0.3 + 0.05 = 0.75.
float VignetteCurve::attenuation_r2(float r2) const {
  double sum = 1.0;
  sum += m_c0 * r2;
  sum += m_c1 * (r2 * r2);
  return float(sum);
}

float VignetteCurve::attenuation(const vw::math::Vector<double, 0>& coeffs, float r) {
  return VignetteCurve(coeffs).attenuation(r);
}

vw::math::Vector<double, 0> VignetteCurve::params() const {
  vw::math::Vector<double, 0> result(2);
  result[0] = m_c0;
  result[1] = m_c1;
  return result;
}

// A zero coefficient prints as " + 0*r^2"; a negative one prints its magnitude after " - ".
std::string VignetteCurve::function_string() const {
  std::string text = "1";
  const float coeffs[2] = {m_c0, m_c1};
  const int exponents[2] = {2, 4};
  for (int k = 0; k < 2; ++k) {
    if (coeffs[k] >= 0)
      text += velmora::string_printf(" + %g*r^%d", double(coeffs[k]), exponents[k]);
    else
      text += velmora::string_printf(" - %g*r^%d", double(-coeffs[k]), exponents[k]);
  }
  return text;
}

VignetteCorrector::VignetteCorrector(std::shared_ptr<CameraResponse> response, const VignetteCurve& curve)
    : m_response(std::move(response)), m_id(next_corrector_id++) {
  // 2^-4 = 1/16 is the bin width, so the 64 bins sit at r2 = 0, 1/16, ..., 63/16, and rad2_max
  // logs as 4 - 1/16 = 3.9375, the last bin.
  const float rad2_delta = std::ldexp(1.0f, log_rad2_delta);
  vw::vw_out(vw::DebugMessage, "console") << velmora::string_printf(
      "VignetteCorrector: log_rad2_max=%d log_rad2_delta=%d rad2_max=%g log_nrad2=%d nrad2=%d nvalue=%d\n",
      log_rad2_max, log_rad2_delta, double(float(1 << log_rad2_max) - rad2_delta), log_rad2_max - log_rad2_delta,
      nrad2, nvalue);

  for (int i = 0; i < nrad2; ++i) {
    const float r2 = float(i) * rad2_delta;
    const float g = curve.attenuation_r2(r2);
    const float h = 1.0f / g;
    float e = 1.0f, m;
    // With a response the entry is 256 m (l/255)^e, e = h^p1; at h = 1, e is 1 and m is 255, so
    // every value maps to itself. Without one it is l h 256. Example: g = 0.8, h = 1.25, l = 200
    // gives 64000 (250.0); l = 220 would give 70400 and is clamped below.
    if (m_response && h > 0) {
      e = std::pow(h, m_response->p1);
      m = 255.0f * std::pow(m_response->p0, 1.0f - e);
    } else {
      // A negative gain (a curve below zero) maps every value to 0.
      m = h < 0 ? 0.0f : 255.0f * h;
    }
    VELMORA_ASSERT(m >= 0);
    for (int l = 0; l < nvalue; ++l) {
      float entry = std::floor(std::pow(float(l) / 255.0f, e) * m * 256.0f + 0.5f);
      // 0 times an infinite gain (a curve reaching 0) is NaN: black stays black.
      if (std::isnan(entry)) entry = 0.0f;
      // 65280 plus the largest dither 255 is 65535, which still shifts down to 255, so
      // correct_channel never wraps past 255.
      if (entry > float(max_entry)) entry = float(max_entry);
      // Value-major layout: the 64 bins of one value are contiguous, so bin and bin + 1 are
      // neighbours in memory.
      m_table[std::size_t(l) * nrad2 + std::size_t(i)] = std::uint16_t(entry);
    }
  }
}

VignetteCorrector::~VignetteCorrector() {
  const Counts total = counts();
  if (total.pixels == 0) return;
  const double pixels = double(total.pixels);
  // Pixels with alpha 255 are whatever is neither transparent nor partial.
  const std::uint64_t opaque = total.pixels - total.alpha_0 - total.alpha_mid;
  vw::vw_out(vw::DebugMessage, "console") << velmora::string_printf(
      "VignetteCorrector: of %lld pixels, %.2f%% alpha_255, %.2f%% alpha_mid, %.2f%% alpha_0\n",
      (long long)total.pixels, 100.0 * double(opaque) / pixels, 100.0 * double(total.alpha_mid) / pixels,
      100.0 * double(total.alpha_0) / pixels);
  vw::vw_out(vw::DebugMessage, "console")
      << velmora::string_printf("VignetteCorrector: %lld pixels had huge radius\n", (long long)total.huge_radius);
}

VignetteCorrector::Counts VignetteCorrector::counts() const {
  std::lock_guard<std::mutex> lock(m_states_mutex);
  Counts total;
  for (const auto& [thread, state] : m_states) {
    total.pixels += state->counts.pixels;
    total.alpha_0 += state->counts.alpha_0;
    total.alpha_mid += state->counts.alpha_mid;
    total.huge_radius += state->counts.huge_radius;
  }
  return total;
}

// The cached pointer stays valid because the state is owned by a unique_ptr in m_states, which is
// never erased while the corrector lives; only a cache miss takes the lock.
VignetteCorrector::ThreadState& VignetteCorrector::thread_state() const {
  ThreadCache& cache = thread_cache;
  if (cache.id == m_id) return *static_cast<ThreadState*>(cache.state);
  std::lock_guard<std::mutex> lock(m_states_mutex);
  auto& state = m_states[std::this_thread::get_id()];
  if (!state) state = std::make_unique<ThreadState>();
  cache.id = m_id;
  cache.state = state.get();
  return *state;
}

// Interpolates in 8.8 fixed point, then adds a dither in 0..255 before the shift, so it rounds up
// with probability equal to the fraction. Example: t0 = 51200 (200.0), t1 = 51328 (200.5), frac
// 0.5 gives 51264, which becomes 201 only for dither >= 192, one draw in four.
unsigned char VignetteCorrector::correct_channel(unsigned char v, int bin, float frac, int dither) const {
  VELMORA_ASSERT(bin >= 0 && bin < nrad2 - 1);
  const float t0 = table_entry(v, bin);
  const float t1 = table_entry(v, bin + 1);
  return (unsigned char)((int(t0 + (t1 - t0) * frac) + dither) >> 8);
}

// Takes bits 23..30 of the generator's 32-bit output, a value in 0..255.
int VignetteCorrector::draw_dither(ThreadState& state) { return int((state.dither() >> 23) & 0xff); }

unsigned char VignetteCorrector::correct_opaque_channel(unsigned char v, int bin, float frac) const {
  return correct_channel(v, bin, frac, draw_dither(thread_state()));
}

// Unpremultiplies, corrects, then premultiplies again with rounding. Example: alpha 128, v 100
// gives 199; if 199 comes back, (128 * 199 + 127) / 255 = 100.
unsigned char VignetteCorrector::correct_transparent_channel(unsigned char v, unsigned char alpha, int bin,
                                                             float frac) const {
  const int unpremultiplied = std::min(255, int(float(v) * 255.0f / float(alpha)));
  return (unsigned char)((alpha * correct_opaque_channel((unsigned char)unpremultiplied, bin, frac) + 127) / 255);
}

// A one-pixel row, so it counts and draws exactly as correct_row does.
vw::PixelRGBA<unsigned char> VignetteCorrector::correct(const vw::PixelRGBA<unsigned char>& pixel, float r2) const {
  vw::PixelRGBA<unsigned char> result = pixel;
  correct_row(&result, &r2, 1);
  return result;
}

void VignetteCorrector::correct_row(vw::PixelRGBA<unsigned char>* pixels, const float* r2, int n) const {
  ThreadState& state = thread_state();
  // The dither of a chunk is drawn in one tight loop, three values per pixel
  // that is not transparent, in pixel order: the same sequence as drawing per
  // channel.
  constexpr int chunk = 64;
  int dither[3 * chunk];
  for (int start = 0; start < n; start += chunk) {
    const int end = std::min(n, start + chunk);
    int draws = 0;
    // Transparent pixels draw no dither, so they are counted out before drawing.
    for (int i = start; i < end; ++i) draws += pixels[i].a() != 0 ? 3 : 0;
    for (int k = 0; k < draws; ++k) dither[k] = draw_dither(state);
    const int* d = dither;
    for (int i = start; i < end; ++i) {
      vw::PixelRGBA<unsigned char>& pixel = pixels[i];
      // Every pixel is counted, transparent ones included.
      ++state.counts.pixels;
      const unsigned char alpha = pixel.a();
      if (alpha == 0) {
        ++state.counts.alpha_0;
        continue;
      }
      // Scales r2 to bin units (times 16). Example: r2 = 1.03 gives s = 16.48, bin 16, frac 0.48.
      float s = r2[i] * float(1 << -log_rad2_delta);
      if (!(s >= 0)) s = 0;  // a NaN radius reads the centre rather than any memory
      int bin;
      float frac;
      // From s = 63 on, the value of the last bin (r2 = 3.9375) is used; bin 62 with frac 1 keeps
      // bin + 1 inside the table.
      if (s >= float(nrad2 - 1)) {
        ++state.counts.huge_radius;
        bin = nrad2 - 2;
        frac = 1.0f;
      } else {
        bin = int(s);
        frac = s - float(bin);
      }
      if (alpha == 255) {
        for (int c = 0; c < 3; ++c) pixel.c[c] = correct_channel(pixel.c[c], bin, frac, d[c]);
      } else {
        // Same unpremultiply and repremultiply as correct_transparent_channel, but using this
        // chunk's pre-drawn dither.
        ++state.counts.alpha_mid;
        for (int c = 0; c < 3; ++c) {
          // Channels are premultiplied (c <= alpha); a larger one is clamped.
          const int v = std::min(255, int(float(pixel.c[c]) * 255.0f / float(alpha)));
          const int corrected = correct_channel((unsigned char)v, bin, frac, d[c]);
          pixel.c[c] = (unsigned char)((alpha * corrected + 127) / 255);
        }
      }
      // Advances only for pixels that drew, matching the count in draws.
      d += 3;
    }
  }
}
