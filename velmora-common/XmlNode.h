// XmlNode: the program's own XML tree, its text form, and the value
// conversions every persisted class is built on.
//
// A small dialect written and read by this file only: node elements (named
// after a class or a shape such as "vector") hold key elements (named after a
// member), and a key element holds either a leaf's text or one node element.
// One space of indentation per level, "\n" line ends, no declaration, no
// attributes. The only escapes are "&amp;" and "&lt;" in leaf texts, so a text
// holding "<" survives a round trip; every other byte is written as it is.
// The reader is a single forward recursive-descent pass over the text (a file
// is read a block at a time), limited to XmlNode::max_depth levels of node elements.
//
// Persistence convention: a persisted class offers `XmlNode to_xml() const`
// (an element named after the class, "version" first, then one lower-case
// key per member) and `void from_xml(XmlNode)` (assert_name first, then
// get_child / get_child_optional). The free to_xml / from_xml families below
// convert scalars, texts, paths, vectors, matrices, boxes, pairs, lists, maps,
// shared pointers and such classes. Numbers always use the "C" conventions
// ("%.17g" for double, "%.9g" for float), whatever the process locale.
#pragma once

#include <concepts>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <vw/Math/BBox.h>
#include <vw/Math/Matrix.h>
#include <vw/Math/Quaternion.h>
#include <vw/Math/Vector.h>

#include "common/AbortHandler.h"

class XmlNode {
public:
  using Child = std::pair<std::string, XmlNode>;
  using ChildList = std::vector<Child>;

  // One parsed tag: "<name>" or "</name>". The name is every byte between the
  // brackets.
  struct Tag {
    bool closing = false;
    std::string name;
    std::string to_string() const;
  };

  // Deepest nesting of node elements the reader accepts.
  static constexpr int max_depth = 256;

  // A handle to no node: only a target for assignment.
  XmlNode() = default;
  // A new compound node with no children.
  explicit XmlNode(const char* name);
  // A new leaf holding text (up to its first NUL byte).
  static XmlNode make_leaf(std::string text);
  // Calls add(key, child) once per child, in order.
  using ChildSink = std::function<void(const char* key, const XmlNode& child)>;
  using ChildGenerator = std::function<void(const ChildSink& add)>;
  // A compound node whose children come from generate, run when they are
  // needed: the writer writes each child as it comes and lets it go, so a
  // large list never stands whole as a tree; the first call of children()
  // (or of a reader of children) runs generate once and keeps what it gives.
  // The text form is the same as with the children added one by one.
  static XmlNode make_generated(const char* name, ChildGenerator generate);

  bool is_null() const { return !m_data; }
  bool is_leaf() const;
  // Element name of a compound node.
  const std::string& name() const;
  // Text of a leaf.
  const std::string& text() const;
  // The ordered (key, child) list of a compound node; appending to it is
  // seen through every handle of this node.
  ChildList& children() const;

  // First child under key; throws std::runtime_error "Could not find field
  // '<key>' in <this node's text>\n" when there is none or this is a leaf.
  XmlNode get_child(const char* key) const;
  // Throws std::runtime_error unless this is a compound node named name.
  void assert_name(const char* name) const;

  // Appends (key, to_xml(value)); a repeated key adds another child.
  template <class T>
  void add_child(const char* key, const T& value);
  // from_xml(value, first child under key); throws like get_child(key) and
  // leaves value untouched when there is no such child.
  template <class T>
  void get_child(const char* key, T& value) const;
  // As get_child, but returns false (value untouched) when there is no such
  // child.
  template <class T>
  bool get_child_optional(const char* key, T& value) const;

  // Appends the text form at the given indentation.
  void to_string(std::string& out, int indent) const;
  std::string to_string() const;
  // Replaces the file at path with to_string(): written to a temporary file in
  // the same folder as it is produced (a megabyte at a time, never the whole
  // text at once), checked, then renamed. Throws std::runtime_error naming
  // path on failure; the previous file is then left as it was.
  void to_file(const std::string& path) const;

  // Reading a large document without its tree: the children of the node
  // element reached through key_path (the keys from the root element down,
  // e.g. {"match_set", "ImageMatchSet", "match_sets"}) are handed to take,
  // in order, each as soon as it is read; that node stays in the tree
  // without them.
  struct ChildReader {
    std::vector<std::string> key_path;
    std::function<void(const std::string& key, XmlNode child)> take;
  };

  // Parses a file as it reads it, a block at a time (the whole text is never
  // held). Throws std::runtime_error "Can't open '<path>' for input" (also
  // written to standard error) when it cannot be opened, and the parse errors
  // of from_string; an error thrown by reader's take passes through.
  static XmlNode from_file(const std::string& path, const ChildReader* reader = nullptr);
  // Parses a whole document.
  static XmlNode from_string(const std::string& text);
  // Parses from pos either a whole document (parent null) or the content and
  // closing tag of the key element opened by parent; advances pos.
  static XmlNode from_string(const std::string& text, const Tag* parent, unsigned long& pos);
  // Parses the children and closing tag of the node element opened by tag.
  static XmlNode compound_from_string(const std::string& text, const Tag& tag,
                                      unsigned long& pos);
  static Tag read_tag(const std::string& text, unsigned long& pos);
  // The bytes up to the next "<" or the end; pos is left there.
  static std::string read_nontag(const std::string& text, unsigned long& pos);

  // Same node (not equal content).
  friend bool operator==(const XmlNode& a, const XmlNode& b) { return a.m_data == b.m_data; }

private:
  struct Data;
  struct Writer;
  explicit XmlNode(std::shared_ptr<Data> data) : m_data(std::move(data)) {}
  void write(Writer& out, int indent) const;
  const Data& data() const;
  const XmlNode* find_child(const char* key) const;
  [[noreturn]] void throw_missing_field(const char* key) const;

  std::shared_ptr<Data> m_data;
};

// ---------------------------------------------------------------------------
// Value conversions. Every overload and template is declared before any
// template is defined, so that containers of any convertible type find them.

// Scalars: leaves. Integers and bool as "%ld"/"%lu", double "%.17g", float "%.9g".
XmlNode to_xml(bool value);
XmlNode to_xml(char value);
XmlNode to_xml(signed char value);
XmlNode to_xml(unsigned char value);
XmlNode to_xml(short value);
XmlNode to_xml(unsigned short value);
XmlNode to_xml(int value);
XmlNode to_xml(unsigned int value);
XmlNode to_xml(long value);
XmlNode to_xml(unsigned long value);
XmlNode to_xml(long long value);
XmlNode to_xml(unsigned long long value);
XmlNode to_xml(float value);
XmlNode to_xml(double value);
XmlNode to_xml(const std::string& value);
XmlNode to_xml(const char* value);
XmlNode to_xml(const std::filesystem::path& value);
// The node itself, shared.
XmlNode to_xml(const XmlNode& value);

// Reading a scalar: the leaf's text is scanned like scanf would ("C" locale,
// leading whitespace skipped, trailing text ignored). A text holding no number
// leaves the value unchanged. A compound node where a leaf is expected throws
// std::runtime_error.
void from_xml(bool& value, XmlNode node);
void from_xml(char& value, XmlNode node);
void from_xml(signed char& value, XmlNode node);
void from_xml(unsigned char& value, XmlNode node);
void from_xml(short& value, XmlNode node);
void from_xml(unsigned short& value, XmlNode node);
void from_xml(int& value, XmlNode node);
void from_xml(unsigned int& value, XmlNode node);
void from_xml(long& value, XmlNode node);
void from_xml(unsigned long& value, XmlNode node);
void from_xml(long long& value, XmlNode node);
void from_xml(unsigned long long& value, XmlNode node);
void from_xml(float& value, XmlNode node);
void from_xml(double& value, XmlNode node);
void from_xml(std::string& value, XmlNode node);
void from_xml(std::filesystem::path& value, XmlNode node);
void from_xml(XmlNode& value, XmlNode node);

// Classes following the persistence convention.
template <class T>
concept XmlWritable = requires(const T& object) {
  { object.to_xml() } -> std::convertible_to<XmlNode>;
};
template <class T>
concept XmlReadable = requires(T& object, XmlNode node) { object.from_xml(node); };

template <XmlWritable T>
XmlNode to_xml(const T& object);
template <XmlReadable T>
void from_xml(T& object, XmlNode node);

// "pair" with "first" and "second".
template <class A, class B>
XmlNode to_xml(const std::pair<A, B>& value);
template <class A, class B>
void from_xml(std::pair<A, B>& value, XmlNode node);

// "vector" with one "elt" per item; reading resizes the destination.
template <class T, class Alloc>
XmlNode to_xml(const std::vector<T, Alloc>& value);
template <class T, class Alloc>
void from_xml(std::vector<T, Alloc>& value, XmlNode node);

// "map" with one "elt" per entry in key order, each a "pair"; reading
// replaces the content, and the last of repeated keys wins.
template <class K, class V, class Compare, class Alloc>
XmlNode to_xml(const std::map<K, V, Compare, Alloc>& value);
template <class K, class V, class Compare, class Alloc>
void from_xml(std::map<K, V, Compare, Alloc>& value, XmlNode node);

// The object pointed to (which must exist); reading makes a new object.
template <class T>
XmlNode to_xml(const std::shared_ptr<T>& value);
template <class T>
void from_xml(std::shared_ptr<T>& value, XmlNode node);

// The image library's shapes. A vector is a "vector" with one "elt" per
// element; reading requires as many "elt" children as the destination has
// elements (a run-time-sized vector is not resized: the caller sizes it).
template <class T, int N>
XmlNode to_xml(const vw::math::Vector<T, N>& value);
template <class T, int N>
void from_xml(vw::math::Vector<T, N>& value, XmlNode node);

// "matrix" with one "row" per row from the top, each a "vector" of the row's
// elements; reading requires the destination's shape.
template <class T, int R, int C>
XmlNode to_xml(const vw::math::Matrix<T, R, C>& value);
template <class T, int R, int C>
void from_xml(vw::math::Matrix<T, R, C>& value, XmlNode node);

// "bbox" with "min" then "max", the corners as stored.
template <class T, int N>
XmlNode to_xml(const vw::math::BBox<T, N>& value);
template <class T, int N>
void from_xml(vw::math::BBox<T, N>& value, XmlNode node);

// "quaternion" with four "elt" children: w, x, y, z.
template <class T>
XmlNode to_xml(const vw::math::Quaternion<T>& value);
template <class T>
void from_xml(vw::math::Quaternion<T>& value, XmlNode node);

namespace xml_internal {
// Number of children under key.
size_t count_children(const XmlNode& node, const char* key);
// Throws std::runtime_error unless node has exactly expected "elt" children.
void require_elements(const XmlNode& node, size_t expected);
// Throws std::runtime_error unless node has exactly expected "row" children.
void require_rows(const XmlNode& node, size_t expected);
// Throws std::runtime_error unless row is a node element with exactly
// expected "elt" children.
void require_row_elements(const XmlNode& row, size_t expected);
}  // namespace xml_internal

// ---------------------------------------------------------------------------
// Template definitions.

template <XmlWritable T>
XmlNode to_xml(const T& object) {
  return object.to_xml();
}

template <XmlReadable T>
void from_xml(T& object, XmlNode node) {
  object.from_xml(node);
}

template <class A, class B>
XmlNode to_xml(const std::pair<A, B>& value) {
  XmlNode node("pair");
  node.add_child("first", value.first);
  node.add_child("second", value.second);
  return node;
}

template <class A, class B>
void from_xml(std::pair<A, B>& value, XmlNode node) {
  node.assert_name("pair");
  node.get_child("first", value.first);
  node.get_child("second", value.second);
}

template <class T, class Alloc>
XmlNode to_xml(const std::vector<T, Alloc>& value) {
  XmlNode node("vector");
  for (const auto& item : value) node.add_child("elt", item);
  return node;
}

template <class T, class Alloc>
void from_xml(std::vector<T, Alloc>& value, XmlNode node) {
  node.assert_name("vector");
  value.resize(xml_internal::count_children(node, "elt"));
  size_t i = 0;
  for (auto& [key, child] : node.children()) {
    if (key == "elt") from_xml(value[i++], child);
  }
}

template <class K, class V, class Compare, class Alloc>
XmlNode to_xml(const std::map<K, V, Compare, Alloc>& value) {
  XmlNode node("map");
  for (const auto& entry : value) node.add_child("elt", entry);
  return node;
}

template <class K, class V, class Compare, class Alloc>
void from_xml(std::map<K, V, Compare, Alloc>& value, XmlNode node) {
  node.assert_name("map");
  value.clear();
  for (auto& [key, child] : node.children()) {
    if (key != "elt") continue;
    child.assert_name("pair");
    std::pair<K, V> entry;
    child.get_child("first", entry.first);
    child.get_child("second", entry.second);
    value.insert_or_assign(std::move(entry.first), std::move(entry.second));
  }
}

template <class T>
XmlNode to_xml(const std::shared_ptr<T>& value) {
  VELMORA_ASSERT(value);
  return to_xml(*value);
}

template <class T>
void from_xml(std::shared_ptr<T>& value, XmlNode node) {
  auto object = std::make_shared<T>();
  from_xml(*object, node);
  value = std::move(object);
}

template <class T, int N>
XmlNode to_xml(const vw::math::Vector<T, N>& value) {
  XmlNode node("vector");
  for (size_t i = 0; i < value.size(); ++i) node.add_child("elt", value[i]);
  return node;
}

template <class T, int N>
void from_xml(vw::math::Vector<T, N>& value, XmlNode node) {
  node.assert_name("vector");
  xml_internal::require_elements(node, value.size());
  size_t i = 0;
  for (auto& [key, child] : node.children()) {
    if (key == "elt") from_xml(value[i++], child);
  }
}

template <class T, int R, int C>
XmlNode to_xml(const vw::math::Matrix<T, R, C>& value) {
  XmlNode node("matrix");
  for (Eigen::Index r = 0; r < value.rows(); ++r) {
    XmlNode row("vector");
    for (Eigen::Index c = 0; c < value.cols(); ++c) row.add_child("elt", value(r, c));
    node.add_child("row", row);
  }
  return node;
}

template <class T, int R, int C>
void from_xml(vw::math::Matrix<T, R, C>& value, XmlNode node) {
  node.assert_name("matrix");
  xml_internal::require_rows(node, static_cast<size_t>(value.rows()));
  for (auto& [key, row] : node.children()) {
    if (key == "row") xml_internal::require_row_elements(row, static_cast<size_t>(value.cols()));
  }
  Eigen::Index r = 0;
  for (auto& [key, row] : node.children()) {
    if (key != "row") continue;
    Eigen::Index c = 0;
    for (auto& [element_key, element] : row.children()) {
      if (element_key == "elt") from_xml(value(r, c++), element);
    }
    ++r;
  }
}

template <class T, int N>
XmlNode to_xml(const vw::math::BBox<T, N>& value) {
  XmlNode node("bbox");
  node.add_child("min", value.min());
  node.add_child("max", value.max());
  return node;
}

template <class T, int N>
void from_xml(vw::math::BBox<T, N>& value, XmlNode node) {
  node.assert_name("bbox");
  vw::math::Vector<T, N> min = value.min(), max = value.max();
  node.get_child("min", min);
  node.get_child("max", max);
  value.min() = min;
  value.max() = max;
}

template <class T>
XmlNode to_xml(const vw::math::Quaternion<T>& value) {
  XmlNode node("quaternion");
  for (int i = 0; i < 4; ++i) node.add_child("elt", value[i]);
  return node;
}

template <class T>
void from_xml(vw::math::Quaternion<T>& value, XmlNode node) {
  node.assert_name("quaternion");
  xml_internal::require_elements(node, 4);
  vw::math::Quaternion<T> read = value;
  int i = 0;
  for (auto& [key, child] : node.children()) {
    if (key == "elt") from_xml(read[i++], child);
  }
  value = read;
}

template <class T>
void XmlNode::add_child(const char* key, const T& value) {
  children().emplace_back(key, to_xml(value));
}

template <class T>
void XmlNode::get_child(const char* key, T& value) const {
  const XmlNode* child = find_child(key);
  if (!child) throw_missing_field(key);
  from_xml(value, *child);
}

template <class T>
bool XmlNode::get_child_optional(const char* key, T& value) const {
  const XmlNode* child = find_child(key);
  if (!child) return false;
  from_xml(value, *child);
  return true;
}
