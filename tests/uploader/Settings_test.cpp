// Tests of the process-wide settings store: the INI text read back as
// switches and numbers, the short name read from it, the proxy of the
// preferences and the outside addresses with their defaults.
#include "uploader/Settings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>

#include "common/ProductName.h"
#include "tests/common/support/TempDir.h"
#include "uploader/VersionThread.h"

namespace {

// Each test makes its own store; afterwards the process has none again.
class SettingsTest : public testing::Test {
 protected:
  // Writes the INI text into this test's folder and makes that file the process-wide store.
  void use_file(std::string const& text) {
    create_settings(QString::fromStdString(dir.write("settings.ini", text)));
  }
  void TearDown() override {
    // Clearing the store pointer, the short-name reader and VersionThread's prefix lets the next
    // test start from the defaults.
    g_settings = nullptr;  // the store itself is never deleted
    ProductName::set_sname_reader({});
    VersionThread::s_prefix = outside::update_prefix.fallback;
  }
  velmora_test::TempDir dir;
};

TEST_F(SettingsTest, IniTextReadsAsSwitchesAndShortName) {
  use_file("[General]\nuseProxy=2\ncheckForUpdates=0\nmercatorProjection=false\n"
           "stitcherSname=Stitch Pro\n");
  // useProxy=2 reads as true: any other number than 0 is a true switch, while 0 and false read as
  // false.
  EXPECT_TRUE(g_settings->value("useProxy", false).toBool());
  EXPECT_FALSE(g_settings->value("checkForUpdates", true).toBool());
  EXPECT_FALSE(g_settings->value("mercatorProjection", true).toBool());
  // A missing key gives the default passed in.
  EXPECT_TRUE(g_settings->value("missing", true).toBool());
  EXPECT_EQ(ProductName::sname(), "Stitch Pro");

  g_settings->remove("stitcherSname");
  // With the key gone, the short name falls back to Stitch.
  EXPECT_EQ(ProductName::sname(), "Stitch");
  EXPECT_EQ(QCoreApplication::organizationName(), "Velmora");
  EXPECT_EQ(QCoreApplication::applicationName(), "Velmora");
}

TEST_F(SettingsTest, UserStoreIsTheVelmoraIniFile) {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir.path()));
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(dir.path()));
  create_settings();
  // With the user path pointed at dir, the store lands at Velmora/Velmora.conf under it.
  EXPECT_EQ(g_settings->fileName().toStdString(), dir / "Velmora/Velmora.conf");
  g_settings->setValue("checkForUpdates", false);
  g_settings->sync();
  EXPECT_EQ(g_settings->status(), QSettings::NoError);
  // A separate INI reader sees the value, so sync wrote it to disk.
  QSettings reread(g_settings->fileName(), QSettings::IniFormat);
  EXPECT_FALSE(reread.value("checkForUpdates", true).toBool());
}

TEST_F(SettingsTest, ProxyOnlyWhenSwitchedOn) {
  struct Case {
    const char* ini;
    int port_when_off;
    std::string server;
    int port;
  };
  // port_when_off is the port returned while the proxy is off; with it on, a missing or
  // non-numeric port gives 0, e.g. proxyPort=eighty gives 0.
  const Case cases[] = {
      {"useProxy=2\nproxyAddress=proxy.lan\nproxyPort=3128\n", 80, "proxy.lan", 3128},
      {"useProxy=true\nproxyAddress=proxy.lan\nproxyPort=8080\n", 0, "proxy.lan", 8080},
      {"useProxy=2\nproxyAddress=proxy.lan\nproxyPort=eighty\n", 80, "proxy.lan", 0},
      {"useProxy=2\nproxyAddress=proxy.lan\n", 80, "proxy.lan", 0},
      {"useProxy=0\nproxyAddress=proxy.lan\nproxyPort=3128\n", 80, "", 80},
      {"useProxy=0\nproxyAddress=proxy.lan\nproxyPort=3128\n", 0, "", 0},
      {"proxyAddress=proxy.lan\nproxyPort=3128\n", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    use_file(std::string("[General]\n") + c.ini);
    const ProxySetting proxy = proxy_setting(c.port_when_off);
    EXPECT_EQ(proxy.server, c.server);
    EXPECT_EQ(proxy.port, c.port);
  }
  // With no store at all, proxy_setting acts as with the proxy off.
  g_settings = nullptr;
  EXPECT_EQ(proxy_setting(80).server, "");
  EXPECT_EQ(proxy_setting(80).port, 80);
}

TEST_F(SettingsTest, OutsideAddressesHaveDefaultsAndFollowTheStore) {
  // Before any store exists, the help site has its built-in value.
  EXPECT_EQ(outside_address(outside::help_site), "https://share.velmora.org");
  use_file("[General]\nupdateServicePrefix=http://127.0.0.1:8000//\nreportServer=\n"
           "serviceSiteName=Pano Club\n");
  EXPECT_EQ(outside_address(outside::update_prefix), "http://127.0.0.1:8000");
  EXPECT_EQ(VersionThread::s_prefix, "http://127.0.0.1:8000");
  // An empty value or an absent key gives the address's fallback.
  EXPECT_EQ(outside_address(outside::report_server), outside::report_server.fallback);
  EXPECT_EQ(outside_address(outside::support_page), outside::support_page.fallback);
  EXPECT_EQ(outside_address(outside::site_name), "Pano Club");
}

}  // namespace
