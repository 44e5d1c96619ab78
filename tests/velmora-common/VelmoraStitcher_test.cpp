// The stitcher object: size text, panorama statistics note, notes, the notes
// gate between a stitch thread and a reader, master projects and the metadata
// summary.
#include "velmora-common/VelmoraStitcher.h"

#include <memory>
#include <chrono>
#include <future>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>

namespace {

// Collects the image library's log (written from this thread only).
class LogCapture {
 public:
  // Saves the current debug level, then sends the library log to the string stream at DebugMessage
  // level so that debug lines are kept. The destructor puts back std::cout and the saved level, so
  // each capture has to end before the next one starts, which is why AddMasterLogsCameraModels
  // puts each capture in its own block.
  LogCapture() : m_old_level(vw::debug_level()) {
    vw::set_output_stream(m_stream);
    vw::set_debug_level(vw::DebugMessage);
  }
  ~LogCapture() {
    vw::set_output_stream(std::cout);
    vw::set_debug_level(m_old_level);
  }
  std::string text() {
    // Flushes first so that log lines still in a buffer reach the stream before it is read.
    vw::flush_log();
    return m_stream.str();
  }

 private:
  std::ostringstream m_stream;
  int m_old_level;
};

std::shared_ptr<VelmoraStitcherImage> picture(std::string const& path, std::string const& capture_time = "") {
  auto image = std::make_shared<VelmoraStitcherImage>(path);
  // Sets the capture time only when one is given, so a default picture has no known time, which
  // CaptureTimeIsTheMedianOrEmpty counts as unknown.
  if (!capture_time.empty()) image->m_metadata.m_capture_datetime.set_value(capture_time);
  return image;
}

// A generous bound on waits that only ends in a deadlock: a test fails
// instead of hanging.
constexpr auto kDeadlock = std::chrono::seconds(30);

}  // namespace

// Reads the static members through the class and the others through a fresh object; nothing is
// visible in the notes before any note is finished.
TEST(VelmoraStitcher, DefaultsAtConstruction) {
  VelmoraStitcher stitcher;
  EXPECT_EQ(VelmoraStitcher::m_pass2_levels, 2);
  EXPECT_EQ(VelmoraStitcher::m_tile_file_type, "jpg");
  EXPECT_EQ(VelmoraStitcher::m_quadtree_tile_size, 256);
  EXPECT_TRUE(stitcher.m_composite_bbox_proj.empty());
  EXPECT_EQ(stitcher.m_pixels_per_radian, 100);
  EXPECT_FLOAT_EQ(stitcher.m_vignette_trust_fraction, 0.7f);
  EXPECT_EQ(stitcher.m_vignette_error_threshold_global, -1);
  EXPECT_EQ(stitcher.m_max_focal_length, 1000000);
  EXPECT_TRUE(stitcher.m_nonlinear_camera);
  EXPECT_EQ(stitcher.m_global_subsample, 1);
  EXPECT_EQ(stitcher.m_quadtree_info.m_nlevels, -1);
  EXPECT_FALSE(stitcher.m_tile_status_set);
  EXPECT_FALSE(stitcher.m_vignette_curve);
  EXPECT_FALSE(stitcher.m_camera_response);
  EXPECT_EQ(stitcher.m_stitcher_platform, "Linux");
  EXPECT_FALSE(stitcher.m_stitcher_version.empty());
  EXPECT_EQ(stitcher.get_notes(), "");
}

TEST(VelmoraStitcher, SizeInfoTruncatesMegapixels) {
  VelmoraStitcher stitcher;
  // The megapixel figure is cut down, not rounded: 20000 * 10000 = 200,000,000 gives 200, and 1999
  // * 1000 = 1,999,000 gives 1, not 2.
  EXPECT_EQ(stitcher.get_size_info(vw::BBox2i(0, 0, 20000, 10000)), "200 megapixels (20000 x 10000 pixels)");
  EXPECT_EQ(stitcher.get_size_info(vw::BBox2i(5, 7, 1999, 1000)), "1 megapixels (1999 x 1000 pixels)");
  // Past the range of int for the product of width and height.
  EXPECT_EQ(stitcher.get_size_info(vw::BBox2i(0, 0, 100000, 50000)), "5000 megapixels (100000 x 50000 pixels)");
}

TEST(VelmoraStitcher, PanoramaStatsNoteOfTheWholeProjection) {
  VelmoraStitcher stitcher;
  // Six pictures with m_major_size 2 are laid out as 3 columns by 2 rows after update_layout, as
  // the note below expects.
  for (int i = 0; i < 6; ++i) stitcher.m_image_layout.m_images.push_back(picture("/p/" + std::to_string(i) + ".jpg"));
  stitcher.m_image_layout.m_major_size = 2;
  stitcher.m_image_layout.update_layout();
  // A box equal to the full projection size covers the whole sphere, so the note gives 360 by 180
  // degrees with top 90 and bottom -90.
  stitcher.add_panorama_stats_note(vw::BBox2i(0, 0, 20000, 10000), vw::Vector2i(20000, 10000));
  stitcher.finish_notes();
  EXPECT_EQ(stitcher.get_notes(),
            "Panorama size: 200 megapixels (20000 x 10000 pixels)\n"
            "Input images: 6 (3 columns by 2 rows)\n"
            "Field of view:  360.0 degrees wide by 180.0 degrees high (top=90.0, bottom=-90.0)\n");

  // A band above the equator: a quarter of the width, from 45 to 0 degrees.
  stitcher.add_panorama_stats_note(vw::BBox2i(100, 2500, 5000, 2500), vw::Vector2i(20000, 10000));
  stitcher.finish_notes();
  // Only a substring is checked. Width 5000 of 20000 gives 5000 / 20000 * 360 = 90 degrees; rows
  // 2500 to 5000 of 10000 give top 90 - 0.25 * 180 = 45 and bottom 90 - 0.5 * 180 = 0.
  EXPECT_NE(stitcher.get_notes().find(
                "Field of view:  90.0 degrees wide by 45.0 degrees high (top=45.0, bottom=0.0)\n"),
            std::string::npos);
}

TEST(VelmoraStitcher, NotesAreJoinedInKeyOrderWhenFinished) {
  VelmoraStitcher stitcher;
  stitcher.finish_notes();
  EXPECT_EQ(stitcher.get_notes(), "");

  // The keys are added out of order, and the joined text follows the key order 100, 300, 550, not
  // the order of the calls.
  stitcher.add_note(550, "overlap\n");
  stitcher.add_note(100, "version\n");
  stitcher.add_note(300, "first switches\n");
  // A second note under key 300 replaces the first, so "first switches" never appears.
  stitcher.add_note(300, "switches\n");
  EXPECT_EQ(stitcher.get_notes(), "") << "nothing is visible before finish_notes";
  stitcher.finish_notes();
  EXPECT_EQ(stitcher.get_notes(), "version\nswitches\noverlap\n");

  // A note added after a finish stays hidden until the next finish_notes joins the whole map
  // again.
  stitcher.add_note(600, "stats\n");
  EXPECT_EQ(stitcher.get_notes(), "version\nswitches\noverlap\n");
  stitcher.finish_notes();
  EXPECT_EQ(stitcher.get_notes(), "version\nswitches\noverlap\nstats\n");

  stitcher.clear_notes();
  EXPECT_EQ(stitcher.get_notes(), "");
  stitcher.finish_notes();
  EXPECT_EQ(stitcher.get_notes(), "") << "clearing also empties the map";
}

TEST(VelmoraStitcher, ReaderWithoutStitchGetsNotesAtOnce) {
  VelmoraStitcher stitcher;
  stitcher.add_note(100, "done\n");
  stitcher.finish_notes();
  // No stitch holds the gate, so the reader returns the finished notes without waiting.
  EXPECT_EQ(stitcher.wait_for_final_notes(), "done\n");
  // Releasing a gate that nobody holds leaves it free.
  stitcher.unlock_notes();
  stitcher.unlock_notes();
  EXPECT_EQ(stitcher.wait_for_final_notes(), "done\n");
}

// The stitch thread takes the gate, publishes the pass 1 notes and signals. The main thread then
// fails to take the gate and cannot release it. The reader may begin to wait before or after pass
// 2 is added, but it can only return once the gate is released, so it sees both notes.
TEST(VelmoraStitcher, ReaderWaitsForTheNotesOfPassTwo) {
  VelmoraStitcher stitcher;
  std::promise<void> gate_taken, reader_started;
  std::future<std::string> final_notes;
  std::thread stitch([&] {
    EXPECT_TRUE(stitcher.lock_notes());
    EXPECT_TRUE(stitcher.lock_notes()) << "the stitch thread keeps the gate it holds";
    stitcher.clear_notes();
    stitcher.add_note(100, "pass 1\n");
    stitcher.finish_notes();
    // Signals only after pass 1 is finished, so get_notes below sees "pass 1\n".
    gate_taken.set_value();
    reader_started.get_future().wait();
    stitcher.add_note(650, "pass 2\n");
    stitcher.finish_notes();
    stitcher.unlock_notes();
  });
  gate_taken.get_future().wait();
  // Another thread can neither take nor release the stitch's gate.
  EXPECT_FALSE(stitcher.lock_notes());
  stitcher.unlock_notes();
  EXPECT_EQ(stitcher.get_notes(), "pass 1\n");
  final_notes = std::async(std::launch::async, [&] { return stitcher.wait_for_final_notes(); });
  reader_started.set_value();
  // The wait is bounded, so a gate that is never released fails the test instead of hanging it.
  ASSERT_EQ(final_notes.wait_for(kDeadlock), std::future_status::ready);
  EXPECT_EQ(final_notes.get(), "pass 1\npass 2\n");
  stitch.join();
  // The gate is free again: a new stitch can take it.
  EXPECT_TRUE(stitcher.lock_notes());
  stitcher.unlock_notes();
}

TEST(VelmoraStitcher, StitchEndingWithAnExceptionReleasesTheGate) {
  VelmoraStitcher stitcher;
  std::promise<void> gate_taken, reader_started;
  std::string failure;
  std::thread stitch([&] {
    try {
      // The gate is held for the lifetime of this object, and its destructor runs while the
      // exception unwinds.
      VelmoraStitcher::NotesGate gate(stitcher);
      stitcher.add_note(100, "started\n");
      stitcher.finish_notes();
      gate_taken.set_value();
      reader_started.get_future().wait();
      // The throw comes after the reader has started, so the reader can only be freed by the
      // gate's destructor; its result is the notes finished before the failure.
      throw std::runtime_error("blend pass 1 failed");
    } catch (std::exception const& e) {
      failure = e.what();
    }
  });
  gate_taken.get_future().wait();
  EXPECT_FALSE(stitcher.lock_notes());
  auto final_notes = std::async(std::launch::async, [&] { return stitcher.wait_for_final_notes(); });
  reader_started.set_value();
  ASSERT_EQ(final_notes.wait_for(kDeadlock), std::future_status::ready);
  EXPECT_EQ(final_notes.get(), "started\n");
  stitch.join();
  EXPECT_EQ(failure, "blend pass 1 failed");
  EXPECT_TRUE(stitcher.lock_notes());
  stitcher.unlock_notes();
}

// A reader that gives up (its upload was cancelled) ends at once; the stitch
// keeps its gate and another reader still gets the final notes.
TEST(VelmoraStitcher, ReaderOfTheFinalNotesCanGiveUpAlone) {
  VelmoraStitcher stitcher;
  std::promise<void> gate_taken, notes_final;
  std::thread stitch([&] {
    // This stitch never releases the gate by hand; it is freed when the lambda returns, after the
    // final note is finished.
    VelmoraStitcher::NotesGate gate(stitcher);
    gate_taken.set_value();
    notes_final.get_future().wait();
    stitcher.add_note(650, "Total time 1:02:05\n");
    stitcher.finish_notes();
  });
  gate_taken.get_future().wait();
  vw::ProgressCallback cancelled_upload, other_reader;
  // The callbacks are captured by reference and outlive both futures, since get() is called on
  // each before this scope ends. wait_for_final_notes throws vw::Aborted when its own callback
  // asks to abort, and the reader turns that into "aborted".
  auto reader = [&stitcher](vw::ProgressCallback const& waiter) {
    return std::async(std::launch::async, [&stitcher, &waiter] {
      try {
        return stitcher.wait_for_final_notes(waiter);
      } catch (vw::Aborted const&) {
        return std::string("aborted");
      }
    });
  };
  auto given_up = reader(cancelled_upload);
  auto patient = reader(other_reader);
  auto const start = std::chrono::steady_clock::now();
  // Only the cancelled upload's callback is aborted; the patient reader keeps waiting.
  cancelled_upload.request_abort();
  ASSERT_EQ(given_up.wait_for(kDeadlock), std::future_status::ready);
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(given_up.get(), "aborted");
  EXPECT_LT(seconds, 1.0);  // within 100 ms on an idle machine
  EXPECT_FALSE(stitcher.lock_notes()) << "the stitch still holds its gate";

  // Once the stitch finishes its note and returns, the gate is freed and the patient reader gets
  // the final text.
  notes_final.set_value();
  ASSERT_EQ(patient.wait_for(kDeadlock), std::future_status::ready);
  EXPECT_EQ(patient.get(), "Total time 1:02:05\n");
  stitch.join();
}

TEST(VelmoraStitcher, NotesGateReleasedEarlyStaysReleased) {
  VelmoraStitcher stitcher;
  {
    VelmoraStitcher::NotesGate gate(stitcher);
    // Releasing early frees the gate at once, so the reader below can return while the gate object
    // is still in scope. When the scope ends, the gate stays free and lock_notes succeeds.
    gate.release();
    auto reader = std::async(std::launch::async, [&] { return stitcher.wait_for_final_notes(); });
    ASSERT_EQ(reader.wait_for(kDeadlock), std::future_status::ready);
  }
  EXPECT_TRUE(stitcher.lock_notes());
  stitcher.unlock_notes();
}

TEST(VelmoraStitcher, AddMasterLogsCameraModels) {
  VelmoraStitcher stitcher;
  auto empty = std::make_shared<VelmoraStitcher>();
  auto master = std::make_shared<VelmoraStitcher>();
  master->m_image_layout.m_images.push_back(picture("/p/a.jpg"));
  {
    LogCapture log;
    // A master with no images logs only the header line.
    stitcher.add_master(empty);
    EXPECT_EQ(log.text(), "Adding master\n");
  }
  {
    LogCapture log;
    stitcher.add_master(master);
    std::string const text = log.text();
    // rfind with start position 0 checks for a prefix: the log must begin with the header and then
    // the first camera model line.
    EXPECT_EQ(text.rfind("Adding master\ncamera model <RotatedSimpleCameraModel>", 0), 0u) << text;
  }
  // Masters are kept in the order add_master was called.
  ASSERT_EQ(stitcher.m_masters.size(), 2u);
  EXPECT_EQ(stitcher.m_masters[0], empty);
  EXPECT_EQ(stitcher.m_masters[1], master);
  EXPECT_EQ(master->m_image_layout.num_images(), 1) << "the master is not modified";
}

TEST(VelmoraStitcher, CaptureTimeIsTheMedianOrEmpty) {
  VelmoraStitcher stitcher;
  stitcher.m_capture_time = "old";
  stitcher.m_image_layout.m_images = {picture("/p/1.jpg"), picture("/p/2.jpg")};
  // No picture has a known time, so the old value "old" is replaced by the empty string.
  stitcher.summarize_image_metadata();
  EXPECT_EQ(stitcher.m_capture_time, "");

  stitcher.m_image_layout.m_images = {picture("/p/1.jpg", "2026:01:03 10:00:00"), picture("/p/2.jpg"),
                                      picture("/p/3.jpg", "2026:01:01 10:00:00"),
                                      picture("/p/4.jpg", "2026:01:02 10:00:00")};
  stitcher.summarize_image_metadata();
  // The three known times in order are 01-01, 01-02 and 01-03, so the middle one, 01-02, is
  // chosen; the picture with no time is left out and counted as unknown.
  EXPECT_EQ(stitcher.m_capture_time, "2026:01:02 10:00:00");
  EXPECT_EQ(stitcher.m_condensed_metadata.m_capture_times.num_known(), 3);
  EXPECT_EQ(stitcher.m_condensed_metadata.m_capture_times.num_unknown(), 1);
}

TEST(VelmoraStitcher, DestructionLogsStatistics) {
  auto stitcher = std::make_unique<VelmoraStitcher>();
  // The counter adds up, 1234 + 1 = 1235, which is the value the destructor logs.
  stitcher->m_num_projected_pixels += 1234;
  stitcher->m_num_projected_pixels += 1;
  LogCapture log;
  // reset() destroys the stitcher while the capture is still alive. If the unique_ptr were left to
  // go out of scope, the capture declared after it would be destroyed first and the statistics
  // would go to std::cout.
  stitcher.reset();
  EXPECT_EQ(log.text(), "Stitcher statistics:\n  num_projected_pixels=1235\n");
}
