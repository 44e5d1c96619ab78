// File > Save Projected Images: the selected grid cells' pictures, each
// projected alone at full resolution into the panorama's projection, written
// as TIFF files into a folder the user chooses. The engine does the work
// (VelmoraStitcher::save_projected_images) on the GUI thread; a window-modal
// progress dialog shows its messages and steps and turns Cancel into the
// engine's abort, honoured between pictures.
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSettings>

#include <exception>
#include <string>
#include <vector>

#include <vw/Core/Log.h>

#include "common/Global.h"
#include "uploader/BatchDialog.h"
#include "uploader/Settings.h"
#include "uploader/StitcherWindow.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

// The engine's export callback over the progress dialog: messages become its
// label, progress steps its value, and its Cancel the abort flag. Setting
// the value of the shown modal dialog processes events, which is how Cancel
// is seen while the GUI thread exports.
class ProgressDialogCallback : public VelmoraStitcher::ExportCallback {
 public:
  explicit ProgressDialogCallback(QProgressDialog& dialog) : m_dialog(dialog) {
    m_cancel = QObject::connect(&dialog, &QProgressDialog::canceled, [this] { m_abort = true; });
  }
  ~ProgressDialogCallback() override { QObject::disconnect(m_cancel); }
  ProgressDialogCallback(ProgressDialogCallback const&) = delete;
  ProgressDialogCallback& operator=(ProgressDialogCallback const&) = delete;

  void send_message(std::string const& text) const override {
    static const std::string writing = "Writing ";
    if (text.compare(0, writing.size(), writing) == 0) m_file = text.substr(writing.size());
    m_dialog.setLabelText(QString::fromStdString(text));
  }
  void send_progress_value(int value) const override { m_dialog.setValue(value); }
  bool abort_requested() const override { return m_abort || m_dialog.wasCanceled(); }

  // The file being written, empty before the first.
  std::string const& current_file() const { return m_file; }

 private:
  QProgressDialog& m_dialog;
  QMetaObject::Connection m_cancel;
  bool m_abort = false;
  mutable std::string m_file;
};

void error_message(QWidget* parent, std::string const& text) {
  log_dialog_helper("Error", text, __FILE__, "on_actionSave_Projected_Images_triggered", __LINE__);
  if (!global::threw_exception) QMessageBox::critical(parent, "Error", QString::fromStdString(text), QMessageBox::Ok);
}

}  // namespace

std::function<QString(QWidget*, QString const&, QString const&)>& stitcher_folder_chooser() {
  static std::function<QString(QWidget*, QString const&, QString const&)> chooser =
      [](QWidget* parent, QString const& caption, QString const& folder) {
        // Not a sheet of the window: a plain application-modal dialog.
        return QFileDialog::getExistingDirectory(parent, caption, folder, QFileDialog::ShowDirsOnly);
      };
  return chooser;
}

void StitcherWindow::on_actionSave_Projected_Images_triggered() {
  ImageLayout const& layout = m_stitcher->m_image_layout;

  // Before pass 2 the pictures must at least carry the cameras of an
  // alignment (a stitch, or a project read back from its file).
  if (m_stitch_mode == SELECT_MODE || m_stitch_mode == STITCH_PASS1_MODE) {
    const auto first = layout.num_images() > 0 ? layout.image(0) : nullptr;
    const int pixel_width = first ? first->m_camera_model.pixel_size.x() : 0;
    vw::vw_out(vw::MessageLevel(30), "console")
        << "got_metadata size.x=" << (first ? first->m_size.x() : 0) << " size_in_pixels="
        << (first ? first->m_camera_model.pixel_size : vw::Vector2i()) << "\n";
    if (!first || pixel_width < 1) {
      information_message(this, "Please stitch first",
                          "You must stitch (or open a .velmora file from a past stitch) before doing 'Save "
                          "Projected Images'.");
      return;
    }
  }

  const QModelIndexList cells =
      ui.imageTableView->selectionModel() ? ui.imageTableView->selectionModel()->selectedIndexes() : QModelIndexList();
  if (cells.isEmpty()) {
    // Linux has no Command key: Ctrl adds cells to the selection.
    information_message(this, "Please select images first",
                        "Please go to Select Images tab, and select images for which to save projections.  You can "
                        "select multiple images by holding down the Ctrl key while clicking.");
    return;
  }

  std::vector<VelmoraStitcher::ImagePtr> pictures;
  for (QModelIndex const& cell : cells)
    if (auto picture = layout.grid_image(cell.column(), cell.row())) pictures.push_back(picture);

  const QString folder =
      stitcher_folder_chooser()(this, "Folder in which to save projected images", getSaveDir());
  if (folder.isEmpty()) return;

  const int steps = 2 * int(pictures.size());
  QProgressDialog dialog("Save projected images", "Cancel", 0, steps, this);
  dialog.setWindowModality(Qt::WindowModal);
  dialog.setMinimumDuration(0);
  ProgressDialogCallback callback(dialog);
  dialog.setValue(0);

  m_stitcher->m_global_subsample = g_settings->value("halfSize", false).toBool() ? 2 : 1;
  const bool mercator = g_settings->value("mercatorProjection", false).toBool();

  // The engine refuses pictures and grids it cannot project before writing
  // anything; a failure while writing keeps the files written before it.
  std::string failure;
  try {
    m_stitcher->save_projected_images(pictures, folder.toStdString(), mercator, callback);
  } catch (std::exception const& e) {
    // The box names the file in work unless the error already does.
    failure = e.what();
    std::string const& file = callback.current_file();
    if (!file.empty() && failure.find(file) == std::string::npos)
      failure = "Unable to save the projected image " + file + ": " + failure;
  }
  dialog.reset();
  if (!failure.empty()) error_message(this, failure);
}
