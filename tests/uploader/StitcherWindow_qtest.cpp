// Tests of the stitcher window built and not shown, on a temporary settings
// file, with stand-in engine steps: the enable table over the two modes and
// the upload request, the title, the per-run reset of the stitching
// switches, the information box in batch mode, the state after
// construction, clear_stitcher after a finished stitch, teardown while a
// stitch runs or is paused or an upload waits for its tiles, and the
// start-up update check.
#include "uploader/StitcherWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include <vw/Core/ProgressCallback.h>

#include "common/Global.h"
#include "StandinServer.h"
#include "common/ProductName.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/PyramidFiles.h"
#include "tests/uploader/support/TemporarySettings.h"
#include "uploader/ExportToImageDialog.h"
#include "uploader/ExportToImageThread.h"
#include "uploader/Settings.h"
#include "uploader/TileFilter.h"
#include "velmora-common/Panorama.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

// Engine steps that only report progress. While `hold` is set, alignment
// keeps reporting (so pause and cancel reach it) until it is aborted. Pass 2
// publishes a small pyramid and marks all its work done.
class StubSteps : public StitchSteps {
 public:
  // Sets aligning first so a test can wait until the stitch thread is inside this step. The guard
  // below sets align_left on any exit from the function, whether a normal return or an exception
  // unwinding through it, so a teardown test can prove the step was left.
  void align(VelmoraStitcher&, vw::ProgressCallback const& p) override {
    aligning = true;
    struct Left {
      std::atomic<bool>& flag;
      ~Left() { flag = true; }
    } left{align_left};
    // While hold is set, this loop has no exit of its own. x climbs by 0.01 and wraps below 1, so
    // completion is never reported. The step can only end when hold is cleared or when
    // report_progress leaves by the stitch's abort.
    for (double x = 0; hold; x = std::fmod(x + 0.01, 1.0)) p.report_progress(x);
    // Reached only once hold has been cleared. Every stub step ends by reporting 1, so a running
    // stitch always sees each step complete.
    p.report_progress(1);
  }
  void set_camera_response(VelmoraStitcher&) override {}
  void vignette_analysis(VelmoraStitcher&, bool, vw::ProgressCallback const& p) override { p.report_progress(1); }
  void find_overlap_range(VelmoraStitcher&, std::pair<double, double>&, std::pair<double, double>&) override {}
  // Halves the size for each step of s: s 1 gives 4000 by 2000, and s 2 gives 2000 by 1000.
  vw::Vector2i projection_size(VelmoraStitcher&, int s) override { return vw::Vector2i(4000 / s, 2000 / s); }
  void project_pass1(VelmoraStitcher&, vw::Vector2i const&, bool, vw::ProgressCallback const& p) override {
    p.report_progress(1);
  }
  void blend_pass1(VelmoraStitcher&, vw::Vector2i const&, vw::ProgressCallback const& p, bool, float) override {
    p.report_progress(1);
  }
  // Installs the test pyramid as the stitcher's quadtree info.
  // clear_stitcher_after_a_finished_stitch later reads its level count back from the stitcher.
  void project_pass2(VelmoraStitcher& stitcher, vw::Vector2i const&) override { stitcher.m_quadtree_info = pyramid; }
  void blend_pass2(VelmoraStitcher& stitcher, vw::Vector2i const&, vw::ProgressCallback const& p, bool,
                   float) override {
    // Lets teardown_while_an_upload_waits_for_pass2_tiles wait until the stitch has reached pass 2
    // before it starts the upload.
    in_pass2 = true;
    // Same endless reporting as in align, gated by hold_pass2. While it holds, no tile of the
    // schedule is marked done.
    for (double x = 0; hold_pass2; x = std::fmod(x + 0.01, 1.0)) p.report_progress(x);
    // Drains the tile schedule: get_work_subtree hands out subtrees while work remains, and each
    // one is marked done at once. The set then ends with all its work done, and no tile is
    // produced.
    TileIndex work;
    while (stitcher.m_tile_status_set->get_work_subtree(work)) stitcher.m_tile_status_set->mark_subtree_done(work);
    p.report_progress(1);
  }
  // Always reports 100000 megabytes and success, so no free-space check depends on the disk of the
  // machine running the tests.
  bool disk_free_space(std::string const&, unsigned long& megabytes) override {
    megabytes = 100000;
    return true;
  }

  // Filled by the Window constructor before any stitch starts, and read by project_pass2 on the
  // stitch thread.
  QuadTreeInfo pyramid;
  // Written by the test thread and read by the loop in align on the stitch thread, hence atomic.
  // Left set, it keeps alignment running until the stitch is aborted.
  std::atomic<bool> hold{false};
  // Set on entry to align and polled by the teardown tests.
  std::atomic<bool> aligning{false};
  // Set by the guard in align whenever the function exits.
  std::atomic<bool> align_left{false};
  std::atomic<bool> hold_pass2{false};  // pass 2 produces no tile until cleared
  // Set on entry to blend_pass2.
  std::atomic<bool> in_pass2{false};
};

// One window over stub steps, with a project of two pictures in a folder of
// its own.
struct Window {
  // The window takes steps in its constructor. steps is declared before window, so its default
  // initializer has already run here. Destruction runs in reverse: the window, and any stitch it
  // stops, goes before steps and the temporary folder.
  Window() : window(std::make_unique<StitcherWindow>(nullptr, steps)) {
    // The tiles folder sits under trip.data, beside the trip.velmora name set below.
    steps->pyramid = velmora_test::small_pyramid(dir.path() + "/trip.data/tiles");
    VelmoraStitcher& stitcher = *window->m_stitcher;
    // Adds two pictures, IMG_0.JPG and IMG_1.JPG, in the temporary folder. The layout is
    // recomputed only after both are pushed.
    for (int i = 0; i < 2; ++i)
      stitcher.m_image_layout.m_images.push_back(
          std::make_shared<VelmoraStitcherImage>(dir.path() + "/IMG_" + std::to_string(i) + ".JPG"));
    stitcher.m_image_layout.update_layout();
    stitcher.m_velmora_filename = dir.path() + "/trip.velmora";
  }
  // Starts the stitch thread on the window's stitcher, as stitch control does.
  void start_stitch() {
    // The thread must be given the stitcher before start. Without it the thread would have nothing
    // to run on.
    window->m_stitch_thread.m_stitcher = window->m_stitcher;
    window->m_stitch_thread.start();
  }

  // Declared first so it is destroyed last, after the window has stopped every thread that writes
  // under it.
  velmora_test::TempDir dir;
  std::shared_ptr<StubSteps> steps = std::make_shared<StubSteps>();
  std::unique_ptr<StitcherWindow> window;
};

// The widget's own enabled state: a widget on a disabled tab reads disabled
// through its page, whatever the window set on it.
bool own_enabled(QWidget* widget) { return !widget->testAttribute(Qt::WA_ForceDisabled); }

}  // namespace

// QTEST_MAIN runs each private slot below as a test, with init before each one.
class StitcherWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::TemporarySettings> m_settings;

 private slots:
  // One temporary settings file serves every test in this class. Tests that change a key either
  // reset it themselves or depend on construction resetting it.
  void initTestCase() {
    m_settings = std::make_unique<velmora_test::TemporarySettings>();
    // Update checks go to a closed port and fail at once.
    VersionThread::s_prefix = "http://127.0.0.1:9";
  }

  // Resets the globals that information_message_in_batch_mode_only_logs sets, so batch mode does
  // not leak into later tests.
  void init() {
    global::batch_mode = false;
    global::threw_exception = false;
    global::exception.reset();
  }

  void construction_state() {
    Window w;
    StitcherWindow& window = *w.window;
    Ui_StitcherWindowClass& ui = window.ui;
    QCOMPARE(ui.tabWidget->currentIndex(), 0);
    // After construction only tab 0 is enabled: "10000" in the terms of the enable table.
    for (int i = 0; i < 5; ++i) QCOMPARE(ui.tabWidget->isTabEnabled(i), i == 0);
    QCOMPARE(ui.stitchProgressBar->value(), 0);
    QCOMPARE(ui.showProgressBar->value(), 0);
    // Both bars and the stitch thread share the same scale of 10000. A finished stitch therefore
    // fills a bar exactly.
    QCOMPARE(ui.stitchProgressBar->maximum(), 10000);
    QCOMPARE(ui.showProgressBar->maximum(), 10000);
    QCOMPARE(window.m_stitch_thread.progress_scale(), 10000);
    QCOMPARE(ui.uploadButton->text(), QString("Upload when able"));
    QVERIFY(own_enabled(ui.uploadButton));
    // The later texts are built from the short product name, which this build reports as "Stitch".
    const QString sname = QString::fromStdString(ProductName::sname());
    QCOMPARE(sname, QString("Stitch"));
    QCOMPARE(ui.stitcherNotesButton->text(), "More " + sname + " Notes");
    QCOMPARE(ui.actionStitcher_Help->text(), sname + " Help");
    QCOMPARE(window.m_stitch_mode, StitcherWindow::SELECT_MODE);
    QCOMPARE(window.m_upload_mode, StitcherWindow::UPLOAD_IDLE);
    QVERIFY(window.m_stitcher);
    QCOMPARE(window.m_tile_filter->m_brightness, 1.0f);
    QCOMPARE(window.m_tile_filter->m_gamma, 1.0f);
    QVERIFY(window.m_statistics_label);
    // The start-up update check is already running. initTestCase points it at a closed port, so it
    // fails without reaching a network.
    QVERIFY(window.m_version_thread.isRunning());
    QVERIFY(ui.stitchTableView->horizontalHeader()->isHidden());
    QCOMPARE(ui.imageTableView->horizontalHeader()->defaultSectionSize(), 64);
    QCOMPARE(ui.imageTableView->verticalHeader()->defaultSectionSize(), 49);
  }

  // The enable table: each row a stitch mode, an upload mode, the upload
  // request and corrected paths, with what the window then lets the user do.
  void enables_follow_the_modes() {
    using S = StitcherWindow::StitchMode;
    using U = StitcherWindow::UploadMode;
    struct Row {
      const char* name;
      S s;
      U u;
      bool requested;
      bool paths_corrected;
      const char* tabs;  // "1" enabled, "0" disabled, tabs 0 to 4
      // One flag per group of controls: select_controls covers the five select-tab widgets, and
      // fields covers the six panorama and login fields.
      bool select_controls, pause_cancel, show_done, fields, upload, cancel_upload, open, save, export_menu, drops;
      const char* upload_text;
      const char* status;
      const char* save_text;
    };
    // Each row puts the window into a combination of modes. In the finished rows, only corrected
    // paths, not an upload, enable saving and reopening.
    const Row rows[] = {
        {"select idle", S::SELECT_MODE, U::UPLOAD_IDLE, false, false, "10000",
         true, true, true, true, true, false, true, true, false, true,
         "Upload when able", "", "Save Velmora..."},
        {"pass 1 with an upload request", S::STITCH_PASS1_MODE, U::UPLOAD_IDLE, true, false, "11010",
         false, true, true, true, false, true, false, false, true, false,
         "Upload when able", "Upload requested.", "Automatically Saved"},
        {"pass 2 idle", S::STITCH_PASS2_MODE, U::UPLOAD_IDLE, false, false, "11110",
         false, true, true, true, true, false, false, false, true, false,
         "Upload now", "", "Automatically Saved"},
        {"finished after an upload", S::STITCH_FINISHED_MODE, U::UPLOAD_DONE, false, false, "11101",
         false, false, false, false, false, false, true, false, true, false,
         "Upload now", "", "Automatically Saved"},
        {"finished after corrected paths", S::STITCH_FINISHED_MODE, U::UPLOAD_IDLE, false, true, "11110",
         false, false, true, true, true, false, true, true, true, false,
         "Upload now", "", "Save Velmora..."},
        {"uploading when finished", S::STITCH_FINISHED_MODE, U::UPLOAD_RUNNING, false, false, "11110",
         false, false, true, false, false, true, false, false, true, false,
         "Upload now", "Uploading panorama.  This may take a while...", "Automatically Saved"},
    };
    Window w;
    StitcherWindow& window = *w.window;
    Ui_StitcherWindowClass& ui = window.ui;
    for (Row const& row : rows) {
      const QByteArray name = row.name;
      // Resets the modes before each row, so each row starts from the same state rather than from
      // the previous one.
      window.init_stitch_and_upload_modes();
      ui.stitchProgressBar->setValue(1234);
      ui.showProgressBar->setValue(1234);
      window.m_upload_requested = row.requested;
      window.m_paths_corrected = row.paths_corrected;
      window.set_stitch_mode(row.s);
      window.set_upload_mode(row.u);
      // The stitcher's own mode mirrors the window's, stored as an int.
      QCOMPARE(window.m_stitcher->m_stitch_mode, int(row.s));

      QString tabs;
      for (int i = 0; i < 5; ++i) tabs += ui.tabWidget->isTabEnabled(i) ? '1' : '0';
      // The whole tab pattern is compared as a string, so a failure shows the pattern actually
      // seen.
      QVERIFY2(tabs == row.tabs, name + " tabs " + tabs.toLatin1());
      const auto check = [&](bool actual, bool expected, const char* what) {
        QVERIFY2(actual == expected, name + " " + what);
      };
      for (QWidget* c : std::initializer_list<QWidget*>{ui.majorSizeSpinBox, ui.addImagesButton,
                                                        ui.removeImagesButton, ui.optionsButton,
                                                        ui.doneSelectButton})
        check(own_enabled(c), row.select_controls, qPrintable(c->objectName()));
      // In every row, both undo and redo stay disabled.
      check(own_enabled(ui.undoImagesButton) || own_enabled(ui.redoImagesButton), false, "undo/redo");
      check(own_enabled(ui.pauseStitchButton), row.pause_cancel, "pause");
      check(own_enabled(ui.cancelStitchButton), row.pause_cancel, "cancel stitch");
      check(own_enabled(ui.showDoneButton), row.show_done, "show done");
      for (QWidget* f : std::initializer_list<QWidget*>{ui.panoramaTitle, ui.panoramaDescription, ui.panoramaTags,
                                                        ui.panoramaPrivate, ui.username, ui.password})
        check(own_enabled(f), row.fields, qPrintable(f->objectName()));
      check(own_enabled(ui.uploadButton), row.upload, "upload");
      check(own_enabled(ui.cancelUploadButton), row.cancel_upload, "cancel upload");
      for (QAction* a : {ui.actionOpen, ui.actionClose, ui.actionNew_Velmora, ui.menuOpen_Recent->menuAction()})
        check(a->isEnabled() && own_enabled(ui.menuOpen_Recent), row.open, qPrintable(a->objectName()));
      check(ui.actionSave_Velmora->isEnabled(), row.save, "save");
      check(own_enabled(ui.menuExport), row.export_menu, "export");
      check(window.acceptDrops(), row.drops, "drops");
      // Options stay available in every mode.
      check(ui.actionOptions->isEnabled(), true, "options");
      QCOMPARE(ui.uploadButton->text(), QString(row.upload_text));
      QCOMPARE(ui.uploadStatusText->text(), QString(row.status));
      QCOMPARE(ui.actionSave_Velmora->text(), QString(row.save_text));

      // Select mode zeroes the bars and finished mode fills them to 10000. The pass 1 and pass 2
      // rows leave the marker: for example, "pass 2 idle" still reads 1234.
      const int bars = row.s == S::SELECT_MODE ? 0 : row.s == S::STITCH_FINISHED_MODE ? 10000 : 1234;
      QCOMPARE(ui.stitchProgressBar->value(), bars);
      QCOMPARE(ui.showProgressBar->value(), bars);
      // A finished upload shows 100 on its own bar, and an idle one shows 0. A running upload is
      // not checked.
      if (row.u == U::UPLOAD_DONE) QCOMPARE(ui.uploadProgressBar->value(), 100);
      if (row.u == U::UPLOAD_IDLE) QCOMPARE(ui.uploadProgressBar->value(), 0);
    }
  }

  void mode_changes_are_logged_and_leave_the_tab() {
    Window w;
    LogCapture log;
    w.window->set_stitch_mode(StitcherWindow::STITCH_PASS2_MODE);
    w.window->set_upload_mode(StitcherWindow::UPLOAD_RUNNING);
    w.window->init_stitch_and_upload_modes();
    const std::string text = log.text();
    QVERIFY(text.find("Switching stitch_mode to STITCH_PASS2_MODE\n") != std::string::npos);
    // Stitch modes are logged by name and upload modes by number: UPLOAD_RUNNING logs as 1.
    QVERIFY(text.find("Switching upload_mode to 1\n") != std::string::npos);
    QVERIFY(text.find("Initializing stitch_mode, upload_mode, upload_requested\n") != std::string::npos);
    // The reset also returns the window to tab 0.
    QCOMPARE(w.window->ui.tabWidget->currentIndex(), 0);
  }

  void title() {
    Window w;
    StitcherWindow& window = *w.window;
    // Before any state is set, the title is just "?".
    QCOMPARE(window.windowTitle(), QString("?"));
    window.set_title_program_state("Velmora " + ProductName::sname() + " " + ProductName::version());
    window.set_title();
    const QString state = QString::fromStdString("Velmora Stitch " + ProductName::version());
    QCOMPARE(window.windowTitle(), state);
    // A project name, when present, follows the program state after ": ". Clearing it drops the
    // suffix again.
    window.m_title_velmora_name_state = "survey";
    window.set_title();
    QCOMPARE(window.windowTitle(), state + ": survey");
    window.m_title_velmora_name_state.clear();
    window.set_title();
    QCOMPARE(window.windowTitle(), state);
  }

  void construction_resets_the_per_run_switches() {
    const char* keys[] = {"draftComposite", "halfSize", "largeBlendRegion", "mercatorProjection",
                          "useVWFeatureMatcher"};
    {
      Window first;
      for (const char* key : keys) g_settings->setValue(key, true);
      g_settings->setValue("vignetteCorrection", false);
    }
    Window second;
    // Building the second window turns all five per-run switches off, whatever the first left
    // behind.
    for (const char* key : keys) QVERIFY2(!g_settings->value(key).toBool(), key);
    // Construction also turns vignetteCorrection back on after it was set off above.
    QVERIFY(g_settings->value("vignetteCorrection").toBool());
  }

  void information_message_in_batch_mode_only_logs() {
    int shown = 0;
    // Keeps the real hook so it can be put back before any check can return early.
    const auto saved = stitcher_dialogs().information;
    // Counts dialogs instead of showing them.
    stitcher_dialogs().information = [&](QWidget*, QString const&, QString const&) { ++shown; };
    Window w;

    information_message(w.window.get(), "Note", "Shown");
    QCOMPARE(shown, 1);

    global::batch_mode = true;
    LogCapture log;
    information_message(w.window.get(), "Stitch finished", "All done");
    information_message(w.window.get(), "Later", "Only logged");
    // Restored before the checks, so a failing check cannot leave the counting hook in place for
    // later tests.
    stitcher_dialogs().information = saved;
    QCOMPARE(shown, 1);
    // A dialog in batch mode marks the run as failed, as well as logging it.
    QVERIFY(global::threw_exception);
    const std::string text = log.text();
    QVERIFY(text.find("Stitch finished: All done\n") != std::string::npos);
    // The log entry names the class and function that raised the dialog, then the title and
    // message on lines of their own.
    QVERIFY(text.find("**** BATCH-MODE DIALOG ****\nLocation: StitcherWindow:") != std::string::npos);
    QVERIFY(text.find(" in function information_message\nTitle: Stitch finished\nMessage: All done\n") !=
            std::string::npos);
  }

  void clear_stitcher_after_a_finished_stitch() {
    Window w;
    StitcherWindow& window = *w.window;
    std::shared_ptr<VelmoraStitcher> stitcher = window.m_stitcher;
    QSignalSpy finished(&window.m_stitch_thread, &QWorkerThread::finished);
    w.start_stitch();
    // With hold off, every stub step completes, so the whole stitch runs through pass 2.
    QVERIFY(window.m_stitch_thread.wait(60000));
    // Retries while processing events until the finished signal has been counted once.
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(stitcher->m_tile_status_set);
    QCOMPARE(stitcher->m_quadtree_info.m_nlevels, 4);
    QVERIFY(!stitcher->get_notes().empty());

    auto const first = stitcher->m_image_layout.m_images[0];
    auto const second = stitcher->m_image_layout.m_images[1];
    // Twelve default matches between the two pictures, so their removal can be seen after
    // clearing.
    stitcher->m_match_set->add_matches(first, second, ImageMatchSet::MatchList(12));
    stitcher->set_vignette_curve(0.1f, -0.2f);
    stitcher->add_master(std::make_shared<VelmoraStitcher>());
    // Sets window state that clear_stitcher should also reset.
    window.m_export_requested = true;
    window.set_stitch_mode(StitcherWindow::STITCH_FINISHED_MODE);

    window.clear_stitcher();
    // The window keeps the same stitcher object and empties it in place.
    QCOMPARE(window.m_stitcher, stitcher);
    QVERIFY(!stitcher->m_tile_status_set);
    QCOMPARE(stitcher->m_quadtree_info.m_nlevels, -1);
    QVERIFY(!stitcher->m_vignette_curve);
    QVERIFY(stitcher->m_masters.empty());
    QCOMPARE(stitcher->m_image_layout.num_images(), 0);
    QCOMPARE(stitcher->m_image_layout.m_size, vw::Vector2i(0, 0));
    // After clearing, the layout is back to a major size of 5 with no pictures.
    QCOMPARE(stitcher->m_image_layout.m_major_size, 5);
    QVERIFY(!stitcher->m_image_layout.m_row_first);
    QVERIFY(stitcher->m_image_layout.m_rightward && stitcher->m_image_layout.m_downward);
    QVERIFY(!stitcher->m_match_set->find_matches(first, second));
    QVERIFY(stitcher->get_notes().empty());
    QVERIFY(stitcher->m_velmora_filename.empty());
    QVERIFY(!stitcher->m_pass1_projector && !stitcher->m_pass2_projector);
    QVERIFY(!window.m_export_requested);
    QCOMPARE(window.m_stitch_mode, StitcherWindow::SELECT_MODE);
    QCOMPARE(stitcher->m_stitch_mode, 0);
  }

  void clear_stitcher_keeps_what_the_command_line_gave() {
    Window w;
    VelmoraStitcher& stitcher = *w.window->m_stitcher;
    auto const first = stitcher.m_image_layout.m_images[0];
    auto const second = stitcher.m_image_layout.m_images[1];
    stitcher.m_match_set->add_matches(first, second, ImageMatchSet::MatchList(12));
    // Values given on the command line are kept apart from the project's own.
    stitcher.set_command_line_vignette_curve(0.25f, -0.5f);
    auto master = std::make_shared<VelmoraStitcher>();
    stitcher.add_command_line_master(master);
    stitcher.add_master(std::make_shared<VelmoraStitcher>());
    stitcher.m_robust_matching = true;
    // A project curve set after the command-line one. After clearing, the command-line curve is
    // read back instead.
    stitcher.set_vignette_curve(0.1f, 0.1f);  // the project's own, estimated later

    w.window->clear_stitcher();
    QVERIFY(!stitcher.m_match_set->find_matches(first, second));
    float c0 = 0, c1 = 0;
    QVERIFY(stitcher.get_vignette_curve(c0, c1));
    QCOMPARE(c0, 0.25f);
    QCOMPARE(c1, -0.5f);
    // Of the two masters, only the one from the command line survives clearing.
    QCOMPARE(stitcher.m_masters.size(), std::size_t(1));
    QCOMPARE(stitcher.m_masters[0], master);
    // The robust-matching switch is not reset by clearing.
    QVERIFY(stitcher.m_robust_matching);
  }

  // Teardown while a stitch runs, and while it is paused: the window goes
  // within seconds and the stitch has left its step.
  void teardown_stops_a_running_or_paused_stitch_data() {
    // Runs the teardown test twice, once with the stitch running and once paused.
    QTest::addColumn<bool>("paused");
    QTest::newRow("running") << false;
    QTest::newRow("paused") << true;
  }
  void teardown_stops_a_running_or_paused_stitch() {
    QFETCH(bool, paused);
    Window w;
    // Keeps alignment from ever finishing, so only an abort can end it.
    w.steps->hold = true;
    w.start_stitch();
    // Waits until the stitch thread is inside align, so teardown hits a stitch in progress.
    QVERIFY(QTest::qWaitFor([&] { return w.steps->aligning.load(); }, 30000));
    if (paused) {
      // Pauses the thread and also records the pause in the window, as the window's own pause
      // would.
      w.window->m_stitch_thread.pause();
      w.window->m_paused = true;
    }
    QElapsedTimer clock;
    clock.start();
    // Destroying the window must stop the stitch thread. With hold still set, nothing else ends
    // it.
    w.window.reset();
    // The elapsed time goes into the failure message.
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    // hold is still set, so align can only have been left by the abort.
    QVERIFY(w.steps->align_left);
  }

  // Teardown while an upload waits for the first pass-2 tile: the aborted
  // stitch abandons its tile schedule, which wakes the upload.
  void teardown_while_an_upload_waits_for_pass2_tiles() {
    velmora_test::StandinServer server;
    Window w;
    // Pass 2 will produce no tile until this is cleared, and it never is.
    w.steps->hold_pass2 = true;
    w.start_stitch();
    QVERIFY(QTest::qWaitFor([&] { return w.steps->in_pass2.load(); }, 30000));
    auto panorama = std::make_shared<Panorama>();
    panorama->m_qti = w.steps->pyramid;
    LibuploadThread& upload = w.window->m_upload_thread;
    // A 20-second timeout and a 10 ms select interval.
    upload.m_timeout = 20;
    upload.m_select_interval = 0.01;
    // The upload shares the stitch's tile schedule, so it waits on tiles that pass 2 never
    // produces.
    upload.m_tile_status_set = w.window->m_stitcher->m_tile_status_set;
    // Counted on the thread that emits, so nothing is lost with the window.
    QSignalSpy upload_aborted(&upload, &QWorkerThread::aborted);
    upload.start(panorama, w.window->m_stitcher, "u", "p", server.host(), "");
    // Waits until the upload has created the panorama on the server, so it is waiting on tiles
    // when teardown begins.
    QVERIFY(QTest::qWaitFor(
        [&] { return server.requests().toStyledString().find("create_velmora") != std::string::npos; }, 30000));

    QElapsedTimer clock;
    clock.start();
    w.window.reset();
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    // Exactly one abort, and its reason is not an exception.
    QCOMPARE(upload_aborted.count(), 1);
    QVERIFY(upload_aborted.at(0).at(0).toString() != "exception");
    // No tile was ever sent, because pass 2 marked none done.
    QVERIFY(server.requests().toStyledString().find("putTile") == std::string::npos);
  }

  // A stop right after the start, before the thread has its progress
  // callback, still ends the stitch.
  void teardown_right_after_the_start() {
    // No wait for aligning here, so teardown may begin before align is ever entered.
    Window w;
    w.steps->hold = true;
    w.start_stitch();
    QElapsedTimer clock;
    clock.start();
    w.window.reset();
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
  }

  // File > Export: the answer gets the format's extension and its folder is
  // remembered; before pass 2 the export is only recorded, after it the
  // dialog runs its thread over the stitcher's tiles; a cancelled question
  // records nothing.
  void export_dialog_starts_or_records_the_export() {
    Window w;
    StitcherWindow& window = *w.window;
    // Puts the real save-file hook back however the test ends.
    struct Restore {
      decltype(StitcherDialogs::save_file_name) old = stitcher_dialogs().save_file_name;
      ~Restore() { stitcher_dialogs().save_file_name = old; }
    } restore;
    QString answer, caption, filter;
    // Records the caption and filter asked for, and returns whatever answer the test has set.
    stitcher_dialogs().save_file_name = [&](QWidget*, QString const& c, QString const&, QString const& f) {
      caption = c;
      filter = f;
      return answer;
    };

    // An empty answer stands for a cancelled question.
    answer = "";
    window.on_actionExportTIFF_triggered();
    QCOMPARE(caption, QString("Export Velmora to TIFF..."));
    QCOMPARE(filter, QString("TIFF Image (*.tif)"));
    QVERIFY(!window.m_export_requested);
    QVERIFY(!window.m_export_dialog->isVisible());

    const std::string folder = w.dir.path() + "/exports";
    answer = QString::fromStdString(folder + "/pano.jpg");
    window.on_actionExportTIFF_triggered();
    QVERIFY(window.m_export_requested);
    QCOMPARE(window.m_export_dialog->m_image_filename, folder + "/pano.tif");
    QVERIFY(window.m_export_dialog->isVisible());
    // The window is still in select mode, so no export thread is started yet.
    QVERIFY(!window.m_export_dialog->export_thread());
    QCOMPARE(g_settings->value("exportDirectory").toString(), QString::fromStdString(folder));

    window.m_export_requested = false;
    // Gives the stitcher a tile schedule over the test pyramid for the export to read.
    window.m_stitcher->m_tile_status_set = std::make_shared<TileStatusSet>(w.steps->pyramid, 2);
    window.set_stitch_mode(StitcherWindow::STITCH_PASS2_MODE);
    window.on_actionExportTIFF_triggered();
    QVERIFY(!window.m_export_requested);
    QCOMPARE(window.m_export_dialog->m_tile_status_set, window.m_stitcher->m_tile_status_set);
    // In pass 2 the dialog starts its thread straight away instead of recording a request.
    QVERIFY(window.m_export_dialog->export_thread());
    // Destroying the window stops the export, which waits for pass-2 tiles.
  }

  void check_version_follows_the_setting() {
    Window w;
    VersionThread& thread = w.window->m_version_thread;
    // The check at the closed port can end either way, so both signals are counted.
    QSignalSpy answers(&thread, &QWorkerThread::aborted);
    QSignalSpy found(&thread, &QWorkerThread::finished);
    LogCapture log;
    g_settings->setValue("checkForUpdates", false);
    w.window->check_version();
    // With the setting off, check_version starts nothing and logs nothing.
    QVERIFY(log.text().find("Checking for new version") == std::string::npos);
    g_settings->setValue("checkForUpdates", true);
    w.window->check_version();
    QVERIFY(log.text().find("Checking for new version\n") != std::string::npos);
    // One check only: the one asked for while the setting was on.
    QTRY_COMPARE_WITH_TIMEOUT(answers.count() + found.count(), 1, 30000);
    // Removed so later tests see the default value again.
    g_settings->remove("checkForUpdates");
  }
};

// Builds the QApplication and runs every test slot of the class in order.
QTEST_MAIN(StitcherWindowTest)

#include "StitcherWindow_qtest.moc"
