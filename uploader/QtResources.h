// The Qt resources compiled into the application library (window icons,
// pictures of the windows). The library is static, so its resources are only
// registered when someone asks: call this before a window or picture needs
// them. Calling it again does nothing.
#pragma once

void init_qt_resources();
