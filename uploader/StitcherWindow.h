// The stitcher's main window: the form of five tabs (select pictures, stitch,
// show, upload, finished), the one stitcher object of the window's life, and
// the embedded stitch, upload and update-check threads, whose signals reach
// the window queued on the GUI thread.
//
// The window is a small state machine over the stitch mode and the upload
// mode (plus the upload request): every change goes through set_stitch_mode,
// set_upload_mode or init_stitch_and_upload_modes, and update_ui_enables
// derives from them alone which tabs, buttons, fields, actions and menus are
// usable.
//
// Teardown never hangs: a paused stitch is resumed, then the stitch thread is
// aborted and joined (which abandons its tile schedule, so an upload or
// export waiting for tiles wakes), then the upload thread, then the update
// check is stopped.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uploader/LibuploadThread.h"
#include "uploader/StitchThread.h"
#include "uploader/StitcherWindowForm.h"
#include "uploader/VersionThread.h"

class PictureGridPanel;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class ExportToImageDialog;
class QLabel;
class ThumbnailGrid;
class QuadTreeReader;
class QWorkerThread;
class ImageLayout;
class VelmoraStitcher;
class VelmoraStitcherImage;
struct TileFilter;

// The window's information box: logs title and text, hands them to the
// batch-dialog logger (which in batch mode stores the error and ends the
// event loop) and, unless an error is stored, shows a modal box with one OK
// button through stitcher_dialogs().
void information_message(QWidget* parent, std::string const& title, std::string const& text);

// A critical box with one OK button, unless the batch-dialog logger stored
// an error (batch mode), which ends the run instead. function and line name
// the call site in the batch block.
void critical_message(QWidget* parent, std::string const& title, std::string const& text, const char* function,
                      int line);

// The project name typed or chosen for a save: blanks (space, tab, form feed,
// vertical tab, newline, carriage return) trimmed around the whole text and
// around its last component, then one exact (case-sensitive) ".velmora"
// removed from its end. A folder part in front stays. Empty when no file
// name is left ("", blanks, ".velmora", "folder/  ").
std::string canonicalBase(std::string const& name);
// Estimated disk space of a stitch in megabytes: per megapixel of input
// 0.28 * 4^(2 - pass2_levels) + 0.35 (single precision), a quarter of that
// for half-size pictures.
float space_required_megabytes(long long pixels, int pass2_levels, bool half_size);

// The boxes the stitcher window shows, replaceable so that tests can answer
// them outside batch mode. Qt's message boxes by default.
struct StitcherDialogs {
  std::function<void(QWidget* parent, QString const& title, QString const& text)> information;
  // A file name to save to; empty when the user cancels.
  std::function<QString(QWidget* parent, QString const& caption, QString const& folder, QString const& filter)>
      save_file_name;
  // A file name to open; empty when the user cancels.
  std::function<QString(QWidget* parent, QString const& caption, QString const& folder, QString const& filter)>
      open_file_name;
  // Starts a second copy of this program with the given arguments; false
  // when it cannot be started.
  std::function<bool(QString const& program, QStringList const& arguments)> start_program;
};
StitcherDialogs& stitcher_dialogs();

class StitcherWindow : public QMainWindow {
  Q_OBJECT

 public:
  enum StitchMode { SELECT_MODE = 0, STITCH_PASS1_MODE = 1, STITCH_PASS2_MODE = 2, STITCH_FINISHED_MODE = 3 };
  // 0: no upload has run for this panorama, or the last one failed.
  enum UploadMode { UPLOAD_IDLE = 0, UPLOAD_RUNNING = 1, UPLOAD_DONE = 2 };
  // What confirm_stitch_action is asked to allow.
  enum AbortAction { CANCEL = 0, QUIT = 1 };

  // steps: the engine steps the stitch thread runs (the real engine when
  // null; tests give their own). The window is not shown.
  explicit StitcherWindow(QWidget* parent = nullptr, std::shared_ptr<StitchSteps> steps = nullptr);
  ~StitcherWindow() override;

  // --- State: modes, enables, title -------------------------------------------
  // The state of a new project: SELECT mode, upload idle and not requested,
  // no corrected paths, vignette correction not turned off.
  void init_stitch_and_upload_modes();
  void set_stitch_mode(StitchMode mode);
  void set_upload_mode(UploadMode mode);
  static const char* stitch_mode_name(StitchMode mode);
  void update_ui_enables();
  void set_title_program_state(std::string const& state);
  // The program state, then ": " and the project name when there is one.
  void set_title();

  // --- Project ----------------------------------------------------------------
  // Empties the open stitcher for a new or newly opened project (keeping the
  // same object and what the command line gave) and starts over in SELECT
  // mode without an export request.
  void clear_stitcher();

  // --- Project saving ---------------------------------------------------------
  // True when the project is named and saved; asks for a name only when the
  // project has none.
  bool promptAndSave();
  // Writes the project; true on success.
  bool save();
  // True when the chosen project path may be used: a name is left, the
  // estimated stitch fits the free space (or the user goes on anyway), and
  // an existing project of that name (file or data folder) may be replaced,
  // which deletes it (in batch mode without a question).
  bool checkVelmoraFilename(QString const& path);
  // Free megabytes of the file system holding a folder; false when unknown.
  // disk_free_space when empty (tests give their own).
  std::function<bool(std::string const& folder, unsigned long& megabytes)> m_disk_free_space;
  // Opening could not read the project file named in the stitcher: saving
  // must not replace that file with what little was read. Cleared by File
  // New, a successful open and the choice of a new name.
  bool m_project_file_unreadable = false;

  // --- The earlier stitch of a re-stitch (StitcherWindowSave.cpp) -------------
  // A stitch of a project that holds a stitch already harms nothing until it
  // has finished: before its first save the earlier stitch (a copy of the
  // project file and every entry of the data directory but the log files and
  // "lock") moves into this folder of the data directory. A failed,
  // cancelled or closed stitch puts it back; a finished one drops it; opening
  // a project puts back one that a killed run left.
  static constexpr char const* earlier_stitch_folder = "earlier";
  enum EarlierStitch {
    NO_EARLIER_STITCH = 0,  // the running or last stitch was a first stitch
    EARLIER_SET_ASIDE = 1,  // the earlier stitch waits in its folder
    EARLIER_PUT_BACK = 2,   // the stitch was given up: the earlier one stands (or stays in its folder)
  };
  EarlierStitch m_earlier_stitch = NO_EARLIER_STITCH;
  // The project file whose earlier stitch was set aside (a failed save may
  // clear the stitcher's name).
  std::string m_earlier_stitch_project;
  // Sets the earlier stitch of the named project aside when there is one.
  // False, after an "Error" box naming the folder, when that fails: then
  // everything is where it was and the stitch must not start.
  bool set_aside_earlier_stitch();
  // Puts the earlier stitch back when one is set aside (EARLIER_PUT_BACK).
  void put_back_earlier_stitch();
  // Drops the earlier stitch set aside, once the new one is saved.
  void drop_earlier_stitch();
  // Puts back the earlier stitch of the project file at path from its
  // folder, when the data directory holds one: removes what the new stitch
  // made (not the log files), moves the earlier entries back, replaces the
  // project file with the earlier copy (atomically) and removes the folder.
  // True when there was none or it is back whole; false after an "Error"
  // box naming the folder (what is left stays in it, for the next try).
  bool restore_earlier_stitch(std::string const& project);

  // --- Stitch control ---------------------------------------------------------
  // Starts the stitch thread; called only after a successful project save.
  void stitchStep();
  // True when the action may go ahead (and has then been asked of the stitch
  // thread).
  bool confirm_stitch_action(AbortAction action);

  // --- Upload -----------------------------------------------------------------
  // Builds the panorama record and starts the upload thread.
  void begin_upload();
  void set_max_tiles_per_post(int n);
  void set_timeout(int seconds);
  void set_nconnection(int n);

  // --- Panorama display -------------------------------------------------------
  // Shows the stitcher's pyramid (its tile status set must exist) in a new
  // scene with a new reader, and fits the camera to the panorama: pan and
  // tilt within its extent, zoom from 100 pixels of the finest level per view
  // height out to twice the distance at which it fits, starting centred just
  // inside that distance. A view that was not shown yet is fitted again at
  // each resize until the user first moves the camera, so the ranges follow
  // the size the layout gives it.
  void initializePanoramaDisplay();
  // The camera distance at which a panorama angle fills a view angle (both in
  // degrees): 1 puts the camera at the sphere's centre. Angles above the
  // view's + 180 degrees count as that.
  double compute_distance(double panorama_fov, double view_fov) const;

  // --- Update check -----------------------------------------------------------
  // The start-up check: wakes the update-check thread when "checkForUpdates"
  // is on (default on).
  void check_version();

  // --- Start-up ---------------------------------------------------------------
  // The memory check before the event loop (defined with start-up): true when
  // the program may go on.
  bool checkRam();

  // --- Members ----------------------------------------------------------------
  // The open project: one object for the window's whole life.
  std::shared_ptr<VelmoraStitcher> m_stitcher;

  // Requests and run flags (start-up's command line sets some of them).
  bool m_upload_requested = false;  // an upload waits for pass 2
  bool m_export_requested = false;  // an export waits for pass 2
  bool m_quit_after_stitch = false;
  bool m_exit_after_blend = false;  // copied into the stitch thread at each start
  bool m_quit_after_upload = false;
  bool m_label_levels = false;   // draw level marks on the viewer's tiles
  bool m_vc_turned_off = false;  // the exposure warning turned vignette correction off

  Ui_StitcherWindowClass ui;

  // Window state (set by init_stitch_and_upload_modes).
  StitchMode m_stitch_mode = SELECT_MODE;
  UploadMode m_upload_mode = UPLOAD_IDLE;
  bool m_paths_corrected = false;  // picture paths corrected since the last save

  // Stitch control.
  bool m_paused = false;

  // Title.
  std::string m_title_program_state = "?";
  std::string m_title_velmora_name_state;

  // Log.
  bool m_temporary_log = true;  // the running log belongs to no project yet

  // Viewer.
  QLabel* m_statistics_label = nullptr;  // network statistics in the status bar
  std::shared_ptr<QuadTreeReader> m_quadtree_reader;
  std::shared_ptr<TileFilter> m_tile_filter;
  bool m_fit_camera_on_resize = false;  // refit at resizes: the view was hidden at the set-up

  // Worker threads, last: destroyed first, after the destructor stopped them.
  StitchThread m_stitch_thread;
  LibuploadThread m_upload_thread;
  VersionThread m_version_thread;

 public slots:
  // --- Picture grid -----------------------------------------------------------
  void clear_grid_selection_and_update_undo_redo_buttons();

  // --- Picture intake ---------------------------------------------------------
  void ui_tab_changed(int index);

  // --- Project saving ---------------------------------------------------------
  void on_actionSave_Velmora_triggered();

  // --- Stitch control ---------------------------------------------------------
  void on_doneSelectButton_clicked();
  void blend_pass2_start();
  void cancel_stitch_requested();
  void stitchFinished();
  void stitchAborted(QString message);

  // --- Upload -----------------------------------------------------------------
  void on_uploadButton_clicked();
  void cancel_upload();
  void uploadFinished();
  void uploadAborted(QString message);
  void set_upload_status_message(QString const& message);

  // --- Window commands --------------------------------------------------------
  // Shows the update-check thread's announcement, when there is one.
  void versionFinished();
  // Alt+Return: leaves full-screen mode.
  void normalScreenSlot();

 private:
  // --- Picture grid -----------------------------------------------------------
  void update_grid_ui(bool resize);

  // --- Panorama display -------------------------------------------------------
  void fit_camera_to_panorama();
  bool eventFilter(QObject* watched, QEvent* event) override;

  // Resumes, aborts and joins a worker; returns once it has ended.
  static void stop_worker(QWorkerThread& thread);
  // Ends the export and the upload of a stitch given up, before its tiles go.
  void stop_what_follows_the_stitch();

  // --- Picture grid, folders and intake (StitcherWindowGrid.cpp) ------------
 public:
  // The folders the file dialogs start in; the setters take the chosen file.
  QString getOpenDir() const;
  QString getAddDir() const;
  QString getSaveDir() const;
  QString getExportDir() const;
  void setOpenDir(QString const& chosen_file);
  void setAddDir(QString const& chosen_file);
  void setSaveDir(QString const& chosen_file);
  void setExportDir(QString const& chosen_file);
  // "Number of columns" for a row-first layout, else "Number of rows".
  void set_major_size_title();
  int num_images() const;
  // New pictures, in the given order (the command line's, or sorted).
  void add_images_with_dialog(QStringList const& paths);
  // After the layout was filled for a new project (File New, opening): lays
  // out, sets the controls and starts a new undo history.
  void restart_grid_history();

  // The picture grid model of both table views, and the Select Images tab's
  // controls and intake.
  std::shared_ptr<ThumbnailGrid> m_grid;
  std::shared_ptr<PictureGridPanel> m_grid_panel;

 public slots:
  void on_majorSizeSpinBox_valueChanged(int value);
  void on_undoImagesButton_clicked();
  void on_redoImagesButton_clicked();
  void on_addImagesButton_clicked();
  void on_removeImagesButton_clicked();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // Construction: the grid model over the stitcher's layout as the model of
  // both table views, and the tab's controls.
  void make_grid();

  // --- Export and stitching options -------------------------------------------
 public:
  // The export in progress or waiting for pass 2; replaced by every new one.
  std::shared_ptr<ExportToImageDialog> m_export_dialog;

 public slots:
  // Runs the stitching options dialog; OK applies its shooting order to the
  // grid (one undo step).
  void on_optionsButton_clicked();

  // --- Export (StitcherWindowExport.cpp) --------------------------------------
 public:
  // Asks for the file (suffix ".tif" or ".raw", kind "TIFF" or "RAW") and
  // starts the export, or records it for the start of pass 2.
  void export_dialog(std::string const& suffix, std::string const& kind);

 public slots:
  void on_actionExportTIFF_triggered();
  void on_actionExportRAW_triggered();

  // --- Project opening and recent files (StitcherWindowOpen.cpp) --------------
 public:
  // Loads the project file at path into the window's stitcher: a finished
  // one (its pyramid description present) straight into the viewer when
  // show_finished, any other for picture selection, its pictures read again.
  // False when the file is missing (the open project stays), its data folder
  // is missing, or its pyramid cannot be shown (then an empty project in
  // SELECT mode). An earlier stitch that a killed re-stitch left aside is
  // put back first (restore_earlier_stitch).
  Q_INVOKABLE bool open_velmora(QString path, bool show_finished);
  // Puts path first in "recentFileList" (at most 5, no duplicates) and
  // refreshes the recent-file menu of every stitcher window.
  void setCurrentFile(QString const& path);
  void updateRecentFileActions();
  // Documents handed over by the desktop: only the first is looked at, and
  // only when it is an existing regular file. With pictures loaded a second
  // copy of the program opens it, else this window does.
  void open_documents(QStringList const& paths);

  // The five "Open Recent" actions.
  QList<QAction*> m_recent_file_actions;

 public slots:
  void on_actionOpen_triggered();
  void openRecentFile();
  void on_actionNew_Velmora_triggered();
  void on_actionClose_triggered();

 public:
  // As File New (no menu offers it).
  void on_actionNew_Panorama_triggered();

 private:
  void createDynamicActions();
  // Hands the application's file-open events (a document opened from the
  // desktop) to open_documents while the window lives.
  void install_open_document_handler();

  // --- Window commands (StitcherWindowCommands.cpp) ---------------------------
 public:
  // Full screen without menu bar and status bar, or a normal window with
  // both; Alt+Return is the only way back.
  void setFullScreenMode(bool on);
  // The help pages of this version: the help site (a setting) +
  // "/stitcher/<version>/help.html".
  static QString help_address();
  // The About box's rich text: product, version, build date and source
  // revision, then the SIFT credit in small print.
  static QString about_text();
  static const char* const full_screen_hint;
  static const char* const sift_credit;

 public slots:
  void on_actionOptions_triggered();
  // Closes every top-level window through its own close handling.
  void on_actionExit_triggered();
  void on_actionReportBug_triggered();
  // Runs the update dialog with the window's own announcement box detached.
  void on_actionCheck_for_Updates_triggered();
  // "Upload >>": the Upload tab.
  void on_showDoneButton_clicked();
  void on_actionAbout_triggered();
  void on_actionStitcher_Help_triggered();
  // Every picture's path in single quotes, separated by blanks.
  void on_actionCopy_Image_Filenames_to_Clipboard_triggered();
  // Asks first (OK or Cancel) unless in batch mode.
  void on_actionFullscreen_triggered();

  // --- Saving projected pictures (StitcherWindowProjected.cpp) -----------------
 public slots:
  // Writes the selected grid cells' pictures, projected at full resolution,
  // as TIFF files into a chosen folder (see the file for the messages).
  void on_actionSave_Projected_Images_triggered();

  // --- Command line (StitcherCommandLine.cpp) ---------------------------------
 public:
  // "--save-as" names the project without deleting an older one of that
  // name: that happens at the project's first save, once the whole command
  // line was accepted. The path whose older project (file and data
  // directory) the first save replaces; empty when none.
  std::string m_replace_at_first_save;
  // Called by save() before it writes: when the project path is still
  // m_replace_at_first_save, deletes the older project file and data
  // directory; the request is used up either way. False, after an "Error"
  // box naming the path, when they cannot be deleted.
  bool replace_project_at_first_save();

  // --- Stitch control (StitcherWindowStitch.cpp) ------------------------------
 public:
  // What exposures_equal found over the pictures' exposure values.
  enum ExposureStatus {
    EXPOSURES_EQUAL = 0,         // all known and equal
    EXPOSURES_DIFFER = 1,        // two known values differ (wins over unknown ones)
    SOME_EXPOSURES_UNKNOWN = 2,  // no known values differ, some unknown
    ALL_EXPOSURES_UNKNOWN = 3,   // none known
  };
  // The exposure warning for status (not EXPOSURES_EQUAL): a box with the
  // exposure table, which may turn vignette correction off for the stitch
  // (m_vc_turned_off); in batch mode only logged, VC turned off for differing
  // exposures.
  void variable_exposure_message(ExposureStatus status);

 public slots:
  void on_pauseStitchButton_clicked();
  void on_stitcherNotesButton_clicked();

 protected:
  // During a stitch, closes only after the user confirmed and the aborted
  // stitch has ended.
  void closeEvent(QCloseEvent* event) override;
};

// The folder chooser of Save Projected Images: (parent, caption, starting
// folder) -> the chosen folder, empty when cancelled. The toolkit's folder
// dialog by default; tests answer it.
std::function<QString(QWidget*, QString const&, QString const&)>& stitcher_folder_chooser();

// --- Stitch control helpers (StitcherWindowStitch.cpp) ------------------------

StitcherWindow::ExposureStatus exposures_equal(std::vector<std::shared_ptr<VelmoraStitcherImage>> const& pictures);
// "#images     ISO  exposure_time  f_number" and one line per exposure value,
// ascending: pictures of equal exposure value share the line of the first one.
std::string exposure_table(std::vector<std::shared_ptr<VelmoraStitcherImage>> const& pictures);
// Why the grid is incomplete and what to change ('Number of rows' or of
// columns).
std::string incomplete_grid_message(ImageLayout const& layout);
