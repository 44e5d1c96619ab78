// The problem-report wizard: see ReportWizard.h.
#include "uploader/ReportWizard.h"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>

#include <filesystem>

#include <vw/Core/Log.h>

#include "common/Global.h"
#include "common/LogFile.h"
#include "common/ProductName.h"
#include "libupload/Uploader.h"
#include "uploader/BatchDialog.h"
#include "uploader/Settings.h"
#include "velmora-common/VelmoraStitcher.h"
#include "ui_ReportWizard.h"

namespace {

// Messages go to the "console" log at the numeric level given. This file uses 10 for errors and 30
// for progress notes.
std::ostream& log(int level) { return vw::vw_out(vw::MessageLevel(level), "console"); }

QString qtext(std::string const& text) { return QString::fromStdString(text); }

QString open_file(QWidget* parent, QString const& caption, QString const& folder,
                  QString const& filter) {
  return QFileDialog::getOpenFileName(parent, caption, folder, filter);
}

// A modal box with the single button OK; its text is plain.
void show_box(QWidget* parent, QMessageBox::Icon icon, QString const& title, QString const& text) {
  LOG_DIALOG(title.toStdString(), text.toStdString());
  // After global::threw_exception is set, the box is only passed to LOG_DIALOG and not shown, so
  // nothing modal blocks.
  if (global::threw_exception) return;
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  // Plain text keeps Qt from reading markup in a text as rich text, which matters for abort
  // messages partly written by the server.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace

// These three tables are indexed by WizardPage, so their order must match the enum values 0 to 7.
char const* const ReportWizard::titles[page_count] = {
    "Welcome", "Email Us", "Bug details", "Upload", "Finished", "Old Stitch", "Missing Images", "Missing log"};
char const* const ReportWizard::steps[page_count] = {
    "Step 1", "Step 2", "Step 2", "Step 3", "Step 4", "Error", "Error", "Error"};
// A nonzero entry makes Next read "Finished", and on_nextButton_clicked then accepts the dialog
// instead of moving on.
unsigned char const ReportWizard::end[page_count] = {0, 1, 0, 0, 1, 1, 1, 1};

void patch_stitcher_name_in_text(QLabel* label) {
  QString text = label->text();
  text.replace(QStringLiteral("StitcherX"), qtext(ProductName::sname()));
  label->setText(text);
}

std::string ReportWizard::support_page() {
  const std::string address = outside_address(outside::support_page);
  if (address.rfind("https://", 0) == 0 && velmora::internal::is_wellformed_http_url(address))
    return address;
  return outside::support_page.fallback;
}

std::string ReportWizard::site_name() { return outside_address(outside::site_name); }

ReportWizard::ReportWizard(QWidget* parent, std::shared_ptr<VelmoraStitcher> const& stitcher,
                           ProjectOpener open_project)
    : QDialog(parent),
      ui(std::make_unique<Ui_ReportWizardClass>()),
      m_stitcher(stitcher),
      m_window(parent),
      m_open_project(std::move(open_project)),
      m_choose_file(open_file) {
  ui->setupUi(this);
  for (QLabel* label : {ui->intro, ui->emailUs, ui->finishedLabel, ui->older})
    patch_stitcher_name_in_text(label);

  // The form links to the default support page; point the links at the
  // configured one.
  const QString fallback = QString(outside::support_page.fallback).toHtmlEscaped();
  const QString address = qtext(support_page()).toHtmlEscaped();
  // Both strings are HTML-escaped because the label texts are rich text, so the default link is
  // found in the same escaped form it has there.
  for (QLabel* label : {ui->emailUs, ui->label_6, ui->label_7})
    label->setText(label->text().replace(fallback, address));
  ui->credentialsBox->setTitle("Login Information at " + qtext(site_name()));

  // The signals are connected before any report can start, so no finish or abort goes unseen.
  connect(&m_thread, &QWorkerThread::finished, this, &ReportWizard::upload_finished);
  connect(&m_thread, &QWorkerThread::aborted, this, &ReportWizard::upload_aborted);
  connect(&m_thread, &QWorkerThread::progress, ui->overallProgress, &QProgressBar::setValue);
  // Setting the first page also sets the titles and the button states that set_page derives from
  // the page.
  set_page(welcome_page);
}

// The destructor body runs before the members are destroyed, so the thread stops while ui, the
// target of its progress signal, still exists.
ReportWizard::~ReportWizard() { m_thread.stop(); }

void ReportWizard::set_page(WizardPage const& page) {
  ui->stepsStack->setCurrentIndex(page);
  m_page = page;
  ui->titleLabel->setText(tr(titles[page]));
  ui->stepLabel->setText(tr(steps[page]));
  ui->previousButton->setEnabled(page == other_details_page || page == stitcher_details_page);
  ui->nextButton->setEnabled(page != upload_page);
  ui->nextButton->setText(end[page] ? tr("Finished") : tr("Next"));
}

bool ReportWizard::check_files_for_upload() {
  // A project counts as open only when it has both a filename and at least one picture.
  if (m_stitcher->m_velmora_filename.empty() || m_stitcher->m_image_layout.num_images() < 1) {
    show_box(this, QMessageBox::Information, tr("Open Panorama"),
             tr("No panorama is currently loaded to upload.  Please select the problem panorama to "
                "submit a bug report about."));
    // The loop asks again after every failed open. It ends only when a project opens or the
    // chooser returns an empty path.
    for (;;) {
      const QString path =
          m_choose_file(this, tr("Open Velmora"), QString(), tr("Velmora filename (*.velmora)"));
      if (path.isEmpty()) {
        reject();
        return false;
      }
      bool opened = false;
      if (m_open_project) {
        opened = m_open_project(path.toStdString());
      } else if (!QMetaObject::invokeMethod(m_window, "open_velmora", Qt::DirectConnection,
                                            Q_RETURN_ARG(bool, opened), Q_ARG(QString, path),
                                            Q_ARG(bool, true))) {
        log(10) << "ReportWizard: the window cannot open projects" << std::endl;
      }
      if (opened) break;
    }
  }

  // A project that records no log file name is treated as too old to report.
  if (m_stitcher->m_logfile.empty()) {
    set_page(too_old_page);
    return false;
  }
  const int count = m_stitcher->m_image_layout.num_images();
  // The check stops at the first missing picture and shows its page. Later pictures are not
  // checked.
  for (int i = 0; i < count; ++i) {
    const std::filesystem::path& picture = m_stitcher->m_image_layout.image(i)->m_filename;
    if (!std::filesystem::exists(picture)) {
      log(10) << "ReportWizard::check_files_for_upload: Error: " << picture.string()
              << " does not exist, unable to upload" << std::endl;
      set_page(images_missing_page);
      return false;
    }
  }
  const std::string data_directory = m_stitcher->data_directory();
  const std::string log_path = data_directory + "/" + m_stitcher->m_logfile;
  if (!std::filesystem::exists(log_path)) {
    log(10) << "ReportWizard::check_files_for_upload: Error: " << log_path
            << " does not exist, unable to upload" << std::endl;
    set_page(log_missing_page);
    return false;
  }
  // The check compares path strings, so the log is redirected only when it is the file currently
  // being written.
  if (log_path == current_log()) {
    // The report sends the log: it must stop growing first.
    const std::string new_path = data_directory + "/" + generate_log_filename();
    log(30) << "ReportWizard::files_for_upload: redirecting log to: " << new_path << std::endl;
    redirect_log(new_path);
  }
  return true;
}

void ReportWizard::on_nextButton_clicked() {
  if (end[m_page]) {
    accept();
    return;
  }
  if (m_page == welcome_page) {
    // Only the misaligned and crashed choices need the file checks. If they fail,
    // check_files_for_upload has already shown its own page or closed the wizard.
    if (ui->stitchUglyRadio->isChecked() || ui->stitchCrashedRadio->isChecked()) {
      if (check_files_for_upload()) set_page(stitcher_details_page);
    } else {
      set_page(other_details_page);
    }
  } else if (m_page == stitcher_details_page) {
    start_upload();
  }
}

void ReportWizard::start_upload() {
  const QString nickname = ui->nameEdit->text();
  const QString description = ui->descriptionEdit->toPlainText();
  // Fields are trimmed only to test for emptiness. The thread still receives the text as typed.
  if (nickname.trimmed().isEmpty() || description.trimmed().isEmpty()) {
    show_box(this, QMessageBox::Critical, tr("Missing Field"),
             tr("Must supply a description and nickname before uploading."));
    return;
  }
  const QString username = ui->usernameEdit->text();
  const QString password = ui->passwordEdit->text();
  if (username.trimmed().isEmpty() || password.trimmed().isEmpty()) {
    show_box(this, QMessageBox::Critical, tr("Missing Field"),
             "Must supply a username and password for " + qtext(site_name()) + " before uploading");
    return;
  }
  // This guard stops a second start while an earlier report's thread is still running.
  if (m_thread.isRunning()) return;  // the previous report is still ending
  // The progress bar is reset before the upload page appears, so an earlier report's value does
  // not show.
  ui->overallProgress->setValue(0);
  set_page(upload_page);
  m_thread.set_name(nickname.toStdString());
  m_thread.set_description(description.toStdString());
  m_thread.start(m_stitcher, username.toStdString(), password.toStdString());
}

void ReportWizard::on_previousButton_clicked() { set_page(welcome_page); }

void ReportWizard::upload_finished() {
  restore_cancel_button();
  // When the thread ends without success, the page stays as it is. The restored Cancel button then
  // closes the dialog, because the thread is no longer running.
  if (m_thread.succeeded()) set_page(finished_page);
}

void ReportWizard::upload_aborted(QString const& text) {
  log(30) << "ReportWizard upload_aborted: " << text.toStdString() << std::endl;
  // The report has ended: let its thread finish before Next may start another.
  m_thread.wait();
  restore_cancel_button();
  const QString reason = text.trimmed();
  // The thread reports these bracketed marker texts, compared after trimming. Any other non-empty
  // text is shown to the user as it came.
  if (reason == "[[old]]") {
    set_page(too_old_page);
  } else if (reason == "[[invalid login]]") {
    // Going back to page 2 keeps the typed fields, so only the login needs correcting before Next
    // tries again.
    set_page(stitcher_details_page);
    show_box(this, QMessageBox::Critical, tr("Invalid login"), tr("Incorrect username or password."));
  } else if (!reason.isEmpty()) {
    show_box(this, QMessageBox::Critical, tr("Aborted"), text);
    reject();
  } else {
    show_box(this, QMessageBox::Information, tr("Aborted"), tr("Bug upload aborted."));
    reject();
  }
}

void ReportWizard::on_cancelButton_clicked() {
  log(30) << "ReportWizard cancel button clicked" << std::endl;
  // With no report running, Cancel simply closes the dialog as rejected.
  if (!m_thread.isRunning()) {
    reject();
    return;
  }
  // Abort returns at once while the report ends on its thread. The button stays disabled until
  // upload_finished or upload_aborted restores it, so a second abort cannot be sent.
  m_thread.abort();
  ui->cancelButton->setText(tr("Cancelling..."));
  ui->cancelButton->setEnabled(false);
}

void ReportWizard::restore_cancel_button() {
  ui->cancelButton->setText(tr("Cancel"));
  ui->cancelButton->setEnabled(true);
}
