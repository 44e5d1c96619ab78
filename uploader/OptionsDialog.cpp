// The Preferences dialog: see OptionsDialog.h.
#include "uploader/OptionsDialog.h"

#include <QMessageBox>
#include <QSettings>

#include "common/Global.h"
#include "uploader/BatchDialog.h"
#include "uploader/Settings.h"
#include "ui_OptionsDialog.h"

OptionsDialog::OptionsDialog(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui_OptionsDialogClass>()) {
  m_ui->setupUi(this);
  // The fields start enabled only when the stored proxy is on, the same rule
  // on_useProxy_stateChanged applies later.
  const bool use_proxy = g_settings->value("useProxy", false).toBool();
  m_ui->useProxy->setChecked(use_proxy);
  m_ui->proxyAddress->setText(g_settings->value("proxyAddress", QString()).toString());
  m_ui->proxyPort->setText(g_settings->value("proxyPort", QString()).toString());
  m_ui->proxyAddress->setEnabled(use_proxy);
  m_ui->proxyPort->setEnabled(use_proxy);
}

OptionsDialog::~OptionsDialog() = default;

QString OptionsDialog::proxy_error(QString const& address, QString const& port) {
  if (address.isEmpty()) return tr("Must enter a proxy server address");
  if (port.isEmpty()) return tr("Must enter a proxy server port");
  // The same conversion as the readers of "proxyPort".
  bool ok = false;
  const int number = port.toInt(&ok, 10);
  if (!ok) return tr("Proxy port must be a number");
  // For example, "8080" passes, "80x" fails the conversion, and "0" or "70000" fail the range
  // check.
  if (number < 1 || number > 65535) return tr("Proxy port must be a number from 1 to 65535");
  return QString();
}

void OptionsDialog::on_useProxy_stateChanged(int state) {
  // Only Qt::Checked enables the fields; every other state disables them.
  const bool on = state == Qt::Checked;
  m_ui->proxyPort->setEnabled(on);
  m_ui->proxyAddress->setEnabled(on);
}

// Cancel closes the dialog without writing any key.
void OptionsDialog::on_cancelButton_clicked() { reject(); }

void OptionsDialog::on_okButton_clicked() {
  const QString address = m_ui->proxyAddress->text();
  const QString port = m_ui->proxyPort->text();
  const bool use_proxy = m_ui->useProxy->isChecked();
  if (use_proxy) {
    const QString error = proxy_error(address, port);
    if (!error.isEmpty()) {
      LOG_DIALOG("Error", error.toStdString());
      // No message box is shown once global::threw_exception is set. The dialog stays open either
      // way, because the return comes before accept.
      if (!global::threw_exception) QMessageBox::critical(this, tr("Error"), error, QMessageBox::Ok);
      return;
    }
  }
  // All three together, so a refused Ok leaves the stored proxy as it was.
  g_settings->setValue("useProxy", static_cast<int>(m_ui->useProxy->checkState()));
  g_settings->setValue("proxyAddress", address);
  g_settings->setValue("proxyPort", port);
  accept();
}
