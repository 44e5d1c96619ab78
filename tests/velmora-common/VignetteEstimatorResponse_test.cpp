// Tests of the estimator's response basis, coefficient set and sample data.
#include "velmora-common/VignetteEstimatorResponse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/velmora-common/support/EstimatorScene.h"

namespace {

class VECResponseTest : public ::testing::Test {
 protected:
  std::string folder() const { return m_temp.path() + "/"; }
  // Writes the given text to a file of that name in the temporary folder.
  void write(const std::string& name, const std::string& text) const { std::ofstream(folder() + name) << text; }

  LogCapture m_log;
  velmora_test::TempDir m_temp;
};

// Builds the five basis curve lines h(1) .. h(5), each holding `samples` zeros.
std::string five_curves(int samples) {
  std::string text;
  for (int m = 1; m <= 5; ++m) {
    text += "h(" + std::to_string(m) + ")=";
    for (int i = 0; i < samples; ++i) text += " 0.0";
    text += "\n";
  }
  return text;
}

}  // namespace

TEST(VECCoefficientsTest, StringifyPinsTheText) {
  // VECoefficients(2) defaults to vignetting (-0.75, 1, -0.46), five zero response values and an
  // exposure of 1 for each picture. Note the space before the exposure line.
  EXPECT_EQ(VEC::VECoefficients(2).stringify("P"),
            "P\n"
            "PVignetting:\t -0.75\t 1\t -0.46000000000000002\n"
            "PResponse:\t 0\t 0\t 0\t 0\t 0\n"
            " PExposure:\t 1\t 1\t ");
}

TEST(VECCoefficientsTest, FlatVectorRoundTrips) {
  VEC::VECoefficients none(0);
  // With no pictures the flat vector holds 3 vignetting and 5 response values, so it has 8
  // entries.
  EXPECT_EQ(none.convert_to(1).size(), 8u);

  VEC::VECoefficients set(3);
  set.vignetting = {0.1, -0.2, 0.3};
  set.response = {1, 2, 3, 4, 5};
  set.exposures = {0.9, 1.1, 1.3};
  const vw::math::Vector<double> flat = set.convert_to(1);
  ASSERT_EQ(flat.size(), 11u);
  // The layout is vignetting in 0..2, response in 3..7 and exposures from 8 on.
  EXPECT_EQ(flat[2], 0.3);
  EXPECT_EQ(flat[7], 5);
  EXPECT_EQ(flat[10], 1.3);

  VEC::VECoefficients back(3);
  back.convert_from(flat);
  EXPECT_EQ(back.vignetting, set.vignetting);
  EXPECT_EQ(back.response, set.response);
  EXPECT_EQ(back.exposures, set.exposures);

  // A shorter vector leaves the parts beyond it alone.
  vw::math::Vector<double> short_flat(4);
  short_flat[3] = 7;
  back.convert_from(short_flat);
  EXPECT_EQ(back.vignetting[0], 0);
  EXPECT_EQ(back.response[0], 7);
  EXPECT_EQ(back.response[1], 2);
  EXPECT_EQ(back.exposures, set.exposures);
}

TEST_F(VECResponseTest, EmorSectionsAndLookups) {
  // Numbers before the first keyword belong to E; a lone "0" is skipped, "0.0" read.
  write("emor.txt", "0.0 0 0.5\n= 1.0\nf0 = 0.0 0.25 1.0\n" + five_curves(3) + "h(6)= oops\n");
  write("pemor.txt", "");
  VEC::PEMoR response(folder());
  EXPECT_EQ(response.x, (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_EQ(response.f0, (std::vector<double>{0.0, 0.25, 1.0}));
  EXPECT_EQ(response.h[4].size(), 3u);
  EXPECT_TRUE(response.pemor_values.empty());

  response.setCoeffs(VEC::VECoefficients(1));
  // All response coefficients are zero, so the curve is f0 unchanged.
  EXPECT_EQ(response.rc, response.f0);

  // The result is a segment index, clamped to the range 0 .. x.size() - 2. Inputs below the first
  // sample give 0, and inputs at or above 0.5 give 1.
  EXPECT_EQ(response.closest_match_in_x(-5), 0);
  EXPECT_EQ(response.closest_match_in_x(0.0), 0);
  EXPECT_EQ(response.closest_match_in_x(0.5), 1);
  EXPECT_EQ(response.closest_match_in_x(0.7), 1);
  EXPECT_EQ(response.closest_match_in_x(1.0), 1);
  EXPECT_EQ(response.closest_match_in_x(9), 1);
  EXPECT_EQ(response.forward(0.5), 0.25);
  // Between samples 0 and 1 the segment to the right is used; beyond the
  // ends the last and first segments extend.
  EXPECT_DOUBLE_EQ(response.forward(0.25), 0.25 - 0.25 / 0.5 * 0.75);
  // Past the end, the last segment's slope of 1.5 extends the curve: 1 + 0.5 * 1.5 = 1.75.
  EXPECT_DOUBLE_EQ(response.forward(1.5), 1.75);
  EXPECT_DOUBLE_EQ(response.inverse(0.25), 0.5);
  // Below zero, the first segment is extended backwards with inverse slope 2: -0.25 * 2 = -0.5.
  EXPECT_DOUBLE_EQ(response.inverse(-0.25), -0.5);
}

TEST_F(VECResponseTest, PemorCutsSeparatorsAndSkipsAfterEveryFifth) {
  write("emor.txt", "E 0.0 1.0 f0 0.0 1.0\n" + five_curves(2));
  std::string text = "header\n";
  for (int n = 1; n <= 25; ++n) {
    // Every value carries one to three trailing characters that are cut off, and after every fifth
    // value a line-ending token is skipped. That leaves 25 values plus the final 26.5.
    text += std::to_string(n) + ".5" + (n % 25 == 0 ? "abc" : n % 5 == 0 ? "ab" : "a") + " ";
    if (n % 5 == 0) text += "skipped\n";
  }
  write("pemor.txt", text + "26.5a");
  VEC::PEMoR response(folder());
  ASSERT_EQ(response.pemor_values.size(), 26u);
  EXPECT_EQ(response.pemor_values[4], 5.5);
  EXPECT_EQ(response.pemor_values[24], 25.5);
  EXPECT_EQ(response.pemor_values[25], 26.5);
  EXPECT_NE(m_log.text().find("[VEC]\t[PMR]\t[LP] Got Value:\t 5.5\n"), std::string::npos);
}

TEST_F(VECResponseTest, BadBasisFilesAreClearErrors) {
  struct Case {
    std::string emor, pemor, message;
  };
  const std::string good = "E 0.0 1.0 f0 0.0 1.0\n" + five_curves(2);
  const Case cases[] = {
      {"", "", "emor.txt: cannot read"},
      {good, "", "pemor.txt: cannot read"},
      {"E 0.0 f0 0.0\n" + five_curves(1), "x", "at least two"},
      {"E 0.0 1.0 0.5 f0 0.0 1.0\n" + five_curves(2), "x", "same number"},
      {"E 0.0 1.0x f0 0.0 1.0\n" + five_curves(2), "x", "\"1.0x\" is not the number expected"},
      {good, "head 1,\n2, 3, 4, 5;\n", "\"5;\" is too short"},
      {good, "head 1,\nzz,", "\"zz\" is not the number expected"},
  };
  for (const Case& c : cases) {
    // Both files are removed before each case, and an empty text in a case means that file is left
    // absent.
    std::filesystem::remove(folder() + "emor.txt");
    std::filesystem::remove(folder() + "pemor.txt");
    if (!c.emor.empty()) write("emor.txt", c.emor);
    if (!c.pemor.empty()) write("pemor.txt", c.pemor);
    try {
      VEC::PEMoR response(folder());
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(folder()), std::string::npos) << e.what();
    }
  }
}

TEST_F(VECResponseTest, TheTestBasisLoads) {
  velmora_test::write_estimator_basis(folder());
  VEC::PEMoR response(folder());
  // The test basis has 11 curve samples and 10 pemor values.
  EXPECT_EQ(response.x.size(), 11u);
  EXPECT_EQ(response.pemor_values.size(), 10u);
  EXPECT_DOUBLE_EQ(response.pemor_values[4], 0.05);
}

TEST(VECSampleDataTest, AddKeepsOnePowerListPerPicture) {
  LogCapture log;
  // The arguments are 3 points and 2 pictures, as the log line confirms. Each add call stores one
  // picture's point indices, radii and values.
  VEC::vignetteData data(3, 2);
  data.add("a", {0, 2}, {0.5, 1.0}, {vw::Vector3(0.1, 0.2, 0.3), vw::Vector3(1, 1, 1)});
  data.add("b", {1}, {2.0}, {vw::Vector3(0.5, 0.5, 0.5)});
  data.find_radii();
  // Calling find_radii twice still gives one list per picture, so the second call does not append
  // duplicates.
  data.find_radii();
  ASSERT_EQ(data.radius2.size(), 2u);
  EXPECT_EQ(data.radius2[0], (std::vector<double>{0.25, 1.0}));
  // radius6 holds the sixth power of each radius: 2.0^6 = 64.
  EXPECT_EQ(data.radius6[1], (std::vector<double>{64.0}));
  EXPECT_EQ(data.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(log.text().find("[VEC]\t[VD]\t[Con] Number of Points: 3\n[VEC]\t[VD]\t[Con] Number of Images: 2\n"),
            std::string::npos);
}
