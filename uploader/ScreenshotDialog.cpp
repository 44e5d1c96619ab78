/*
 * Shows a captured image in a dialog, scaled to fit its label, and writes it to a file the user
 * names. The constructor keeps the image twice: a pixmap that resizeEvent scales for display, and
 * the QImage that saveScreenshot encodes at full size. Saving asks the replaceable file chooser
 * for a name, records the chosen folder in the caller's string and writes through QSaveFile. Any
 * failure is reported in a plain-text message box.
 */
#include "uploader/ScreenshotDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QResizeEvent>
#include <QSaveFile>

#include "ui_ScreenshotDialog.h"

namespace {

// The default chooser; setFileChooser can replace it.
QString platform_save_dialog(QWidget* parent, const QString& caption, const QString& start,
                             const QString& filter) {
  return QFileDialog::getSaveFileName(parent, caption, start, filter);
}

// "png" or "jpg" after the name's last dot; any other ending, or none, is a
// JPEG under the name as chosen.
const char* file_type_of(const QString& name, const char* fallback) {
  const qsizetype dot = name.lastIndexOf('.');
  if (dot >= 0) {
    const QString extension = name.mid(dot + 1);
    // The comparison is case-sensitive: "shot.PNG" gets the fallback and is written as JPEG.
    if (extension == "png") return "png";
    if (extension == "jpg") return "jpg";
  }
  return fallback;
}

}  // namespace

ScreenshotDialog::ScreenshotDialog(const QImage& image, QString* folder, QWidget* parent)
    : QDialog(parent),
      ui(std::make_unique<Ui_ScreenshotDialog>()),
      _capturedPixmap(QPixmap::fromImage(image)),
      _image(image),
      _folder(folder),
      _chooseFile(platform_save_dialog) {
  ui->setupUi(this);
  ui->screenshotLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  ui->screenshotLabel->setAlignment(Qt::AlignCenter);
  ui->screenshotLabel->setMinimumSize(240, 160);
}

ScreenshotDialog::~ScreenshotDialog() = default;

void ScreenshotDialog::updateScreenshotLabel() {
  ui->screenshotLabel->setPixmap(_capturedPixmap.scaled(ui->screenshotLabel->size(),
                                                        Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void ScreenshotDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // A 4000 x 2000 image in a 600 x 400 label fits at 600 x 300; the shown pixmap is rescaled only
  // when that size changes.
  const QSize scaled = _capturedPixmap.size().scaled(ui->screenshotLabel->size(), Qt::KeepAspectRatio);
  const QPixmap shown = ui->screenshotLabel->pixmap();
  if (shown.isNull() || shown.size() != scaled) updateScreenshotLabel();
}

void ScreenshotDialog::on_saveButton_clicked() {
  saveScreenshot();
  accept();
}

void ScreenshotDialog::saveScreenshot() {
  const char* const format = "jpg";
  // A missing or empty remembered folder starts the dialog in the working folder.
  const QString start_folder = (_folder && !_folder->isEmpty()) ? *_folder : QDir::currentPath();
  const QString initial_path = start_folder + tr("/untitled.") + format;

  const QString name = _chooseFile(this, tr("Save As"), initial_path,
                                   tr("Images (*.jpg *.png);;All Files (*)"));
  if (name.isEmpty()) return;

  if (_folder) {
    // Updated before writing, so even a failed write moves the next start folder; a name without
    // "/" is kept whole.
    const qsizetype slash = name.lastIndexOf('/');
    *_folder = slash >= 0 ? name.left(slash) : name;
  }

  // Written beside the target and renamed over it, so a failed write leaves
  // any earlier file as it was.
  QSaveFile file(name);
  QString error;
  if (!file.open(QIODevice::WriteOnly)) {
    error = file.errorString();
  } else if (!_image.save(&file, file_type_of(name, format))) {
    error = tr("the image could not be encoded");
    // Drops the partial temporary file and leaves the target untouched.
    file.cancelWriting();
  } else if (!file.commit()) {
    error = file.errorString();
  }
  if (error.isEmpty()) return;

  QMessageBox box(QMessageBox::Warning, tr("Save As"),
                  tr("The screenshot could not be saved as \"%1\": %2").arg(name, error),
                  QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);  // a file name is never markup
  box.exec();
}
