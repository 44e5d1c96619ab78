// Tests of the debug scene writer: scenes written as ".ive" and read back with
// osgDB hold the segments, their colours and the labels.
#include "velmora-common/SceneGraph.h"

#include <gtest/gtest.h>

#include <osg/Geometry>
#include <osgDB/ReadFile>
#include <osgText/Text>

#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"

namespace {

using V3 = vw::math::Vector<double, 3>;
using scenegraph::Color;

// The two segments and the label stay fixed, and only the label's placement varies, so the
// alignment test can reuse this. The defaults (right, top) should give RIGHT_TOP.
scenegraph::Elements two_segments_and_a_label(int horizontal = scenegraph::Text::right,
                                              int vertical = scenegraph::Text::top) {
  return {std::make_shared<scenegraph::Segment>(V3(0, 0, 0), V3(1, 0, 0), Color{1, 0, 0, 1}),
          std::make_shared<scenegraph::Segment>(V3(0, 1, 2), V3(0.5, 0.25, -3), Color{0, 0.5f, 1, 0.75f}),
          std::make_shared<scenegraph::Text>(V3(1, 2, 3), V3(1, 0, 0), V3(0, 1, 0), 0.2f, "X1Y2 -> X2Y2",
                                             Color{0, 1, 0, 1}, horizontal, vertical)};
}

// Segments are expected as drawable 0 and the label as drawable 1. ASSERT macros only compile in
// functions returning void, so the check here is an EXPECT.
const osg::Geometry& lines_of(const osg::Geode& geode) {
  const osg::Geometry* geometry = geode.getDrawable(0)->asGeometry();
  EXPECT_NE(geometry, nullptr);
  return *geometry;
}

}  // namespace

TEST(SceneGraphTest, IveSceneReadsBackWithSegmentsColoursAndLabel) {
  velmora_test::TempDir dir;
  // TempDir's operator/ gives a path string inside the temporary folder.
  const std::string file = dir / "matches.ive";
  ASSERT_TRUE(scenegraph::elements_to_file(two_segments_and_a_label(), file));

  osg::ref_ptr<osg::Node> node = osgDB::readRefNodeFile(file);
  ASSERT_TRUE(node);
  const osg::Geode* geode = node->asGeode();
  ASSERT_NE(geode, nullptr);
  // One geometry holds all the segments, and the label is a separate text drawable.
  ASSERT_EQ(geode->getNumDrawables(), 2u);

  const osg::Geometry& geometry = lines_of(*geode);
  const auto* vertices = dynamic_cast<const osg::Vec3Array*>(geometry.getVertexArray());
  const auto* colors = dynamic_cast<const osg::Vec4Array*>(geometry.getColorArray());
  ASSERT_TRUE(vertices && colors);
  // Each segment adds its two endpoints in order, so two segments give four vertices.
  const std::vector<osg::Vec3f> expected_vertices{{0, 0, 0}, {1, 0, 0}, {0, 1, 2}, {0.5f, 0.25f, -3}};
  // A segment's colour is repeated for both of its endpoints, which is why the binding is per
  // vertex.
  const std::vector<osg::Vec4f> expected_colors{{1, 0, 0, 1}, {1, 0, 0, 1}, {0, 0.5f, 1, 0.75f}, {0, 0.5f, 1, 0.75f}};
  EXPECT_EQ(std::vector<osg::Vec3f>(vertices->begin(), vertices->end()), expected_vertices);
  EXPECT_EQ(std::vector<osg::Vec4f>(colors->begin(), colors->end()), expected_colors);
  EXPECT_EQ(geometry.getColorArray()->getBinding(), osg::Array::BIND_PER_VERTEX);
  ASSERT_EQ(geometry.getNumPrimitiveSets(), 1u);
  const osg::PrimitiveSet* lines = geometry.getPrimitiveSet(0);
  EXPECT_EQ(lines->getMode(), GLenum(GL_LINES));
  ASSERT_EQ(lines->getNumIndices(), 4u);
  // Segment k uses vertices 2k and 2k + 1, so the line indices are simply 0 to 3.
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(lines->index(i), i);
  const osg::StateSet* state = geometry.getStateSet();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->getMode(GL_LIGHTING), osg::StateAttribute::OFF);

  const auto* label = dynamic_cast<const osgText::Text*>(geode->getDrawable(1));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->getText().createUTF8EncodedString(), "X1Y2 -> X2Y2");
  EXPECT_EQ(label->getAlignment(), osgText::Text::RIGHT_TOP);
  EXPECT_EQ(label->getPosition(), osg::Vec3f(1, 2, 3));
  EXPECT_EQ(label->getColor(), osg::Vec4f(0, 1, 0, 1));
  EXPECT_FLOAT_EQ(label->getCharacterHeight(), 0.2f);
}

TEST(SceneGraphTest, LabelAlignmentFollowsPlacement) {
  using T = scenegraph::Text;
  struct Case {
    int horizontal, vertical;
    osgText::Text::AlignmentType expected;
  };
  // Each entry maps a horizontal and vertical placement to an osgText alignment. The last row uses
  // vertical 7, which is not a placement, and expects CENTER_CENTER even though horizontal is
  // right.
  const Case cases[] = {
      {T::right, T::top, osgText::Text::RIGHT_TOP},      {T::left, T::v_center, osgText::Text::LEFT_CENTER},
      {T::h_center, T::v_center, osgText::Text::CENTER_CENTER}, {T::left, T::bottom, osgText::Text::LEFT_BOTTOM},
      {T::h_center, T::top, osgText::Text::CENTER_TOP},  {T::right, 7, osgText::Text::CENTER_CENTER},
  };
  for (const Case& c : cases) {
    // elements_to_node builds the node in memory, without writing a file.
    const auto geode = scenegraph::elements_to_node(two_segments_and_a_label(c.horizontal, c.vertical));
    const auto* label = dynamic_cast<const osgText::Text*>(geode->getDrawable(1));
    ASSERT_NE(label, nullptr);
    // The pair is printed so that a failure names its case.
    EXPECT_EQ(label->getAlignment(), c.expected) << c.horizontal << "," << c.vertical;
  }
}

TEST(SceneGraphTest, CountsAreLoggedAndEmptyListsGiveAnEmptyGeometry) {
  LogCapture log;
  // A plain Element counts in the total but is neither a segment nor a text. So only the lines
  // drawable is built, and the log reads 2 elements, 1 segment, 0 texts.
  const auto lines_only = scenegraph::elements_to_node(
      {std::make_shared<scenegraph::Segment>(V3(0, 0, 0), V3(1, 1, 1), Color{}),
       std::make_shared<scenegraph::Element>()});
  EXPECT_EQ(lines_only->getNumDrawables(), 1u);
  EXPECT_NE(log.text().find("elements_to_file:  2 elements\n  segments: 1\n  texts: 0\n"), std::string::npos);

  // An empty list still gives one geometry drawable, with zero vertices.
  const auto empty = scenegraph::elements_to_node({});
  ASSERT_EQ(empty->getNumDrawables(), 1u);
  EXPECT_EQ(lines_of(*empty).getVertexArray()->getNumElements(), 0u);
}

TEST(SceneGraphTest, EachFontIsReadOnce) {
  LogCapture log;
  // Whatever the first read gave (no font, or OSG's fallback) is kept.
  osgText::Font* first = scenegraph::get_font("/nonexistent/font.ttf");
  // get_font caches by path, so a second call gives the same pointer without reading again.
  EXPECT_EQ(scenegraph::get_font("/nonexistent/font.ttf"), first);
  scenegraph::get_default_font();
  scenegraph::get_default_font();
  const std::string text = log.text();
  auto count = [&](const std::string& line) {
    int n = 0;
    // The search restarts one character after each match; each line ends in a newline, so matches
    // cannot overlap.
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Reading font /nonexistent/font.ttf\n"), 1);
  // The default font may already have been read by another test of this program.
  EXPECT_LE(count(std::string("Reading font ") + scenegraph::default_font_file + "\n"), 1);
}

TEST(SceneGraphTest, UnwritableFileIsReportedNotIgnored) {
  LogCapture log;
  // The write must fail and be logged when the folder does not exist.
  EXPECT_FALSE(scenegraph::elements_to_file(two_segments_and_a_label(), "/nonexistent/folder/matches.ive"));
  EXPECT_NE(log.text().find("Could not write the debug scene file /nonexistent/folder/matches.ive\n"),
            std::string::npos);
}

TEST(SceneGraphTest, ArrowBecomesShaftAndHead) {
  std::vector<std::pair<V3, V3>> segments;
  scenegraph::arrow_to_segments({V3(0, 0, 0), V3(10, 0, 0)}, segments);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].second, V3(10, 0, 0));
  // For a shaft of length 10 each head end lies 2 back from the tip and 1 to the side. The head
  // ends sum to (16, 0, 0), so they are symmetric about the shaft.
  EXPECT_TRUE(segments[1].second.isApprox(V3(8, -1, 0)) || segments[1].second.isApprox(V3(8, 1, 0)));
  EXPECT_TRUE((segments[1].second + segments[2].second).isApprox(V3(16, 0, 0)));
  // Along z the side comes from the y axis instead.
  segments.clear();
  scenegraph::arrow_to_segments({V3(0, 0, 0), V3(0, 0, 5)}, segments);
  // For length 5 the side offset is 0.5, again a tenth of the length, now along x.
  EXPECT_NEAR(std::abs(segments[1].second[0]), 0.5, 1e-12);
}
