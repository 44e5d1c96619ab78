// Picture metadata from real EXIF blocks, the display texts and the
// summaries over a panorama.
#include "velmora-common/ImageMetadata.h"

#include <vw/Camera/Exif.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/support/CommaLocale.h"
#include "tests/common/support/TempDir.h"
#include "tests/velmora-common/support/PictureFiles.h"

namespace {

// EXIF tag numbers, for readable fixtures.
const std::string kMake = "\"271\"", kModel = "\"272\"", kDateTime = "\"306\"";
// The tag strings carry their own quotes because they are spliced in as JSON object keys in the
// fixture blocks below, each grouped under "0th" or "Exif".
const std::string kExposureTime = "\"33434\"", kFNumber = "\"33437\"", kIso = "\"34855\"";
const std::string kOriginal = "\"36867\"", kDigitized = "\"36868\"";
const std::string kWidth = "\"40962\"", kHeight = "\"40963\"";
const std::string kExposureMode = "\"41986\"", kWhiteBalance = "\"41987\"", kZoom = "\"41988\"",
                  kFocal35 = "\"41989\"";

// SetUpTestSuite writes the three fixture pictures once for the whole suite, each test reads one
// back through import, and TearDownTestSuite removes the folder after the last test.
class ImageMetadataExif : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The folder sits behind a static pointer so it lives across every test of the suite, not one
    // fixture object; path() may only be called while s_folder is set, between suite set-up and
    // tear-down.
    s_folder = new velmora_test::TempDir;
    using velmora_test::PictureFile;
    std::vector<PictureFile> files = {
        // Everything the import reads.
        {path("full.jpg"), 64, 48,
         "{\"0th\": {" + kMake + ": \"Canon\", " + kModel + ": \"EOS 40D\", " + kDateTime +
             ": \"2011:01:01 00:00:00\"}, \"Exif\": {" + kFNumber + ": [28, 10], " + kExposureTime + ": [1, 250], " +
             kIso + ": 100, " + kFocal35 + ": 50, " + kOriginal + ": \"2010:03:07 09:05:03\", " + kDigitized +
             ": \"2010:03:07 09:05:04\", " + kWidth + ": 3888, " + kHeight + ": 2592, " + kZoom + ": [25, 10], " +
             kWhiteBalance + ": 1, " + kExposureMode + ": 2}}"},
        // No f-number, no zoom, an undefined white balance, only a
        // modification date-time.
        {path("sparse.jpg"), 64, 48,
         "{\"0th\": {" + kDateTime + ": \"2009:12:31 23:59:58\"}, \"Exif\": {" + kExposureTime + ": [1, 60], " + kIso +
             ": 400, " + kFocal35 + ": 24, " + kWidth + ": 640, " + kHeight + ": 480, " + kWhiteBalance + ": 2, " +
             kExposureMode + ": 1}}"},
        // A zoom ratio of exactly 1 and automatic settings.
        {path("nozoom.jpg"), 64, 48,
         "{\"Exif\": {" + kZoom + ": [1, 1], " + kWhiteBalance + ": 0, " + kExposureMode + ": 0}}"},
    };
    velmora_test::write_picture_files(files);
  }
  static void TearDownTestSuite() {
    delete s_folder;
    s_folder = nullptr;
  }
  static std::string path(std::string const& name) { return *s_folder / name; }
  // Each call starts from a fresh ImageMetadata and reads only the EXIF block; set_image_size is
  // not called, so the "Image size" line stays Unknown unless a test sets it, as the sparse
  // expectation shows.
  static ImageMetadata import(std::string const& name) {
    ImageMetadata m;
    m.import_exif(vw::camera::ExifView(path(name)));
    return m;
  }

  static velmora_test::TempDir* s_folder;
};
velmora_test::TempDir* ImageMetadataExif::s_folder = nullptr;

TEST_F(ImageMetadataExif, FullBlockGivesEveryFactAndItsText) {
  ImageMetadata m = import("full.jpg");
  // The import fills m_exif_width and m_exif_height but the size text comes from set_image_size:
  // 3888 * 2592 = 10,077,696 pixels, shown as 10.1 megapixels.
  m.set_image_size(3888, 2592);
  EXPECT_EQ(m.m_make.text(), "Canon");
  EXPECT_EQ(m.m_aperture.text(), "f/2.8");
  EXPECT_EQ(m.m_exposure_time.text(), "0.004");
  EXPECT_EQ(m.m_iso.text(), "100");
  ASSERT_TRUE(m.m_exposure.valid());
  // Traced from the block: the f-number rational [28, 10] gives 2.8 and the exposure rational [1,
  // 250] gives 0.004, so 100 * 0.004 / 7.84 = 0.0510204 to six significant digits.
  EXPECT_DOUBLE_EQ(m.m_exposure.value(), 100 * 0.004 / (2.8 * 2.8));
  EXPECT_EQ(m.m_exposure.text(), "0.0510204");
  EXPECT_EQ(m.m_focal_length_35mm.text(), "50.0 mm");
  // The capture time wins over the digitization and modification times.
  EXPECT_EQ(m.m_capture_datetime.value(), "2010-03-07 09:05:03");
  EXPECT_TRUE(m.m_capture_seconds.valid());
  EXPECT_EQ(m.m_exif_width.value(), 3888);
  EXPECT_EQ(m.m_exif_height.value(), 2592);
  // The zoom rational [25, 10] gives the 2.5X line, which appears only because full.jpg has a zoom
  // tag.
  EXPECT_EQ(m.human_readable(),
            "  Camera make: Canon\n"
            "  Camera model: EOS 40D\n"
            "  Image size: 3888x2592 (10.1 megapixels)\n"
            "  Capture time: 2010-03-07 09:05:03\n"
            "  Aperture: f/2.8\n"
            "  Exposure time: 0.004\n"
            "  ISO: 100\n"
            "  Focal length (35mm equiv.): 50.0 mm\n"
            "  Digital zoom: 2.5X\n"
            "  White balance: Fixed\n"
            "  Exposure mode: Auto bracketed\n");
}

TEST_F(ImageMetadataExif, MissingFieldsStayUnknownAndTheRestIsRead) {
  const ImageMetadata m = import("sparse.jpg");
  EXPECT_FALSE(m.m_aperture.valid());
  EXPECT_EQ(m.m_aperture.display(), "Unknown");
  EXPECT_FALSE(m.m_exposure.valid());  // needs the f-number
  EXPECT_FALSE(m.m_make.valid());
  EXPECT_EQ(m.m_iso.text(), "400");
  // The rational [1, 60] printed to six significant digits gives 0.0166667.
  EXPECT_EQ(m.m_exposure_time.text(), "0.0166667");
  EXPECT_EQ(m.m_focal_length_35mm.text(), "24.0 mm");
  EXPECT_EQ(m.m_exif_width.value(), 640);
  EXPECT_EQ(m.m_capture_datetime.value(), "2009-12-31 23:59:58");  // the modification time
  EXPECT_FALSE(m.m_digital_zoom.valid());
  // Ten lines, not eleven: with no zoom tag the Digital zoom line is left out, and a white balance
  // of 2 shows as empty text.
  EXPECT_EQ(m.human_readable(),
            "  Camera make: Unknown\n"
            "  Camera model: Unknown\n"
            "  Image size: Unknown (Unknown)\n"
            "  Capture time: 2009-12-31 23:59:58\n"
            "  Aperture: Unknown\n"
            "  Exposure time: 0.0166667\n"
            "  ISO: 400\n"
            "  Focal length (35mm equiv.): 24.0 mm\n"
            "  White balance: \n"
            "  Exposure mode: Manual\n");
}

TEST_F(ImageMetadataExif, ZoomOfOneIsOffAndAutomaticSettingsAreNamed) {
  const ImageMetadata m = import("nozoom.jpg");
  // A ratio of [1, 1] is shown as "off" rather than as a 1.0X zoom.
  EXPECT_EQ(m.m_digital_zoom.text(), "off");
  EXPECT_EQ(m.m_white_balance.text(), "Automatic");
  EXPECT_EQ(m.m_exposure_mode.text(), "Automatic");
  EXPECT_FALSE(m.m_capture_datetime.valid());
  EXPECT_FALSE(m.m_exif_width.valid());
}

TEST_F(ImageMetadataExif, TextsKeepThePointUnderADecimalCommaLocale) {
  // CommaLocale puts a decimal comma locale in force for this scope; the texts must still print
  // "2.8", not "2,8".
  velmora_test::CommaLocale comma;
  const ImageMetadata m = import("full.jpg");
  EXPECT_EQ(m.m_aperture.text(), "f/2.8");
  EXPECT_EQ(m.m_exposure_time.text(), "0.004");
  EXPECT_EQ(m.m_digital_zoom.text(), "2.5X");
}

TEST_F(ImageMetadataExif, ReimportingLeavesNothingOfTheFirstBlock) {
  ImageMetadata m = import("full.jpg");
  m.import_exif(vw::camera::ExifView(path("sparse.jpg")));
  // sparse.jpg's white balance shows as an empty string, so a left-over "Fixed" here would mean
  // the second import merged into the first instead of replacing it.
  EXPECT_EQ(m.m_white_balance.display(), "");  // not the "Fixed" of the first block
  EXPECT_FALSE(m.m_digital_zoom.valid());
  EXPECT_FALSE(m.m_aperture.valid());
  EXPECT_FALSE(m.m_exposure.valid());  // not the exposure of the first block
}

TEST(ImageMetadata, SizeTexts) {
  struct Case {
    int columns, rows;
    const char* size;
    const char* pixels;
  };
  // 640 * 480 = 307200 stays a plain count below one million; 1000 * 1000 is exactly 1.0
  // megapixels; 50000 * 25000 = 1.25e9 is shown with one decimal as 1.2 gigapixels.
  const Case cases[] = {
      {3888, 2592, "3888x2592", "10.1 megapixels"},
      {640, 480, "640x480", "307200"},
      {1000, 1000, "1000x1000", "1.0 megapixels"},
      {50000, 25000, "50000x25000", "1.2 gigapixels"},
  };
  for (Case const& c : cases) {
    ImageMetadata m;
    m.set_image_size(c.columns, c.rows);
    EXPECT_EQ(m.m_image_size.value(), c.size);
    EXPECT_EQ(m.m_num_pixels.text(), c.pixels) << c.size;
  }
}

template <class T>
ImageMetadatum<T> known(T value, std::string text = "") {
  ImageMetadatum<T> d;
  d.set_value(value);
  if (!text.empty()) d.set_text(text);
  return d;
}

TEST(ImageMetadatumSummary, SetsListDistinctTextsAndCountUnknowns) {
  ImageMetadatumSet makes;
  // An empty set shows "-"; each distinct text is listed once, but m_num_known counts every known
  // add, so A, B, A gives three; a set of only unknowns shows "unknown".
  EXPECT_EQ(makes.human_readable(), "-");
  for (const char* make : {"A", "B", "A"}) makes.add(known<std::string>(make));
  makes.add(ImageMetadatum<std::string>());
  EXPECT_EQ(makes.human_readable(), "A, B (+ 1 unknown)");
  EXPECT_EQ(makes.m_num_known, 3);

  ImageMetadatumSet none;
  none.add(ImageMetadatum<std::string>());
  none.add(ImageMetadatum<std::string>());
  EXPECT_EQ(none.human_readable(), "unknown");
}

TEST(ImageMetadatumSummary, RangesGiveTheSpanOrOneValue) {
  ImageMetadatumRange<double> apertures;
  EXPECT_EQ(apertures.human_readable(), "-");
  apertures.add(known(5.6, "f/5.6"));
  apertures.add(ImageMetadatum<double>());
  apertures.add(known(4.0, "f/4"));
  apertures.add(ImageMetadatum<double>());
  // The span is ordered by value, not by insertion: 4.0 < 5.6 gives "f/4 - f/5.6" although f/5.6
  // was added first; three equal values collapse to the single text "100".
  EXPECT_EQ(apertures.human_readable(), "f/4 - f/5.6 (+ 2 unknown)");

  ImageMetadatumRange<double> isos;
  for (int i = 0; i < 3; ++i) isos.add(known(100.0));
  EXPECT_EQ(isos.human_readable(), "100");

  ImageMetadatumRange<double> unknown;
  unknown.add(ImageMetadatum<double>());
  EXPECT_EQ(unknown.human_readable(), "unknown");
}

TEST(ImageMetadatumSummary, MedianAndEmptyRanges) {
  ImageMetadatumRange<std::string> times;
  // The inner try checks the message "No valid data" and then rethrows, so EXPECT_THROW still sees
  // the runtime_error.
  EXPECT_THROW(
      {
        try {
          times.median();
        } catch (std::runtime_error const& e) {
          EXPECT_STREQ(e.what(), "No valid data");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(times.min(), std::runtime_error);
  EXPECT_THROW(times.max(), std::runtime_error);

  times.add(known<std::string>("2010-03-07 09:05:10"));
  EXPECT_EQ(times.median().value(), "2010-03-07 09:05:10");
  for (const char* t : {"2010-03-07 09:05:40", "2010-03-07 09:05:00", "2010-03-07 09:05:20"})
    times.add(known<std::string>(t));
  // Sorted, the four times are 09:05:00, :10, :20, :40; with an even count the median is the upper
  // of the two middle values, 09:05:20.
  EXPECT_EQ(times.median().value(), "2010-03-07 09:05:20");  // the third of four
  EXPECT_EQ(times.min().value(), "2010-03-07 09:05:00");
  // Adding after a sort sorts again.
  times.add(known<std::string>("2010-03-07 09:04:00"));
  // min follows a later add, so the range sorts again whenever a value arrives after an earlier
  // median or min.
  EXPECT_EQ(times.min().value(), "2010-03-07 09:04:00");
}

TEST(ImageMetadatumSummary, DateTimesFromExif) {
  vw::camera::ExifDateTime t;
  t.year = 2010;
  t.month = 3;
  t.day = 7;
  t.hour = 9;
  t.minute = 5;
  t.second = 3;
  ImageMetadatum<std::string> text;
  text.set_value_from_time(t);
  EXPECT_EQ(text.value(), "2010-03-07 09:05:03");
  // TZ is set to UTC and tzset called so the seconds do not depend on the machine's zone:
  // 2010-03-07 09:05:03 UTC is 1267952703 seconds since the epoch.
  velmora_test::ScopedEnv utc("TZ", "UTC");
  tzset();
  ImageMetadatum<long> seconds;
  seconds.set_value_from_time(t);
  EXPECT_EQ(seconds.value(), 1267952703L);
  EXPECT_EQ(seconds.text(), "1267952703");
}

TEST(ImageMetadataCondensed, SummaryTextOverPictures) {
  ImageMetadataCondensed summary;
  ImageMetadata a, b;
  a.m_make = known<std::string>("Canon");
  a.m_aperture = known(8.0, "f/8");
  a.m_iso = known(100.0);
  a.set_image_size(3888, 2592);
  b.m_make = known<std::string>("Canon");
  b.m_aperture = known(11.0, "f/11");
  b.set_image_size(3888, 2592);
  summary.add(a);
  summary.add(b);
  const std::string text = summary.human_readable();
  // b has no ISO, so ISO reads "100 (+ 1 unknown)"; the aperture span runs f/8 - f/11 because 8 <
  // 11.
  EXPECT_EQ(text,
            "  Camera make: Canon\n"
            "  Camera model: unknown\n"
            "  Image size: 3888x2592 (10.1 megapixels)\n"
            "  Capture time: unknown\n"
            "  Aperture: f/8 - f/11\n"
            "  Exposure time: unknown\n"
            "  ISO: 100 (+ 1 unknown)\n"
            "  Focal length (35mm equiv.): unknown\n"
            "  White balance: unknown\n"
            "  Exposure mode: unknown\n");  // ten lines: no picture has a zoom tag

  b.m_digital_zoom = known(2.0, "2.0X");
  summary.add(b);
  // Adding b again counts as a third picture: one known zoom against two unknowns, a and the first
  // b.
  EXPECT_NE(summary.human_readable().find("  Digital zoom: 2.0X (+ 2 unknown)\n"), std::string::npos);

  // clear resets every summary, so the makes show "-" again and the capture times count zero
  // known.
  summary.clear();
  EXPECT_EQ(summary.m_makes.human_readable(), "-");
  EXPECT_EQ(summary.m_capture_times.num_known(), 0);
}

TEST(ImageMetadatumDeathTest, ComparingAnUnknownValueIsAnInternalError) {
  // Comparing asserts lhs.valid(), so an unknown datum on the left ends the process instead of
  // giving an order; the parentheses are escaped because the death test pattern is a regular
  // expression.
  EXPECT_DEATH((void)(ImageMetadatum<double>() < known(1.0)), "lhs.valid\\(\\)");
}

}  // namespace
