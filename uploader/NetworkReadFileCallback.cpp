/*
 * Forwards each node read straight to the registry's own implementation, so installing the hook
 * changes no read result.
 */
#include "uploader/NetworkReadFileCallback.h"

#include <osgDB/Registry>

NetworkReadFileCallback::~NetworkReadFileCallback() = default;

osgDB::ReaderWriter::ReadResult NetworkReadFileCallback::readNode(const std::string& fileName,
                                                                  const osgDB::Options* options) {
  return osgDB::Registry::instance()->readNodeImplementation(fileName, options);
}
