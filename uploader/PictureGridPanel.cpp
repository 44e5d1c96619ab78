// The Select Images tab's grid controls and intake: see PictureGridPanel.h.
#include "uploader/PictureGridPanel.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <vw/Core/Log.h>

#include <mutex>

#include "uploader/FolderSettings.h"
#include "uploader/ThumbnailGrid.h"
#include "velmora-common/ImageCompare.h"
#include "velmora-common/ImageLayout.h"

// m_intake gets a getter for the open-folder setting, so the setting is read each time the getter
// is called rather than now.
PictureGridPanel::PictureGridPanel(QWidget* window, ThumbnailGrid& grid, PictureGridWidgets widgets,
                                   IntakeDialogs dialogs, std::function<bool()> in_select_mode,
                                   std::function<void(std::string const&, std::string const&)> information)
    : m_window(window),
      m_grid(grid),
      m_widgets(widgets),
      m_dialogs(dialogs),
      m_in_select_mode(std::move(in_select_mode)),
      m_information(std::move(information)),
      m_intake(grid, std::move(dialogs), [] { return folder_setting(FolderKind::open); }) {}

// Undo and redo are enabled only in select mode and only when the history has a step in that
// direction; whether grid moves are allowed follows the same mode.
void PictureGridPanel::clear_grid_selection_and_update_undo_redo_buttons() {
  bool const select = m_in_select_mode();
  m_widgets.image_table_view->clearSelection();
  m_widgets.undo_button->setEnabled(select && m_grid.can_undo_history());
  m_widgets.redo_button->setEnabled(select && m_grid.can_redo_history());
  m_grid.set_moves_allowed(select);
}

// Records a history step unless an undo, a redo, a removal or a restart has turned
// m_record_grid_history off. This also covers the spin-box change made by update_grid_ui.
void PictureGridPanel::on_majorSizeSpinBox_valueChanged(int value) {
  m_grid.image_layout().m_major_size = value;
  m_grid.relayout(m_record_grid_history);
}

void PictureGridPanel::set_major_size_title() {
  char const* title = m_grid.image_layout().m_row_first ? "Number of columns" : "Number of rows";
  m_widgets.major_size_box->setTitle(QCoreApplication::translate("StitcherWindowClass", title));
}

void PictureGridPanel::update_grid_ui(bool record) {
  m_grid.relayout(record);
  set_major_size_title();
  // A different value relays out once more, recording only when the user's
  // change is being recorded.
  m_widgets.major_size_spin_box->setValue(m_grid.image_layout().m_major_size);
}

void PictureGridPanel::on_undoImagesButton_clicked() {
  // Recording stays off through the undo and the spin-box update, so stepping back adds no new
  // step; it is turned on again afterwards.
  m_record_grid_history = false;
  m_grid.history_undo();
  update_grid_ui(false);
  m_record_grid_history = true;
}

void PictureGridPanel::on_redoImagesButton_clicked() {
  m_record_grid_history = false;
  m_grid.history_redo();
  update_grid_ui(false);
  m_record_grid_history = true;
}

void PictureGridPanel::on_addImagesButton_clicked() {
  // A cancelled dialog gives an empty list, which still goes to intake; the folder is remembered
  // only when a path was chosen, and the first sorted path is the one stored.
  QStringList paths = m_dialogs.open_files("Select one or more images to add to your panorama",
                                           folder_setting(FolderKind::add), kImageFileFilter);
  m_window->setCursor(Qt::WaitCursor);
  sort_image_paths(paths);
  m_intake.add_images_with_dialog(paths);
  if (!paths.isEmpty()) set_folder_setting(FolderKind::add, paths.front());
  m_window->setCursor(Qt::ArrowCursor);
}

void PictureGridPanel::on_removeImagesButton_clicked() {
  // Without a selection model the list is empty, and the hint below is shown.
  QModelIndexList const cells = m_widgets.image_table_view->selectionModel()
                                    ? m_widgets.image_table_view->selectionModel()->selectedIndexes()
                                    : QModelIndexList();
  if (cells.isEmpty()) {
    // Linux has no Command key: Ctrl adds cells to the selection.
    m_information("Please select images to remove",
                  "Please select images to remove before using Remove Images.  You can select multiple images by "
                  "holding down the Ctrl key while clicking.");
    return;
  }
  ImageLayout& layout = m_grid.image_layout();
  std::vector<ImageLayout::ImagePtr> doomed;
  // Pictures are collected before any deletion, so each cell is looked up in the layout as it was
  // when selected; empty cells give no picture.
  for (QModelIndex const& cell : cells)
    if (auto picture = layout.grid_image(cell.column(), cell.row())) doomed.push_back(picture);
  for (auto const& picture : doomed) layout.delete_image(picture);
  m_widgets.image_table_view->clearSelection();
  layout.compress_major_axis();
  // One history step for the whole removal, whether or not the major size
  // changed, so that undo brings the pictures back.
  m_record_grid_history = false;
  // For example, removing two pictures records one step, while selecting only empty cells records
  // none.
  update_grid_ui(!doomed.empty());
  m_record_grid_history = true;
}

void PictureGridPanel::dragEnterEvent(QDragEnterEvent* event) {
  // Drags are accepted only in select mode and only when they carry URLs; dropEvent checks both
  // conditions again.
  if (m_in_select_mode() && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void PictureGridPanel::dropEvent(QDropEvent* event) {
  if (!m_in_select_mode() || !event->mimeData()->hasUrls()) return;
  m_intake.add_images_with_dialog(dropped_picture_paths(event->mimeData()->urls()));
  event->acceptProposedAction();
}

bool PictureGridPanel::ui_tab_changed(int index) {
  // Thumbnails are loaded only for the first tab, and only when the first picture has none yet
  // (zero columns).
  if (index != 0) return false;
  ImageLayout& layout = m_grid.image_layout();
  if (layout.num_images() == 0) return false;
  {
    auto const& first = layout.m_images.front();
    // The picture's own mutex guards its thumbnail while it is inspected, and the lock is released
    // at the end of the block.
    std::lock_guard<std::recursive_mutex> lock(first->m_mutex);
    if (first->m_thumbnail.cols() != 0) return false;
  }
  vw::vw_out(vw::DebugMessage, "console") << "Loading " << layout.num_images() << " image thumbnails\n";
  // The pictures are copied out and the layout is emptied, so intake adds each of them back
  // through the correction dialog.
  PictureList list(layout.m_images.begin(), layout.m_images.end());
  layout.m_images.clear();
  // Returns what the intake reports; every early exit above returns false.
  bool const corrected = m_intake.add_images_with_correction_dialog(list, true);
  // The pictures without thumbnails were the project as it was read, not a
  // layout to go back to.
  restart_history();
  return corrected;
}

void PictureGridPanel::restart_history() {
  m_record_grid_history = false;
  update_grid_ui(false);
  m_record_grid_history = true;
  // The restart follows the relayout, so the new history begins from the refreshed layout.
  m_grid.history_restart();
}
