// Tests of the alignment driver on synthetic grids (pictures without files,
// exact matches): stages, progress, log and result; checkpoint; masters; the
// debug scenes.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vw/Core/ProgressCallback.h>

#include "common/Global.h"
#include "tests/common/support/LogCapture.h"
#include "tests/velmora-common/support/RecordingProgress.h"
#include "tests/common/support/TempDir.h"
#include "velmora-common/SceneGraph.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "tests/velmora-common/support/SyntheticGrid.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

using velmora_test::RecordingProgress;

using velmora_test::SyntheticGrid;

// A stitched master of the grid: true cameras and a panorama area.
std::shared_ptr<VelmoraStitcher> master(SyntheticGrid grid, std::string const& file) {
  auto m = std::make_shared<VelmoraStitcher>();
  // The grid is taken by value, so turning on keep_cameras changes only this copy; the master
  // keeps the true cameras while the caller's grid stays as it was.
  grid.keep_cameras = true;
  velmora_test::make_synthetic_grid(*m, grid);
  m->m_velmora_filename = file;
  // A non-empty panorama area marks the master as stitched: check_masters refuses one whose area
  // is empty, as the "never stitched" case below shows.
  m->m_composite_bbox_proj = vw::BBox2i(0, 0, 4000, 2000);
  return m;
}

// Turns check_masters into its message: the text of the std::runtime_error it throws, or an empty
// string when every master passes. Other exception types are not caught and still end the test.
std::string message_of(VelmoraStitcher& stitcher) {
  try {
    stitcher.check_masters();
  } catch (std::runtime_error const& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// The first master added, not the later one, becomes the reference, and a project without masters
// has none.
TEST(AlignMastersTest, TheFirstMasterStandsInForTheProject) {
  LogCapture log;
  VelmoraStitcher stitcher;
  EXPECT_EQ(stitcher.reference_master(), nullptr);
  SyntheticGrid const grid;
  velmora_test::make_synthetic_grid(stitcher, grid);
  auto const first = master(grid, "/p/first.velmora"), second = master(grid, "/p/second.velmora");
  stitcher.add_master(first);
  stitcher.add_master(second);
  EXPECT_EQ(stitcher.reference_master(), first);
  EXPECT_EQ(message_of(stitcher), "");
}

TEST(AlignMastersTest, AMasterThatCannotStandInIsRefusedWithItsName) {
  LogCapture log;
  SyntheticGrid const grid;  // 3 x 2 pictures of 800 x 600
  struct Case {
    char const* what;
    std::function<void(VelmoraStitcher&)> spoil;
    char const* expected;
  };
  // Each case spoils one property of the master named /p/m.velmora and gives the full refusal text
  // expected for it.
  Case const cases[] = {
      {"another grid",
       [](VelmoraStitcher& m) {
         // With 6 pictures, a major size of 3 lays them out as 2 columns by 3 rows, hence "2 x 3"
         // against this project's "3 x 2".
         m.m_image_layout.m_major_size = 3;
         m.m_image_layout.update_layout();
       },
       "The master project /p/m.velmora has a grid of 2 x 3 pictures, this project 3 x 2; a master must have the "
       "same number of columns and rows"},
      {"never stitched", [](VelmoraStitcher& m) { m.m_composite_bbox_proj = vw::BBox2i(); },
       "The master project /p/m.velmora has not been stitched (it holds no panorama area); stitch it first"},
      {"an empty cell", [](VelmoraStitcher& m) { m.m_image_layout.m_images.pop_back(); },
       "The master project /p/m.velmora has no picture in column 3, row 2"},
      {"pictures of another size",
       [](VelmoraStitcher& m) { m.m_image_layout.grid_image(1, 0)->m_camera_model.pixel_size = vw::Vector2i(1600, 1200); },
       "The master project /p/m.velmora: its picture X1Y0.jpg X1Y0 is 1600 x 1200 pixels but X1Y0.jpg X1Y0 of this "
       "project is 800 x 600; a master must be stitched from pictures of the same size"},
  };
  // Each case builds a fresh project and masters, so no spoil carries over to the next case.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    VelmoraStitcher stitcher;
    velmora_test::make_synthetic_grid(stitcher, grid);
    // The good master is added first and so stays the reference; the refusal then shows that later
    // masters are checked too, and that the message names the one at fault.
    auto const good = master(grid, "/p/good.velmora"), bad = master(grid, "/p/m.velmora");
    c.spoil(*bad);
    stitcher.add_master(good);
    stitcher.add_master(bad);
    EXPECT_EQ(message_of(stitcher), c.expected);
  }
}

namespace {

// Steps past each hit by the length of what, so overlapping occurrences are counted once: in
// "aaaa", "aa" counts 2, not 3.
std::size_t count_of(std::string const& text, std::string const& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Exact comparison of doubles: the stage values checked below must be reported as exactly these
// numbers.
bool contains(std::vector<double> const& values, double v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// A missing folder gives an empty list rather than an error. Names are sorted so the result does
// not depend on the directory's iteration order.
std::vector<std::string> files_in(std::string const& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (auto const& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The neighbour pairs of a synthetic grid that hold at least 10 matches.
std::vector<VelmoraStitcher::ImagePair> trusted_neighbours(VelmoraStitcher const& stitcher) {
  std::vector<VelmoraStitcher::ImagePair> pairs;
  ImageLayout const& layout = stitcher.m_image_layout;
  for (int y = 0; y < layout.m_size.y(); ++y)
    for (int x = 0; x < layout.m_size.x(); ++x)
      for (auto const& next : {layout.grid_image(x + 1, y), layout.grid_image(x, y + 1)}) {
        // Beyond the grid's edge grid_image gives a null picture, which is skipped.
        if (!next) continue;
        auto const matches = stitcher.m_match_set->find_matches(layout.grid_image(x, y), next);
        // Pairs with no match list or with fewer than 10 matches are left out.
        if (matches && matches->size() >= 10) pairs.emplace_back(layout.grid_image(x, y), next);
      }
  return pairs;
}

// Restores the process-wide flag whatever the test does.
struct OutputIve {
  // The destructor sets the flag to false whatever value was passed in, so tests that use this
  // leave output_ive off.
  explicit OutputIve(bool on) { global::output_ive = on; }
  ~OutputIve() { global::output_ive = false; }
};

}  // namespace

TEST(AlignTest, StagesProgressLogAndResultWithoutMasters) {
  velmora_test::TempDir dir;
  LogCapture log;
  VelmoraStitcher stitcher;
  stitcher.m_velmora_filename = dir / "pano.velmora";
  SyntheticGrid grid;
  auto const truth = velmora_test::make_synthetic_grid(stitcher, grid);
  RecordingProgress progress;
  // On exact matches the alignment's returned value is exactly zero.
  EXPECT_EQ(stitcher.align(progress), 0.0);

  // Every matched pair kept its matches, and the cameras are the true ones
  // up to one global rotation.
  EXPECT_LT(velmora_test::max_rotation_error_degrees(truth, velmora_test::rotations(stitcher)), 0.01);
  EXPECT_NEAR(stitcher.m_image_layout.image(0)->m_camera_model.fl_in_pixels, grid.focal, 0.5);
  // Without masters the output scale is the fitted focal length.
  EXPECT_EQ(stitcher.m_pixels_per_radian, stitcher.m_image_layout.image(0)->m_camera_model.fl_in_pixels);

  std::vector<double> const& p = progress.values;
  ASSERT_FALSE(p.empty());
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  // The stage marks 0.4, 0.5 and 0.55 must be reported exactly, and in order.
  EXPECT_TRUE(contains(p, 0.4));
  EXPECT_TRUE(contains(p, 0.5));
  EXPECT_TRUE(contains(p, 0.55));
  EXPECT_EQ(p.back(), 1.0);
  // Nothing between the intrinsics and the first refinement pass.
  EXPECT_TRUE(std::none_of(p.begin(), p.end(), [](double v) { return v > 0.5 && v < 0.55; }));

  std::string const text = log.text();
  // Only one intrinsics fit is logged here, since exact matches give no outliers to drop.
  EXPECT_EQ(count_of(text, "Camera model: fl="), 1u) << text;
  EXPECT_EQ(count_of(text, "\n*** Compute grid matches\n"), 1u);
  EXPECT_EQ(count_of(text, "\n*** Find camera intrinsic model\n"), 1u);
  EXPECT_EQ(count_of(text, "\n*** Greedy feature-based alignment start\n"), 1u);
  EXPECT_EQ(count_of(text, "*** Finding extrinsic models from Velmora model: start\n"), 1u);
  EXPECT_EQ(count_of(text, "*** Finding extrinsic models from Velmora model, features: start\n"), 1u);
  EXPECT_EQ(count_of(text,
                     "*** Finding extrinsic models+intrinsic model+velmora model from Velmora model, features: start\n"),
            1u);
  EXPECT_EQ(count_of(text, "Leveling panorama\n"), 1u);
  // With exact matches both the greedy and the feature-based errors print as 0.
  std::size_t const summary = text.find("\n*** Overall errors, in rms pixels:\nGreedy alignment: 0\n"
                                        "Feature-based alignment: 0\nVelmora-model-based alignment: ");
  ASSERT_NE(summary, std::string::npos) << text;
  EXPECT_NE(text.find("\nVelmora-model + feature-based alignment: ", summary), std::string::npos);
  EXPECT_NE(text.find("\nVelmora-model + feature-based alignment, using intrinsics and VMD: ", summary),
            std::string::npos);
  // With output_ive off, no debug scene is written, nothing lands in the data directory, and no
  // match file is written.
  EXPECT_EQ(text.find("output_feature_match_vectors("), std::string::npos);
  EXPECT_TRUE(files_in(stitcher.data_directory()).empty());
  EXPECT_EQ(text.find("Writing matches to "), std::string::npos);
}

TEST(AlignTest, CheckpointHoldsTheMatchesAndTheCamerasBeforeTheFit) {
  velmora_test::TempDir dir;
  VelmoraStitcher stitcher;
  velmora_test::make_synthetic_grid(stitcher, SyntheticGrid());
  // Setting this name makes align write the matches and cameras to that file as a checkpoint.
  stitcher.m_save_matches_filename = dir / "matches.velmora";
  stitcher.align(vw::ProgressCallback::dummy_instance());

  VelmoraStitcher checkpoint;
  checkpoint.from_xml(XmlNode::from_file(stitcher.m_save_matches_filename));
  ASSERT_EQ(checkpoint.m_image_layout.num_images(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(checkpoint.m_image_layout.image(i)->m_camera_model.fl_in_pixels, 1.0);  // as read, not fitted
    EXPECT_NE(stitcher.m_image_layout.image(i)->m_camera_model.fl_in_pixels, 1.0);
  }
  auto const ours = trusted_neighbours(stitcher), theirs = trusted_neighbours(checkpoint);
  // A 3 x 2 grid has 7 neighbour pairs: 2 rows of 2 horizontal pairs plus 3 columns of 1 vertical
  // pair, all of them trusted here.
  ASSERT_EQ(ours.size(), 7u);
  ASSERT_EQ(theirs.size(), 7u);
  for (std::size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(checkpoint.m_match_set->find_matches(theirs[i].first, theirs[i].second)->size(),
              stitcher.m_match_set->find_matches(ours[i].first, ours[i].second)->size());
}

TEST(AlignTest, AFailedCheckpointEndsTheAlignmentAndKeepsThePreviousFile) {
  velmora_test::TempDir dir;
  VelmoraStitcher stitcher;
  velmora_test::make_synthetic_grid(stitcher, SyntheticGrid());
  // A folder where the checkpoint should go cannot be replaced by a file.
  std::filesystem::create_directory(dir / "matches.velmora");
  stitcher.m_save_matches_filename = dir / "matches.velmora";
  try {
    stitcher.align(vw::ProgressCallback::dummy_instance());
    ADD_FAILURE() << "no error";
  } catch (std::runtime_error const& e) {
    // The error must name the checkpoint file.
    EXPECT_NE(std::string(e.what()).find(stitcher.m_save_matches_filename), std::string::npos) << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "matches.velmora"));
  // The folder is left in place and no other file is left beside it.
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"matches.velmora"});
}

TEST(AlignTest, WithMastersTheFirstMasterGivesTheCamerasAndNothingIsLevelled) {
  LogCapture log;
  SyntheticGrid grid;
  auto const first = master(grid, "/p/first.velmora");
  first->m_pixels_per_radian = 1234.5;
  SyntheticGrid other = grid;
  // The second master differs in focal length and in output scale, so the scale checked below can
  // only come from the first.
  other.focal = 900;
  auto const second = master(other, "/p/second.velmora");
  second->m_pixels_per_radian = 900;

  VelmoraStitcher stitcher;
  grid.keep_cameras = true;
  auto const truth = velmora_test::make_synthetic_grid(stitcher, grid);
  // Each picture matches its counterpart in both masters (same cell, same
  // view for the first one).
  for (auto const& m : {first, second})
    for (int y = 0; y < grid.rows; ++y)
      for (int x = 0; x < grid.columns; ++x)
        velmora_test::add_synthetic_matches(stitcher, stitcher.m_image_layout.grid_image(x, y),
                                            m->m_image_layout.grid_image(x, y), grid.match_step);
  // The cameras are reset only after the matches to both masters are made, so align must recover
  // them from the matches.
  velmora_test::reset_cameras(stitcher);
  stitcher.add_master(first);
  stitcher.add_master(second);
  auto const first_cameras = velmora_test::rotations(*first);

  RecordingProgress progress;
  EXPECT_EQ(stitcher.align(progress), 0.0);
  // The output scale is copied from the first master, 1234.5, not from the second master's 900.
  EXPECT_EQ(stitcher.m_pixels_per_radian, 1234.5);
  EXPECT_EQ(velmora_test::rotations(*first), first_cameras);  // masters are never changed
  EXPECT_LT(velmora_test::max_rotation_error_degrees(truth, velmora_test::rotations(stitcher)), 0.01);
  ASSERT_FALSE(progress.values.empty());
  // With masters the progress ends at 0.99 and never reports the 0.5 of the intrinsics stage.
  EXPECT_EQ(progress.values.back(), 0.99);
  EXPECT_FALSE(contains(progress.values, 0.5));
  std::string const text = log.text();
  EXPECT_EQ(text.find("\n*** Find camera intrinsic model\n"), std::string::npos);
  EXPECT_EQ(text.find("Leveling panorama"), std::string::npos);
}

TEST(AlignTest, DebugScenesAreTheSevenFilesInOrder) {
  velmora_test::TempDir dir;
  // Debug scene output stays on only for this test.
  OutputIve on(true);
  LogCapture log;
  VelmoraStitcher stitcher;
  stitcher.m_velmora_filename = dir / "pano.velmora";
  velmora_test::make_synthetic_grid(stitcher, SyntheticGrid());
  stitcher.align(vw::ProgressCallback::dummy_instance());

  std::vector<std::string> const order{"matches_pre_opt.ive",       "matches_camera_models.ive",
                                       "matches_greedy.ive",        "matches_vmd.ive",
                                       "matches_vmd_global.ive",    "matches_vmd_fm_global.ive",
                                       "matches_vmd_fm_intr_global.ive"};
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  // Exactly the seven scenes are written, and nothing else is.
  EXPECT_EQ(files_in(stitcher.data_directory()), sorted);
  std::string const text = log.text();
  // The search resumes from the previous hit, so the log lines must appear in the listed order.
  std::size_t at = 0;
  for (std::string const& name : order) {
    at = text.find("output_feature_match_vectors(" + stitcher.data_directory() + "/" + name + ")\n", at);
    EXPECT_NE(at, std::string::npos) << name;
  }
  // Nothing changes the cameras between these two.
  std::ifstream a(stitcher.data_directory() + "/matches_camera_models.ive", std::ios::binary),
      b(stitcher.data_directory() + "/matches_greedy.ive", std::ios::binary);
  // Byte-identical files show that the greedy stage leaves the cameras as the models set them.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
}

TEST(AlignTest, SceneElementsHoldEveryTrustedMatchThenTheOutlinesMastersFirst) {
  SyntheticGrid grid;
  auto const m = master(grid, "/p/m.velmora");
  VelmoraStitcher stitcher;
  grid.keep_cameras = true;
  velmora_test::make_synthetic_grid(stitcher, grid);
  // One untrusted pair: 9 matches are not enough.
  auto const a = stitcher.m_image_layout.grid_image(0, 0), b = stitcher.m_image_layout.grid_image(1, 0);
  // The list is copied, cut to 9 matches and stored back, which leaves 6 of the 7 neighbour pairs
  // trusted.
  auto list = *stitcher.m_match_set->find_matches(a, b);
  list.resize(9);
  stitcher.m_match_set->add_matches(a, b, list);
  stitcher.add_master(m);

  auto const trusted = trusted_neighbours(stitcher);
  std::size_t matches = 0;
  for (auto const& pair : trusted) matches += stitcher.m_match_set->find_matches(pair.first, pair.second)->size();
  ASSERT_EQ(trusted.size(), 6u);

  scenegraph::Elements elements;
  stitcher.feature_match_vector_elements(elements);
  // One segment per trusted match, then the outlines: 6 pictures in each of the two projects
  // (master and ours), 5 segments per outline, 60 in all.
  ASSERT_EQ(elements.size(), matches + 2 * 6 * 5);
  for (std::size_t i = 0; i < matches; ++i) {
    // A reference dynamic_cast throws std::bad_cast if the element is not a Segment, so the type
    // is checked too.
    auto const& s = dynamic_cast<scenegraph::Segment const&>(*elements[i]);
    EXPECT_EQ(s.color.r, 1);
    EXPECT_EQ(s.color.g, 0);
    // True cameras: both ends of every line coincide.
    EXPECT_LT(vw::math::norm_2(vw::Vector3(s.p1 - s.p2)), 1e-9);
  }
  // The right edge of the master's first outline is green, of ours magenta.
  auto const& master_right = dynamic_cast<scenegraph::Segment const&>(*elements[matches + 1]);
  // The master's 30 outline segments come first, so ours start at matches + 30; index 1 within
  // each outline is its right edge.
  auto const& our_right = dynamic_cast<scenegraph::Segment const&>(*elements[matches + 30 + 1]);
  EXPECT_EQ(master_right.color.r, 0);
  EXPECT_EQ(master_right.color.g, 1);
  EXPECT_EQ(our_right.color.r, 1);
  EXPECT_EQ(our_right.color.g, 0);
  EXPECT_EQ(our_right.color.b, 1);
}

TEST(AlignTest, AnUnwritableSceneIsRecordedAndEndsTheAlignment) {
  velmora_test::TempDir dir;
  LogCapture log;
  VelmoraStitcher stitcher;
  velmora_test::make_synthetic_grid(stitcher, SyntheticGrid());
  // The folder "missing" does not exist, so the scene file cannot be opened for writing.
  std::string const file = dir / "missing/scene.ive";
  EXPECT_THROW(stitcher.output_feature_match_vectors(file), std::runtime_error);
  // The failure is both thrown and recorded in the unexpected-exception text, together with the
  // function's name.
  EXPECT_NE(global::unexpected_exception_text().find(
                "Unexpected exception Could not write the debug scene file " + file +
                " caught in output_feature_match_vectors velmora-common/VelmoraStitcher/1090\n"),
            std::string::npos)
      << global::unexpected_exception_text();
}
