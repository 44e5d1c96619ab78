// The process-wide settings store: see Settings.h.
#include "uploader/Settings.h"

#include <QCoreApplication>
#include <QSettings>

#include "common/ProductName.h"
#include "uploader/VersionThread.h"

// Null until create_settings runs; proxy_setting and outside_address check for that.
QSettings* g_settings = nullptr;

namespace {
const char* const kName = "Velmora";
}  // namespace

QSettings* create_settings(QString const& ini_file) {
  QCoreApplication::setOrganizationName(kName);
  QCoreApplication::setOrganizationDomain("velmora.org");
  QCoreApplication::setApplicationName(kName);
  g_settings = ini_file.isEmpty() ? new QSettings(kName, kName)
                                  : new QSettings(ini_file, QSettings::IniFormat);
  // The reader looks up g_settings at each call, so it follows the latest store.
  ProductName::set_sname_reader([] {
    return g_settings->value("stitcherSname", ProductName::default_sname).toString().toStdString();
  });
  // Set after g_settings is assigned, since outside_address reads it.
  VersionThread::s_prefix = outside_address(outside::update_prefix);
  return g_settings;
}

ProxySetting proxy_setting(int port_when_off) {
  ProxySetting proxy;
  proxy.port = port_when_off;
  if (!g_settings || !g_settings->value("useProxy", false).toBool()) return proxy;
  proxy.server = g_settings->value("proxyAddress", QString()).toString().toStdString();
  bool ok = false;
  proxy.port = g_settings->value("proxyPort", 0).toInt(&ok);
  // A "proxyPort" of "abc" fails the conversion and gives port 0.
  if (!ok) proxy.port = 0;
  return proxy;
}

std::string outside_address(OutsideAddress const& address) {
  QString text;
  if (g_settings) text = g_settings->value(address.key).toString();
  while (text.endsWith('/')) text.chop(1);
  return text.isEmpty() ? std::string(address.fallback) : text.toStdString();
}
