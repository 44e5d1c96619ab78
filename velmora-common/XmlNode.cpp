// XmlNode: tree, writer, recursive-descent reader and scalar conversions.
#include "velmora-common/XmlNode.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <locale.h>

#include "common/AtomicFile.h"

// A node is a leaf unless compound is set. A leaf uses only text, a compound node only name,
// children and generate.
struct XmlNode::Data {
  bool compound = false;
  std::string name;  // element name of a compound node
  std::string text;  // text of a leaf
  ChildList children;
  // Children still to come (a generated node); a pointer keeps the many
  // ordinary nodes of a parsed file small.
  std::unique_ptr<ChildGenerator> generate;
};

// The text form under way: appended to `text`, which `flush` (when set)
// empties whenever a megabyte has gathered.
struct XmlNode::Writer {
  // References the caller's string, which must outlive the writer.
  std::string& text;
  std::function<void(const std::string&)> flush;
  // The threshold 1 << 20 is 1048576 bytes. Without flush, as in to_string, the whole text stays
  // in memory.
  void maybe_flush() {
    if (flush && text.size() >= (1u << 20)) {
      flush(text);
      text.clear();
    }
  }
};

namespace {

// Names, keys and leaf texts are C texts: a NUL byte ends them.
std::string c_text(std::string text) {
  // "ab" followed by a NUL and "cd" becomes "ab".
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

// These are the same six bytes that isspace accepts in the "C" locale.
bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An empty text counts as whitespace.
bool all_whitespace(const std::string& text) {
  for (char c : text) {
    if (!is_xml_space(c)) return false;
  }
  return true;
}

// "&" and "<" are the only bytes that change in a leaf's text form.
void append_escaped(std::string& out, const std::string& text) {
  // "a<b&c" becomes "a&lt;b&amp;c"; ">" and quotes are left as they are.
  size_t done = 0;
  for (size_t at = text.find_first_of("&<"); at != std::string::npos;
       at = text.find_first_of("&<", done)) {
    out.append(text, done, at - done);
    out += text[at] == '&' ? "&amp;" : "&lt;";
    done = at + 1;
  }
  out.append(text, done, std::string::npos);
}

// Decodes "&amp;" and "&lt;"; any other "&" stays as it is, so files written
// before texts were escaped read unchanged.
std::string unescape(std::string text) {
  // The decoding is a single pass, so "&amp;lt;" becomes "&lt;" and not "<". "&gt;" stays as
  // written.
  size_t at = text.find('&');
  if (at == std::string::npos) return text;
  std::string out(text, 0, at);
  for (size_t i = at; i < text.size(); ++i) {
    if (text.compare(i, 5, "&amp;") == 0) {
      out += '&';
      i += 4;
    } else if (text.compare(i, 4, "&lt;") == 0) {
      out += '<';
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every parse failure reaches the caller as std::runtime_error.
[[noreturn]] void parse_error(const std::string& message) { throw std::runtime_error(message); }

XmlNode::Tag closing_tag(const std::string& name) { return XmlNode::Tag{true, name}; }

// The text being parsed, held whole in memory.
class TextSource {
public:
  // pos is the caller's variable, so after a parse it shows where reading stopped.
  TextSource(const std::string& text, unsigned long& pos) : m_text(text), m_pos(pos) {}
  bool at_end() { return m_pos >= m_text.size(); }
  // peek may be called only when at_end is false.
  char peek() { return m_text[m_pos]; }
  void advance() { ++m_pos; }
  // Appends the bytes up to the next stop (or the end) to out; stops there.
  void read_until(char stop, std::string& out) {
    size_t next = m_text.find(stop, m_pos);
    if (next == std::string::npos) next = m_text.size();
    out.append(m_text, m_pos, next - m_pos);
    m_pos = next;
  }

private:
  const std::string& m_text;
  unsigned long& m_pos;
};

// The text being parsed, read from a file a block at a time, so that a large
// document never stands whole in memory as text.
class FileSource {
public:
  // The path is held by reference and must outlive the source.
  FileSource(std::FILE* file, const std::string& path) : m_file(file), m_path(path) {}
  // Refills the block once it is used up, so the call can read the file and can throw on a read
  // error.
  bool at_end() { return m_begin == m_end && !refill(); }
  char peek() { return m_block[m_begin]; }
  void advance() { ++m_begin; }
  void read_until(char stop, std::string& out) {
    while (!at_end()) {
      const char* from = m_block + m_begin;
      // Searches only the current block; the loop continues into later blocks until the stop or
      // the end.
      const void* found = std::memchr(from, stop, m_end - m_begin);
      const size_t count = found ? static_cast<size_t>(static_cast<const char*>(found) - from) : m_end - m_begin;
      out.append(from, count);
      m_begin += count;
      if (found) return;
    }
  }

private:
  // A zero-byte read without an error flag is the end of the file.
  bool refill() {
    m_begin = 0;
    m_end = std::fread(m_block, 1, sizeof m_block, m_file);
    // A read error must not be taken for the end of a shorter file.
    if (m_end == 0 && std::ferror(m_file)) {
      throw std::runtime_error("Can't read '" + m_path + "': " + std::strerror(errno));
    }
    return m_end > 0;
  }

  std::FILE* m_file;
  const std::string& m_path;
  // The 64 KiB block lives inside the object, so a FileSource is large wherever it is placed.
  char m_block[65536];
  size_t m_begin = 0, m_end = 0;
};

template <class Source>
void skip_whitespace(Source& in) {
  while (!in.at_end() && is_xml_space(in.peek())) in.advance();
}

// The bytes up to the next "<" or the end.
template <class Source>
std::string read_nontag(Source& in) {
  // At the end of the data it returns what was gathered, possibly empty.
  std::string text;
  in.read_until('<', text);
  return text;
}

// The name is every byte between "<" (or "</") and ">", so "<a b>" has the name "a b". "</x>"
// gives a closing tag named x. Text before the tag, an empty name or the end of the data are
// errors.
template <class Source>
XmlNode::Tag read_tag(Source& in) {
  if (in.at_end()) parse_error("End of data while parsing xml");
  if (in.peek() != '<') {
    std::string skipped = read_nontag(in);
    parse_error("Expected tag but found '" + skipped + "'");
  }
  in.advance();
  if (in.at_end()) parse_error("End of data while parsing xml");
  XmlNode::Tag tag;
  if (in.peek() == '/') {
    tag.closing = true;
    in.advance();
  }
  in.read_until('>', tag.name);
  if (in.at_end()) parse_error("End of data while parsing xml");
  if (tag.name.empty()) parse_error("Empty tag " + tag.to_string());
  in.advance();
  return tag;
}

// What a parse carries down: the optional child reader and, while there is
// one, the keys from the root's element to the node being read.
struct ParseState {
  // The reader is null for every parse except from_file with a reader, and then keys stays empty.
  const XmlNode::ChildReader* reader = nullptr;
  std::vector<std::string> keys;
};

template <class Source>
XmlNode parse_compound(Source& in, const XmlNode::Tag& tag, int depth, ParseState& state);

// The content of a whole document (parent null) or of the key element
// opened by parent, with that element's closing tag.
template <class Source>
XmlNode parse_content(Source& in, const XmlNode::Tag* parent, int depth, ParseState& state) {
  // Accepts three shapes: text alone at the end of a document; text followed by the parent's
  // closing tag; or whitespace, one node element, whitespace, then the parent's closing tag or the
  // end. "<a>5</a>" yields the leaf "5".
  std::string before = read_nontag(in);
  // A document of plain text is one leaf.
  if (in.at_end() && !parent) return XmlNode::make_leaf(unescape(std::move(before)));

  XmlNode::Tag tag = read_tag(in);
  if (tag.closing) {
    // A closing tag with no parent, or one for a different element, is an error.
    if (!parent || tag.name != parent->name) {
      parse_error("Tag " + tag.to_string() + " has no previous matching tag");
    }
    return XmlNode::make_leaf(unescape(std::move(before)));
  }
  if (!all_whitespace(before)) {
    parse_error("Extra data '" + before + "' before tag " + tag.to_string());
  }
  // depth counts node elements only, not key elements.
  XmlNode node = parse_compound(in, tag, depth + 1, state);
  skip_whitespace(in);
  if (parent) {
    XmlNode::Tag end = read_tag(in);
    if (!end.closing || end.name != parent->name) {
      parse_error("Looking for " + closing_tag(parent->name).to_string() + " but instead found " +
                  end.to_string());
    }
  } else if (!in.at_end()) {
    parse_error("Extra data after end of xml");
  }
  return node;
}

// The children and closing tag of the node element opened by tag. depth
// counts node elements, so a hostile file cannot exhaust the stack.
template <class Source>
XmlNode parse_compound(Source& in, const XmlNode::Tag& tag, int depth, ParseState& state) {
  // Checked before anything is built, so deep nesting fails before the stack grows further.
  if (depth > XmlNode::max_depth) {
    parse_error("Xml nested deeper than " + std::to_string(XmlNode::max_depth) + " levels");
  }
  XmlNode node(tag.name.c_str());
  // The reader's node hands each child over as it is read.
  const bool hand_over = state.reader && state.keys == state.reader->key_path;
  while (true) {
    skip_whitespace(in);
    XmlNode::Tag child_tag = read_tag(in);
    if (child_tag.closing) {
      if (child_tag.name != tag.name) {
        parse_error("Tag " + child_tag.to_string() + " has no previous matching tag");
      }
      return node;
    }
    // The path is tracked only while there is a reader, and is popped again after each child.
    if (state.reader) state.keys.push_back(c_text(child_tag.name));
    XmlNode child = parse_content(in, &child_tag, depth, state);
    if (state.reader) state.keys.pop_back();
    // The key is cut at a NUL byte just like the stored names.
    std::string key = c_text(std::move(child_tag.name));
    if (hand_over) {
      state.reader->take(key, std::move(child));
    } else {
      node.children().emplace_back(std::move(key), std::move(child));
    }
  }
}

// ---------------------------------------------------------------------------
// Numbers in the "C" conventions.

locale_t c_locale() {
  // Created once, on the first call, and kept for the life of the program.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

template <class Integer>
XmlNode integer_leaf(Integer value) {
  // 32 bytes hold any 64-bit integer with its sign.
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return XmlNode::make_leaf(std::string(buffer, result.ptr));
}

// 9 digits for float and 17 for double are enough to read back the same value. to_chars ignores
// the locale.
template <class Real>
XmlNode real_leaf(Real value, int digits) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general,
                              digits);
  return XmlNode::make_leaf(std::string(buffer, result.ptr));
}

// A compound node where a value is expected is an error that quotes the node.
const std::string& leaf_text(const XmlNode& node) {
  if (!node.is_leaf()) {
    throw std::runtime_error("Looking for a value but found " + node.to_string());
  }
  return node.text();
}

// "%ld": true when the text starts with a number (after whitespace).
bool scan_signed(const XmlNode& node, long& out) {
  // Trailing text is ignored, so "12abc" reads as 12. An out-of-range number gives LONG_MAX or
  // LONG_MIN, as strtol does, and still counts as read.
  const char* start = leaf_text(node).c_str();
  char* end = nullptr;
  long value = std::strtol(start, &end, 10);
  if (end == start) return false;
  out = value;
  return true;
}

// "%lu": like scanf, a leading "-" negates in unsigned arithmetic.
bool scan_unsigned(const XmlNode& node, unsigned long& out) {
  // "-1" reads as ULONG_MAX.
  const char* start = leaf_text(node).c_str();
  char* end = nullptr;
  unsigned long value = std::strtoul(start, &end, 10);
  if (end == start) return false;
  out = value;
  return true;
}

// Without a number the target keeps its old value. A number too wide for Integer is narrowed by
// static_cast.
template <class Integer>
void read_signed(Integer& value, const XmlNode& node) {
  long number;
  if (scan_signed(node, number)) value = static_cast<Integer>(number);
}

// Narrowing here is modular, so 300 read into an unsigned char gives 44.
template <class Integer>
void read_unsigned(Integer& value, const XmlNode& node) {
  unsigned long number;
  if (scan_unsigned(node, number)) value = static_cast<Integer>(number);
}

}  // namespace

// ---------------------------------------------------------------------------
// The tree.

XmlNode::XmlNode(const char* name) : m_data(std::make_shared<Data>()) {
  // The name is copied, so the pointer need only live for the call.
  VELMORA_ASSERT(name);
  m_data->compound = true;
  m_data->name = name;
}

// The generator runs later: once by children(), which keeps its output, or on each write while it
// has not yet run.
XmlNode XmlNode::make_generated(const char* name, ChildGenerator generate) {
  XmlNode node(name);
  node.m_data->generate = std::make_unique<ChildGenerator>(std::move(generate));
  return node;
}

// Leaf text is cut at a NUL byte like every name and key.
XmlNode XmlNode::make_leaf(std::string text) {
  auto data = std::make_shared<Data>();
  data->text = c_text(std::move(text));
  return XmlNode(std::move(data));
}

const XmlNode::Data& XmlNode::data() const {
  VELMORA_ASSERT(m_data);
  return *m_data;
}

bool XmlNode::is_leaf() const { return !data().compound; }

const std::string& XmlNode::name() const {
  VELMORA_ASSERT(!is_leaf());
  return m_data->name;
}

const std::string& XmlNode::text() const {
  VELMORA_ASSERT(is_leaf());
  return m_data->text;
}

// The first call runs the generator once and stores its children; the generator is moved out
// first, so it is dropped and never runs again. The list is returned for changes even on a const
// node.
XmlNode::ChildList& XmlNode::children() const {
  VELMORA_ASSERT(!is_leaf());
  if (m_data->generate) {
    const std::unique_ptr<ChildGenerator> generate = std::move(m_data->generate);
    ChildList& list = m_data->children;
    (*generate)([&list](const char* key, const XmlNode& child) { list.emplace_back(key, child); });
  }
  return m_data->children;
}

// Returns the first child with the key. It runs a pending generator, and a leaf has no children.
const XmlNode* XmlNode::find_child(const char* key) const {
  if (is_leaf()) return nullptr;
  for (const auto& [child_key, child] : children()) {
    if (child_key == key) return &child;
  }
  return nullptr;
}

// The message quotes the whole node, which can be long.
void XmlNode::throw_missing_field(const char* key) const {
  throw std::runtime_error(std::string("Could not find field '") + key + "' in " + to_string() +
                           "\n");
}

XmlNode XmlNode::get_child(const char* key) const {
  const XmlNode* child = find_child(key);
  if (!child) throw_missing_field(key);
  return *child;
}

void XmlNode::assert_name(const char* name) const {
  if (is_leaf()) {
    throw std::runtime_error(std::string("Looking for type ") + name + " but found XML atom\n");
  }
  if (m_data->name != name) {
    throw std::runtime_error(std::string("Looking for type ") + name + " but found " +
                             to_string() + "\n");
  }
}

std::string XmlNode::Tag::to_string() const {
  return std::string(closing ? "</" : "<") + name + ">";
}

// ---------------------------------------------------------------------------
// Writer.

void XmlNode::write(Writer& writer, int indent) const {
  // A leaf writes only its escaped text. A compound node wraps each child in an element named by
  // its key. Node "pt" with leaf "1" under key "x" at indent 0 gives "<pt>\n <x>1</x>\n</pt>\n".
  std::string& out = writer.text;
  if (is_leaf()) {
    append_escaped(out, m_data->text);
    return;
  }
  const std::string& name = m_data->name;
  out.append(static_cast<size_t>(indent), ' ');
  out += '<';
  out += name;
  out += '>';
  // "<name></name>" without children; the line break only once one comes.
  bool any = false;
  auto add = [&](const std::string& key, const XmlNode& child) {
    if (!any) out += '\n';
    any = true;
    out.append(static_cast<size_t>(indent + 1), ' ');
    out += '<';
    out += key;
    out += '>';
    if (child.is_leaf()) {
      child.write(writer, 0);
    } else {
      out += '\n';
      child.write(writer, indent + 2);
      out.append(static_cast<size_t>(indent + 1), ' ');
    }
    out += "</";
    out += key;
    out += ">\n";
    // Flushing happens only between children, so a single child can add more than a megabyte
    // before it.
    writer.maybe_flush();
  };
  // Once children() has run the generator, generate is empty and the stored list is written
  // instead.
  if (m_data->generate) {
    // Each child lives only while it is written.
    (*m_data->generate)([&](const char* key, const XmlNode& child) { add(key, child); });
  } else {
    for (const auto& [key, child] : m_data->children) add(key, child);
  }
  if (any) out.append(static_cast<size_t>(indent), ' ');
  out += "</";
  out += name;
  out += ">\n";
}

void XmlNode::to_string(std::string& out, int indent) const {
  // No flush is set, so everything gathers in out.
  Writer writer{out, nullptr};
  write(writer, indent);
}

std::string XmlNode::to_string() const {
  std::string out;
  to_string(out, 0);
  return out;
}

void XmlNode::to_file(const std::string& path) const {
  // Hands put to the writer as its flush and then puts whatever remains, which may be empty.
  write_file_atomically(path, [this](const std::function<void(const std::string&)>& put) {
    std::string text;
    Writer writer{text, put};
    write(writer, 0);
    put(text);
  });
}

// ---------------------------------------------------------------------------
// Reader.

std::string XmlNode::read_nontag(const std::string& text, unsigned long& pos) {
  TextSource in(text, pos);
  return ::read_nontag(in);
}

XmlNode::Tag XmlNode::read_tag(const std::string& text, unsigned long& pos) {
  TextSource in(text, pos);
  return ::read_tag(in);
}

// With a parent it reads that key element's content and its closing tag, and leaves pos after it.
XmlNode XmlNode::from_string(const std::string& text, const Tag* parent, unsigned long& pos) {
  TextSource in(text, pos);
  ParseState state;
  return parse_content(in, parent, 0, state);
}

// A whole document: any data after the root element is an error.
XmlNode XmlNode::from_string(const std::string& text) {
  unsigned long pos = 0;
  return from_string(text, nullptr, pos);
}

// The caller has already read the opening tag; pos must stand just after it.
XmlNode XmlNode::compound_from_string(const std::string& text, const Tag& tag,
                                      unsigned long& pos) {
  TextSource in(text, pos);
  ParseState state;
  // Depth 1 is the value parse_content would pass for a top-level node element.
  return parse_compound(in, tag, 1, state);
}

XmlNode XmlNode::from_file(const std::string& path, const ChildReader* reader) {
  // Binary mode keeps every byte as stored, with no newline translation.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    std::string message = "Can't open '" + path + "' for input";
    // The message also goes to standard error before the throw.
    std::fprintf(stderr, "%s\n", message.c_str());
    throw std::runtime_error(message);
  }
  // Closes the file on every exit, thrown errors included.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  FileSource in(file, path);
  ParseState state;
  state.reader = reader;
  return parse_content(in, nullptr, 0, state);
}

// ---------------------------------------------------------------------------
// Scalar conversions.

XmlNode to_xml(bool value) { return integer_leaf(value ? 1UL : 0UL); }
// A char is written as its number, so 'A' gives "65".
XmlNode to_xml(char value) { return integer_leaf(static_cast<long>(value)); }
XmlNode to_xml(signed char value) { return integer_leaf(static_cast<long>(value)); }
XmlNode to_xml(unsigned char value) { return integer_leaf(static_cast<unsigned long>(value)); }
XmlNode to_xml(short value) { return integer_leaf(static_cast<long>(value)); }
XmlNode to_xml(unsigned short value) { return integer_leaf(static_cast<unsigned long>(value)); }
XmlNode to_xml(int value) { return integer_leaf(static_cast<long>(value)); }
XmlNode to_xml(unsigned int value) { return integer_leaf(static_cast<unsigned long>(value)); }
XmlNode to_xml(long value) { return integer_leaf(value); }
XmlNode to_xml(unsigned long value) { return integer_leaf(value); }
XmlNode to_xml(long long value) { return integer_leaf(value); }
XmlNode to_xml(unsigned long long value) { return integer_leaf(value); }
// Nine significant digits, so a float reads back unchanged.
XmlNode to_xml(float value) { return real_leaf(value, 9); }
XmlNode to_xml(double value) { return real_leaf(value, 17); }
XmlNode to_xml(const std::string& value) { return XmlNode::make_leaf(value); }
XmlNode to_xml(const char* value) {
  VELMORA_ASSERT(value);
  return XmlNode::make_leaf(value);
}
// Uses the path's native string form.
XmlNode to_xml(const std::filesystem::path& value) { return XmlNode::make_leaf(value.string()); }
XmlNode to_xml(const XmlNode& value) { return value; }

// Any nonzero number, "-1" included, gives true; text that is not a number leaves the value alone.
void from_xml(bool& value, XmlNode node) {
  unsigned long number;
  if (scan_unsigned(node, number)) value = number != 0;
}
void from_xml(char& value, XmlNode node) { read_signed(value, node); }
void from_xml(signed char& value, XmlNode node) { read_signed(value, node); }
void from_xml(unsigned char& value, XmlNode node) { read_unsigned(value, node); }
void from_xml(short& value, XmlNode node) { read_signed(value, node); }
void from_xml(unsigned short& value, XmlNode node) { read_unsigned(value, node); }
void from_xml(int& value, XmlNode node) { read_signed(value, node); }
void from_xml(unsigned int& value, XmlNode node) { read_unsigned(value, node); }
void from_xml(long& value, XmlNode node) { read_signed(value, node); }
void from_xml(unsigned long& value, XmlNode node) { read_unsigned(value, node); }

// A separate strtoll keeps the full range where long would be narrower.
void from_xml(long long& value, XmlNode node) {
  const char* start = leaf_text(node).c_str();
  char* end = nullptr;
  long long number = std::strtoll(start, &end, 10);
  if (end != start) value = number;
}

void from_xml(unsigned long long& value, XmlNode node) {
  const char* start = leaf_text(node).c_str();
  char* end = nullptr;
  unsigned long long number = std::strtoull(start, &end, 10);
  if (end != start) value = number;
}

// strtod_l in the "C" locale reads exactly what "%lg" reads in it, whatever
// locale the application has set.
void from_xml(float& value, XmlNode node) {
  // Trailing text is ignored, and text that is not a number leaves value unchanged.
  const char* start = leaf_text(node).c_str();
  char* end = nullptr;
  float number = strtof_l(start, &end, c_locale());
  if (end != start) value = number;
}

void from_xml(double& value, XmlNode node) {
  const char* start = leaf_text(node).c_str();
  char* end = nullptr;
  double number = strtod_l(start, &end, c_locale());
  if (end != start) value = number;
}

// The text was already unescaped and cut at NUL when it was parsed.
void from_xml(std::string& value, XmlNode node) { value = leaf_text(node); }
void from_xml(std::filesystem::path& value, XmlNode node) { value = leaf_text(node); }
void from_xml(XmlNode& value, XmlNode node) { value = node; }

namespace xml_internal {

// Iterating children() runs a pending generator.
size_t count_children(const XmlNode& node, const char* key) {
  size_t count = 0;
  for (const auto& child : node.children()) {
    if (child.first == key) ++count;
  }
  return count;
}

// Only children keyed "elt" count; other keys are ignored.
void require_elements(const XmlNode& node, size_t expected) {
  size_t found = count_children(node, "elt");
  if (found != expected) {
    throw std::runtime_error("Looking for " + std::to_string(expected) + " elements but found " +
                             std::to_string(found) + " in " + node.to_string());
  }
}

void require_rows(const XmlNode& node, size_t expected) {
  size_t found = count_children(node, "row");
  if (found != expected) {
    throw std::runtime_error("Looking for " + std::to_string(expected) + " rows but found " +
                             std::to_string(found) + " in " + node.to_string());
  }
}

// A leaf row is rejected before its children are counted.
void require_row_elements(const XmlNode& row, size_t expected) {
  if (row.is_leaf() || count_children(row, "elt") != expected) {
    throw std::runtime_error("Looking for a row of " + std::to_string(expected) +
                             " elements but found " + row.to_string());
  }
}

}  // namespace xml_internal
