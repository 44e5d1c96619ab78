// Vignetting: the radial attenuation curve a(r) = 1 + c0 r^2 + c1 r^4 and its
// removal from 8-bit RGBA pixels.
//
// The corrector precomputes, for 64 bins of the squared normalised radius
// (width 1/16) and every pixel value, the corrected value in 8.8 fixed point;
// a pixel then costs one interpolation between two bins and a random dither
// of the fraction per colour channel. Rows of pixels are corrected at once,
// their dither drawn in bulk. With a camera response the gain 1/a(r)
// multiplies radiance, not the pixel value.
//
// Several projection workers call correct() on one corrector: the table is
// read-only, and each thread draws its dither from a Mersenne Twister of its
// own seeded with 1 and keeps its own counters (no lock per pixel); the
// counters are summed for the statistics logged at destruction.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <vw/Image/PixelTypes.h>
#include <vw/Math/Vector.h>

#include "velmora-common/CameraResponse.h"

class VignetteCurve {
public:
  // coeffs must hold exactly c0 and c1 (asserted); use checked() for input.
  explicit VignetteCurve(const vw::math::Vector<double, 0>& coeffs);
  // Refuses, with std::runtime_error naming source, a curve from the command
  // line or a project file that has not exactly two finite coefficients.
  static VignetteCurve checked(const vw::math::Vector<double, 0>& coeffs, const std::string& source);

  float attenuation(float r) const;
  float attenuation_r2(float r2) const;
  static float attenuation(const vw::math::Vector<double, 0>& coeffs, float r);

  // (c0, c1), as the project file stores them.
  vw::math::Vector<double, 0> params() const;
  // "1 - 0.3*r^2 + 0.05*r^4".
  std::string function_string() const;

private:
  float m_c0, m_c1;
};

class VignetteCorrector {
public:
  static constexpr int log_rad2_max = 2;
  static constexpr int log_rad2_delta = -4;
  static constexpr int nrad2 = 64;
  static constexpr int nvalue = 256;
  static constexpr std::uint16_t max_entry = 65280;  // 255 in 8.8 fixed point

  // response may be empty (a linear camera).
  VignetteCorrector(std::shared_ptr<CameraResponse> response, const VignetteCurve& curve);
  VignetteCorrector(const VignetteCorrector&) = delete;
  VignetteCorrector& operator=(const VignetteCorrector&) = delete;
  ~VignetteCorrector();

  // r2: squared distance from the picture centre over half the shorter side.
  vw::PixelRGBA<unsigned char> correct(const vw::PixelRGBA<unsigned char>& pixel, float r2) const;
  // Corrects n pixels in place, pixel i at r2[i]: the same results, and the
  // same draws from the thread's dither, as n calls of correct() in order.
  void correct_row(vw::PixelRGBA<unsigned char>* pixels, const float* r2, int n) const;
  // bin in 0..62 (asserted); interpolates towards bin + 1 by frac.
  unsigned char correct_opaque_channel(unsigned char v, int bin, float frac) const;
  // For a channel premultiplied by alpha (1..254).
  unsigned char correct_transparent_channel(unsigned char v, unsigned char alpha, int bin, float frac) const;

  // The 8.8 entry of value v in radius bin.
  std::uint16_t table_entry(int v, int bin) const { return m_table[std::size_t(v) * nrad2 + std::size_t(bin)]; }

  struct Counts {
    std::uint64_t pixels = 0;
    std::uint64_t alpha_0 = 0;
    std::uint64_t alpha_mid = 0;
    std::uint64_t huge_radius = 0;
  };
  // The counts of all threads so far; for tests and the statistics, not to be
  // called while workers still correct.
  Counts counts() const;

private:
  struct ThreadState {
    std::mt19937 dither{1};
    Counts counts;
  };
  ThreadState& thread_state() const;
  static int draw_dither(ThreadState& state);
  unsigned char correct_channel(unsigned char v, int bin, float frac, int dither) const;

  std::shared_ptr<CameraResponse> m_response;
  std::array<std::uint16_t, std::size_t(nvalue) * nrad2> m_table{};
  const std::uint64_t m_id;  // tells this corrector apart in the threads' caches
  mutable std::mutex m_states_mutex;
  mutable std::map<std::thread::id, std::unique_ptr<ThreadState>> m_states;
};
