// The Preferences dialog of both products: the network proxy that every
// client of the program (uploads, problem reports, the update check) reads
// from the settings store when its next transfer begins.
//
// Keys: "useProxy" (the box's check state, 0 or 2; readers take any non-zero
// value as on), "proxyAddress" and "proxyPort" (texts as typed). With the
// proxy on, Ok stores nothing until the address is given and the port is a
// whole number from 1 to 65535; with it off the texts are stored unchecked.
// The address may hold credentials ("user:password@host"): it is never logged.
#pragma once

#include <QDialog>

#include <memory>

class Ui_OptionsDialogClass;

class OptionsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit OptionsDialog(QWidget* parent = nullptr);
  ~OptionsDialog() override;

  // The refusal of Ok for these field texts with the proxy on, or empty when
  // they may be stored.
  static QString proxy_error(QString const& address, QString const& port);

 private slots:
  void on_useProxy_stateChanged(int state);
  void on_cancelButton_clicked();
  void on_okButton_clicked();

 private:
  std::unique_ptr<Ui_OptionsDialogClass> m_ui;
};
