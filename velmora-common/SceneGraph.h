// Debug scenes of matching: coloured 3-D line segments and text labels
// written as one OpenSceneGraph scene file (".ive", ".osgt", ... chosen by the
// file name's extension), which any OpenSceneGraph viewer opens. The
// alignment writes its picture outlines and match vectors this way.
//
// Runs on the stitch thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <osg/Geode>
#include <osg/ref_ptr>
#include <osgText/Font>

#include <vw/Math/Vector.h>

namespace scenegraph {

// Red, green, blue, alpha, each 0 to 1.
struct Color {
  float r = 1, g = 1, b = 1, a = 1;
};

class Element {
public:
  virtual ~Element();
};

class Segment : public Element {
public:
  Segment(const vw::math::Vector<double, 3>& p1, const vw::math::Vector<double, 3>& p2, const Color& color)
      : p1(p1), p2(p2), color(color) {}
  vw::math::Vector<double, 3> p1, p2;
  Color color;
};

class Text : public Element {
public:
  enum Horizontal { left = 0, h_center = 1, right = 2 };
  enum Vertical { v_center = 1, top = 3, bottom = 4 };

  Text(const vw::math::Vector<double, 3>& position, const vw::math::Vector<double, 3>& direction,
       const vw::math::Vector<double, 3>& up, float size, std::string text, const Color& color,
       int horizontal = left, int vertical = bottom)
      : position(position), direction(direction), up(up), size(size), text(std::move(text)), color(color),
        horizontal(horizontal), vertical(vertical) {}

  // Where the label sits, the direction it reads in and its upward direction
  // (a true rotation only when the two are perpendicular unit vectors).
  vw::math::Vector<double, 3> position, direction, up;
  float size;  // character height
  std::string text;
  Color color;
  int horizontal, vertical;
};

using Elements = std::vector<std::shared_ptr<Element>>;

// One geode: one geometry of GL_LINES with a colour per vertex (both ends of
// a segment take its colour) and one label per text, lighting off. Elements of
// other types are ignored.
osg::ref_ptr<osg::Geode> elements_to_node(const Elements& elements);
// Writes elements_to_node(elements) to file. A failed write is logged with the
// file name and returns false; the debug scene is not worth ending a stitch.
bool elements_to_file(const Elements& elements, const std::string& file);

// The font read from that file, read on first use and kept for the life of
// the process; null (labels without a font) when it could not be read, which
// is not tried again.
osgText::Font* get_font(const std::string& name);
// DejaVu Sans, which Debian ships (fonts-dejavu-core); null without it.
osgText::Font* get_default_font();
extern const char* const default_font_file;

// Appends an arrow as three segments: the shaft and two head strokes from the
// end back by 0.2 of its length and aside by 0.1.
void arrow_to_segments(const std::pair<vw::math::Vector<double, 3>, vw::math::Vector<double, 3>>& arrow,
                       std::vector<std::pair<vw::math::Vector<double, 3>, vw::math::Vector<double, 3>>>& segments);

}  // namespace scenegraph
