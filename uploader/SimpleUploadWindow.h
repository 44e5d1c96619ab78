// The stand-alone uploader's main window: a form for one large image stitched
// elsewhere (its path, title, description, tags, privacy and the account at
// the panorama service), the upload run on the embedded upload job thread
// with its progress and messages, and the viewing address at the end.
//
// Page 0 of the form ("config") is the form, page 1 ("progress") the running
// upload with its Cancel button. Start-up builds one window, passes the
// command-line options through the setters and may press Upload itself
// through on_uploadButton_clicked(). In batch mode a finished upload closes
// every window (exit status 0) and an aborted one ends the event loop with
// status 1 through the batch-mode dialog.
//
// Server: a user name "name@server" uploads as name to server (a second "@"
// ends the server). Any other user name uploads to the server last given to
// set_server, which is the panorama service's default host unless start-up
// passed "--server": the form names that server, so the upload goes there.
//
// The upload thread's "exception" abort (an unexpected error inside it) is
// stored as the error "Upload thread exception" for start-up to report, and
// the event loop ends with status 1. Text from the server (status messages,
// abort reasons, the viewing address) is shown as plain text or escaped; only
// a well-formed http(s) address becomes a link.
#pragma once

#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "uploader/LibuploadThread.h"
#include "uploader/VersionThread.h"

class QCloseEvent;
class Ui_SimpleUploadWindowClass;

// Logs title + ": " + message, logs the dialog for batch mode and, unless an
// error is stored (batch mode), shows an information box with an OK button.
// The message is shown as plain text unless format says otherwise.
void informationMessage(QWidget* parent, std::string const& title, std::string const& message,
                        Qt::TextFormat format = Qt::PlainText);

class SimpleUploadWindow : public QMainWindow {
  Q_OBJECT

 public:
  // Asks for the image to upload: (parent, caption, folder, filter) -> the
  // chosen path, empty when cancelled.
  using FileChooser =
      std::function<QString(QWidget*, QString const&, QString const&, QString const&)>;

  explicit SimpleUploadWindow(QWidget* parent = nullptr);
  // Aborts a running upload and waits for it, then stops the update check.
  ~SimpleUploadWindow() override;

  // Names the server in the form; uploads whose user name has no "@" go there.
  void set_server(std::string const& host);
  std::string const& server() const { return m_server; }

  // Command-line setters; texts are UTF-8 and are not validated.
  void set_filename(std::string const& path);
  void set_title(std::string const& title);
  void set_description(std::string const& description);
  void set_tags(std::string const& tags);
  void set_username(std::string const& username);
  void set_password(std::string const& password);
  void set_private(bool is_private);
  // Always throws vw::Aborted: dry runs are not supported.
  void set_dry_run(bool flag);
  void set_timeout(int seconds);
  void set_select_interval(double seconds);
  void set_nconnection(int connections);
  void set_upload_band_size_tiles(int tiles);
  void set_max_tiles_per_post(int tiles);
  void set_resume(int velmora_id, int band_x, int y);

  // Wakes the update check when "checkForUpdates" is on (absent: on).
  void check_version();
  // Asks the running upload, if any, to abort; returns at once.
  void abort_now();

  QString getBrowseDir() const;
  // Stores the folder of file as "browseDirectory".
  void setBrowseDir(QString const& file);

  // Replaces the platform's open-file dialog (tests answer it).
  void setFileChooser(FileChooser chooser) { m_choose_file = std::move(chooser); }
  // The help page: the help site + "/uploader/" + version + "/help.html".
  static QString help_address();

  // For tests and start-up.
  LibuploadThread& upload_thread() { return m_upload_thread; }
  VersionThread& version_thread() { return m_version_thread; }

 public slots:
  void on_uploadButton_clicked();
  void versionFinished();

 private slots:
  void on_actionPreferences_triggered();
  void on_actionExit_triggered();
  void on_actionAbout_triggered();
  void on_actionUploader_Help_triggered();
  void on_actionCheck_for_Updates_triggered();
  void set_status_message(QString const& message);
  void on_browseImagePathButton_clicked();
  void on_cancelButton_clicked();
  void upload_finished();
  void upload_aborted(QString why);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Requests the abort of the running upload and waits until its thread has
  // ended; its late reports are then dropped.
  void stop_upload();

  LibuploadThread m_upload_thread;
  std::string m_server;
  std::unique_ptr<Ui_SimpleUploadWindowClass> ui;
  bool m_upload_aborted = false;
  VersionThread m_version_thread;
  // The server of set_server, where uploads without "@" go.
  std::string m_configured_server;
  // The window stopped the upload on closing: its queued reports are stale.
  bool m_drop_upload_reports = false;
  FileChooser m_choose_file;
};
