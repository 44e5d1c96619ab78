// Opening a saved project into the stitcher window (File Open, Open Recent,
// documents from the desktop, the command line and the problem report), File
// New, and the list of the five most recently used project files.
#include "uploader/StitcherWindow.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QMessageBox>
#include <QSettings>

#include <vw/Core/Log.h>

#include "common/FilenameUtils.h"
#include "common/Global.h"
#include "common/LogFile.h"
#include "uploader/BatchDialog.h"
#include "uploader/Settings.h"
#include "velmora-common/Paths.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraStitcher.h"
#include "velmora-common/XmlNode.h"

namespace {

// The recent-files list in the settings and the Open Recent menu entries both hold at most this
// many.
constexpr int max_recent_files = 5;
const char* const recent_files_key = "recentFileList";

std::ostream& log(vw::MessageLevel level) { return vw::vw_out(level, "console"); }

// Passes the application's file-open events to one window.
class OpenDocumentFilter : public QObject {
 public:
  // The filter's parent is the window, so the filter is deleted with the window.
  explicit OpenDocumentFilter(StitcherWindow* window) : QObject(window), m_window(window) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only the application's own file-open events are taken. An empty file name falls through to
    // normal handling.
    if (watched == qApp && event->type() == QEvent::FileOpen) {
      QString const file = static_cast<QFileOpenEvent*>(event)->file();
      if (!file.isEmpty()) {
        m_window->open_documents({file});
        // Returning true consumes the event, so no other filter or handler receives it.
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  StitcherWindow* m_window;
};

}  // namespace

// Logs the box first. When an exception has already been recorded globally, the box is skipped and
// only the log entry remains.
void critical_message(QWidget* parent, std::string const& title, std::string const& text, const char* function,
                      int line) {
  log_dialog_helper(title, text, "StitcherWindow", function, line);
  if (!global::threw_exception)
    QMessageBox::critical(parent, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok);
}

// --- Opening --------------------------------------------------------------------

bool StitcherWindow::open_velmora(QString qpath, bool show_finished) {
  std::string const path = qpath.toStdString();
  log(vw::DebugMessage) << "open_velmora " << path << "\n";

  // A directory is refused just like a missing file, and the title is reset to an unnamed project.
  if (!filename_exists(path) || filename_is_directory(path)) {
    information_message(this, "Can't find file", "Can't find " + path);
    m_title_velmora_name_state = extract_velmora_name("");
    set_title();
    return false;
  }

  // A stitch killed while it replaced an earlier one left that one aside.
  std::string const earlier =
      VelmoraStitcher::data_directory_from_velmora_file(path) + "/" + earlier_stitch_folder;
  // This check runs before the stitcher is cleared and the project is read, so the read sees the
  // data folder after restore_earlier_stitch has run.
  if (filename_is_directory(earlier)) {
    log(vw::InfoMessage) << "Found the earlier stitch left aside in " << earlier << "\n";
    restore_earlier_stitch(path);
  }

  clear_stitcher();

  bool pyramid_found = false;
  try {
    m_stitcher->read_project_file(path);
    m_stitcher->m_velmora_filename = path;
    log(vw::DebugMessage) << "Read " << path << " successfully\n";
    // The pyramid counts as present only when the info file of the blended quadtree exists.
    std::string const info = QuadTreeInfo::info_filename(m_stitcher->blended_quadtree_directory());
    pyramid_found = filename_exists(info);
    log(vw::DebugMessage) << (pyramid_found ? "Found " : "Didn't find ") << info << "\n";
  } catch (std::exception const& e) {
    // Reported, then the tiles of its data folder are shown when there are any.
    information_message(this, "Error reading project",
                        std::string("Could not read the project ") + path + ": " + e.what());
    // Even when the file is unreadable, the path is kept and pyramid_found is forced true, so the
    // finished view is attempted from the data folder. m_project_file_unreadable records the
    // failure.
    m_stitcher->m_velmora_filename = path;
    m_project_file_unreadable = true;
    log(vw::DebugMessage) << "Couldn't read XML, assume .data directory is present\n";
    pyramid_found = true;
  }
  // The history restarts after both outcomes of the read, so undo starts from the project just
  // loaded.
  restart_grid_history();

  m_title_velmora_name_state = extract_velmora_name(path);
  set_title();
  bool failed = false;
  bool shown_finished = false;

  // Outcomes: with a pyramid, an existing data folder and show_finished, the project opens in
  // finished mode on tab 2. If the data folder is missing, it opens in select mode and returns
  // false. Every other case opens in select mode and returns true.
  if (pyramid_found) {
    std::string const data = m_stitcher->data_directory();
    if (!filename_is_directory(data)) {
      information_message(this, "Data directory missing",
                          "While opening " + path + ", the corresponding " + data +
                              " directory could not be found.  When moving your .velmora file, you must always "
                              "keep the corresponding .data folder with it");
      failed = true;
    } else if (show_finished) {
      // The mode is set first. The quadtree info is then rebuilt from the blended folder, and a
      // tile status set over it feeds the viewer.
      try {
        set_stitch_mode(STITCH_FINISHED_MODE);
        m_stitcher->m_quadtree_info = QuadTreeInfo(m_stitcher->blended_quadtree_directory());
        m_stitcher->m_tile_status_set = std::make_shared<TileStatusSet>(m_stitcher->m_quadtree_info, 0);
        initializePanoramaDisplay();
        ui.tabWidget->setCurrentIndex(2);
        shown_finished = true;
      } catch (std::exception const& e) {
        log(vw::WarningMessage) << "Could not show the panorama of " << path << ": " << e.what() << "\n";
        // Finished mode without a pyramid would offer Export and Upload that
        // cannot work: start over with an empty project instead.
        clear_stitcher();
        restart_grid_history();
        m_title_velmora_name_state = extract_velmora_name("");
        set_title();
        ui.tabWidget->setCurrentIndex(0);
        critical_message(this, "Error", "Unable to open .velmora file", "open_velmora", __LINE__);
        return false;
      }
    }
  }

  // Reached when there is no pyramid, the data folder is missing, or show_finished is false. The
  // project opens on the first tab, and ui_tab_changed(0) runs as it would for a user's tab
  // switch.
  if (!shown_finished) {
    set_stitch_mode(SELECT_MODE);
    ui.tabWidget->setCurrentIndex(0);
    ui_tab_changed(0);
  }

  // An active log moves into the project's data folder and stops being temporary. File New moves
  // it back to the logs folder.
  if (!current_log().empty()) {
    redirect_log(m_stitcher->data_directory() + "/" + generate_log_filename());
    m_temporary_log = false;
  }

  // The path joins the recent list whenever this point is reached, including the
  // missing-data-folder case that returns false.
  m_stitcher->m_velmora_filename = path;
  setCurrentFile(qpath);
  // The upload fields are cleared here, but the username and password are kept. File New clears
  // those as well.
  ui.panoramaTitle->clear();
  ui.panoramaDescription->clear();
  ui.panoramaTags->clear();
  ui.panoramaPrivate->setChecked(false);
  return !failed;
}

void StitcherWindow::on_actionOpen_triggered() {
  log_dialog_helper("File->Open Dialog", "Open Velmora", "StitcherWindow", "on_actionOpen_triggered", __LINE__);
  // A globally recorded exception stops the command before any file dialog appears.
  if (global::threw_exception) return;
  QString const file =
      stitcher_dialogs().open_file_name(this, tr("Open Velmora"), getOpenDir(), tr("Velmora filename (*.velmora)"));
  if (file.isEmpty()) return;
  open_velmora(file, true);
  // The folder is remembered even when opening failed.
  setOpenDir(file);
}

void StitcherWindow::openRecentFile() {
  // The path comes from the action's data, which updateRecentFileActions sets. sender() is null
  // when this is called directly, so nothing happens then.
  auto* action = qobject_cast<QAction*>(sender());
  if (!action) return;
  setCursor(Qt::WaitCursor);
  open_velmora(action->data().toString(), true);
  setCursor(Qt::ArrowCursor);
}

// --- File New -------------------------------------------------------------------

void StitcherWindow::on_actionNew_Velmora_triggered() {
  // File New turns the log back into a temporary one in the logs folder, the reverse of what
  // open_velmora does.
  if (!current_log().empty()) {
    redirect_log(get_logs_folder() + generate_log_filename());
    m_temporary_log = true;
  }
  clear_stitcher();
  ui.panoramaTitle->clear();
  ui.username->clear();
  ui.password->clear();
  ui.tabWidget->setCurrentIndex(0);
  restart_grid_history();
  m_title_velmora_name_state = extract_velmora_name("");
  set_title();
}

// Close and New Panorama behave exactly like File New.
void StitcherWindow::on_actionClose_triggered() { on_actionNew_Velmora_triggered(); }

void StitcherWindow::on_actionNew_Panorama_triggered() { on_actionNew_Velmora_triggered(); }

// --- Recent files -----------------------------------------------------------------

void StitcherWindow::setCurrentFile(QString const& path) {
  // Example: the list [a, b, c, d, e] becomes [c, a, b, d, e] when c is opened, and [f, a, b, c,
  // d] when f is opened, which drops e.
  QStringList files = g_settings->value(recent_files_key).toStringList();
  files.removeAll(path);
  files.prepend(path);
  while (files.size() > max_recent_files) files.removeLast();
  g_settings->setValue(recent_files_key, files);
  // The list is shared through the settings, so every stitcher window refreshes its menu, not just
  // this one.
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* window = qobject_cast<StitcherWindow*>(widget)) window->updateRecentFileActions();
}

void StitcherWindow::updateRecentFileActions() {
  QStringList const files = g_settings->value(recent_files_key).toStringList();
  // n is capped so that a longer stored list never indexes past the five actions. Spare actions
  // are hidden by the second loop.
  int const n = std::min<int>(int(files.size()), max_recent_files);
  for (int i = 0; i < n; ++i) {
    QAction* action = m_recent_file_actions[i];
    // The menu shows a shortcut digit and only the file name, for example "&1 trip.velmora". The
    // full path is kept in the action's data.
    action->setText(tr("&%1 %2").arg(i + 1).arg(QFileInfo(files[i]).fileName()));
    action->setData(files[i]);
    action->setVisible(true);
  }
  for (int i = n; i < max_recent_files; ++i) m_recent_file_actions[i]->setVisible(false);
}

// This must run before updateRecentFileActions, which indexes m_recent_file_actions without
// checking its size.
void StitcherWindow::createDynamicActions() {
  for (int i = 0; i < max_recent_files; ++i) {
    auto* action = new QAction(this);
    action->setVisible(false);
    connect(action, &QAction::triggered, this, &StitcherWindow::openRecentFile);
    m_recent_file_actions.append(action);
    ui.menuOpen_Recent->addAction(action);
  }
}

// --- Documents from the desktop -------------------------------------------------------

void StitcherWindow::open_documents(QStringList const& paths) {
  log(vw::DebugMessage) << "open_documents: number of items: " << paths.size() << "\n";
  if (paths.isEmpty()) return;
  // When several documents arrive together, all but the first are ignored.
  if (paths.size() > 1) log(vw::DebugMessage) << "open_documents: more than one item, only opening first\n";
  QFileInfo const file(paths.first());
  // A missing path, or a path that is not a regular file, is ignored silently.
  if (!file.exists() || !file.isFile()) return;
  QString const path = file.absoluteFilePath();
  // A window that already holds pictures is not replaced. The same program is started again with
  // the file, so the file opens in a separate process.
  if (num_images() > 0) {
    QString const program = QApplication::applicationFilePath();
    log(vw::DebugMessage) << "open_documents: going to fork " << program.toStdString() << " to open "
                          << path.toStdString() << "\n";
    if (!stitcher_dialogs().start_program(program, {path})) {
      log(vw::WarningMessage) << "open_documents: Unable to start process to open " << path.toStdString() << "\n";
      critical_message(this, "Error",
                       "An unknown error prevented this .velmora file from being opened.  Please report this as "
                       "a bug.",
                       "open_documents", __LINE__);
    }
    return;
  }
  log(vw::DebugMessage) << "open_documents: trying to open: " << path.toStdString() << "\n";
  open_velmora(path, true);
}

void StitcherWindow::install_open_document_handler() {
  // Nothing is installed when no application object exists. The application's filter list refers
  // to the filter, while the window owns it.
  if (qApp) qApp->installEventFilter(new OpenDocumentFilter(this));
}
