// Tests of the stitcher window's Select Images tab, with the window built and
// not shown on a temporary settings file: the grid model of both views, the
// undo and redo buttons after construction and outside select mode, the
// major size and its title, Remove Images without a selection, drops in and
// outside select mode, and the remembered folders.
#include "uploader/StitcherWindow.h"

#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QSettings>
#include <QTest>

#include <filesystem>
#include <memory>

#include "common/Global.h"
#include "common/ProductName.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/SmallJpeg.h"
#include "uploader/FolderSettings.h"
#include "uploader/PictureIntake.h"
#include "uploader/Settings.h"
#include "uploader/ThumbnailGrid.h"
#include "uploader/VersionThread.h"
#include "velmora-common/Paths.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

// On failure QVERIFY returns from this helper only, so the calling test records the failure and
// continues.
void write_picture(std::string const& path) { QVERIFY(velmora_test::write_small_jpeg(path)); }

// The window with its drop handlers reachable.
struct DropWindow : StitcherWindow {
  using StitcherWindow::dropEvent;
};

}  // namespace

class StitcherWindowGridTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::TempDir> m_dir;
  // Titles of the information boxes and texts of the intake warnings are recorded in place of real
  // dialogs.
  QStringList m_information;
  QStringList m_warnings;

 private slots:
  // Runs before each test: a new temporary folder and settings file, and the dialogs rerouted to
  // the recording lambdas.
  void init() {
    m_dir = std::make_unique<velmora_test::TempDir>();
    create_settings(QString::fromStdString(*m_dir / "settings.ini"));
    g_settings->setValue("checkForUpdates", false);
    global::max_num_threads = 2;
    m_information.clear();
    m_warnings.clear();
    // The warning stub returns 0 as the chosen button, and the file dialog stub returns no files,
    // just as if the user had cancelled.
    stitcher_dialogs().information = [this](QWidget*, QString const& title, QString const&) { m_information << title; };
    stitcher_intake_dialogs().warning = [this](QString const&, QString const& text, QStringList const&) {
      m_warnings << text;
      return 0;
    };
    stitcher_intake_dialogs().open_files = [](QString const&, QString const&, QString const&) {
      return QStringList();
    };
  }
  // Runs after each test and resets the settings pointer, the name reader and the update prefix,
  // so the next init starts from the same state.
  void cleanup() {
    g_settings = nullptr;
    ProductName::set_sname_reader({});
    VersionThread::s_prefix = outside::update_prefix.fallback;
  }

  void grid_controls_after_construction() {
    StitcherWindow window;
    QCOMPARE(window.ui.imageTableView->model(), static_cast<QAbstractItemModel*>(window.m_grid.get()));
    QCOMPARE(window.ui.stitchTableView->model(), static_cast<QAbstractItemModel*>(window.m_grid.get()));
    // The history starts with a single entry, the empty grid, so undo has nothing to go back to.
    QCOMPARE(window.m_grid->history_size(), 1);  // the empty grid
    QVERIFY(!window.ui.undoImagesButton->isEnabled());
    QVERIFY(!window.ui.redoImagesButton->isEnabled());
    QCOMPARE(window.ui.majorSizeBox->title(), QString("Number of rows"));
    QCOMPARE(window.ui.majorSizeSpinBox->value(), 5);

    std::string const folder = *m_dir / "shoot";
    QStringList paths;
    for (int i = 1; i <= 4; ++i) {
      paths << QString::fromStdString(folder + "/IMG_" + std::to_string(i) + ".jpg");
      write_picture(paths.back().toStdString());
    }
    window.add_images_with_dialog(paths);
    QCOMPARE(window.num_images(), 4);
    QVERIFY(window.ui.undoImagesButton->isEnabled());

    // Four pictures in 2 rows give 2 columns; the add and this change each add a history entry: 1
    // + 1 + 1 = 3.
    window.ui.majorSizeSpinBox->setValue(2);  // the user's change: 2 rows, 2 columns
    QCOMPARE(window.m_grid->columnCount(), 2);
    QCOMPARE(window.m_grid->history_size(), 3);
    // Undo moves back through the history without dropping entries, so the count stays 3 and redo
    // becomes available.
    window.ui.undoImagesButton->click();
    QCOMPARE(window.ui.majorSizeSpinBox->value(), 5);
    QCOMPARE(window.m_grid->history_size(), 3);
    QVERIFY(window.ui.redoImagesButton->isEnabled());

    // In row-first layout the spin box counts columns, so the title changes once it is set again.
    window.m_stitcher->m_image_layout.m_row_first = true;
    window.set_major_size_title();
    QCOMPARE(window.ui.majorSizeBox->title(), QString("Number of columns"));

    // Outside select mode, undo, redo and moving thumbnails are all off; back in select mode, undo
    // is enabled again because the earlier entries remain.
    window.set_stitch_mode(StitcherWindow::STITCH_PASS1_MODE);
    QVERIFY(!window.ui.undoImagesButton->isEnabled());
    QVERIFY(!window.ui.redoImagesButton->isEnabled());
    QVERIFY(!window.m_grid->moves_allowed());
    window.set_stitch_mode(StitcherWindow::SELECT_MODE);
    QVERIFY(window.ui.undoImagesButton->isEnabled());
    QVERIFY(window.m_grid->moves_allowed());
  }

  void remove_without_selection_and_cancelled_add() {
    StitcherWindow window;
    window.ui.removeImagesButton->click();
    QCOMPARE(m_information, QStringList{"Please select images to remove"});
    // From the single entry after construction, the two clicks leave the history at two; the
    // cancelled add stores no folder, so the save folder falls back to the pictures folder.
    window.ui.addImagesButton->click();  // the dialog is cancelled
    QCOMPARE(window.m_grid->history_size(), 2);
    QVERIFY(!g_settings->contains("addDirectory"));
    QCOMPARE(window.getSaveDir(), QString::fromStdString(get_pictures_folder()));
  }

  void drops_only_in_select_mode() {
    DropWindow window;
    std::string const picture = *m_dir / "dropped/IMG_1.jpg";
    write_picture(picture);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(picture))});

    // In a stitch mode the window refuses drops, and even a drop event delivered directly adds no
    // picture.
    window.set_stitch_mode(StitcherWindow::STITCH_PASS2_MODE);
    QVERIFY(!window.acceptDrops());
    QDropEvent refused(QPointF(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    window.dropEvent(&refused);
    QCOMPARE(window.num_images(), 0);

    window.set_stitch_mode(StitcherWindow::SELECT_MODE);
    QVERIFY(window.acceptDrops());
    QDropEvent drop(QPointF(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // A drop in select mode adds the picture without storing an add folder and without a warning.
    window.dropEvent(&drop);
    QCOMPARE(window.num_images(), 1);
    QVERIFY(!g_settings->contains("addDirectory"));
    QVERIFY(m_warnings.isEmpty());
  }

};

QTEST_MAIN(StitcherWindowGridTest)
#include "StitcherWindowGrid_qtest.moc"
