/*
 * Checks that parseGml returns the text inside the first url element of a .gml file, writing one
 * file per case into a temporary folder. No match, a wrong suffix or a missing file gives an empty
 * optional.
 */
#include "common/GmlParser.h"

#include "tests/common/support/TempDir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using velmora_test::TempDir;

TEST(GmlParser, FirstLinkOfTheFile) {
  TempDir dir;
  struct Case {
    std::string name, text;
    std::optional<QString> link;
  };
  // Only a lowercase .gml suffix is read, and an opening tag without a matching lowercase closing
  // tag yields no link.
  const std::vector<Case> cases = {
      {"a.gml", "<gml>\n<url>http://x/1</url>\n<url>http://x/2</url>\n", QString("http://x/1")},
      {"b.gml", "  <url>a</url><url>b</url>\n", QString("a")},  // stops at the first closing tag
      {"c.gml", "<url></url>\n", QString("")},
      {"d.gml", "<url>open only\n<URL>x</URL>\n", std::nullopt},  // case counts
      {"e.GML", "<url>x</url>\n", std::nullopt},
      {"f.gml.txt", "<url>x</url>\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(c.name, c.text);
    EXPECT_EQ(GmlParser::parseGml(QString::fromStdString(path)), c.link);
  }
  EXPECT_EQ(GmlParser::parseGml(QString::fromStdString(dir / "missing.gml")), std::nullopt);
}

}  // namespace
