// Tests of the upload job thread's single-image road against the stand-in
// service: RAW sizes from the file name, JPEG upload with its tile count,
// resume without create, and cancel.
#include "uploader/LibuploadThread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vw/Core/Exception.h>
#include <vw/FileIO/DiskImageResource.h>

#include "StandinServer.h"
#include "common/Global.h"
#include "libupload/Uploader.h"
#include "velmora-common/Panorama.h"
#include "velmora-common/QuadTreeInfo.h"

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

// A gradient JPEG of the given size.
void make_jpeg(fs::path const& p, int w, int h) {
  std::vector<unsigned char> pixels(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* px = &pixels[(std::size_t(y) * w + x) * 3];
      px[0] = static_cast<unsigned char>(x);
      px[1] = static_cast<unsigned char>(y);
      px[2] = 128;
    }
  vw::ImageFormat format(w, h, 1, vw::VW_PIXEL_RGB, vw::VW_CHANNEL_UINT8);
  auto out = vw::DiskImageResource::create(p.string(), format);
  out->write(vw::ImageBuffer(pixels.data(), format), vw::BBox2i(0, 0, w, h));
  out->flush();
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

// Requests an abort once the job has gone past the given fraction.
struct AbortingCallback : vw::ProgressCallback {
  explicit AbortingCallback(double at) : m_at(at) {}
  void report_progress(double progress) const override {
    vw::ProgressCallback::report_progress(progress);
    if (progress >= m_at) request_abort();
  }
  double m_at;
};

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
    make_jpeg(jpeg, 700, 300);
    thread.m_panorama = std::make_shared<Panorama>();
    thread.m_panorama->m_tags = "alps sunset";
    thread.m_host = server().host();
    thread.m_username = "u";
    thread.m_password = "p";
    thread.m_source_image = jpeg.string();
    thread.m_nconnections = 2;
    thread.m_max_tiles_per_post = 2;
    thread.m_timeout = 20;
    thread.m_select_interval = 0.01;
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
  EXPECT_EQ(query(puts[0], "seq"), "0");
  for (auto const& r : puts) EXPECT_EQ(query(r, "velmora_id"), "4242");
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
