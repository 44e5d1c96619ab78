// Stitcher window slots and steps whose behaviour arrives with the window's
// later parts. Each stub is replaced, where its subject is built, by the real
// one in that subject's own file.
#include "uploader/StitcherWindow.h"

// --- Window commands

void StitcherWindow::versionFinished() {}

void StitcherWindow::normalScreenSlot() {}
