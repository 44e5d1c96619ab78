// The process-wide settings store and the addresses of the services outside
// this program.
//
// g_settings is one QSettings with organisation and application "Velmora".
// On Linux that is an INI file (~/.config/Velmora/Velmora.conf) in which every
// value comes back as text: read switches with toBool() ("0", "false" and ""
// are off, any other text on) and numbers with toInt(&ok). Start-up creates
// the store before any window; it is never deleted, because worker threads
// (the stitch switches, the update check's proxy) read it until the process
// ends. Threads other than the GUI thread only call value(), which takes the
// store's file lock; nobody calls beginGroup() on g_settings.
#pragma once

#include <QString>

#include <string>

class QSettings;

extern QSettings* g_settings;

// Sets the application's organisation and application names to "Velmora",
// creates the store and makes it g_settings, makes ProductName::sname() read
// "stitcherSname" from it and takes VersionThread::s_prefix from it. With an
// INI file path (tests, never the user's store) the store is that file. A
// store made by an earlier call stays alive (a running thread may still read
// it) but is no longer g_settings.
QSettings* create_settings(QString const& ini_file = QString());

// The HTTP proxy of the preferences: with "useProxy" on, the text of
// "proxyAddress" and the number of "proxyPort" (0 when it is not a number);
// with it off (or no store) no proxy, and port_when_off, which differs between
// clients (the uploads take 80, the report and update checks 0).
struct ProxySetting {
  std::string server;  // empty: no proxy
  int port = 0;
};
ProxySetting proxy_setting(int port_when_off);

// An address of a service outside this program: the settings key that may
// replace it and the built-in default.
struct OutsideAddress {
  const char* key;
  const char* fallback;
};

namespace outside {
// The update-check service (VersionThread::s_prefix): the sharing service's
// root address.
inline constexpr OutsideAddress update_prefix{"updateServicePrefix", "https://share.velmora.org"};
// The problem-report server, without its "/beta".
inline constexpr OutsideAddress report_server{"reportServer", "https://reports.velmora.org"};
// The help pages, before "/stitcher/" or "/uploader/".
inline constexpr OutsideAddress help_site{"helpSite", "https://share.velmora.org"};
// The support-ticket page.
inline constexpr OutsideAddress support_page{"supportPage", "https://share.velmora.org/support"};
// The sharing service's name as the windows show it.
inline constexpr OutsideAddress site_name{"serviceSiteName", "Velmora Share"};
}  // namespace outside

// The stored text of the address without trailing slashes, or its default
// when the store is missing or holds no text for it.
std::string outside_address(OutsideAddress const& address);
