// The test-shoot renderer the end-to-end tests, the sample and the stitch
// benchmark rely on: the same seed gives the same files whatever the thread
// count, and what the pictures' EXIF blocks tell the stitcher agrees with the
// truth file (exposure steps, capture times, focal length, thumbnail).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "tests/common/support/TempDir.h"
#include "tests/velmora-common/support/GeneratedShoot.h"
#include "velmora-common/StitcherImage.h"

namespace {

std::string file_bytes(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ShootRenderer, SameSeedSameFilesAndExifAgreesWithTheTruth) {
  velmora_test::TempDir folder;
  const std::string options =
      "--source-hfov 100 --rows 2 --cols 2 --size 200x150 --k1 0.05 --vignette 0.12,0.01 --exposure-stops 1 "
      "--seed 4";
  for (const char* threads : {"1", "3"}) {
    const std::string command =
        velmora_test::shoot_command(folder / ("shoot" + std::string(threads)), options + " --threads " + threads);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // The truth as plain text: the 35-mm focal length, then per picture its
  // file, exposure value relative to the base, and capture time in seconds
  // after the first picture's.
  const std::string truth_file = folder / "truth.txt";
  const std::string dump =
      "/usr/bin/python3 -c \"import datetime, json, sys; t = json.load(open(sys.argv[1])); "
      "s = [datetime.datetime.strptime(p['datetime_original'], '%Y:%m:%d %H:%M:%S') for p in t['pictures']]; "
      "print(round(t['camera']['focal_length_35mm'])); "
      "[print(p['file'], repr(p['exposure']['gain_linear']), int((when - s[0]).total_seconds())) "
      "for p, when in zip(t['pictures'], s)]\" '" +
      folder / "shoot1/truth.json" + "' > '" + truth_file + "'";
  ASSERT_EQ(std::system(dump.c_str()), 0) << dump;

  std::ifstream truth(truth_file);
  double focal_length_35mm = 0;
  truth >> focal_length_35mm;
  std::string file;
  double gain = 0;
  long after_first = 0, first_seconds = 0;
  std::set<double> gains;
  int pictures = 0;
  while (truth >> file >> gain >> after_first) {
    ++pictures;
    const std::string path = folder / ("shoot1/" + file);
    EXPECT_EQ(file_bytes(path), file_bytes(folder / ("shoot3/" + file))) << file;
    auto picture = std::make_shared<VelmoraStitcherImage>(path);
    picture->load_thumbnail();
    ImageMetadata const& exif = picture->m_metadata;
    ASSERT_TRUE(exif.m_exposure.valid()) << file;
    gains.insert(gain);
    EXPECT_NEAR(exif.m_exposure.value() / (0.004 * 100 / 64), gain, 1e-12) << file;  // base 1/250 s, f/8, ISO 100
    ASSERT_TRUE(exif.m_capture_seconds.valid()) << file;
    if (pictures == 1) first_seconds = exif.m_capture_seconds.value();
    EXPECT_EQ(exif.m_capture_seconds.value() - first_seconds, after_first) << file;
    EXPECT_EQ(after_first, 3 * (pictures - 1)) << file;  // shots 3 s apart, besides the 1/250-s exposures
    EXPECT_EQ(exif.m_focal_length_35mm.value(), focal_length_35mm) << file;
    EXPECT_EQ(picture->thumbnail().cols(), 160);
    EXPECT_EQ(picture->thumbnail().rows(), 120);
  }
  EXPECT_EQ(pictures, 4);
  EXPECT_GT(gains.size(), 1u) << "the seed gives no exposure steps";
  EXPECT_EQ(file_bytes(folder / "shoot1/images.txt"), "IMG_0001.jpg\nIMG_0002.jpg\nIMG_0003.jpg\nIMG_0004.jpg\n");
}

}  // namespace
