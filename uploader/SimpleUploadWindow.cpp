// The stand-alone uploader's main window: see SimpleUploadWindow.h.
#include "uploader/SimpleUploadWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QUrl>

#include <iostream>
#include <stdexcept>

#include <vw/Core/Log.h>

#include "common/Global.h"
#include "common/ProductName.h"
#include "libupload/Uploader.h"
#include "uploader/BatchDialog.h"
#include "uploader/OptionsDialog.h"
#include "uploader/QtResources.h"
#include "uploader/RichText.h"
#include "uploader/Settings.h"
#include "uploader/VersionDialog.h"
#include "velmora-common/Panorama.h"
#include "velmora-common/Paths.h"
#include "ui_SimpleUploadWindow.h"

namespace {

std::ostream& log(int level) { return vw::vw_out(vw::MessageLevel(level), "console"); }

// at(0) throws std::out_of_range when the service lists no host.
std::string default_host() { return velmora::public_service().hosts.at(0); }

QString qtext(std::string const& text) { return QString::fromStdString(text); }

// The default chooser; setFileChooser replaces it.
QString open_file(QWidget* parent, QString const& caption, QString const& folder,
                  QString const& filter) {
  return QFileDialog::getOpenFileName(parent, caption, folder, filter);
}

}  // namespace

void informationMessage(QWidget* parent, std::string const& title, std::string const& message,
                        Qt::TextFormat format) {
  // Logged even when no box follows.
  log(30) << title << ": " << message << std::endl;
  LOG_DIALOG(title, message);
  // With an error stored, the message is only logged.
  if (global::threw_exception) return;
  QMessageBox box(QMessageBox::Information, qtext(title), qtext(message), QMessageBox::Ok, parent);
  // Plain text by default, so server text cannot carry markup.
  box.setTextFormat(format);
  box.exec();
}

SimpleUploadWindow::SimpleUploadWindow(QWidget* parent)
    : QMainWindow(parent),
      ui(std::make_unique<Ui_SimpleUploadWindowClass>()),
      m_version_thread(ProductName::uploader),
      m_choose_file(open_file) {
  init_qt_resources();  // the window icon
  ui->setupUi(this);
  ui->actionUploader_Help->setText(QString(ProductName::default_uname) + " Help");

  // The thread's signals come from its own thread and arrive queued; an
  // image refused by start() aborts at once, on this thread.
  connect(&m_upload_thread, &QWorkerThread::finished, this, &SimpleUploadWindow::upload_finished);
  connect(&m_upload_thread, &QWorkerThread::aborted, this, &SimpleUploadWindow::upload_aborted);
  // Progress values go straight to the bar, with no slot of this window in between.
  connect(&m_upload_thread, &QWorkerThread::progress, ui->progressBar, &QProgressBar::setValue);
  connect(&m_upload_thread, &LibuploadThread::thread_send_message, this,
          &SimpleUploadWindow::set_status_message);

  // Sets both the server shown in the form and the fallback for user names without "@".
  set_server(default_host());

  // Connected before start, so an early finish is not missed.
  connect(&m_version_thread, &QWorkerThread::finished, this, &SimpleUploadWindow::versionFinished);
  m_version_thread.start(QThread::InheritPriority);
}

SimpleUploadWindow::~SimpleUploadWindow() {
  // The upload is stopped before the update check; both threads are members and must end before
  // they are destroyed.
  stop_upload();
  m_version_thread.stop();
}

void SimpleUploadWindow::stop_upload() {
  // When no upload runs there is nothing to stop, and no reports are dropped.
  if (!m_upload_thread.isRunning()) return;
  abort_now();
  m_upload_thread.wait();
  // Set after wait: the thread's finished or aborted signals may still be queued, and both slots
  // then return at once.
  m_drop_upload_reports = true;
}

void SimpleUploadWindow::set_server(std::string const& host) {
  m_server = host;
  m_configured_server = host;
  const QString name = qtext(host);
  ui->accountGroupBox->setTitle("3. Enter account information for " + name);
  ui->passwordLabel->setText("Password at " + name + ":");
  ui->usernameLabel->setText("Username at " + name + ":");
  ui->uploadGroupBox->setTitle("4.  Upload Panorama to " + name);
}

void SimpleUploadWindow::set_filename(std::string const& path) { ui->imagePath->setText(qtext(path)); }
void SimpleUploadWindow::set_title(std::string const& title) { ui->panoramaTitle->setText(qtext(title)); }
void SimpleUploadWindow::set_description(std::string const& description) {
  ui->panoramaDescription->setPlainText(qtext(description));
}
void SimpleUploadWindow::set_tags(std::string const& tags) { ui->panoramaTags->setText(qtext(tags)); }
void SimpleUploadWindow::set_username(std::string const& username) {
  ui->username->setText(qtext(username));
}
void SimpleUploadWindow::set_password(std::string const& password) {
  ui->password->setText(qtext(password));
}
void SimpleUploadWindow::set_private(bool is_private) { ui->panoramaPrivate->setChecked(is_private); }
void SimpleUploadWindow::set_dry_run(bool flag) { m_upload_thread.set_dry_run(flag); }
void SimpleUploadWindow::set_timeout(int seconds) { m_upload_thread.m_timeout = seconds; }
void SimpleUploadWindow::set_select_interval(double seconds) {
  m_upload_thread.m_select_interval = seconds;
}
void SimpleUploadWindow::set_nconnection(int connections) {
  m_upload_thread.m_nconnections = connections;
}
void SimpleUploadWindow::set_upload_band_size_tiles(int tiles) {
  m_upload_thread.m_upload_band_size_tiles = tiles;
}
void SimpleUploadWindow::set_max_tiles_per_post(int tiles) {
  m_upload_thread.m_max_tiles_per_post = tiles;
}
void SimpleUploadWindow::set_resume(int velmora_id, int band_x, int y) {
  m_upload_thread.set_resume(velmora_id, band_x, y);
}

void SimpleUploadWindow::check_version() {
  // Dereferences g_settings, so create_settings must have run. An absent key counts as on.
  if (!g_settings->value("checkForUpdates", true).toBool()) return;
  log(0) << "Checking for new version" << std::endl;
  m_version_thread.check_version();
}

void SimpleUploadWindow::abort_now() {
  // Without a current callback, nothing is requested.
  if (auto callback = m_upload_thread.current_callback()) callback->request_abort();
}

QString SimpleUploadWindow::getBrowseDir() const {
  // Defaults to the pictures folder until a file has been chosen.
  return g_settings->value("browseDirectory", qtext(get_pictures_folder())).toString();
}

void SimpleUploadWindow::setBrowseDir(QString const& file) {
  // Keeps the folder only: "/home/a/p.tif" stores "/home/a".
  g_settings->setValue("browseDirectory", QFileInfo(file).path());
}

QString SimpleUploadWindow::help_address() {
  return qtext(outside_address(outside::help_site) + "/uploader/" + ProductName::version() +
               "/help.html");
}

void SimpleUploadWindow::on_uploadButton_clicked() {
  // Checked first, so a second press never restarts the busy thread.
  if (m_upload_thread.isRunning()) {
    // Start-up's automatic press or a press before the last upload ended.
    log(10) << "An upload is still running; not starting another" << std::endl;
    return;
  }
  QStringList errors;
  // Both checks run, so one box lists every missing field.
  if (ui->imagePath->text().isEmpty()) errors << tr("Must select an image to upload");
  if (ui->username->text().isEmpty()) errors << tr("Must provide a username");
  if (!errors.isEmpty()) {
    QMessageBox::critical(this, tr("Upload cannot start"), errors.join("\n"), QMessageBox::Ok);
    return;
  }

  const std::string image_path = ui->imagePath->text().toStdString();
  setWindowTitle(qtext(ProductName::vuvname_short() + ": " + extract_velmora_name(image_path)));

  const std::string field = ui->username->text().toStdString();
  std::string username = field;
  // Only the first "@" splits: "ann@srv" uploads as ann to srv, and "ann@srv@x" also goes to srv.
  const std::size_t at = field.find('@');
  if (at != std::string::npos) {
    username = field.substr(0, at);
    const std::size_t second = field.find('@', at + 1);
    m_server = field.substr(at + 1, second == std::string::npos ? std::string::npos : second - at - 1);
    log(30) << "Using username: " << username << " and server: " << m_server << " from " << field
            << std::endl;
  } else {
    // Without "@" the upload goes back to the set_server host, so a server named in an earlier
    // upload does not stick.
    m_server = m_configured_server;
  }

  ui->progressBar->reset();
  // Page 1 shows the running upload.
  ui->stackedWidget->setCurrentIndex(1);
  // Both flags are cleared so that this upload's reports are handled.
  m_upload_aborted = false;
  m_drop_upload_reports = false;

  auto panorama = std::make_shared<Panorama>();
  panorama->m_name = ui->panoramaTitle->text().toStdString();
  panorama->m_description = ui->panoramaDescription->toPlainText().toStdString();
  panorama->m_tags = ui->panoramaTags->text().toStdString();
  panorama->m_is_private = ui->panoramaPrivate->isChecked();
  panorama->m_fov_known = false;

  // 80 is the port the uploads take when no proxy is on.
  const ProxySetting proxy = proxy_setting(80);
  m_upload_thread.m_proxy_server = proxy.server;
  m_upload_thread.m_proxy_port = proxy.port;

  // The password goes to the thread as entered; m_server is the server chosen above.
  m_upload_thread.start(panorama, nullptr, username, ui->password->text().toStdString(), m_server,
                        image_path);
}

void SimpleUploadWindow::upload_finished() {
  // A reported abort or a stopped window has already dealt with this upload.
  if (m_upload_aborted || m_drop_upload_reports) return;
  // finished() is the thread's last word: let it end so Upload can start again.
  m_upload_thread.wait();
  const std::string address = m_upload_thread.get_viewing_url();
  // The server name is escaped and the address passes through address_html, since the box shows
  // rich text.
  const QString message = "Completed upload to " + qtext(m_server).toHtmlEscaped() + "<br>\n" +
                          "Please browse to " + address_html(address) + " to view your velmora.";
  log(30) << message.toStdString() << std::endl;
  // The bare address also goes to standard output.
  std::cout << "Uploaded to\n" << address << std::endl;

  if (global::batch_mode) {
    log(30) << "Automatically quitting after upload\n" << std::endl;
    // The form is still reset below after the windows are closed.
    QApplication::closeAllWindows();
  } else {
    QMessageBox box(QMessageBox::Information, tr("Upload finished"), message, QMessageBox::Ok, this);
    box.setTextFormat(Qt::RichText);
    box.exec();
  }

  // User name, password and privacy stay for the next upload.
  ui->imagePath->clear();
  ui->panoramaTitle->clear();
  ui->panoramaDescription->clear();
  ui->panoramaTags->clear();
  ui->stackedWidget->setCurrentIndex(0);
  // Re-enables the button that Cancel disabled.
  ui->uploadButton->setEnabled(true);
  setWindowTitle(qtext(ProductName::vuvname_short()));
}

void SimpleUploadWindow::upload_aborted(QString why) {
  if (m_drop_upload_reports) return;
  // Marks the upload aborted, so a finished() that reaches upload_finished afterwards is ignored.
  m_upload_aborted = true;
  // Waits for the thread to end before the button allows a new start.
  m_upload_thread.wait();
  ui->uploadButton->setEnabled(true);
  const QString text = why.isEmpty() ? QString("Upload aborted") : "Upload aborted: " + why;
  log(30) << "upload_aborted: " << why.toStdString() << std::endl;
  // The thread sends the text "exception" for an unexpected error inside it.
  if (why == "exception") {
    // An exception must not leave a slot: start-up reports the stored error.
    global::store_exception(std::make_unique<std::runtime_error>("Upload thread exception"));
    // Ends the event loop with status 1 without showing a box.
    QCoreApplication::exit(1);
    return;
  }
  // Shown as plain text: the reason comes from the upload and is not markup.
  informationMessage(this, "Upload aborted", text.toStdString());
  ui->stackedWidget->setCurrentIndex(0);
}

void SimpleUploadWindow::on_cancelButton_clicked() {
  log(30) << "on_cancelButton_clicked" << std::endl;
  if (m_upload_thread.isRunning()) {
    // Only requests the abort; the thread's later report re-enables Upload.
    abort_now();
    // Enabled again when the thread has reported its end.
    ui->uploadButton->setEnabled(false);
  }
  // Returns to the form at once, even while the thread is still ending.
  ui->stackedWidget->setCurrentIndex(0);
}

void SimpleUploadWindow::closeEvent(QCloseEvent* event) {
  log(30) << "SimpleUploadWindow::closeEvent" << std::endl;
  // Blocks until a running upload's thread has ended.
  stop_upload();
  event->accept();
}

void SimpleUploadWindow::on_actionExit_triggered() {
  log(30) << "on_actionExit_triggered" << std::endl;
  close();
}

void SimpleUploadWindow::on_browseImagePathButton_clicked() {
  const QString file = m_choose_file(
      this, tr("Please select an already stitched image"), getBrowseDir(),
      tr("Stitched image (*.img *.jpeg *.jpg *.kro *.lbl *.pds *.png *.psb *.psd *.raw *.tif *.tiff)"));
  // Cancelling keeps the current path and browse folder.
  if (file.isEmpty()) return;
  ui->imagePath->setText(file);
  setBrowseDir(file);
}

void SimpleUploadWindow::set_status_message(QString const& message) {
  // Server text is shown escaped, with only http(s) addresses as links.
  ui->uploadStatusText->setText(plain_text_with_links(message));
  log(30) << message.toStdString() << std::endl;
}

void SimpleUploadWindow::versionFinished() {
  const std::string message = m_version_thread.message();
  // An empty message means there is nothing to tell, so no box is shown.
  if (message.empty()) return;
  informationMessage(this, std::string("Velmora ") + ProductName::default_uname + " Update",
                     plain_text_with_links(qtext(message)).toStdString(), Qt::RichText);
}

void SimpleUploadWindow::on_actionCheck_for_Updates_triggered() {
  // Detached while the dialog runs, so a check that finishes then does not also open the window's
  // own box.
  disconnect(&m_version_thread, &QWorkerThread::finished, this, &SimpleUploadWindow::versionFinished);
  {
    VersionDialog dialog(ProductName::uploader, this, &m_version_thread);
    dialog.exec();
  }
  connect(&m_version_thread, &QWorkerThread::finished, this, &SimpleUploadWindow::versionFinished);
}

void SimpleUploadWindow::on_actionPreferences_triggered() {
  OptionsDialog dialog;
  dialog.exec();
}

void SimpleUploadWindow::on_actionUploader_Help_triggered() {
  const QString address = help_address();
  // If a browser opened, the action is done.
  if (QDesktopServices::openUrl(QUrl(address))) return;
  // On failure, the address is offered as a link the user can follow or copy.
  const QString link = address_html(address.toStdString());
  QMessageBox box(QMessageBox::Information, tr("Unable to open help"),
                  "Oops.  We were unable to automatically open the help URL.  Please open " + link +
                      " in your browser.",
                  QMessageBox::Ok, this);
  box.setTextFormat(Qt::RichText);
  box.exec();
}

void SimpleUploadWindow::on_actionAbout_triggered() {
  const QString title = QString("Velmora ") + ProductName::default_uname;
  QMessageBox::about(this, title, title + "<br>\n" + qtext(ProductName::version_with_build_info(true)));
}
