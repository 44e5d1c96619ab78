// Tests of the upload job thread against the stand-in service. Single image:
// RAW sizes from the file name, JPEG upload with its tile count, resume
// without create, and cancel. Stitched project: the tile files posted
// unchanged in completion order while a stand-in stitch still writes them,
// the final notes after the last tile, the ends of a stitch that stops, and
// a cancel while the upload waits for a paused stitch.
#include "uploader/LibuploadThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vw/Core/Exception.h>
#include <vw/FileIO/DiskImageResource.h>
#include <vw/FileIO/ImageIO.h>
#include <vw/Image/PixelTypes.h>

#include <unistd.h>

#include "StandinServer.h"
#include "tests/common/support/SharedLog.h"
#include "tests/uploader/support/GradientJpeg.h"
#include "tests/uploader/support/PyramidFiles.h"
#include "common/Global.h"
#include "common/SystemUtils.h"
#include "libupload/Crc32.h"
#include "libupload/MagickResource.h"
#include "libupload/TileName.h"
#include "libupload/Uploader.h"
#include "libupload/Utils.h"
#include "uploader/QProgressCallback.h"
#include "velmora-common/Panorama.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;
using velmora_test::StandinServerTest;

namespace {

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("libupload_thread_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(counter++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
  static inline int counter = 0;
};

struct BatchMode {
  explicit BatchMode(bool on) : saved(global::batch_mode) { global::batch_mode = on; }
  ~BatchMode() { global::batch_mode = saved; }
  bool saved;
};

void make_file_of_size(fs::path const& p, std::uintmax_t n) {
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, n);
}

std::string query(Json::Value const& request, char const* key) {
  Json::Value const& values = request["query"][key];
  return values.empty() ? std::string() : values[0].asString();
}

std::vector<Json::Value> requests_to(Json::Value const& all, std::string const& path,
                                     std::string const& proc = "") {
  std::vector<Json::Value> found;
  for (Json::Value const& r : all)
    if (r["path"].asString() == path && (proc.empty() || query(r, "proc") == proc))
      found.push_back(r);
  return found;
}

// Requests an abort once the job has gone past the given fraction; like the
// worker thread's callback, every later report throws the user abort.
struct AbortingCallback : vw::ProgressCallback {
  explicit AbortingCallback(double at) : m_at(at) {}
  void report_progress(double progress) const override {
    abort_if_requested();
    vw::ProgressCallback::report_progress(progress);
    if (progress >= m_at) request_abort();
  }
  double m_at;
};

// Two connections to the stand-in, short waits.
void talk_to_standin(LibuploadThread& thread, std::string const& host, int tiles_per_post) {
  thread.m_host = host;
  thread.m_username = "u";
  thread.m_password = "p";
  thread.m_nconnections = 2;
  thread.m_max_tiles_per_post = tiles_per_post;
  thread.m_timeout = 20;
  thread.m_select_interval = 0.01;
}

// Runs the thread body synchronously, as the worker thread would.
struct TestThread : LibuploadThread {
  void run_now(vw::ProgressCallback const& cb) { run(cb); }
};

}  // namespace

TEST(RemoveLastInteger, TakesTheLastRunOfDigits) {
  std::string text = "pano_4000x2000.raw";
  int value = 0;
  ASSERT_TRUE(remove_last_integer(text, value));
  EXPECT_EQ(value, 2000);
  EXPECT_EQ(text, "pano_4000x");
  ASSERT_TRUE(remove_last_integer(text, value));
  EXPECT_EQ(value, 4000);
  EXPECT_EQ(text, "pano_");
  EXPECT_FALSE(remove_last_integer(text, value));
  EXPECT_EQ(value, 4000);
}

TEST(RawImageDimensions, NameLengthAndAnswersDecideTheSize) {
  TempDir dir;
  BatchMode batch(true);
  const fs::path good = dir.path / "pano_4000x2000.raw";
  make_file_of_size(good, 24'000'000);
  int w = 0, h = 0;
  get_raw_image_dimensions(good.string(), w, h);
  EXPECT_EQ(w, 4000);
  EXPECT_EQ(h, 2000);

  const fs::path odd = dir.path / "odd_4000x2000.raw";
  make_file_of_size(odd, 24'000'001);
  try {
    get_raw_image_dimensions(odd.string(), w, h);
    FAIL() << "no error";
  } catch (vw::Aborted const& e) {
    EXPECT_EQ(std::string(e.what()),
              odd.string() + " has an invalid length for a Photoshop Raw file.<br><br>Photoshop Raw "
              "files must have 3 bytes per pixel (RGB, no alpha).<br>" + odd.string() +
              " has 24000001 bytes, which is not a multiple of 3<br>");
  }

  // Batch mode: the width question cannot be shown, so it fails with its text.
  const fs::path v2 = dir.path / "pano_4000x2000_v2.raw";
  make_file_of_size(v2, 24'000'000);
  try {
    get_raw_image_dimensions(v2.string(), w, h);
    FAIL() << "no error";
  } catch (vw::Aborted const& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Unable to find dimensions for " + v2.string(), 0), 0u) << text;
    EXPECT_NE(text.find("has 24000000 bytes (8000000 pixels)"), std::string::npos) << text;
  }
}

TEST(RawImageDimensions, WindowsAskUntilTheWidthFitsThenConfirm) {
  TempDir dir;
  BatchMode batch(false);
  const fs::path p = dir.path / "pano_4000x2000_v2.raw";
  make_file_of_size(p, 24'000'000);
  UploadPrompts saved = upload_prompts();
  std::vector<std::string> answers = {"3000", "abc", "4000"};
  std::vector<std::string> labels;
  int confirmations = 0;
  upload_prompts().ask_text = [&](std::string const&, std::string const& label, std::string& a) {
    labels.push_back(label);
    a = answers.at(labels.size() - 1);
    return true;
  };
  upload_prompts().confirm_dimensions = [&](std::string const& title, std::string const&) {
    EXPECT_EQ(title, "Image size & format check");
    ++confirmations;
    return true;
  };
  int w = 0, h = 0;
  get_raw_image_dimensions(p.string(), w, h);
  upload_prompts() = saved;
  EXPECT_EQ(w, 4000);
  EXPECT_EQ(h, 2000);
  EXPECT_EQ(confirmations, 1);
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_NE(labels[1].find("3000 is not a valid image width"), std::string::npos);
  EXPECT_EQ(labels[2], labels[1]);  // a non-number repeats the previous prompt
}

TEST(LibuploadThreadSizes, PixelsBeforeAPositionCountWholeBandsThenRows) {
  EXPECT_EQ(LibuploadThread::npixels_before(600000, 10, 524288, 0, 3), 3LL * 524288);
  EXPECT_EQ(LibuploadThread::npixels_before(600000, 10, 524288, 524288, 2),
            524288LL * 10 + 2LL * 75712);
}

class LibuploadThreadTest : public StandinServerTest {
 protected:
  void SetUp() override {
    StandinServerTest::SetUp();
    jpeg = dir.path / "small.jpg";
    velmora_test::write_gradient_jpeg(jpeg.string(), 700, 300);
    thread.m_panorama = std::make_shared<Panorama>();
    thread.m_panorama->m_tags = "alps sunset";
    thread.m_source_image = jpeg.string();
    talk_to_standin(thread, server().host(), 2);
  }
  int posted_tiles(Json::Value const& all) {
    int n = 0;
    for (Json::Value const& r : requests_to(all, "/putTile.php")) n += r["parts"].size();
    return n;
  }

  TempDir dir;
  fs::path jpeg;
  TestThread thread;
};

TEST_F(LibuploadThreadTest, SmallJpegUploadsEveryTileAndFinishes) {
  vw::ProgressCallback progress;
  thread.run_now(progress);
  Json::Value const all = server().requests();
  const int ntiles = QuadTreeInfo::count_tiles(700, 300, 256);
  ASSERT_EQ(requests_to(all, "/rpc.php", "create_velmora").size(), 1u);
  EXPECT_EQ(posted_tiles(all), ntiles);
  auto finished = requests_to(all, "/rpc.php", "mark_velmora_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(query(finished[0], "ntiles"), std::to_string(ntiles));
  EXPECT_EQ(thread.m_panorama->m_qti.m_bounding_box, vw::BBox2i(0, 0, 700, 300));
  EXPECT_NE(thread.get_viewing_url().find("viewVelmora.php?id=1001"), std::string::npos);
  EXPECT_DOUBLE_EQ(progress.progress(), 1.0);
}

TEST_F(LibuploadThreadTest, ResumeSkipsCreatePostsFromSeqZeroAndKeepsTags) {
  thread.set_resume(4242, 0, 256);
  vw::ProgressCallback progress;
  thread.run_now(progress);
  Json::Value const all = server().requests();
  EXPECT_TRUE(requests_to(all, "/rpc.php", "create_velmora").empty());
  auto puts = requests_to(all, "/putTile.php");
  ASSERT_FALSE(puts.empty());
  // Two connections post side by side, so arrival order says nothing; the
  // numbering restarts at 0 all the same.
  std::set<int> seqs;
  for (auto const& r : puts) {
    seqs.insert(std::stoi(query(r, "seq")));
    EXPECT_EQ(query(r, "velmora_id"), "4242");
  }
  EXPECT_EQ(*seqs.begin(), 0);
  auto tags = requests_to(all, "/rpc.php", "tag_velmora");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0]["fields"]["tags"].asString(), "alps sunset");
  ASSERT_EQ(requests_to(all, "/rpc.php", "mark_velmora_finished").size(), 1u);
  EXPECT_FALSE(thread.m_resume);  // cleared at the resume point
}

TEST_F(LibuploadThreadTest, CancelEndsWithAnEmptyAbortAndNoFinish) {
  AbortingCallback progress(0.3);
  try {
    thread.run_now(progress);
    FAIL() << "no abort";
  } catch (vw::Aborted const& e) {
    EXPECT_EQ(std::string(e.what()), "");
  }
  Json::Value const all = server().requests();
  EXPECT_TRUE(requests_to(all, "/rpc.php", "mark_velmora_finished").empty());
  EXPECT_TRUE(thread.get_viewing_url().empty());
}

TEST_F(LibuploadThreadTest, UnreadableImageEndsWithItsMessage) {
  const fs::path bad = dir.path / "broken.jpg";
  std::ofstream(bad) << "not a jpeg";
  thread.m_source_image = bad.string();
  vw::ProgressCallback progress;
  try {
    thread.run_now(progress);
    FAIL() << "no error";
  } catch (vw::Aborted const& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error opening image " + bad.string(), 0), 0u) << e.what();
  }
}

// A picture whose data is damaged (cut, with an end marker appended, as a
// failed copy leaves it) ends the job before the panorama is created.
TEST_F(LibuploadThreadTest, DamagedPictureEndsBeforeThePanoramaIsCreated) {
  std::ifstream in(jpeg, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path cut = dir.path / "cut.jpg";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2) << "\xff\xd9";
  thread.m_source_image = cut.string();
  vw::ProgressCallback progress;
  try {
    thread.run_now(progress);
    FAIL() << "no error";
  } catch (vw::Aborted const& e) {
    EXPECT_EQ(std::string(e.what()), "Error while verifying image " + cut.string() + " (Error reading " + cut.string() +
                                         ": Corrupt JPEG data: premature end of data segment).  The file may be "
                                         "corrupt or of the wrong format.");
  }
  Json::Value const all = server().requests();
  EXPECT_TRUE(requests_to(all, "/rpc.php", "create_velmora").empty());
  EXPECT_TRUE(requests_to(all, "/putTile.php").empty());
}

TEST_F(LibuploadThreadTest, StartReportsARawWithoutSizeAndDoesNotRun) {
  BatchMode batch(true);
  const fs::path raw = dir.path / "odd_4000x2000.raw";
  make_file_of_size(raw, 24'000'001);
  std::vector<QString> messages;
  QObject::connect(&thread, &QWorkerThread::aborted,
                   [&](QString const& text) { messages.push_back(text); });
  thread.start(std::make_shared<Panorama>(), nullptr, "u", "p", server().host(), raw.string());
  EXPECT_FALSE(thread.isRunning());
  EXPECT_FALSE(thread.isFinished());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].toStdString().find("has an invalid length for a Photoshop Raw file."),
            std::string::npos);
  EXPECT_TRUE(server().requests().empty());
}

namespace {

// One part of a tile batch as the stand-in received it.
struct PostedTile {
  std::uint64_t size = 0;
  std::uint64_t crc32 = 0;
  int times = 0;
  int seq = 0;  // arrival order of its batch
};

// A stitched project's upload (velmora_test::small_pyramid).
class StitchedUploadTest : public StandinServerTest {
 protected:
  void SetUp() override {
    StandinServerTest::SetUp();
    info = velmora_test::small_pyramid((dir.path / "pano.data" / "tiles").string());
    ASSERT_EQ(info.m_nlevels, 4);
    ASSERT_EQ(info.count_tiles(), 27);
    auto panorama = std::make_shared<Panorama>();
    panorama->m_qti = info;
    panorama->m_tags = "ridge";
    panorama->m_stitcher_notes = "notes when the upload began\n";
    panorama->set_field_of_view_from_pyramid();
    thread.m_panorama = panorama;
    thread.m_stitcher = stitcher;
    talk_to_standin(thread, server().host(), 4);
  }

  void write_tiles(int first, int last, TileIndex const& root = TileIndex(0, 0, 0)) {
    velmora_test::write_tiles(info, first, last, root);
  }

  // The tiles the stand-in received, by name.
  static std::map<std::string, PostedTile> posted_tiles(Json::Value const& all) {
    std::map<std::string, PostedTile> posted;
    for (Json::Value const& r : requests_to(all, "/putTile.php"))
      for (Json::Value const& part : r["parts"]) {
        PostedTile& tile = posted[part["name"].asString()];
        tile.size = part["size"].asUInt64();
        tile.crc32 = part["crc32"].asUInt64();
        tile.seq = r["seq"].asInt();
        ++tile.times;
      }
    return posted;
  }

  // Every tile of the pyramid went out once, under its path below the
  // pyramid folder, with the bytes of its file.
  void expect_every_tile_posted_unchanged(Json::Value const& all) {
    const auto posted = posted_tiles(all);
    EXPECT_EQ(posted.size(), std::size_t(info.count_tiles()));
    for (int level = 0; level < info.m_nlevels; ++level) {
      const vw::Vector2i valid = info.valid_tiles_at_level(level);
      for (int y = 0; y < valid.y(); ++y)
        for (int x = 0; x < valid.x(); ++x) {
          const TileIndex t(x, y, level);
          const std::string name = t.path() + ".jpg";
          const auto found = posted.find(name);
          ASSERT_NE(found, posted.end()) << name;
          const std::string bytes = velmora_test::tile_bytes(t);
          EXPECT_EQ(found->second.times, 1) << name;
          EXPECT_EQ(found->second.size, bytes.size()) << name;
          EXPECT_EQ(found->second.crc32, velmora::Crc32_ComputeBuf(bytes.data(), bytes.size(), 0)) << name;
        }
    }
  }

  // The last request that reached the stand-in before the notes, the notes
  // request and the finish: tiles, then notes, then tags and finish.
  void expect_tiles_then_notes_then_finish(Json::Value const& all, std::string const& notes) {
    int last_tile_seq = -1;
    for (auto const& [name, tile] : posted_tiles(all)) last_tile_seq = std::max(last_tile_seq, tile.seq);
    auto const updates = requests_to(all, "/velmoras/1001/update/");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["fields"]["stitcher_notes"].asString(), notes);
    auto const finished = requests_to(all, "/rpc.php", "mark_velmora_finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(query(finished[0], "ntiles"), "27");
    EXPECT_LT(last_tile_seq, updates[0]["seq"].asInt());
    EXPECT_LT(updates[0]["seq"].asInt(), finished[0]["seq"].asInt());
  }

  // Waits until the stand-in has seen what the predicate asks for (the test
  // fails after 30 s): a stand-in stitch goes on only once the upload got
  // that far.
  bool wait_for_requests(std::function<bool(Json::Value const&)> const& seen) {
    for (int i = 0; i < 3000; ++i) {
      if (seen(server().requests())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Runs the job as the worker thread would: "finished" or "aborted: " + text.
  std::string run_to_end() {
    AbortingCallback progress(2.0);
    return run_to_end(progress);
  }
  std::string run_to_end(vw::ProgressCallback const& progress) {
    try {
      thread.run_now(progress);
      return progress.progress() == 1.0 ? "finished" : "finished early";
    } catch (vw::Aborted const& e) {
      return std::string("aborted: ") + e.what();
    }
  }
  bool created(Json::Value const& all) { return !requests_to(all, "/rpc.php", "create_velmora").empty(); }

  TempDir dir;
  QuadTreeInfo info;
  std::shared_ptr<VelmoraStitcher> stitcher = std::make_shared<VelmoraStitcher>();
  TestThread thread;
};

}  // namespace

TEST_F(StitchedUploadTest, FinishedProjectPostsItsTileFilesUnchangedThenNotesThenFinish) {
  write_tiles(0, 3);
  thread.m_tile_status_set = std::make_shared<TileStatusSet>(info, 0);
  stitcher->add_note(300, "Settings:\n  Vignette correction on\n");
  stitcher->finish_notes();
  vw::ProgressCallback progress;
  thread.run_now(progress);

  Json::Value const all = server().requests();
  expect_every_tile_posted_unchanged(all);
  expect_tiles_then_notes_then_finish(all, "Settings:\n  Vignette correction on\n");
  auto const create = requests_to(all, "/rpc.php", "create_velmora");
  ASSERT_EQ(create.size(), 1u);
  Json::Value const& fields = create[0]["fields"];
  EXPECT_EQ(fields["width"].asString(), "1500");
  EXPECT_EQ(fields["height"].asString(), "700");
  EXPECT_EQ(fields["stitcher_notes"].asString(), "notes when the upload began\n");
  EXPECT_EQ(fields["field_of_view_w"].asString(), "135");
  EXPECT_EQ(fields["field_of_view_h"].asString(), "63");
  EXPECT_DOUBLE_EQ(progress.progress(), 1.0);
  EXPECT_NE(thread.get_viewing_url().find("viewVelmora.php?id=1001"), std::string::npos);
}

// The stand-in stitch (this test's thread) holds the notes gate from its
// start, writes the pass-1 levels, lets the upload begin, then writes the two
// pass-2 subtrees one by one and makes the notes final only once every tile
// has reached the service: the upload can only succeed by waiting for each
// tile and for the final notes.
TEST_F(StitchedUploadTest, UploadStartedDuringPassTwoWaitsForTilesAndFinalNotes) {
  auto set = std::make_shared<TileStatusSet>(info, 2);
  ASSERT_EQ(set->work_level(), 1);
  thread.m_tile_status_set = set;
  bool ok = true;
  std::string ending;
  {
    VelmoraStitcher::NotesGate gate(*stitcher);
    write_tiles(0, 1);
    stitcher->add_note(650, "Final image refinement in progress.\n");
    stitcher->finish_notes();
    std::thread upload([&] { ending = run_to_end(); });
    ok = wait_for_requests([&](Json::Value const& all) { return created(all); });
    TileIndex work;
    while (set->get_work_subtree(work)) {
      write_tiles(2, 3, work);
      set->mark_subtree_done(work);
    }
    ok = ok && wait_for_requests([&](Json::Value const& all) { return posted_tiles(all).size() == 27u; });
    stitcher->add_note(650, "Total time 1:02:05\n");
    stitcher->finish_notes();
    gate.release();
    upload.join();
  }
  ASSERT_TRUE(ok);
  ASSERT_EQ(ending, "finished");
  Json::Value const all = server().requests();
  expect_every_tile_posted_unchanged(all);
  expect_tiles_then_notes_then_finish(all, "Total time 1:02:05\n");
}

// A stitch that stops during pass 2 abandons its schedule and gives the
// gate back: the upload waiting for the next tile ends without finishing.
TEST_F(StitchedUploadTest, StitchStoppedDuringPassTwoEndsTheWaitingUpload) {
  auto set = std::make_shared<TileStatusSet>(info, 2);
  thread.m_tile_status_set = set;
  bool ok = true;
  std::string ending;
  {
    VelmoraStitcher::NotesGate gate(*stitcher);
    write_tiles(0, 1);
    std::thread upload([&] { ending = run_to_end(); });
    ok = wait_for_requests([&](Json::Value const& all) { return created(all); });
    TileIndex work;
    if (set->get_work_subtree(work)) {
      write_tiles(2, 3, work);
      set->mark_subtree_done(work);
    } else {
      ok = false;
    }
    set->abandon();
    gate.release();
    upload.join();
  }
  ASSERT_TRUE(ok);
  EXPECT_EQ(ending, "aborted: ");
  Json::Value const all = server().requests();
  EXPECT_TRUE(requests_to(all, "/velmoras/1001/update/").empty());
  EXPECT_TRUE(requests_to(all, "/rpc.php", "mark_velmora_finished").empty());
  EXPECT_TRUE(thread.get_viewing_url().empty());
}

TEST_F(StitchedUploadTest, MissingOrDamagedTileFileOrUserAbortEndsWithoutFinish) {
  enum Damage { kNone, kRemove, kEmpty, kHalf, kText };
  struct Case {
    char const* what;
    double abort_at;  // > 1: never
    Damage damage;
    std::string expected;
  };
  const std::string missing = info.compute_tile_filename(3, 1, 3);
  const std::string whole = velmora_test::tile_bytes(TileIndex(3, 1, 3));
  // The last report of the tiles is 0.98: a cancel then comes after every
  // tile went out, and must still keep the panorama from being finished.
  for (Case const& c :
       {Case{"missing tile", 2.0, kRemove, "Can't find " + missing},
        Case{"empty tile", 2.0, kEmpty, "The tile " + missing + " is empty: the stitch did not finish it."},
        Case{"truncated tile", 2.0, kHalf,
             "The tile " + missing + " is damaged: it is not a readable JPEG picture (Error reading " + missing +
                 ": Premature end of JPEG file)."},
        Case{"not a JPEG", 2.0, kText,
             "The tile " + missing + " is damaged: it is not a readable JPEG picture (Failed to open " + missing +
                 ": Not a JPEG file: starts with 0x3c 0x68)."},
        Case{"user abort", 0.3, kNone, ""},
        Case{"user abort after the last tile", 0.979, kNone, ""}}) {
    SCOPED_TRACE(c.what);
    server().reset();
    write_tiles(0, 3);
    if (c.damage == kRemove) fs::remove(missing);
    if (c.damage == kEmpty) std::ofstream(missing, std::ios::binary | std::ios::trunc);
    if (c.damage == kHalf) std::ofstream(missing, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
    if (c.damage == kText) std::ofstream(missing, std::ios::binary | std::ios::trunc) << "<html>gone</html>";
    thread.m_tile_status_set = std::make_shared<TileStatusSet>(info, 0);
    AbortingCallback progress(c.abort_at);
    try {
      thread.run_now(progress);
      ADD_FAILURE() << "no abort";
    } catch (vw::Aborted const& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    EXPECT_TRUE(requests_to(server().requests(), "/rpc.php", "mark_velmora_finished").empty());
    if (c.damage != kNone) {
      EXPECT_EQ(posted_tiles(server().requests()).count(TileIndex(3, 1, 3).path() + ".jpg"), 0u);
    }
  }
}

// The user cancels an upload that waits for a paused stitch: in pass 2, for
// the next finished tile, and after the last tile, for the final notes. The
// upload ends within a second as a cancel, leaves the panorama unfinished on
// the service and its record as it was; the stitch, resumed, finishes its
// pyramid and its notes, and a later upload of the project goes through.
TEST_F(StitchedUploadTest, CancelWhileWaitingForAPausedStitchEndsTheUploadAtOnce) {
  struct Case {
    char const* what;
    bool after_last_tile;  // the user pauses after the first work tile or after the last
    std::string waiting_line;  // logged by the upload as it starts to wait
    std::string given_up_line;  // logged by that wait when the cancel ends it
  };
  for (Case const& c : {Case{"in pass 2", false, "  wait_for_subtree_by_index: got new tile, index=2 size=2",
                             "    TileStatusSet: a waiter gave up on its own cancel\n"},
                        Case{"before the final notes", true, "LibuploadThread: waiting for final stitcher notes\n",
                             "wait_for_final_notes: given up on its own cancel\n"}}) {
    SCOPED_TRACE(c.what);
    server().reset();
    auto set = std::make_shared<TileStatusSet>(info, 2);
    thread.m_tile_status_set = set;
    std::shared_ptr<Panorama> const record = thread.m_panorama;
    QuadTreeInfo const record_pyramid = record->m_qti;
    std::string const viewing_url = thread.get_viewing_url();  // of the last upload that finished
    velmora_test::SharedLog log;

    // The stitch reports after every work tile, as the pass-2 workers do;
    // a report blocks while the stitch is paused.
    QProgressCallback stitch_progress;
    std::promise<void> at_pause_point, paused;
    std::thread stitch([&] {
      VelmoraStitcher::NotesGate gate(*stitcher);
      write_tiles(0, 1);
      std::vector<TileIndex> work;
      for (TileIndex tile; set->get_work_subtree(tile);) work.push_back(tile);
      std::size_t const pause_after = c.after_last_tile ? work.size() : 1;
      for (std::size_t k = 0; k <= work.size(); ++k) {
        if (k == pause_after) {
          at_pause_point.set_value();
          paused.get_future().wait();
        }
        stitch_progress.report_progress(double(k) / double(work.size()));
        if (k == work.size()) break;
        write_tiles(2, 3, work[k]);
        set->mark_subtree_done(work[k]);
      }
      stitcher->add_note(650, "Total time 1:02:05\n");
      stitcher->finish_notes();
    });
    at_pause_point.get_future().wait();
    stitch_progress.pause();
    paused.set_value();

    vw::ProgressCallback upload_progress;
    auto upload = std::async(std::launch::async, [&] { return run_to_end(upload_progress); });
    log.wait_for(c.waiting_line);
    auto const start = std::chrono::steady_clock::now();
    upload_progress.request_abort();
    bool const ended = upload.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ended) set->abandon();  // fails the test instead of hanging it
    ASSERT_TRUE(ended);
    EXPECT_EQ(upload.get(), "aborted: ");
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(log.count(c.given_up_line), 1);

    Json::Value const all = server().requests();
    EXPECT_TRUE(requests_to(all, "/velmoras/1001/update/").empty());
    EXPECT_TRUE(requests_to(all, "/rpc.php", "mark_velmora_finished").empty());
    EXPECT_EQ(thread.get_viewing_url(), viewing_url);
    EXPECT_EQ(thread.m_panorama, record);
    EXPECT_EQ(record->m_qti.m_bounding_box, record_pyramid.m_bounding_box);
    EXPECT_EQ(record->m_stitcher_notes, "notes when the upload began\n");

    // The stitch was left alone: resumed, it finishes.
    EXPECT_FALSE(set->is_abandoned());
    stitch_progress.unpause();
    stitch.join();
    std::vector<std::string> missing;
    EXPECT_TRUE(info.all_tiles_exist(missing));
    EXPECT_EQ(stitcher->wait_for_final_notes(), "Total time 1:02:05\n");

    server().reset();
    ASSERT_EQ(run_to_end(), "finished");
    expect_every_tile_posted_unchanged(server().requests());
    expect_tiles_then_notes_then_finish(server().requests(), "Total time 1:02:05\n");
  }
}


namespace {

// Photoshop documents through the upload job: the stand-in keeps the tiles
// it receives, so that the finest level can be laid back together.
class PhotoshopUploadTest : public StandinServerTest {
 protected:
  static fs::path saved_tiles() {
    static TempDir folder;
    return folder.path;
  }
  std::vector<std::string> server_args() const override { return {"--save-tiles", saved_tiles().string()}; }

  void SetUp() override {
    StandinServerTest::SetUp();
    if (access("/usr/bin/convert", X_OK) != 0) GTEST_SKIP() << "ImageMagick convert is not installed";
    fs::remove_all(saved_tiles() / "1001");
    // A convert that counts its runs, then runs the shipped wrapper.
    resources = dir.path / "resources";
    fs::create_directories(resources);
    const fs::path wrapper = resources / "image_magick_convert";
    std::ofstream(wrapper) << "#!/bin/sh\necho run >> '" << (dir.path / "runs").string() << "'\nexec '"
                           << VELMORA_SOURCE_DIR << "/resources/image_magick_convert' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    velmora::MagickResource::set_resources_folder(resources.string());
    velmora::MagickResource::register_file_types();

    thread.m_panorama = std::make_shared<Panorama>();
    talk_to_standin(thread, server().host(), 4);
  }
  void TearDown() override { velmora::MagickResource::set_resources_folder(""); }

  // A document of the picture (RGB rows), written by convert in the format
  // given ("psd" or "psb").
  fs::path document(std::string const& format, std::vector<unsigned char> const& rgb, int w, int h) {
    const fs::path ppm = dir.path / "picture.ppm", doc = dir.path / ("picture." + format);
    std::ofstream(ppm, std::ios::binary) << "P6\n" << w << " " << h << "\n255\n"
                                         << std::string(rgb.begin(), rgb.end());
    const std::string command = "/usr/bin/convert '" + ppm.string() + "' '" + format + ":" + doc.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return doc;
  }
  int convert_runs() const {
    std::ifstream in(dir.path / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  TempDir dir;
  fs::path resources;
  TestThread thread;
};

// Progress values and status lines of a job, in the order they came.
struct RecordingCallback : vw::ProgressCallback {
  void report_progress(double progress) const override {
    vw::ProgressCallback::report_progress(progress);
    std::lock_guard<std::mutex> lock(mutex);
    values.push_back(progress);
  }
  mutable std::mutex mutex;
  mutable std::vector<double> values;
};

}  // namespace

// A 1200 x 900 picture in bands of one tile column (256 pixels): convert
// runs once per band, its preparation fills the first half of the tile
// upload's progress, and the finest level the stand-in received lays back
// together into the document's pixels (within JPEG's error).
TEST_F(PhotoshopUploadTest, DocumentUploadsBandByBandAndReassembles) {
  const int w = 1200, h = 900, bands = 5;
  std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(std::size_t(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / w);
      p[1] = static_cast<unsigned char>(y * 255 / h);
      p[2] = static_cast<unsigned char>(128 + 100 * std::sin(x / 40.0) * std::cos(y / 30.0));
    }
  for (std::string const format : {"psd", "psb"}) {
    SCOPED_TRACE(format);
    server().reset();
    fs::remove_all(saved_tiles() / "1001");
    fs::remove(dir.path / "runs");
    thread.m_source_image = document(format, rgb, w, h).string();
    thread.m_panorama = std::make_shared<Panorama>();
    thread.m_upload_band_size_tiles = 1;

    // The disk check before the thread starts: this document needs no disk
    // cache, and a cache folder without a file system is an error.
    EXPECT_NO_THROW(thread.check_disk_space_for_convert());
    setenv("MAGICK_TMPDIR", (dir.path / "no such folder").c_str(), 1);
    try {
      thread.check_disk_space_for_convert();
      ADD_FAILURE() << "no error";
    } catch (vw::Aborted const& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to calculate free disk space on " + (dir.path / "no such folder").string() +
                                           " for Image Magick convert.  Check setting of MAGICK_TMPDIR environment variable.");
    }
    unsetenv("MAGICK_TMPDIR");
    EXPECT_EQ(convert_runs(), 0);

    RecordingCallback progress;
    std::vector<std::pair<double, std::string>> converting;  // progress when each conversion line came
    QObject::connect(&thread.m_text_callback, &QTextCallback::send_message_qstring, [&](QString const& text) {
      if (text.startsWith("Converting PSB/PSD image before uploading.\n"))
        converting.emplace_back(progress.values.empty() ? -1 : progress.values.back(), text.toStdString());
    });
    thread.run_now(progress);
    QObject::disconnect(&thread.m_text_callback, nullptr, nullptr, nullptr);

    EXPECT_EQ(convert_runs(), bands);
    // Conversion reports in the first half of the upload's share (0.05 to
    // 0.98 of the job), tiles in the second; the job ends at 1.
    const double half = 0.05 + 0.5 * (0.98 - 0.05);
    ASSERT_FALSE(converting.empty());
    for (auto const& [value, text] : converting) {
      EXPECT_GE(value, 0.05) << text;
      EXPECT_LE(value, half + 1e-9) << text;
    }
    EXPECT_EQ(converting.back().second, "Converting PSB/PSD image before uploading.\n1 megapixels out of 1");
    EXPECT_NEAR(converting.back().first, half, 1e-9);
    ASSERT_FALSE(progress.values.empty());
    EXPECT_DOUBLE_EQ(progress.values.back(), 1.0);
    for (std::size_t i = 1; i < progress.values.size(); ++i)
      EXPECT_GE(progress.values[i], progress.values[i - 1] - 1e-9) << i;

    Json::Value const all = server().requests();
    ASSERT_EQ(requests_to(all, "/rpc.php", "mark_velmora_finished").size(), 1u);
    EXPECT_EQ(query(requests_to(all, "/rpc.php", "mark_velmora_finished")[0], "ntiles"),
              std::to_string(QuadTreeInfo::count_tiles(w, h, 256)));

    // The finest level, tile by tile, against the document.
    const int finest = 3;  // 1200 pixels need 2^3 tiles of 256 across
    double error = 0;
    int worst = 0;
    long samples = 0;
    for (int ty = 0; ty * 256 < h; ++ty)
      for (int tx = 0; tx * 256 < w; ++tx) {
        const fs::path file = saved_tiles() / "1001" / (velmora::tile_path(tx, ty, finest).substr(1) + ".jpg");
        ASSERT_TRUE(fs::exists(file)) << file;
        vw::ImageView<vw::PixelRGB<vw::uint8>> tile;
        vw::read_image(tile, file.string());
        ASSERT_EQ(tile.cols(), 256);
        ASSERT_EQ(tile.rows(), 256);
        for (int v = 0; v < 256 && ty * 256 + v < h; ++v)
          for (int u = 0; u < 256 && tx * 256 + u < w; ++u)
            for (int c = 0; c < 3; ++c) {
              const int d = std::abs(int(tile(u, v)[c]) - rgb[(std::size_t(ty * 256 + v) * w + tx * 256 + u) * 3 + c]);
              error += d;
              worst = std::max(worst, d);
              ++samples;
            }
      }
    EXPECT_EQ(samples, 3L * w * h);
    EXPECT_LT(error / samples, 2.0);  // a band out of place would be far off
    EXPECT_LT(worst, 80);  // 57 here: JPEG on the fine pattern
  }
}

// A document too large for the free disk space: in batch mode the warning is
// the error, with windows the user decides.
TEST_F(PhotoshopUploadTest, DiskCheckWarnsWhenTheCacheWouldNotFit) {
  // A PSB header of 300000 x 300000 pixels (no layers): convert would need
  // 4 x 2 x 9e10 bytes of disk cache, 686645 MB.
  std::string header = "8BPS";
  auto put = [&](std::uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) header += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(2, 2), put(0, 6), put(3, 2), put(300000, 4), put(300000, 4), put(8, 2), put(3, 2);
  put(0, 4), put(0, 4), put(0, 8);
  const fs::path doc = dir.path / "huge.psb";
  std::ofstream(doc, std::ios::binary) << header;
  thread.m_source_image = doc.string();
  const std::string cache = velmora::MagickResource::file_system_containing_disk_cache();
  unsigned long free_mb = 0;
  ASSERT_TRUE(disk_free_space(cache, free_mb));
  if (free_mb >= 686645UL * 6 / 5) GTEST_SKIP() << "the disk has room for the cache";

  const std::string warning = "There may not be enough disk space to read and convert " + doc.string() +
                              ".  PSB and PSD upload requires extra disk space.  We estimate that 686645 MB of space "
                              "is needed, but the file system containing " + cache + " has only " +
                              std::to_string(free_mb) + " MB free.  Do you want to continue anyway?";
  struct Case {
    bool batch;
    bool answer;
    std::string error;  // empty: goes on
  };
  for (Case const& c : {Case{true, true, warning}, Case{false, false, "Upload canceled."}, Case{false, true, ""}}) {
    BatchMode batch(c.batch);
    UploadPrompts saved = upload_prompts();
    int asked = 0;
    upload_prompts().continue_without_space = [&](std::string const& title, std::string const& text) {
      EXPECT_EQ(title, "Drive space");
      // The free space may move a little between the two looks.
      EXPECT_EQ(text.substr(0, 200), warning.substr(0, 200));
      ++asked;
      return c.answer;
    };
    std::string error;
    try {
      thread.check_disk_space_for_convert();
    } catch (vw::Aborted const& e) {
      error = e.what();
    }
    upload_prompts() = saved;
    if (c.batch)
      EXPECT_EQ(error.substr(0, 200), c.error.substr(0, 200));
    else
      EXPECT_EQ(error, c.error);
    EXPECT_EQ(asked, c.batch ? 0 : 1);
  }
  EXPECT_EQ(convert_runs(), 0);
}
