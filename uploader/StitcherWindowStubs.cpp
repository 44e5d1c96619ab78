// Stitcher window slots and steps whose behaviour arrives with the window's
// later parts. Each stub is replaced, where its subject is built, by the real
// one in that subject's own file.
#include "uploader/StitcherWindow.h"

// --- Picture grid (undo and redo are usable only in SELECT mode; no history yet)

void StitcherWindow::clear_grid_selection_and_update_undo_redo_buttons() {
  ui.undoImagesButton->setEnabled(false);
  ui.redoImagesButton->setEnabled(false);
}

void StitcherWindow::update_grid_ui(bool) {}

// --- Picture intake

void StitcherWindow::ui_tab_changed(int) {}

// --- Stitch control

void StitcherWindow::blend_pass2_start() {}

void StitcherWindow::cancel_stitch_requested() {}

void StitcherWindow::stitchFinished() {}

void StitcherWindow::stitchAborted(QString) {}

// --- Upload

void StitcherWindow::cancel_upload() {}

void StitcherWindow::uploadFinished() {}

void StitcherWindow::uploadAborted(QString) {}

void StitcherWindow::set_upload_status_message(QString const&) {}

// --- Window commands

void StitcherWindow::versionFinished() {}

void StitcherWindow::normalScreenSlot() {}

// --- Recent files

void StitcherWindow::createDynamicActions() {}

void StitcherWindow::updateRecentFileActions() {}
