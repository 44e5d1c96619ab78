// Tests of the command-line uploader on a stitched project: the finished
// pyramid goes to the stand-in service with the project's notes and date;
// a project whose stitch is missing or incomplete is refused before anything
// is sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "StandinServer.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/PyramidFiles.h"
#include "tests/uploader/support/ToolRun.h"
#include "velmora-common/StitcherImage.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;

namespace {

using velmora_test::ToolRun;

// Runs velmora-upload with the arguments, the password in its environment
// variable and an empty standard input.
ToolRun run_tool(std::vector<std::string> const& args, fs::path const& dir) {
  const pid_t pid =
      velmora_test::start_tool(VELMORA_BINARY_DIR "/tools/velmora-upload", args, dir, dir,
                               {{"VELMORA_UPLOAD_PASSWORD", "p"}, {"QT_QPA_PLATFORM", "offscreen"}});
  return velmora_test::finish_tool(pid, dir);
}

class VelmoraUploadToolTest : public velmora_test::StandinServerTest {
 protected:
  // A saved project of two pictures with its notes and capture date, and
  // the whole pyramid of a finished stitch in its data directory.
  void SetUp() override {
    StandinServerTest::SetUp();
    VelmoraStitcher stitcher;
    for (int i = 0; i < 2; ++i) {
      auto image = std::make_shared<VelmoraStitcherImage>((fs::path(dir.path()) / ("IMG_" + std::to_string(i) + ".JPG")).string());
      image->m_camera_model.pixel_size = vw::Vector2i(4000, 3000);
      stitcher.m_image_layout.m_images.push_back(image);
    }
    stitcher.m_image_layout.update_layout();
    stitcher.add_note(300, "Settings:\n  Vignette correction on\n");
    stitcher.finish_notes();
    stitcher.m_capture_time = "2026:05:03 12:00:00";
    project = fs::path(dir.path()) / "trip.velmora";
    stitcher.m_velmora_filename = project.string();
    stitcher.save_project_file();
    pyramid = velmora_test::small_pyramid(stitcher.blended_quadtree_directory());
    fs::create_directories(pyramid.m_folder);
    pyramid.write_info_file();
    velmora_test::write_tiles(pyramid, 0, 3);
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
  EXPECT_EQ(notes[0]["fields"]["stitcher_notes"].asString(), "Settings:\n  Vignette correction on\n");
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
