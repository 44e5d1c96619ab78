// Tests of the alignment's debug scenes and auxiliary analyses: picture
// outlines, the vertical adjacency score, guessing the grid from matches and
// the relative-orientation lookup.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <vw/Core/ProgressCallback.h>

#include "libupload/Utils.h"
#include "tests/common/support/LogCapture.h"
#include "tests/velmora-common/support/RecordingProgress.h"
#include "velmora-common/MatchedPoint.h"
#include "velmora-common/SceneGraph.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

using velmora_test::RecordingProgress;

using ImagePtr = VelmoraStitcher::ImagePtr;

// Builds a picture without opening any file: its camera has the given pixel size, the centre pixel
// in the middle, a focal length of 1000 pixels and the identity rotation.
ImagePtr picture(std::string const& name, int width = 800, int height = 600) {
  auto image = std::make_shared<VelmoraStitcherImage>(name);
  image->m_camera_model.pixel_size = vw::Vector2i(width, height);
  image->m_camera_model.center_pixel = vw::Vector2(width / 2.0, height / 2.0);
  image->m_camera_model.fl_in_pixels = 1000;
  image->m_camera_model.rotation = vw::Matrix3x3::Identity();
  return image;
}

// n matches, the first `shifted` of them with point2 moved by (dx, dy) more
// than the rest, which are moved by (0, dy) only: point1 - point2 = shift.
ImageMatchSet::MatchList matches(int n, double dy, int shifted = 0, double dx = 0) {
  // Each match i has point1 at (100 + i, 500). For n = 2, dy = 400, shifted = 1, dx = 150 the
  // pairs are (100,500)->(-50,100) and (101,500)->(101,100).
  ImageMatchSet::MatchList list;
  for (int i = 0; i < n; ++i) {
    MatchedPoint m;
    m.point1 = vw::Vector2(100 + i, 500);
    m.point2 = m.point1 - vw::Vector2(i < shifted ? dx : 0, dy);
    list.push_back(m);
  }
  return list;
}

// at() throws std::out_of_range past the end of the list; a non-segment element is reported as a
// test failure naming its index.
scenegraph::Segment const& segment(scenegraph::Elements const& elements, std::size_t i) {
  auto const* s = dynamic_cast<scenegraph::Segment const*>(elements.at(i).get());
  EXPECT_NE(s, nullptr) << "element " << i;
  return *s;
}

// Compares each component within 1e-12, tight enough to catch any corner ray swapped for another.
void expect_near(vw::Vector3 const& a, vw::Vector3 const& b) {
  EXPECT_NEAR(a.x(), b.x(), 1e-12);
  EXPECT_NEAR(a.y(), b.y(), 1e-12);
  EXPECT_NEAR(a.z(), b.z(), 1e-12);
}

// All four channels must match exactly; the colours compared are set from exact constants.
bool same_color(scenegraph::Color const& a, scenegraph::Color const& b) {
  return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

}  // namespace

// Each picture adds five elements, four edge segments and then a label, so two pictures give ten.
TEST(AlignDebugTest, OutlineEdgesRunThroughTheCornerRaysAndTheLabelSitsAtTheirMean) {
  ImageLayout layout;
  layout.m_major_size = 1;
  layout.m_images = {picture("a.jpg", 800, 600), picture("b.jpg", 400, 300)};
  layout.update_layout();
  // The second camera looks a quarter turn to the side.
  vw::Matrix3x3 turn;
  turn(0, 2) = 1;
  turn(1, 1) = 1;
  turn(2, 0) = -1;
  layout.image(1)->m_camera_model.rotation = turn;

  scenegraph::Color const c1{0, 1, 1, 1}, c2{1, 0, 1, 1};
  scenegraph::Elements elements;
  VelmoraStitcher::draw_outlines(layout, c1, c2, elements);
  ASSERT_EQ(elements.size(), 10u);
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    ImagePtr const image = layout.image(p);
    RotatedSimpleCameraModel const& camera = image->m_camera_model;
    double const w = camera.pixel_size.x(), h = camera.pixel_size.y();
    // The corners in pixel coordinates, clockwise from the top left, turned into rays by the
    // picture's own camera.
    vw::Vector3 const k0 = camera.pixel_to_vector(vw::Vector2(0, 0)), k1 = camera.pixel_to_vector(vw::Vector2(w, 0)),
                      k2 = camera.pixel_to_vector(vw::Vector2(w, h)), k3 = camera.pixel_to_vector(vw::Vector2(0, h));
    // Picture p's elements start at 5 * p: the first picture's at 0, the second's at 5.
    std::size_t const base = std::size_t(p) * 5;
    // Top, right, bottom, left; top and left in the first colour.
    struct Edge {
      vw::Vector3 from, to;
      scenegraph::Color color;
    };
    // Each edge runs backwards through the corners, ending where the previous edge began: top from
    // k1 to k0, right from k2 to k1, and so on.
    Edge const edges[] = {{k1, k0, c1}, {k2, k1, c2}, {k3, k2, c2}, {k0, k3, c1}};
    for (std::size_t e = 0; e < 4; ++e) {
      scenegraph::Segment const& s = segment(elements, base + e);
      expect_near(s.p1, edges[e].from);
      expect_near(s.p2, edges[e].to);
      EXPECT_TRUE(same_color(s.color, edges[e].color)) << "edge " << e;
    }
    auto const* label = dynamic_cast<scenegraph::Text const*>(elements[base + 4].get());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text, image->shortinfo());
    // The label sits at the plain mean of the four corner rays, reads along the top edge, and has
    // its up direction from the bottom-left corner to the top-left one.
    expect_near(label->position, (k0 + k1 + k2 + k3) / 4.0);
    expect_near(label->direction, vw::math::normalize(vw::Vector3(k1 - k0)));
    expect_near(label->up, vw::math::normalize(vw::Vector3(k0 - k3)));
    EXPECT_FLOAT_EQ(label->size, 0.05f);
    EXPECT_TRUE(same_color(label->color, c1));
    EXPECT_EQ(label->horizontal, 1);
    EXPECT_EQ(label->vertical, 1);
  }
  // With a major size of 1 the second picture goes to column 1, which its label names.
  EXPECT_EQ(static_cast<scenegraph::Text const*>(elements[4].get())->text, "X0Y0");
  EXPECT_EQ(static_cast<scenegraph::Text const*>(elements[9].get())->text, "X1Y0");
}

TEST(AlignDebugTest, VerticalMatchScore) {
  struct Case {
    int n;
    double dy;
    int shifted;  // matches with a horizontal shift of 150 pixels
    double expected;
  };
  Case const cases[] = {
      {24, 400, 0, -0.1},   // 24 matches are too few, whatever they say
      {25, 400, 0, 1.0},    // straight below
      {25, 300, 0, -0.1},   // not enough vertical shift
      {25, 400, 12, 1.0},   // more good than bad
      {25, 400, 13, -0.1},  // more bad than good
      {0, 0, 0, -0.1},      // an empty stored list
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " matches, dy " << c.dy << ", " << c.shifted << " shifted");
    VelmoraStitcher stitcher;
    ImagePtr const a = picture("a.jpg"), b = picture("b.jpg");
    // The first `shifted` matches also move 150 pixels sideways, which counts against the pair
    // being one above the other.
    stitcher.m_match_set->add_matches(a, b, matches(c.n, c.dy, c.shifted, 150));
    // Compared exactly: the score is either 1.0 or -0.1, never anything in between.
    EXPECT_EQ(stitcher.vertical_match_score(a, b), c.expected);
  }
}

TEST(AlignDebugTest, DiscoverGridFindsTheColumnsFromConsecutivePictures) {
  LogCapture log;
  VelmoraStitcher stitcher;
  ImageLayout& layout = stitcher.m_image_layout;
  layout.m_major_size = 6;  // a single column, as the user left it
  layout.m_row_first = true;
  for (int i = 0; i < 6; ++i) layout.m_images.push_back(picture(velmora::string_printf("p%d.jpg", i)));
  layout.update_layout();
  // Shot as 2 columns of 3: consecutive pictures lie one below the other
  // except across the column break (2 -> 3), which is a sideways step.
  auto const& p = layout.m_images;
  // Pairs inside a column step 400 pixels down. Pair 2 -> 3 instead moves 500 sideways and 800 up,
  // as a jump back to the top of the next column would.
  for (int i : {0, 1, 3, 4}) stitcher.m_match_set->add_matches(p[i], p[i + 1], matches(40, 400));
  stitcher.m_match_set->add_matches(p[2], p[3], matches(40, -800, 40, 500));
  // The row neighbours of the grid it should find.
  for (int i : {0, 1, 2}) stitcher.m_match_set->add_matches(p[i], p[i + 3], matches(40, 0, 40, 500));

  RecordingProgress progress;
  stitcher.discover_grid(progress);
  // Two columns of three rows, so picture i lands at column i / 3, row i % 3; picture 4, for
  // example, lands at (1, 1).
  EXPECT_EQ(layout.m_size, vw::Vector2i(2, 3));
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(p[i]->m_gridloc_valid);
    EXPECT_EQ(p[i]->m_gridloc, vw::Vector2i(i / 3, i % 3)) << i;
  }
  // Progress must run from 0 to 1 and never go back.
  ASSERT_FALSE(progress.values.empty());
  EXPECT_EQ(progress.values.front(), 0.0);
  EXPECT_EQ(progress.values.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.values.begin(), progress.values.end()));

  std::string const text = log.text();
  EXPECT_NE(text.find("Checking 1 x 6 panorama\n"), std::string::npos) << text;
  // The 2 x 3 layout is chosen because it scores 4.1, just ahead of the 3.9 of the single column
  // the user left.
  EXPECT_NE(text.find("2x3 has score 4.1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1x6 has score 3.9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("I think that the panorama is 2x3\n"), std::string::npos) << text;
  // The layout is logged row by row, each row listing its pictures with their new grid names.
  EXPECT_NE(text.find("p0.jpg X0Y0 p3.jpg X1Y0\np1.jpg X0Y1 p4.jpg X1Y1\n"), std::string::npos) << text;
}

TEST(AlignDebugTest, DiscoverGridOfOnePictureAndOfNone) {
  VelmoraStitcher stitcher;
  RecordingProgress progress;
  // With no pictures there is nothing to arrange, so a runtime_error is thrown.
  EXPECT_THROW(stitcher.discover_grid(progress), std::runtime_error);

  stitcher.m_image_layout.m_images.push_back(picture("only.jpg"));
  // One picture needs no matches: it becomes a 1 x 1 grid at (0, 0).
  stitcher.discover_grid(progress);
  EXPECT_EQ(stitcher.m_image_layout.m_size, vw::Vector2i(1, 1));
  EXPECT_EQ(stitcher.m_image_layout.image(0)->m_gridloc, vw::Vector2i(0, 0));
}

TEST(AlignDebugTest, DiscoverGridStopsOnCancel) {
  VelmoraStitcher stitcher;
  for (int i = 0; i < 3; ++i) stitcher.m_image_layout.m_images.push_back(picture("p.jpg"));
  auto const& p = stitcher.m_image_layout.m_images;
  stitcher.m_match_set->add_matches(p[0], p[1], matches(30, 400));
  stitcher.m_match_set->add_matches(p[1], p[2], matches(30, 400));
  RecordingProgress progress;
  // The abort is requested before the call, so discover_grid must throw vw::Aborted instead of
  // returning a grid.
  progress.request_abort();
  EXPECT_THROW(stitcher.discover_grid(progress), vw::Aborted);
}

TEST(AlignDebugTest, RelativeOrientationFromEitherKey) {
  VelmoraStitcher stitcher;
  ImagePtr const a = picture("a.jpg"), b = picture("b.jpg"), c = picture("c.jpg");
  // A cyclic permutation, whose transpose differs from it, so the direct and the reversed lookup
  // give distinguishable results.
  vw::Matrix3x3 r;
  r(0, 1) = 1;
  r(1, 2) = 1;
  r(2, 0) = 1;
  // Only the (a, b) key is stored; the (b, a) lookup below must find it in reverse.
  stitcher.m_pair_rotations[{a, b}] = r;

  // Seven times the identity acts as a marker, showing whether a lookup wrote to m.
  vw::Matrix3x3 m = vw::Matrix3x3::Identity() * 7;
  ASSERT_TRUE(stitcher.find_fm_relative_orientation(a, b, m));
  EXPECT_EQ(m, r);
  ASSERT_TRUE(stitcher.find_fm_relative_orientation(b, a, m));
  // Asking with the keys swapped gives the inverse rotation, which for a rotation is its
  // transpose.
  EXPECT_EQ(m, vw::Matrix3x3(r.transpose()));
  m = vw::Matrix3x3::Identity() * 7;
  EXPECT_FALSE(stitcher.find_fm_relative_orientation(a, c, m));
  // A pair with no stored rotation returns false and leaves m as it was.
  EXPECT_EQ(m, vw::Matrix3x3(vw::Matrix3x3::Identity() * 7));
}
