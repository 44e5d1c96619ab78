// Tests of project saving on a window built and not shown, the save dialog
// answered through stitcher_dialogs() and the boxes by MessageBoxes: the
// names accepted, the disk-space estimate and its box, replacing an existing
// project, the log's move into the data folder, the failures (CI runs as
// root, so they are made with paths below a regular file, not with
// permissions), batch mode, a damaged project that must survive, and
// pictures moved since the project was saved.
#include "uploader/StitcherWindow.h"

#include <QAction>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "common/Global.h"
#include "common/LogFile.h"
#include "common/NumberUtils.h"
#include "tests/common/support/FileText.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/MessageBoxes.h"
#include "tests/uploader/support/SmallJpeg.h"
#include "tests/uploader/support/TemporarySettings.h"
#include "uploader/PictureIntake.h"
#include "uploader/Settings.h"
#include "velmora-common/StitcherImage.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;

namespace {

// Answers the save dialog with the queued names (then as cancelled) and
// records each question; records the information boxes.
struct Answers {
  // Each instance takes over the global save-file and information hooks for its own lifetime.
  // Tests create one before the window acts, so every question and box of the save path goes
  // through these lambdas and not through real dialogs.
  Answers() {
    // Records each question as caption|folder|filter so one string comparison checks the whole
    // question. It hands out the queued names front first. Once the queue is empty it returns an
    // empty QString, which the save code takes as a cancel; three bad names therefore give four
    // questions.
    stitcher_dialogs().save_file_name = [this](QWidget*, QString const& caption, QString const& folder,
                                               QString const& filter) {
      asked << caption + "|" + folder + "|" + filter;
      if (names.empty()) return QString();
      QString const name = QString::fromStdString(names.front());
      names.pop_front();
      return name;
    };
    // Information boxes land here as "title: text", for example "Error: Can't create folder …". So
    // the error reports of the save path are counted in boxes, while MessageBoxes sees only the
    // QMessageBox questions.
    stitcher_dialogs().information = [this](QWidget*, QString const& title, QString const& text) {
      boxes << title + ": " + text;
    };
  }
  // Restores the hooks that were in place before construction. A QCOMPARE that fails and returns
  // early still leaves later tests with the previous dialogs.
  ~Answers() { stitcher_dialogs() = saved; }
  // A default member initializer runs before the constructor body, so this copy holds the hooks as
  // they were before this object replaced them.
  StitcherDialogs saved = stitcher_dialogs();
  // Names are consumed in order, one per question; a deque makes taking the front cheap.
  std::deque<std::string> names;
  QStringList asked;
  QStringList boxes;
};

// A window whose file system has `free_megabytes` free (unknown when < 0).
struct Window {
  // The default of 2^30 MB is far above any estimate these tests produce, so only a test that asks
  // for a small drive sees the drive-space box. The lambda captures the number by value, so it
  // outlives the constructor.
  explicit Window(long free_megabytes = 1L << 30) {
    window.m_disk_free_space = [free_megabytes](std::string const&, unsigned long& megabytes) {
      // A negative amount reports failure, which the window logs as "Unable to calculate free disk
      // space." It then accepts the name without a box.
      if (free_megabytes < 0) return false;
      megabytes = static_cast<unsigned long>(free_megabytes);
      return true;
    };
  }
  // The paths lie under /nowhere and are never opened. Only their count feeds the estimate: 100
  // pictures give the 1000000000 pixels in the logged line.
  void add_pictures(int n) {
    // Pictures without an EXIF size count 10 megapixels each.
    for (int i = 0; i < n; ++i)
      window.m_stitcher->m_image_layout.m_images.push_back(
          std::make_shared<VelmoraStitcherImage>("/nowhere/IMG_" + std::to_string(i) + ".JPG"));
  }
  StitcherWindow window;
};

// Reads the whole project file, so a test can check what a save wrote or that a refused save left
// a file untouched.
std::string project_text(std::string const& path) { return velmora_test::file_text(path); }

// A batch-mode dialog asks the event loop to end; with no loop running that
// request stays and every later modal box would return at once. A loop
// that ends at once clears it.
void clear_quit_request() {
  // The exit is queued before exec starts, so exec runs it at once and returns. A queued exit
  // followed by exec is what clears the pending quit request.
  QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
}

}  // namespace

// Each slot builds its own window and temporary folder. init and cleanup reset the process-wide
// state that a batch-mode or failing case leaves behind.
class StitcherWindowSaveTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::TemporarySettings> m_settings;

 private slots:
  // Created once for the whole run, so every g_settings write in these tests goes to a temporary
  // settings file.
  void initTestCase() { m_settings = std::make_unique<velmora_test::TemporarySettings>(); }

  // Batch mode and a stored exception would otherwise carry over from the test that set them. The
  // recent-file list is emptied so a single save leaves exactly one entry.
  void init() {
    global::batch_mode = false;
    global::threw_exception = false;
    global::exception.reset();
    g_settings->remove("recentFileList");
    // With 2 levels the estimate for a billion pixels is 630 MB, the figure the drive-space box is
    // expected to show.
    VelmoraStitcher::m_pass2_levels = 2;
  }

  // Batch-mode cases leave a quit request behind; clearing it after every test keeps later modal
  // boxes from returning at once.
  void cleanup() { clear_quit_request(); }

  // Whitespace is trimmed from both ends of the name and of the part after the last slash. Only a
  // lowercase ".velmora" is dropped, and only once: "a.velmora.velmora" keeps one suffix, while
  // ".VELMORA" and ".velmoras" stay. A name that is only the suffix or only whitespace gives an
  // empty base.
  void canonical_base_and_space_estimate() {
    struct Case {
      const char* name;
      const char* base;
    } const cases[] = {
        {" survey.velmora ", "survey"},
        {"survey", "survey"},
        {"/data/F/ survey.velmora\t", "/data/F/survey"},
        {"\n /data/my trips/survey\r", "/data/my trips/survey"},
        {"F/a.VELMORA", "F/a.VELMORA"},
        {"F/a.velmora.velmora", "F/a.velmora"},
        {"F/a.velmoras", "F/a.velmoras"},
        {".velmora", ""},
        {" \t\f\v\n\r", ""},
        {"/data/F/.velmora", ""},
        {"/data/F/   ", ""},
        {"", ""},
    };
    for (Case const& c : cases) QCOMPARE(canonicalBase(c.name), std::string(c.base));

    // 100 pictures of 10 megapixels.
    long long const pixels = 1000000000LL;
    // QCOMPARE on floats compares fuzzily, so 630 MB (0.63 MB per megapixel at 2 levels, full
    // size) can be checked without rounding.
    QCOMPARE(space_required_megabytes(pixels, 2, false), 0.63f * 1000);
    // Half size needs about a quarter: 630 / 4 = 157.5. At two significant figures that becomes
    // 160, the figure in the half-size box below.
    QCOMPARE(std::lround(significant_figures(space_required_megabytes(pixels, 2, true), 2)), 160L);
    // Fewer levels raise the estimate: 1500 MB at one level and 4800 MB at none, both rounded to
    // two significant figures.
    QCOMPARE(std::lround(significant_figures(space_required_megabytes(pixels, 1, false), 2)), 1500L);
    QCOMPARE(std::lround(significant_figures(space_required_megabytes(pixels, 0, false), 2)), 4800L);
  }

  void names_typed_in_a_folder() {
    velmora_test::TempDir dir;
    std::string const F = dir.path();
    Answers answers;
    Window w;
    StitcherWindow& window = w.window;
    window.set_title_program_state("Velmora Stitch");

    // Read before the save, because a successful save moves the save folder to the project's
    // folder, as checked below.
    QString const start = window.getSaveDir();
    answers.names = {F + "/ survey.velmora "};
    // The leading and trailing spaces are trimmed, giving survey.velmora and a survey.data folder
    // beside it.
    QVERIFY(window.promptAndSave());
    QCOMPARE(window.m_stitcher->m_velmora_filename, F + "/survey.velmora");
    QVERIFY(fs::is_regular_file(F + "/survey.velmora"));
    QVERIFY(fs::is_directory(F + "/survey.data"));
    QCOMPARE(answers.asked.size(), 1);
    QCOMPARE(answers.asked[0], "Save Velmora panorama|" + start + "|Velmora panorama (*.velmora)");
    QCOMPARE(window.getSaveDir(), QString::fromStdString(F));
    QCOMPARE(window.windowTitle(), QString("Velmora Stitch: survey"));
    QCOMPARE(g_settings->value("recentFileList").toStringList(), QStringList{QString::fromStdString(F + "/survey.velmora")});

    // The data folder follows the umask.
    mode_t const mask = ::umask(0);
    ::umask(mask);
    // For example, a mask of 022 gives a data folder with permissions 0755.
    QCOMPARE(fs::status(F + "/survey.data").permissions(), fs::perms(0777 & ~mask));

    // A named project is saved again without a question.
    QVERIFY(window.promptAndSave());
    // Still one question: the second save reused the stored name.
    QCOMPARE(answers.asked.size(), 1);

    // File New clears the name, so this save asks again. A name typed without the suffix gets
    // ".velmora" added.
    window.on_actionNew_Velmora_triggered();
    answers.names = {F + "/survey2"};
    QVERIFY(window.promptAndSave());
    QCOMPARE(window.m_stitcher->m_velmora_filename, F + "/survey2.velmora");
    QVERIFY(fs::is_directory(F + "/survey2.data"));

    // Empty names bring the dialog back; a cancel ends the question.
    window.on_actionNew_Velmora_triggered();
    answers.asked.clear();
    // Each of the three names has an empty base, so each gets an "Invalid filename" box and the
    // question again. The fourth question finds the queue empty and cancels.
    answers.names = {F + "/   ", F + "/.velmora", ".velmora"};
    {
      velmora_test::MessageBoxes boxes;
      QVERIFY(!window.promptAndSave());
      QCOMPARE(boxes.titles(), (QStringList{"Invalid filename", "Invalid filename", "Invalid filename"}));
      QCOMPARE(boxes.seen[0].text, QString("Filename cannot be empty."));
      QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
    }
    QCOMPARE(answers.asked.size(), 4);
    // A question that ends in cancel leaves the project without a name.
    QCOMPARE(window.m_stitcher->m_velmora_filename, std::string());
    QVERIFY(!fs::exists(F + "/.velmora"));
  }

  void file_menu_saves_a_named_project_without_a_dialog() {
    velmora_test::TempDir dir;
    Answers answers;
    Window w;
    StitcherWindow& window = w.window;
    // With a name already set, the Save action writes at once without consulting the save hook.
    window.m_stitcher->m_velmora_filename = dir / "trip.velmora";
    QVERIFY(window.ui.actionSave_Velmora->isEnabled());
    window.ui.actionSave_Velmora->trigger();
    QVERIFY(answers.asked.isEmpty());
    // Only the root element is checked; the content is covered by the open tests.
    QVERIFY(project_text(dir / "trip.velmora").find("<VelmoraStitcher>") != std::string::npos);
    QVERIFY(fs::is_directory(dir / "trip.data"));

    // A finished project whose picture paths were corrected may be saved;
    // the save clears the correction, which disables the action again.
    window.set_stitch_mode(StitcherWindow::STITCH_FINISHED_MODE);
    // In finished mode the project is already saved, so the action is off until something needs
    // saving.
    QVERIFY(!window.ui.actionSave_Velmora->isEnabled());
    window.m_paths_corrected = true;
    // Setting the flag directly does not refresh the menus, so the enables must be recomputed by
    // hand.
    window.update_ui_enables();
    QVERIFY(window.ui.actionSave_Velmora->isEnabled());
    window.ui.actionSave_Velmora->trigger();
    QVERIFY(!window.m_paths_corrected);
    QVERIFY(!window.ui.actionSave_Velmora->isEnabled());
    QCOMPARE(window.ui.actionSave_Velmora->text(), QString("Automatically Saved"));
  }

  void drive_space_estimate_and_box() {
    velmora_test::TempDir dir;
    Answers answers;
    // 80 MB free against 630 MB needed. The first name, "small", is answered "Choose Location",
    // which asks for another name. "big" is answered "Continue Anyway", so the project is saved as
    // big.velmora and small.velmora is never written.
    Window w(80);
    StitcherWindow& window = w.window;
    w.add_pictures(100);
    answers.names = {dir / "small", dir / "big"};
    {
      LogCapture log;
      velmora_test::MessageBoxes boxes;
      boxes.replies = {"Choose Location", "Continue Anyway"};
      QVERIFY(window.promptAndSave());
      QCOMPARE(boxes.titles(), (QStringList{"Drive space", "Drive space"}));
      QCOMPARE(boxes.seen[0].icon, QMessageBox::Warning);
      // The two buttons are sorted because their on-screen order depends on the platform.
      QStringList buttons = boxes.seen[0].buttons;  // in the platform's order of roles
      buttons.sort();
      QCOMPARE(buttons, (QStringList{"Choose Location", "Continue Anyway"}));
      QCOMPARE(boxes.seen[0].text,
               QString("The drive you have chosen may not have enough disk space.  It is estimated that this "
                       "panorama of 100 images will require 630 MB of free space.  This drive has only 80 MB "
                       "free.\n\nDo you want to choose another location to save this panorama or continue "
                       "anyway?"));
      QVERIFY(log.text().find("StitcherWindow::checkVelmoraFilename: num_total_input_pixels=1000000000, megabytes "
                              "needed=630 have=80") != std::string::npos);
    }
    QCOMPARE(answers.asked.size(), 2);
    QCOMPARE(window.m_stitcher->m_velmora_filename, dir / "big.velmora");
    QVERIFY(!fs::exists(dir / "small.velmora"));

    // Half size needs a quarter, rounded: 160 MB.
    g_settings->setValue("halfSize", true);
    {
      velmora_test::MessageBoxes boxes;
      boxes.replies = {"Choose Location"};
      // Choosing another location refuses this name, so checkVelmoraFilename returns false and the
      // caller would ask again.
      QVERIFY(!window.checkVelmoraFilename(QString::fromStdString(dir / "half")));
      QCOMPARE(boxes.seen.size(), size_t(1));
      QVERIFY(boxes.seen[0].text.contains("will require 160 MB of free space.  This drive has only 80 MB free."));
    }
    g_settings->setValue("halfSize", false);

    // Enough room, or free space that can't be read: no box.
    Window roomy(630);
    roomy.add_pictures(100);
    Window unknown(-1);
    unknown.add_pictures(100);
    {
      LogCapture log;
      velmora_test::MessageBoxes boxes;
      QVERIFY(roomy.window.checkVelmoraFilename(QString::fromStdString(dir / "roomy")));
      QVERIFY(unknown.window.checkVelmoraFilename(QString::fromStdString(dir / "unknown")));
      QVERIFY(boxes.seen.empty());
      QVERIFY(log.text().find("StitcherWindow::checkVelmoraFilename: Unable to calculate free disk space.") !=
              std::string::npos);
    }

    // Batch mode: the box would wait for nobody; the run ends instead.
    global::batch_mode = true;
    {
      velmora_test::MessageBoxes boxes;
      // In batch mode, too little space refuses the name without a box and records the exception
      // that ends the run.
      QVERIFY(!window.checkVelmoraFilename(QString::fromStdString(dir / "batch")));
      QVERIFY(boxes.seen.empty());
    }
    QVERIFY(global::threw_exception);
  }

  void an_existing_project_is_replaced_only_when_allowed() {
    velmora_test::TempDir dir;
    Answers answers;
    Window w;
    StitcherWindow& window = w.window;
    // Builds both halves of an earlier project, with a file inside the data folder, so a
    // replacement can be seen to empty it.
    auto make_old = [&](std::string const& name) {
      dir.write(name + ".velmora", "old project");
      fs::create_directories(dir / (name + ".data/tiles"));
      dir.write(name + ".data/tiles/r.info", "old tiles");
    };
    make_old("old");
    // Both names have the base "old". The first is answered Cancel, which brings the question
    // back; the second is answered OK, which replaces the project.
    answers.names = {dir / "old.velmora", dir / "old"};
    {
      velmora_test::MessageBoxes boxes;
      boxes.replies = {"Cancel", "OK"};
      QVERIFY(window.promptAndSave());
      QCOMPARE(boxes.titles(), (QStringList{"File already exists", "File already exists"}));
      QCOMPARE(boxes.seen[0].text, QString::fromStdString(dir / "old.velmora") + " and " +
                                       QString::fromStdString(dir / "old.data") + " already exist.  Overwrite?");
      QStringList buttons = boxes.seen[0].buttons;
      buttons.sort();
      QCOMPARE(buttons, (QStringList{"Cancel", "OK"}));
    }
    QCOMPARE(answers.asked.size(), 2);
    QVERIFY(project_text(dir / "old.velmora") != "old project");
    QVERIFY(fs::is_directory(dir / "old.data"));
    // The old data folder is removed and made again, so its tiles are gone while the folder
    // exists.
    QVERIFY(!fs::exists(dir / "old.data/tiles"));

    // Only one of the two.
    fs::create_directories(dir / "folder.data");
    dir.write("file.velmora", "old project");
    {
      velmora_test::MessageBoxes boxes;
      boxes.replies = {"Cancel", "Cancel"};
      // When only one half exists, the box names just that one. Cancel refuses the name and leaves
      // the existing item in place.
      QVERIFY(!window.checkVelmoraFilename(QString::fromStdString(dir / "folder")));
      QVERIFY(!window.checkVelmoraFilename(QString::fromStdString(dir / "file")));
      QCOMPARE(boxes.seen[0].text, QString::fromStdString(dir / "folder.data") + " already exists.  Overwrite?");
      QCOMPARE(boxes.seen[1].text, QString::fromStdString(dir / "file.velmora") + " already exists.  Overwrite?");
    }
    QVERIFY(fs::exists(dir / "folder.data"));
    QVERIFY(fs::exists(dir / "file.velmora"));

    // Something that can't be deleted: the name is refused with a box naming it.
    fs::create_directories(dir / "stuck.velmora/inside");
    {
      velmora_test::MessageBoxes boxes;
      // A folder with content takes the place of the project file and cannot be deleted. The
      // refusal comes through the information hook, not a question box.
      QVERIFY(!window.checkVelmoraFilename(QString::fromStdString(dir / "stuck")));
    }
    QCOMPARE(answers.boxes.size(), 1);
    QVERIFY(answers.boxes[0].startsWith("Error: Can't delete " + QString::fromStdString(dir / "stuck.velmora")));
    QVERIFY(fs::exists(dir / "stuck.velmora/inside"));

    // Batch mode replaces both without a question.
    make_old("batch");
    global::batch_mode = true;
    {
      velmora_test::MessageBoxes boxes;
      // In batch mode both old halves are deleted without a question, and the name with its suffix
      // is still accepted.
      QVERIFY(window.checkVelmoraFilename(QString::fromStdString(dir / "batch.velmora")));
      QVERIFY(boxes.seen.empty());
    }
    QVERIFY(!fs::exists(dir / "batch.velmora"));
    QVERIFY(!fs::exists(dir / "batch.data"));
    QVERIFY(!global::threw_exception);
  }

  void failures_leave_the_project_unnamed() {
    velmora_test::TempDir dir;
    Answers answers;
    Window w;
    StitcherWindow& window = w.window;

    // The data folder's place is taken by a file.
    dir.write("taken.data", "a file");
    // Named directly so save() writes without a question. A file named taken.data blocks the
    // creation of the data folder.
    window.m_stitcher->m_velmora_filename = dir / "taken.velmora";
    QVERIFY(!window.save());
    QCOMPARE(answers.boxes, QStringList{"Error: Can't create folder " + QString::fromStdString(dir / "taken.data") +
                                        ".  Perhaps you don't have write permission there?"});
    QCOMPARE(window.m_stitcher->m_velmora_filename, std::string());
    answers.boxes.clear();

    // The project file can't be written: below a regular file, or over a
    // folder (which survives).
    dir.write("plain", "a file");
    // "plain" is a regular file, so nothing can be created below it. The name, title and recent
    // list stay as they were.
    answers.names = {dir / "plain/survey"};
    QVERIFY(!window.promptAndSave());
    QCOMPARE(answers.boxes.size(), 1);
    QVERIFY(answers.boxes[0].startsWith("Error: Can't save the panorama to " +
                                        QString::fromStdString(dir / "plain/survey.velmora")));
    QCOMPARE(window.m_stitcher->m_velmora_filename, std::string());
    QCOMPARE(window.m_title_velmora_name_state, std::string());
    QVERIFY(g_settings->value("recentFileList").toStringList().isEmpty());

    // A folder with content stands where the project file goes. The save fails, the folder
    // survives, and no survey-style data folder is left beside it.
    fs::create_directories(dir / "folder.velmora/inside");
    window.m_stitcher->m_velmora_filename = dir / "folder.velmora";
    QVERIFY(!window.save());
    QCOMPARE(answers.boxes.size(), 2);
    QVERIFY(answers.boxes[1].startsWith("Error: Can't save the panorama to " +
                                        QString::fromStdString(dir / "folder.velmora")));
    QVERIFY(fs::exists(dir / "folder.velmora/inside"));
    QVERIFY(!fs::exists(dir / "folder.data"));
  }

  void batch_mode_without_a_name_ends_the_run() {
    Answers answers;
    Window w;
    global::batch_mode = true;
    {
      LogCapture log;
      // In batch mode the question is never asked: the log gets the batch-dialog marker and the
      // run is ended through the stored exception.
      QVERIFY(!w.window.promptAndSave());
      QVERIFY(log.text().find("**** BATCH-MODE DIALOG ****") != std::string::npos);
    }
    QVERIFY(answers.asked.isEmpty());
    QVERIFY(global::threw_exception);
    QCOMPARE(std::string(global::exception->what()), std::string("BatchException"));

    // A save with no name at all is a fault of the caller: stored, status 1.
    global::batch_mode = false;
    global::threw_exception = false;
    global::exception.reset();
    // With batch mode off and no name at all, save() stores an exception instead of asking.
    QVERIFY(!w.window.save());
    QVERIFY(global::threw_exception);
    QCOMPARE(std::string(global::exception->what()), std::string("save to a null filename"));
  }

  void a_project_file_that_could_not_be_read_survives() {
    velmora_test::TempDir dir;
    Answers answers;
    Window w;
    StitcherWindow& window = w.window;
    // A truncated root tag that cannot be parsed. The open fails but keeps the name, so a later
    // save would overwrite the file.
    std::string const damaged = dir.write("damaged.velmora", "<VelmoraStitcher");
    QVERIFY(!window.open_velmora(QString::fromStdString(damaged), true));
    QCOMPARE(window.m_stitcher->m_velmora_filename, damaged);
    // Drops whatever the failed open reported, so the count below covers the save alone.
    answers.boxes.clear();

    // The save refuses to write over a project it could not read, and the damaged file keeps its
    // bytes.
    QVERIFY(!window.save());
    QCOMPARE(answers.boxes.size(), 1);
    QVERIFY(answers.boxes[0].startsWith("Error: The project file " + QString::fromStdString(damaged) +
                                        " could not be read"));
    QCOMPARE(project_text(damaged), std::string("<VelmoraStitcher"));

    // Saving asks for a new name, which ends the refusal.
    answers.names = {dir / "fresh"};
    QVERIFY(window.promptAndSave());
    QCOMPARE(window.m_stitcher->m_velmora_filename, dir / "fresh.velmora");
    QCOMPARE(project_text(damaged), std::string("<VelmoraStitcher"));
    QVERIFY(window.save());

    // File New and a successful open end it too.
    QVERIFY(!window.open_velmora(QString::fromStdString(damaged), true));
    window.on_actionNew_Velmora_triggered();
    QVERIFY(!window.m_project_file_unreadable);
    QVERIFY(!window.open_velmora(QString::fromStdString(damaged), true));
    QVERIFY(window.open_velmora(QString::fromStdString(dir / "fresh.velmora"), true));
    QVERIFY(window.save());
  }

  void moved_pictures_are_found_again_when_the_project_opens() {
    velmora_test::TempDir dir;
    Answers answers;
    QStringList pictures;
    for (int i = 0; i < 4; ++i) {
      std::string const path = dir / ("old_pics/IMG_" + std::to_string(i) + ".jpg");
      QVERIFY(velmora_test::write_small_jpeg(path));
      pictures << QString::fromStdString(path);
    }
    {
      // Scoped so this window is destroyed before the project is reopened in a fresh one.
      Window w;
      w.window.add_images_with_dialog(pictures);
      QCOMPARE(w.window.num_images(), 4);
      answers.names = {dir / "trip"};
      QVERIFY(w.window.promptAndSave());
    }
    // Moving the folder breaks every stored picture path at once.
    fs::rename(dir / "old_pics", dir / "new_pics");

    IntakeDialogs const saved = stitcher_intake_dialogs();
    QStringList warnings;
    stitcher_intake_dialogs().warning = [&](QString const& title, QString const&, QStringList const&) {
      warnings << title;
      // Choosing Browse leads to the open-file hook. Its single answer for the first picture is
      // enough for all four, which are found at the same place in new_pics.
      return 0;  // Browse
    };
    stitcher_intake_dialogs().open_file = [&](QString const& caption, QString const&, QString const&) {
      warnings << caption;
      return QString::fromStdString(dir / "new_pics/IMG_0.jpg");
    };
    Window w;
    StitcherWindow& window = w.window;
    bool const opened = window.open_velmora(QString::fromStdString(dir / "trip.velmora"), true);
    // The hooks are restored before any QVERIFY, since a failing check returns from the test and
    // would leave them installed.
    stitcher_intake_dialogs() = saved;
    QVERIFY(opened);
    QCOMPARE(warnings, (QStringList{"Can't open image(s)", "Browse to find first missing image, formerly at " +
                                                             QString::fromStdString(dir / "old_pics/IMG_0.jpg")}));
    QCOMPARE(window.num_images(), 4);
    for (int i = 0; i < 4; ++i)
      QCOMPARE(window.m_stitcher->m_image_layout.m_images[i]->m_filename.string(),
               dir / ("new_pics/IMG_" + std::to_string(i) + ".jpg"));
    // The corrected paths mark the project as needing a save, which enables the Save action.
    QVERIFY(window.m_paths_corrected);

    // The corrected paths are what the next save writes.
    window.ui.actionSave_Velmora->trigger();
    QVERIFY(!window.m_paths_corrected);
    std::string const text = project_text(dir / "trip.velmora");
    QVERIFY(text.find("new_pics/IMG_3.jpg") != std::string::npos);
    QVERIFY(text.find("old_pics") == std::string::npos);
  }

  // Last: it leaves the log redirected into a test folder.
  void the_first_save_moves_the_log_into_the_data_folder() {
    velmora_test::TempDir dir;
    // File New's logs folder is taken from HOME, so pointing it at the temporary folder keeps the
    // user's logs untouched.
    velmora_test::ScopedEnv home("HOME", dir.path().c_str());  // File New's logs folder
    Answers answers;
    Window w;
    StitcherWindow& window = w.window;
    fs::create_directories(dir / "Logs");
    std::string const temporary = dir / "Logs/log-running.txt";
    QVERIFY(redirect_log(temporary));
    vw::vw_out(0, "console") << "before the save\n";
    // Marks the current log as a temporary one, which the first save moves into the project's data
    // folder.
    window.m_temporary_log = true;

    answers.names = {dir / "survey"};
    QVERIFY(window.promptAndSave());
    std::string const moved = current_log();
    QCOMPARE(fs::path(moved).parent_path().string(), dir / "survey.data");
    QVERIFY(!fs::exists(temporary));
    QVERIFY(!window.m_temporary_log);
    vw::vw_out(0, "console") << "after the save\n";
    // The log is flushed so both lines are on disk before the file is read.
    vw::flush_log();
    std::string const text = velmora_test::file_text(moved);
    QVERIFY(text.find("before the save") != std::string::npos);
    QVERIFY(text.find("after the save") != std::string::npos);

    // A second save of the same project copies nothing.
    QVERIFY(window.save());
    QCOMPARE(current_log(), moved);
    // The data folder holds only the log: the second save neither copied it again nor added
    // anything beside it.
    QCOMPARE(std::distance(fs::directory_iterator(dir / "survey.data"), fs::directory_iterator()), 1L);

    // A log that belongs to another project is copied, and stays.
    window.on_actionNew_Velmora_triggered();
    QVERIFY(redirect_log(moved));
    // The log now belongs to the first project and is not temporary, so the save copies it into
    // second.data and leaves the original where it is.
    window.m_temporary_log = false;
    answers.names = {dir / "second"};
    QVERIFY(window.promptAndSave());
    QCOMPARE(fs::path(current_log()).parent_path().string(), dir / "second.data");
    QVERIFY(fs::exists(moved));
  }
};

// Builds a QApplication and runs every private slot in order, with init and cleanup around each
// one.
QTEST_MAIN(StitcherWindowSaveTest)

#include "StitcherWindowSave_qtest.moc"
