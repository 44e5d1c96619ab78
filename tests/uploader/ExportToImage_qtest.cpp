// Tests of the export to TIFF and Photoshop RAW: the files written from small
// synthetic pyramids whose tiles the test writes, the bands, the size limits
// of TIFF, the names, an export that follows pass 2, its cancel, a stitch that
// ends under it, a replaced export and the boxes at the end.
#include "uploader/ExportToImageDialog.h"
#include "uploader/ExportToImageThread.h"

#include <QApplication>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <vw/FileIO/DiskImageResource.h>
#include <vw/FileIO/DiskImageResourceTIFF.h>
#include <vw/FileIO/ImageIO.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileStatusSet.h"

namespace {

using Rgb = vw::PixelRGB<vw::uint8>;
using velmora_test::TempDir;

// Appended after the path in the finished box of a RAW export, and compared word for word.
std::string const k_raw_paragraph =
    "\n\nThis image has been exported to Adobe Photoshop RAW format.  The width and height have been embedded "
    "within the filename right before the extension (WIDTHxHEIGHT.raw).  To import this image into Photoshop, "
    "open the file as a Photoshop RAW (.raw) image.  In the resulting dialog, enter the width and height from the "
    "filename, 3 channels, interleaved, depth 8 bits, header size 0 bytes.";
// Appended to the finished box of a TIFF whose size the thread judged risky (between 2^31 and 2^32
// bytes in tiff_size_limits).
std::string const k_risky_paragraph =
    "\n\nThis image is between two and four gigabytes in size.  Some programs might have problems opening this "
    "large a file.  If you experience problems, please consider exporting to Photoshop RAW format instead.";
// The abort message for a TIFF over 2^32 bytes. It is checked both against a size reported on disk
// and against a size computed from the pixels alone.
std::string const k_too_large =
    "The exported image is larger than the 4GB maximum size of the TIFF format.  Please use Photoshop RAW instead";

// A width x height panorama at (100, 50) of a larger projection, with
// 256-pixel JPEG tiles in folder/tiles. Only the finest level is written,
// since that is all an export reads; each tile shows where it belongs.
struct Panorama {
  // The projection is 400 pixels wider and 200 taller than the panorama, so the panorama never
  // starts at the origin; finest is the last level, which is the only one written.
  Panorama(std::string const& folder, int width, int height)
      : info(vw::BBox2i(100, 50, width, height), vw::Vector2i(width + 400, height + 200), 256, folder + "/tiles",
             "jpg"),
        finest(info.m_nlevels - 1) {}

  // Tile counts across and down at the finest level. For 700 x 600 this gives the three tile rows
  // that the band test expects.
  vw::Vector2i tiles() const { return info.valid_tiles_at_level(finest); }
  std::string tile_file(int x, int y) const { return info.compute_tile_filename(x, y, finest); }

  // Each channel mixes the pixel and tile positions, and the uint8 casts wrap them modulo 256. For
  // example, tile (2,1) has red col+74 and green row+53, so a tile placed in the wrong spot shows
  // up as a mismatch.
  void write_tile(int x, int y) const {
    vw::ImageView<Rgb> image(256, 256);
    for (int row = 0; row < 256; ++row)
      for (int col = 0; col < 256; ++col)
        image(col, row) = Rgb(vw::uint8(col + 37 * x), vw::uint8(row + 53 * y), vw::uint8(((col ^ row) & 32) + 9 * x * y));
    // Tile files sit in subfolders from compute_tile_filename, which must exist before writing.
    std::filesystem::create_directories(std::filesystem::path(tile_file(x, y)).parent_path());
    // The .jpg extension makes this a lossy JPEG, which is why compare decodes the files again
    // instead of regenerating the pattern.
    vw::write_image(tile_file(x, y), image);
  }
  void write_all_tiles() const {
    for (int y = 0; y < tiles().y(); ++y)
      for (int x = 0; x < tiles().x(); ++x) write_tile(x, y);
  }
  // Writes the finest tiles below a work tile and reports the subtree done.
  void finish_subtree(TileStatusSet& set, TileIndex const& work) const {
    // A work tile d levels above the finest covers 2^d x 2^d finest tiles. For example, with d=1,
    // work tile (1,0) covers x 2..3 and y 0..1, and the loops clip this to the valid tile count.
    const int d = finest - work.level;
    for (int y = work.y << d; y < ((work.y + 1) << d) && y < tiles().y(); ++y)
      for (int x = work.x << d; x < ((work.x + 1) << d) && x < tiles().x(); ++x) write_tile(x, y);
    // The subtree is reported done only after its files exist, so a waiting export never reads a
    // tile that is still being written.
    set.mark_subtree_done(work);
  }

  // Whether rgb (width x height interleaved, top-down) holds exactly the
  // decoded tiles; names the first tile that differs.
  QString compare(std::vector<std::uint8_t> const& rgb) const {
    const int w = info.m_bounding_box.width(), h = info.m_bounding_box.height();
    // The size is checked first so the indexing below stays in range; size_t keeps w*h*3 from
    // overflowing int on large panoramas.
    if (rgb.size() != std::size_t(w) * h * 3) return QString("size %1").arg(rgb.size());
    for (int ty = 0; ty < tiles().y(); ++ty)
      for (int tx = 0; tx < tiles().x(); ++tx) {
        vw::ImageView<Rgb> tile;
        vw::read_image(tile, tile_file(tx, ty));
        // The last tile row and column are clipped at the panorama edge. For h=600, tile row 2
        // contributes only rows 0..87.
        for (int row = 0; row < 256 && ty * 256 + row < h; ++row)
          for (int col = 0; col < 256 && tx * 256 + col < w; ++col) {
            // The byte offset of the pixel in the top-down interleaved buffer, three bytes per
            // pixel.
            const std::size_t at = (std::size_t(ty * 256 + row) * w + tx * 256 + col) * 3;
            if (rgb[at] != tile(col, row).r() || rgb[at + 1] != tile(col, row).g() || rgb[at + 2] != tile(col, row).b())
              return QString("tile %1,%2 pixel %3,%4").arg(tx).arg(ty).arg(col).arg(row);
          }
      }
    // An empty string means every pixel matched; callers test isEmpty.
    return QString();
  }

  QuadTreeInfo info;
  int finest;
};

QString qs(std::string const& text) { return QString::fromStdString(text); }

// A file that cannot be opened yields an empty vector rather than an error.
std::vector<std::uint8_t> file_bytes(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The files (not folders) in folder, sorted.
QStringList files_in(std::string const& folder) {
  // Only regular files are listed and subfolders are not entered, so the tiles folder under the
  // same directory never appears. The sort lets results compare against a literal list.
  QStringList names;
  for (auto const& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) names.append(qs(entry.path().filename().string()));
  names.sort();
  return names;
}

// Answers every message box with OK and keeps its title and text.
class BoxWatcher {
 public:
  BoxWatcher() {
    // The timer fires only while an event loop runs, which QTRY_, qWaitFor and processEvents all
    // provide.
    m_timer.setInterval(10);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        // Accepting the box hides it, so the next tick does not record it a second time. titles
        // and texts stay in step, one entry per box.
        if (box && box->isVisible()) {
          titles.append(box->windowTitle());
          texts.append(box->text());
          box->accept();
        }
      }
    });
    m_timer.start();
  }
  QStringList titles, texts;

 private:
  QTimer m_timer;
};

// A TIFF export that sees the file size the test gives it (0: the real one;
// negative: stat fails).
class SizedTiffThread : public ExportToTiffThread {
 public:
  explicit SizedTiffThread(std::int64_t size) : m_size(size) {}
  ~SizedTiffThread() override { stop(); }

 protected:
  // Returns -1 to imitate a failed stat, and 0 with bytes set to the given size. A size of 0 falls
  // back to the base class, which measures the real file.
  int size_on_disk(std::string const& path, std::uint64_t& bytes) const override {
    if (m_size < 0) return -1;
    if (m_size == 0) return ExportToTiffThread::size_on_disk(path, bytes);
    bytes = std::uint64_t(m_size);
    return 0;
  }

 private:
  std::int64_t m_size;
};

// Runs a thread to its end; the message of aborted(), or "finished".
QString run_to_end(ExportToImageThread& thread, std::string const& file, std::shared_ptr<TileStatusSet> set) {
  // The spies are connected before start, so even a thread that ends at once is seen.
  QSignalSpy finished(&thread, &ExportToImageThread::finished);
  QSignalSpy aborted(&thread, &ExportToImageThread::aborted);
  thread.start(file, std::move(set));
  // qWaitFor processes events while waiting, so the thread's signals are delivered. After 120 s
  // the run is reported as "timed out".
  if (!QTest::qWaitFor([&] { return finished.count() + aborted.count() > 0; }, 120000)) return "timed out";
  thread.wait();
  // The text returned is the first argument of the first aborted signal.
  return finished.count() ? QString("finished") : aborted.at(0).at(0).toString();
}

}  // namespace

class ExportToImageTest : public QObject {
  Q_OBJECT

 private slots:
  void raw_export_is_named_after_its_size_and_holds_the_tiles() {
    TempDir dir;
    Panorama pano(dir.path(), 10000, 5000);
    pano.write_all_tiles();
    BoxWatcher boxes;
    ExportToImageDialog dialog;
    dialog.m_image_filename = dir / "pano.raw";
    // All tiles were written above, so this export has everything it needs when it starts.
    dialog.m_tile_status_set = std::make_shared<TileStatusSet>(pano.info, 0);
    dialog.show();
    dialog.export_image();

    std::string const expected = dir / "pano_10000x5000.raw";
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 1, 120000);
    QCOMPARE(boxes.titles.at(0), QString("Export finished"));
    QCOMPARE(boxes.texts.at(0), qs("Exported image to " + expected + k_raw_paragraph));
    QCOMPARE(dialog.findChild<QProgressBar*>("progressBar")->value(), 97);  // the last band's start
    QCOMPARE(files_in(dir.path()), QStringList{"pano_10000x5000.raw"});
    // The 150000000 bytes are 10000 x 5000 x 3, with no header.
    QCOMPARE(std::filesystem::file_size(expected), std::uintmax_t(150000000));
    const QString difference = pano.compare(file_bytes(expected));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
  }

  void tiff_is_written_in_bands_of_one_tile_row() {
    TempDir dir;
    Panorama pano(dir.path(), 700, 600);
    pano.write_all_tiles();
    LogCapture log;
    BoxWatcher boxes;
    ExportToImageDialog dialog;
    dialog.m_image_filename = dir / "pano.tif";
    dialog.m_tile_status_set = std::make_shared<TileStatusSet>(pano.info, 0);
    dialog.export_image();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 1, 60000);
    QCOMPARE(boxes.texts.at(0), qs("Exported image to " + (dir / "pano.tif")));

    std::string const text = log.text();
    int strips = 0;
    // The search restarts one past each hit, so overlapping or repeated lines are each counted
    // once.
    for (auto at = text.find("Constructing strip "); at != std::string::npos;
         at = text.find("Constructing strip ", at + 1))
      ++strips;
    QCOMPARE(strips, 3);
    struct Band {
      int index, y, rows;
    };
    // The 600 rows split into bands starting at 0, 256 and 512; the last band is 600 - 512 = 88
    // rows.
    for (Band const& band : {Band{0, 0, 256}, Band{1, 256, 256}, Band{2, 512, 88}}) {
      std::ostringstream line;
      // The BBox2i is streamed the way vw prints it, so the expected text matches the logged line
      // exactly.
      line << "Constructing strip " << band.index << ", " << vw::BBox2i(0, band.y, 700, band.rows) << "\n";
      QVERIFY2(text.find(line.str()) != std::string::npos, line.str().c_str());
    }
    QVERIFY(text.find("Exporting 700 x 600 pixels to " + (dir / "pano.tif")) != std::string::npos);

    vw::DiskImageResourceTIFF tiff(dir / "pano.tif");
    QCOMPARE(tiff.cols(), 700);
    QCOMPARE(tiff.rows(), 600);
    QCOMPARE(tiff.pixel_format(), vw::VW_PIXEL_RGB);
    QCOMPARE(tiff.channel_type(), vw::VW_CHANNEL_UINT8);
    std::vector<std::uint8_t> rgb(700 * 600 * 3);
    // The whole image is read into an interleaved buffer laid out as compare expects.
    tiff.read(vw::ImageBuffer(rgb.data(), tiff.format()), vw::BBox2i(0, 0, 700, 600));
    const QString difference = pano.compare(rgb);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
  }

  void tiff_size_limits() {
    TempDir dir;
    Panorama pano(dir.path(), 300, 300);
    pano.write_all_tiles();
    auto set = std::make_shared<TileStatusSet>(pano.info, 0);
    struct Case {
      std::int64_t size;
      const char* end;
      bool risky;
    };
    // two is 2^31 and four is 2^32 bytes. The cases sit on either side of each bound: exactly 2^31
    // is not risky, 2^31+1 and 2^32 are risky but finish, and 2^32+1 aborts.
    const std::int64_t two = 2147483648LL, four = 4294967296LL;
    for (Case const& c : {Case{two, "finished", false}, Case{two + 1, "finished", true},
                          Case{four, "finished", true}, Case{four + 1, k_too_large.c_str(), false},
                          Case{-1, "Error checking filesize", false}}) {
      std::string const file = dir / "limit.tif";
      // Each case starts without the previous case's output file.
      std::filesystem::remove(file);
      SizedTiffThread thread(c.size);
      // One TileStatusSet is shared by every case; it is complete, so no case waits.
      QCOMPARE(run_to_end(thread, file, set), QString(c.end));
      QCOMPARE(thread.was_risky_size(), c.risky);
      // Only a finished export leaves a file, and nothing else stays behind.
      QCOMPARE(std::filesystem::exists(file), QString(c.end) == "finished");
      // The bool becomes 1 or 0: one file after a finished export, none after an abort.
      QCOMPARE(files_in(dir.path()).size(), qsizetype(QString(c.end) == "finished"));
    }
    // With the second flag true the risky paragraph is appended; with both flags false only the
    // plain line remains, even for a .raw name.
    QCOMPARE(qs(ExportToImageDialog::finished_text("/p/x.tif", true, false)),
             qs("Exported image to /p/x.tif" + k_risky_paragraph));
    QCOMPARE(qs(ExportToImageDialog::finished_text("/p/x.raw", false, false)), QString("Exported image to /p/x.raw"));
  }

  void pixels_beyond_four_gigabytes_end_a_tiff_before_writing() {
    TempDir dir;
    // 40000 x 40000 x 3 bytes: no tile is needed to know.
    QuadTreeInfo info(vw::BBox2i(0, 0, 40000, 40000), vw::Vector2i(80000, 40000), 256, dir / "tiles", "jpg");
    ExportToTiffThread thread;
    QCOMPARE(run_to_end(thread, dir / "big.tif", std::make_shared<TileStatusSet>(info, 0)),
             QString::fromStdString(k_too_large));
    QVERIFY(files_in(dir.path()).empty());
  }

  void names() {
    struct Name {
      const char *name, *suffix, *expected;
    };
    // Only the last path component's extension is replaced, and ".TIF" is replaced as well. A dot
    // in a folder name or a leading dot is kept, and the suffix is appended instead.
    for (Name const& n : {Name{"/a/pano.jpg", ".tif", "/a/pano.tif"}, Name{"/a/pano.jpg", ".raw", "/a/pano.raw"},
                          Name{"/a/pano", ".tif", "/a/pano.tif"}, Name{"/a/x.tif/pano", ".raw", "/a/x.tif/pano.raw"},
                          Name{"/a/.pano", ".tif", "/a/.pano.tif"}, Name{"/a/pano.TIF", ".tif", "/a/pano.tif"}})
      QCOMPARE(qs(ExportToImageDialog::with_extension(n.name, n.suffix)), QString(n.expected));

    QuadTreeInfo info(vw::BBox2i(10, 20, 1234, 567), vw::Vector2i(4000, 2000), 256, "/t", "jpg");
    // The size in the name comes from the bounding box, 1234 x 567, not from the 4000 x 2000
    // projection.
    QCOMPARE(qs(ExportToRawThread::munge_filename("/a/pano.raw", info)), QString("/a/pano_1234x567.raw"));
    QCOMPARE(qs(ExportToRawThread::munge_filename("/a/x.tif/pano.raw", info)), QString("/a/x.tif/pano_1234x567.raw"));
    LogCapture log;
    // With no dot in the last component, the name comes back unchanged and a line is logged; the
    // dot in "/a.b" does not count.
    QCOMPARE(qs(ExportToRawThread::munge_filename("/a.b/pano", info)), QString("/a.b/pano"));
    QVERIFY(log.text().find("Export: No dot in filename? (/a.b/pano)") != std::string::npos);
  }

  void the_extension_chooses_the_format_not_the_folder() {
    TempDir dir;
    Panorama pano(dir.path(), 300, 200);
    pano.write_all_tiles();
    std::filesystem::create_directory(dir / "x.tif");
    BoxWatcher boxes;
    ExportToImageDialog dialog;
    dialog.m_image_filename = dir / "x.tif/pano.raw";
    dialog.m_tile_status_set = std::make_shared<TileStatusSet>(pano.info, 0);
    dialog.export_image();
    // The thread type follows the file's .raw extension even though a folder named x.tif is on the
    // path.
    QVERIFY(dynamic_cast<ExportToRawThread*>(dialog.export_thread()));
    std::string const expected = dir / "x.tif/pano_300x200.raw";
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 1, 60000);
    QCOMPARE(boxes.texts.at(0), qs("Exported image to " + expected + k_raw_paragraph));
    // The file holds 300 x 200 x 3 = 180000 bytes.
    QCOMPARE(std::filesystem::file_size(expected), std::uintmax_t(300 * 200 * 3));
  }

  void a_requested_export_follows_pass_2() {
    TempDir dir;
    Panorama pano(dir.path(), 700, 600);
    BoxWatcher boxes;
    ExportToImageDialog dialog;
    dialog.m_image_filename = dir / "pano.tif";
    dialog.show();
    // Pass 2 begins: the work tiles one level above the finest are still to come.
    auto set = std::make_shared<TileStatusSet>(pano.info, 1);
    // More than two work tiles are needed so that several intermediate states are checked before
    // the last one.
    QVERIFY(set->num_total_subtrees() > 2);
    dialog.m_tile_status_set = set;
    dialog.export_image();
    QSignalSpy finished(dialog.export_thread(), &ExportToImageThread::finished);

    TileIndex work;
    std::vector<TileIndex> work_tiles;
    while (set->get_work_subtree(work)) work_tiles.push_back(work);
    for (std::size_t i = 0; i + 1 < work_tiles.size(); ++i) {
      // The tiles complete in reverse, so the tile for the first band comes last. Until then the
      // export must neither finish nor create the file.
      pano.finish_subtree(*set, work_tiles[work_tiles.size() - 1 - i]);  // the first band's tile last
      QCoreApplication::processEvents();
      QCOMPARE(finished.count(), 0);
      QVERIFY(!std::filesystem::exists(dir / "pano.tif"));
    }
    // The first band's tile completes last, which lets the export go on to the end.
    pano.finish_subtree(*set, work_tiles.front());
    QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 1, 60000);
    QCOMPARE(boxes.texts.at(0), qs("Exported image to " + (dir / "pano.tif")));
    std::vector<std::uint8_t> rgb(700 * 600 * 3);
    vw::DiskImageResourceTIFF tiff(dir / "pano.tif");
    tiff.read(vw::ImageBuffer(rgb.data(), tiff.format()), vw::BBox2i(0, 0, 700, 600));
    const QString difference = pano.compare(rgb);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
  }

  // Cancel, and a stitch that ends without its tiles, while the export waits:
  // the box, no partial file, and an earlier export of the name intact.
  void an_export_ended_while_waiting_leaves_the_earlier_file() {
    for (bool cancel : {true, false}) {
      TempDir dir;
      Panorama pano(dir.path(), 700, 600);
      std::string const path = dir / "pano_700x600.raw";
      // A file already sits under the name the RAW export will use, pano_700x600.raw.
      std::ofstream(path, std::ios::binary) << "an earlier export";
      // The set still waits for pass 2 and no tile is written, so the export has to wait.
      auto set = std::make_shared<TileStatusSet>(pano.info, 1);
      BoxWatcher boxes;
      ExportToImageDialog dialog;
      dialog.m_image_filename = dir / "pano.raw";
      dialog.m_tile_status_set = set;
      dialog.export_image();
      // Waiting for the thread's current callback makes the cancel or abandon land while the
      // export is waiting, not before it starts.
      QTRY_VERIFY(dialog.export_thread()->current_callback());
      if (cancel)
        dialog.findChild<QPushButton*>("cancelButton")->click();
      else
        set->abandon();
      QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 1, 60000);
      QCOMPARE(boxes.titles.at(0), QString("Export aborted"));
      // The box names the final RAW name with its size, not the name that was asked for.
      QCOMPARE(boxes.texts.at(0), qs("Export aborted.\nDeleting incomplete " + path));
      QCOMPARE(files_in(dir.path()), QStringList{"pano_700x600.raw"});
      // The earlier file keeps its 17 bytes: the aborted export deleted nothing of it.
      QCOMPARE(file_bytes(path).size(), std::string("an earlier export").size());
    }
  }

  void a_replaced_export_stops_silently() {
    TempDir dir;
    Panorama pano(dir.path(), 700, 600);
    std::string const path = dir / "pano.tif";
    std::ofstream(path, std::ios::binary) << "an earlier export";
    BoxWatcher boxes;
    auto dialog = std::make_shared<ExportToImageDialog>();
    dialog->m_image_filename = path;
    dialog->m_tile_status_set = std::make_shared<TileStatusSet>(pano.info, 1);
    dialog->export_image();
    QTRY_VERIFY(dialog->export_thread()->current_callback());
    // Replacing the pointer destroys the first dialog while its export is still waiting.
    dialog = std::make_shared<ExportToImageDialog>();  // the next export's dialog
    // Queued events get a chance to run before the test checks that no box appeared and the
    // earlier file is untouched.
    QCoreApplication::processEvents();
    QVERIFY(boxes.texts.isEmpty());
    QCOMPARE(files_in(dir.path()), QStringList{"pano.tif"});
    QCOMPARE(file_bytes(path).size(), std::string("an earlier export").size());
  }

  void failures_end_with_their_reason() {
    TempDir dir;
    Panorama pano(dir.path(), 700, 600);
    pano.write_all_tiles();
    // Tile (1,1) becomes unreadable and tile (2,2) is removed. Tile (1,1) is read first, so its
    // error is the one reported.
    std::ofstream(pano.tile_file(1, 1), std::ios::binary) << "not a picture";
    std::filesystem::remove(pano.tile_file(2, 2));
    auto set = std::make_shared<TileStatusSet>(pano.info, 0);
    struct Case {
      std::string name, shown, reason;
    };
    // The third case's folder does not exist, so opening the output fails; that reason wins over
    // the broken tile, which shows the file is opened before any tile is read.
    for (Case const& c : {Case{dir / "a.tif", dir / "a.tif", "Error reading tile " + pano.tile_file(1, 1)},
                          Case{dir / "b.raw", dir / "b_700x600.raw", "Error reading tile " + pano.tile_file(1, 1)},
                          Case{dir / "none/c.raw", dir / "none/c_700x600.raw",
                               "Unable to open " + (dir / "none/c_700x600.raw") + "."}}) {
      BoxWatcher boxes;
      ExportToImageDialog dialog;
      dialog.m_image_filename = c.name;
      dialog.m_tile_status_set = set;
      dialog.export_image();
      QTRY_COMPARE_WITH_TIMEOUT(boxes.texts.size(), 1, 60000);
      QCOMPARE(boxes.texts.at(0), qs("Export aborted: " + c.reason + ".\nDeleting incomplete " + c.shown));
      // No partial file is left, under either the name asked for or the sized RAW name.
      QVERIFY(files_in(dir.path()).empty());
    }
    // A missing tile, further on.
    pano.write_tile(1, 1);
    ExportToTiffThread thread;
    QCOMPARE(run_to_end(thread, dir / "d.tif", set), qs("Error reading tile " + pano.tile_file(2, 2)));
    QVERIFY(files_in(dir.path()).empty());
  }
};

// QTEST_MAIN provides the QApplication that the dialogs and message boxes need.
QTEST_MAIN(ExportToImageTest)
#include "ExportToImage_qtest.moc"
