// Input pictures: first opening, reduced reads, thumbnails, texts, the XML
// form and damaged files.
#include "velmora-common/StitcherImage.h"

#include <vw/Core/Exception.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Global.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/velmora-common/support/PictureFiles.h"

namespace {

using Rgb = vw::PixelRGB<vw::uint8>;
using Rgba = vw::PixelRGBA<vw::uint8>;
using velmora_test::PictureFile;

// EXIF metadata in the JSON form the picture-file writer accepts; the thumbnail test expects the
// camera make and an aperture text of f/8 to be imported from it.
const std::string kCamera = "{\"0th\": {\"271\": \"Canon\"}, \"Exif\": {\"33437\": [8, 1]}}";

// Each test gets a fresh temporary folder; picture names used in tests are relative to it and
// resolved by path().
class StitcherImageFiles : public ::testing::Test {
protected:
  std::string path(std::string const& name) const { return m_folder / name; }
  // Takes the list by value so each entry's relative name can be rewritten to a full path before
  // the files are written.
  void write(std::vector<PictureFile> files) {
    for (PictureFile& f : files) f.path = path(f.path);
    velmora_test::write_picture_files(files);
  }
  // The first half of a picture file's bytes, under another name.
  std::string truncated_copy(std::string const& name, std::string const& copy) {
    std::ifstream in(path(name), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // substr keeps size/2 bytes rounded down, so the copy stops partway through the picture data;
    // the returned string is then used as the copy's path.
    return m_folder.write(copy, bytes.substr(0, bytes.size() / 2));
  }
  static bool is_thumbnail_colour(Rgb p) {
    const int* c = velmora_test::thumbnail_colour;
    // Allows a difference of up to 3 levels per channel from the colour the writer paints into
    // EXIF thumbnails, instead of an exact match; a thumbnail reduced from the main picture is
    // expected not to pass.
    return std::abs(p.r() - c[0]) <= 3 && std::abs(p.g() - c[1]) <= 3 && std::abs(p.b() - c[2]) <= 3;
  }

  velmora_test::TempDir m_folder;
};

TEST_F(StitcherImageFiles, JpegIsDecodedReducedAndItsSizeLearntOnce) {
  write({{"BIG.JPG", 3888, 2592}});  // an upper-case extension is still a JPEG
  VelmoraStitcherImage picture(path("BIG.JPG"));
  vw::ImageView<Rgb> image;
  int actual = 0;
  // With -1 the subsample comes from the desired size: 3888/501 = 7 and 2592/1 = 2592, the smaller
  // is 7, and the largest power of two not above it is 4, so the image is 972 x 648.
  picture.read_image_requesting_subsample(image, actual, -1, vw::Vector2i(501, 1));
  EXPECT_EQ(actual, 4);
  EXPECT_EQ(image.cols(), 972);
  EXPECT_EQ(image.rows(), 648);

  // The first opening recorded the size facts.
  EXPECT_TRUE(picture.m_is_jpeg);
  EXPECT_EQ(picture.get_size(), vw::Vector2i(3888, 2592));
  EXPECT_EQ(picture.m_metadata.m_image_size.value(), "3888x2592");
  // 3888 x 2592 = 10,077,696 pixels, shown with one decimal.
  EXPECT_EQ(picture.m_metadata.m_num_pixels.text(), "10.1 megapixels");
  EXPECT_EQ(picture.m_camera_model.pixel_size, vw::Vector2i(3888, 2592));
  // The centre is half the pixel size on each axis, 3888/2 and 2592/2.
  EXPECT_EQ(picture.m_camera_model.center_pixel, vw::Vector2(1944, 1296));

  // Beyond 8 the decoder cannot go; the caller learns what it got.
  vw::ImageView<Rgba> rgba;
  // An explicit request of 16 is honoured only up to 8, giving 3888/8 = 486 by 2592/8 = 324, and
  // the decoded RGBA pixels are fully opaque.
  picture.read_image_requesting_subsample(rgba, actual, 16, vw::Vector2i(0, 0));
  EXPECT_EQ(actual, 8);
  EXPECT_EQ(rgba.cols(), 486);
  EXPECT_EQ(rgba.rows(), 324);
  EXPECT_EQ(rgba(10, 10).a(), 255);

  // A (0, 0) desired size with -1 gives full resolution instead of a ratio.
  picture.read_image_requesting_subsample(image, actual, -1, vw::Vector2i(0, 0));
  EXPECT_EQ(actual, 1);
  EXPECT_EQ(image.cols(), 3888);

  // A second opening changes nothing, even after the camera was refitted.
  picture.m_camera_model.center_pixel = vw::Vector2(10, 20);
  // Both the camera centre and the size metadata are disturbed so that any recomputation by a
  // second open_image would show.
  picture.m_metadata.m_image_size.invalidate();
  EXPECT_EQ(picture.open_image()->cols(), 3888);
  EXPECT_EQ(picture.m_camera_model.center_pixel, vw::Vector2(10, 20));
  EXPECT_FALSE(picture.m_metadata.m_image_size.valid());
}

TEST_F(StitcherImageFiles, OtherFormatsComeBackAtFullSize) {
  write({{"ramp.Png", 2100, 1400}});
  StitcherImage picture(path("ramp.Png"));
  vw::ImageView<Rgb> image;
  int actual = 0;
  // The same desired size gives 4 for a JPEG, but this file is read whole and reports 1; 2100 x
  // 1400 = 2,940,000 pixels, hence 2.9 megapixels.
  picture.read_image_requesting_subsample(image, actual, -1, vw::Vector2i(501, 1));
  EXPECT_FALSE(picture.m_is_jpeg);
  EXPECT_EQ(actual, 1);
  EXPECT_EQ(image.cols(), 2100);
  EXPECT_EQ(image.rows(), 1400);
  EXPECT_EQ(picture.m_metadata.m_num_pixels.text(), "2.9 megapixels");
}

TEST(StitcherImage, SubsampleChoice) {
  struct Case {
    vw::Vector2i desired, size;
    int subsample;
  };
  // Each expected value is the largest power of two not above the smaller per-axis integer ratio
  // size/desired, and at least 1: 1000/501 = 1 gives 1, 100/160 = 0 also gives 1, and 800/100 = 8
  // gives 8.
  const Case cases[] = {
      {{160, 120}, {3888, 2592}, 16},  // min(24, 21) = 21
      {{501, 1}, {3888, 2592}, 4},     // min(7, 2592) = 7
      {{501, 1}, {1000, 750}, 1},
      {{160, 120}, {100, 100}, 1},  // smaller than desired
      {{100, 100}, {800, 800}, 8},
  };
  for (Case const& c : cases)
    EXPECT_EQ(StitcherImage::compute_subsample(c.desired, c.size), c.subsample) << c.size.transpose();
}

TEST_F(StitcherImageFiles, ThumbnailsComeFromTheExifBlockWhenThereIsOne) {
  write({{"exif160.jpg", 800, 600, kCamera, 160, 120},
         {"exif320.jpeg", 800, 600, kCamera, 320, 240},
         {"nothumb.jpg", 800, 600, kCamera},
         {"plain.png", 800, 533}});
  struct Case {
    const char* name;
    int cols, rows;
    bool from_exif;
  };
  // Every result fits 160 x 120 and keeps its aspect: a 320 x 240 EXIF thumbnail is reduced but
  // keeps the thumbnail colour, and an 800 x 533 picture becomes 160 wide and 533 x 160 / 800 =
  // 106 high.
  const Case cases[] = {
      {"exif160.jpg", 160, 120, true},
      {"exif320.jpeg", 160, 120, true},
      {"nothumb.jpg", 160, 120, false},  // decoded at 1/4, then reduced
      {"plain.png", 160, 106, false},  // 533 -> 266 -> 133 -> 106
  };
  for (Case const& c : cases) {
    LogCapture log;
    StitcherImage picture(path(c.name));
    picture.load_thumbnail();
    StitcherImage::Thumbnail thumb = picture.thumbnail();
    EXPECT_EQ(thumb.cols(), c.cols) << c.name;
    EXPECT_EQ(thumb.rows(), c.rows) << c.name;
    // The centre pixel's colour tells an EXIF thumbnail apart from one reduced from the picture
    // itself.
    EXPECT_EQ(is_thumbnail_colour(thumb(thumb.cols() / 2, thumb.rows() / 2)), c.from_exif) << c.name;
    const std::string text = log.text();
    // The complaint names the full path followed by a parenthesised reason, and is expected
    // exactly for the two files without an EXIF thumbnail, the PNG included.
    const bool complained = text.find("Can't get EXIF thumbnail for " + path(c.name) + " (") != std::string::npos;
    EXPECT_EQ(complained, !c.from_exif) << text;
  }

  // The EXIF block was imported on the way; a file without one has none.
  StitcherImage with_exif(path("nothumb.jpg"));
  with_exif.load_thumbnail();
  EXPECT_EQ(with_exif.m_metadata.m_make.value(), "Canon");
  EXPECT_EQ(with_exif.m_metadata.m_aperture.text(), "f/8");
  StitcherImage png(path("plain.png"));
  png.load_thumbnail();
  EXPECT_FALSE(png.m_metadata.m_make.valid());
}

TEST(StitcherImage, BinSubsampleRoundsDownFourTimes) {
  vw::ImageView<Rgb> rgb(5, 3);  // the odd last column and row are dropped
  const vw::uint8 values[] = {1, 3, 255};
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 3; ++y) rgb(x, y) = Rgb(values[0], values[1], values[2]);
  vw::ImageView<Rgb> half = bin_subsample(rgb);
  // A 5 x 3 image bins to 5/2 by 3/2, rounded down.
  ASSERT_EQ(half.cols(), 2);
  ASSERT_EQ(half.rows(), 1);
  // Each channel is halved before adding, with four truncations in all: 1 becomes 0, 3 becomes
  // (1+1)/2 + (1+1)/2 = 2, and 255 becomes 127 + 127 = 254.
  EXPECT_EQ(half(1, 0), Rgb(0, 2, 254));

  // (a/2 + b/2)/2 + (c/2 + d/2)/2 with a..d at (1,1), (0,1), (1,0), (0,0).
  vw::ImageView<Rgba> rgba(2, 2);
  rgba(1, 1) = Rgba(9, 0, 0, 255);
  rgba(0, 1) = Rgba(9, 0, 0, 255);
  rgba(1, 0) = Rgba(200, 0, 0, 255);
  rgba(0, 0) = Rgba(100, 0, 0, 255);
  // With a..d as 9, 9, 200 and 100: (4 + 4)/2 + (100 + 50)/2 = 4 + 75, and the alpha of 255 drops
  // to 254 just as the blue channel did above.
  EXPECT_EQ(bin_subsample(rgba)(0, 0), Rgba(4 + 75, 0, 0, 254));
}

TEST(StitcherImage, SmoothReduceHalvesThenResamples) {
  LogCapture log;
  vw::ImageView<Rgb> wide(3001, 40);
  vw::ImageView<Rgb> reduced = smooth_reduce(wide, 160.0 / 3001);
  EXPECT_EQ(reduced.cols(), 160);
  EXPECT_EQ(reduced.rows(), 2);  // 40 -> 20, 10, 5, 2, then x 0.853
  const std::string text = log.text();
  // Four halvings take 3001 columns down to 187, and the remaining factor, 160/3001 x 16, about
  // 0.853, is applied by resampling, so no halving from 187 is logged.
  for (int width : {3001, 1500, 750, 375})
    EXPECT_NE(text.find("smooth_reduce: subsampling image from " + std::to_string(width) + " pixels...\n"),
              std::string::npos)
        << width;
  EXPECT_EQ(text.find("from 187 pixels"), std::string::npos);
}

TEST(StitcherImage, TextsNameThePictureAndItsCell) {
  VelmoraStitcherImage picture("/shoot/IMG_0001.jpg");
  // Without a grid cell, both texts fall back to the filename followed by (unplaced).
  EXPECT_EQ(picture.info(), "/shoot/IMG_0001.jpg (unplaced)");
  EXPECT_EQ(picture.shortinfo(), "/shoot/IMG_0001.jpg (unplaced)");
  picture.m_gridloc_valid = true;
  picture.m_gridloc = vw::Vector2i(3, 1);
  EXPECT_EQ(picture.info(), "/shoot/IMG_0001.jpg X3Y1");
  EXPECT_EQ(picture.shortinfo(), "X3Y1");
  // The base-class version, called past the override, gives only the filename; the cell text comes
  // from VelmoraStitcherImage.
  EXPECT_EQ(picture.StitcherImage::info(), "/shoot/IMG_0001.jpg");
}

std::shared_ptr<VelmoraStitcherImage> placed_picture() {
  // The angle brackets and the space in the name exercise escaping in the XML text; the fractional
  // values below are exact binary fractions, so equality after the text round trip does not depend
  // on print precision.
  auto picture = std::make_shared<VelmoraStitcherImage>("/shoot/a <b>.jpg");
  picture->m_gridloc_valid = true;
  picture->m_gridloc = vw::Vector2i(3, 1);
  picture->m_camera_model.pixel_size = vw::Vector2i(3888, 2592);
  picture->m_camera_model.center_pixel = vw::Vector2(1944.5, 1296.25);
  picture->m_camera_model.fl_in_pixels = 3012.75;
  picture->m_camera_model.k1 = 0.0625;
  picture->m_camera_model.rotation = vw::Matrix3x3::Identity();
  picture->m_camera_model.rotation(0, 2) = 0.125;
  return picture;
}

TEST(StitcherImage, XmlRoundTripOfAPictureList) {
  std::vector<std::shared_ptr<VelmoraStitcherImage>> pictures = {placed_picture(),
                                                                  std::make_shared<VelmoraStitcherImage>("b.jpg")};
  const std::string text = to_xml(pictures).to_string();
  std::vector<std::shared_ptr<VelmoraStitcherImage>> read;
  from_xml(read, XmlNode::from_string(text));
  ASSERT_EQ(read.size(), 2u);
  VelmoraStitcherImage const& a = *read[0];
  EXPECT_EQ(a.m_filename, "/shoot/a <b>.jpg");
  EXPECT_TRUE(a.m_gridloc_valid);
  EXPECT_EQ(a.m_gridloc, vw::Vector2i(3, 1));
  EXPECT_EQ(a.m_camera_model.pixel_size, vw::Vector2i(3888, 2592));
  EXPECT_EQ(a.m_camera_model.center_pixel, vw::Vector2(1944.5, 1296.25));
  EXPECT_EQ(a.m_camera_model.fl_in_pixels, 3012.75);
  EXPECT_EQ(a.m_camera_model.k1, 0.0625);
  EXPECT_EQ(a.m_camera_model.rotation(0, 2), 0.125);
  // Size, JPEG flag and metadata are not stored: the picture is unopened.
  EXPECT_EQ(a.m_size, vw::Vector2i(0, 0));
  EXPECT_FALSE(a.m_metadata.m_image_size.valid());
  EXPECT_FALSE(read[1]->m_gridloc_valid);
  // Serialising what was read reproduces the original text exactly, so nothing written is lost or
  // reordered.
  EXPECT_EQ(to_xml(read).to_string(), text);

  const XmlNode node = pictures[0]->to_xml();
  // A picture's node has four children, with a version first and the StitcherImage fields last,
  // and camera_model is the third of those fields; the error test below relies on that index.
  ASSERT_EQ(node.children().size(), 4u);
  EXPECT_EQ(node.children()[0].first, "version");
  EXPECT_EQ(node.children()[3].first, "StitcherImage");
  EXPECT_EQ(node.children()[3].second.children()[2].first, "camera_model");
}

TEST(StitcherImage, ReadingXmlEmptiesTheThumbnailAndIgnoresTheVersion) {
  std::string text = placed_picture()->to_xml().to_string();
  const std::string version = "<version>1</version>";
  ASSERT_NE(text.find(version), std::string::npos) << text;
  // A version of 7 must still read, since from_xml does not check the number.
  text.replace(text.find(version), version.size(), "<version>7</version>");
  VelmoraStitcherImage picture("old.jpg");
  picture.m_thumbnail = StitcherImage::Thumbnail(16, 12);
  picture.from_xml(XmlNode::from_string(text));
  EXPECT_EQ(picture.m_filename, "/shoot/a <b>.jpg");
  EXPECT_EQ(picture.thumbnail().cols(), 0);
}

TEST(StitcherImage, XmlErrorsNameWhatIsMissing) {
  XmlNode node = placed_picture()->to_xml();
  XmlNode inner = node.get_child("StitcherImage");
  auto& children = inner.children();
  children.erase(children.begin() + 2);  // camera_model
  VelmoraStitcherImage picture;
  try {
    picture.from_xml(node);
    FAIL() << "no error";
  } catch (std::runtime_error const& e) {
    // The message quotes the missing field and includes the text of the node searched, with a
    // trailing newline.
    EXPECT_EQ(std::string(e.what()), "Could not find field 'camera_model' in " + inner.to_string() + "\n");
  }
  EXPECT_THROW(picture.from_xml(inner), std::runtime_error);  // a StitcherImage is not a VelmoraStitcherImage
}

TEST_F(StitcherImageFiles, CopiesShareThePixelsButNotTheMutex) {
  write({{"a.jpg", 320, 240, kCamera, 160, 120}});
  VelmoraStitcherImage picture(path("a.jpg"));
  picture.load_thumbnail();
  picture.open_image();
  picture.m_gridloc_valid = true;
  // The copy shares the thumbnail's pixel buffer and copies the opened-image facts, metadata,
  // camera and grid state, but gets a mutex of its own.
  VelmoraStitcherImage copy(picture);
  EXPECT_TRUE(copy.thumbnail().shares_buffer_with(picture.thumbnail()));
  EXPECT_EQ(copy.m_size, vw::Vector2i(320, 240));
  EXPECT_TRUE(copy.m_is_jpeg);
  EXPECT_EQ(copy.m_metadata.m_make.value(), "Canon");
  EXPECT_EQ(copy.m_camera_model.pixel_size, vw::Vector2i(320, 240));
  EXPECT_TRUE(copy.m_gridloc_valid);
  std::lock_guard<std::recursive_mutex> held(picture.m_mutex);
  EXPECT_TRUE(copy.m_mutex.try_lock());  // its own mutex
  copy.m_mutex.unlock();
}

TEST_F(StitcherImageFiles, DamagedPicturesGiveErrorsNamingTheFile) {
  write({{"good.jpg", 640, 480}});
  const std::string garbage = m_folder.write("garbage.jpg", "this is not a JPEG file at all");
  const std::string truncated = truncated_copy("good.jpg", "truncated.jpg");
  const std::string missing = path("missing.jpg");

  // A file that is not a JPEG, one cut short and one that does not exist all fail the read with a
  // vw::Exception whose text contains the path.
  for (std::string const& file : {garbage, truncated, missing}) {
    StitcherImage picture(file);
    vw::ImageView<Rgb> image;
    int actual = 0;
    try {
      picture.read_image_requesting_subsample(image, actual, 1, vw::Vector2i(0, 0));
      ADD_FAILURE() << "no error for " << file;
    } catch (vw::Exception const& e) {
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
  }

  // A thumbnail that cannot be made leaves the old one and records the error.
  StitcherImage picture(truncated);
  const StitcherImage::Thumbnail old(8, 6);
  picture.m_thumbnail = old;
  // load_thumbnail rethrows the IO error and keeps the earlier thumbnail buffer, and the global
  // unexpected-exception text then names load_thumbnail.
  try {
    picture.load_thumbnail();
    ADD_FAILURE() << "no error";
  } catch (vw::IOErr const& e) {
    EXPECT_NE(std::string(e.what()).find(truncated), std::string::npos) << e.what();
  }
  EXPECT_TRUE(picture.thumbnail().shares_buffer_with(old));
  EXPECT_NE(global::unexpected_exception_text().find("load_thumbnail"), std::string::npos);
}

TEST(StitcherImageDeathTest, SizeOfAnUnopenedPictureIsAnInternalError) {
  StitcherImage picture("never-opened.jpg");
  // get_size asserts that the picture was opened; before that m_size is zero, so the process dies
  // with the failed condition.
  EXPECT_DEATH(picture.get_size(), "m_size.x\\(\\) > 0");
}

}  // namespace
