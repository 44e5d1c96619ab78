// The stitcher window's File > Export entries: see ExportToImageDialog.h.
#include "uploader/StitcherWindow.h"

#include <vw/Core/Log.h>

#include "uploader/ExportToImageDialog.h"
#include "velmora-common/VelmoraStitcher.h"

void StitcherWindow::on_actionExportTIFF_triggered() { export_dialog(".tif", "TIFF"); }

void StitcherWindow::on_actionExportRAW_triggered() { export_dialog(".raw", "RAW"); }

void StitcherWindow::export_dialog(std::string const& suffix, std::string const& kind) {
  // A new export replaces the previous dialog, which stops its thread
  // silently when destroyed.
  m_export_dialog = std::make_shared<ExportToImageDialog>();
  m_export_dialog->show();

  vw::vw_out(vw::DebugMessage, "console") << "export_dialog: prompting for filename\n";
  QString const answer = stitcher_dialogs().save_file_name(
      m_export_dialog.get(), QString::fromStdString("Export Velmora to " + kind + "..."), getExportDir(),
      QString::fromStdString(kind + " Image (*" + suffix + ")"));
  vw::vw_out(vw::DebugMessage, "console") << "export_dialog: filename=\"" << answer.toStdString() << "\"\n";
  if (answer.isEmpty()) {
    m_export_dialog->done(0);
    return;
  }

  // The name is kept in UTF-8, like every other path of the program, so a
  // folder with accented letters is written where the user chose.
  m_export_dialog->m_image_filename = ExportToImageDialog::with_extension(answer.toStdString(), suffix);
  setExportDir(QString::fromStdString(m_export_dialog->m_image_filename));

  if (m_stitch_mode == SELECT_MODE || m_stitch_mode == STITCH_PASS1_MODE) {
    // Pass 2 starts it; the dialog stays open until then.
    m_export_requested = true;
    return;
  }
  m_export_dialog->m_tile_status_set = m_stitcher->m_tile_status_set;
  m_export_dialog->export_image();
}
