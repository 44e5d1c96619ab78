#include "velmora-common/Paths.h"

#include "tests/common/support/TempDir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using velmora_test::ScopedEnv;

TEST(Paths, FoldersFromHome) {
  ScopedEnv home("HOME", "/Users/photographer");
  EXPECT_EQ(get_pictures_folder(), "/Users/photographer/Pictures");
  EXPECT_EQ(get_velmora_folder(), "/Users/photographer/Velmoras");
  EXPECT_EQ(get_logs_folder(), "/Users/photographer/Velmoras/Logs/");
  EXPECT_EQ(get_documents_folder(), "/Users/photographer/Documents");
  // A change of HOME shows in the next call.
  ScopedEnv other("HOME", "/srv/u");
  EXPECT_EQ(get_velmora_folder(), "/srv/u/Velmoras");
}

TEST(Paths, FoldersWithoutHomeComeFromThePasswordDatabase) {
  const struct passwd* entry = getpwuid(getuid());
  const std::string home = entry && entry->pw_dir && *entry->pw_dir ? entry->pw_dir : "";
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv unset("HOME", value);
    if (home.empty()) {
      // No entry either: the old fallback, the folder "/home" itself.
      EXPECT_EQ(get_pictures_folder(), "/home");
      EXPECT_EQ(get_velmora_folder(), "/home");
      EXPECT_EQ(get_logs_folder(), "/home/Logs/");
    } else {
      EXPECT_EQ(get_pictures_folder(), home + "/Pictures");
      EXPECT_EQ(get_logs_folder(), home + "/Velmoras/Logs/");
    }
  }
}

TEST(Paths, ResourcesFolderFromEachSource) {
  using internal::resources_folder_for;
  // Installed: share/velmora beside the program's bin.
  EXPECT_EQ(resources_folder_for("/opt/velmora/bin/velmora", nullptr, "/src/build", "/src/resources"),
            "/opt/velmora/bin/../share/velmora");
  // In the build tree, at any depth: the source tree's resources.
  EXPECT_EQ(resources_folder_for("/src/build/uploader/velmora", nullptr, "/src/build", "/src/resources"),
            "/src/resources");
  EXPECT_EQ(resources_folder_for("/src/build/velmora", nullptr, "/src/build", "/src/resources"),
            "/src/resources");
  // A sibling folder that merely starts with the same letters is no build tree.
  EXPECT_EQ(resources_folder_for("/src/build2/bin/velmora", nullptr, "/src/build", "/src/resources"),
            "/src/build2/bin/../share/velmora");
  // The environment variable overrides both; an empty value does not count.
  EXPECT_EQ(resources_folder_for("/src/build/velmora", "/t/res", "/src/build", "/src/resources"), "/t/res");
  EXPECT_EQ(resources_folder_for("/opt/bin/velmora", "", "/src/build", "/src/resources"),
            "/opt/bin/../share/velmora");
}

TEST(Paths, ResourcesFolderOfThisTestProgram) {
  {
    ScopedEnv unset("VELMORA_RESOURCES", nullptr);
    // This test runs from the build tree.
    EXPECT_EQ(get_resources_folder(), std::string(VELMORA_SOURCE_DIR) + "/resources");
  }
  ScopedEnv set("VELMORA_RESOURCES", "/tmp/velmora-res");
  EXPECT_EQ(get_resources_folder(), "/tmp/velmora-res");
  EXPECT_EQ(get_textpix_folder(), "/tmp/velmora-res/textpix");
  EXPECT_EQ(get_pcasift_folder(), "/tmp/velmora-res/pcasift/");
}

TEST(Paths, ExtractVelmoraName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/pano.velmora", "pano"},
      {"/a/b/pano.VELMORA", "pano.VELMORA"},
      {"/a/b/pano", "pano"},
      {"/a/b/", "."},
      {"pano.velmora", "pano"},
      {".velmora", ""},
      {"/a/x.velmora.bak", "x.velmora.bak"},
      {"a.velmora.velmora", "a.velmora"},
      {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(extract_velmora_name(path), name) << path;
}

}  // namespace
