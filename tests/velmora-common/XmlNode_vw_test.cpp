// Tests of the conversions of the image library's vectors, matrices, boxes
// and quaternions.
#include <gtest/gtest.h>

#include "velmora-common/XmlNode.h"

namespace {

// Reads XML from a literal string, so each test can build its input inline.
XmlNode parse(const std::string& text) { return XmlNode::from_string(text); }

// Returns the message of the std::runtime_error that read throws, or "(read)" when read returns
// normally, so an EXPECT_EQ on the message also fails visibly when nothing was thrown; other
// exception types pass through.
std::string error_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(read)";
}

}  // namespace

TEST(XmlVw, IntegerBoxHasTheExactTextAndRoundTrips) {
  vw::BBox2i box(vw::Vector2i(0, 0), vw::Vector2i(640, 480));
  const std::string text = to_xml(box).to_string();
  // Each nesting level adds one space of indent, every element sits on its own line with a
  // trailing newline, and a box is written as its min and max corner vectors.
  EXPECT_EQ(text,
            "<bbox>\n <min>\n  <vector>\n   <elt>0</elt>\n   <elt>0</elt>\n  </vector>\n </min>\n"
            " <max>\n  <vector>\n   <elt>640</elt>\n   <elt>480</elt>\n  </vector>\n </max>\n"
            "</bbox>\n");
  vw::BBox2i back;
  from_xml(back, parse(text));
  EXPECT_EQ(back.min(), box.min());
  EXPECT_EQ(back.max(), box.max());
}

TEST(XmlVw, VectorsMatricesAndQuaternionsRoundTripExactly) {
  // Neither 0.1 nor 1/3 is exact in binary, and -1e-300 is tiny, so exact equality after the round
  // trip holds only if enough digits are written.
  vw::Vector2 point(0.1, -1e-300);
  vw::Vector<double> curve(2);
  curve[0] = 1.0 / 3.0;
  curve[1] = -2.5;
  vw::Matrix3x3 rotation;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rotation(r, c) = r * 3 + c + 0.1;
  }
  vw::math::Quaternion<double> q(0.5, -0.5, 0.25, 1.0 / 7.0);

  XmlNode root("R");
  root.add_child("point", point);
  root.add_child("curve", curve);
  root.add_child("rotation", rotation);
  root.add_child("q", q);
  // The test expects max (4, 6), so the last two arguments are sizes added to the min corner: 1 +
  // 3 = 4, 2 + 4 = 6.
  root.add_child("boxes", std::vector<vw::BBox2i>{vw::BBox2i(1, 2, 3, 4)});
  XmlNode back = parse(root.to_string());

  vw::Vector2 point_back;
  vw::Vector<double> curve_back(2);
  vw::Matrix3x3 rotation_back;
  vw::math::Quaternion<double> q_back;
  std::vector<vw::BBox2i> boxes;
  back.get_child("point", point_back);
  back.get_child("curve", curve_back);
  back.get_child("rotation", rotation_back);
  back.get_child("q", q_back);
  back.get_child("boxes", boxes);
  EXPECT_EQ(point_back, point);
  EXPECT_EQ(curve_back, curve);
  EXPECT_EQ(rotation_back, rotation);
  EXPECT_EQ(q_back, q);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].max(), vw::Vector2i(4, 6));

  // rotation(0, 0) is 0 * 3 + 0 + 0.1; it is written with 17 significant digits as
  // 0.10000000000000001, which is why the values round-trip.
  const std::string matrix_text = to_xml(rotation).to_string();
  EXPECT_TRUE(matrix_text.starts_with(
      "<matrix>\n <row>\n  <vector>\n   <elt>0.10000000000000001</elt>\n"))
      << matrix_text;
  EXPECT_TRUE(to_xml(q).to_string().starts_with("<quaternion>\n <elt>0.5</elt>\n <elt>-0.5</elt>"));
}

TEST(XmlVw, VectorsReadOnlyEltChildrenAndRequireTheirSize) {
  // Starts at (7, 7) to show that both elements are overwritten; the <note> child between them is
  // skipped.
  vw::Vector2 point(7, 7);
  from_xml(point, parse("<vector><elt>1</elt><note>x</note><elt>2</elt></vector>"));
  EXPECT_EQ(point, vw::Vector2(1, 2));

  EXPECT_EQ(error_of([&] {
              from_xml(point, parse("<vector><elt>1</elt><elt>2</elt><elt>3</elt></vector>"));
            }),
            "Looking for 2 elements but found 3 in <vector>\n <elt>1</elt>\n <elt>2</elt>\n"
            " <elt>3</elt>\n</vector>\n");
  // Still (1, 2) after the failed read: the count is checked before any element is written.
  EXPECT_EQ(point, vw::Vector2(1, 2));
  vw::Vector<double> sized(3);
  EXPECT_THROW(from_xml(sized, parse("<vector><elt>1</elt><elt>2</elt></vector>")),
               std::runtime_error);
  // A dynamic vector keeps its size and is not resized to the element count found.
  EXPECT_EQ(sized.size(), 3u);
  // A root element of the wrong kind is refused too.
  EXPECT_THROW(from_xml(point, parse("<matrix></matrix>")), std::runtime_error);
}

TEST(XmlVw, MalformedMatricesAreRefusedBeforeAnythingIsRead) {
  vw::Matrix3x3 m;
  m(0, 0) = 42;
  const std::string row = "<row><vector><elt>1</elt><elt>2</elt><elt>3</elt></vector></row>";
  // The message quotes the whole matrix as XmlNode::to_string prints it.
  EXPECT_EQ(error_of([&] { from_xml(m, parse("<matrix>" + row + row + "</matrix>")); }),
            "Looking for 3 rows but found 2 in " + parse("<matrix>" + row + row + "</matrix>").to_string());
  // A row holding text instead of a vector is refused, and the message quotes the row's text.
  EXPECT_EQ(error_of([&] { from_xml(m, parse("<matrix>" + row + row + "<row>1 2 3</row></matrix>")); }),
            "Looking for a row of 3 elements but found 1 2 3");
  EXPECT_THROW(from_xml(m, parse("<matrix>" + row + row +
                                 "<row><vector><elt>1</elt></vector></row></matrix>")),
               std::runtime_error);
  EXPECT_EQ(m(0, 0), 42);
  // The name of a row's element is not tested.
  const std::string other = "<row><list><elt>4</elt><elt>5</elt><elt>6</elt></list></row>";
  // The middle row uses <list>, and it is accepted: m(1, 2) = 6 is that row's third element, and
  // m(2, 0) = 1 comes from the third row.
  from_xml(m, parse("<matrix>" + row + other + row + "</matrix>"));
  EXPECT_EQ(m(1, 2), 6);
  EXPECT_EQ(m(2, 0), 1);
}
