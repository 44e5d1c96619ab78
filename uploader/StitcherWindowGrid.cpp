// The stitcher window's Select Images tab: the picture grid model, its
// controls, picture intake and the remembered dialog folders. The work is
// PictureGridPanel's; the window's slots hand it over.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QTableView>

#include "uploader/FolderSettings.h"
#include "uploader/PictureGridPanel.h"
#include "uploader/StitcherWindow.h"
#include "uploader/ThumbnailGrid.h"
#include "velmora-common/VelmoraStitcher.h"

// Both table views share one grid model, so the Select and Stitch tabs show the same cells. The
// panel gets the Select-tab widgets, a check that allows edits only in select mode, and a way to
// report through the window's information box.
void StitcherWindow::make_grid() {
  m_grid = std::make_shared<ThumbnailGrid>(m_stitcher->m_image_layout, this, 10);
  ui.imageTableView->setModel(m_grid.get());
  ui.stitchTableView->setModel(m_grid.get());
  m_grid_panel = std::make_shared<PictureGridPanel>(
      this, *m_grid,
      PictureGridWidgets{ui.majorSizeBox, ui.majorSizeSpinBox, ui.undoImagesButton, ui.redoImagesButton,
                         ui.imageTableView},
      IntakeDialogs::forwarding(), [this] { return m_stitch_mode == SELECT_MODE; },
      [this](std::string const& title, std::string const& text) { information_message(this, title, text); });
  // Every grid change clears the selection and refreshes the undo and redo buttons through the
  // panel.
  connect(m_grid.get(), &ThumbnailGrid::grid_changed, this,
          &StitcherWindow::clear_grid_selection_and_update_undo_redo_buttons);
}

// --- Grid controls --------------------------------------------------------------

void StitcherWindow::clear_grid_selection_and_update_undo_redo_buttons() {
  m_grid_panel->clear_grid_selection_and_update_undo_redo_buttons();
}

void StitcherWindow::on_majorSizeSpinBox_valueChanged(int value) {
  // Unlike the other forwarding slots, this one does nothing when the panel does not exist yet.
  // The others require make_grid to have run first.
  if (m_grid_panel) m_grid_panel->on_majorSizeSpinBox_valueChanged(value);
}

void StitcherWindow::set_major_size_title() { m_grid_panel->set_major_size_title(); }

void StitcherWindow::update_grid_ui(bool record) { m_grid_panel->update_grid_ui(record); }

void StitcherWindow::on_undoImagesButton_clicked() { m_grid_panel->on_undoImagesButton_clicked(); }

void StitcherWindow::on_redoImagesButton_clicked() { m_grid_panel->on_redoImagesButton_clicked(); }

int StitcherWindow::num_images() const { return m_stitcher->m_image_layout.num_images(); }

// The opening and File New paths call this after the layout is replaced, so the undo history
// starts from the new layout.
void StitcherWindow::restart_grid_history() { m_grid_panel->restart_history(); }

// --- Picture intake --------------------------------------------------------------

void StitcherWindow::add_images_with_dialog(QStringList const& paths) {
  // Intake with a dialog goes through the panel's intake object, not through the panel itself.
  m_grid_panel->intake().add_images_with_dialog(paths);
}

void StitcherWindow::on_addImagesButton_clicked() { m_grid_panel->on_addImagesButton_clicked(); }

void StitcherWindow::on_removeImagesButton_clicked() { m_grid_panel->on_removeImagesButton_clicked(); }

// Drag and drop anywhere on the window is handed to the panel.
void StitcherWindow::dragEnterEvent(QDragEnterEvent* event) { m_grid_panel->dragEnterEvent(event); }

void StitcherWindow::dropEvent(QDropEvent* event) { m_grid_panel->dropEvent(event); }

void StitcherWindow::ui_tab_changed(int index) {
  // When the panel reports that the tab switch corrected picture paths, the window records this
  // and refreshes which controls are enabled.
  if (m_grid_panel->ui_tab_changed(index)) {
    m_paths_corrected = true;
    update_ui_enables();
  }
}

// --- Folder settings ----------------------------------------------------------------

QString StitcherWindow::getOpenDir() const { return folder_setting(FolderKind::open); }
QString StitcherWindow::getAddDir() const { return folder_setting(FolderKind::add); }
QString StitcherWindow::getSaveDir() const { return folder_setting(FolderKind::save); }
QString StitcherWindow::getExportDir() const { return folder_setting(FolderKind::export_); }
// The setters receive the chosen file's path as the dialogs return it, and store it under the same
// kind that the matching getter reads.
void StitcherWindow::setOpenDir(QString const& chosen_file) { set_folder_setting(FolderKind::open, chosen_file); }
void StitcherWindow::setAddDir(QString const& chosen_file) { set_folder_setting(FolderKind::add, chosen_file); }
void StitcherWindow::setSaveDir(QString const& chosen_file) { set_folder_setting(FolderKind::save, chosen_file); }
void StitcherWindow::setExportDir(QString const& chosen_file) { set_folder_setting(FolderKind::export_, chosen_file); }
