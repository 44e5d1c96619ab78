#include "uploader/QtResources.h"

#include <QtCore/QDir>

// Q_INIT_RESOURCE must be used outside any namespace.
void init_qt_resources() { Q_INIT_RESOURCE(velmora); }
