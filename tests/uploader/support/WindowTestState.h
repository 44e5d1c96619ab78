// Test helper: the fresh state a stitcher-window test starts from, made per
// test: a settings file of its own (no update check at start), update checks
// sent to a closed port, batch mode off with no stored error, and the
// window's information boxes recorded instead of shown.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include "common/Global.h"
#include "tests/common/support/TempDir.h"
#include "uploader/Settings.h"
#include "uploader/StitcherWindow.h"
#include "uploader/VersionThread.h"

namespace velmora_test {

class WindowTestState {
 public:
  WindowTestState() : m_shown_information(stitcher_dialogs().information) {
    create_settings(QString::fromStdString(dir / "settings.ini"));
    g_settings->setValue("checkForUpdates", false);
    VersionThread::s_prefix = "http://127.0.0.1:9";
    global::batch_mode = false;
    global::threw_exception = false;
    global::exception.reset();
    stitcher_dialogs().information = [this](QWidget*, QString const& title, QString const& text) {
      titles << title;
      texts << text;
    };
  }
  ~WindowTestState() {
    stitcher_dialogs().information = m_shown_information;
    global::batch_mode = false;
  }
  WindowTestState(WindowTestState const&) = delete;
  WindowTestState& operator=(WindowTestState const&) = delete;

  TempDir dir;
  // The information boxes, in order.
  QStringList titles;
  QStringList texts;

 private:
  decltype(StitcherDialogs::information) m_shown_information;
};

}  // namespace velmora_test
