// Tests of picture intake into a grid over a layout, with small picture files
// and the boxes answered in place of a user: unreadable pictures and the box
// that lists them (also in batch mode), the path correction of a reopened
// project whose folder moved, the files a drop contributes, and the history
// step of each intake.
#include "uploader/PictureIntake.h"

#include <QDir>
#include <QImage>
#include <QTest>

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Global.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/SmallJpeg.h"
#include "uploader/ThumbnailGrid.h"
#include "uploader/WidgetStitcher.h"
#include "velmora-common/ImageLayout.h"

namespace {

// Writes a small readable JPEG through the test support helper; if the write fails, the running
// test is marked failed.
void write_picture(std::string const& path) { QVERIFY(velmora_test::write_small_jpeg(path)); }

// A file named like a picture that is none.
void write_garbage(std::string const& path) { std::ofstream(path) << "not a picture"; }

// Wraps each path in a new StitcherImage as given, without reading or checking the file, so tests
// can hand the correction dialog paths that do not exist.
PictureList pictures_at(std::vector<std::string> const& paths) {
  PictureList list;
  for (auto const& path : paths) list.push_back(std::make_shared<StitcherImage>(path));
  return list;
}

// Filenames of the layout's pictures in layout order, for comparing against an expected list of
// paths.
std::vector<std::string> names(ImageLayout const& layout) {
  std::vector<std::string> out;
  for (auto const& p : layout.m_images) out.push_back(p->m_filename.string());
  return out;
}

// Standard output of the process, sent to a file while it lives.
class StdoutCapture {
public:
  // Flushes stdio first so earlier output stays on the real stdout, keeps a duplicate of
  // descriptor 1, then points descriptor 1 at the file; closing the FILE afterwards is fine
  // because descriptor 1 holds its own reference to the open file.
  StdoutCapture(std::string path) : m_path(std::move(path)) {
    std::fflush(stdout);
    m_saved = dup(1);
    std::FILE* file = std::fopen(m_path.c_str(), "w");
    dup2(fileno(file), 1);
    std::fclose(file);
  }
  // Flushes before reading so output still buffered by stdio is in the file.
  std::string text() {
    std::fflush(stdout);
    std::ifstream in(m_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Flushes pending output into the file before descriptor 1 is put back, so nothing captured
  // reaches the terminal.
  ~StdoutCapture() {
    std::fflush(stdout);
    dup2(m_saved, 1);
    close(m_saved);
  }

private:
  std::string m_path;
  int m_saved;
};

// A grid with its intake, whose boxes and dialogs are answered from queues.
struct Bench {
  // Members are built in declaration order, so the layout exists before the grid built on it, and
  // the grid before the intake. The dialog lambdas capture this and touch the queues only when
  // called later. The folder callback's "/open/folder" is what the browse test expects as the file
  // dialog's starting folder.
  Bench() : grid(layout), intake(grid, dialogs(), [] { return QString("/open/folder"); }) {
    grid.relayout(true);
  }
  IntakeDialogs dialogs() {
    IntakeDialogs d;
    // Records every box and answers with the front of answers; an empty queue answers 0, the first
    // button. With answers {0, 1} the first box gets 0 and the second gets 1.
    d.warning = [this](QString const& title, QString const& text, QStringList const& buttons) {
      boxes.push_back({title, text, buttons});
      int const answer = answers.empty() ? 0 : answers.front();
      if (!answers.empty()) answers.pop_front();
      return answer;
    };
    // Records every browse and answers with the front of files; an empty queue answers an empty
    // path, which the empty_choice case relies on.
    d.open_file = [this](QString const& caption, QString const& folder, QString const& filter) {
      browses.push_back({caption, folder, filter});
      QString const answer = files.empty() ? QString() : files.front();
      if (!files.empty()) files.pop_front();
      return answer;
    };
    return d;
  }
  struct Box {
    QString title, text;
    QStringList buttons;
  };
  ImageLayout layout;
  ThumbnailGrid grid;
  PictureIntake intake;
  std::vector<Box> boxes;
  // Each entry holds caption, folder and filter in that order, read by index in the tests.
  std::vector<QStringList> browses;
  std::deque<int> answers;
  std::deque<QString> files;
};

}  // namespace

class PictureIntakeTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { global::max_num_threads = 3; }

  // Resets the shared globals before each test, since the batch-mode test sets batch_mode and the
  // exception flags.
  void init() {
    global::batch_mode = false;
    global::exception.reset();
    global::threw_exception = false;
  }

  // Five pictures are written and the second is overwritten with text; the other four are expected
  // in list order with thumbnails read, plus a printed "<path> failed" line, one Ok box naming the
  // one failure of five, and no browse.
  void unreadable_picture_is_left_out_and_listed() {
    velmora_test::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 1; i <= 5; ++i) paths.push_back(dir / ("IMG_000" + std::to_string(i) + ".jpg"));
    for (auto const& p : paths) write_picture(p);
    write_garbage(paths[1]);

    Bench b;
    // Capture starts after the bench is built and before the intake, so the failure line printed
    // while reading lands in the file.
    StdoutCapture out(dir / "stdout.txt");
    QStringList list;
    for (auto const& p : paths) list << QString::fromStdString(p);
    b.intake.add_images_with_dialog(list);

    QCOMPARE(names(b.layout), (std::vector<std::string>{paths[0], paths[2], paths[3], paths[4]}));
    for (auto const& p : b.layout.m_images) QVERIFY(p->thumbnail().cols() > 0);
    QVERIFY(std::dynamic_pointer_cast<WidgetStitcherImage>(b.layout.m_images[0]));
    QVERIFY(QString::fromStdString(out.text()).contains(QString::fromStdString(paths[1] + " failed\n")));
    QCOMPARE(int(b.boxes.size()), 1);
    QCOMPARE(b.boxes[0].title, QString("Can't open image(s)"));
    // The text gives the failure count, the total, then each failed path followed by "<br>\n".
    QCOMPARE(b.boxes[0].text, QString::fromStdString("Can't find 1 of the 5 input images:<br>" + paths[1] + "<br>\n"));
    QCOMPARE(b.boxes[0].buttons, QStringList{"Ok"});
    QVERIFY(b.browses.empty());
    QCOMPARE(b.grid.history_size(), 2);
  }

  // No file is written, so all five fail; the box lists the first three, then "...", then the
  // last, with the brackets of "<b>bold.jpg" escaped. With exactly three failures all three are
  // listed and no ellipsis appears.
  void five_failures_list_first_three_and_last_escaped() {
    velmora_test::TempDir dir;
    std::vector<std::string> paths = {dir / "a.jpg", dir / "<b>bold.jpg", dir / "c.jpg", dir / "d.jpg",
                                      dir / "e.jpg"};
    Bench b;
    // With false the box uses the "Can't find" wording; the later tests pass true and get "Error
    // opening".
    b.intake.add_images_with_correction_dialog(pictures_at(paths), false);
    QCOMPARE(b.layout.num_images(), 0);
    QCOMPARE(int(b.boxes.size()), 1);
    QString const d = QString::fromStdString(dir.path());
    QCOMPARE(b.boxes[0].text, "Can't find 5 of the 5 input images:<br>" + d + "/a.jpg<br>\n" + d +
                                  "/&lt;b&gt;bold.jpg<br>\n" + d + "/c.jpg<br>\n...<br>\n" + d + "/e.jpg<br>\n");

    Bench three;
    three.intake.add_images_with_correction_dialog(pictures_at({paths[0], paths[2], paths[3]}), false);
    QCOMPARE(three.boxes[0].text, "Can't find 3 of the 3 input images:<br>" + d + "/a.jpg<br>\n" + d +
                                      "/c.jpg<br>\n" + d + "/d.jpg<br>\n");
  }

  void batch_mode_logs_the_box_and_stores_the_error() {
    global::batch_mode = true;
    velmora_test::TempDir dir;
    Bench b;
    LogCapture log;
    // In batch mode no box or browse is shown; the title and message go to the log under a
    // batch-mode banner and the error is stored globally.
    b.intake.add_images_with_correction_dialog(pictures_at({dir / "gone.jpg"}), true);
    QVERIFY(b.boxes.empty());
    QVERIFY(b.browses.empty());
    QVERIFY(global::threw_exception);
    QVERIFY(global::exception);
    std::string const text = log.text();
    QVERIFY(text.find("**** BATCH-MODE DIALOG ****") != std::string::npos);
    QVERIFY(text.find("Title: Can't open image(s)") != std::string::npos);
    QVERIFY(text.find("Message: Error opening 1 of the 1 input images:<br>" + (dir / "gone.jpg")) != std::string::npos);
    global::batch_mode = false;
  }

  // A and C exist where listed, B only under new_folder, and D nowhere. The first box is answered
  // Browse and the picked file is new_folder/B.jpg; that pair maps the old folder to the new one,
  // which is applied to D too. D is still missing, so a second box names it at its new path and is
  // answered Cancel.
  void moved_project_folder_is_found_again() {
    velmora_test::TempDir dir;
    std::string const old_folder = dir / "Volumes/Old/pics";
    std::string const new_folder = dir / "Users/u/pics";
    write_picture(dir / "here/A.jpg");
    write_picture(dir / "here/C.jpg");
    write_picture(new_folder + "/B.jpg");  // D was lost on the way
    Bench b;
    b.answers = {0, 1};  // Browse, then Cancel
    b.files = {QString::fromStdString(new_folder + "/B.jpg")};
    bool const corrected = b.intake.add_images_with_correction_dialog(
        pictures_at({dir / "here/A.jpg", old_folder + "/B.jpg", dir / "here/C.jpg", old_folder + "/D.jpg"}), true);

    // Expected true although the second box was cancelled, since the correction of B was applied.
    QVERIFY(corrected);
    QCOMPARE(names(b.layout), (std::vector<std::string>{dir / "here/A.jpg", new_folder + "/B.jpg", dir / "here/C.jpg"}));
    QCOMPARE(int(b.boxes.size()), 2);
    QCOMPARE(b.boxes[0].buttons, (QStringList{"Browse to find missing input images", "Cancel"}));
    QCOMPARE(b.boxes[0].text, QString::fromStdString("Error opening 2 of the 4 input images:<br>" + old_folder +
                                                     "/B.jpg<br>\n" + old_folder +
                                                     "/D.jpg<br>\nPerhaps they were moved or deleted."));
    // The second box counts against the two missing pictures, not all four, and names D at its
    // corrected path.
    QCOMPARE(b.boxes[1].text,
             QString::fromStdString(
                 "Error opening 1 of the 2 missing input images:<br>" + new_folder +
                 "/D.jpg<br>\nPerhaps they were moved or deleted.<br><br>Alternatively, cancel, quit Stitch, edit the "
                 "&lt;filename&gt; lines in the .velmora file using a text editor, and restart Stitch."));
    // Cancel on the second box ends the correction without another file dialog.
    QCOMPARE(int(b.browses.size()), 1);
    QCOMPARE(b.browses[0][0], QString::fromStdString("Browse to find first missing image, formerly at " + old_folder +
                                                     "/B.jpg"));
    QCOMPARE(b.browses[0][1], QString("/open/folder"));
    QCOMPARE(b.browses[0][2], QString("Images (*.jpg *.jpeg *.tif *.tiff *.png)"));
  }

  // Cancel on the first box returns false without browsing; Browse followed by an empty file
  // choice also returns false, after one browse and without a second box.
  void cancelled_correction_and_nothing_found() {
    velmora_test::TempDir dir;
    Bench cancel;
    cancel.answers = {1};
    QVERIFY(!cancel.intake.add_images_with_correction_dialog(pictures_at({dir / "x/B.jpg"}), true));
    QVERIFY(cancel.browses.empty());

    Bench empty_choice;
    empty_choice.answers = {0};
    QVERIFY(!empty_choice.intake.add_images_with_correction_dialog(pictures_at({dir / "x/B.jpg"}), true));
    QCOMPARE(int(empty_choice.browses.size()), 1);
    QCOMPARE(int(empty_choice.boxes.size()), 1);
  }

  // Each case gives a missing stored path, where it was found, another picture's path, and the
  // path that picture should get. In the first case the shared tail pics/IMG_0001.JPG stays and
  // /Volumes/Old becomes /Users/u, so /Volumes/Old/other/y.jpg turns into /Users/u/other/y.jpg.
  // The prefix must match whole folder names and case, so /Volumes/Older and /card are left alone.
  void correct_paths_table() {
    struct Case {
      const char* bad;
      const char* good;
      const char* picture;
      const char* expected;
    };
    Case const cases[] = {
        {"/Volumes/Old/pics/IMG_0001.JPG", "/Users/u/pics/IMG_0001.JPG", "/Volumes/Old/pics/IMG_0002.JPG",
         "/Users/u/pics/IMG_0002.JPG"},
        // Whole folder names: Older is not Old.
        {"/Volumes/Old/pics/IMG_0001.JPG", "/Users/u/pics/IMG_0001.JPG", "/Volumes/Older/x.jpg",
         "/Volumes/Older/x.jpg"},
        {"/Volumes/Old/pics/IMG_0001.JPG", "/Users/u/pics/IMG_0001.JPG", "/Volumes/Old/other/y.jpg",
         "/Users/u/other/y.jpg"},
        {"/Volumes/Old/pics/IMG_0001.JPG", "/Users/u/pics/IMG_0001.JPG", "/elsewhere/z.jpg", "/elsewhere/z.jpg"},
        // A common tail that starts inside a folder name stops at that folder.
        {"/x/old_pics/IMG1.JPG", "/y/new_pics/IMG1.JPG", "/x/old_pics/IMG2.JPG", "/y/new_pics/IMG2.JPG"},
        {"/x/old_pics/IMG1.JPG", "/y/new_pics/IMG1.JPG", "/x/other_pics/IMG2.JPG", "/x/other_pics/IMG2.JPG"},
        // A renamed file: only that file moves.
        {"/a/one.jpg", "/b/two.jpg", "/a/one.jpg", "/b/two.jpg"},
        {"/a/one.jpg", "/b/two.jpg", "/a/three.jpg", "/a/three.jpg"},
        // Deeper or shallower new homes.
        {"/a/b/x.jpg", "/b/x.jpg", "/a/b/y.jpg", "/b/y.jpg"},
        {"/m/x.jpg", "/n/deep/er/m/x.jpg", "/m/y.jpg", "/n/deep/er/m/y.jpg"},
        // Case counts.
        {"/Card/DCIM/1.jpg", "/new/DCIM/1.jpg", "/card/DCIM/2.jpg", "/card/DCIM/2.jpg"},
    };
    // Each result must be a new object with the expected path and the original's size, and the
    // original's path must be unchanged.
    for (Case const& c : cases) {
      PictureList corrected;
      auto picture = std::make_shared<StitcherImage>(c.picture);
      picture->m_size = vw::Vector2i(640, 480);
      correct_paths(c.bad, c.good, {picture}, corrected);
      QCOMPARE(int(corrected.size()), 1);
      QVERIFY(corrected[0] != picture);
      QCOMPARE(QString::fromStdString(corrected[0]->m_filename.string()), QString(c.expected));
      QCOMPARE(corrected[0]->m_size.x(), 640);
      QCOMPARE(QString::fromStdString(picture->m_filename.string()), QString(c.picture));
    }
  }

  // A dropped folder gives only its top-level .jpg and .tif files, an upper-case extension
  // included; the .png, the .txt and the sub folder's file are left out, while a single dropped
  // .png is taken.
  void dropped_folder_gives_jpeg_and_tiff_files() {
    velmora_test::TempDir dir;
    for (const char* name : {"a.JPG", "b.png", "c.tif", "sub/d.jpg", "e.txt"}) {
      std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
      std::ofstream(dir / name) << "x";
    }
    QString const d = QString::fromStdString(dir.path());
    QCOMPARE(dropped_picture_paths({QUrl::fromLocalFile(d)}), (QStringList{d + "/a.JPG", d + "/c.tif"}));
    QCOMPARE(dropped_picture_paths({QUrl::fromLocalFile(d + "/b.png")}), QStringList{d + "/b.png"});
    // Files are taken as they are, and everything comes back in shooting order.
    QCOMPARE(dropped_picture_paths({QUrl::fromLocalFile(d + "/e.txt"), QUrl::fromLocalFile(d + "/IMG_10.jpg"),
                                    QUrl::fromLocalFile(d + "/IMG_9.jpg")}),
             (QStringList{d + "/e.txt", d + "/IMG_9.jpg", d + "/IMG_10.jpg"}));
  }

  // An empty list leaves the history at 2 and shows no box.
  void each_intake_is_one_history_step() {
    velmora_test::TempDir dir;
    Bench b;
    b.intake.add_images_with_dialog({});  // a cancelled add dialog
    QCOMPARE(b.grid.history_size(), 2);
    QVERIFY(b.boxes.empty());

    // Enough pictures to draw the grid while reading; the order stays the list order.
    QStringList list;
    // Only the first two are written; the rest are copies of IMG_1001.jpg, which the loop's first
    // pass wrote.
    for (int i = 1; i <= 120; ++i) {
      std::string const path = dir / ("IMG_" + std::to_string(1000 + i) + ".jpg");
      if (i <= 2) write_picture(path);
      else std::filesystem::copy_file(dir / "IMG_1001.jpg", path);
      list << QString::fromStdString(path);
    }
    // The order must match the list, the history grows by exactly one step, and one undo empties
    // the layout, so all 120 pictures form one step.
    b.intake.add_images_with_dialog(list);
    QCOMPARE(b.layout.num_images(), 120);
    for (int i = 0; i < 120; ++i) QCOMPARE(QString::fromStdString(b.layout.m_images[i]->m_filename.string()), list[i]);
    QCOMPARE(b.grid.history_size(), 3);
    QCOMPARE(b.grid.columnCount(), 24);
    QVERIFY(b.grid.history_undo());
    QCOMPARE(b.layout.num_images(), 0);
  }
};

QTEST_MAIN(PictureIntakeTest)
#include "PictureIntake_qtest.moc"
