// Tests of File > Save Projected Images with the stitcher window built and
// not shown, on a temporary settings file, over projects whose cameras are
// set directly (as after a stitch): the refusals before any question, the
// files named by grid cell with the progress dialog's range and steps, the
// padding of the cell numbers, Cancel between pictures, "halfSize" for a
// project without projectors, a cancelled folder question and a folder that
// cannot be written.
#include "uploader/StitcherWindow.h"

#include <QApplication>
#include <QEvent>
#include <QItemSelectionModel>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <vw/FileIO/ImageIO.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

#include "common/Global.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/MessageBoxes.h"
#include "tests/uploader/support/WindowTestState.h"
#include "tests/velmora-common/support/SyntheticCameraGrid.h"
#include "uploader/Settings.h"
#include "uploader/ThumbnailGrid.h"
#include "uploader/VersionThread.h"
#include "velmora-common/VelmoraProjector.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;

namespace {

// Watches the progress dialogs that are shown: their range, label, cancel
// text and every value after they appear; cancels the first one once its
// value reaches cancel_at (when set), as the user's click would.
class ProgressWatcher : public QObject {
 public:
  ProgressWatcher() { qApp->installEventFilter(this); }
  ~ProgressWatcher() override { qApp->removeEventFilter(this); }

  int shown = 0;
  int minimum = -1, maximum = -1;
  Qt::WindowModality modality = Qt::NonModal;
  QWidget* parent = nullptr;
  QString label, cancel_text;
  std::vector<int> values;
  int cancel_at = -1;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* dialog = qobject_cast<QProgressDialog*>(watched);
    if (dialog && event->type() == QEvent::Show && !m_seen.contains(dialog)) {
      m_seen << dialog;
      ++shown;
      minimum = dialog->minimum();
      maximum = dialog->maximum();
      modality = dialog->windowModality();
      parent = dialog->parentWidget();
      label = dialog->labelText();
      auto* cancel = dialog->findChild<QPushButton*>();
      cancel_text = cancel ? cancel->text() : QString();
      values.push_back(dialog->value());
      auto* bar = dialog->findChild<QProgressBar*>();
      connect(bar, &QProgressBar::valueChanged, this, [this, cancel](int value) {
        if (value < 0) return;  // the reset at the end
        values.push_back(value);
        if (value == cancel_at && cancel) QTimer::singleShot(0, cancel, &QPushButton::click);
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QList<QObject*> m_seen;
};

// A window over a project of columns x rows pictures with their cameras, in
// finished mode, answering the folder question with `answer`.
struct Project {
  Project(int columns, int rows, double pitch_step = 30) {
    VelmoraStitcher& stitcher = *window.m_stitcher;
    stitcher.m_pixels_per_radian = 200;
    velmora_test::SyntheticCameraGrid grid;
    grid.columns = columns;
    grid.rows = rows;
    grid.yaw_step = 360.0 / columns;
    grid.pitch_step = pitch_step;
    grid.write_files = true;
    velmora_test::add_synthetic_grid(stitcher, dir.path(), grid);
    window.restart_grid_history();
    window.set_stitch_mode(StitcherWindow::STITCH_FINISHED_MODE);
    fs::create_directory(out);
    answer = QString::fromStdString(out);
    stitcher_folder_chooser() = [this](QWidget* parent, QString const& caption, QString const& folder) {
      ++questions;
      question_parent = parent;
      question_caption = caption;
      question_folder = folder;
      return answer;
    };
  }
  // Selects the cell of column x, row y (counted from 0).
  void select(int x, int y) {
    QAbstractItemModel* model = window.ui.imageTableView->model();
    window.ui.imageTableView->selectionModel()->select(model->index(y, x), QItemSelectionModel::Select);
  }
  // Gives the picture at (x, y) a real JPEG file of that name.
  void rename(int x, int y, std::string const& name) {
    auto picture = window.m_stitcher->m_image_layout.grid_image(x, y);
    picture->m_filename = dir / name;
    vw::ImageView<vw::PixelRGBA<vw::uint8>> pixels(picture->m_size.x(), picture->m_size.y());
    for (int v = 0; v < pixels.rows(); ++v)
      for (int u = 0; u < pixels.cols(); ++u) pixels(u, v) = vw::PixelRGBA<vw::uint8>(90, u % 256, v % 256, 255);
    vw::write_image(picture->m_filename.string(), pixels);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  velmora_test::TempDir dir;
  std::string out = dir / "out";
  StitcherWindow window;
  QString answer;
  int questions = 0;
  QWidget* question_parent = nullptr;
  QString question_caption, question_folder;
};

vw::Vector2i tiff_size(std::string const& path) {
  vw::ImageView<vw::PixelRGBA<vw::uint8>> image;
  vw::read_image(image, path);
  return vw::Vector2i(image.cols(), image.rows());
}

}  // namespace

class StitcherWindowProjectedTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::WindowTestState> m_state;

 private slots:
  void init() {
    m_state = std::make_unique<velmora_test::WindowTestState>();
    global::max_num_threads = 2;
  }
  void cleanup() { m_state.reset(); }

  // Pictures added and never opened have no camera size: nothing but the
  // request to stitch first, in pass 1 too.
  void not_aligned_asks_to_stitch_first() {
    velmora_test::TempDir dir;
    StitcherWindow window;
    int questions = 0;
    stitcher_folder_chooser() = [&](QWidget*, QString const&, QString const&) {
      ++questions;
      return QString::fromStdString(dir.path());
    };
    for (StitcherWindow::StitchMode mode : {StitcherWindow::SELECT_MODE, StitcherWindow::STITCH_PASS1_MODE}) {
      window.clear_stitcher();
      ImageLayout& layout = window.m_stitcher->m_image_layout;
      if (mode == StitcherWindow::STITCH_PASS1_MODE)
        layout.m_images.push_back(std::make_shared<VelmoraStitcherImage>(dir / "IMG_0001.JPG"));
      window.restart_grid_history();
      window.set_stitch_mode(mode);
      ProgressWatcher progress;
      window.ui.actionSave_Projected_Images->trigger();
      QCOMPARE(progress.shown, 0);
    }
    QCOMPARE(m_state->titles, (QStringList{"Please stitch first", "Please stitch first"}));
    QCOMPARE(m_state->texts[0], QString("You must stitch (or open a .velmora file from a past stitch) before doing "
                                 "'Save Projected Images'."));
    QCOMPARE(questions, 0);
    QVERIFY(fs::is_empty(dir.path()));
  }

  void nothing_selected() {
    Project p(4, 1);
    p.window.on_actionSave_Projected_Images_triggered();
    QCOMPARE(m_state->titles, QStringList{"Please select images first"});
    QCOMPARE(m_state->texts[0], QString("Please go to Select Images tab, and select images for which to save "
                                 "projections.  You can select multiple images by holding down the Ctrl key "
                                 "while clicking."));
    QCOMPARE(p.questions, 0);
  }

  // Three cells of a finished project: the dialog runs from 0 to 6 and one
  // file per cell is named after it; the folder question starts in the save
  // folder and is not remembered.
  void three_cells_of_a_finished_project() {
    Project p(12, 3);
    g_settings->setValue("saveDirectory", QString::fromStdString(p.dir.path()));
    p.select(0, 0);
    p.select(5, 1);
    p.select(11, 2);
    ProgressWatcher progress;
    p.window.ui.actionSave_Projected_Images->trigger();
    QVERIFY2(m_state->titles.isEmpty(), qPrintable(m_state->texts.join("\n")));
    QCOMPARE(p.files(), (std::vector<std::string>{"col01row01_pic0_0.tif", "col06row02_pic5_1.tif",
                                                  "col12row03_pic11_2.tif"}));
    QCOMPARE(p.questions, 1);
    QCOMPARE(p.question_parent, &p.window);
    QCOMPARE(p.question_caption, QString("Folder in which to save projected images"));
    QCOMPARE(p.question_folder, QString::fromStdString(p.dir.path()));
    QCOMPARE(g_settings->value("saveDirectory").toString(), QString::fromStdString(p.dir.path()));

    QCOMPARE(progress.shown, 1);
    QCOMPARE(progress.minimum, 0);
    QCOMPARE(progress.maximum, 6);
    QCOMPARE(progress.values, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    QCOMPARE(progress.modality, Qt::WindowModal);
    QCOMPARE(progress.parent, &p.window);
    QCOMPARE(progress.cancel_text, QString("Cancel"));
    QVERIFY2(progress.label.startsWith(QString::fromStdString("Writing " + p.out + "/col")),
             qPrintable(progress.label));
    // The export left its projectors in the stitcher, the same grid a stitch's
    // pass 2 renders with; each file covers its picture's box in it.
    VelmoraStitcher const& stitcher = *p.window.m_stitcher;
    QVERIFY(stitcher.m_pass2_projector);
    const vw::BBox2i box = stitcher.m_pass2_projector->get_image_projector_from_grid_loc({5, 1})->get_bbox();
    QCOMPARE(tiff_size(p.out + "/col06row02_pic5_1.tif"), vw::Vector2i(box.width(), box.height()));
  }

  // The cell numbers have as many digits as the larger grid dimension.
  void cell_numbers_are_padded_data() {
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<QString>("name");
    QTest::newRow("12 x 3") << 12 << 3 << 1 << 2 << "col02row03_IMG_0042.tif";
    QTest::newRow("9 x 9") << 9 << 9 << 8 << 8 << "col9row9_IMG_0042.tif";
    QTest::newRow("10 x 2") << 10 << 2 << 9 << 1 << "col10row02_IMG_0042.tif";
  }
  void cell_numbers_are_padded() {
    QFETCH(int, columns);
    QFETCH(int, rows);
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(QString, name);
    Project p(columns, rows, 150.0 / rows);
    p.rename(x, y, "IMG_0042.JPG");
    p.select(x, y);
    p.window.on_actionSave_Projected_Images_triggered();
    QVERIFY2(m_state->titles.isEmpty(), qPrintable(m_state->texts.join("\n")));
    QCOMPARE(p.files(), std::vector<std::string>{name.toStdString()});
  }

  // Cancel once the first of five pictures is written: that file, perhaps
  // the one in progress, and no message.
  void cancel_after_the_first_picture() {
    Project p(5, 1);
    for (int x = 0; x < 5; ++x) p.select(x, 0);
    ProgressWatcher progress;
    progress.cancel_at = 2;
    velmora_test::MessageBoxes boxes;
    p.window.on_actionSave_Projected_Images_triggered();
    QCOMPARE(progress.maximum, 10);
    const std::size_t written = p.files().size();
    QVERIFY2(written == 1 || written == 2, qPrintable(QString::number(written)));
    QVERIFY(m_state->titles.isEmpty());
    QVERIFY(boxes.seen.empty());
  }

  // "halfSize" with no projectors yet builds them at half the resolution:
  // files of half the width and height.
  void half_size_without_projectors() {
    Project p(6, 1);
    p.select(2, 0);
    p.window.on_actionSave_Projected_Images_triggered();
    const vw::Vector2i full = tiff_size(p.out + "/col3row1_pic2_0.tif");
    QCOMPARE(p.window.m_stitcher->m_global_subsample, 1);

    VelmoraStitcher& stitcher = *p.window.m_stitcher;
    stitcher.m_pass1_projector.reset();
    stitcher.m_pass2_projector.reset();
    g_settings->setValue("halfSize", true);
    const std::string half_folder = p.dir / "half";
    fs::create_directory(half_folder);
    p.answer = QString::fromStdString(half_folder);
    p.window.on_actionSave_Projected_Images_triggered();
    QCOMPARE(stitcher.m_global_subsample, 2);
    const vw::Vector2i half = tiff_size(half_folder + "/col3row1_pic2_0.tif");
    // The boxes keep a margin of a few pixels at either resolution.
    const auto halved = [](int h, int f) { return std::abs(2 * h - f) <= f / 20 + 2; };
    QVERIFY2(halved(half.x(), full.x()) && halved(half.y(), full.y()),
             qPrintable(QString("%1x%2 against %3x%4").arg(half.x()).arg(half.y()).arg(full.x()).arg(full.y())));

    // With projectors in place the setting no longer matters.
    g_settings->setValue("halfSize", false);
    p.window.on_actionSave_Projected_Images_triggered();
    QCOMPARE(tiff_size(half_folder + "/col3row1_pic2_0.tif"), half);
  }

  void folder_question_cancelled() {
    Project p(4, 1);
    p.select(1, 0);
    p.answer.clear();
    ProgressWatcher progress;
    p.window.on_actionSave_Projected_Images_triggered();
    QCOMPARE(p.questions, 1);
    QCOMPARE(progress.shown, 0);
    QVERIFY(p.files().empty());
    QVERIFY(!p.window.m_stitcher->m_pass2_projector);
    QVERIFY(m_state->titles.isEmpty());
  }

  // A folder below a regular file: an error box naming the file; the files
  // written before stay (none here: the first write fails).
  void unwritable_folder_gives_an_error_box() {
    Project p(4, 1);
    std::ofstream(p.dir / "plain").put('x');
    const std::string folder = p.dir / "plain/sub";
    p.answer = QString::fromStdString(folder);
    p.select(1, 0);
    velmora_test::MessageBoxes boxes;
    p.window.on_actionSave_Projected_Images_triggered();
    QCOMPARE(int(boxes.seen.size()), 1);
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen[0].title, QString("Error"));
    QVERIFY2(boxes.seen[0].text.contains(QString::fromStdString(folder + "/col2row1_pic1_0.tif")),
             qPrintable(boxes.seen[0].text));
    QVERIFY(m_state->titles.isEmpty());
  }
};

QTEST_MAIN(StitcherWindowProjectedTest)

#include "StitcherWindowProjected_qtest.moc"
