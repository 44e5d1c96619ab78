// Tests of the picture grid model over a layout: the cells of a column-first
// grid, drops that move pictures (and those that must not), the undo history,
// what a cell shows, and the thumbnail marks of the vignetting analysis, also
// made from a worker thread while the grid is drawn.
#include "uploader/ThumbnailGrid.h"

#include <QHeaderView>
#include <QMimeData>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "uploader/WidgetStitcher.h"

namespace {

using Thumbnail = StitcherImage::Thumbnail;

// A picture named name with a w x h thumbnail of one grey.
std::shared_ptr<WidgetStitcherImage> picture(std::string const& name, int w = 0, int h = 0, int grey = 128) {
  auto p = std::make_shared<WidgetStitcherImage>("/shoot/" + name + ".jpg");
  if (w > 0) {
    Thumbnail thumbnail(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) thumbnail(x, y) = vw::PixelRGB<vw::uint8>(grey, grey, grey);
    p->m_thumbnail = thumbnail;
  }
  return p;
}

// The one-letter names of the layout's pictures, in list order.
QString names(ImageLayout const& layout) {
  QString text;
  for (auto const& p : layout.m_images) text += QString::fromStdString(p->m_filename.stem().string());
  return text;
}

// Pictures a, b, c, ... in a column-first layout of major size 5.
void fill(ImageLayout& layout, int n) {
  for (int i = 0; i < n; ++i) layout.m_images.push_back(picture(std::string(1, char('a' + i)), 16, 12));
}

// The item list the view hands to the model when the cells are dragged.
std::unique_ptr<QMimeData> drag(ThumbnailGrid& grid, std::vector<std::pair<int, int>> const& cells) {
  QModelIndexList indexes;
  for (auto [col, row] : cells) indexes << grid.index(row, col);
  return std::unique_ptr<QMimeData>(grid.mimeData(indexes));
}

// The cell (column, row) that stands for list index i.
std::pair<int, int> cell_of(ImageLayout const& layout, int i) {
  for (int col = 0; col < layout.m_size.x(); ++col)
    for (int row = 0; row < layout.m_size.y(); ++row)
      if (layout.grid_index(col, row) == i) return {col, row};
  return {-1, -1};
}

bool is_pure(QRgb pixel, int r, int g, int b) {
  return qRed(pixel) == r && qGreen(pixel) == g && qBlue(pixel) == b && qAlpha(pixel) == 255;
}

// The rectangle of pixels of one colour, or an empty one when it is not one
// solid axis-aligned block.
QRect solid_block(QImage const& image, int r, int g, int b) {
  QRect box;
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (is_pure(image.pixel(x, y), r, g, b)) {
        box |= QRect(x, y, 1, 1);
        ++count;
      }
  return count == box.width() * box.height() ? box : QRect();
}

// Fails the test on Qt's warning about pixmaps made off the GUI thread.
std::atomic<int> g_pixmap_thread_warnings{0};
QtMessageHandler g_previous_handler = nullptr;
void watch_pixmap_warnings(QtMsgType type, QMessageLogContext const& context, QString const& message) {
  if (message.contains("pixmap", Qt::CaseInsensitive) && message.contains("thread", Qt::CaseInsensitive))
    ++g_pixmap_thread_warnings;
  if (g_previous_handler) g_previous_handler(type, context, message);
}

}  // namespace

class ThumbnailGridTest : public QObject {
  Q_OBJECT

 private slots:
  void column_first_cells() {
    ImageLayout layout;
    fill(layout, 7);
    ThumbnailGrid grid(layout);
    grid.relayout(true);
    QCOMPARE(grid.rowCount(), 5);
    QCOMPARE(grid.columnCount(), 2);
    QCOMPARE(layout.grid_index(1, 2), 7);
    QCOMPARE(layout.grid_index(1, 1), 6);
    QVERIFY(!layout.grid_image(1, 2));
    QVERIFY(grid.flags(grid.index(2, 1)) & Qt::ItemIsDragEnabled);
    QCOMPARE(grid.flags(QModelIndex()), Qt::ItemIsDropEnabled);
    QCOMPARE(grid.supportedDropActions(), Qt::MoveAction);
  }

  void drops_move_the_dragged_block() {
    struct Case {
      const char* label;
      int target;  // list index of the drop cell, -1 beside the cells
      const char* expected;
    };
    Case const cases[] = {
        {"onto index 0", 0, "beacdfg"},
        {"beside the cells", -1, "acdfgbe"},
        {"onto the free cell of index 7", 7, "acdfgbe"},
        {"onto index 6", 6, "acdfbeg"},
        {"onto a dragged cell", 4, "acdbefg"},
    };
    for (Case const& c : cases) {
      ImageLayout layout;
      fill(layout, 7);
      ThumbnailGrid grid(layout);
      grid.relayout(true);
      QSignalSpy changed(&grid, &ThumbnailGrid::grid_changed);
      auto data = drag(grid, {cell_of(layout, 4), cell_of(layout, 1)});
      QModelIndex target;
      if (c.target >= 0) target = grid.index(cell_of(layout, c.target).second, cell_of(layout, c.target).first);
      QVERIFY2(grid.dropMimeData(data.get(), Qt::MoveAction, -1, -1, target), c.label);
      QCOMPARE(names(layout), QString(c.expected));
      QCOMPARE(changed.count(), 1);
      QCOMPARE(grid.history_size(), 2);
      QVERIFY(grid.can_undo_history());
    }
  }

  void drops_that_change_nothing() {
    ImageLayout layout;
    fill(layout, 7);
    ThumbnailGrid grid(layout);
    grid.relayout(true);
    QSignalSpy changed(&grid, &ThumbnailGrid::grid_changed);

    // Free cells past the last picture stand for no picture.
    auto free_cells = drag(grid, {{1, 2}, {1, 3}, {1, 4}});
    QVERIFY(!grid.dropMimeData(free_cells.get(), Qt::MoveAction, -1, -1, grid.index(0, 0)));

    // Outside select mode the layout belongs to the stitch.
    auto pictures = drag(grid, {{0, 1}});
    grid.set_moves_allowed(false);
    QVERIFY(!grid.canDropMimeData(pictures.get(), Qt::MoveAction, -1, -1, grid.index(0, 0)));
    QVERIFY(!grid.dropMimeData(pictures.get(), Qt::MoveAction, -1, -1, grid.index(0, 0)));
    grid.set_moves_allowed(true);

    // Only moves of the grid's own item list.
    QVERIFY(!grid.dropMimeData(pictures.get(), Qt::CopyAction, -1, -1, grid.index(0, 0)));
    QMimeData urls;
    urls.setUrls({QUrl::fromLocalFile("/shoot/x.jpg")});
    QVERIFY(!grid.dropMimeData(&urls, Qt::MoveAction, -1, -1, grid.index(0, 0)));

    QCOMPARE(names(layout), QString("abcdefg"));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(grid.history_size(), 1);

    // A mixed drag moves its pictures and ignores its free cells.
    auto mixed = drag(grid, {{1, 4}, {0, 1}});
    QVERIFY(grid.dropMimeData(mixed.get(), Qt::MoveAction, -1, -1, grid.index(0, 0)));
    QCOMPARE(names(layout), QString("bacdefg"));
  }

  void history_keeps_ten_steps() {
    ImageLayout layout;
    ThumbnailGrid grid(layout);
    QVERIFY(!grid.can_undo_history());
    QVERIFY(!grid.history_undo());
    for (int step = 1; step <= 11; ++step) {
      layout.m_major_size = step;
      grid.relayout(true);
    }
    QCOMPARE(grid.history_size(), 10);
    int undos = 0;
    while (grid.history_undo()) ++undos;
    QCOMPARE(undos, 9);
    QCOMPARE(layout.m_major_size, 2);  // step 1 was forgotten
    QVERIFY(!grid.can_undo_history());
    QVERIFY(grid.can_redo_history());
    QVERIFY(grid.history_redo());
    QCOMPARE(layout.m_major_size, 3);
  }

  void change_after_undo_clears_redo() {
    ImageLayout layout;
    fill(layout, 3);
    ThumbnailGrid grid(layout);
    grid.relayout(true);
    layout.m_major_size = 2;
    grid.relayout(true);
    layout.m_major_size = 1;
    grid.relayout(true);
    QVERIFY(grid.history_undo());
    QVERIFY(grid.history_undo());
    grid.relayout(false);
    QCOMPARE(layout.m_major_size, 5);
    QCOMPARE(grid.rowCount(), 5);
    QVERIFY(grid.can_redo_history());

    layout.m_row_first = true;
    grid.relayout(true);
    QVERIFY(!grid.can_redo_history());
    QVERIFY(!grid.history_redo());
    QCOMPARE(grid.history_size(), 2);
    QVERIFY(grid.history_undo());
    QVERIFY(!layout.m_row_first);
  }

  void undo_restores_pictures_and_their_cells() {
    ImageLayout layout;
    fill(layout, 4);
    ThumbnailGrid grid(layout);
    grid.relayout(true);
    auto removed = layout.m_images[1];
    layout.delete_image(removed);
    grid.relayout(true);
    QCOMPARE(names(layout), QString("acd"));
    QVERIFY(grid.history_undo());
    QCOMPARE(names(layout), QString("abcd"));
    // The layout is consistent at once: b is back in its cell.
    QCOMPARE(layout.grid_image(0, 1), ImageLayout::ImagePtr(removed));
    QCOMPARE(layout.grid_image(0, 3)->m_filename.stem().string(), std::string("d"));
  }

  void restart_forgets_every_entry() {
    ImageLayout layout;
    fill(layout, 3);
    ThumbnailGrid grid(layout);
    grid.relayout(true);
    layout.m_major_size = 1;
    grid.relayout(true);
    QVERIFY(grid.history_undo());
    QSignalSpy changed(&grid, &ThumbnailGrid::grid_changed);
    layout.init();  // another project
    grid.relayout(false);
    grid.history_restart();
    QCOMPARE(grid.history_size(), 1);
    QVERIFY(!grid.can_undo_history());
    QVERIFY(!grid.can_redo_history());
    QVERIFY(changed.count() >= 1);
    QVERIFY(!grid.history_undo());
    QCOMPARE(layout.num_images(), 0);
  }

  void cell_data() {
    ImageLayout layout;
    layout.m_images.push_back(picture("wide", 160, 120));
    layout.m_images.push_back(picture("tall", 120, 160));
    layout.m_images.push_back(std::make_shared<WidgetStitcherImage>("/shoot/no thumbnail.jpg"));
    layout.m_images.push_back(std::make_shared<VelmoraStitcherImage>("/shoot/engine picture.jpg"));
    ThumbnailGrid grid(layout);
    grid.relayout(true);

    QModelIndex wide = grid.index(0, 0);
    QCOMPARE(grid.data(wide, Qt::ToolTipRole).toString(), QString("/shoot/wide.jpg"));
    QCOMPARE(grid.data(wide, Qt::DecorationRole).value<QPixmap>().size(), QSize(60, 45));
    QCOMPARE(grid.data(wide, Qt::DisplayRole).value<QPixmap>().size(), QSize(60, 45));
    QCOMPARE(grid.data(grid.index(1, 0), Qt::DecorationRole).value<QPixmap>().size(), QSize(45, 60));
    QVERIFY(!grid.data(wide, Qt::EditRole).isValid());

    QModelIndex bare = grid.index(2, 0);
    QCOMPARE(grid.data(bare, Qt::ToolTipRole).toString(), QString("/shoot/no thumbnail.jpg"));
    QVERIFY(!grid.data(bare, Qt::DecorationRole).isValid());

    // Pictures the grid did not make, free cells and the space outside show nothing.
    QModelIndex engine = grid.index(3, 0);
    QVERIFY(!grid.data(engine, Qt::ToolTipRole).isValid());
    QModelIndex free_cell = grid.index(4, 0);
    QVERIFY(!grid.data(free_cell, Qt::ToolTipRole).isValid());
    QVERIFY(!grid.data(free_cell, Qt::DecorationRole).isValid());
    QVERIFY(!grid.data(QModelIndex(), Qt::ToolTipRole).isValid());
  }

  void marks_paint_squares_at_the_edges() {
    auto p = picture("m", 160, 120);
    p->mark_edge(1, 0, 1);
    QImage marked = p->marked_thumbnail();
    QCOMPARE(marked.size(), QSize(160, 120));
    QCOMPARE(solid_block(marked, 0, 255, 0), QRect(148, 54, 12, 12));
    p->mark_edge(-1, -1, 0);
    marked = p->marked_thumbnail();
    QCOMPARE(solid_block(marked, 255, 0, 0), QRect(0, 0, 12, 12));
    QCOMPARE(solid_block(marked, 0, 255, 0), QRect(148, 54, 12, 12));
    QVERIFY(is_pure(marked.pixel(80, 60), 128, 128, 128));

    auto odd = picture("odd", 31, 21);
    odd->mark_edge(0, 1, 1);
    QCOMPARE(solid_block(odd->marked_thumbnail(), 0, 255, 0), QRect(14, 18, 3, 3));

    // Nothing to mark on a picture without a thumbnail.
    auto bare = std::make_shared<WidgetStitcherImage>("/shoot/bare.jpg");
    bare->mark_edge(1, 1, 0);
    QVERIFY(bare->marked_thumbnail().isNull());
  }

  void marks_from_a_worker_show_in_the_drawn_grid() {
    g_pixmap_thread_warnings = 0;
    g_previous_handler = qInstallMessageHandler(watch_pixmap_warnings);
    ImageLayout layout;
    fill(layout, 12);
    ThumbnailGrid grid(layout);
    grid.relayout(true);
    QTableView view;
    view.setModel(&grid);
    view.horizontalHeader()->setDefaultSectionSize(64);
    view.verticalHeader()->setDefaultSectionSize(49);
    view.resize(400, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    std::atomic<bool> done{false};
    std::thread marker([&] {
      for (int round = 0; round < 200; ++round)
        for (auto const& p : layout.m_images)
          static_cast<WidgetStitcherImage&>(*p).mark_edge(round % 3 - 1, (round / 3) % 3 - 1, round % 2);
      for (auto const& p : layout.m_images) static_cast<WidgetStitcherImage&>(*p).mark_edge(1, 0, 1);
      done = true;
    });
    while (!done) {
      view.viewport()->repaint();
      QCoreApplication::processEvents();
    }
    marker.join();
    QImage drawn = view.grab().toImage();
    qInstallMessageHandler(g_previous_handler);

    QCOMPARE(g_pixmap_thread_warnings.load(), 0);
    // The last mark of every picture is green on its right edge, in the cell.
    QPixmap cell = grid.data(grid.index(0, 0), Qt::DecorationRole).value<QPixmap>();
    QImage scaled = cell.toImage();
    QRgb right = scaled.pixel(scaled.width() - 1, scaled.height() / 2);
    QVERIFY2(qGreen(right) > 200 && qRed(right) < 60, "the cell shows the last mark");
    int green = 0;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x) {
        QRgb pixel = drawn.pixel(x, y);
        if (qGreen(pixel) > 200 && qRed(pixel) < 60 && qBlue(pixel) < 60) ++green;
      }
    QVERIFY2(green >= 12 * 4 * 4, "every drawn cell shows its mark");
  }
};

QTEST_MAIN(ThumbnailGridTest)
#include "ThumbnailGrid_qtest.moc"
