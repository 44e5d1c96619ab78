// The "Check for Updates" dialog: names the running product and version,
// asks the caller's update-check thread for news on request and shows the
// answer, and holds the switch "checkForUpdates" that makes the windows check
// at every start.
//
// The service's message is shown HTML-escaped, with only http(s) addresses
// made links (opened in the web browser): markup in it shows as text.
// Callers run the dialog modally, with their own handler of the thread's
// finished() detached meanwhile; the thread stays theirs and keeps running.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

#include "common/ProductName.h"

class Ui_VersionDialogClass;
class VersionThread;

class VersionDialog : public QDialog {
  Q_OBJECT

 public:
  VersionDialog(ProductName::Product product, QWidget* parent, VersionThread* thread);
  ~VersionDialog() override;

 public slots:
  void versionFinished();
  void versionAborted(QString text);

 private slots:
  void on_checkButton_clicked();
  void on_checkOnStartup_stateChanged(int state);
  void on_buttonBox_rejected();

 private:
  void show_result(QString const& text);
  void revertButtons();

  std::unique_ptr<Ui_VersionDialogClass> m_ui;
  VersionThread* m_thread;  // not owned
};
