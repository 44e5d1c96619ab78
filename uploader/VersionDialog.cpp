// The "Check for Updates" dialog: see VersionDialog.h.
#include "uploader/VersionDialog.h"

#include <QPushButton>
#include <QSettings>

#include "uploader/RichText.h"
#include "uploader/Settings.h"
#include "uploader/VersionThread.h"
#include "ui_VersionDialog.h"

VersionDialog::VersionDialog(ProductName::Product product, QWidget* parent, VersionThread* thread)
    : QDialog(parent), m_ui(std::make_unique<Ui_VersionDialogClass>()), m_thread(thread) {
  m_ui->setupUi(this);
  // The uploader uses default_uname; every other product uses sname().
  const std::string name =
      product == ProductName::uploader ? ProductName::default_uname : ProductName::sname();
  m_ui->versionLabel->setText(QString::fromStdString("You are currently running Velmora " + name +
                                                     " version " + ProductName::version()));
  // Hidden until the first result arrives.
  m_ui->resultLabel->hide();
  // When the setting has never been stored, it defaults to true.
  m_ui->checkOnStartup->setChecked(g_settings->value("checkForUpdates", true).toBool());
  // Both connections are queued, so the slots run on the dialog's thread even though the worker
  // emits finished and aborted from its own thread.
  connect(m_thread, &QWorkerThread::finished, this, &VersionDialog::versionFinished,
          Qt::QueuedConnection);
  connect(m_thread, &QWorkerThread::aborted, this, &VersionDialog::versionAborted,
          Qt::QueuedConnection);
}

VersionDialog::~VersionDialog() = default;

void VersionDialog::on_checkButton_clicked() {
  // The check button and the button box stay disabled until versionFinished or versionAborted runs
  // revertButtons, so a second request or a close cannot happen during a check.
  m_ui->checkButton->setEnabled(false);
  m_ui->checkButton->setText(tr("Checking..."));
  m_ui->buttonBox->setEnabled(false);
  m_thread->check_version();
}

void VersionDialog::versionFinished() {
  const std::string message = m_thread->message();
  // An empty message counts as no news.
  show_result(message.empty() ? tr("No updates.")
                              : plain_text_with_links(QString::fromStdString(message)));
  revertButtons();
}

void VersionDialog::versionAborted(QString text) {
  show_result(plain_text_with_links(text));
  revertButtons();
}

void VersionDialog::show_result(QString const& html) {
  m_ui->resultLabel->setText(html);
  m_ui->resultLabel->show();
}

void VersionDialog::revertButtons() {
  m_ui->checkButton->setEnabled(true);
  m_ui->checkButton->setText(tr("Check for Updates"));
  m_ui->buttonBox->setEnabled(true);
}

void VersionDialog::on_checkOnStartup_stateChanged(int state) {
  // Only a full check stores true; any other state stores false.
  g_settings->setValue("checkForUpdates", state == Qt::Checked);
}

// Closing the dialog does not stop the check thread.
void VersionDialog::on_buttonBox_rejected() { reject(); }
