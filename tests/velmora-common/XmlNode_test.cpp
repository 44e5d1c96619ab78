// Tests of the XML tree: text form, reader errors, escapes, depth limit and
// the checked replacement of files.
#include "velmora-common/XmlNode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/common/support/FileText.h"
#include "tests/common/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Returns the message of the runtime_error that from_string throws, or "(parsed)" when the text
// parses; any other exception type passes through.
std::string parse_error_of(const std::string& text) {
  try {
    XmlNode::from_string(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(parsed)";
}

// The same, through a file read a block at a time.
std::string file_parse_error_of(const velmora_test::TempDir& folder, const std::string& text) {
  // Each call writes the text to case.xml in the given folder and reads it back through from_file.
  const std::string path = folder.write("case.xml", text);
  try {
    XmlNode::from_file(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(parsed)";
}

XmlNode integer_box(int x0, int y0, int x1, int y1) {
  // Builds the tree of an integer box through the library's to_xml for vw::BBox2i.
  return to_xml(vw::BBox2i(vw::Vector2i(x0, y0), vw::Vector2i(x1, y1)));
}

}  // namespace

TEST(XmlNodeWriter, VersionedRootAndEmptyListRoundTrip) {
  XmlNode root("R");
  root.add_child("version", 3);
  // The writer puts each element on its own line, indented one space per level, with a leaf's text
  // inline between its tags.
  EXPECT_EQ(root.to_string(), "<R>\n <version>3</version>\n</R>\n");
  root.add_child("images", std::vector<std::string>());
  const std::string text = root.to_string();
  // An empty list is still a node element: <vector></vector> under the images key.
  EXPECT_EQ(text, "<R>\n <version>3</version>\n <images>\n  <vector></vector>\n </images>\n</R>\n");

  XmlNode back = XmlNode::from_string(text);
  EXPECT_EQ(back.to_string(), text);
  XmlNode images = back.get_child("images");
  // Reading keeps that distinction: the empty vector comes back as a node with no children, not as
  // an empty leaf.
  EXPECT_FALSE(images.is_leaf());
  EXPECT_EQ(images.name(), "vector");
  EXPECT_TRUE(images.children().empty());
}

TEST(XmlNodeWriter, LeafTextKeepsWhitespaceAndEscapesOnlyAmpersandAndLessThan) {
  XmlNode root("R");
  root.add_child("blank", std::string("  two\n lines \n"));
  // The "&lt;" in the value must come back literally, so its ampersand is escaped again as
  // "&amp;lt;"; ">" and the non-ASCII letter are written unchanged.
  root.add_child("title", std::string("a<b & c>d &lt; &gt; é"));
  root.add_child("empty", std::string());
  const std::string text = root.to_string();
  EXPECT_NE(text.find("<blank>  two\n lines \n</blank>"), std::string::npos);
  EXPECT_NE(text.find("<title>a&lt;b &amp; c>d &amp;lt; &amp;gt; é</title>"), std::string::npos)
      << text;
  EXPECT_NE(text.find("<empty></empty>"), std::string::npos);

  XmlNode back = XmlNode::from_string(text);
  // Leaf text comes back byte for byte, leading and trailing spaces and line breaks included.
  EXPECT_EQ(back.get_child("blank").text(), "  two\n lines \n");
  EXPECT_EQ(back.get_child("title").text(), "a<b & c>d &lt; &gt; é");
  EXPECT_EQ(back.get_child("empty").text(), "");
}

TEST(XmlNodeReader, UnknownEntitiesAndLoneAmpersandsStayAsTheyAre) {
  XmlNode root = XmlNode::from_string("<R>\n <a>Tom & Jerry &gt; &amp</a>\n</R>\n");
  // The reader decodes only "&amp;" and "&lt;"; "&gt;", a lone "&" and "&amp" without its
  // semicolon stay as written.
  EXPECT_EQ(root.get_child("a").text(), "Tom & Jerry &gt; &amp");
}

TEST(XmlNodeReader, AcceptsFreeWhitespaceAndOddTagsAsTheWriterWouldNot) {
  // Whitespace before the root, after it and between tags is skipped, "\r\n" included, while text
  // inside a leaf, such as " x ", is kept.
  XmlNode root = XmlNode::from_string(
      "\n\t <R>  <a> \n <vector>\n</vector>\r\n </a>\n<b> x </b><b>2</b>"
      "<c d=\"1\">v</c d=\"1\"></R>\n\n \n");
  ASSERT_EQ(root.children().size(), 4u);
  EXPECT_EQ(root.children()[0].first, "a");
  EXPECT_EQ(root.children()[0].second.name(), "vector");
  // Keys may repeat; a lookup takes the first.
  EXPECT_EQ(root.get_child("b").text(), " x ");
  // Attributes are not parsed: the whole inner text of the tag becomes the key, and the closing
  // tag must repeat that text.
  EXPECT_EQ(root.children()[3].first, "c d=\"1\"");
  EXPECT_EQ(root.children()[3].second.text(), "v");

  // Text with no tags reads as a leaf, and empty input reads as an empty leaf.
  XmlNode leaf = XmlNode::from_string("just text");
  ASSERT_TRUE(leaf.is_leaf());
  EXPECT_EQ(leaf.text(), "just text");
  EXPECT_EQ(XmlNode::from_string("").text(), "");
}

TEST(XmlNodeReader, ErrorMessagesAreExact) {
  // The cases show the shape the reader enforces: node and key elements alternate, a key holds one
  // node element or leaf text, and a node holds only key elements. So text beside a tag, a second
  // node under one key, and text where keys are expected are each refused. An XML declaration is
  // not accepted and is reported as end of data.
  const std::pair<const char*, const char*> cases[] = {
      {"<R>\n <a>1</b>\n</R>", "Tag </b> has no previous matching tag"},
      {"<R>\n <a>\n  <x></x>\n  <y></y>\n </a>\n</R>", "Looking for </a> but instead found <y>"},
      {"<R></R>junk", "Extra data after end of xml"},
      {"<R></R><S></S>", "Extra data after end of xml"},
      {"abc<R></R>", "Extra data 'abc' before tag <R>"},
      {"<R>\n <a>1</a>\n junk\n</R>", "Expected tag but found 'junk\n'"},
      {"<R>", "End of data while parsing xml"},
      {"<R", "End of data while parsing xml"},
      {"<R>\n <a>1", "End of data while parsing xml"},
      {"<", "End of data while parsing xml"},
      {"</R>", "Tag </R> has no previous matching tag"},
      {"<R></S>", "Tag </S> has no previous matching tag"},
      {"<>", "Empty tag <>"},
      {"<R></></R>", "Empty tag </>"},
      {"<?xml version=\"1.0\"?>\n<R></R>\n", "End of data while parsing xml"},
      {"<R><a>text<v></v></a></R>", "Extra data 'text' before tag <v>"},
      {"<R><a><v></v><w></w></a></R>", "Looking for </a> but instead found <w>"},
      {"<R><a><b>1</b></a></R>", "Expected tag but found '1'"},
  };
  velmora_test::TempDir folder;
  // Each text goes through both from_string and from_file, and both readers must give the same
  // message.
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(parse_error_of(text), message) << "input: " << text;
    EXPECT_EQ(file_parse_error_of(folder, text), message) << "file: " << text;
  }
}

TEST(XmlNodeReader, RefusesNestingBeyondTheLimitWithoutCrashing) {
  // A level is one node tag <n> followed by one key tag <k>, so nested(L) reaches node depth L.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<n><k>";
    text += "x";
    for (int i = 0; i < levels; ++i) text += "</k></n>";
    return text;
  };
  // Exactly max_depth levels parse; one more level is refused with a message naming 256.
  XmlNode deep = XmlNode::from_string(nested(XmlNode::max_depth));
  EXPECT_EQ(deep.name(), "n");
  const std::string message = "Xml nested deeper than 256 levels";
  EXPECT_EQ(parse_error_of(nested(XmlNode::max_depth + 1)), message);
  // 500000 unclosed levels must be stopped by the depth limit, with the depth message rather than
  // a crash or the end-of-data message.
  std::string hostile;
  for (int i = 0; i < 500000; ++i) hostile += "<n><k>";
  EXPECT_EQ(parse_error_of(hostile), message);
}

TEST(XmlNodeLookup, MissingFieldsAndWrongNamesCarryTheNodeText) {
  XmlNode root("R");
  root.add_child("a", 1);
  root.add_child("a", 2);
  int value = 0;
  // Two children share the key a, and get_child reads the first.
  root.get_child("a", value);
  EXPECT_EQ(value, 1);

  try {
    root.get_child("missing", value);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The message carries the node's whole to_string text plus one more line break.
    EXPECT_EQ(std::string(e.what()),
              "Could not find field 'missing' in <R>\n <a>1</a>\n <a>2</a>\n</R>\n\n");
  }
  // A failed lookup leaves the destination as it was.
  EXPECT_EQ(value, 1);
  try {
    XmlNode::make_leaf("12").get_child("a");
    FAIL();
  } catch (const std::runtime_error& e) {
    // For a leaf, the message shows the leaf's text in place of a tree.
    EXPECT_EQ(std::string(e.what()), "Could not find field 'a' in 12\n");
  }
  try {
    root.assert_name("S");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Looking for type S but found " + root.to_string() + "\n");
  }
  try {
    XmlNode::from_string("").assert_name("VelmoraStitcher");
    FAIL();
  } catch (const std::runtime_error& e) {
    // An empty leaf is reported as "XML atom" rather than by its empty text.
    EXPECT_EQ(std::string(e.what()), "Looking for type VelmoraStitcher but found XML atom\n");
  }
  EXPECT_NO_THROW(root.assert_name("R"));
}

TEST(XmlNodeTree, HandlesShareTheirNode) {
  XmlNode root("R");
  // Copies of an XmlNode are handles to one node, so a child added through alias shows up in root.
  XmlNode alias = root;
  XmlNode child("C");
  alias.add_child("c", child);
  // child is changed after it is added, and root still sees x, so add_child stores the handle, not
  // a snapshot.
  child.add_child("x", 5);
  EXPECT_EQ(root.children().size(), 1u);
  EXPECT_EQ(root.get_child("c"), child);
  EXPECT_EQ(root.to_string(), "<R>\n <c>\n  <C>\n   <x>5</x>\n  </C>\n </c>\n</R>\n");
}

TEST(XmlNodeTree, GeneratedChildrenGiveTheSameTextAsAddedOnes) {
  // Each child is made when the writer comes to it; the text does not show it.
  auto children = [](int n) {
    // make_generated calls this function with a sink each time the children are needed, and each
    // call makes fresh pair nodes.
    return [n](const XmlNode::ChildSink& add) {
      for (int i = 0; i < n; ++i) {
        XmlNode pair("pair");
        pair.add_child("first", i);
        pair.add_child("second", "a<b&c");
        add("elt", pair);
      }
    };
  };
  for (int n : {0, 1, 3}) {
    XmlNode plain("map");
    // The plain tree gets the same children by feeding the same generator a sink that appends to
    // children() directly.
    children(n)([&](const char* key, const XmlNode& child) { plain.children().emplace_back(key, child); });
    XmlNode root("Root"), generated_root("Root");
    root.add_child("version", 1);
    root.add_child("m", plain);
    generated_root.add_child("version", 1);
    generated_root.add_child("m", XmlNode::make_generated("map", children(n)));
    EXPECT_EQ(generated_root.to_string(), root.to_string()) << n << " children";
    // Writing twice makes them twice; reading them keeps them.
    EXPECT_EQ(generated_root.to_string(), root.to_string()) << n << " children";
    // Taking children() of the generated node gives n children, and writing afterwards still gives
    // the same text.
    XmlNode const generated = generated_root.get_child("m");
    EXPECT_EQ(generated.children().size(), size_t(n));
    EXPECT_EQ(generated_root.to_string(), root.to_string()) << n << " children";
  }
}

TEST(XmlNodeFile, AGeneratedListLargerThanTheWriteBlockIsWrittenWhole) {
  velmora_test::TempDir folder;
  const std::string path = folder / "big.velmora";
  XmlNode plain("vector");
  // 200000 doubles make the text larger than 3 MiB.
  for (int i = 0; i < 200000; ++i) plain.add_child("elt", 1.0 / (i + 3));
  XmlNode root("Root");
  // The generated list makes the same 200000 elements only while the file is being written.
  root.add_child("list", XmlNode::make_generated("vector", [](const XmlNode::ChildSink& add) {
                   for (int i = 0; i < 200000; ++i) add("elt", to_xml(1.0 / (i + 3)));
                 }));
  root.to_file(path);
  XmlNode expected("Root");
  expected.add_child("list", plain);
  const std::string text = velmora_test::file_text(path);
  EXPECT_GT(text.size(), size_t(3) << 20);
  // EXPECT_TRUE on == is used instead of EXPECT_EQ so that a mismatch does not print two
  // multi-megabyte texts.
  EXPECT_TRUE(text == expected.to_string());
}

TEST(XmlNodeTreeDeathTest, OperationsOnAnEmptyHandleOrALeafAreFailedAssertions) {
  // A default XmlNode holds no data, and any use of it ends through the failed-assertion path with
  // exit code 1; the message names m_data and then the abort handler.
  EXPECT_EXIT(XmlNode().is_leaf(), testing::ExitedWithCode(1),
              "failed assertion `m_data'\nstitcher abort handler");
  // children() and add_child need a node element, so calling them on a leaf is a failed assertion
  // too.
  EXPECT_EXIT(XmlNode::make_leaf("x").children(), testing::ExitedWithCode(1),
              "failed assertion");
  EXPECT_EXIT(XmlNode::make_leaf("x").add_child("k", 1), testing::ExitedWithCode(1),
              "failed assertion");
}

TEST(XmlNodeFile, WritesAndReadsBack) {
  velmora_test::TempDir folder;
  const std::string path = folder / "project.velmora";
  XmlNode root = integer_box(1, 2, 3, 4);
  root.to_file(path);
  // The file holds exactly the to_string text.
  EXPECT_EQ(velmora_test::file_text(path), root.to_string());
  EXPECT_EQ(XmlNode::from_file(path).to_string(), root.to_string());

  // A larger file spans several read blocks.
  XmlNode big("big");
  for (int i = 0; i < 20000; ++i) big.add_child("elt", i);
  big.to_file(path);
  EXPECT_EQ(XmlNode::from_file(path).children().size(), 20000u);
  // Nothing but the target is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(XmlNodeFile, ReadingAFileGivesTheTreeOfItsText) {
  // Texts and tags of every length, so that some straddle the read blocks.
  XmlNode root("root");
  for (int i = 0; i < 6000; ++i) {
    XmlNode item("item");
    // Keys run from 3 to 39 characters (i % 37 extra k's), and texts from 0 to 100 characters plus
    // "&<", which grows when escaped. Tags and escapes therefore fall at many offsets within the
    // read blocks.
    item.add_child(("key" + std::string(std::size_t(i % 37), 'k')).c_str(), std::string(std::size_t(i % 101), 'a' + i % 26) + "&<");
    item.add_child("n", i);
    root.add_child("elt", item);
  }
  // The file reader must skip the surrounding whitespace just as the string reader does.
  const std::string text = "\n " + root.to_string() + " \n";
  velmora_test::TempDir folder;
  const std::string path = folder.write("big.xml", text);
  // The text is over 3 × 65536 bytes, and the file's tree must match the tree from_string builds
  // from the same text.
  ASSERT_GT(text.size(), 3u * 65536);
  EXPECT_EQ(XmlNode::from_file(path).to_string(), XmlNode::from_string(text).to_string());
  // A file that holds only text reads as a leaf.
  EXPECT_EQ(XmlNode::from_file(folder.write("text.xml", "just text")).text(), "just text");
}

TEST(XmlNodeFile, AChildReaderTakesTheChildrenOfItsNodeAsTheyAreRead) {
  const std::string text =
      "<R>\n <a>\n  <S>\n   <list>\n    <L>\n     <elt>1</elt>\n     <other>2</other>\n     <elt>\n"
      "      <P>\n       <x>3</x>\n      </P>\n     </elt>\n    </L>\n   </list>\n  </S>\n </a>\n"
      " <list>\n  <L>\n   <elt>4</elt>\n  </L>\n </list>\n</R>\n";
  velmora_test::TempDir folder;
  const std::string path = folder.write("doc.xml", text);
  std::vector<std::string> taken;
  // The keys {"a", "list"} form a path from the root that skips node element names: R, then a,
  // then S, then list, then L. Each child of the node at that path is passed to the function as it
  // is read, a leaf by its text and a node by its name.
  const XmlNode::ChildReader reader{{"a", "list"}, [&](const std::string& key, XmlNode child) {
                                      taken.push_back(key + "=" + (child.is_leaf() ? child.text() : child.name()));
                                    }};
  const XmlNode root = XmlNode::from_file(path, &reader);
  EXPECT_EQ(taken, (std::vector<std::string>{"elt=1", "other=2", "elt=P"}));
  // The node stays, empty; a node with the same keys elsewhere keeps its children.
  EXPECT_TRUE(root.get_child("a").get_child("list").children().empty());
  EXPECT_EQ(root.get_child("list").children().size(), 1u);

  // An error of the reader ends the reading.
  const XmlNode::ChildReader failing{{"a", "list"}, [](const std::string&, XmlNode) {
                                       throw std::runtime_error("refused");
                                     }};
  // An exception from the function stops the reading and propagates out of from_file.
  EXPECT_THROW(XmlNode::from_file(path, &failing), std::runtime_error);
}

TEST(XmlNodeFile, MissingFileIsReportedOnStandardErrorAndThrown) {
  const std::string path = "/nonexistent-folder/none.velmora";
  testing::internal::CaptureStderr();
  try {
    XmlNode::from_file(path);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Can't open '" + path + "' for input");
  }
  // The same message is printed to standard error with a line break and thrown without one.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open '" + path + "' for input\n");
}

TEST(XmlNodeFile, ReadingAFolderIsAnErrorNotAnEmptyDocument) {
  velmora_test::TempDir folder;
  testing::internal::CaptureStderr();
  // A folder must throw rather than read as an empty leaf; standard error is captured only to keep
  // the run's output quiet.
  EXPECT_THROW(XmlNode::from_file(folder.path()), std::runtime_error);
  testing::internal::GetCapturedStderr();
}

TEST(XmlNodeFile, FailedWriteThrowsNamingThePathAndKeepsThePreviousFile) {
  velmora_test::TempDir folder;
  const std::string path = folder / "r.info";
  XmlNode small("QuadTreeInfo");
  small.add_child("version", 1);
  small.to_file(path);
  const std::string previous = velmora_test::file_text(path);

  XmlNode big("QuadTreeInfo");
  for (int i = 0; i < 1000; ++i) big.add_child("elt", i);

  // A file-size limit makes the write fail the way a full disk does.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // SIGXFSZ is ignored above, so writing past this 100-byte limit fails with an error instead of
  // ending the process; the 1000-element tree is far larger than 100 bytes.
  limited.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string message;
  try {
    big.to_file(path);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);

  // The limit was restored just above, so the write into a missing folder below fails for its own
  // reason.
  EXPECT_NE(message.find(path), std::string::npos) << message;
  // The failed write leaves the old text in place, with no partial or extra file beside it.
  EXPECT_EQ(velmora_test::file_text(path), previous);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  try {
    // Writing into a folder that does not exist must throw, with the path in the message.
    small.to_file(folder / "no-such-folder/r.info");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-folder/r.info"), std::string::npos);
  }
}
