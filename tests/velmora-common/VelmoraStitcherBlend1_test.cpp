// Blend pass 1 over projected pictures written by the test (one TIFF per
// picture, of its pass-1 projector's box), and the subtree writer of pass 2.
#include "velmora-common/VelmoraStitcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <vw/Core/Exception.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/FileIO/ImageIO.h>

#include "tests/common/support/LogCapture.h"
#include "velmora-common/ImageProjector.h"
#include "velmora-common/Projection.h"
#include "velmora-common/VelmoraProjector.h"

namespace fs = std::filesystem;
using vw::BBox2i;
using vw::Vector2i;
using Rgb = vw::PixelRGB<vw::uint8>;

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180;

// The colour of picture k, far apart for neighbours.
PixelRGBA8 colour(int k) { return PixelRGBA8(vw::uint8(40 + 50 * (k % 4)), vw::uint8(200 - 60 * (k % 3)), 90, 255); }

// Every pixel of `files` below `folder`, relative.
std::set<std::string> files_below(fs::path const& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (auto const& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), folder).string());
  return out;
}

// Colour distance that tolerates JPEG rounding.
void expect_colour(Rgb got, PixelRGBA8 want, int tolerance, std::string const& where) {
  EXPECT_NEAR(got.r(), want.r(), tolerance) << where;
  EXPECT_NEAR(got.g(), want.g(), tolerance) << where;
  EXPECT_NEAR(got.b(), want.b(), tolerance) << where;
}

class BlendPass1 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "blend1_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
    m_stitcher.m_velmora_filename = (m_dir / "pano.velmora").string();
    m_tiles = m_stitcher.blended_quadtree_directory();
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // nc columns of nr rows of pictures (size w x h, focal length fl) placed by
  // a head model of pan and tilt steps in degrees, and their pass-1 grid in a
  // spherical projection of size p1. The pictures' files are never read.
  void make_grid(int nc, int nr, double pan, double tilt, Vector2i size, double fl, Vector2i p1) {
    auto& layout = m_stitcher.m_image_layout;
    for (int k = 0; k < nc * nr; ++k) {
      auto image = std::make_shared<VelmoraStitcherImage>(m_dir / ("pic" + std::to_string(k) + ".jpg"));
      image->m_size = size;
      layout.m_images.push_back(image);
    }
    layout.m_major_size = nr;
    layout.update_layout();
    ASSERT_EQ(layout.m_size, Vector2i(nc, nr));
    VelmoraModel& model = m_stitcher.m_velmora_model;
    model.pan_increment = pan * kDegree;
    model.tilt_increment = tilt * kDegree;
    model.equator_row = (nr - 1) / 2.0;
    for (auto const& image : layout.m_images) {
      RotatedSimpleCameraModel& cam = image->m_camera_model;
      cam.pixel_size = size;
      cam.center_pixel = vw::Vector2(size.x() / 2.0, size.y() / 2.0);
      cam.fl_in_pixels = fl;
      cam.rotation = model.compute_orientation(image->m_gridloc);
    }
    m_p1 = p1;
    m_stitcher.m_pass1_projector = std::make_shared<VelmoraProjector>(m_stitcher, nullptr, nullptr, 0);
    m_stitcher.m_pass1_projector->generate_image_projector_grid(
        std::make_shared<SphericalProjection>(vw::Vector2(p1.x(), p1.y())), 1, 1);
  }

  VelmoraProjector& grid() { return *m_stitcher.m_pass1_projector; }

  // What projection pass 1 leaves: each picture's TIFF, of the box of the
  // first projector that holds it, opaque in the picture's colour.
  void write_projected_files() {
    fs::create_directories(m_stitcher.projected_directory());
    std::set<std::string> written;
    for (int n = 0; n < grid().num_image_projectors(); ++n) {
      ImageProjector const& projector = grid().get_image_projector(n);
      std::string const file = m_stitcher.projected_filename(projector.get_source_image());
      if (!written.insert(file).second) continue;
      vw::ImageView<PixelRGBA8> image(projector.get_bbox().width(), projector.get_bbox().height());
      vw::fill(image, colour(picture_index(projector)));
      vw::write_image(file, image);
    }
  }

  int picture_index(ImageProjector const& projector) const {
    auto const& images = m_stitcher.m_image_layout.m_images;
    for (std::size_t k = 0; k < images.size(); ++k)
      if (images[k] == projector.get_source_image()) return int(k);
    return -1;
  }

  // Pixel (x, y) of the pyramid level `level` (composite coordinates).
  Rgb tile_pixel(int level, int x, int y) const {
    vw::ImageView<Rgb> tile;
    vw::read_image(tile, m_tiles + TileIndex(x / 256, y / 256, level).path() + ".jpg");
    return tile(x % 256, y % 256);
  }

  // The level of the pass-1 resolution: the composite's longer side in tiles, as a power of two.
  int finest_level() const {
    BBox2i const& box = m_stitcher.m_composite_bbox_proj;
    int levels = 0;
    while (256 << levels < std::max(box.width(), box.height())) ++levels;
    return levels;
  }

  // The centre of projector n's box in composite coordinates.
  Vector2i centre_of(int n) {
    BBox2i const box = grid().get_image_projector(n).get_bbox();
    return Vector2i((box.min().x() + box.max().x()) / 2, (box.min().y() + box.max().y()) / 2) -
           m_stitcher.m_composite_bbox_proj.min();
  }

  fs::path m_dir;
  std::string m_tiles;
  Vector2i m_p1;
  VelmoraStitcher m_stitcher;
};

// Records every progress report.
struct RecordingProgress : vw::ProgressCallback {
  void report_progress(double p) const override {
    reports.push_back(p);
    vw::ProgressCallback::report_progress(p);
  }
  mutable std::vector<double> reports;
};

TEST_F(BlendPass1, BlendsThePicturesAlongSeamsAndWritesThePyramid) {
  make_grid(4, 2, 40, 30, Vector2i(200, 150), 200, Vector2i(1440, 720));
  write_projected_files();
  BBox2i const bounds = grid().get_output_bounds();
  RecordingProgress progress;
  LogCapture log;
  m_stitcher.blend_pass1(m_p1, progress, false, 0.125f);

  EXPECT_EQ(m_stitcher.m_composite_bbox_proj, bounds);
  int const levels = finest_level();
  ASSERT_EQ(levels, 2) << bounds;
  std::string const text = log.text();
  EXPECT_NE(text.find("Starting blend_pass1, draft=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Blend using image file " + m_stitcher.projected_filename(m_stitcher.m_image_layout.image(0))),
            std::string::npos);
  std::size_t const generating = text.find("generating quadtree levels 0-" + std::to_string(levels) + "\n");
  EXPECT_NE(generating, std::string::npos) << text;
  EXPECT_NE(text.find("done generating quadtree\n", generating), std::string::npos) << text;

  // One seam mask per projector; each owns the middle of its own picture.
  int const count = grid().num_image_projectors();
  std::set<std::string> mask_files;
  for (int n = 0; n < count; ++n) mask_files.insert("mask." + std::to_string(n) + ".png");
  EXPECT_EQ(files_below(m_stitcher.temporary_directory()), mask_files);
  std::vector<vw::ImageView<vw::uint8>> masks(count);
  for (int n = 0; n < count; ++n) {
    vw::read_image(masks[n], m_stitcher.mask_filename(n));
    BBox2i const box = grid().get_image_projector(n).get_bbox();
    ASSERT_EQ(Vector2i(masks[n].cols(), masks[n].rows()), Vector2i(box.width(), box.height()));
    EXPECT_EQ(masks[n](box.width() / 2, box.height() / 2), 255) << n;
  }
  // Where pictures overlap, exactly one of them owns the pixel.
  int overlaps = 0;
  for (int n = 0; n < count; ++n)
    for (int m = n + 1; m < count; ++m) {
      BBox2i overlap = grid().get_image_projector(n).get_bbox();
      overlap.crop(grid().get_image_projector(m).get_bbox());
      if (overlap.empty()) continue;
      ++overlaps;
      Vector2i const p = (overlap.min() + overlap.max()) / 2;
      int owners = 0;
      for (int k = 0; k < count; ++k) {
        BBox2i const box = grid().get_image_projector(k).get_bbox();
        if (box.contains(p)) owners += masks[k](p.x() - box.min().x(), p.y() - box.min().y()) / 255;
      }
      EXPECT_EQ(owners, 1) << n << " and " << m;
    }
  EXPECT_GE(overlaps, 10);

  // Every tile of levels 0..K that meets the composite, no other.
  std::set<std::string> expected;
  for (int level = 0; level <= levels; ++level) {
    int const span = 256 << (levels - level);
    for (int y = 0; y * span < bounds.height(); ++y)
      for (int x = 0; x * span < bounds.width(); ++x)
        expected.insert(TileIndex(x, y, level).path().substr(1) + ".jpg");
  }
  EXPECT_EQ(files_below(m_tiles), expected);

  // The middle of each picture shows its own colour at pass-1 resolution
  // and in the root; the root is black beyond the reduced composite.
  for (int n = 0; n < grid().num_image_projectors(); ++n) {
    Vector2i const c = centre_of(n);
    int const k = picture_index(grid().get_image_projector(n));
    expect_colour(tile_pixel(levels, c.x(), c.y()), colour(k), 6, "finest, picture " + std::to_string(k));
    expect_colour(tile_pixel(0, c.x() >> levels, c.y() >> levels), colour(k), 8, "root, picture " + std::to_string(k));
  }
  Rgb const beyond = tile_pixel(0, 255, 255);
  EXPECT_LE(beyond.r() + beyond.g() + beyond.b(), 6);

  // The note describes the final panorama, 4 times the pass-1 size.
  m_stitcher.finish_notes();
  std::string const notes = m_stitcher.get_notes();
  EXPECT_NE(notes.find("Panorama size: " + m_stitcher.get_size_info(4 * bounds) + "\nInput images: 8 (4 columns by 2 rows)\n"),
            std::string::npos)
      << notes;
  char fov[64];
  std::snprintf(fov, sizeof fov, "%.1f degrees wide", bounds.width() / 1440.0 * 360.0);
  EXPECT_NE(notes.find(fov), std::string::npos) << notes;

  ASSERT_FALSE(progress.reports.empty());
  EXPECT_DOUBLE_EQ(progress.reports.back(), 1.0);
  for (std::size_t i = 1; i < progress.reports.size(); ++i) EXPECT_LE(progress.reports[i - 1], progress.reports[i]);
}

// Drafting paints the pictures in projector order without seams: no masks,
// and where two pictures overlap the later one shows.
TEST_F(BlendPass1, DraftPaintsWithoutMasks) {
  make_grid(2, 1, 40, 30, Vector2i(200, 150), 200, Vector2i(1440, 720));
  write_projected_files();
  m_stitcher.blend_pass1(m_p1, vw::ProgressCallback::dummy_instance(), true, 0.125f);
  EXPECT_TRUE(fs::is_directory(m_stitcher.temporary_directory()));
  EXPECT_TRUE(files_below(m_stitcher.temporary_directory()).empty());
  EXPECT_TRUE(fs::exists(m_tiles + "/r.jpg"));

  BBox2i const first = grid().get_image_projector(0).get_bbox(), second = grid().get_image_projector(1).get_bbox();
  BBox2i overlap = first;
  overlap.crop(second);
  ASSERT_FALSE(overlap.empty());
  Vector2i const p = (overlap.min() + overlap.max()) / 2 - m_stitcher.m_composite_bbox_proj.min();
  int const later = picture_index(grid().get_image_projector(1));
  expect_colour(tile_pixel(finest_level(), p.x(), p.y()), colour(later), 6, "overlap");
}

// With a master the pyramid covers exactly the master's area: here a
// 1000 x 500 box around the pictures, so levels 0-2 and a root holding the
// composite reduced to 250 x 125.
TEST_F(BlendPass1, MasterAreaSetsTheComposite) {
  make_grid(4, 2, 40, 30, Vector2i(200, 150), 200, Vector2i(1440, 720));
  write_projected_files();
  BBox2i const own = grid().get_output_bounds();
  ASSERT_LT(own.width(), 1000);
  ASSERT_LT(own.height(), 500);
  auto master = std::make_shared<VelmoraStitcher>();
  Vector2i const corner = (own.min() + own.max()) / 2 - Vector2i(500, 250);
  master->m_composite_bbox_proj = BBox2i(corner.x(), corner.y(), 1000, 500);
  m_stitcher.m_masters.push_back(master);

  LogCapture log;
  m_stitcher.blend_pass1(m_p1, vw::ProgressCallback::dummy_instance(), false, 0.125f);
  EXPECT_EQ(m_stitcher.m_composite_bbox_proj, master->m_composite_bbox_proj);
  EXPECT_EQ(grid().get_output_bounds(), master->m_composite_bbox_proj) << "pass 2 scales the master's box";
  EXPECT_NE(log.text().find("generating quadtree levels 0-2\n"), std::string::npos) << log.text();
  EXPECT_EQ(files_below(m_tiles).size(), 1u + 2u + 8u);

  vw::ImageView<Rgb> root;
  vw::read_image(root, m_tiles + "/r.jpg");
  ASSERT_EQ(Vector2i(root.cols(), root.rows()), Vector2i(256, 256));
  // The pictures' middle, the empty margin of the master's area inside the
  // reduced composite, and the black beyond it.
  Vector2i const c = centre_of(0) / 4;
  expect_colour(root(c.x(), c.y()), colour(picture_index(grid().get_image_projector(0))), 8, "picture 0");
  for (Vector2i p : {Vector2i(1, 1), Vector2i(248, 123), Vector2i(253, 60), Vector2i(120, 128), Vector2i(250, 250)}) {
    Rgb const px = root(p.x(), p.y());
    EXPECT_LE(px.r() + px.g() + px.b(), 9) << p;
  }
}

// A composite that fits one tile gives the root tile alone.
TEST_F(BlendPass1, SmallCompositeIsTheRootTileAlone) {
  make_grid(1, 1, 40, 30, Vector2i(200, 150), 200, Vector2i(720, 360));
  write_projected_files();
  ASSERT_LE(std::max(grid().get_output_bounds().width(), grid().get_output_bounds().height()), 256);
  LogCapture log;
  m_stitcher.blend_pass1(m_p1, vw::ProgressCallback::dummy_instance(), false, 0.125f);
  EXPECT_NE(log.text().find("generating quadtree levels 0-0\n"), std::string::npos) << log.text();
  EXPECT_EQ(files_below(m_tiles), std::set<std::string>{"r.jpg"});
}

TEST_F(BlendPass1, EarlierStitchTilesAndMasksAreNotMixedWithTheNewOnes) {
  make_grid(1, 1, 40, 30, Vector2i(200, 150), 200, Vector2i(720, 360));
  write_projected_files();
  // An earlier, larger stitch into the same data directory.
  fs::create_directories(fs::path(m_tiles) / "r00");
  fs::create_directories(m_stitcher.temporary_directory());
  for (fs::path const& old : {fs::path(m_tiles) / "r0.jpg", fs::path(m_tiles) / "r00" / "r001.jpg",
                              fs::path(m_stitcher.mask_filename(7))})
    std::fclose(std::fopen(old.c_str(), "w"));
  m_stitcher.blend_pass1(m_p1, vw::ProgressCallback::dummy_instance(), false, 0.125f);
  EXPECT_EQ(files_below(m_tiles), std::set<std::string>{"r.jpg"});
  EXPECT_FALSE(fs::exists(m_stitcher.mask_filename(7)));
  EXPECT_TRUE(fs::exists(m_stitcher.mask_filename(0)));
}

// A full circle puts the first and last columns in twice: both copies are
// blended from the picture's one file, each with its own mask.
TEST_F(BlendPass1, WrappedColumnsAreInsertedFromTheSameFile) {
  make_grid(8, 1, 45, 30, Vector2i(100, 75), 100, Vector2i(720, 360));
  ASSERT_TRUE(grid().is_360_wrap());
  ASSERT_EQ(grid().num_image_projectors(), 10);
  write_projected_files();
  EXPECT_EQ(files_below(m_stitcher.projected_directory()).size(), 8u);
  LogCapture log;
  m_stitcher.blend_pass1(m_p1, vw::ProgressCallback::dummy_instance(), false, 0.125f);
  EXPECT_EQ(files_below(m_stitcher.temporary_directory()).size(), 10u);
  std::string const text = log.text();
  std::string const first_file = m_stitcher.projected_filename(grid().get_image_projector(0).get_source_image());
  int uses = 0;
  for (std::size_t at = text.find("Blend using image file " + first_file + " at"); at != std::string::npos;
       at = text.find("Blend using image file " + first_file + " at", at + 1))
    ++uses;
  EXPECT_EQ(uses, 2);
}

// Failures before any tile is written leave "tiles" absent.
TEST_F(BlendPass1, RefusalsWriteNoTiles) {
  struct AbortRequested : vw::ProgressCallback {
    AbortRequested() { request_abort(); }
  };
  enum What { NoGrid, MissingFile, UnstitchedMaster, Abort };
  for (What what : {NoGrid, MissingFile, UnstitchedMaster, Abort}) {
    SCOPED_TRACE(int(what));
    fs::remove_all(m_stitcher.data_directory());
    m_stitcher.m_masters.clear();
    m_stitcher.m_image_layout.m_images.clear();
    m_stitcher.m_pass1_projector.reset();
    if (what != NoGrid) make_grid(2, 1, 40, 30, Vector2i(200, 150), 200, Vector2i(1440, 720));
    if (what != MissingFile && what != NoGrid) write_projected_files();
    if (what == UnstitchedMaster) m_stitcher.m_masters.push_back(std::make_shared<VelmoraStitcher>());
    AbortRequested abort;
    vw::ProgressCallback const& progress = what == Abort ? abort : vw::ProgressCallback::dummy_instance();
    switch (what) {
      case NoGrid:
      case UnstitchedMaster:
        EXPECT_THROW(m_stitcher.blend_pass1(Vector2i(1440, 720), progress, false, 0.125f), std::runtime_error);
        EXPECT_FALSE(fs::exists(m_stitcher.temporary_directory()));
        break;
      case MissingFile:
        EXPECT_THROW(m_stitcher.blend_pass1(m_p1, progress, false, 0.125f), vw::Exception);
        break;
      case Abort:
        EXPECT_THROW(m_stitcher.blend_pass1(m_p1, progress, false, 0.125f), vw::Aborted);
        break;
    }
    EXPECT_FALSE(fs::exists(m_tiles));
  }
}

// --- The subtree writer of pass 2 -------------------------------------------------

// A square of the tile's area: a smooth ramp, so JPEG keeps it within a few levels.
vw::ImageView<PixelRGBA8> ramp(int side) {
  vw::ImageView<PixelRGBA8> image(side, side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      image(x, y) = PixelRGBA8(vw::uint8(x * 255 / side), vw::uint8(y * 255 / side), 128, 255);
  return image;
}

TEST_F(BlendPass1, SubtreeOfTile122) {
  TileIndex const tile(1, 2, 2);  // quadrant digits "21"
  for (int side : {512, 1024}) {
    SCOPED_TRACE(side);
    fs::remove_all(m_tiles);
    m_stitcher.generate_quadtree_at_level(ramp(side), tile);
    std::set<std::string> expected = {"r21.jpg", "r21/r210.jpg", "r21/r211.jpg", "r21/r212.jpg", "r21/r213.jpg"};
    if (side == 1024)
      for (char a : std::string("0123"))
        for (char b : std::string("0123")) expected.insert(std::string("r21/r21") + a + b + ".jpg");
    EXPECT_EQ(files_below(m_tiles), expected);

    // The tile holds the image reduced to 256 x 256; the finest level holds
    // it at full resolution, e.g. child 3 its bottom-right quarter.
    vw::ImageView<Rgb> top, finest;
    vw::read_image(top, m_tiles + "/r21.jpg");
    ASSERT_EQ(top.cols(), 256);
    int const f = side / 256;
    EXPECT_NEAR(top(100, 200).r(), (f * 100 + (f - 1) / 2.0) * 255 / side, 4);
    EXPECT_NEAR(top(100, 200).g(), (f * 200 + (f - 1) / 2.0) * 255 / side, 4);
    TileIndex const last(tile.x * f + f - 1, tile.y * f + f - 1, tile.level + (side == 512 ? 1 : 2));
    vw::read_image(finest, m_tiles + last.path() + ".jpg");
    EXPECT_NEAR(finest(10, 20).r(), (side - 256 + 10) * 255 / side, 4);
    EXPECT_NEAR(finest(10, 20).g(), (side - 256 + 20) * 255 / side, 4);
  }
}

TEST_F(BlendPass1, SubtreeImageMustBeATileSquareTimesAPowerOfTwo) {
  for (Vector2i size : {Vector2i(300, 300), Vector2i(512, 256), Vector2i(768, 768), Vector2i(128, 128)}) {
    vw::ImageView<PixelRGBA8> image(size.x(), size.y());
    EXPECT_THROW(m_stitcher.generate_quadtree_at_level(image, TileIndex(0, 0, 1)), std::invalid_argument) << size;
  }
  EXPECT_FALSE(fs::exists(m_tiles));
  m_stitcher.generate_quadtree_at_level(vw::ImageView<PixelRGBA8>(256, 256), TileIndex(1, 0, 1));
  EXPECT_EQ(files_below(m_tiles), std::set<std::string>{"r1.jpg"});
}

}  // namespace
