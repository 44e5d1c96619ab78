// The project file and the data directory: names, a save/open round trip,
// missing and damaged fields, checks of the grid, failed saves.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/common/support/TempDir.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraStitcher.h"
#include "velmora-common/VelmoraImageMatchSet.h"

namespace {

using ImagePtr = VelmoraStitcher::ImagePtr;

// Builds a picture from its path alone; its camera, metadata and grid cell keep their defaults
// until a test sets them.
ImagePtr picture(std::string const& path) { return std::make_shared<VelmoraStitcherImage>(path); }

// Five pictures shot row-first, leftward and upward, in rows of two.
void fill_project(VelmoraStitcher& stitcher) {
  // The layout's fields are written directly, so update_layout at the end is what turns the image
  // list, major size and direction flags into grid cells; five pictures in rows of two, row-first,
  // give 2 columns of 3 rows with one cell left empty.
  ImageLayout& layout = stitcher.m_image_layout;
  for (int i = 0; i < 5; ++i) {
    // Paths with spaces, and a focal length and capture date that differ per picture, make every
    // picture's saved element distinct, so a round trip that mixed pictures up would show.
    ImagePtr image = picture("/photos/day " + std::to_string(i) + "/IMG_000" + std::to_string(i) + ".JPG");
    image->m_camera_model.pixel_size = vw::Vector2i(4000, 3000);
    image->m_camera_model.fl_in_pixels = 3210.5 + i;
    image->m_metadata.m_capture_datetime.set_value("2026:05:0" + std::to_string(i + 1) + " 12:00:00");
    layout.m_images.push_back(image);
  }
  layout.m_major_size = 2;
  layout.m_row_first = true;
  layout.m_rightward = false;
  layout.m_downward = false;
  layout.update_layout();
  stitcher.m_composite_bbox_proj = vw::BBox2i(10, 20, 3000, 1500);
  // finish_notes joins notes in rising order of their number, so get_notes reads "Made by us"
  // first although it was added second; the ampersand, angle brackets and newline check that the
  // project file escapes text.
  stitcher.add_note(200, "Panorama size: & <big>\n");
  stitcher.add_note(100, "Made by us\n");
  stitcher.finish_notes();
  // A value with many digits checks that the scale survives saving exactly, not to a few places.
  stitcher.m_pixels_per_radian = 3210.123456789012;
  stitcher.m_capture_time = "2026:05:03 12:00:00";
  stitcher.m_logfile = "/logs/stitch 1.log";
  stitcher.m_stitcher_version = "9.8.7";
  // Exactly two coefficients; the grid test below shows that reading refuses any other count.
  vw::math::Vector<double, 0> coeffs(2);
  coeffs[0] = -0.3125;
  coeffs[1] = 0.046875;
  stitcher.m_vignette_curve = std::make_shared<VignetteCurve>(coeffs);
}

// Binary mode keeps the bytes as stored, so they can be compared with to_string's text without
// newline translation.
std::string read_text(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A copy of the project's element without the named children (nodes share
// their data: the original stays as it is).
XmlNode without(XmlNode const& original, std::vector<std::string> const& keys) {
  // Printing and parsing back gives a deep copy; erasing from the original's own children would
  // change every node sharing its data.
  XmlNode node = XmlNode::from_string(original.to_string());
  auto& children = node.children();
  // Children are (name, node) pairs; every child whose name is listed is dropped, repeats
  // included.
  std::erase_if(children, [&](XmlNode::Child const& child) {
    return std::find(keys.begin(), keys.end(), child.first) != keys.end();
  });
  return node;
}

// Limits the size of files this process writes, for one scope; the signal
// that the limit raises is ignored so that the write fails with an error.
class FileSizeLimit {
 public:
  // The old limit is read first so the destructor can restore it; only the soft limit is lowered,
  // and ignoring SIGXFSZ makes a write past it fail with EFBIG instead of ending the process.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &m_old);
    m_old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_old;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the limit and the old handler; this must happen before the test reads files or writes
  // anything large again.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_old);
    signal(SIGXFSZ, m_old_handler);
  }

 private:
  rlimit m_old{};
  sighandler_t m_old_handler;
};

}  // namespace

TEST(VelmoraStitcherProject, DataDirectoryNames) {
  struct Case {
    const char* project;
    const char* data;
  } const cases[] = {
      {"/p/a.b.velmora", "/p/a.b.data"},
      {"/p/pano", "/p/pano.data"},
      {"/p.x/pano", "/p.x/pano.data"},
      {"/p/mountain.velmora", "/p/mountain.data"},
      {"pano.velmora", "pano.data"},
  };
  // Only a trailing ".velmora" is swapped for ".data": other suffixes such as ".b" stay, a name
  // with no suffix just gains ".data", and a dot in a folder name such as "/p.x" is not taken for
  // a suffix.
  for (Case const& c : cases) EXPECT_EQ(VelmoraStitcher::data_directory_from_velmora_file(c.project), c.data);
  EXPECT_EQ(VelmoraStitcher::velmora_file_from_base("/p/pano"), "/p/pano.velmora");

  VelmoraStitcher stitcher;
  stitcher.m_velmora_filename = "/p/mountain.velmora";
  EXPECT_EQ(stitcher.data_directory(), "/p/mountain.data");
  // Every working folder hangs under the data directory, so it follows the project file's name and
  // place.
  EXPECT_EQ(stitcher.blended_quadtree_directory(), "/p/mountain.data/tiles");
  EXPECT_EQ(stitcher.temporary_directory(), "/p/mountain.data/temporary");
  EXPECT_EQ(stitcher.debug_directory(), "/p/mountain.data/debug");
  EXPECT_EQ(stitcher.projected_directory(), "/p/mountain.data/projected");
  EXPECT_EQ(stitcher.mask_filename(12), "/p/mountain.data/temporary/mask.12.png");
  EXPECT_EQ(stitcher.mask_filename(0), "/p/mountain.data/temporary/mask.0.png");

  ImagePtr const jpeg = picture("/photos/IMG_0001.JPG"), scan = picture("/scans/scan");
  stitcher.m_image_layout.m_images = {jpeg, scan};
  // The picture's folder and suffix are dropped and "_projected" is added to its stem; a stem with
  // no suffix, such as "scan", is used whole.
  EXPECT_EQ(stitcher.projected_filename(jpeg), "/p/mountain.data/projected/IMG_0001_projected.tif");
  EXPECT_EQ(stitcher.offset_filename(jpeg), "/p/mountain.data/projected/IMG_0001_projected.offset");
  EXPECT_EQ(stitcher.projected_filename(scan), "/p/mountain.data/projected/scan_projected.tif");
  EXPECT_EQ(stitcher.offset_filename(scan), "/p/mountain.data/projected/scan_projected.offset");
}

TEST(VelmoraStitcherProject, PicturesWithTheSameNameGetTheirOwnProjectedFiles) {
  VelmoraStitcher stitcher;
  stitcher.m_velmora_filename = "/p/pano.velmora";
  // Once suffixes are dropped, four pictures share the stem IMG_1, and one picture's stem is
  // already IMG_1-2.
  std::vector<ImagePtr> const images = {picture("/a/IMG_1.JPG"), picture("/b/IMG_1.JPG"), picture("/c/IMG_1-2.jpg"),
                                        picture("/d/IMG_1.tif"), picture("/e/IMG_2.JPG")};
  stitcher.m_image_layout.m_images = images;
  std::vector<std::string> names;
  for (ImagePtr const& image : images) {
    std::string const name = stitcher.projected_filename(image);
    names.push_back(name.substr(name.rfind('/') + 1));
    EXPECT_EQ(stitcher.projected_filename(image), name) << "the name does not change between calls";
  }
  // Worked: the first IMG_1 keeps the plain name; the second would take IMG_1-2, but that stem
  // belongs to /c/IMG_1-2.jpg, so it gets IMG_1-3; the .tif picture then gets IMG_1-4. The names
  // depend on each picture's place in the project's list.
  EXPECT_EQ(names, (std::vector<std::string>{"IMG_1_projected.tif", "IMG_1-3_projected.tif",
                                             "IMG_1-2_projected.tif", "IMG_1-4_projected.tif",
                                             "IMG_2_projected.tif"}));
  // The offset file follows the same renaming as the TIFF.
  EXPECT_EQ(stitcher.offset_filename(images[1]), "/p/pano.data/projected/IMG_1-3_projected.offset");
  // A picture outside the project has its plain name.
  EXPECT_EQ(stitcher.projected_filename(picture("/f/IMG_1.png")), "/p/pano.data/projected/IMG_1_projected.tif");
}

TEST(VelmoraStitcherProject, SaveAndOpenKeepEveryField) {
  velmora_test::TempDir dir;
  VelmoraStitcher saved;
  fill_project(saved);
  MatchedPoint match;
  match.point1 = vw::Vector2(10.5, 20.25);
  match.point2 = vw::Vector2(3, 4);
  match.scale1 = 2;
  match.scale2 = 2.5;
  // One match from picture 0 to picture 1: point1 lies in picture 0 and point2 in picture 1.
  saved.m_match_set->add_matches(saved.m_image_layout.image(0), saved.m_image_layout.image(1), {match});
  saved.m_velmora_filename = dir / "trip.velmora";
  // Saving also creates the data directory next to the project file.
  saved.save_project_file();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "trip.data"));

  VelmoraStitcher opened;
  opened.open_project_file(dir / "trip.velmora");
  EXPECT_EQ(opened.m_velmora_filename, dir / "trip.velmora");
  ImageLayout const& a = saved.m_image_layout;
  ImageLayout const& b = opened.m_image_layout;
  ASSERT_EQ(b.num_images(), a.num_images());
  for (int i = 0; i < a.num_images(); ++i) {
    EXPECT_EQ(b.image(i)->m_filename, a.image(i)->m_filename);
    EXPECT_EQ(b.image(i)->m_gridloc, a.image(i)->m_gridloc);
    // Opening marks each picture's cell as valid.
    EXPECT_TRUE(b.image(i)->m_gridloc_valid);
    EXPECT_EQ(b.image(i)->m_camera_model.fl_in_pixels, a.image(i)->m_camera_model.fl_in_pixels);
    EXPECT_EQ(b.image(i)->to_xml().to_string(), a.image(i)->to_xml().to_string());
  }
  EXPECT_EQ(b.m_size, a.m_size);
  EXPECT_EQ(b.m_major_size, 2);
  EXPECT_TRUE(b.m_row_first);
  EXPECT_FALSE(b.m_rightward);
  EXPECT_FALSE(b.m_downward);
  EXPECT_EQ(opened.m_composite_bbox_proj, saved.m_composite_bbox_proj);
  ASSERT_TRUE(opened.m_vignette_curve);
  EXPECT_EQ(opened.m_vignette_curve->params()[0], -0.3125);
  EXPECT_EQ(opened.m_vignette_curve->params()[1], 0.046875);
  EXPECT_EQ(opened.get_notes(), "Made by us\nPanorama size: & <big>\n");
  EXPECT_EQ(opened.m_pixels_per_radian, saved.m_pixels_per_radian);
  EXPECT_EQ(opened.m_capture_time, saved.m_capture_time);
  EXPECT_EQ(opened.m_logfile, saved.m_logfile);
  EXPECT_EQ(opened.m_stitcher_version, "9.8.7");
  // fill_project never sets the platform, yet the opened project reads "Linux", so saving records
  // the platform itself.
  EXPECT_EQ(opened.m_stitcher_platform, "Linux");
  EXPECT_EQ(opened.to_xml().to_string(), saved.to_xml().to_string());
  EXPECT_FALSE(opened.m_tile_status_set) << "no pyramid was written";

  // The matches resolve to the pictures just read, in both directions.
  auto forward = opened.m_match_set->find_matches(b.image(0), b.image(1));
  auto backward = opened.m_match_set->find_matches(b.image(1), b.image(0));
  ASSERT_TRUE(forward && backward);
  ASSERT_EQ(forward->size(), 1u);
  EXPECT_EQ((*forward)[0].point1, match.point1);
  // Looking the pair up backwards swaps the points: the reverse list's point1 is the saved point2.
  EXPECT_EQ((*backward)[0].point1, match.point2);

  // The notes map is not kept: finishing the loaded notes empties them.
  opened.finish_notes();
  EXPECT_EQ(opened.get_notes(), "");

  // Saving again over the same file works and keeps the data folder.
  opened.save_project_file();
  // The second save writes exactly the text of to_xml, with nothing around it.
  EXPECT_EQ(read_text(dir / "trip.velmora"), opened.to_xml().to_string());
}

// Opening reads the match lists as the file is parsed; the project it gives
// is the one the tree reader gives, and saving it writes the same bytes.
TEST(VelmoraStitcherProject, OpeningAndSavingAgainGivesTheSameBytes) {
  velmora_test::TempDir dir;
  VelmoraStitcher saved;
  fill_project(saved);
  ImageLayout const& layout = saved.m_image_layout;
  // The four neighbouring pairs get 40, 47, 54 and 61 matches; values such as 1 / (k + 3) have no
  // short decimal form, so any digits lost in writing or parsing would change the bytes.
  for (int pair = 0; pair + 1 < layout.num_images(); ++pair) {
    std::vector<MatchedPoint> matches(std::size_t(40 + 7 * pair));
    for (std::size_t k = 0; k < matches.size(); ++k) {
      matches[k].point1 = vw::Vector2(0.1 * double(k) + pair, 1.0 / double(k + 3));
      matches[k].point2 = vw::Vector2(3000 - 0.7 * double(k), 2999.5 - pair);
      matches[k].scale1 = 1.5f + float(k);
      matches[k].orientation2 = -0.001f * float(k);
    }
    saved.m_match_set->add_matches(layout.image(pair), layout.image(pair + 1), matches);
  }
  saved.m_velmora_filename = dir / "first.velmora";
  saved.save_project_file();

  VelmoraStitcher opened;
  opened.open_project_file(dir / "first.velmora");
  // Each of the four pairs is held in both directions, giving 8 lists.
  EXPECT_EQ(opened.m_match_set->m_match_sets.size(), 8u);
  opened.m_velmora_filename = dir / "second.velmora";
  opened.save_project_file();
  // Saving the opened project under a new name gives a byte-for-byte copy of the first file.
  EXPECT_EQ(read_text(dir / "second.velmora"), read_text(dir / "first.velmora"));

  VelmoraStitcher from_tree;
  // from_xml reads a whole parsed tree; its project must match the one open_project_file read
  // while parsing.
  from_tree.from_xml(XmlNode::from_file(dir / "first.velmora"));
  EXPECT_EQ(from_tree.to_xml().to_string(), read_text(dir / "first.velmora"));

  // A damaged match list is refused as the tree reader refuses it.
  std::string text = read_text(dir / "first.velmora");
  // Renaming just the first pair element is enough to make the match list unreadable.
  text.replace(text.find("<pair>"), 6, "<tuple>");
  text.replace(text.find("</pair>"), 7, "</tuple>");
  VelmoraStitcher damaged;
  EXPECT_THROW(damaged.open_project_file(dir.write("damaged.velmora", text)), std::runtime_error);
}

TEST(VelmoraStitcherProject, EmptyProjectRoundTrip) {
  VelmoraStitcher saved, opened;
  // A default stitcher written and read back: reading accepts zero pictures.
  opened.from_xml(XmlNode::from_string(saved.to_xml().to_string()));
  EXPECT_EQ(opened.m_image_layout.num_images(), 0);
  // The default major size of 5 is written and read back unchanged.
  EXPECT_EQ(opened.m_image_layout.m_major_size, 5);
  EXPECT_TRUE(opened.m_composite_bbox_proj.empty());
  EXPECT_EQ(opened.to_xml().to_string(), saved.to_xml().to_string());
}

TEST(VelmoraStitcherProject, MissingOptionalFieldsReadAsDefaults) {
  VelmoraStitcher saved;
  fill_project(saved);
  saved.m_image_layout.m_row_first = false;
  saved.m_image_layout.m_major_size = 3;
  saved.m_image_layout.m_rightward = true;
  saved.m_image_layout.m_downward = true;
  saved.m_image_layout.update_layout();  // 2 columns of 3 rows
  // Parsed from text so that no node is shared with saved.
  XmlNode const full = XmlNode::from_string(saved.to_xml().to_string());
  // Every optional field is removed at once, so each must read without help from the others.
  XmlNode const sparse = without(full, {"version", "layout_row_first", "layout_rightward", "layout_downward",
                                        "pixels_per_radian", "notes", "capture_time", "logfile", "stitcher_version",
                                        "stitcher_platform", "composite_bbox_proj", "vignette_curve"});
  VelmoraStitcher opened;
  // Set before reading to show that a missing bounding box or curve leaves the member as it was.
  opened.m_composite_bbox_proj = vw::BBox2i(1, 2, 3, 4);
  auto const curve = std::make_shared<VignetteCurve>(saved.m_vignette_curve->params());
  opened.m_vignette_curve = curve;
  opened.from_xml(sparse);
  ImageLayout const& layout = opened.m_image_layout;
  // The layout flags come out as saved even though their fields were removed, and the cells below
  // match the saved ones.
  EXPECT_FALSE(layout.m_row_first);
  EXPECT_TRUE(layout.m_rightward);
  EXPECT_TRUE(layout.m_downward);
  EXPECT_EQ(layout.m_size, vw::Vector2i(2, 3));
  EXPECT_EQ(layout.m_major_size, 3) << "column-first: the row count";
  // A missing scale reads as 100.
  EXPECT_EQ(opened.m_pixels_per_radian, 100);
  EXPECT_EQ(opened.get_notes(), "");
  EXPECT_EQ(opened.m_capture_time, "");
  EXPECT_EQ(opened.m_stitcher_version, "");
  EXPECT_EQ(opened.m_stitcher_platform, "");
  EXPECT_EQ(opened.m_composite_bbox_proj, vw::BBox2i(1, 2, 3, 4));
  EXPECT_EQ(opened.m_vignette_curve, curve) << "a curve set before reading stays";
  for (int i = 0; i < layout.num_images(); ++i)
    EXPECT_EQ(layout.image(i)->m_gridloc, saved.m_image_layout.image(i)->m_gridloc);

  // Any version loads alike.
  for (int version : {1, 2}) {
    XmlNode old = without(full, {"version"});
    // The version goes back in as the first child; whatever its value, the project written back
    // equals the original.
    old.children().insert(old.children().begin(), {"version", XmlNode::make_leaf(std::to_string(version))});
    VelmoraStitcher reopened;
    reopened.from_xml(old);
    EXPECT_EQ(reopened.to_xml().to_string(), saved.to_xml().to_string());
  }
}

TEST(VelmoraStitcherProject, MissingRequiredFieldsAreNamed) {
  VelmoraStitcher saved;
  fill_project(saved);
  XmlNode const full = saved.to_xml();
  // Removing any one of these three fields must fail with an error that starts with that field's
  // name in this exact form.
  for (std::string const field : {"images", "grid_size", "match_set"}) {
    VelmoraStitcher opened;
    try {
      opened.from_xml(without(full, {field}));
      ADD_FAILURE() << "no error without " << field;
    } catch (std::runtime_error const& e) {
      // rfind(prefix, 0) == 0 tests that the message starts with the prefix; more text may follow
      // it.
      EXPECT_EQ(std::string(e.what()).rfind("Could not find field '" + field + "' in <VelmoraStitcher>", 0), 0u)
          << e.what();
    }
  }
  VelmoraStitcher opened;
  // A root element with another name is refused too.
  EXPECT_THROW(opened.from_xml(XmlNode("NotAStitcher")), std::runtime_error);
}

TEST(VelmoraStitcherProject, DamagedProjectFilesAreRefusedClearly) {
  velmora_test::TempDir dir;
  VelmoraStitcher saved;
  fill_project(saved);
  std::string const text = saved.to_xml().to_string();
  // Cuts at the very start, one byte in, a third, half, and two bytes before the end, so even a
  // file missing only its last characters is refused.
  for (std::size_t cut : {std::size_t(0), std::size_t(1), text.size() / 3, text.size() / 2, text.size() - 2}) {
    std::string const path = dir.write("cut.velmora", text.substr(0, cut));
    VelmoraStitcher opened;
    try {
      opened.open_project_file(path);
      ADD_FAILURE() << "a project cut at " << cut << " opened";
    } catch (std::runtime_error const& e) {
      // The error names the path and then, after ": ", the reason.
      EXPECT_EQ(std::string(e.what()).rfind("Could not open the project " + path + ": ", 0), 0u) << e.what();
    }
  }
  VelmoraStitcher opened;
  // A file that does not exist also throws std::runtime_error.
  EXPECT_THROW(opened.open_project_file(dir / "missing.velmora"), std::runtime_error);
}

TEST(VelmoraStitcherProject, GridIsCheckedOnReading) {
  VelmoraStitcher saved;
  fill_project(saved);  // 2 columns, 3 rows, row-first
  XmlNode const full = saved.to_xml();
  // Only grid_size is replaced; every picture keeps its stored cell.
  auto with_grid = [&](vw::Vector2i const& grid) {
    XmlNode node = without(full, {"grid_size"});
    node.add_child("grid_size", grid);
    return node;
  };
  // Sizes that cannot hold the pictures are refused.
  for (vw::Vector2i const& grid : {vw::Vector2i(-1, 3), vw::Vector2i(0, 3), vw::Vector2i(2, -3),
                                  vw::Vector2i(100000, 100000)}) {
    VelmoraStitcher opened;
    try {
      opened.from_xml(with_grid(grid));
      ADD_FAILURE() << "grid " << grid << " accepted";
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Reading the project: the picture grid of ", 0), 0u) << e.what();
    }
  }
  // A grid too small for its pictures, or cells that disagree with the
  // shooting order, are laid out again from the stored major size.
  for (vw::Vector2i const& grid : {vw::Vector2i(2, 2), vw::Vector2i(2, 4), vw::Vector2i(3, 3)}) {
    VelmoraStitcher opened;
    opened.from_xml(with_grid(grid));
    ImageLayout const& layout = opened.m_image_layout;
    EXPECT_EQ(layout.m_major_size, grid.x());
    for (int i = 0; i < layout.num_images(); ++i) {
      ImagePtr const image = layout.image(i);
      EXPECT_EQ(layout.grid_image(image->m_gridloc.x(), image->m_gridloc.y()), image);
    }
  }
  // Swapped cells of two pictures.
  VelmoraStitcher opened;
  // Worked: shooting leftward and upward in rows of two puts picture 0 at (1, 2) and picture 1 at
  // (0, 2); after the swap the file says the reverse, and reading lays them out again from the
  // order, giving back (1, 2) and (0, 2).
  std::swap(saved.m_image_layout.m_images[0]->m_gridloc, saved.m_image_layout.m_images[1]->m_gridloc);
  opened.from_xml(saved.to_xml());
  EXPECT_EQ(opened.m_image_layout.image(0)->m_gridloc, vw::Vector2i(1, 2));
  EXPECT_EQ(opened.m_image_layout.image(1)->m_gridloc, vw::Vector2i(0, 2));

  // A curve needs exactly two finite coefficients.
  for (const char* curve : {"<vector>\n <elt>0.1</elt>\n</vector>\n",
                            "<vector>\n <elt>0.1</elt>\n <elt>0.2</elt>\n <elt>0.3</elt>\n</vector>\n",
                            "<vector>\n <elt>nan</elt>\n <elt>0.2</elt>\n</vector>\n"}) {
    XmlNode node = without(full, {"vignette_curve"});
    node.children().push_back({"vignette_curve", XmlNode::from_string(curve)});
    VelmoraStitcher bad;
    EXPECT_THROW(bad.from_xml(node), std::runtime_error) << curve;
  }

  // A scale that is not a positive number is refused.
  for (const char* scale : {"0", "-3", "nan", "inf"}) {
    XmlNode node = without(full, {"pixels_per_radian"});
    node.children().push_back({"pixels_per_radian", XmlNode::make_leaf(scale)});
    VelmoraStitcher bad;
    EXPECT_THROW(bad.from_xml(node), std::runtime_error) << scale;
  }
}

TEST(VelmoraStitcherProject, FailedSaveThrowsAndKeepsTheOldFile) {
  velmora_test::TempDir dir;
  VelmoraStitcher stitcher;
  fill_project(stitcher);
  stitcher.m_velmora_filename = dir / "trip.velmora";
  stitcher.save_project_file();
  // Kept to compare with the file after the failed save.
  std::string const old_text = read_text(stitcher.m_velmora_filename);

  // A bigger project than the file-size limit allows: the write fails
  // whoever runs the test.
  stitcher.add_note(700, std::string(200000, 'x'));
  stitcher.finish_notes();
  {
    // The limit lives in its own scope so it is lifted before the file is read and the folder
    // listed.
    FileSizeLimit limit(old_text.size() + 1000);
    EXPECT_THROW(stitcher.save_project_file(), std::runtime_error);
  }
  // The old file survives byte for byte: the failed save did not write over it in place.
  EXPECT_EQ(read_text(stitcher.m_velmora_filename), old_text);
  std::vector<std::string> left;
  for (auto const& entry : std::filesystem::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // Only the project and its data folder remain; nothing the failing save wrote is left beside
  // them.
  EXPECT_EQ(left, (std::vector<std::string>{"trip.data", "trip.velmora"})) << "no temporary file is left";

  // A folder that cannot exist: its parent is a regular file.
  stitcher.m_velmora_filename = dir.write("plain", "x") + "/trip.velmora";
  EXPECT_THROW(stitcher.save_project_file(), std::runtime_error);
}

TEST(VelmoraStitcherProject, OpeningAFinishedProjectReadsItsPyramid) {
  velmora_test::TempDir dir;
  VelmoraStitcher saved;
  fill_project(saved);
  saved.m_velmora_filename = dir / "done.velmora";
  saved.save_project_file();
  // Writing a pyramid description into the tiles folder makes the project look finished.
  std::filesystem::create_directory(saved.blended_quadtree_directory());
  QuadTreeInfo(vw::BBox2i(0, 0, 3000, 1500), vw::Vector2i(8000, 4000), 256, saved.blended_quadtree_directory(),
               "jpg")
      .write_info_file();

  VelmoraStitcher opened;
  opened.open_project_file(saved.m_velmora_filename);
  // Opening reads that description into m_quadtree_info and builds a tile status set from it.
  EXPECT_EQ(opened.m_quadtree_info.m_bounding_box, vw::BBox2i(0, 0, 3000, 1500));
  ASSERT_TRUE(opened.m_tile_status_set);
  EXPECT_EQ(opened.m_tile_status_set->effective_pass2_levels(), 0);

  // A damaged description leaves the project open without its pyramid.
  std::ofstream(QuadTreeInfo::info_filename(saved.blended_quadtree_directory()), std::ios::trunc) << "<Quad";
  VelmoraStitcher damaged;
  damaged.open_project_file(saved.m_velmora_filename);
  EXPECT_EQ(damaged.m_image_layout.num_images(), 5);
  EXPECT_FALSE(damaged.m_tile_status_set);
  // The pyramid info is left with nlevels -1 instead of partly read values.
  EXPECT_EQ(damaged.m_quadtree_info.m_nlevels, -1);
}
