// Debug scenes of matching written through OpenSceneGraph.
#include "velmora-common/SceneGraph.h"

#include <map>
#include <mutex>

#include <osg/Geometry>
#include <osg/Matrix>
#include <osg/StateSet>
#include <osgDB/WriteFile>
#include <osgText/Text>

#include <vw/Core/Log.h>

#include "libupload/Utils.h"

namespace scenegraph {

// get_default_font reads this path through get_font's cache.
const char* const default_font_file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

namespace {

// Guards the font cache, so lookups and first reads from several threads are serialised.
std::mutex fonts_mutex;
std::map<std::string, osg::ref_ptr<osgText::Font>>& fonts() {
  // The map is never deleted, so the fonts it holds stay referenced for the whole run.
  static auto* map = new std::map<std::string, osg::ref_ptr<osgText::Font>>;  // kept until exit
  return *map;
}

// Narrows to float, which is the precision the osg vertex and position types take.
osg::Vec3f to_vec3f(const vw::math::Vector<double, 3>& v) { return osg::Vec3f(float(v[0]), float(v[1]), float(v[2])); }

osg::Vec4f to_vec4f(const Color& c) { return osg::Vec4f(c.r, c.g, c.b, c.a); }

// Combinations not listed here, such as centre and centre or unknown values, fall through to
// CENTER_CENTER.
osgText::Text::AlignmentType alignment(int horizontal, int vertical) {
  using T = osgText::Text;
  switch (horizontal) {
    case Text::left:
      if (vertical == Text::v_center) return T::LEFT_CENTER;
      if (vertical == Text::top) return T::LEFT_TOP;
      if (vertical == Text::bottom) return T::LEFT_BOTTOM;
      break;
    case Text::h_center:
      if (vertical == Text::top) return T::CENTER_TOP;
      if (vertical == Text::bottom) return T::CENTER_BOTTOM;
      break;
    case Text::right:
      if (vertical == Text::v_center) return T::RIGHT_CENTER;
      if (vertical == Text::top) return T::RIGHT_TOP;
      if (vertical == Text::bottom) return T::RIGHT_BOTTOM;
      break;
  }
  return T::CENTER_CENTER;
}

osg::ref_ptr<osgText::Text> make_label(const Text& text, osg::StateSet* state) {
  osg::ref_ptr<osgText::Text> label = new osgText::Text;
  // The second argument is the width-to-height aspect ratio.
  label->setCharacterSize(text.size, 1.0f);
  label->setText(text.text, osgText::String::ENCODING_UTF8);
  // When the font cannot be read, the label keeps osgText's own default font.
  if (osgText::Font* font = get_default_font()) label->setFont(font);
  // Columns: reading direction, the up direction made perpendicular to it,
  // and their normal.
  const osg::Vec3d d(text.direction[0], text.direction[1], text.direction[2]);
  const osg::Vec3d u(text.up[0], text.up[1], text.up[2]);
  const osg::Vec3d n = d ^ u;
  const osg::Vec3d v = n ^ d;
  osg::Matrixd rotation(d.x(), d.y(), d.z(), 0, v.x(), v.y(), v.z(), 0, n.x(), n.y(), n.z(), 0, 0, 0, 0, 1);
  label->setRotation(rotation.getRotate());
  label->setAlignment(alignment(text.horizontal, text.vertical));
  label->setPosition(to_vec3f(text.position));
  label->setColor(to_vec4f(text.color));
  // The label shares the geometry's state set, so it is drawn with lighting off as well.
  label->setStateSet(state);
  return label;
}

}  // namespace

Element::~Element() = default;

osg::ref_ptr<osg::Geode> elements_to_node(const Elements& elements) {
  osg::ref_ptr<osg::Geode> geode = new osg::Geode;
  osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
  osg::ref_ptr<osg::StateSet> state = new osg::StateSet;
  // With lighting off, the vertex colours appear exactly as given.
  state->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
  geometry->setStateSet(state);
  geode->addDrawable(geometry);

  std::vector<const Segment*> segments;
  std::vector<const Text*> texts;
  // Elements that are neither a Segment nor a Text are dropped.
  for (const auto& element : elements) {
    if (const auto* segment = dynamic_cast<const Segment*>(element.get()))
      segments.push_back(segment);
    else if (const auto* text = dynamic_cast<const Text*>(element.get()))
      texts.push_back(text);
  }
  auto& log = vw::vw_out(vw::DebugMessage, "console");
  log << velmora::string_printf("elements_to_file:  %d elements\n", int(elements.size()));
  log << velmora::string_printf("  segments: %d\n", int(segments.size()));
  log << velmora::string_printf("  texts: %d\n", int(texts.size()));

  osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
  osg::ref_ptr<osg::Vec4Array> colors = new osg::Vec4Array;
  osg::ref_ptr<osg::DrawElementsUInt> lines = new osg::DrawElementsUInt(GL_LINES);
  // Each segment adds two vertices, two indices and two colours; for example, 3 segments give 6
  // vertices with indices 0 to 5.
  for (const Segment* segment : segments) {
    for (const auto* point : {&segment->p1, &segment->p2}) {
      lines->push_back(GLuint(vertices->size()));
      vertices->push_back(to_vec3f(*point));
      // Per-primitive colours are gone from osg::Geometry: each end point
      // carries its segment's colour.
      colors->push_back(to_vec4f(segment->color));
    }
  }
  geometry->setVertexArray(vertices);
  geometry->setColorArray(colors, osg::Array::BIND_PER_VERTEX);
  geometry->addPrimitiveSet(lines);

  // Each text becomes its own drawable in the same geode.
  for (const Text* text : texts) geode->addDrawable(make_label(*text, state));
  return geode;
}

bool elements_to_file(const Elements& elements, const std::string& file) {
  osg::ref_ptr<osg::Geode> node = elements_to_node(elements);
  // osgDB chooses the writer by the file's extension; a failed write is reported as a warning and
  // returns false.
  if (osgDB::writeNodeFile(*node, file)) return true;
  vw::vw_out(vw::WarningMessage, "console") << "Could not write the debug scene file " << file << "\n";
  return false;
}

// The cache key is the name. A failed read stores a null pointer and is not retried. The returned
// pointer stays valid because entries are never removed.
osgText::Font* get_font(const std::string& name) {
  std::lock_guard<std::mutex> lock(fonts_mutex);
  auto& map = fonts();
  auto found = map.find(name);
  if (found == map.end()) {
    vw::vw_out(vw::DebugMessage, "console") << velmora::string_printf("Reading font %s\n", name.c_str());
    found = map.emplace(name, osgText::readRefFontFile(name)).first;
  }
  return found->second.get();
}

osgText::Font* get_default_font() { return get_font(default_font_file); }

// Appends three segments: the shaft, then two head strokes that reach back 20% of the length and
// spread 10% of it to each side. For example, from (0,0,0) to (10,0,0), side is (0,-10,0), so the
// strokes end at (8,-1,0) and (8,1,0).
void arrow_to_segments(const std::pair<vw::math::Vector<double, 3>, vw::math::Vector<double, 3>>& arrow,
                       std::vector<std::pair<vw::math::Vector<double, 3>, vw::math::Vector<double, 3>>>& segments) {
  const auto& [start, end] = arrow;
  const vw::math::Vector<double, 3> d = end - start;
  const double length = d.norm();
  vw::math::Vector<double, 3> side = d.cross(vw::math::Vector<double, 3>(0, 0, 1));
  // When d is almost parallel to z, the cross product with z nearly vanishes, so y is used
  // instead.
  if (side.norm() < 1e-8 * length) side = d.cross(vw::math::Vector<double, 3>(0, 1, 0));
  // For a zero-length arrow, side stays zero and both head strokes collapse onto the end point.
  if (side.norm() > 0) side *= length / side.norm();
  segments.emplace_back(start, end);
  const vw::math::Vector<double, 3> back = end - 0.2 * d;
  segments.emplace_back(end, back + 0.1 * side);
  segments.emplace_back(end, back - 0.1 * side);
}

}  // namespace scenegraph
