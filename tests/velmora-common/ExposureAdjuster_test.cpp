// Tests of the camera response table (file reader, conversions) and the
// per-picture exposure offsets.
#include "velmora-common/ExposureAdjuster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>

#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"

namespace {

// Lines "0 v v+1" for v in [first, last]: log2 radiance 0 at 0, 8 at 255.
std::string linear_response(int first = 0, int last = 255) {
  std::ostringstream text;
  // Value v maps to radiance v + 1, so log2 radiance is 0 at value 0 and log2(256) = 8 at value
  // 255.
  for (int v = first; v <= last; ++v) text << "0 " << v << " " << v + 1 << "\n";
  return text.str();
}

// Writes the text to a temporary file and loads it into a 256-entry response table.
CameraResponse2 loaded(const std::string& text) {
  velmora_test::TempDir dir;
  CameraResponse2 response(256, 10000);
  response.load(dir.write("response.txt", text));
  return response;
}

// Returns the load error's message, or "no error". The response is passed by reference so the
// caller can check what a failed load left behind.
std::string load_error(const std::string& text, CameraResponse2& response) {
  velmora_test::TempDir dir;
  try {
    response.load(dir.write("response.txt", text));
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// A picture identity for the offsets map; never dereferenced.
ExposureAdjuster::Picture picture(int n) {
  // Uses a null shared pointer with a distinct fake address of 64 × n, so each n gives a separate
  // map key.
  return ExposureAdjuster::Picture(std::shared_ptr<VelmoraStitcherImage>(),
                                   reinterpret_cast<VelmoraStitcherImage*>(std::uintptr_t(n) * 64));
}

}  // namespace

TEST(CameraResponse2Test, ChangesExposureThroughTheTable) {
  const CameraResponse2 response = loaded(linear_response());
  EXPECT_FLOAT_EQ(response.log2_radiance_from_value(0), 0.0f);
  EXPECT_FLOAT_EQ(response.log2_radiance_from_value(255), 8.0f);
  // 127 gives log2 radiance log2(128) = 7; adding 1 makes 8, which is value 255.
  EXPECT_NEAR(response.change_exposure(127.0f, 1.0f), 255.0f, 1e-3);
  // 200 gives log2(201); subtracting 1 makes log2(100.5), which is value 99.5.
  EXPECT_NEAR(response.change_exposure(200.0f, -1.0f), 99.5f, 0.01);
  EXPECT_NEAR(response.change_exposure(80.0f, 0.0f), 80.0f, 0.01);
  // Far beyond either end stays within 0..255.
  EXPECT_FLOAT_EQ(response.change_exposure(10.0f, 20.0f), 255.0f);
  EXPECT_FLOAT_EQ(response.change_exposure(10.0f, -20.0f), 0.0f);
  // NaN input yields 0 from both conversions.
  EXPECT_FLOAT_EQ(response.log2_radiance_from_value(NAN), 0.0f);
  EXPECT_FLOAT_EQ(response.value_from_log2_radiance(NAN), 0.0f);

  // For green, 127 gives 7 − 1 = 6, so radiance is 64 and the value is 63. Blue 0 goes below the
  // table and clamps to 0, and alpha is untouched.
  const auto rgba = response.change_exposure(vw::PixelRGBA<unsigned char>(200, 127, 0, 77), -1.0f);
  EXPECT_EQ(rgba.r(), 100);  // 99.5 rounds half up
  EXPECT_EQ(rgba.g(), 63);
  EXPECT_EQ(rgba.b(), 0);
  EXPECT_EQ(rgba.a(), 77);
  // Each channel reaches or passes log2 radiance 8 and clamps to 255.
  const auto rgb = response.change_exposure(vw::PixelRGB<unsigned char>(127, 200, 255), 1.0f);
  EXPECT_EQ(rgb.r(), 255);
  EXPECT_EQ(rgb.g(), 255);
  EXPECT_EQ(rgb.b(), 255);
}

TEST(CameraResponse2Test, SearchIsTheExactInverseOfTheTable) {
  const CameraResponse2 response = loaded(linear_response());
  const auto& entry = response.log2_radiance_table();
  for (int k : {0, 1, 100, 254}) {
    // Each table entry maps back to its own value. A midpoint in log2 radiance maps to k + 0.5, so
    // the search interpolates linearly between entries.
    EXPECT_FLOAT_EQ(response.value_from_log2_radiance_search(entry[std::size_t(k)]), float(k)) << k;
    const float half = (entry[std::size_t(k)] + entry[std::size_t(k) + 1]) / 2;
    EXPECT_NEAR(response.value_from_log2_radiance_search(half), k + 0.5f, 1e-4) << k;
  }
  EXPECT_FLOAT_EQ(response.value_from_log2_radiance_search(entry[255]), 255.0f);
  // Inputs below entry 0 clamp to 0, and inputs above entry 255 (8) clamp to 255.
  EXPECT_NEAR(response.value_from_log2_radiance_search(1e-6f), 0.0f, 1e-4);
  EXPECT_FLOAT_EQ(response.value_from_log2_radiance_search(-1.0f), 0.0f);
  EXPECT_FLOAT_EQ(response.value_from_log2_radiance_search(9.0f), 255.0f);
}

TEST(CameraResponse2Test, ReaderSkipsCommentsTitlesAndBlankLines) {
  // The '#' comments, the three-word title, the blank line and the trailing text line are all
  // ignored; value 3 maps to radiance 4, which is log2 radiance 2.
  const CameraResponse2 response = loaded("# measured response\nn value radiance\n\n0 0 1 # darkest\n" +
                                          linear_response(1, 255) + "this is never read\n");
  EXPECT_FLOAT_EQ(response.log2_radiance_from_value(0), 0.0f);
  EXPECT_FLOAT_EQ(response.log2_radiance_from_value(3), 2.0f);
}

TEST(CameraResponse2Test, ReaderTakesEveryNumberFormOfScanfAndSkipsShortLines) {
  // Lines of one or two numbers are skipped like titles; signs, exponents,
  // hexadecimal and a bare trailing point are numbers.
  const CameraResponse2 response = loaded("1\n0 5\n3 7 \n+0 +0 +1\n-0 1 2e0\n0x0 2 0x3\n0 3 +4.\n" +
                                          linear_response(4, 255));
  const float expected[] = {0.0f, 1.0f, std::log2(3.0f), 2.0f, std::log2(5.0f), 8.0f};
  const int values[] = {0, 1, 2, 3, 4, 255};
  for (int k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(response.log2_radiance_from_value(float(values[k])), expected[k]) << k;
}

TEST(CameraResponse2Test, LaterLineForAValueReplacesTheEarlier) {
  const CameraResponse2 response = loaded("0 10 99\n" + linear_response());
  // "0 10 99" is read first, and the linear line "0 10 11" later overwrites it with log2(11).
  EXPECT_FLOAT_EQ(response.log2_radiance_from_value(10), std::log2(11.0f));
}

TEST(CameraResponse2Test, BadFilesAreRefusedAndKeepThePreviousTable) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The table must rise strictly. A file ending at value 200, or an empty file, fails at the first
  // value left without a higher entry. Values outside 0 to 255, non-positive radiance and
  // unparsable numbers are reported with their line number.
  const Case cases[] = {
      {linear_response(0, 200), "response.txt: the log2 radiance of pixel value 201 is not above that of 200"},
      {"0 0 1\n0 1 0\n" + linear_response(2, 255), "response.txt line 2: radiance must be positive"},
      {"0 0 1\n0 1 -3\n", "line 2: radiance must be positive"},
      {"0 0 1\n0 256 3\n", "line 2: pixel value outside 0 to 255"},
      {"0 -1 3\n", "line 1: pixel value outside 0 to 255"},
      {"0 0 1\n0 1 2,5\n", "line 2: expected"},  // a decimal comma is not read as 2
      {"0 0 1\n0 12.5 3\n", "line 2: expected"},
      {linear_response(0, 9) + "0 10 x\n" + linear_response(11, 255), "pixel value 10 is not above that of 9"},
      {"", "pixel value 1 is not above that of 0"},
  };
  for (const Case& c : cases) {
    // Each case starts from a good table. Doubling 127 still giving 255 afterwards shows that a
    // refused file leaves the previous table in place.
    CameraResponse2 response = loaded(linear_response());
    const std::string error = load_error(c.text, response);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NEAR(response.change_exposure(127.0f, 1.0f), 255.0f, 1e-3) << c.error;
  }

  // A fresh response that fails to open its file stays not loaded.
  CameraResponse2 response(256, 10000);
  try {
    response.load("/nonexistent/response.txt");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Can't open response file /nonexistent/response.txt for input");
  }
  EXPECT_FALSE(response.loaded());
}

TEST(ExposureAdjusterTest, OffsetsEvenOutExifExposures) {
  velmora_test::TempDir dir;
  ExposureAdjuster adjuster;
  adjuster.load_camera_response_curve(dir.write("response.txt", linear_response()));
  // The EXIF exposures 1 and 4 are log2 0 and 2, with mean 1. The offsets are +1 and −1, plus the
  // global 0.5, and the log shows them without the global part.
  adjuster.set_global_offset(0.5f);
  LogCapture log;
  adjuster.calculate_per_image_exposure_adjustments(std::vector<ExposureAdjuster::PictureExposure>{
      {picture(1), "a.jpg X0Y0", true, 1.0}, {picture(2), "b.jpg X1Y0", true, 4.0}});
  EXPECT_FLOAT_EQ(adjuster.get_image_adjustment(picture(1)), 1.0f + 0.5f);
  EXPECT_FLOAT_EQ(adjuster.get_image_adjustment(picture(2)), -1.0f + 0.5f);
  EXPECT_EQ(log.text(), "a.jpg X0Y0: adjust exposure by 1\nb.jpg X1Y0: adjust exposure by -1\n");

  adjuster.clear_per_image_exposure_adjustments();
  EXPECT_TRUE(adjuster.m_image_offset.empty());
}

TEST(ExposureAdjusterTest, RefusesToStartWithoutWhatItNeeds) {
  velmora_test::TempDir dir;
  const std::vector<ExposureAdjuster::PictureExposure> good{{picture(1), "a.jpg", true, 2.0}};
  struct Case {
    bool load;
    std::vector<ExposureAdjuster::PictureExposure> pictures;
    std::string error;
  };
  // The cases cover no pictures, no curve loaded, a picture flagged without EXIF, and an exposure
  // of 0, which counts as missing.
  const Case cases[] = {
      {true, {}, "Cannot adjust exposure because no images present"},
      {false, good,
       "Cannot adjust exposure because no camera response curve is loaded (--load-camera-response-curve)"},
      {true, {good[0], {picture(2), "b.jpg", false, 0.0}},
       "Cannot adjust exposure because at least one image does not have EXIF exposure information"},
      {true, {good[0], {picture(2), "b.jpg", true, 0.0}},
       "Cannot adjust exposure because at least one image does not have EXIF exposure information"},
  };
  for (const Case& c : cases) {
    ExposureAdjuster adjuster;
    if (c.load) adjuster.load_camera_response_curve(dir.write("response.txt", linear_response()));
    // A pre-seeded entry staying alone after the throw shows the checks run before any offset is
    // written.
    adjuster.m_image_offset[picture(9)] = 3.0f;
    try {
      adjuster.calculate_per_image_exposure_adjustments(c.pictures);
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // Nothing stored before the error.
    EXPECT_EQ(adjuster.m_image_offset.size(), 1u);
  }
}
