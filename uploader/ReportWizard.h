// The problem-report wizard: an eight-page modal dialog of the stitcher
// window. For a misaligned or crashed stitch it makes sure a project is open
// and that its pictures and recorded log are on disk, asks for a nickname, a
// description and the login at the sharing service, and sends the report on
// its BugUploadThread; for other problems it points to the support page.
//
// Pages (titles / steps; the "end" pages turn Next into "Finished", which
// closes the dialog accepted):
//   0 welcome "Welcome"/"Step 1"            4 finished "Finished"/"Step 4" end
//   1 other details "Email Us"/"Step 2" end 5 too old "Old Stitch"/"Error" end
//   2 details "Bug details"/"Step 2"        6 images missing "Missing Images" end
//   3 upload "Upload"/"Step 3"              7 log missing "Missing log" end
// Previous (back to page 0) works on pages 1 and 2 only; Next is disabled
// while the report uploads (page 3).
//
// The project is opened through the owning window's opener, the project file
// chosen through a replaceable chooser. Texts go to the report thread as typed
// (untrimmed) and as UTF-8. Abort texts of the thread, partly the server's,
// are shown as plain text; the support links are the configured support page
// when it is an https address (its default otherwise). Closing the dialog
// during an upload (Esc, the close control) lets the destructor stop the
// thread: it aborts the report and waits before anything is destroyed.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "uploader/BugUploadThread.h"

class QLabel;
class Ui_ReportWizardClass;
class VelmoraStitcher;

// Replaces every "StitcherX" in the label's text by ProductName::sname().
void patch_stitcher_name_in_text(QLabel* label);

class ReportWizard : public QDialog {
  Q_OBJECT

 public:
  enum WizardPage : int {
    welcome_page = 0,
    other_details_page = 1,
    stitcher_details_page = 2,
    upload_page = 3,
    finished_page = 4,
    too_old_page = 5,
    images_missing_page = 6,
    log_missing_page = 7,
  };
  static constexpr int page_count = 8;
  static char const* const titles[page_count];
  static char const* const steps[page_count];
  static unsigned char const end[page_count];

  // Loads the project file at path into the window's current stitcher (the
  // one the wizard holds); true when it opened. The stitcher window's
  // open_velmora(path, true).
  using ProjectOpener = std::function<bool(std::string const& path)>;
  // Asks for a project file: (parent, caption, folder, filter) -> the chosen
  // path, empty when cancelled.
  using FileChooser =
      std::function<QString(QWidget*, QString const&, QString const&, QString const&)>;

  // parent is the stitcher window. Without an opener the wizard calls the
  // parent's invokable open_velmora(QString path, bool show_finished).
  ReportWizard(QWidget* parent, std::shared_ptr<VelmoraStitcher> const& stitcher,
               ProjectOpener open_project = {});
  // Stops a running report (abort, then wait) before anything is destroyed.
  ~ReportWizard() override;

  void set_page(WizardPage const& page);
  WizardPage page() const { return m_page; }
  // The checks before page 2: a project with pictures is open (asking for one
  // when not), it records a log, its pictures and the log exist; moves the
  // log away from the file being uploaded. False when a page of its own was
  // shown or the wizard was closed.
  bool check_files_for_upload();

  // Replaces the platform's open-file dialog (tests answer it).
  void setFileChooser(FileChooser chooser) { m_choose_file = std::move(chooser); }
  BugUploadThread& upload_thread() { return m_thread; }

  // The support page the wizard links to, and the sharing service's name.
  static std::string support_page();
  static std::string site_name();

 private slots:
  void on_cancelButton_clicked();
  void on_previousButton_clicked();
  void on_nextButton_clicked();
  void upload_finished();
  void upload_aborted(QString const& text);

 private:
  // Validates page 2 and starts the report.
  void start_upload();
  void restore_cancel_button();

  BugUploadThread m_thread;
  std::unique_ptr<Ui_ReportWizardClass> ui;
  WizardPage m_page = welcome_page;
  std::shared_ptr<VelmoraStitcher> m_stitcher;
  QWidget* m_window;
  ProjectOpener m_open_project;
  FileChooser m_choose_file;
};
