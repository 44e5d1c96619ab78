// Tests of the remembered dialog folders on a temporary settings file: the
// defaults under the home folder, the save folder following the add folder,
// and what the setters store of a chosen file.
#include "uploader/FolderSettings.h"

#include <gtest/gtest.h>

#include <QSettings>

#include <cstdlib>
#include <optional>

#include "common/ProductName.h"
#include "tests/common/support/TempDir.h"
#include "uploader/Settings.h"
#include "uploader/VersionThread.h"

namespace {

class FolderSettingsTest : public testing::Test {
 protected:
  // HOME is pointed at a fixed folder so the defaults are predictable, and the settings go to a
  // fresh temporary ini file.
  void SetUp() override {
    if (char const* home = std::getenv("HOME")) m_home = home;
    setenv("HOME", "/home/ada", 1);
    create_settings(QString::fromStdString(dir / "settings.ini"));
  }
  void TearDown() override {
    // HOME is put back as it was, or removed if it was unset before.
    if (m_home) setenv("HOME", m_home->c_str(), 1);
    else unsetenv("HOME");
    g_settings = nullptr;  // the store itself is never deleted
    // The product-name reader and the update prefix are set back to their defaults so later tests
    // start from them.
    ProductName::set_sname_reader({});
    VersionThread::s_prefix = outside::update_prefix.fallback;
  }
  velmora_test::TempDir dir;
  std::optional<std::string> m_home;
};

TEST_F(FolderSettingsTest, DefaultsWithoutSettings) {
  // The open folder defaults to Velmoras under home; the other three default to Pictures.
  EXPECT_EQ(folder_setting(FolderKind::open), "/home/ada/Velmoras");
  EXPECT_EQ(folder_setting(FolderKind::add), "/home/ada/Pictures");
  EXPECT_EQ(folder_setting(FolderKind::save), "/home/ada/Pictures");
  EXPECT_EQ(folder_setting(FolderKind::export_), "/home/ada/Pictures");
}

TEST_F(FolderSettingsTest, KeysRoundTripThroughTheFile) {
  struct Case {
    FolderKind kind;
    char const* key;
    char const* chosen;
    char const* folder;
  };
  // Each setter stores the folder of the chosen file. A file at the root gives "/", and spaces and
  // non-ASCII names must survive the ini file.
  Case const cases[] = {
      {FolderKind::open, "openDirectory", "/srv/projects/survey.velmora", "/srv/projects"},
      {FolderKind::add, "addDirectory", "/media/card/DCIM/100/IMG_0001.JPG", "/media/card/DCIM/100"},
      {FolderKind::save, "saveDirectory", "/home/ada/Velmoras/a b/ä.velmora", "/home/ada/Velmoras/a b"},
      {FolderKind::export_, "exportDirectory", "/big.tif", "/"},
  };
  for (Case const& c : cases) set_folder_setting(c.kind, QString::fromUtf8(c.chosen));
  // sync writes the file, and status shows whether the write failed.
  g_settings->sync();
  ASSERT_EQ(g_settings->status(), QSettings::NoError);

  // A separate QSettings on the same file proves the values reached the disk; create_settings then
  // reloads the store that folder_setting reads.
  QSettings reread(g_settings->fileName(), QSettings::IniFormat);
  create_settings(g_settings->fileName());
  for (Case const& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(reread.value(c.key).toString(), QString::fromUtf8(c.folder));
    EXPECT_EQ(folder_setting(c.kind), QString::fromUtf8(c.folder));
  }
}

TEST_F(FolderSettingsTest, SaveFolderFollowsAddFolderUntilSaved) {
  set_folder_setting(FolderKind::add, "/Volumes/Card/DCIM/100/IMG_0001.JPG");
  // The save folder has not been set yet, so it tracks each new add folder.
  EXPECT_EQ(folder_setting(FolderKind::save), "/Volumes/Card/DCIM/100");
  set_folder_setting(FolderKind::add, "/Volumes/Card/DCIM/101/IMG_0101.JPG");
  EXPECT_EQ(folder_setting(FolderKind::save), "/Volumes/Card/DCIM/101");

  set_folder_setting(FolderKind::save, "/home/ada/Velmoras/survey.velmora");
  set_folder_setting(FolderKind::add, "/Volumes/Card/DCIM/102/IMG_0201.JPG");
  // Once a save folder is set, later add folders no longer change it, and the open folder also
  // reads as the saved folder.
  EXPECT_EQ(folder_setting(FolderKind::save), "/home/ada/Velmoras");
  EXPECT_EQ(folder_setting(FolderKind::open), "/home/ada/Velmoras");
}

TEST(FolderOf, TextBeforeTheLastSlash) {
  EXPECT_EQ(folder_of("/Users/u/pics/IMG_0001.JPG"), "/Users/u/pics");
  // A trailing slash is dropped; a file at the root gives "/", and a bare name gives an empty
  // string.
  EXPECT_EQ(folder_of("/Users/u/pics/"), "/Users/u/pics");
  EXPECT_EQ(folder_of("/x.jpg"), "/");
  EXPECT_EQ(folder_of("x.jpg"), "");
}

}  // namespace
