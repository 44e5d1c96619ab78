// A settings store of a test's own: a file in a private temporary folder,
// made the process-wide store while the object lives (the store itself stays
// alive, as create_settings keeps every store it made).
#pragma once

#include <QString>

#include "tests/common/support/TempDir.h"
#include "uploader/Settings.h"

namespace velmora_test {

struct TemporarySettings {
  TemporarySettings() { create_settings(QString::fromStdString(dir / "settings.ini")); }
  TempDir dir;
};

}  // namespace velmora_test
