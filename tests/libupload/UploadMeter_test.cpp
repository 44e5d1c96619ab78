/*
 * Tests UploadMeter, which turns counts of pixels read and tiles uploaded into a progress fraction
 * and a status text. These go out through ProgressCallback and TextCallback. The fixture drives
 * the meter on a microsecond clock moved by hand, in a fixed order: init_image_size,
 * setup_is_starting, set_callbacks, then upload_is_starting after 10 simulated seconds. Cases
 * cover duration wording, the required setup call, how the fraction is weighted, throughput and
 * time left, communication-error text, resumed uploads, a clock that goes back, and completion.
 */
#include "libupload/UploadMeter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libupload/Exception.h"
#include "libupload/ProgressCallback.h"
#include "libupload/TextCallback.h"

namespace velmora {
namespace {

TEST(UploadMeter, DurationTexts) {
  struct Case {
    int seconds;
    char const* text;
  };
  // Below a minute only seconds show. From an hour on, seconds are dropped, and from a day on,
  // minutes are the smallest unit. Singular forms are used for 1, and negative values give
  // "unknown".
  for (Case c : {Case{-5, "unknown"}, Case{0, "0 seconds"}, Case{1, "1 second"},
                 Case{59, "59 seconds"}, Case{61, "1 minute, 1 second"},
                 Case{120, "2 minutes, 0 seconds"}, Case{3600, "1 hour, 0 minutes"},
                 Case{7322, "2 hours, 2 minutes"}, Case{90061, "1 day, 1 hour, 1 minute"},
                 Case{2 * 86400 + 59, "2 days, 0 hours, 0 minutes"}})
    EXPECT_EQ(days_hours_minutes_seconds(c.seconds), c.text) << c.seconds;
}

struct RecordingProgress : ProgressCallback {
  mutable std::vector<double> values;
  void report_progress(double fraction) const override { values.push_back(fraction); }
};

struct RecordingText : TextCallback {
  mutable std::vector<std::string> texts;
  void send_message(std::string const& text) const override { texts.push_back(text); }
};

// A meter on a clock the test moves by hand (microseconds).
class UploadMeterTest : public ::testing::Test {
 protected:
  UploadMeter make(bool resume) {
    // The lambda captures this, so each reading sees m_now as the test moves it.
    return UploadMeter(resume, !resume, [this] { return m_now; });
  }
  // 100 megapixels in 1000 tiles; setup took 10 s.
  void start(UploadMeter& meter, std::int64_t npixels_read_start = 0) {
    // 100,000,000 pixels in 1000 tiles is 100,000 pixels per tile.
    meter.init_image_size(npixels_read_start, 100000000, 1000);
    meter.setup_is_starting();
    meter.set_callbacks(m_progress, m_text);
    // These 10 s between setup and upload start count toward the elapsed time in the report.
    m_now += 10000000;
    meter.upload_is_starting();
  }
  std::string const& last_text() const { return m_text.texts.back(); }

  // The clock starts at 5 s rather than zero.
  std::int64_t m_now = 5000000;
  RecordingProgress m_progress;
  RecordingText m_text;
};

TEST_F(UploadMeterTest, NothingIsSentBeforeTheUploadStartsAndSetupMustComeFirst) {
  UploadMeter meter = make(false);
  meter.init_image_size(0, 100000000, 1000);
  try {
    // Calling update_progress before setup_is_starting throws with this text.
    meter.update_progress();
    FAIL() << "expected an error";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "software failed to call setup_is_starting()");
  }
  meter.setup_is_starting();
  meter.set_callbacks(m_progress, m_text);
  // Before upload_is_starting, nothing reaches either callback.
  meter.npixels_ready(1000, "Reading image.\n");
  EXPECT_TRUE(m_text.texts.empty());
  EXPECT_TRUE(m_progress.values.empty());
}

TEST_F(UploadMeterTest, FractionWeighsPixelsAQuarterAndTilesThreeQuarters) {
  UploadMeter meter = make(false);
  start(meter);
  meter.transfer_successful_cb(250, 2 * 1048576);
  meter.npixels_ready(50000000, "");
  // Worked: pixels give 50M/100M = 0.5, weighted 0.25, so 0.125. Tiles give 250/1000 = 0.25,
  // weighted 0.75, so 0.1875. The sum is 0.3125.
  EXPECT_DOUBLE_EQ(m_progress.values.back(), 0.3125);
  EXPECT_EQ(meter.get_ntiles_uploaded(), 250);
}

TEST_F(UploadMeterTest, ReportShowsAmountsThroughputAndTimeRemaining) {
  UploadMeter meter = make(false);
  start(meter);
  // The given message comes before the amounts.
  meter.npixels_ready(10000000, "Reading rows.\n");
  // Only uploaded tiles set the megapixel count, so pixels read alone still show 0.
  EXPECT_EQ(last_text(),
            "Reading rows.\n0 of 100 megapixels uploaded\n"
            "0.0 megabytes uploaded in 10 sec, throughput: 0.000 megabits/sec\n");
  m_now += 30000000;  // 30 s of tile upload
  // 10 MiB in 40 s (10 s of setup plus 30 s) is 10*8/40 = 2.000 megabits/sec. Time remaining, by
  // contrast, uses only the 30 s of tile upload.
  meter.transfer_successful_cb(250, 10 * 1048576);
  // 750 tiles left at 250 per 30 s: 90 s.
  EXPECT_EQ(last_text(),
            "Reading rows.\n25 of 100 megapixels uploaded\n"
            "10.0 megabytes uploaded in 40 sec, throughput: 2.000 megabits/sec\n"
            "Estimated time remaining: 1 minute, 30 seconds\n");
}

TEST_F(UploadMeterTest, CommunicationTroubleLines) {
  UploadMeter meter = make(false);
  start(meter);
  std::string const error_lines =
      "\nCommunication error: cause could be loss of internet connection, slow connection, or "
      "server error.\n";
  meter.transfer_done_cb(false, false);  // status 500 before any batch completed
  EXPECT_NE(last_text().find(error_lines + "Retrying indefinitely.\n"), std::string::npos) << last_text();
  // No transfer has succeeded yet, so there is no last-success line.
  EXPECT_EQ(last_text().find("Last successful"), std::string::npos);

  meter.transfer_successful_cb(10, 1000);
  m_now += 90000000;
  // This comes 90 s after the success, shown as 1.5 minutes.
  meter.transfer_done_cb(false, true);
  EXPECT_NE(last_text().find(error_lines + "Last successful communication: 1.5 minutes ago.\n"
                                           "Retrying indefinitely.\n"),
            std::string::npos)
      << last_text();

  meter.transfer_done_cb(true, false);  // status 200 that did not verify
  EXPECT_NE(last_text().find("Data transmission error, retrying.\n"), std::string::npos);
  EXPECT_EQ(last_text().find("Communication error"), std::string::npos);
  meter.transfer_done_cb(true, true);
  // A verified transfer drops the retry text.
  EXPECT_EQ(last_text().find("retrying"), std::string::npos);
}

TEST_F(UploadMeterTest, ResumedUploadCountsFromItsResumePoint) {
  UploadMeter meter = make(true);
  // A resume point of 40M pixels is 400 tiles at 100,000 pixels per tile.
  start(meter, 40000000);
  meter.npixels_ready(20000000, "");
  // Shows the resume point even though this run has read only 20M pixels.
  EXPECT_EQ(last_text(),
            "40 of 100 megapixels uploaded for this velmora, including previous runs.\n"
            "0.0 megabytes uploaded for this run in 10 sec, throughput: 0.000 megabits/sec\n");
  EXPECT_EQ(meter.ntiles_from_npixels_approx(40000000), 400);
  EXPECT_EQ(meter.npixels_from_ntiles_approx(400), 40000000);
  // Past the resume point the tiles count, and the remaining time starts
  // only with tiles of this run.
  meter.set_uploading_currently(true);
  // These 400 tiles only reach the resume point, so no time estimate is shown yet.
  meter.transfer_successful_cb(400, 1000);
  EXPECT_EQ(last_text().find("Estimated time remaining"), std::string::npos);
  m_now += 60000000;
  meter.transfer_successful_cb(100, 1000);
  EXPECT_NE(last_text().find("50 of 100 megapixels"), std::string::npos);
  // Worked: 500 tiles are left, and at 100 tiles per 60 s that takes 300 s, i.e. 5 minutes.
  EXPECT_NE(last_text().find("Estimated time remaining: 5 minutes, 0 seconds\n"), std::string::npos)
      << last_text();
}

TEST_F(UploadMeterTest, AClockThatGoesBackDoesNotEndTheProgram) {
  UploadMeter meter = make(false);
  start(meter);
  m_now -= 3600000000LL;  // an hour back
  meter.transfer_successful_cb(10, 1000);
  // The meter still reports text despite a negative elapsed time.
  EXPECT_FALSE(m_text.texts.empty());
}

TEST_F(UploadMeterTest, CompletedUploadReachesOne) {
  UploadMeter meter = make(false);
  start(meter);
  meter.npixels_ready(100000000, "");
  meter.transfer_successful_cb(1000, 1000);
  // All pixels and all tiles give 0.25 + 0.75 = 1.
  EXPECT_DOUBLE_EQ(m_progress.values.back(), 1.0);
  // The callbacks are cleared before upload_is_done; the test only checks that this order does not
  // throw.
  meter.clear_callbacks();
  meter.upload_is_done();
}

}  // namespace
}  // namespace velmora
