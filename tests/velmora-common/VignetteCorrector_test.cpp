// Tests of the vignetting curve and its table-driven corrector.
#include "velmora-common/VignetteCorrector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "tests/common/support/LogCapture.h"

namespace {

using Pixel = vw::PixelRGBA<unsigned char>;

VignetteCurve curve(double c0, double c1) {
  vw::math::Vector<double, 0> coeffs(2);
  coeffs[0] = c0;
  coeffs[1] = c1;
  return VignetteCurve(coeffs);
}

std::shared_ptr<CameraResponse> nonlinear() { return std::make_shared<CameraResponse>(); }

}  // namespace

TEST(VignetteCurveTest, AttenuationAndText) {
  const VignetteCurve c = curve(-0.3, 0.05);
  EXPECT_FLOAT_EQ(c.attenuation(0.0f), 1.0f);
  EXPECT_FLOAT_EQ(c.attenuation(2.0f), 1.0f - 0.3f * 4 + 0.05f * 16);
  EXPECT_FLOAT_EQ(c.attenuation_r2(4.0f), c.attenuation(2.0f));
  EXPECT_FLOAT_EQ(VignetteCurve::attenuation(c.params(), 2.0f), c.attenuation(2.0f));
  EXPECT_EQ(c.function_string(), "1 - 0.3*r^2 + 0.05*r^4");
  EXPECT_EQ(curve(0, 0).function_string(), "1 + 0*r^2 + 0*r^4");
  EXPECT_EQ(curve(0.25, -1e-5).function_string(), "1 + 0.25*r^2 - 1e-05*r^4");
  EXPECT_FLOAT_EQ(float(c.params()[0]), -0.3f);
  EXPECT_FLOAT_EQ(float(c.params()[1]), 0.05f);
}

TEST(VignetteCurveTest, CheckedRefusesOtherCoefficientCounts) {
  vw::math::Vector<double, 0> three(3);
  try {
    VignetteCurve::checked(three, "--vignette-curve");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The vignette curve from --vignette-curve must have 2 coefficients, not 3");
  }
  vw::math::Vector<double, 0> nan(2);
  nan[1] = NAN;
  EXPECT_THROW(VignetteCurve::checked(nan, "a.velmora"), std::runtime_error);
  EXPECT_EQ(VignetteCurve::checked(vw::math::Vector<double, 0>(2), "x").function_string(), "1 + 0*r^2 + 0*r^4");
}

TEST(VignetteCorrectorTest, ZeroCurveChangesNothing) {
  for (const auto& response : {std::shared_ptr<CameraResponse>(), nonlinear()}) {
    const VignetteCorrector corrector(response, curve(0, 0));
    for (int v = 0; v < 256; ++v) {
      for (int bin : {0, 31, 63}) EXPECT_EQ(corrector.table_entry(v, bin), v * 256) << v;
      const auto c = (unsigned char)v;
      for (float r2 : {0.0f, 0.7f, 3.9f, 10.0f}) {
        const Pixel out = corrector.correct(Pixel(c, c, c, 255), r2);
        ASSERT_EQ(out, Pixel(c, c, c, 255)) << v << " " << r2;
      }
    }
  }
}

TEST(VignetteCorrectorTest, GainMultipliesValueOrRadiance) {
  const VignetteCorrector linear({}, curve(-0.5, 0));
  EXPECT_EQ(linear.correct(Pixel(100, 50, 0, 255), 1.0f), Pixel(200, 100, 0, 255));
  // Past 255 saturates instead of wrapping.
  EXPECT_EQ(linear.correct(Pixel(200, 128, 255, 255), 1.0f), Pixel(255, 255, 255, 255));

  // With the response, the corrected value has gain times the radiance.
  const auto response = nonlinear();
  const VignetteCorrector corrected(response, curve(-0.5, 0));
  const Pixel out = corrected.correct(Pixel(100, 100, 100, 255), 1.0f);
  const float ratio = response->radiance(out.r() / 255.0f) / response->radiance(100 / 255.0f);
  EXPECT_NEAR(ratio, 2.0f, 0.1f);
  EXPECT_GT(out.r(), 100);
}

TEST(VignetteCorrectorTest, PixelKindsAndRadiusBins) {
  LogCapture log;
  {
    const VignetteCorrector corrector({}, curve(-0.5, 0));
    // Transparent: unchanged.
    EXPECT_EQ(corrector.correct(Pixel(9, 8, 7, 0), 1.0f), Pixel(9, 8, 7, 0));
    // Alpha 128, channel 64: the opaque value 127 doubled to 254, premultiplied
    // again: (128 * 254 + 127) / 255 = 127; a full channel saturates at alpha.
    EXPECT_EQ(corrector.correct(Pixel(64, 0, 128, 128), 1.0f), Pixel(127, 0, 128, 128));
    EXPECT_EQ(corrector.correct_transparent_channel(64, 128, 16, 0.0f), 127);

    // At and beyond the last bin: bin 63 exactly, up to the dither.
    const VignetteCorrector gentle({}, curve(-0.1, 0));
    const int entry63 = gentle.table_entry(100, 63);
    for (float r2 : {3.9375f, 50.0f}) {
      const int out = gentle.correct(Pixel(100, 100, 100, 255), r2).r();
      EXPECT_GE(out, entry63 >> 8);
      EXPECT_LE(out, (entry63 + 255) >> 8);
    }
    // Just below: between bins 62 and 63.
    const int below = gentle.correct(Pixel(100, 100, 100, 255), 3.93f).r();
    EXPECT_GE(below, gentle.table_entry(100, 62) >> 8);
    EXPECT_LE(below, (entry63 + 255) >> 8);
    EXPECT_EQ(gentle.counts().huge_radius, 2u);
    EXPECT_EQ(corrector.counts().pixels, 2u);
    EXPECT_EQ(corrector.counts().alpha_0, 1u);
    EXPECT_EQ(corrector.counts().alpha_mid, 1u);
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("VignetteCorrector: log_rad2_max=2 log_rad2_delta=-4 rad2_max=3.9375 log_nrad2=6 "
                      "nrad2=64 nvalue=256\n"),
            std::string::npos);
  EXPECT_NE(text.find("VignetteCorrector: of 2 pixels, 0.00% alpha_255, 50.00% alpha_mid, 50.00% alpha_0\n"
                      "VignetteCorrector: 0 pixels had huge radius\n"),
            std::string::npos);
  EXPECT_NE(text.find("VignetteCorrector: 2 pixels had huge radius\n"), std::string::npos);
}

TEST(VignetteCorrectorTest, CurveReachingZeroOrBelowGivesNoGarbage) {
  // a(r) = 1 - r^2: zero at r2 = 1 (infinite gain), negative beyond.
  const VignetteCorrector corrector({}, curve(-1, 0));
  EXPECT_EQ(corrector.table_entry(0, 16), 0);
  EXPECT_EQ(corrector.table_entry(1, 16), VignetteCorrector::max_entry);
  EXPECT_EQ(corrector.table_entry(200, 32), 0);
}

TEST(VignetteCorrectorTest, FourThreadsGiveCorrectPixels) {
  const VignetteCorrector corrector({}, curve(-0.5, 0));
  // Exact results (no fraction for the dither to round) at r2 = 1, and
  // dithered ones between the two neighbouring values at r2 = 0.5.
  const float half_gain = 1.0f / (1.0f - 0.25f);
  std::vector<int> failures(4, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int n = 0; n < 20000; ++n) {
        const auto v = (unsigned char)(n % 128);
        if (corrector.correct(Pixel(v, v, v, 255), 1.0f) != Pixel(2 * v, 2 * v, 2 * v, 255)) ++failures[t];
        const int dithered = corrector.correct(Pixel(v, v, v, 255), 0.5f).g();
        const float exact = v * half_gain;
        if (dithered < int(exact) - 1 || dithered > int(exact) + 1) ++failures[t];
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_EQ(corrector.counts().pixels, 4u * 2 * 20000);
}

// A row corrected at once gives, bit for bit, what correcting its pixels one
// at a time always gave: the table interpolation plus a dither of 8 bits from
// the thread's Mersenne Twister seeded with 1, three draws per pixel that is
// not transparent, in pixel order. Rows longer than the bulk draw's chunk,
// every kind of pixel and radii beyond the table or not a number.
TEST(VignetteCorrectorTest, RowsDrawTheDitherOfPixelByPixelCorrection) {
  const VignetteCorrector corrector(nonlinear(), curve(-0.35, 0.04));
  std::mt19937 random(7);
  std::vector<Pixel> pixels;
  std::vector<float> r2;
  for (int i = 0; i < 300; ++i) {
    const int kind = int(random() % 4);
    const auto alpha = (unsigned char)(kind == 0 ? 0 : kind == 1 ? 1 + random() % 254 : 255);
    Pixel p;
    for (int c = 0; c < 3; ++c) p.c[c] = (unsigned char)(random() % (alpha + 1u));
    p.a() = alpha;
    pixels.push_back(p);
    r2.push_back(i % 50 == 7 ? NAN : i % 40 == 3 ? 9.0f : float(random() % 4000) / 1000.0f);
  }

  std::mt19937 dither(1);
  auto channel = [&](int v, int bin, float frac) {
    const float t0 = corrector.table_entry(v, bin), t1 = corrector.table_entry(v, bin + 1);
    return (int(t0 + (t1 - t0) * frac) + int((dither() >> 23) & 0xff)) >> 8;
  };
  std::vector<Pixel> expected = pixels;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    Pixel& p = expected[i];
    if (p.a() == 0) continue;
    float s = r2[i] * 16.0f;
    if (!(s >= 0)) s = 0;
    const int bin = s >= 63.0f ? 62 : int(s);
    const float frac = s >= 63.0f ? 1.0f : s - float(bin);
    for (int c = 0; c < 3; ++c) {
      if (p.a() == 255) {
        p.c[c] = (unsigned char)channel(p.c[c], bin, frac);
      } else {
        const int v = std::min(255, int(float(p.c[c]) * 255.0f / float(p.a())));
        p.c[c] = (unsigned char)((p.a() * channel(v, bin, frac) + 127) / 255);
      }
    }
  }

  std::vector<Pixel> rows = pixels;
  std::thread([&] {
    // Rows of several lengths, one after the other on one thread.
    std::size_t at = 0;
    for (int n : {1, 16, 64, 65, 100}) {
      corrector.correct_row(&rows[at], &r2[at], n);
      at += std::size_t(n);
    }
    for (; at < rows.size(); ++at) rows[at] = corrector.correct(rows[at], r2[at]);
  }).join();
  for (std::size_t i = 0; i < pixels.size(); ++i) ASSERT_EQ(rows[i], expected[i]) << "pixel " << i;
  EXPECT_EQ(corrector.counts().pixels, pixels.size());
}
