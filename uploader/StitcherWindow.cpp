// The stitcher window's construction and teardown, its modes and enables,
// its title and information box, the emptying of the stitcher for a new
// project and the start-up update check.
#include "uploader/StitcherWindow.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>

#include <vw/Core/Log.h>

#include "common/Global.h"
#include "common/ProductName.h"
#include "libupload/AbortHandler.h"
#include "uploader/BatchDialog.h"
#include "uploader/NetStatistics.h"
#include "uploader/Options.h"
#include "uploader/QuadTreeReader.h"
#include "uploader/Settings.h"
#include "uploader/TileFilter.h"
#include "uploader/VelmoraStitchSteps.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

// The debug-level "console" log stream that all of this file's messages go through, except the
// update-check line in check_version.
std::ostream& console() { return vw::vw_out(vw::DebugMessage, "console"); }

// The per-run stitching switches and the value every construction gives them.
struct PerRunSwitch {
  const char* key;
  bool value;
};
// The constructor writes every entry to g_settings, so a value stored by an earlier run never
// carries over. For example, halfSize is false after every construction.
constexpr PerRunSwitch per_run_switches[] = {
    {"vignetteCorrection", true}, {"draftComposite", false},     {"halfSize", false},
    {"largeBlendRegion", false},  {"mercatorProjection", false}, {"useVWFeatureMatcher", false},
};

}  // namespace

// The table is built on the first call and lives until exit. A test that replaces a member through
// the returned reference changes every later box, since each caller goes through this function.
StitcherDialogs& stitcher_dialogs() {
  static StitcherDialogs dialogs{
      [](QWidget* parent, QString const& title, QString const& text) {
        // Modal: returns only after the user presses OK.
        QMessageBox::information(parent, title, text, QMessageBox::Ok);
      },
      [](QWidget* parent, QString const& caption, QString const& folder, QString const& filter) {
        // A project name gets the window's own question, which names the
        // data folder too.
        QFileDialog::Options const options =
            filter.contains("*.velmora") ? QFileDialog::DontConfirmOverwrite : QFileDialog::Options();
        return QFileDialog::getSaveFileName(parent, caption, folder, filter, nullptr, options);
      },
      [](QWidget* parent, QString const& caption, QString const& folder, QString const& filter) {
        return QFileDialog::getOpenFileName(parent, caption, folder, filter);
      },
      [](QString const& program, QStringList const& arguments) {
        // Detached: the started program does not end with this window. The result is only whether
        // it could be started.
        return QProcess::startDetached(program, arguments);
      },
  };
  return dialogs;
}

void information_message(QWidget* parent, std::string const& title, std::string const& text) {
  // Logged before anything else, so the message is recorded even when no box follows.
  console() << title << ": " << text << "\n";
  log_dialog_helper(title, text, "StitcherWindow", "information_message", __LINE__);
  // Checked after the logger call, so an error it has just stored suppresses the box instead of
  // leaving a modal box waiting in a batch run.
  if (!global::threw_exception)
    stitcher_dialogs().information(parent, QString::fromStdString(title), QString::fromStdString(text));
}

// --- Construction and teardown ------------------------------------------------

StitcherWindow::StitcherWindow(QWidget* parent, std::shared_ptr<StitchSteps> steps)
    : QMainWindow(parent),
      m_stitch_thread(steps ? std::move(steps) : std::make_shared<VelmoraStitchSteps>()),
      m_version_thread(ProductName::stitcher) {
  // Must exist before construction: the stitch thread takes it here, and the per-run switches are
  // written to it below.
  VELMORA_ASSERT(g_settings);
  m_stitch_thread.set_progress_scale(100);
  m_stitch_thread.m_settings = g_settings;

  ui.setupUi(this);

  ui.stitchProgressBar->setRange(0, 10000);
  ui.showProgressBar->setRange(0, 10000);
  m_stitch_thread.set_progress_scale(10000);

  ui.actionStitcher_Help->setText(QString::fromStdString(ProductName::sname() + " Help"));
  ui.stitcherNotesButton->setText(QString::fromStdString("More " + ProductName::sname() + " Notes"));

  createDynamicActions();
  updateRecentFileActions();
  install_open_document_handler();

  m_statistics_label = new QLabel;
  statusBar()->addWidget(m_statistics_label, 0);
  // addWidget hands the label to the status bar. Its text is then whatever NetStatistics last
  // emitted.
  connect(NetStatistics::instance(), &NetStatistics::statisticsChanged, m_statistics_label, &QLabel::setText);

  m_tile_filter = std::make_shared<TileFilter>();
  m_tile_filter->m_brightness = 1.0f;
  m_tile_filter->m_gamma = 1.0f;

  // Runs at every construction, overwriting what the settings held, e.g. vignetteCorrection back
  // to true.
  for (PerRunSwitch const& entry : per_run_switches) g_settings->setValue(entry.key, entry.value);

  Options::instance()->setupOptions();

  auto* leave_full_screen = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Return), this);
  connect(leave_full_screen, &QShortcut::activated, this, &StitcherWindow::normalScreenSlot);

  // Both grids get fixed 64 by 49 cells with centred headers. The Fixed mode keeps the user from
  // resizing them.
  for (QTableView* view : {ui.imageTableView, ui.stitchTableView}) {
    view->horizontalHeader()->setDefaultSectionSize(64);
    view->verticalHeader()->setDefaultSectionSize(49);
    view->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    view->verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  }
  ui.stitchTableView->horizontalHeader()->hide();
  ui.stitchTableView->verticalHeader()->hide();

  // Must precede make_grid, which builds the grid model over this stitcher's layout.
  m_stitcher = std::make_shared<VelmoraStitcher>();

  make_grid();
  ui.imageTableView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ui.imageTableView->setDragEnabled(true);
  ui.imageTableView->setAcceptDrops(true);

  connect(ui.tabWidget, &QTabWidget::currentChanged, this, &StitcherWindow::ui_tab_changed);
  connect(&m_stitch_thread, &QWorkerThread::finished, this, &StitcherWindow::stitchFinished);
  connect(&m_stitch_thread, &QWorkerThread::aborted, this, &StitcherWindow::stitchAborted);
  connect(&m_stitch_thread, &QWorkerThread::progress, ui.stitchProgressBar, &QProgressBar::setValue);
  // The end of blend pass 1 hands over to the window's pass-2 start.
  connect(&m_stitch_thread, &StitchThread::blend_pass1_done, this, &StitcherWindow::blend_pass2_start);
  connect(ui.cancelStitchButton, &QPushButton::clicked, this, &StitcherWindow::cancel_stitch_requested);
  connect(&m_stitch_thread, &QWorkerThread::progress, ui.showProgressBar, &QProgressBar::setValue);
  connect(&m_upload_thread, &QWorkerThread::finished, this, &StitcherWindow::uploadFinished);
  connect(&m_upload_thread, &QWorkerThread::aborted, this, &StitcherWindow::uploadAborted);
  connect(&m_upload_thread, &QWorkerThread::progress, ui.uploadProgressBar, &QProgressBar::setValue);
  connect(ui.cancelUploadButton, &QPushButton::clicked, this, &StitcherWindow::cancel_upload);
  connect(&m_upload_thread, &LibuploadThread::thread_send_message, this,
          &StitcherWindow::set_upload_status_message);

  ui.tabWidget->setCurrentIndex(0);
  // Sets the modes of a new project and, through update_ui_enables, every enable before the window
  // is first shown.
  init_stitch_and_upload_modes();
  update_grid_ui(true);
  // A fresh window reads "?" until start-up sets the program state.
  set_title();

  // Connected before the start, so a check that ends at once still reaches versionFinished.
  connect(&m_version_thread, &QWorkerThread::finished, this, &StitcherWindow::versionFinished);
  m_version_thread.start();
}

StitcherWindow::~StitcherWindow() {
  console() << "~StitcherWindow\n";
  // stop_worker can only resume a thread that has a current callback. This resumes a paused stitch
  // directly and clears the flag.
  if (m_paused) {
    console() << "Unpausing stitching to quit.\n";
    m_stitch_thread.unpause();
    m_paused = false;
  }
  // The stitch goes first: aborting it abandons its tile schedule, which wakes an upload waiting
  // for tiles so the next join can end.
  stop_worker(m_stitch_thread);
  stop_worker(m_upload_thread);
  m_version_thread.stop();
}

void StitcherWindow::stop_worker(QWorkerThread& thread) {
  // A thread just started may not have made its progress callback yet, and a
  // pause may come between two reports: ask again until it has ended.
  while (thread.isRunning()) {
    // Without a callback yet, there is nothing to resume or abort, so the loop just waits and asks
    // again.
    if (auto callback = thread.current_callback()) {
      callback->unpause();
      callback->request_abort();
    }
    // Waits at most 50 ms per round, then checks isRunning again. The loop repeats until the
    // thread has ended.
    thread.wait(50);
  }
}

// --- State: modes, enables, title ---------------------------------------------

void StitcherWindow::init_stitch_and_upload_modes() {
  console() << "Initializing stitch_mode, upload_mode, upload_requested\n";
  m_stitch_mode = SELECT_MODE;
  // The stitcher keeps its own copy of the mode. Every mode change here sets both together.
  m_stitcher->m_stitch_mode = SELECT_MODE;
  m_paths_corrected = false;
  m_upload_mode = UPLOAD_IDLE;
  m_upload_requested = false;
  m_vc_turned_off = false;
  update_ui_enables();
}

void StitcherWindow::set_stitch_mode(StitchMode mode) {
  console() << "Switching stitch_mode to " << stitch_mode_name(mode) << "\n";
  m_stitch_mode = mode;
  m_stitcher->m_stitch_mode = mode;
  update_ui_enables();
}

void StitcherWindow::set_upload_mode(UploadMode mode) {
  // Logged as its number, e.g. 1 for UPLOAD_RUNNING.
  console() << "Switching upload_mode to " << int(mode) << "\n";
  m_upload_mode = mode;
  update_ui_enables();
}

const char* StitcherWindow::stitch_mode_name(StitchMode mode) {
  switch (mode) {
    case SELECT_MODE:
      return "SELECT_MODE";
    case STITCH_PASS1_MODE:
      return "STITCH_PASS1_MODE";
    case STITCH_PASS2_MODE:
      return "STITCH_PASS2_MODE";
    case STITCH_FINISHED_MODE:
      return "STITCH_FINISHED_MODE";
  }
  // Reached only for a value outside the enum. The empty name is returned when the assert does not
  // stop the program.
  VELMORA_ASSERT(!"stitch mode out of range");
  return "";
}

void StitcherWindow::update_ui_enables() {
  // Held as ints so the modes compare by order (0 to 3), e.g. s > SELECT_MODE means any stitch
  // pass or a finished stitch.
  const int s = m_stitch_mode;
  const int u = m_upload_mode;
  const bool r = m_upload_requested;
  QTabWidget* tabs = ui.tabWidget;

  // Tab indices 0 to 4 are select, stitch, show, upload and finished. The first is always usable.
  tabs->setTabEnabled(0, true);
  for (QWidget* w : std::initializer_list<QWidget*>{ui.majorSizeSpinBox, ui.addImagesButton, ui.removeImagesButton,
                                                   ui.optionsButton, ui.doneSelectButton})
    w->setEnabled(s == SELECT_MODE);
  clear_grid_selection_and_update_undo_redo_buttons();
  tabs->setTabEnabled(1, s > SELECT_MODE);
  if (s == SELECT_MODE || s == STITCH_FINISHED_MODE) {
    // SELECT gives 0, FINISHED gives 10000. During the passes the bars are left to the progress
    // signal.
    const int value = s == SELECT_MODE ? 0 : 10000;
    ui.stitchProgressBar->setValue(value);
    ui.showProgressBar->setValue(value);
  }
  ui.pauseStitchButton->setEnabled(s < STITCH_FINISHED_MODE);
  ui.cancelStitchButton->setEnabled(s < STITCH_FINISHED_MODE);
  // The show tab opens from pass 2 on, when there is a pyramid to view.
  tabs->setTabEnabled(2, s > STITCH_PASS1_MODE);
  ui.showDoneButton->setEnabled(u != UPLOAD_DONE);
  // Once the upload is done, the upload tab closes and tab 4 opens instead.
  tabs->setTabEnabled(3, s > SELECT_MODE && u != UPLOAD_DONE);
  for (QWidget* w : std::initializer_list<QWidget*>{ui.panoramaTitle, ui.panoramaDescription, ui.panoramaTags,
                                                   ui.panoramaPrivate, ui.username, ui.password})
    w->setEnabled(u == UPLOAD_IDLE);
  // Off while an upload waits for pass 2, so it cannot be requested twice.
  ui.uploadButton->setEnabled(u == UPLOAD_IDLE && !r);
  // In STITCH_PASS1_MODE (1), 1 > 1 is false, so the button reads "Upload when able". From pass 2
  // on it reads "Upload now".
  ui.uploadButton->setText(s > STITCH_PASS1_MODE ? "Upload now" : "Upload when able");
  ui.actionOptions->setEnabled(true);
  switch (u) {
    case UPLOAD_RUNNING:
      ui.uploadStatusText->setText("Uploading panorama.  This may take a while...");
      break;
    case UPLOAD_DONE:
      ui.uploadProgressBar->setValue(100);
      break;
    case UPLOAD_IDLE:
      ui.uploadProgressBar->setValue(0);
      ui.uploadStatusText->setText(r ? "Upload requested." : "");
      break;
    default:
      VELMORA_ASSERT(!"upload mode out of range");
  }
  // Cancel covers both a running upload and one that is only requested.
  ui.cancelUploadButton->setEnabled(u == UPLOAD_RUNNING || r);
  tabs->setTabEnabled(4, u == UPLOAD_DONE);
  // No project change while a stitch or an upload runs.
  const bool may_change_project =
      s != STITCH_PASS1_MODE && s != STITCH_PASS2_MODE && u != UPLOAD_RUNNING;
  ui.actionOpen->setEnabled(may_change_project);
  ui.menuOpen_Recent->setEnabled(may_change_project);
  ui.actionClose->setEnabled(may_change_project);
  ui.actionNew_Velmora->setEnabled(may_change_project);
  // After the selection phase a save is allowed only when picture paths were corrected since the
  // last save. Otherwise the action is disabled and reads "Automatically Saved".
  const bool may_save = s == SELECT_MODE || m_paths_corrected;
  ui.actionSave_Velmora->setEnabled(may_save);
  ui.actionSave_Velmora->setText(may_save ? "Save Velmora..." : "Automatically Saved");
  ui.menuExport->setEnabled(s > SELECT_MODE);
  // Dropped pictures are accepted only while pictures are being selected.
  setAcceptDrops(s == SELECT_MODE);
}

void StitcherWindow::set_title_program_state(std::string const& state) { m_title_program_state = state; }

void StitcherWindow::set_title() {
  std::string title = m_title_program_state;
  // State "Stitching" and name "trip" give "Stitching: trip". With no name the title is just the
  // state.
  if (!m_title_velmora_name_state.empty()) title += ": " + m_title_velmora_name_state;
  setWindowTitle(QString::fromStdString(title));
}

// --- Project ------------------------------------------------------------------

void StitcherWindow::clear_stitcher() {
  // The same object is emptied rather than replaced, so the grid model built over its layout stays
  // valid.
  m_stitcher->clear_project();
  m_project_file_unreadable = false;
  m_export_requested = false;
  m_replace_at_first_save.clear();  // the project's name went with it
  // Back to SELECT mode with the upload idle, and every enable recomputed.
  init_stitch_and_upload_modes();
}

// --- Update check -------------------------------------------------------------

void StitcherWindow::check_version() {
  // A missing setting counts as on. When it is off, the thread is never woken.
  if (!g_settings->value("checkForUpdates", true).toBool()) return;
  vw::vw_out(vw::ErrorMessage, "console") << "Checking for new version\n";
  m_version_thread.check_version();
}
