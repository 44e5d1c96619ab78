// Tests of the value conversions: number texts (also under a locale with a
// decimal comma), lists, maps, pairs, shared pointers and the persistence
// convention of classes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/common/support/CommaLocale.h"
#include "velmora-common/XmlNode.h"

namespace {

// Returns a node's leaf text, which keeps the checks below short.
std::string text_of(const XmlNode& node) { return node.text(); }

// Reading starts from start, so a scan that fails shows up as start coming back unchanged.
template <class T>
T read_as(const std::string& text, T start) {
  from_xml(start, XmlNode::make_leaf(text));
  return start;
}

XmlNode parse(const std::string& text) { return XmlNode::from_string(text); }

}  // namespace

TEST(XmlValues, NumbersHaveThePrintfTextForms) {
  // Doubles are written with 17 significant digits and floats with 9, as printf %.17g and %.9g do,
  // so 0.1 shows its binary error and whole values drop the point.
  EXPECT_EQ(text_of(to_xml(0.1)), "0.10000000000000001");
  EXPECT_EQ(text_of(to_xml(100.0)), "100");
  EXPECT_EQ(text_of(to_xml(1e-5)), "1.0000000000000001e-05");
  EXPECT_EQ(text_of(to_xml(-2.5e300)), "-2.5000000000000001e+300");
  EXPECT_EQ(text_of(to_xml(0.1f)), "0.100000001");
  EXPECT_EQ(text_of(to_xml(3.0f)), "3");
  // Booleans and integers of every width, char included, are written as decimal numbers.
  EXPECT_EQ(text_of(to_xml(true)), "1");
  EXPECT_EQ(text_of(to_xml(false)), "0");
  EXPECT_EQ(text_of(to_xml(-5)), "-5");
  EXPECT_EQ(text_of(to_xml(static_cast<char>(-56))), "-56");
  EXPECT_EQ(text_of(to_xml(static_cast<unsigned char>(200))), "200");
  EXPECT_EQ(text_of(to_xml(static_cast<short>(-7))), "-7");
  EXPECT_EQ(text_of(to_xml(4000000000u)), "4000000000");
  EXPECT_EQ(text_of(to_xml(-9000000000L)), "-9000000000");
  EXPECT_EQ(text_of(to_xml(18446744073709551615UL)), "18446744073709551615");

  // Those digit counts make the round trips exact, including the smallest double subnormal 5e-324
  // and the float subnormal -1e-40f.
  for (double value : {0.1, 100.0, 1e-5, 1.0 / 3.0, -2.5e300, 5e-324}) {
    EXPECT_EQ(read_as<double>(text_of(to_xml(value)), 0.0), value);
  }
  for (float value : {0.1f, 1.0f / 3.0f, 3.4e38f, -1e-40f}) {
    EXPECT_EQ(read_as<float>(text_of(to_xml(value)), 0.0f), value);
  }
}

TEST(XmlValues, ReadingScansLikeScanf) {
  // Leading whitespace is skipped and the scan stops at the first character that cannot continue
  // the number; text with no number leaves the destination as it was.
  EXPECT_EQ(read_as<int>(" 12 ", 0), 12);
  EXPECT_EQ(read_as<int>("12abc", 0), 12);
  EXPECT_EQ(read_as<int>("-5", 0), -5);
  EXPECT_EQ(read_as<double>("abc", 7.5), 7.5);
  EXPECT_EQ(read_as<double>("", 7.5), 7.5);
  EXPECT_EQ(read_as<double>("\n 2.5e3x", 0.0), 2500.0);
  EXPECT_EQ(read_as<float>("abc", 1.5f), 1.5f);
  EXPECT_EQ(read_as<long>("abc", 9L), 9L);
  // A bool is read as a number, so any nonzero value gives true.
  EXPECT_EQ(read_as<bool>("2", false), true);
  EXPECT_EQ(read_as<bool>("0", true), false);
  EXPECT_EQ(read_as<bool>("x", true), true);
  EXPECT_EQ(read_as<int>("x", 4), 4);
  // Cut to the destination's width, as a store of the long read would be.
  EXPECT_EQ(read_as<unsigned char>("300", 0), 44);
  EXPECT_EQ(read_as<char>("-56", 0), -56);
  // Strings and paths take the leaf text byte for byte, spaces and line break included.
  EXPECT_EQ(read_as<std::string>("  as is \n", ""), "  as is \n");
  EXPECT_EQ(read_as<std::filesystem::path>("/a/b c/d.jpg", "x"), "/a/b c/d.jpg");
}

TEST(XmlValues, AScalarInPlaceOfANodeElementIsRefused) {
  // The key a holds a node element, not text, so reading a double from it throws and value keeps
  // 3.
  XmlNode root = parse("<R><a><vector></vector></a></R>");
  double value = 3;
  EXPECT_THROW(root.get_child("a", value), std::runtime_error);
  EXPECT_EQ(value, 3);
}

TEST(XmlValues, NumbersUseThePointWhateverTheProcessLocale) {
  // When it can be made, CommaLocale sets a locale whose decimal separator is a comma, and the
  // probe confirms that the C library then writes "0,5".
  velmora_test::CommaLocale comma;
  if (comma.comma_in_c_library()) {
    char probe[32];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5") << "the test locale should write a decimal comma";
  } else {
    std::printf("note: no locale with a decimal comma could be made; only the C++ locale is changed\n");
  }

  // Written and read numbers still use the point, and no digit grouping appears.
  EXPECT_EQ(text_of(to_xml(0.1)), "0.10000000000000001");
  EXPECT_EQ(text_of(to_xml(0.1f)), "0.100000001");
  EXPECT_EQ(text_of(to_xml(true)), "1");
  EXPECT_EQ(text_of(to_xml(1234567)), "1234567");
  EXPECT_EQ(read_as<double>("0.10000000000000001", 0.0), 0.1);
  EXPECT_EQ(read_as<float>("2.5", 0.0f), 2.5f);
  // A comma is not a decimal separator in the files.
  EXPECT_EQ(read_as<double>("1,5", 0.0), 1.0);

  XmlNode root("R");
  root.add_child("pixels_per_radian", 1234.5678);
  // Inside a tree, the value text takes the same point form.
  EXPECT_EQ(root.to_string(), "<R>\n <pixels_per_radian>1234.5678</pixels_per_radian>\n</R>\n");
}

TEST(XmlValues, ListsCountOnlyEltChildrenAndReplaceTheDestination) {
  std::vector<int> list{9, 9, 9, 9};
  // Only elt children count, other keys are skipped, and the old contents are replaced, so four
  // nines become {1, 2}.
  from_xml(list, parse("<vector><elt>1</elt><note>x</note><elt>2</elt></vector>"));
  EXPECT_EQ(list, (std::vector<int>{1, 2}));
  from_xml(list, parse("<vector></vector>"));
  EXPECT_TRUE(list.empty());
  // A list must be a vector element; an element with any other name throws.
  EXPECT_THROW(from_xml(list, parse("<list></list>")), std::runtime_error);
}

TEST(XmlValues, MapsAreWrittenInKeyOrderAndTheLastRepeatedKeyWins) {
  std::map<std::string, int> map{{"b", 2}, {"a", 1}};
  // Entries come out in the map's sorted key order, a before b, each as an elt holding a pair node
  // with first and second.
  EXPECT_EQ(to_xml(map).to_string(),
            "<map>\n"
            " <elt>\n  <pair>\n   <first>a</first>\n   <second>1</second>\n  </pair>\n </elt>\n"
            " <elt>\n  <pair>\n   <first>b</first>\n   <second>2</second>\n  </pair>\n </elt>\n"
            "</map>\n");

  std::map<std::string, int> read{{"old", 5}};
  // Reading clears the map first, so the old entry goes, and later entries overwrite earlier ones,
  // so the second k wins with 2.
  from_xml(read, parse("<map><elt><pair><first>k</first><second>1</second></pair></elt>"
                       "<elt><pair><first>k</first><second>2</second></pair></elt></map>"));
  EXPECT_EQ(read, (std::map<std::string, int>{{"k", 2}}));
  from_xml(read, parse("<map></map>"));
  EXPECT_TRUE(read.empty());
  // An elt holding anything but a pair node throws.
  EXPECT_THROW(from_xml(read, parse("<map><elt><vector></vector></elt></map>")),
               std::runtime_error);
}

TEST(XmlValues, TypedAccessorsAddInOrderAndReadTheFirst) {
  XmlNode root("R");
  root.add_child("k", 1);
  root.add_child("k", 2);
  EXPECT_EQ(root.children().size(), 2u);
  int value = 0;
  root.get_child("k", value);
  EXPECT_EQ(value, 1);

  std::string text = "untouched";
  // get_child_optional returns false and leaves the destination untouched both for a missing key
  // and for a leaf, which has no keys.
  EXPECT_FALSE(root.get_child_optional("absent", text));
  EXPECT_FALSE(XmlNode::make_leaf("5").get_child_optional("k", text));
  EXPECT_EQ(text, "untouched");
  EXPECT_TRUE(root.get_child_optional("k", text));
  // An integer child read into a string gives its text, "1".
  EXPECT_EQ(text, "1");
  try {
    XmlNode::make_leaf("5").get_child("k", value);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not find field 'k' in 5\n");
  }
}

namespace {

// A persisted class and a derived one, following the convention.
struct Base {
  int size = 0;
  std::string name;
  virtual ~Base() = default;
  // Base writes its own element with a version key, which from_xml does not read.
  XmlNode to_xml() const {
    XmlNode node("Base");
    node.add_child("version", 2);
    node.add_child("size", size);
    node.add_child("name", name);
    return node;
  }
  // size is required, so a missing one throws; name is optional, so a file without it keeps the
  // name already set.
  void from_xml(XmlNode node) {
    node.assert_name("Base");
    node.get_child("size", size);
    node.get_child_optional("name", name);
  }
};

struct Derived : Base {
  double weight = 0;
  // The derived class writes its own fields first and its base last, under the key Base.
  XmlNode to_xml() const {
    XmlNode node("Derived");
    node.add_child("version", 1);
    node.add_child("weight", weight);
    node.add_child("Base", static_cast<const Base&>(*this));
    return node;
  }
  void from_xml(XmlNode node) {
    node.assert_name("Derived");
    node.get_child("weight", weight);
    // The Base key is read into the base subobject through the same convention, so its name check
    // and required fields apply.
    node.get_child("Base", static_cast<Base&>(*this));
  }
};

}  // namespace

TEST(XmlValues, ClassesWriteTheirOwnElementWithTheBaseLast) {
  Derived object;
  object.size = 3;
  object.name = "a<b.jpg";
  object.weight = 0.5;
  // The key Base holds the element Base, hence the doubled tags, and the "<" in the name is
  // escaped.
  EXPECT_EQ(to_xml(object).to_string(),
            "<Derived>\n <version>1</version>\n <weight>0.5</weight>\n <Base>\n  <Base>\n"
            "   <version>2</version>\n   <size>3</size>\n   <name>a&lt;b.jpg</name>\n"
            "  </Base>\n </Base>\n</Derived>\n");

  Derived back;
  back.name = "default";
  // Reading replaces the preset name "default" with the stored one.
  from_xml(back, parse(to_xml(object).to_string()));
  EXPECT_EQ(back.size, 3);
  EXPECT_EQ(back.name, "a<b.jpg");
  EXPECT_EQ(back.weight, 0.5);

  Base old_file;
  old_file.name = "kept";
  // An older version 1 file without a name still reads, and the name set beforehand is kept.
  from_xml(old_file, parse("<Base><version>1</version><size>4</size></Base>"));
  EXPECT_EQ(old_file.size, 4);
  EXPECT_EQ(old_file.name, "kept");
  try {
    from_xml(old_file, parse("<Base><version>1</version></Base>"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not find field 'size' in <Base>\n <version>1</version>\n</Base>\n\n");
  }
  // Base::from_xml's name check refuses a Derived element.
  EXPECT_THROW(from_xml(old_file, parse("<Derived></Derived>")), std::runtime_error);
}

TEST(XmlValues, EveryShapeRoundTrips) {
  using Entry = std::pair<std::filesystem::path, std::filesystem::path>;
  // A map of lists of pairs, including an empty list and an empty-string key, must round trip.
  std::map<int, std::vector<std::pair<std::string, double>>> nested{
      {3, {{"x", 0.25}, {"", -1e-300}}}, {-1, {}}};
  std::vector<Entry> paths{{"a.jpg", "b & c.jpg"}};
  auto shared = std::make_shared<Base>();
  shared->size = 7;
  // Both entries point to the same object.
  std::vector<std::shared_ptr<Base>> pointers{shared, shared};

  XmlNode root("R");
  root.add_child("version", 1);
  root.add_child("nested", nested);
  root.add_child("paths", paths);
  root.add_child("pointers", pointers);
  root.add_child("flag", true);
  root.add_child("ratio", 0.1f);
  // An XmlNode child is stored as the node itself, whatever its name.
  root.add_child("raw", XmlNode("Opaque"));
  const std::string text = root.to_string();

  XmlNode back = parse(text);
  EXPECT_EQ(back.to_string(), text);
  decltype(nested) nested_back;
  decltype(paths) paths_back;
  decltype(pointers) pointers_back;
  bool flag = false;
  float ratio = 0;
  XmlNode raw;
  back.get_child("nested", nested_back);
  back.get_child("paths", paths_back);
  back.get_child("pointers", pointers_back);
  back.get_child("flag", flag);
  back.get_child("ratio", ratio);
  back.get_child("raw", raw);
  EXPECT_EQ(nested_back, nested);
  EXPECT_EQ(paths_back, paths);
  ASSERT_EQ(pointers_back.size(), 2u);
  EXPECT_EQ(pointers_back[1]->size, 7);
  // The shared object is written twice and reads back as two separate objects, so the sharing is
  // not kept.
  EXPECT_NE(pointers_back[0], pointers_back[1]);  // read as two objects
  EXPECT_TRUE(flag);
  EXPECT_EQ(ratio, 0.1f);
  EXPECT_EQ(raw, back.get_child("raw"));
  EXPECT_EQ(raw.name(), "Opaque");
}

TEST(XmlValuesDeathTest, WritingAnEmptySharedPointerIsAFailedAssertion) {
  std::shared_ptr<Base> none;
  // An empty shared pointer cannot be written; to_xml stops on the failed assertion that names
  // value.
  EXPECT_EXIT(to_xml(none), testing::ExitedWithCode(1), "failed assertion `value'");
}
