// The stitcher window's small commands: Preferences and Exit, the problem
// report and the update check, the Show tab's "Upload >>", About, help,
// copying the pictures' file names, full-screen mode and the box announcing
// an update.
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QUrl>

#include <vw/Core/Log.h>

#include "common/Global.h"
#include "common/ProductName.h"
#include "uploader/BatchDialog.h"
#include "uploader/OptionsDialog.h"
#include "uploader/ReportWizard.h"
#include "uploader/RichText.h"
#include "uploader/Settings.h"
#include "uploader/StitcherWindow.h"
#include "uploader/VersionDialog.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

QString qtext(std::string const& text) { return QString::fromStdString(text); }

std::string product_title() { return "Velmora " + ProductName::sname(); }

// The information box shows its text as rich text only when Qt reads it so;
// escaped text without a tag (a lone "&amp;") would show its entities.
QString as_rich_text(QString const& html) {
  return Qt::mightBeRichText(html) ? html : "<qt>" + html + "</qt>";
}

}  // namespace

const char* const StitcherWindow::full_screen_hint =
    "To return from fullscreen mode to regular mode press Alt+Return";

const char* const StitcherWindow::sift_credit =
    "Keypoints are found with the Scale-Invariant Feature Transform (SIFT) of David G. Lowe, "
    "University of British Columbia, covered by U.S. Patent 6,711,293.";

// --- Menu entries and buttons ---------------------------------------------------

void StitcherWindow::on_actionOptions_triggered() {
  OptionsDialog dialog;
  dialog.exec();
}

void StitcherWindow::on_actionExit_triggered() {
  // Each window's own close handling decides whether it closes (a running
  // stitch asks first); the program ends with the last one.
  QApplication::closeAllWindows();
}

void StitcherWindow::on_actionReportBug_triggered() {
  ReportWizard wizard(this, m_stitcher);
  wizard.exec();
}

void StitcherWindow::on_actionCheck_for_Updates_triggered() {
  // The dialog shows the answers itself while it runs; the window's own box
  // comes back when it closes, however it closes.
  disconnect(&m_version_thread, &QWorkerThread::finished, this, &StitcherWindow::versionFinished);
  {
    VersionDialog dialog(ProductName::stitcher, this, &m_version_thread);
    dialog.exec();
  }
  connect(&m_version_thread, &QWorkerThread::finished, this, &StitcherWindow::versionFinished);
}

void StitcherWindow::on_showDoneButton_clicked() { ui.tabWidget->setCurrentIndex(3); }

// --- About and help ---------------------------------------------------------------

QString StitcherWindow::about_text() {
  return qtext(product_title() + " " + ProductName::version_with_build_info(true) + "<br><br><small>" +
               sift_credit + "</small>");
}

void StitcherWindow::on_actionAbout_triggered() {
  const std::string title = product_title();
  const QString text = about_text();
  log_dialog_helper(title, text.toStdString(), __FILE__, "on_actionAbout_triggered", __LINE__);
  if (global::threw_exception) return;
  QMessageBox::about(this, qtext(title), text);
}

QString StitcherWindow::help_address() {
  return qtext(outside_address(outside::help_site) + "/stitcher/" + ProductName::version() + "/help.html");
}

void StitcherWindow::on_actionStitcher_Help_triggered() {
  const QString address = help_address();
  if (QDesktopServices::openUrl(QUrl(address))) return;
  // The base address is a setting: escaped, so it can only be a link.
  const QString escaped = address.toHtmlEscaped();
  information_message(this, "Unable to open help",
                      ("Oops.  We were unable to automatically open the help URL.  Please open <a href=\"" +
                       escaped + "\">" + escaped + "</a> in your browser.")
                          .toStdString());
}

// --- Copying the pictures' file names -----------------------------------------------

void StitcherWindow::on_actionCopy_Image_Filenames_to_Clipboard_triggered() {
  ImageLayout const& layout = m_stitcher->m_image_layout;
  std::string text;
  for (int i = 0; i < layout.num_images(); ++i) {
    if (!text.empty()) text += ' ';
    text += "'" + layout.image(i)->m_filename.string() + "'";
  }
  QApplication::clipboard()->setText(qtext(text), QClipboard::Clipboard);
}

// --- Full screen -------------------------------------------------------------------

void StitcherWindow::on_actionFullscreen_triggered() {
  if (global::batch_mode) {
    setFullScreenMode(true);
    return;
  }
  log_dialog_helper("Fullscreen", full_screen_hint, __FILE__, "on_actionFullscreen_triggered", __LINE__);
  QMessageBox box(QMessageBox::Information, "Fullscreen", full_screen_hint, QMessageBox::Ok | QMessageBox::Cancel);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Cancel);
  if (box.exec() == QMessageBox::Ok) setFullScreenMode(true);
}

void StitcherWindow::setFullScreenMode(bool on) {
  if (on) {
    showFullScreen();
    statusBar()->hide();
    menuBar()->hide();
  } else {
    showNormal();
    statusBar()->show();
    menuBar()->show();
  }
}

void StitcherWindow::normalScreenSlot() { setFullScreenMode(false); }

// --- Update announcement -----------------------------------------------------------

void StitcherWindow::versionFinished() {
  const std::string message = m_version_thread.message();
  if (message.empty()) return;
  // The service's text is shown escaped; only its http(s) addresses link.
  information_message(this, product_title() + " Update",
                      as_rich_text(plain_text_with_links(qtext(message))).toStdString());
}
