// The small modeless dialog that runs one export of the panorama to a TIFF or
// Photoshop RAW file: a label naming the file, a progress bar in percent and
// Cancel.
//
// Whoever starts the export sets the output path and the pass-2 tile set and
// calls export_image(); an export chosen before pass 2 keeps the dialog open,
// showing its first label, until then. The file's extension (".tif" or ".raw",
// which the file question gives it) chooses the format. At the end a box
// reports the file or the reason the export ended; the export's unfinished
// file is gone by then (the threads write under a temporary name), so an
// earlier file of the same name is never lost.
//
// Destroying the dialog stops its export silently: no box, nothing written.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>
#include <string>

class ExportToImageThread;
class TileStatusSet;
class Ui_ExportToImageDialog;

class ExportToImageDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ExportToImageDialog(QWidget* parent = nullptr);
  ~ExportToImageDialog() override;

  // Chooses the thread by the extension of m_image_filename (a RAW name gets
  // the image size, see ExportToRawThread::munge_filename) and starts it.
  // Requires a non-empty m_image_filename and m_tile_status_set. A name with
  // another extension is logged and the dialog closes.
  void export_image();

  // The thread of the export; null until export_image() has chosen one.
  ExportToImageThread* export_thread() const { return m_export_thread.get(); }

  // The name with the suffix (".tif") as its extension: an extension of the
  // file part is replaced, a missing one added.
  static std::string with_extension(std::string const& name, std::string const& suffix);

  // The box texts at the end of an export.
  static std::string finished_text(std::string const& filename, bool risky_size, bool raw);
  static std::string aborted_text(std::string const& filename, QString const& message);

 public slots:
  void export_finished();
  void export_aborted(QString message);

 private:
  void stop_thread();

  std::unique_ptr<Ui_ExportToImageDialog> m_ui;
  std::unique_ptr<ExportToImageThread> m_export_thread;

 public:
  std::string m_image_filename;                      // the output path
  std::shared_ptr<TileStatusSet> m_tile_status_set;  // the tiles to export
};
