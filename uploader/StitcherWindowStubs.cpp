// Stitcher window slots and steps whose behaviour arrives with the window's
// later parts. Each stub is replaced, where its subject is built, by the real
// one in that subject's own file.
#include "uploader/StitcherWindow.h"

// --- Stitch control

void StitcherWindow::on_doneSelectButton_clicked() {}

void StitcherWindow::stitchStep() {}

bool StitcherWindow::confirm_stitch_action(AbortAction) { return true; }

void StitcherWindow::blend_pass2_start() {}

void StitcherWindow::cancel_stitch_requested() {}

void StitcherWindow::stitchFinished() {}

void StitcherWindow::stitchAborted(QString) {}

// --- Window commands

void StitcherWindow::versionFinished() {}

void StitcherWindow::normalScreenSlot() {}
