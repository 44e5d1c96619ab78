// Tests of project opening on a window built and not shown, with projects
// the tests save: the states of a project on disk (finished, moved without
// its data folder, damaged XML beside a pyramid or without its data folder,
// a damaged pyramid description, missing), batch mode, the recent-files list
// and its menu, documents handed over by the desktop, and File New.
#include "uploader/StitcherWindow.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileOpenEvent>
#include <QMenu>
#include <QSettings>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/Global.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/MessageBoxes.h"
#include "tests/uploader/support/PyramidFiles.h"
#include "tests/uploader/support/TemporarySettings.h"
#include "uploader/Settings.h"
#include "velmora-common/StitcherImage.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

// Saves an empty project "<name>.velmora" with its data folder in folder;
// with_pyramid adds a finished pyramid (description and tiles).
std::string save_project(std::string const& folder, std::string const& name, bool with_pyramid) {
  VelmoraStitcher stitcher;
  stitcher.m_velmora_filename = folder + "/" + name + ".velmora";
  // Writes the project file; the data folder's paths are derived from this file name.
  stitcher.save_project_file();
  if (with_pyramid) {
    QuadTreeInfo const info = velmora_test::small_pyramid(stitcher.blended_quadtree_directory());
    // The folder is created before the pyramid description and tiles are written into it.
    std::filesystem::create_directories(stitcher.blended_quadtree_directory());
    info.write_info_file();
    velmora_test::write_tiles(info, 0, 3);
  }
  // The full path of the project file, which is what open_velmora takes.
  return stitcher.m_velmora_filename;
}

// The temporary stream truncates the file and closes it at the end of the statement.
void overwrite(std::string const& path, std::string const& text) { std::ofstream(path) << text; }

// Records the information boxes instead of showing them, and the programs
// started, for the test's lifetime.
struct Answers {
  Answers() {
    // Boxes are recorded as "title: text" so a test can match both parts with one string.
    stitcher_dialogs().information = [this](QWidget*, QString const& title, QString const& text) {
      boxes << title + ": " + text;
    };
    stitcher_dialogs().start_program = [this](QString const& program, QStringList const& arguments) {
      // The program and its arguments are stored in one list; returning true reports the start as
      // successful.
      started << (QStringList{program} + arguments);
      return true;
    };
  }
  // Member initialisers run before the constructor body, so saved holds the original dialogs
  // before they are replaced, and they are put back here.
  ~Answers() { stitcher_dialogs() = saved; }
  StitcherDialogs saved = stitcher_dialogs();
  QStringList boxes;
  QList<QStringList> started;
};

QStringList visible_recent_texts(StitcherWindow& window) {
  QStringList texts;
  // Hidden actions are skipped, so only the entries the menu actually shows are compared.
  for (QAction* action : window.m_recent_file_actions)
    if (action->isVisible()) texts << action->text();
  return texts;
}

}  // namespace

class StitcherWindowOpenTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::TemporarySettings> m_settings;

 private slots:
  void initTestCase() { m_settings = std::make_unique<velmora_test::TemporarySettings>(); }

  // Each test starts outside batch mode, with no recorded exception and an empty recent-files
  // list.
  void init() {
    global::batch_mode = false;
    global::threw_exception = false;
    global::exception.reset();
    g_settings->remove("recentFileList");
  }

  void finished_project_opens_in_the_viewer_or_for_selection() {
    velmora_test::TempDir dir;
    std::string const path = save_project(dir.path(), "trip", true);
    Answers answers;
    StitcherWindow window;
    // With true, a project holding a finished pyramid opens in finished mode on the Show tab, and
    // the window title uses the file name without its extension.
    QVERIFY(window.open_velmora(QString::fromStdString(path), true));
    QCOMPARE(window.m_stitch_mode, StitcherWindow::STITCH_FINISHED_MODE);
    QCOMPARE(window.ui.tabWidget->currentIndex(), 2);
    QVERIFY(window.m_stitcher->m_tile_status_set);
    QCOMPARE(window.m_stitcher->m_tile_status_set->effective_pass2_levels(), 0);
    QVERIFY(window.m_quadtree_reader);
    QCOMPARE(window.m_stitcher->m_velmora_filename, path);
    QCOMPARE(window.m_title_velmora_name_state, std::string("trip"));
    QVERIFY(answers.boxes.isEmpty());

    // With false, the same project opens in select mode on the first tab.
    QVERIFY(window.open_velmora(QString::fromStdString(path), false));
    QCOMPARE(window.m_stitch_mode, StitcherWindow::SELECT_MODE);
    QCOMPARE(window.ui.tabWidget->currentIndex(), 0);
  }

  void the_states_of_a_project_on_disk() {
    velmora_test::TempDir dir;
    Answers answers;
    StitcherWindow window;
    std::string const kept = save_project(dir.path(), "kept", false);
    QVERIFY(window.open_velmora(QString::fromStdString(kept), true));

    // Missing: a box, false, the open project stays.
    QVERIFY(!window.open_velmora(QString::fromStdString(dir.path() + "/gone.velmora"), true));
    QCOMPARE(answers.boxes, QStringList{"Can't find file: Can't find " + QString::fromStdString(dir.path()) +
                                        "/gone.velmora"});
    QCOMPARE(window.m_stitcher->m_velmora_filename, kept);
    QCOMPARE(window.m_title_velmora_name_state, std::string());
    answers.boxes.clear();

    // Moved without its data folder: select mode, true.
    std::string const moved = save_project(dir.path(), "moved", false);
    std::filesystem::remove_all(dir.path() + "/moved.data");
    // A project whose data folder is gone still opens, in select mode and without a box.
    QVERIFY(window.open_velmora(QString::fromStdString(moved), true));
    QCOMPARE(window.m_stitch_mode, StitcherWindow::SELECT_MODE);
    QVERIFY(answers.boxes.isEmpty());

    // Not well-formed beside a full pyramid: the tiles are shown.
    std::string const damaged = save_project(dir.path(), "damaged", true);
    // Truncated XML: the project has no images, but the pyramid next to it is complete, so it
    // opens in finished mode with one error box.
    overwrite(damaged, "<VelmoraStitcher");
    QVERIFY(window.open_velmora(QString::fromStdString(damaged), true));
    QCOMPARE(window.m_stitch_mode, StitcherWindow::STITCH_FINISHED_MODE);
    QCOMPARE(window.num_images(), 0);
    QCOMPARE(answers.boxes.size(), 1);
    QVERIFY(answers.boxes[0].startsWith("Error reading project: Could not read the project " +
                                        QString::fromStdString(damaged)));
    answers.boxes.clear();

    // Damaged and without its data folder.
    std::filesystem::remove_all(dir.path() + "/damaged.data");
    // Once the data folder is gone as well, the open fails; after the clear this call adds two
    // boxes, the second reporting the missing folder.
    QVERIFY(!window.open_velmora(QString::fromStdString(damaged), true));
    QCOMPARE(answers.boxes.size(), 2);
    QVERIFY(answers.boxes[1].startsWith("Data directory missing: While opening " + QString::fromStdString(damaged)));
    QCOMPARE(window.m_stitch_mode, StitcherWindow::SELECT_MODE);
  }

  void a_damaged_pyramid_description_leaves_an_empty_project() {
    velmora_test::TempDir dir;
    std::string const path = save_project(dir.path(), "trip", true);
    overwrite(dir.path() + "/trip.data/tiles/r.info", "garbage");
    StitcherWindow window;
    {
      // The box catcher lives only in this block, so the checks after it run without it.
      velmora_test::MessageBoxes boxes;
      QVERIFY(!window.open_velmora(QString::fromStdString(path), true));
      QCOMPARE(boxes.titles(), QStringList{"Error"});
      QCOMPARE(boxes.seen[0].text, QString("Unable to open .velmora file"));
    }
    // A failed open leaves an empty project: no file name, no tile status and the Export menu
    // disabled.
    QCOMPARE(window.m_stitch_mode, StitcherWindow::SELECT_MODE);
    QCOMPARE(window.m_stitcher->m_velmora_filename, std::string());
    QVERIFY(!window.m_stitcher->m_tile_status_set);
    QVERIFY(!window.ui.menuExport->isEnabled());

    // In batch mode the box is logged and ends the run.
    global::batch_mode = true;
    QVERIFY(!window.open_velmora(QString::fromStdString(path), true));
    QVERIFY(global::threw_exception);
  }

  void file_open_in_batch_mode_asks_nothing() {
    StitcherWindow window;
    Answers answers;
    bool asked = false;
    stitcher_dialogs().open_file_name = [&](QWidget*, QString const&, QString const&, QString const&) {
      asked = true;
      return QString();
    };
    global::batch_mode = true;
    // In batch mode File Open never asks for a file and records an exception.
    window.on_actionOpen_triggered();
    QVERIFY(global::threw_exception);
    QVERIFY(!asked);
  }

  void recent_files_list_and_menu() {
    velmora_test::TempDir dir;
    Answers answers;
    StitcherWindow first;
    StitcherWindow second;
    first.show();  // top-level windows both: the list is refreshed in each
    second.show();
    QStringList paths;
    // Six opens against a list of five: the list keeps the newest first and drops p1.
    for (int i = 1; i <= 6; ++i) {
      paths << QString::fromStdString(save_project(dir.path(), "p" + std::to_string(i), false));
      QVERIFY(first.open_velmora(paths.last(), true));
    }
    QStringList const expected{paths[5], paths[4], paths[3], paths[2], paths[1]};
    QCOMPARE(g_settings->value("recentFileList").toStringList(), expected);
    // The second window's menu shows the same list, numbered with mnemonics and showing file names
    // only, even though it was the first window that opened the files.
    QCOMPARE(visible_recent_texts(second),
             (QStringList{"&1 p6.velmora", "&2 p5.velmora", "&3 p4.velmora", "&4 p3.velmora", "&5 p2.velmora"}));
    QCOMPARE(second.ui.menuOpen_Recent->actions().size(), 5);

    // Reopening from the menu moves the entry to the top, without a duplicate.
    second.m_recent_file_actions[3]->trigger();
    QCOMPARE(second.m_stitcher->m_velmora_filename, paths[2].toStdString());
    QCOMPARE(g_settings->value("recentFileList").toStringList(),
             (QStringList{paths[2], paths[5], paths[4], paths[3], paths[1]}));
    QCOMPARE(visible_recent_texts(first)[0], QString("&1 p3.velmora"));

    // A vanished entry: the box, and it stays.
    std::filesystem::remove(paths[1].toStdString());
    // Entry 4 is now p2, whose file was removed; the open fails with a box and the list still has
    // five entries.
    first.m_recent_file_actions[4]->trigger();
    QCOMPARE(answers.boxes.size(), 1);
    QVERIFY(answers.boxes[0].startsWith("Can't find file"));
    QCOMPARE(g_settings->value("recentFileList").toStringList().size(), 5);
  }

  void documents_from_the_desktop() {
    velmora_test::TempDir dir;
    Answers answers;
    StitcherWindow window;
    std::string const path = save_project(dir.path(), "trip", false);

    // Folders and missing paths are ignored.
    window.open_documents({QString::fromStdString(dir.path())});
    window.open_documents({QString::fromStdString(dir.path() + "/gone.velmora")});
    window.open_documents({});
    QCOMPARE(window.m_stitcher->m_velmora_filename, std::string());
    QVERIFY(answers.boxes.isEmpty());

    // The application's file-open event reaches the window.
    QFileOpenEvent event(QString::fromStdString(path));
    // A file-open event sent to the application reaches the window, which opens the project.
    QApplication::sendEvent(qApp, &event);
    QCOMPARE(window.m_stitcher->m_velmora_filename, path);
    window.on_actionNew_Velmora_triggered();

    // An empty grid: opened here (the first document only).
    window.open_documents({QString::fromStdString(path), QString::fromStdString(dir.path() + "/other.velmora")});
    QCOMPARE(window.m_stitcher->m_velmora_filename, path);
    QVERIFY(answers.started.isEmpty());

    // Pictures loaded: a second copy gets the absolute path as its only argument.
    window.m_stitcher->m_image_layout.m_images.push_back(
        std::make_shared<VelmoraStitcherImage>(dir.path() + "/IMG_0.JPG"));
    window.m_stitcher->m_image_layout.update_layout();
    // The relative name, which starts with a dash, is passed as its absolute path built from the
    // current folder, and this window keeps its own project.
    QDir::setCurrent(QString::fromStdString(dir.path()));
    std::string const other = save_project(dir.path(), "-other", false);
    window.open_documents({"-other.velmora"});
    QCOMPARE(answers.started.size(), 1);
    QCOMPARE(answers.started[0], (QStringList{QApplication::applicationFilePath(), QString::fromStdString(other)}));
    QCOMPARE(window.m_stitcher->m_velmora_filename, path);
  }

  void file_new_and_open_clear_the_form_and_the_history() {
    velmora_test::TempDir dir;
    Answers answers;
    StitcherWindow window;
    std::string const path = save_project(dir.path(), "trip", false);
    window.ui.panoramaTitle->setText("title");
    window.ui.panoramaDescription->setPlainText("description");
    window.ui.panoramaTags->setText("tags");
    window.ui.panoramaPrivate->setChecked(true);
    window.ui.username->setText("user");
    window.ui.password->setText("secret");
    window.m_export_requested = true;
    window.m_upload_requested = true;
    // Opening clears the title, description, tags, privacy and the request flags but keeps the
    // user name.
    QVERIFY(window.open_velmora(QString::fromStdString(path), true));
    QCOMPARE(window.ui.panoramaTitle->text(), QString());
    QCOMPARE(window.ui.panoramaDescription->toPlainText(), QString());
    QCOMPARE(window.ui.panoramaTags->text(), QString());
    QVERIFY(!window.ui.panoramaPrivate->isChecked());
    QCOMPARE(window.ui.username->text(), QString("user"));
    QVERIFY(!window.m_export_requested);
    QVERIFY(!window.m_upload_requested);
    QVERIFY(!window.ui.undoImagesButton->isEnabled());

    window.ui.panoramaTitle->setText("title");
    window.ui.panoramaDescription->setPlainText("description");
    window.ui.panoramaPrivate->setChecked(true);
    // File New clears the title, user name and password but keeps the description and the private
    // box.
    window.on_actionNew_Velmora_triggered();
    QCOMPARE(window.ui.panoramaTitle->text(), QString());
    QCOMPARE(window.ui.panoramaDescription->toPlainText(), QString("description"));
    QVERIFY(window.ui.panoramaPrivate->isChecked());
    QCOMPARE(window.ui.username->text(), QString());
    QCOMPARE(window.ui.password->text(), QString());
    QCOMPARE(window.m_stitcher->m_velmora_filename, std::string());
    QVERIFY(!window.ui.undoImagesButton->isEnabled());
  }
};

// QTEST_MAIN supplies main() and the application object that the windows need.
QTEST_MAIN(StitcherWindowOpenTest)

#include "StitcherWindowOpen_qtest.moc"
