// Tests of the Select Images tab's controls over a grid, with the form's
// widgets built but not shown and the boxes answered in place of a user: the
// major size with undo and redo, the buttons' enables, the group box's
// title, Add and Remove Images, drops, and the re-reading of a reopened
// project's pictures.
#include "uploader/PictureGridPanel.h"

#include <QDropEvent>
#include <QGroupBox>
#include <QImage>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTableView>
#include <QTest>

#include <filesystem>
#include <memory>

#include "common/Global.h"
#include "common/ProductName.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/SmallJpeg.h"
#include "uploader/FolderSettings.h"
#include "uploader/Settings.h"
#include "uploader/ThumbnailGrid.h"
#include "uploader/WidgetStitcher.h"
#include "velmora-common/ImageLayout.h"

namespace {

// QVERIFY returns only from this helper, so a failed write is recorded and the calling test still
// runs on.
void write_picture(std::string const& path) { QVERIFY(velmora_test::write_small_jpeg(path)); }

// The tab's widgets, a grid over a layout and the panel, as the window has
// them after construction (the empty grid is history entry 0).
struct Tab {
  Tab() {
    // Set before the connect below: panel is still null here, and a valueChanged reaching the
    // lambda would dereference it.
    spin.setRange(1, 999);
    spin.setValue(5);
    view.setModel(&grid);
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Each grid change clears the selection and updates Undo and Redo, as the window wires it.
    QObject::connect(&grid, &ThumbnailGrid::grid_changed,
                     [this] { panel->clear_grid_selection_and_update_undo_redo_buttons(); });
    QObject::connect(&spin, &QSpinBox::valueChanged, [this](int v) { panel->on_majorSizeSpinBox_valueChanged(v); });
    IntakeDialogs dialogs;
    // Records the text and answers with button 0.
    dialogs.warning = [this](QString const&, QString const& text, QStringList const&) {
      warnings << text;
      return 0;
    };
    // An empty path, as a cancelled single-file dialog gives.
    dialogs.open_file = [](QString const&, QString const&, QString const&) { return QString(); };
    // Records the caption and folder, then returns the files the test put in chosen.
    dialogs.open_files = [this](QString const& caption, QString const& folder, QString const&) {
      add_dialogs << caption + " in " + folder;
      return chosen;
    };
    // The select-mode callback reads the field each time, so a test can flip select_mode between
    // calls.
    panel = std::make_unique<PictureGridPanel>(
        &window, grid, PictureGridWidgets{&box, &spin, &undo, &redo, &view}, dialogs, [this] { return select_mode; },
        [this](std::string const& title, std::string const& text) {
          information << QString::fromStdString(title + ": " + text);
        });
    panel->update_grid_ui(true);
  }
  void add(int n) {
    for (int i = 0; i < n; ++i) {
      // Names are letters counted from 'a' by the current number of images, so each add continues
      // a, b, c and names stay unique up to z.
      auto p = std::make_shared<WidgetStitcherImage>("/shoot/" + std::string(1, char('a' + layout.num_images())));
      layout.m_images.push_back(p);
    }
    // One relayout per call, hence one history step per add.
    grid.relayout(true);
  }
  QString names() const {
    QString text;
    // File names joined in layout order, for comparison as a single string.
    for (auto const& p : layout.m_images) text += QString::fromStdString(p->m_filename.filename().string());
    return text;
  }
  void select(std::vector<std::pair<int, int>> const& cells) {
    // The pairs are (column, row), while index takes the row first.
    for (auto [col, row] : cells)
      view.selectionModel()->select(grid.index(row, col), QItemSelectionModel::Select);
  }

  QWidget window;
  QGroupBox box;
  QSpinBox spin;
  QPushButton undo, redo;
  QTableView view;
  // Declared before the grid, which is built on it; the panel is declared last so it is destroyed
  // first, before the widgets it points to.
  ImageLayout layout;
  ThumbnailGrid grid{layout};
  bool select_mode = true;
  QStringList warnings, information, add_dialogs, chosen;
  std::unique_ptr<PictureGridPanel> panel;
};

}  // namespace

class PictureGridPanelTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::TempDir> m_dir;

 private slots:
  void init() {
    m_dir = std::make_unique<velmora_test::TempDir>();
    create_settings(QString::fromStdString(*m_dir / "settings.ini"));
    // A small thread cap for the picture reading these tests trigger.
    global::max_num_threads = 2;
  }
  void cleanup() {
    // Resets the globals the tests set, so the next init starts clean.
    g_settings = nullptr;
    ProductName::set_sname_reader({});
  }

  void undo_restores_major_size_and_spin_box() {
    Tab t;
    t.add(6);
    // The empty grid plus one add.
    QCOMPARE(t.grid.history_size(), 2);
    QVERIFY(t.undo.isEnabled());
    QVERIFY(!t.redo.isEnabled());

    // This goes through valueChanged to the panel and lays out 6 images in 3 rows, adding one
    // step.
    t.spin.setValue(3);  // the user's change
    QCOMPARE(t.grid.history_size(), 3);
    QCOMPARE(t.grid.rowCount(), 3);
    // Undo restores the major size and moves the spin box back without recording a step of its
    // own.
    t.panel->on_undoImagesButton_clicked();
    QCOMPARE(t.layout.m_major_size, 5);
    QCOMPARE(t.spin.value(), 5);
    QCOMPARE(t.grid.rowCount(), 5);
    QCOMPARE(t.grid.history_size(), 3);  // no step recorded
    QVERIFY(t.redo.isEnabled());

    t.panel->on_redoImagesButton_clicked();
    QCOMPARE(t.spin.value(), 3);
    QCOMPARE(t.grid.history_size(), 3);
    QVERIFY(!t.redo.isEnabled());
  }

  void buttons_only_in_select_mode() {
    Tab t;
    // A single entry leaves nothing to undo.
    QVERIFY(!t.undo.isEnabled());  // the empty grid is the first entry
    QVERIFY(!t.redo.isEnabled());
    t.add(2);
    t.panel->on_undoImagesButton_clicked();
    QVERIFY(!t.undo.isEnabled());
    QVERIFY(t.redo.isEnabled());
    // Outside select mode, both buttons and grid moves are disabled, whatever the history holds.
    t.select_mode = false;  // a stitch started
    t.panel->clear_grid_selection_and_update_undo_redo_buttons();
    QVERIFY(!t.undo.isEnabled());
    QVERIFY(!t.redo.isEnabled());
    QVERIFY(!t.grid.moves_allowed());
    t.select_mode = true;
    t.panel->clear_grid_selection_and_update_undo_redo_buttons();
    QVERIFY(t.redo.isEnabled());
    QVERIFY(t.grid.moves_allowed());
  }

  void group_box_names_the_major_axis() {
    Tab t;
    QCOMPARE(t.box.title(), QString("Number of rows"));
    t.layout.m_row_first = true;
    t.panel->set_major_size_title();
    QCOMPARE(t.box.title(), QString("Number of columns"));
  }

  void remove_is_one_undo_step() {
    Tab t;
    t.panel->on_removeImagesButton_clicked();
    QCOMPARE(t.information.size(), 1);
    // With nothing selected, Remove only shows a message box.
    QVERIFY(t.information[0].startsWith("Please select images to remove: Please select images to remove before"));

    // With major size 5 filled column first, a to e fill column 0 and f, g column 1.
    t.add(7);  // a b c d e in column 0, f g in column 1
    int const steps = t.grid.history_size();
    // The empty cell at column 1, row 4 is ignored, and only g goes.
    t.select({{1, 1}, {1, 4}});  // g and a free cell
    t.panel->on_removeImagesButton_clicked();
    QCOMPARE(t.names(), QString("abcdef"));
    QCOMPARE(t.layout.m_major_size, 5);
    QCOMPARE(t.grid.history_size(), steps + 1);
    QVERIFY(t.view.selectionModel()->selectedIndexes().isEmpty());
    t.panel->on_undoImagesButton_clicked();
    QCOMPARE(t.names(), QString("abcdefg"));

    // A removal that shrinks the major size is one step as well.
    t.panel->on_redoImagesButton_clicked();
    // Column 0 keeps a, b, c and column 1 keeps f, so three rows remain and the major size drops
    // from 5 to 3 within the same single step.
    t.select({{0, 3}, {0, 4}});  // d and e: only rows 0 to 2 keep pictures
    int const before = t.grid.history_size();
    t.panel->on_removeImagesButton_clicked();
    QCOMPARE(t.names(), QString("abcf"));
    QCOMPARE(t.layout.m_major_size, 3);
    QCOMPARE(t.spin.value(), 3);
    QCOMPARE(t.grid.history_size(), before + 1);
    t.panel->on_undoImagesButton_clicked();
    QCOMPARE(t.names(), QString("abcdef"));
    QCOMPARE(t.spin.value(), 5);
  }

  void add_dialog_sorts_and_remembers_the_folder() {
    Tab t;
    std::string const folder = *m_dir / "DCIM/100";
    // Written in the order 10, 9, yet read back as 9 then 10, so the sort compares numbers inside
    // names; plain text order would put "IMG_10" first because '1' < '9'.
    for (const char* name : {"IMG_10.jpg", "IMG_9.jpg"}) write_picture(folder + "/" + name);
    t.chosen = {QString::fromStdString(folder + "/IMG_10.jpg"), QString::fromStdString(folder + "/IMG_9.jpg")};
    t.panel->on_addImagesButton_clicked();
    QCOMPARE(t.add_dialogs.size(), 1);
    QVERIFY(t.add_dialogs[0].startsWith("Select one or more images to add to your panorama in "));
    QCOMPARE(t.names(), QString("IMG_9.jpgIMG_10.jpg"));
    // The folder of the chosen files is stored for the next Add.
    QCOMPARE(folder_setting(FolderKind::add), QString::fromStdString(folder));
    QCOMPARE(t.grid.history_size(), 2);

    // A cancelled dialog still relays out once, and leaves the folder.
    t.chosen.clear();
    // Cancelling still adds a history step and keeps the stored folder.
    t.panel->on_addImagesButton_clicked();
    QCOMPARE(t.grid.history_size(), 3);
    QCOMPARE(folder_setting(FolderKind::add), QString::fromStdString(folder));
    QVERIFY(t.warnings.isEmpty());
  }

  void drops_add_files_in_select_mode_only() {
    Tab t;
    std::string const folder = *m_dir / "dropped";
    write_picture(folder + "/a.JPG");
    write_picture(folder + "/b.png");
    // The .tif holds JPEG bytes, so it is either added or named in a warning.
    write_picture(folder + "/c.tif");  // JPEG bytes: read or listed as failed, it was taken
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(folder))});

    t.select_mode = false;
    // Outside select mode, both the drag enter and the drop are refused and nothing is added.
    QDragEnterEvent refused_enter(QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    refused_enter.setAccepted(false);
    t.panel->dragEnterEvent(&refused_enter);
    QVERIFY(!refused_enter.isAccepted());
    QDropEvent refused(QPointF(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    refused.setAccepted(false);
    t.panel->dropEvent(&refused);
    QVERIFY(!refused.isAccepted());
    QCOMPARE(t.layout.num_images(), 0);

    t.select_mode = true;
    QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    enter.setAccepted(false);
    t.panel->dragEnterEvent(&enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    t.panel->dropEvent(&drop);
    QVERIFY(drop.isAccepted());
    // Names and warnings together show what the drop took in.
    QString const taken = t.names() + t.warnings.join("");
    // An upper-case extension is accepted.
    QVERIFY(t.names().startsWith("a.JPG"));
    QVERIFY(taken.contains("c.tif"));
    QVERIFY(!taken.contains("b.png"));
    // Unlike Add, a drop does not remember its folder.
    QVERIFY(!g_settings->contains("addDirectory"));
  }

  void reopened_project_is_read_once_with_a_new_history() {
    Tab t;
    for (const char* name : {"p1.jpg", "p2.jpg"}) write_picture(*m_dir / name);
    // Entries of the type a loaded project holds, not yet read as pictures.
    t.layout.m_images.push_back(std::make_shared<VelmoraStitcherImage>(*m_dir / "p1.jpg"));
    t.layout.m_images.push_back(std::make_shared<VelmoraStitcherImage>(*m_dir / "p2.jpg"));
    t.panel->restart_history();
    // Visiting tab 1 leaves the entries unread.
    QVERIFY(!t.panel->ui_tab_changed(1));
    QVERIFY(!std::dynamic_pointer_cast<WidgetStitcherImage>(t.layout.m_images[0]));

    // Visiting tab 0 reads each picture into an entry with a thumbnail and restarts the history,
    // so the history has one entry and Undo stays off.
    QVERIFY(!t.panel->ui_tab_changed(0));
    QCOMPARE(t.names(), QString("p1.jpgp2.jpg"));
    auto first = std::dynamic_pointer_cast<WidgetStitcherImage>(t.layout.m_images[0]);
    QVERIFY(first);
    QVERIFY(first->thumbnail().cols() > 0);
    QCOMPARE(t.grid.history_size(), 1);
    QVERIFY(!t.undo.isEnabled());

    // Read once: the next visit of the tab leaves the pictures alone.
    t.panel->ui_tab_changed(0);
    // The same object as before, so the pictures were not read a second time.
    QCOMPARE(std::dynamic_pointer_cast<WidgetStitcherImage>(t.layout.m_images[0]), first);
  }
};

QTEST_MAIN(PictureGridPanelTest)
#include "PictureGridPanel_qtest.moc"
