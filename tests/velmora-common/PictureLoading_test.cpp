// Intake's reading on several workers: every picture ends as when they are
// read one after the other, and the first failing picture's error is thrown.
#include "velmora-common/PictureLoading.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/support/LogCapture.h"

namespace {

// Built from VELMORA_SOURCE_DIR, so the pictures are found from any working directory; the folder
// holds IMG_0001.jpg to IMG_0008.jpg.
const std::filesystem::path shoot = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/velmora-common/data/threads-shoot";

// Each call makes new, unread picture objects, so the one-worker and eight-worker runs never share
// state; the "IMG_000" prefix fits only the numbers 1 to 9.
std::vector<std::shared_ptr<StitcherImage>> shoot_pictures() {
  std::vector<std::shared_ptr<StitcherImage>> pictures;
  for (int i = 1; i <= 8; ++i)
    pictures.push_back(std::make_shared<StitcherImage>(shoot / ("IMG_000" + std::to_string(i) + ".jpg")));
  return pictures;
}

// What intake leaves in a picture: size, camera, metadata and thumbnail.
std::string state_of(StitcherImage const& picture) {
  // Everything is folded into one string so a single comparison covers it all; the thumbnail's
  // pixels are appended as raw bytes, three channels each, row by row.
  const StitcherImage::Thumbnail thumbnail = picture.thumbnail();
  std::string text = picture.to_xml().to_string() + picture.m_metadata.human_readable();
  text += std::to_string(picture.m_size.x()) + "x" + std::to_string(picture.m_size.y()) + "/" +
          std::to_string(thumbnail.cols()) + "x" + std::to_string(thumbnail.rows()) + ":";
  for (int y = 0; y < thumbnail.rows(); ++y)
    for (int x = 0; x < thumbnail.cols(); ++x)
      for (int c = 0; c < 3; ++c) text += char(thumbnail(x, y)[c]);
  return text;
}

}  // namespace

TEST(PictureLoading, SeveralWorkersLeaveEveryPictureAsOneDoes) {
  LogCapture log;
  // The one-worker set is the reference against which the eight-worker set is judged.
  const auto one = shoot_pictures(), eight = shoot_pictures();
  load_pictures(one, 1);
  load_pictures(eight, 8);
  for (std::size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i]->m_size, vw::Vector2i(480, 360));
    EXPECT_GT(one[i]->thumbnail().cols(), 0);
    // Compared with EXPECT_TRUE rather than EXPECT_EQ so a mismatch prints the picture's info
    // instead of two long binary strings.
    EXPECT_TRUE(state_of(*one[i]) == state_of(*eight[i])) << one[i]->info();
  }
}

TEST(PictureLoading, TheFirstFailingPicturesErrorIsThrown) {
  LogCapture log;
  auto pictures = shoot_pictures();
  pictures.insert(pictures.begin() + 5, std::make_shared<StitcherImage>(shoot / "missing-b.jpg"));
  // Inserted second, this lands at index 2 and pushes missing-b to index 6, so missing-a comes
  // first in the list and its error must be the one thrown even if missing-b fails first in time.
  pictures.insert(pictures.begin() + 2, std::make_shared<StitcherImage>(shoot / "missing-a.jpg"));
  // One worker checks plain list order; four let the two failures happen concurrently.
  for (int threads : {1, 4}) {
    try {
      load_pictures(pictures, threads);
      ADD_FAILURE() << "nothing thrown with " << threads << " workers";
    } catch (std::exception const& e) {
      EXPECT_NE(std::string(e.what()).find("missing-a.jpg"), std::string::npos) << e.what();
    }
    // The others were read all the same.
    EXPECT_EQ(pictures.back()->m_size, vw::Vector2i(480, 360));
  }
}
