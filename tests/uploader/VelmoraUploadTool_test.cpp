// Tests of the command-line uploader: a finished project's pyramid goes to
// the stand-in service with the project's notes and date; a project whose
// stitch is missing, incomplete, unfinished or damaged is refused before
// anything is sent; bad options are refused before anything is created;
// standard output carries the viewing address alone, and every ending reads
// as a plain sentence.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "StandinServer.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/PyramidFiles.h"
#include "libupload/JpegTranslator.h"
#include "libupload/QuadTree.h"
#include "tests/uploader/support/ToolRun.h"
#include "velmora-common/StitcherImage.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;

namespace {

using velmora_test::read_file;
using velmora_test::ToolRun;

// Runs velmora-upload with the arguments, the password in its environment
// variable and an empty standard input.
ToolRun run_tool(std::vector<std::string> const& args, fs::path const& dir) {
  const pid_t pid =
      velmora_test::start_tool(VELMORA_BINARY_DIR "/tools/velmora-upload", args, dir, dir,
                               {{"VELMORA_UPLOAD_PASSWORD", "p"}, {"QT_QPA_PLATFORM", "offscreen"}});
  return velmora_test::finish_tool(pid, dir);
}

// The notes a finished stitch leaves: its settings, then the pass-2 timing.
const std::map<int, std::string> kFinishedNotes = {
    {300, "Settings:\n  Vignette correction on\n"},
    {650, "Total time 0:42 (21 seconds per picture)\n"}};

class VelmoraUploadToolTest : public velmora_test::StandinServerTest {
 protected:
  // A saved project of two pictures with its notes, capture date and
  // blended area, and the whole pyramid of a finished stitch (at 4 times
  // the blended area) in its data directory.
  void SetUp() override {
    StandinServerTest::SetUp();
    project = fs::path(dir.path()) / "trip.velmora";
    save_project(kFinishedNotes, vw::BBox2i(75, 50, 375, 175));
    VelmoraStitcher stitcher;
    stitcher.m_velmora_filename = project.string();
    pyramid = velmora_test::small_pyramid(stitcher.blended_quadtree_directory());
    fs::create_directories(pyramid.m_folder);
    pyramid.write_info_file();
    velmora_test::write_tiles(pyramid, 0, 3);
  }
  // Writes the project file; returns its notes as stored.
  std::string save_project(std::map<int, std::string> const& notes, vw::BBox2i const& blended) {
    VelmoraStitcher stitcher;
    for (int i = 0; i < 2; ++i) {
      auto image = std::make_shared<VelmoraStitcherImage>((fs::path(dir.path()) / ("IMG_" + std::to_string(i) + ".JPG")).string());
      image->m_camera_model.pixel_size = vw::Vector2i(4000, 3000);
      stitcher.m_image_layout.m_images.push_back(image);
    }
    stitcher.m_image_layout.update_layout();
    for (auto const& [key, text] : notes) stitcher.add_note(key, text);
    stitcher.finish_notes();
    stitcher.m_capture_time = "2026:05:03 12:00:00";
    stitcher.m_composite_bbox_proj = blended;
    stitcher.m_velmora_filename = project.string();
    stitcher.save_project_file();
    return stitcher.get_notes();
  }
  ToolRun upload() {
    return run_tool({"--host", server().host(), "--user", "u", "--connections", "2", "--tiles-per-post", "4",
                     "--timeout", "20", project.string()},
                    dir.path());
  }

  velmora_test::TempDir dir;
  fs::path project;
  QuadTreeInfo pyramid;
};

std::vector<Json::Value> requests_to(Json::Value const& all, std::string const& path) {
  std::vector<Json::Value> found;
  for (Json::Value const& r : all)
    if (r["path"].asString() == path) found.push_back(r);
  return found;
}

}  // namespace

TEST_F(VelmoraUploadToolTest, FinishedProjectUploadsItsPyramidWithNotesAndDate) {
  const ToolRun run = upload();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("viewVelmora.php?id=1001"), std::string::npos) << run.out;
  Json::Value const all = server().requests();
  std::set<std::string> names;
  for (Json::Value const& r : requests_to(all, "/putTile.php"))
    for (Json::Value const& part : r["parts"]) names.insert(part["name"].asString());
  EXPECT_EQ(names.size(), 27u);
  EXPECT_EQ(names.count(TileIndex(5, 2, 3).path() + ".jpg"), 1u);
  auto const create = requests_to(all, "/rpc.php");
  ASSERT_FALSE(create.empty());
  bool created = false;
  for (Json::Value const& r : create)
    if (r["query"]["proc"][0].asString() == "create_velmora") {
      created = true;
      EXPECT_EQ(r["fields"]["width"].asString(), "1500");
      EXPECT_EQ(r["fields"]["taken"].asString(), "2026:05:03 12:00:00");
      EXPECT_EQ(r["fields"]["field_of_view_w"].asString(), "135");
    }
  EXPECT_TRUE(created);
  auto const notes = requests_to(all, "/velmoras/1001/update/");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["fields"]["stitcher_notes"].asString(), save_project(kFinishedNotes, vw::BBox2i(75, 50, 375, 175)));
  EXPECT_NE(notes[0]["fields"]["stitcher_notes"].asString().find("Total time"), std::string::npos);
  // Standard output holds the viewing address alone; the rest went to
  // standard error.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  EXPECT_EQ(run.out.rfind("http://", 0), 0u) << run.out;
}

TEST_F(VelmoraUploadToolTest, ProjectWithoutAWholeStitchIsRefusedBeforeSending) {
  fs::remove(pyramid.compute_tile_filename(5, 2, 3));
  ToolRun run = upload();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("is not complete: 1 of its 27 tiles are missing, the first being " +
                         pyramid.compute_tile_filename(5, 2, 3)),
            std::string::npos)
      << run.err;

  fs::remove(QuadTreeInfo::info_filename(pyramid.m_folder));
  run = upload();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("has no finished stitch to upload"), std::string::npos) << run.err;
  EXPECT_TRUE(server().requests().empty());
}

// A project is uploaded only when its stitch finished and every tile is a
// whole 256 x 256 JPEG; otherwise nothing is created on the service and the
// message says why (a damaged tile by its path).
TEST_F(VelmoraUploadToolTest, UnfinishedOrDamagedStitchIsRefusedBeforeAnythingIsCreated) {
  const std::string tile = pyramid.compute_tile_filename(5, 2, 3);
  auto damage_tile = [tile](std::string const& bytes) {
    return [tile, bytes] { std::ofstream(tile, std::ios::binary | std::ios::trunc) << bytes; };
  };
  const std::string whole = read_file(tile);
  velmora::Tile small(128, 128, 128 * 128);
  for (unsigned r = 0; r < 128; ++r)
    for (unsigned c = 0; c < 128; ++c) small.set_pixel(r, c, velmora::Pixel(10, 20, 30, 255));
  velmora::JpegTranslator jpeg;
  unsigned len = 0;
  void* data = jpeg.translate(&small, &len);
  const std::string small_bytes(static_cast<char const*>(data), len);
  jpeg.free(data);
  struct Case {
    char const* what;
    std::function<void()> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"killed during pass 2", [&] { save_project({{300, "Settings:\n"}, {650, "Final image refinement in progress.\n"}}, vw::BBox2i(75, 50, 375, 175)); },
       "did not finish (its notes do not say it finished)"},
      {"final save failed", [&] { save_project({}, vw::BBox2i(75, 50, 375, 175)); },
       "did not finish (the project has no stitcher notes)"},
      {"no blended area", [&] { save_project(kFinishedNotes, vw::BBox2i()); },
       "did not finish (the project records no blended area)"},
      {"tiles of another stitch", [&] { save_project(kFinishedNotes, vw::BBox2i(70, 50, 375, 175)); },
       "did not finish (its tiles do not belong to the stitch the project records)"},
      {"empty tile", damage_tile(""), "The tile " + tile + " is empty"},
      {"truncated tile", damage_tile(whole.substr(0, whole.size() / 2)), "The tile " + tile + " is damaged: it is not a readable JPEG picture"},
      {"not a JPEG", damage_tile("<html>not found</html>"), "The tile " + tile + " is damaged: it is not a readable JPEG picture"},
      {"wrong size", damage_tile(small_bytes), "The tile " + tile + " is damaged: it is 128x128 pixels instead of 256x256"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    server().reset();
    save_project(kFinishedNotes, vw::BBox2i(75, 50, 375, 175));
    std::ofstream(tile, std::ios::binary | std::ios::trunc) << whole;
    c.change();
    const ToolRun run = upload();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(server().requests().empty()) << run.err;
  }
}

// An image upload with options the upload cannot honour ends before the
// service is asked for anything, with a message on standard error.
TEST_F(VelmoraUploadToolTest, OutOfRangeOptionsAreRefusedBeforeAnythingIsCreated) {
  const fs::path image = fs::path(dir.path()) / "wide.jpg";
  {
    std::ofstream out(image, std::ios::binary);
    out << velmora_test::tile_bytes(TileIndex(0, 0, 0));
  }
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--band-tiles", "100000000"}, 2, "--band-tiles must be from 1 to 1048576"},
      {{"--band-tiles", "0"}, 2, "--band-tiles must be from 1 to 1048576"},
      {{"--resume-upload", "7", "100", "0"}, 1,
       "Cannot resume the upload at column 100, row 0: column 100 is not the left column of a band (bands are "
       "256 pixels wide, so the column must be a multiple of 256, such as 0)."},
      {{"--resume-upload", "7", "512", "0"}, 1,
       "Cannot resume the upload at column 512, row 0: column 512 is outside the image, which is 256 pixels wide."},
      {{"--resume-upload", "7", "0", "256"}, 1,
       "Cannot resume the upload at column 0, row 256: row 256 is outside the image, which is 256 pixels high."},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.options.front() + " " + c.options.back());
    server().reset();
    std::vector<std::string> args = {"--host", server().host(), "--user", "u", "--band-tiles", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(image.string());
    const ToolRun run = run_tool(args, dir.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(server().requests().empty()) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// How an image upload ends, as the terminal shows it: a finish the service
// took without a viewing address is still a finished upload; failures are
// plain sentences (no "upload failed: 0", no window fields, no HTML).
TEST_F(VelmoraUploadToolTest, EndingsReadAsPlainSentences) {
  const fs::path image = fs::path(dir.path()) / "tile.jpg";
  {
    std::ofstream out(image, std::ios::binary);
    out << velmora_test::tile_bytes(TileIndex(0, 0, 0));
  }
  const fs::path raw = fs::path(dir.path()) / "odd_4000x2000.raw";
  {
    std::ofstream out(raw, std::ios::binary);
    out << "1234";
  }
  struct Case {
    char const* rule;
    fs::path file;
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> never;
  };
  const std::vector<Case> cases = {
      {R"({"proc": "getPanoURL", "body": "ERROR"})", image, 0,
       "The panorama is finished on " + server().host() + " (id 1001), but its viewing address could not be fetched.\n",
       "", {}},
      {R"({"proc": "create_velmora", "body": "0"})", image, 1, "",
       "velmora-upload: Creating velmora failed: the service answered with 0, which is not a panorama id.",
       {"upload failed"}},
      {R"({"proc": "login", "status": 500})", image, 1, "",
       "velmora-upload: could not log in to " + server().host() + " as u: check the internet connection, the host "
       "(--host) and the user name (--user)",
       {"Enter your username"}},
      {"[]", raw, 1, "", "has an invalid length for a Photoshop Raw file.\n\nPhotoshop Raw files must have 3 bytes",
       {"<br>"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.rule);
    server().reset();
    server().add_rules(c.rule);
    const ToolRun run = run_tool({"--host", server().host(), "--user", "u", c.file.string()}, dir.path());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // The tool's own message, the last thing it says; the log lines before
    // it may quote the library.
    const std::size_t at = run.err.rfind("velmora-upload: ");
    const std::string own = at == std::string::npos ? std::string() : run.err.substr(at);
    for (std::string const& text : c.never) EXPECT_EQ(own.find(text), std::string::npos) << own;
  }
}
