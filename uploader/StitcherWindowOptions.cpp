// The stitcher window's stitching options: see AdvancedDialog.h.
#include "uploader/StitcherWindow.h"

#include <vw/Core/Log.h>

#include "uploader/AdvancedDialog.h"
#include "uploader/ExportToImageDialog.h"
#include "velmora-common/VelmoraStitcher.h"

void StitcherWindow::on_optionsButton_clicked() {
  vw::vw_out(vw::DebugMessage, "console") << "Displaying options dialog\n";
  AdvancedDialog dialog;
  ImageLayout& layout = m_stitcher->m_image_layout;
  dialog.show_order(layout);
  if (dialog.exec() != QDialog::Accepted) return;
  // The switches are stored already.
  dialog.apply_order(layout);
  // Lays the grid out again with one undo step and retitles the grid-size box
  // after the order (the major size itself is unchanged).
  update_grid_ui(true);
}
