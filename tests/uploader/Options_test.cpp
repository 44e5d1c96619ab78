// Tests of the viewer options: the settings scope (a temporary one, never the
// user's), the mouse sensitivity through its INI text, and the edits of the
// scene-graph readers' option text.
#include "uploader/Options.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <osgDB/Options>
#include <osgDB/Registry>

namespace {

class OptionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // QTemporaryDir can fail to create its directory, and then the redirect below would point
    // nowhere.
    ASSERT_TRUE(scope.isValid());
    // Every QSettings in user scope now resolves inside the temporary directory, so the user's
    // real settings are never read or changed.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, scope.path());
    // The registry is a process-wide singleton that Options writes its option text into, so it is
    // cleared before each test.
    osgDB::Registry::instance()->setOptions(nullptr);
  }
  // Cleared again so later tests in the same binary do not inherit this test's option text.
  void TearDown() override { osgDB::Registry::instance()->setOptions(nullptr); }

  static QSettings viewer_settings() {
    // Tests write here and expect a new Options to read it back, so these names must be the ones
    // Options opens.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Corvanta", "Panorama");
  }

  static std::string option_text() {
    const osgDB::Options* options = osgDB::Registry::instance()->getOptions();
    return options ? options->getOptionString() : std::string("<none>");
  }

  static void set_option_text(const std::string& text) {
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options(text);
    osgDB::Registry::instance()->setOptions(options.get());
  }

  QTemporaryDir scope;
};

TEST_F(OptionsTest, fresh_scope_gives_sensitivity_one_half_and_compressed_image_data) {
  Options options;
  EXPECT_FLOAT_EQ(options.getMouseSensitivity(), 0.5f);
  EXPECT_FLOAT_EQ(options.getOrCreateManipulator()->getMouseSensitivity(), 0.5f);
  // The manipulator is created once and the same object is returned after that.
  EXPECT_EQ(options.getOrCreateManipulator(), options.getOrCreateManipulator());
  // The default text carries a trailing blank after its one word.
  EXPECT_EQ(option_text(), "compressImageData ");
  EXPECT_FALSE(options.checkCacheEnabled());
  EXPECT_TRUE(options.checkPersistentConnEnabled());
  // The settings file lies in the temporary scope.
  EXPECT_TRUE(viewer_settings().fileName().startsWith(scope.path()));
}

TEST_F(OptionsTest, stored_sensitivity_is_read_back_through_its_text) {
  // A text that is not a number.
  viewer_settings().setValue("input/mouse_sensitivity", "fast");
  {
    Options options;
    // The text is read as 0, not as the 0.5 default.
    EXPECT_FLOAT_EQ(options.getMouseSensitivity(), 0.0f);
    EXPECT_FLOAT_EQ(options.getOrCreateManipulator()->getMouseSensitivity(), 0.0f);
    // The setter updates the existing manipulator and stores the value, as the reopened Options
    // below shows.
    options.setMouseSensitivity(0.25f);
    EXPECT_FLOAT_EQ(options.getOrCreateManipulator()->getMouseSensitivity(), 0.25f);
  }
  Options reopened;
  EXPECT_FLOAT_EQ(reopened.getMouseSensitivity(), 0.25f);
  EXPECT_FLOAT_EQ(reopened.getOrCreateManipulator()->getMouseSensitivity(), 0.25f);
}

TEST_F(OptionsTest, setup_writes_the_cache_flag_back) {
  {
    Options options;
    EXPECT_FALSE(viewer_settings().contains("cache/enabled"));
    // The block ends this Options before the settings are read again.
    options.setupOptions();
  }
  QSettings settings = viewer_settings();
  ASSERT_TRUE(settings.contains("cache/enabled"));
  // setupOptions writes the flag even when it was absent, as false.
  EXPECT_FALSE(settings.value("cache/enabled").toBool());

  settings.setValue("cache/enabled", true);
  Options options;
  options.setupOptions();
  EXPECT_TRUE(options.checkCacheEnabled());
}

TEST_F(OptionsTest, persistent_connections_edit_the_option_text_word_by_word) {
  Options options;
  options.setPersistentConnEnabled(true);
  options.setPersistentConnEnabled(true);
  // Each call appends the word with a blank, without checking for one already there.
  EXPECT_EQ(option_text(), "compressImageData persistentConn persistentConn ");
  EXPECT_TRUE(options.checkPersistentConnEnabled());

  // Every occurrence goes, its blank stays.
  options.setPersistentConnEnabled(false);
  // Each occurrence is removed but its blank is kept: the original blank plus two more.
  EXPECT_EQ(option_text(), "compressImageData   ");
  EXPECT_FALSE(options.checkPersistentConnEnabled());
  EXPECT_FALSE(viewer_settings().value("streaming/persistent_conn").toBool());

  // Absent: the empty replacement is appended with its blank.
  options.setPersistentConnEnabled(false);
  EXPECT_EQ(option_text(), "compressImageData    ");
}

TEST_F(OptionsTest, replace_option_replaces_inside_longer_tokens) {
  Options options;
  set_option_text("persistentConnX a persistentConn ");
  // The replacement matches inside longer words too, so "persistentConnX" becomes "pX".
  options.replaceOption("persistentConn", "p");
  EXPECT_EQ(option_text(), "pX a p ");
}

TEST_F(OptionsTest, set_option_value_rewrites_pairs_of_the_key) {
  struct Case {
    const char* text;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"compressImageData level=3 x=1 ", "level", "compressImageData level=7 x=1 "},
      {"compressImageData ", "level", "compressImageData level=7 "},
      {"compressImageData level ", "level", "compressImageData level "},
      {"tile.level=3 level=4 ", "level", "tile.level=7 level=7 "},
      // The key is taken literally, not as a pattern.
      {"axb=1 a.b=2 ", "a.b", "axb=1 a.b=7 "},
  };
  // One Options serves every case, because each case sets the registry text again before the edit.
  Options options;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    set_option_text(c.text);
    options.setOptionValue(c.key, "7");
    EXPECT_EQ(option_text(), c.expected);
  }
}

TEST_F(OptionsTest, instance_is_one_object) {
  Options* first = Options::instance();
  EXPECT_EQ(first, Options::instance());
  // Both calls return one Options, so they also share its one manipulator.
  EXPECT_EQ(first->getOrCreateManipulator(), Options::instance()->getOrCreateManipulator());
}

}  // namespace
