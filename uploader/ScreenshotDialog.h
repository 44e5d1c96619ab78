// Shows a captured image scaled to fit the dialog and offers to save it as a
// JPEG or PNG file. The caller owns the folder text, so the next dialog
// suggests the folder saved into last.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QString>

#include <functional>
#include <memory>

class Ui_ScreenshotDialog;

class ScreenshotDialog : public QDialog {
  Q_OBJECT

public:
  // Asks for the name to save under: (parent, caption, initial path, filter)
  // -> the chosen name, empty when cancelled.
  using FileChooser = std::function<QString(QWidget*, const QString&, const QString&, const QString&)>;

  ScreenshotDialog(const QImage& image, QString* folder, QWidget* parent = nullptr);
  ~ScreenshotDialog() override;

  // Replaces the platform's save-file dialog (tests answer it).
  void setFileChooser(FileChooser chooser) { _chooseFile = std::move(chooser); }

  void updateScreenshotLabel();
  // Asks for a name and writes the image there; a failed write is reported
  // in a message box naming the file.
  void saveScreenshot();

protected slots:
  // Saves, then closes as accepted whether or not a file was written.
  void on_saveButton_clicked();

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  std::unique_ptr<Ui_ScreenshotDialog> ui;
  QPixmap _capturedPixmap;
  QImage _image;
  QString* _folder;
  FileChooser _chooseFile;
};
