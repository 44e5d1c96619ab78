// Tests of stitch control on a window built and not shown (the view only set
// up), over stand-in engine steps that can hold a step until the test lets it
// go: the start checks, the exposure table and warning, the road through
// pass 1, pass 2 and the finished mode, pause, cancel and the quit prompt,
// requests that start with pass 2, a failing stitch, the notes box, batch
// mode, one real stitch of a small rendered shoot, and a stitch of a project
// stitched before: the earlier stitch is set aside, put back when the new one
// is cancelled, fails or is quit, dropped when it finishes, and put back when
// a killed run left it aside.
#include "uploader/StitcherWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <vw/Core/Cache.h>

#include "StandinServer.h"
#include "common/Global.h"
#include "common/LogFile.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/GatedStitchSteps.h"
#include "tests/uploader/support/TemporarySettings.h"
#include "tests/velmora-common/support/GeneratedShoot.h"
#include "uploader/ExportToImageDialog.h"
#include "uploader/ExportToImageThread.h"
#include "uploader/Settings.h"
#include "uploader/StitchThread.h"
#include "uploader/VersionThread.h"
#include "velmora-common/ImageLayout.h"
#include "velmora-common/StitcherImage.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLong = 120000;  // ms: generous on a loaded machine

// Answers the modal message boxes that appear while it lives: each box takes
// the next answer (a button text), or its OK / default button when none is
// left, and is recorded.
class Boxes {
 public:
  struct Seen {
    QMessageBox::Icon icon;
    QString title, text, detail;
    QStringList buttons;
  };

  explicit Boxes(QStringList answers = {}) : m_answers(std::move(answers)) {
    QObject::connect(&m_timer, &QTimer::timeout, [this] { answer(); });
    m_timer.start(20);
  }
  Boxes(Boxes const&) = delete;
  Boxes& operator=(Boxes const&) = delete;

  void expect(QString const& answer) { m_answers << answer; }
  QStringList titles() const {
    QStringList all;
    for (Seen const& s : seen) all << s.title;
    return all;
  }

  std::vector<Seen> seen;

 private:
  void answer() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    Seen s{box->icon(), box->windowTitle(), box->text(), box->detailedText(), {}};
    QAbstractButton* chosen = box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok) : box->defaultButton();
    const QString wanted = m_answers.isEmpty() ? QString() : m_answers.takeFirst();
    for (QAbstractButton* button : box->buttons()) {
      const QString text = button->text().remove('&');
      if (text == "Show Details...") continue;
      s.buttons << text;
      if (text == wanted) chosen = button;
    }
    seen.push_back(s);
    chosen->click();
  }

  QStringList m_answers;
  QTimer m_timer;
};

// Records the information boxes and answers the project-name question for the
// test's lifetime.
struct Dialogs {
  Dialogs() {
    stitcher_dialogs().information = [this](QWidget*, QString const& title, QString const& text) {
      information << title + ": " + text;
    };
    stitcher_dialogs().save_file_name = [this](QWidget*, QString const&, QString const&, QString const&) {
      ++name_questions;
      return project_name;
    };
  }
  ~Dialogs() { stitcher_dialogs() = saved; }
  StitcherDialogs saved = stitcher_dialogs();
  QStringList information;
  QString project_name;  // empty: the user cancels
  int name_questions = 0;
};

struct Exposure {
  double iso, time, fnumber;  // 0: unknown
};

std::shared_ptr<VelmoraStitcherImage> picture(std::string const& path, Exposure e = {100, 0.01, 4}) {
  auto p = std::make_shared<VelmoraStitcherImage>(path);
  // A thumbnail, as intake leaves it: back on the Select Images tab, the
  // window reads no pictures again.
  p->m_thumbnail.set_size(8, 6);
  ImageMetadata& m = p->m_metadata;
  if (e.iso) m.m_iso.set_value(e.iso);
  if (e.time) m.m_exposure_time.set_value(e.time);
  if (e.fnumber) m.m_aperture.set_value(e.fnumber);
  if (e.iso && e.time && e.fnumber) m.m_exposure.set_value(e.iso * e.time / (e.fnumber * e.fnumber));
  return p;
}

std::vector<std::shared_ptr<VelmoraStitcherImage>> pictures(std::vector<Exposure> const& exposures) {
  std::vector<std::shared_ptr<VelmoraStitcherImage>> all;
  for (std::size_t i = 0; i < exposures.size(); ++i)
    all.push_back(picture("/nowhere/IMG_" + std::to_string(i) + ".JPG", exposures[i]));
  return all;
}

std::string read_file(std::string const& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One window over gated steps, with a grid of pictures in a folder of its own
// and the project name the save question gets.
struct Session {
  explicit Session(int n = 6, int major = 2, std::vector<Exposure> const& exposures = {}) : window(nullptr, steps) {
    ImageLayout& layout = window.m_stitcher->m_image_layout;
    layout.m_major_size = major;
    for (int i = 0; i < n; ++i)
      layout.m_images.push_back(
          picture(dir.path() + "/IMG_" + std::to_string(i) + ".JPG",
                  i < int(exposures.size()) ? exposures[i] : Exposure{100, 0.01, 4}));
    layout.update_layout();
    dialogs.project_name = QString::fromStdString(project());
  }
  std::string project() const { return dir.path() + "/trip.velmora"; }
  std::string data() const { return dir.path() + "/trip.data"; }
  StitchThread& thread() { return window.m_stitch_thread; }
  // Starts the stitch as the Done button does; the thread then holds at the
  // gate (when one is set).
  void start(std::string const& gate = std::string()) {
    steps->gate = gate;
    window.on_doneSelectButton_clicked();
    if (!gate.empty()) QTRY_VERIFY_WITH_TIMEOUT(steps->at_gate && thread().current_callback(), kLong);
  }
  void release() { steps->release = true; }
  // Batch mode asks for no name: the command line gives it.
  void name_for_batch() { window.m_stitcher->m_velmora_filename = project(); }
  void wait_for_mode(StitcherWindow::StitchMode mode) {
    QTRY_COMPARE_WITH_TIMEOUT(window.m_stitch_mode, mode, kLong);
  }

  velmora_test::TempDir dir;
  Dialogs dialogs;
  std::shared_ptr<velmora_test::GatedSteps> steps = std::make_shared<velmora_test::GatedSteps>();
  StitcherWindow window;
};

// Every file below folder but the log files: relative path -> bytes.
std::map<std::string, std::string> files_below(std::string const& folder) {
  std::map<std::string, std::string> files;
  for (auto const& entry : fs::recursive_directory_iterator(folder)) {
    std::string const name = entry.path().filename().string();
    if (!entry.is_regular_file() || (name.rfind("log", 0) == 0 && entry.path().extension() == ".txt")) continue;
    files[fs::relative(entry.path(), folder).string()] = read_file(entry.path().string());
  }
  return files;
}

// A finished project on disk: its project file and the files of its data
// folder (log files aside).
struct ProjectSnapshot {
  std::string project;
  std::map<std::string, std::string> data;
  bool operator==(ProjectSnapshot const&) const = default;
};

// The session's project finished by a first stitch, then marked as no new
// stitch makes it again: every tile gets bytes of its own, and a file only
// it has. The window is back in select mode, ready for the next stitch.
ProjectSnapshot finished_earlier_stitch(Session& s) {
  s.steps->release = true;
  s.start();
  s.wait_for_mode(StitcherWindow::STITCH_FINISHED_MODE);
  for (auto const& entry : fs::recursive_directory_iterator(s.data() + "/tiles"))
    if (entry.path().extension() == ".jpg") std::ofstream(entry.path(), std::ios::app) << "earlier";
  std::ofstream(s.project(), std::ios::app) << "\n";  // a save of the new stitch would drop it
  fs::create_directories(s.data() + "/projected");
  std::ofstream(s.data() + "/projected/IMG_0.tif") << "earlier projection";
  s.window.set_stitch_mode(StitcherWindow::SELECT_MODE);
  s.steps->at_gate = false;
  s.steps->release = false;
  return {read_file(s.project()), files_below(s.data())};
}

ProjectSnapshot snapshot_of(Session const& s) { return {read_file(s.project()), files_below(s.data())}; }

// The exit status an action gives the program's event loop, 99 when it ends
// none. The application's own loop, so that an exit ends it and the next
// loop starts afresh.
int status_of(std::function<void()> const& action) {
  QTimer::singleShot(0, action);
  QTimer timeout;
  QObject::connect(&timeout, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  timeout.start(kLong);
  return QApplication::exec();
}

}  // namespace

class StitcherWindowStitchTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::TemporarySettings> m_settings;
  std::unique_ptr<velmora_test::StandinServer> m_server;
  velmora_test::TempDir m_home;
  std::string m_log;

  std::string log_text() const { return read_file(current_log()); }

 private slots:
  void initTestCase() {
    m_settings = std::make_unique<velmora_test::TemporarySettings>();
    setenv("HOME", m_home.path().c_str(), 1);
    fs::create_directories(m_home.path() + "/Velmoras/Logs");
    global::max_num_threads = 2;
    VersionThread::s_prefix = "http://127.0.0.1:9";  // update checks fail at once
    m_server = std::make_unique<velmora_test::StandinServer>();
  }

  void cleanupTestCase() { m_server.reset(); }

  void init() {
    global::batch_mode = false;
    global::threw_exception = false;
    global::exception.reset();
    QVERIFY(redirect_log(m_home.path() + "/Velmoras/Logs/" + QTest::currentTestFunction() + ".txt"));
  }

  // --- Start checks -----------------------------------------------------------

  void start_checks_stop_the_stitch_with_their_boxes() {
    struct Case {
      char const* what;
      int pictures, major;
      bool row_first;
      QString title, text;
    };
    const QString velmora_upload = "If you want to upload an image that has previously been stitched, please use "
                                   "the separate Velmora Upload application.";
    const Case cases[] = {
        {"none", 0, 5, false, "No Images",
         "Can't stitch panorama because there are no images to stitch.  Please add images and try again."},
        {"one", 1, 5, false, "One Image",
         "Can't stitch panorama because there is only one image to stitch.  Please add more images and try "
         "again.\n\n" + velmora_upload},
        {"3 x 4 column-first with 11", 11, 4, false, "Incomplete grid",
         "Can't stitch panorama because the last column is missing images.  Please adjust 'Number of rows' or add "
         "or remove images and try again."},
        {"one short column", 3, 5, false, "Incomplete grid",
         "Can't stitch panorama because the column is missing images.  Please reduce 'Number of rows' or remove "
         "images and try again."},
        {"one short row", 2, 3, true, "Incomplete grid",
         "Can't stitch panorama because the row is missing images.  Please reduce 'Number of columns' or remove "
         "images and try again."},
    };
    for (Case const& c : cases) {
      Session s(0);
      ImageLayout& layout = s.window.m_stitcher->m_image_layout;
      layout.m_row_first = c.row_first;
      layout.m_major_size = c.major;
      for (int i = 0; i < c.pictures; ++i) layout.m_images.push_back(picture(s.dir.path() + "/" + std::to_string(i)));
      layout.update_layout();
      Boxes boxes;
      s.window.on_doneSelectButton_clicked();
      QStringList shown = s.dialogs.information;
      for (auto const& seen : boxes.seen) {
        QVERIFY2(seen.icon == QMessageBox::Warning, c.what);
        shown << seen.title + ": " + seen.text;
      }
      QVERIFY2(shown == QStringList{c.title + ": " + c.text}, qPrintable(shown.join("|")));
      QVERIFY2(s.window.m_stitch_mode == StitcherWindow::SELECT_MODE, c.what);
      QCOMPARE(s.window.ui.tabWidget->currentIndex(), 0);
      QCOMPARE(s.dialogs.name_questions, 0);
      QVERIFY(!s.thread().isRunning());
    }
  }

  // --- Exposures ----------------------------------------------------------------

  void exposure_status_and_table() {
    using S = StitcherWindow;
    QCOMPARE(exposures_equal(pictures({{100, 0.01, 4}, {200, 0.005, 4}})), S::EXPOSURES_EQUAL);
    QCOMPARE(exposures_equal(pictures({{100, 0.01, 4}, {100, 0.02, 4}, {0, 0, 0}})), S::EXPOSURES_DIFFER);
    QCOMPARE(exposures_equal(pictures({{100, 0.01, 4}, {0, 0.01, 4}})), S::SOME_EXPOSURES_UNKNOWN);
    QCOMPARE(exposures_equal(pictures({{0, 0.01, 4}, {0, 0, 0}})), S::ALL_EXPOSURES_UNKNOWN);

    // Equal exposure values share the first picture's line, in ascending
    // exposure value; unknown values sort first (value 0).
    QCOMPARE(exposure_table(pictures({{200, 0.01, 4}, {100, 0.02, 4}, {100, 0.001, 2.8}, {0, 0.5, 0}, {100, 0, 8}})),
             std::string("#images     ISO  exposure_time  f_number\n\n"
                         "      2    unknown   0.500000  unknown\n"
                         "      1        100   0.001000  f/2.8\n"
                         "      2        200   0.010000  f/4\n"));
  }

  void exposure_warning_texts_and_vignette_choice() {
    struct Case {
      char const* what;
      std::vector<Exposure> exposures;
      bool vc_setting, forced;
      QString answer;
      QString text;
      QStringList buttons;
      bool turned_off;
    };
    const QString inconsistent = "Warning: The pictures in this panorama have inconsistent exposure settings.  The "
                                 "final panorama might have brightness inconsistencies.";
    const QString some = "Warning: Some of the pictures in this panorama have unknown exposure.  The final panorama "
                         "might have brightness inconsistencies.";
    const QString all = "Warning: All of the pictures in this panorama have unknown exposure.  The final panorama "
                        "might have brightness inconsistencies.";
    const QStringList choice{"Keep VC on", "Turn VC off"};
    const Case cases[] = {
        {"differ, turn off", {{100, 0.01, 4}, {100, 0.02, 4}}, true, false, "Turn VC off",
         inconsistent + "  We recommend turning off vignette correction (VC).", choice, true},
        {"differ, keep", {{100, 0.01, 4}, {100, 0.02, 4}}, true, false, "Keep VC on",
         inconsistent + "  We recommend turning off vignette correction (VC).", choice, false},
        {"some unknown", {{100, 0.01, 4}, {0, 0, 0}}, true, false, "Turn VC off",
         some + "  You might want to turn off vignette correction (VC).", choice, true},
        {"all unknown", {{0, 0, 0}, {0, 0, 0}}, true, false, "Keep VC on",
         all + "  You might want to turn off vignette correction (VC).", choice, false},
        {"forced", {{100, 0.01, 4}, {100, 0.02, 4}}, true, true, "Ok", inconsistent + "  Vignette correction forced on.",
         {"Ok"}, false},
        {"VC already off", {{100, 0.01, 4}, {0, 0, 0}}, false, false, "Ok", some, {"Ok"}, false},
    };
    for (Case const& c : cases) {
      Session s(2, 2, c.exposures);
      g_settings->setValue("vignetteCorrection", c.vc_setting);
      s.window.m_stitcher->m_force_vignette_correction = c.forced;
      Boxes boxes({c.answer});
      s.window.variable_exposure_message(exposures_equal(s.window.m_stitcher->m_image_layout.m_images));
      QCOMPARE(int(boxes.seen.size()), 1);
      auto const& box = boxes.seen[0];
      QCOMPARE(box.title, QString("Variable Exposure Warning"));
      QVERIFY(box.icon == QMessageBox::Warning);
      QCOMPARE(box.text, c.text);
      QStringList buttons = box.buttons;
      buttons.sort();
      QCOMPARE(buttons, c.buttons);
      QVERIFY(box.detail.startsWith("Usually it's best to shoot with ISO, exposure time, and aperture locked.  "
                                    "Your exposures were:\n\n#images     ISO  exposure_time  f_number\n\n"));
      QCOMPARE(box.detail.endsWith("\nVignette correction works best when exposures are consistent."),
               c.vc_setting && !c.forced);
      QVERIFY2(s.window.m_vc_turned_off == c.turned_off, c.what);
      const std::string log = log_text();
      if (c.vc_setting && !c.forced)
        QVERIFY(log.find(std::string("Vignette correction was initially on; user opted to ") +
                         (c.turned_off ? "turn it off" : "keep it on")) != std::string::npos);
    }
    g_settings->setValue("vignetteCorrection", true);
  }

  // --- The road of a stitch -----------------------------------------------------

  void refusing_the_project_name_returns_to_selection() {
    Session s;
    s.dialogs.project_name.clear();
    s.window.on_doneSelectButton_clicked();
    QCOMPARE(s.window.m_stitch_mode, StitcherWindow::SELECT_MODE);
    QCOMPARE(s.window.ui.tabWidget->currentIndex(), 0);
    QVERIFY(!s.thread().isRunning());
    QVERIFY(!s.thread().m_stitcher);
  }

  void pause_resume_and_the_quit_prompt() {
    Session s;
    s.start("align");
    QCOMPARE(s.window.m_stitch_mode, StitcherWindow::STITCH_PASS1_MODE);
    QCOMPARE(s.window.ui.tabWidget->currentIndex(), 1);
    QPushButton* pause = s.window.ui.pauseStitchButton;
    QPushButton* cancel = s.window.ui.cancelStitchButton;
    auto callback = s.thread().current_callback();

    pause->click();
    QVERIFY(s.window.m_paused && callback->is_paused());
    QCOMPARE(pause->text(), QString("Resume"));
    QVERIFY(!cancel->isEnabled());
    pause->click();
    QVERIFY(!s.window.m_paused && !callback->is_paused());
    QCOMPARE(pause->text(), QString(" Pause "));
    QVERIFY(cancel->isEnabled());

    // Continue at the quit prompt keeps the user's pause.
    pause->click();
    {
      Boxes boxes({"Continue"});
      QVERIFY(!s.window.close());
      QCOMPARE(int(boxes.seen.size()), 1);
      QVERIFY(boxes.seen[0].icon == QMessageBox::Question);
      QCOMPARE(boxes.seen[0].text, QString("Stitching is unfinished.  If you quit now, your progress will be lost, "
                                           "but you can restart stitching your selected images by opening "
                                           "trip.velmora."));
      QStringList buttons = boxes.seen[0].buttons;
      buttons.sort();
      QCOMPARE(buttons, (QStringList{"Continue", "Quit"}));
    }
    QVERIFY(s.thread().isRunning());
    QVERIFY(s.window.m_paused && callback->is_paused());
    QCOMPARE(pause->text(), QString("Resume"));
    QVERIFY(!cancel->isEnabled());

    // Without a pause, Continue lets the stitch run on.
    pause->click();
    {
      Boxes boxes({"Continue"});
      QVERIFY(!s.window.close());
    }
    QVERIFY(!callback->is_paused() && s.thread().isRunning());

    // Quit aborts, waits for the thread and closes.
    {
      Boxes boxes({"Quit"});
      QVERIFY(s.window.close());
    }
    QVERIFY(!s.thread().isRunning());
    QVERIFY(log_text().find("confirm_stitch_action: user says Quit") != std::string::npos);
  }

  void cancel_prompt_continue_and_cancel_stitch() {
    Session s;
    s.start("project_pass1");
    {
      Boxes boxes({"Continue"});
      s.window.ui.cancelStitchButton->click();
      QCOMPARE(int(boxes.seen.size()), 1);
      QCOMPARE(boxes.seen[0].text, QString("Stitching is unfinished.  If you cancel now, your progress will be lost."));
      QStringList buttons = boxes.seen[0].buttons;
      buttons.sort();
      QCOMPARE(buttons, (QStringList{"Cancel Stitch", "Continue"}));
    }
    QVERIFY(s.thread().isRunning());
    QCOMPARE(s.window.m_stitch_mode, StitcherWindow::STITCH_PASS1_MODE);
    QVERIFY(!s.thread().current_callback()->is_paused());
    {
      Boxes boxes({"Cancel Stitch"});
      s.window.ui.cancelStitchButton->click();
    }
    s.wait_for_mode(StitcherWindow::SELECT_MODE);
    QVERIFY(!s.thread().isRunning());
    QCOMPARE(s.window.ui.tabWidget->currentIndex(), 0);
  }

  // Pass 2 shows the preview on the Show tab; the finished stitch saves a
  // project with an empty match set, releases the block cache and shows tab 2.
  void stitch_reaches_the_preview_then_the_finished_mode() {
    const std::size_t cache = vw::vw_system_cache().max_size();
    Session s;
    s.start("blend_pass2");
    s.wait_for_mode(StitcherWindow::STITCH_PASS2_MODE);
    QCOMPARE(s.window.ui.tabWidget->currentIndex(), 2);
    QVERIFY(s.window.m_quadtree_reader);
    QVERIFY(s.window.m_stitcher->m_tile_status_set);
    QVERIFY(s.window.m_stitcher->m_match_set);
    QVERIFY(fs::exists(s.project()));
    auto const& images = s.window.m_stitcher->m_image_layout.m_images;
    s.window.m_stitcher->m_match_set->add_matches(images[0], images[1],
                                                  {MatchedPoint{}, MatchedPoint{}});

    s.release();
    s.wait_for_mode(StitcherWindow::STITCH_FINISHED_MODE);
    QCOMPARE(s.window.ui.tabWidget->currentIndex(), 2);
    QCOMPARE(vw::vw_system_cache().max_size(), std::size_t(0));
    QVERIFY(!s.window.m_stitcher->m_match_set->find_matches(images[0], images[1]));
    const std::string saved = read_file(s.project());
    const auto matches = saved.find("match_sets");
    QVERIFY(matches != std::string::npos);
    QVERIFY(saved.substr(matches, saved.find("feature_sets") - matches).find("IMG_0") == std::string::npos);
    QVERIFY(saved.find("Total time ") != std::string::npos);  // the final notes
    QVERIFY(log_text().find("Done Saving Panorama") != std::string::npos);

    // The next stitch has its block cache back.
    s.window.set_stitch_mode(StitcherWindow::SELECT_MODE);
    s.steps->at_gate = false;
    s.steps->release = false;
    s.start("align");
    QCOMPARE(vw::vw_system_cache().max_size(), cache);
    s.release();
    s.wait_for_mode(StitcherWindow::STITCH_FINISHED_MODE);
    vw::vw_system_cache().resize(cache);
  }

  void quit_after_stitch_closes_every_window() {
    const std::size_t cache = vw::vw_system_cache().max_size();
    Session s;
    s.window.m_quit_after_stitch = true;
    QWidget other;
    other.show();
    s.start();
    QTRY_VERIFY_WITH_TIMEOUT(!other.isVisible(), kLong);
    QVERIFY(log_text().find("Automatically quitting after stitching") != std::string::npos);
    vw::vw_system_cache().resize(cache);
  }

  // A cancel during pass 2 with an upload and an export following it (both
  // requested in pass 1, started with pass 2, on the Upload tab): both end,
  // then the data directory goes, the project file stays, the log moves to
  // the logs folder, and the next stitch saves without asking for a name.
  void cancel_during_pass2_stops_upload_and_export_and_deletes_the_data_folder() {
    Session s;
    s.window.ui.username->setText(QString::fromStdString("u@" + m_server->host()));
    s.window.ui.password->setText("p");
    s.window.set_timeout(20);
    s.window.m_export_dialog = std::make_shared<ExportToImageDialog>();
    s.window.m_export_dialog->m_image_filename = s.dir.path() + "/export.tif";
    s.window.m_export_requested = true;
    s.steps->gate = "blend_pass2";
    s.window.on_doneSelectButton_clicked();
    QCOMPARE(s.window.m_stitch_mode, StitcherWindow::STITCH_PASS1_MODE);
    s.window.on_uploadButton_clicked();
    QVERIFY(s.window.m_upload_requested);
    QCOMPARE(s.window.m_upload_mode, StitcherWindow::UPLOAD_IDLE);

    s.wait_for_mode(StitcherWindow::STITCH_PASS2_MODE);
    QCOMPARE(s.window.ui.tabWidget->currentIndex(), 3);
    QVERIFY(s.window.m_quadtree_reader);
    QCOMPARE(s.window.m_upload_mode, StitcherWindow::UPLOAD_RUNNING);
    QVERIFY(s.window.m_upload_thread.isRunning());
    QVERIFY(s.window.m_export_dialog->export_thread());
    ExportToImageThread* exporter = s.window.m_export_dialog->export_thread();
    QVERIFY(exporter->isRunning());
    QPointer<ExportToImageThread> export_alive(exporter);
    QTRY_VERIFY_WITH_TIMEOUT(s.steps->at_gate, kLong);
    const std::string log_before = current_log();
    QVERIFY(log_before.find(s.data()) == 0);  // the first save moved it into the project

    {
      Boxes boxes({"Cancel Stitch"});
      s.window.cancel_stitch_requested();
    }
    s.wait_for_mode(StitcherWindow::SELECT_MODE);
    QVERIFY(!s.window.m_upload_thread.isRunning());
    QVERIFY(!export_alive);
    QVERIFY(!s.window.m_export_requested);
    QVERIFY(!s.window.m_upload_requested);
    QTRY_COMPARE_WITH_TIMEOUT(s.window.m_upload_mode, StitcherWindow::UPLOAD_IDLE, kLong);
    QVERIFY(!fs::exists(s.data()));
    QVERIFY(fs::exists(s.project()));
    QVERIFY(!fs::exists(s.dir.path() + "/export.tif"));
    QCOMPARE(s.window.ui.tabWidget->currentIndex(), 0);
    QCOMPARE(fs::path(current_log()).parent_path(), fs::path(m_home.path() + "/Velmoras/Logs"));
    QVERIFY(current_log() != log_before);

    const int questions = s.dialogs.name_questions;
    s.steps->at_gate = false;
    s.steps->release = true;
    s.start();
    s.wait_for_mode(StitcherWindow::STITCH_FINISHED_MODE);
    QCOMPARE(s.dialogs.name_questions, questions);
    QVERIFY(fs::exists(s.data() + "/tiles/r.info"));
    QVERIFY(current_log().find(s.data()) == 0);
  }

  void notes_box_shows_the_notes_also_during_a_stitch() {
    Session s;
    s.start("blend_pass2");
    s.wait_for_mode(StitcherWindow::STITCH_PASS2_MODE);
    Boxes boxes;
    s.window.ui.stitcherNotesButton->click();
    QCOMPARE(int(boxes.seen.size()), 1);
    QCOMPARE(boxes.seen[0].title, QString("Stitch Notes"));
    QVERIFY(boxes.seen[0].icon == QMessageBox::NoIcon);
    QCOMPARE(boxes.seen[0].text, "Stitch notes:\n\n" + QString::fromStdString(s.window.m_stitcher->get_notes()));
    QVERIFY(boxes.seen[0].text.contains("Settings:\n  Vignette correction on"));
    s.release();
    s.wait_for_mode(StitcherWindow::STITCH_FINISHED_MODE);
  }

  // The engine's own steps on a small rendered shoot, from the Done button to
  // the finished mode.
  void real_stitch_of_a_small_shoot_through_the_window() {
    velmora_test::TempDir dir;
    const std::string shoot = dir.path() + "/shoot";
    const std::string command = velmora_test::shoot_command(
        shoot, "--source-hfov 100 --rows 2 --cols 3 --size 640x480 --seed 11 --threads 2");
    QVERIFY2(std::system(command.c_str()) == 0, command.c_str());

    Dialogs dialogs;
    dialogs.project_name = QString::fromStdString(dir.path() + "/shoot.velmora");
    StitcherWindow window;
    ImageLayout& layout = window.m_stitcher->m_image_layout;
    layout.m_major_size = 2;  // column-first, downward, rightward: the renderer's order
    std::ifstream list(shoot + "/images.txt");
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) {
        auto p = std::make_shared<VelmoraStitcherImage>(shoot + "/" + line);
        p->open_image();
        layout.m_images.push_back(p);
      }
    QCOMPARE(layout.num_images(), 6);
    layout.update_layout();

    const std::size_t cache = vw::vw_system_cache().max_size();
    Boxes boxes({"Keep VC on"});  // should the shoot's exposures be unknown
    window.on_doneSelectButton_clicked();
    QTRY_VERIFY_WITH_TIMEOUT(window.m_stitch_mode == StitcherWindow::STITCH_FINISHED_MODE || global::threw_exception,
                             300000);
    QVERIFY(!global::threw_exception);
    QCOMPARE(window.ui.tabWidget->currentIndex(), 2);
    std::vector<std::string> missing;
    QVERIFY(window.m_stitcher->m_quadtree_info.m_nlevels > 0);
    QVERIFY(window.m_stitcher->m_quadtree_info.all_tiles_exist(missing));
    QVERIFY(read_file(dir.path() + "/shoot.velmora").find("(Preview finished in ") != std::string::npos);
    QVERIFY(window.m_quadtree_reader);
    vw::vw_system_cache().resize(cache);
  }

  // --- A stitch of a project stitched before -------------------------------------

  // Cancelled in pass 1 and in pass 2 (with part of the new pyramid written
  // over the earlier one's places), the earlier project stays byte for byte,
  // the log goes on in the logs folder, and the next stitch sets it aside
  // again; a finished stitch replaces it and leaves no set-aside folder.
  void restitch_cancelled_keeps_the_earlier_project_and_finished_replaces_it() {
    const std::size_t cache = vw::vw_system_cache().max_size();
    Session s;
    const ProjectSnapshot earlier = finished_earlier_stitch(s);
    const std::string folder = s.data() + "/" + StitcherWindow::earlier_stitch_folder;
    struct Case {
      char const* what;
      char const* gate;
      int subtrees_before_hold;
    };
    for (Case const& c : {Case{"pass 1", "project_pass1", -1}, Case{"pass 2", "", 1}}) {
      s.steps->subtrees_before_hold = c.subtrees_before_hold;
      s.steps->held = false;
      s.start(c.gate);
      QVERIFY2(fs::is_directory(folder), c.what);
      QVERIFY(log_text().find("Set the earlier stitch of " + s.project() + " aside in " + folder) !=
              std::string::npos);
      if (c.subtrees_before_hold > 0) {
        QTRY_VERIFY_WITH_TIMEOUT(s.steps->held, kLong);
        QVERIFY(fs::exists(s.data() + "/tiles/r.info"));
      }
      {
        Boxes boxes({"Cancel Stitch"});
        s.window.cancel_stitch_requested();
      }
      s.wait_for_mode(StitcherWindow::SELECT_MODE);
      QVERIFY2(snapshot_of(s) == earlier, c.what);
      QVERIFY2(!fs::exists(folder), c.what);
      QCOMPARE(fs::path(current_log()).parent_path(), fs::path(m_home.path() + "/Velmoras/Logs"));
      QVERIFY(log_text().find("Put the earlier stitch of " + s.project() + " back from " + folder) !=
              std::string::npos);
      QCOMPARE(s.window.ui.tabWidget->currentIndex(), 0);
      QVERIFY(s.dialogs.information.isEmpty());
      s.steps->at_gate = false;
      s.steps->release = false;
    }

    s.steps->subtrees_before_hold = -1;
    s.steps->release = true;
    s.start();
    s.wait_for_mode(StitcherWindow::STITCH_FINISHED_MODE);
    QVERIFY(!fs::exists(folder));
    QVERIFY(!fs::exists(s.data() + "/projected/IMG_0.tif"));
    for (auto const& [name, bytes] : files_below(s.data()))
      QVERIFY2(!bytes.ends_with("earlier"), name.c_str());
    std::vector<std::string> missing;
    QVERIFY(s.window.m_stitcher->m_quadtree_info.all_tiles_exist(missing));
    QVERIFY(read_file(s.project()).find("Total time ") != std::string::npos);
    QVERIFY(s.dialogs.information.isEmpty());
    vw::vw_system_cache().resize(cache);
  }

  // Quit during pass 2 of a re-stitch puts the earlier project back at the
  // close; the thread's cancel report, queued, then deletes nothing.
  void restitch_quit_puts_the_earlier_project_back() {
    const std::size_t cache = vw::vw_system_cache().max_size();
    Session s;
    const ProjectSnapshot earlier = finished_earlier_stitch(s);
    s.steps->subtrees_before_hold = 1;
    s.start();
    QTRY_VERIFY_WITH_TIMEOUT(s.steps->held, kLong);
    {
      Boxes boxes({"Quit"});
      QVERIFY(s.window.close());
    }
    QVERIFY(!s.thread().isRunning());
    QVERIFY(snapshot_of(s) == earlier);
    s.wait_for_mode(StitcherWindow::SELECT_MODE);  // the cancel report has come
    QVERIFY(snapshot_of(s) == earlier);
    QVERIFY(!fs::exists(s.data() + "/" + StitcherWindow::earlier_stitch_folder));
    vw::vw_system_cache().resize(cache);
  }

  // Something in the way of the set-aside folder: an "Error" box naming it,
  // no stitch, nothing changed.
  void restitch_that_cannot_set_the_earlier_project_aside_does_not_start() {
    const std::size_t cache = vw::vw_system_cache().max_size();
    Session s;
    finished_earlier_stitch(s);
    const std::string folder = s.data() + "/" + StitcherWindow::earlier_stitch_folder;
    std::ofstream(folder) << "in the way";
    const ProjectSnapshot before = snapshot_of(s);
    s.window.on_doneSelectButton_clicked();
    QCOMPARE(s.dialogs.information.size(), 1);
    QVERIFY2(s.dialogs.information[0].startsWith(QString::fromStdString(
                 "Error: Can't set the earlier stitch of " + s.project() + " aside in " + folder + ": ")),
             qPrintable(s.dialogs.information[0]));
    QVERIFY(s.dialogs.information[0].contains("The stitch does not start."));
    QVERIFY(!s.thread().isRunning());
    QCOMPARE(s.window.m_stitch_mode, StitcherWindow::SELECT_MODE);
    QCOMPARE(s.window.ui.tabWidget->currentIndex(), 0);
    QVERIFY(snapshot_of(s) == before);
    vw::vw_system_cache().resize(cache);
  }

  // Opening a project whose data folder holds a set-aside folder, as a run
  // killed at each step leaves it, gives back the earlier project whole.
  void opening_puts_back_an_earlier_project_a_killed_run_left_aside() {
    struct Case {
      char const* what;
      std::function<void(Session&, std::string const& folder)> kill;
    };
    const Case cases[] = {
        {"during the stitch",
         [](Session& s, std::string const&) {
           QVERIFY(s.window.set_aside_earlier_stitch());
           fs::create_directories(s.data() + "/tiles/0/0");
           std::ofstream(s.data() + "/tiles/0/0/0.jpg") << "new";
           std::ofstream(s.data() + "/summary.jpg") << "new";
           std::ofstream(s.project()) << "<VelmoraStitcher>new</VelmoraStitcher>";
         }},
        {"while setting aside",
         [](Session& s, std::string const& folder) {
           fs::create_directory(folder);
           fs::copy_file(s.project(), folder + "/trip.velmora");
           fs::rename(s.data() + "/projected", folder + "/projected");
         }},
        {"before the project file was copied",
         [](Session&, std::string const& folder) {
           fs::create_directory(folder);
           std::ofstream(folder + "/trip.velmora.tmp-Ab12Cd") << "unfinished";
         }},
        {"while putting back, after the project file",
         [](Session& s, std::string const& folder) {
           fs::create_directory(folder);
           fs::copy_file(s.project(), folder + "/trip.velmora");
         }},
    };
    for (Case const& c : cases) {
      // The last case's log went with its folder.
      QVERIFY(redirect_log(m_home.path() + "/Velmoras/Logs/" + c.what + ".txt"));
      const std::size_t cache = vw::vw_system_cache().max_size();
      Session s;
      const ProjectSnapshot earlier = finished_earlier_stitch(s);
      const std::string folder = s.data() + "/" + StitcherWindow::earlier_stitch_folder;
      c.kill(s, folder);
      QVERIFY2(fs::is_directory(folder), c.what);
      const std::string log_before_open = current_log();

      StitcherWindow window;
      QVERIFY2(window.open_velmora(QString::fromStdString(s.project()), true), c.what);
      QVERIFY2(snapshot_of(s) == earlier, c.what);
      QVERIFY2(!fs::exists(folder), c.what);
      QCOMPARE(window.m_stitch_mode, StitcherWindow::STITCH_FINISHED_MODE);
      QVERIFY2(s.dialogs.information.isEmpty(), qPrintable(s.dialogs.information.join("|")));
      QVERIFY2(read_file(log_before_open).find("Found the earlier stitch left aside in " + folder) !=
                   std::string::npos,
               c.what);
      vw::vw_system_cache().resize(cache);
    }
  }

  // --- Failure and batch mode (they end the event loop: last) -------------------

  // A re-stitch that fails in pass 1 or in pass 2 leaves the earlier project
  // as it was.
  void failing_restitch_keeps_the_earlier_project() {
    for (char const* step : {"blend_pass1", "blend_pass2"}) {
      const std::size_t cache = vw::vw_system_cache().max_size();
      global::threw_exception = false;
      global::exception.reset();
      Session s;
      const ProjectSnapshot earlier = finished_earlier_stitch(s);
      s.steps->fail_at = step;
      s.steps->release = true;
      QCOMPARE(status_of([&] { s.start(); }), 1);
      QVERIFY(global::exception);
      QCOMPARE(std::string(global::exception->what()), std::string("Stitch thread exception"));
      QVERIFY2(snapshot_of(s) == earlier, step);
      QVERIFY2(!fs::exists(s.data() + "/" + StitcherWindow::earlier_stitch_folder), step);
      vw::vw_system_cache().resize(cache);
    }
  }

  void failing_stitch_stores_the_error_and_keeps_the_data_folder() {
    Session s;
    s.steps->fail_at = "blend_pass1";
    const int status = status_of([&] { s.start(); });
    QCOMPARE(status, 1);
    QVERIFY(global::threw_exception);
    QVERIFY(global::exception);
    QCOMPARE(std::string(global::exception->what()), std::string("Stitch thread exception"));
    QVERIFY(fs::exists(s.data()));
    QVERIFY(fs::exists(s.project()));
  }

  void batch_mode_logs_the_checks_and_turns_vc_off_for_differing_exposures() {
    global::batch_mode = true;
    for (int n : {0, 1, 3}) {
      global::threw_exception = false;
      Session s(n, 5);
      QCOMPARE(status_of([&] { s.window.on_doneSelectButton_clicked(); }), 1);
      QVERIFY(global::threw_exception);
      QVERIFY(!s.thread().isRunning());
    }
    global::threw_exception = false;

    // Differing exposures: VC goes off for the stitch, and the notes say so.
    {
      Session s(2, 2, {{100, 0.01, 4}, {100, 0.02, 4}});
      s.name_for_batch();
      s.start();
      s.wait_for_mode(StitcherWindow::STITCH_FINISHED_MODE);
      QVERIFY(s.window.m_vc_turned_off);
      QVERIFY(s.window.m_stitcher->get_notes().find("Settings:\n  Vignette correction off\n") != std::string::npos);
      QVERIFY(log_text().find("Vignette correction was initially on; batch mode opted to turn it off") !=
              std::string::npos);
    }
    // Unknown exposures keep it on.
    QVERIFY(redirect_log(m_home.path() + "/Velmoras/Logs/keep.txt"));
    {
      Session s(2, 2, {{100, 0.01, 4}, {0, 0, 0}});
      s.name_for_batch();
      s.start();
      s.wait_for_mode(StitcherWindow::STITCH_FINISHED_MODE);
      QVERIFY(!s.window.m_vc_turned_off);
      QVERIFY(s.window.m_stitcher->get_notes().find("Settings:\n  Vignette correction on") != std::string::npos);
      QVERIFY(log_text().find("Vignette correction was initially on; batch mode opted to keep it on") !=
              std::string::npos);
    }
    global::batch_mode = false;
  }
};

QTEST_MAIN(StitcherWindowStitchTest)
#include "StitcherWindowStitch_qtest.moc"
