// The scene-graph registry's read-file hook for network reads. It reads nodes
// exactly as the registry would without it; it is the place where reads can
// be counted for NetStatistics. Holds no state, so any thread may use it.
#pragma once

#include <osgDB/Callbacks>

class NetworkReadFileCallback : public osgDB::ReadFileCallback {
public:
  osgDB::ReaderWriter::ReadResult readNode(const std::string& fileName,
                                           const osgDB::Options* options) override;

protected:
  ~NetworkReadFileCallback() override;
};
