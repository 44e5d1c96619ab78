// Tests of the screenshot dialog: the suggested name, the file type chosen
// from the name's ending, the folder remembered between dialogs, discard and
// cancel, the rescaled picture and the report of a file that cannot be
// written. The save question is answered by a stand-in chooser.
#include "uploader/ScreenshotDialog.h"
#include "uploader/SpaceNavigator.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

// A 120x80 picture whose pixels vary with x and y, so a saved file has real content; the red
// values run 0..238 (2*119) and the green 0..237 (3*79), all within a byte.
QImage captured_image() {
  QImage image(120, 80, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(2 * x, 3 * y, 90));
  return image;
}

// Answers the save question with a fixed name and records what was offered.
struct Chooser {
  // What the chooser returns; an empty answer is the cancel case.
  QString answer;
  // The start path the dialog offered, which holds the suggested folder and file name.
  QString offered;
  // Lets tests tell Discard, which asks nothing, from a cancelled save, which asks once.
  int calls = 0;

  // The lambda captures this, so the Chooser must outlive the dialog's use of it; each test keeps
  // both in the same scope.
  ScreenshotDialog::FileChooser function() {
    return [this](QWidget*, const QString&, const QString& start, const QString&) {
      ++calls;
      offered = start;
      return answer;
    };
  }
};

// Reads the format from the file's bytes, not from its ending, so an x.tif written as JPEG reports
// jpeg.
QByteArray format_of(const QString& path) {
  QImageReader reader(path);
  reader.setDecideFormatFromContent(true);
  return reader.format();
}

// Returns null if no button has that object name; the tests depend on the form's object names.
QPushButton* button(ScreenshotDialog& dialog, const char* name) {
  return dialog.findChild<QPushButton*>(name);
}

}  // namespace

class ScreenshotDialogTest : public QObject {
  Q_OBJECT

private slots:
  void form_has_its_elements() {
    QString folder;
    // The dialog gets the address of folder, which it reads for the suggestion and updates after a
    // save.
    ScreenshotDialog dialog(captured_image(), &folder);
    QCOMPARE(dialog.objectName(), QString("ScreenshotDialog"));
    QCOMPARE(dialog.windowTitle(), QString("Save Screenshot"));
    QVERIFY(button(dialog, "saveButton"));
    QCOMPARE(button(dialog, "saveButton")->text(), QString("Save Screenshot"));
    QVERIFY(button(dialog, "saveButton")->isDefault());
    QCOMPARE(button(dialog, "discardButton")->text(), QString("Discard Screenshot"));
    QLabel* label = dialog.findChild<QLabel*>("screenshotLabel");
    QVERIFY(label);
    QCOMPARE(label->minimumSize(), QSize(240, 160));
  }

  void empty_folder_suggests_the_working_directory() {
    QString folder;
    ScreenshotDialog dialog(captured_image(), &folder);
    Chooser chooser;  // cancels
    dialog.setFileChooser(chooser.function());
    button(dialog, "saveButton")->click();
    QCOMPARE(chooser.calls, 1);
    // An empty remembered folder falls back to the current directory, with untitled.jpg as the
    // suggested name.
    QCOMPARE(chooser.offered, QDir::currentPath() + "/untitled.jpg");
    // Cancelling leaves the remembered folder unchanged.
    QVERIFY(folder.isEmpty());
  }

  void file_type_follows_the_name_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<bool>("enlarged");
    QTest::newRow("png") << "x.png" << QByteArray("png") << false;
    QTest::newRow("jpg") << "x.jpg" << QByteArray("jpeg") << false;
    // Any ending other than .png, including none, gives a JPEG file.
    QTest::newRow("other ending") << "x.tif" << QByteArray("jpeg") << false;
    QTest::newRow("no dot") << "x" << QByteArray("jpeg") << false;
    QTest::newRow("png, enlarged") << "x.png" << QByteArray("png") << true;
    QTest::newRow("jpg, enlarged") << "x.jpg" << QByteArray("jpeg") << true;
  }

  void file_type_follows_the_name() {
    QFETCH(QString, name);
    QFETCH(QByteArray, format);
    QFETCH(bool, enlarged);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString folder;
    const QImage image = captured_image();
    ScreenshotDialog dialog(image, &folder);
    // The enlarged rows show the dialog so the label gets a real size, then resize it well past
    // the 120x80 picture.
    if (enlarged) {
      dialog.show();
      QVERIFY(QTest::qWaitForWindowExposed(&dialog));
      dialog.resize(900, 700);
      QLabel* label = dialog.findChild<QLabel*>("screenshotLabel");
      // QTRY_VERIFY keeps polling, since the larger pixmap appears only after the event loop
      // handles the resize.
      QTRY_VERIFY(label->pixmap().width() > image.width());
      // Fits the label with the picture's proportions.
      const QSize shown = label->pixmap().size();
      // E.g. a 600x300 label would give 450x300: the 3:2 picture scaled until its height fits.
      QCOMPARE(shown, image.size().scaled(label->size(), Qt::KeepAspectRatio));
    }
    Chooser chooser;
    chooser.answer = dir.filePath(name);
    dialog.setFileChooser(chooser.function());
    button(dialog, "saveButton")->click();

    // Saving accepts the dialog whether or not the picture was shown enlarged.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(QFile::exists(chooser.answer));
    QCOMPARE(format_of(chooser.answer), format);
    QImageReader reader(chooser.answer);
    reader.setDecideFormatFromContent(true);
    // The file holds the captured picture at its own size, not the scaled copy shown in the label.
    QCOMPARE(reader.read().size(), image.size());
    // The remembered folder becomes the folder of the saved file.
    QCOMPARE(folder, dir.path());
    // Only the one file: nothing left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
  }

  void next_dialog_suggests_the_folder_saved_into() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString folder;
    {
      // This dialog is destroyed before the second is made; only the shared folder string carries
      // state between them.
      ScreenshotDialog first(captured_image(), &folder);
      Chooser chooser;
      chooser.answer = dir.filePath("first.png");
      first.setFileChooser(chooser.function());
      button(first, "saveButton")->click();
    }
    ScreenshotDialog second(captured_image(), &folder);
    Chooser chooser;
    second.setFileChooser(chooser.function());
    button(second, "saveButton")->click();
    // Only the folder carries over; the name is again untitled.jpg, not first.png.
    QCOMPARE(chooser.offered, dir.path() + "/untitled.jpg");
  }

  void discard_and_cancel_write_nothing() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Starting with a folder set lets the final check show that neither Discard nor a cancelled
    // save changes it.
    QString folder = dir.path();
    {
      ScreenshotDialog dialog(captured_image(), &folder);
      Chooser chooser;
      chooser.answer = dir.filePath("never.jpg");
      dialog.setFileChooser(chooser.function());
      button(dialog, "discardButton")->click();
      QCOMPARE(dialog.result(), int(QDialog::Rejected));
      QCOMPARE(chooser.calls, 0);
    }
    {
      ScreenshotDialog dialog(captured_image(), &folder);
      Chooser chooser;  // cancels
      dialog.setFileChooser(chooser.function());
      button(dialog, "saveButton")->click();
      QCOMPARE(chooser.calls, 1);
      // A cancelled save still accepts the dialog, unlike Discard, which rejects it.
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
    QVERIFY(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QCOMPARE(folder, dir.path());
  }

  void unwritable_name_is_reported_data() {
    QTest::addColumn<QString>("relative");
    QTest::newRow("missing folder") << "missing/shot.jpg";
    // A path below a regular file cannot be written, just as with a missing folder.
    QTest::newRow("below a regular file") << "plain.txt/shot.png";
  }

  void unwritable_name_is_reported() {
    QFETCH(QString, relative);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile plain(dir.filePath("plain.txt"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();

    QString folder;
    ScreenshotDialog dialog(captured_image(), &folder);
    Chooser chooser;
    chooser.answer = dir.filePath(relative);
    dialog.setFileChooser(chooser.function());

    // The box is modal: read and close it from inside its own loop.
    QString reported;
    // Polls every 10 ms while the click runs the box's own loop, since click() does not return
    // until the box is closed.
    QTimer watcher;
    watcher.setInterval(10);
    connect(&watcher, &QTimer::timeout, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->isVisible()) {
          reported = box->text();
          // Accepting the box ends its loop so click() can return.
          box->accept();
        }
      }
    });
    watcher.start();
    button(dialog, "saveButton")->click();
    watcher.stop();

    QVERIFY2(reported.contains(chooser.answer), qPrintable(reported));
    // A failed write still accepts the dialog and leaves no file behind.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!QFile::exists(chooser.answer));
  }

  // Only checks that these two calls return without error.
  void space_navigator_does_nothing() {
    SpaceNavigator navigator;
    navigator.initializeNavigator(3);
    navigator.terminateNavigator();
  }
};

QTEST_MAIN(ScreenshotDialogTest)
#include "ScreenshotDialog_qtest.moc"
