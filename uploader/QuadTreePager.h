// The viewer's tile-paging thread. The level-of-detail tree files a request
// when a tile first wants its four children; the thread serves the newest
// request whose children exist (asking the stitch's pass-2 scheduler to
// produce the ones that do not yet), builds the four tiles and hands them to
// the GUI thread, which attaches them at the start of a frame and, at the end
// of each frame, drops at most one refinement not wanted for 10 seconds.
//
// Locks: the request-list mutex before the tile status set's own mutexes and
// before the merge-list mutex; the tile mutex (held while a tile is read and
// built, by this thread and by the GUI thread building a root) is never held
// together with another pager mutex. The scene is changed only by the GUI
// thread.
//
// While no wanted group exists yet the thread asks the scheduler again every
// 100 ms (a new request or stop() wakes it at once); requests of a replaced
// scene or of an abandoned stitch are dropped.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <vector>

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <osg/FrameStamp>
#include <osg/Referenced>
#include <osg/ref_ptr>
#include <osgGA/GUIActionAdapter>

#include "velmora-common/TileIndex.h"

class QuadTreeLOD;
class QuadTreeReader;
class TileStatusSet;

class QuadTreePager : public QThread {
  Q_OBJECT

 public:
  enum RequestStatus { PAGER_IDLE = 0, PAGER_LOADING = 1, PAGER_REFINING = 2 };

  // A refinement: the four children of one tile, named by the first of them.
  struct TileRequest : public osg::Referenced {
    TileIndex _tileIndex;  // (2x, 2y, level + 1) for tile (x, y, level)
    std::shared_ptr<QuadTreeReader> _reader;
    osg::ref_ptr<QuadTreeLOD> _quadTreeLOD;  // the tile to refine
    osg::ref_ptr<osg::Node> _loadedNodes[4];  // in TileIndex::get_children order; null until built or missing
    double _timeOfLastRequest = 0.0;
    float _priorityOfLastRequest = 0.0f;
    bool _createLODs = false;  // the children are refinable themselves

   protected:
    ~TileRequest() override;
  };

  // Newest first, then the higher priority.
  struct SortFileRequestFunctor {
    bool operator()(osg::ref_ptr<TileRequest> const& a, osg::ref_ptr<TileRequest> const& b) const {
      if (a->_timeOfLastRequest > b->_timeOfLastRequest) return true;
      if (a->_timeOfLastRequest < b->_timeOfLastRequest) return false;
      return a->_priorityOfLastRequest > b->_priorityOfLastRequest;
    }
  };

  // How long a refining pager waits before asking the scheduler again.
  static constexpr unsigned long refining_poll_ms = 100;
  // A refinement not wanted for longer than this is dropped.
  static constexpr double expiry_seconds = 10.0;

  QuadTreePager();
  // stop() must have returned.
  ~QuadTreePager() override;

  // GUI thread (the tree's cull): files the refinement of lod whose four
  // children start at tile_index, or refreshes the time and priority of the
  // pending request for that group (which keeps its own LOD and reader).
  virtual void requestTileFile(TileIndex const& tile_index, QuadTreeLOD* lod, float priority,
                               osg::FrameStamp const* frame_stamp, bool createLODs,
                               std::shared_ptr<QuadTreeReader> const& reader);
  // GUI thread, after drawing: drops at most one refinement not wanted since
  // now - 10 s whose children are not refined themselves.
  virtual void removeExpiredSubgraphs(double now);
  // GUI thread, before culling: attaches every built group to its tile.
  void addLoadedDataToSceneGraph(double frame_time);

  // GUI thread, when the view is given a new scene: forgets every pending and
  // built request and every refinement of the old scene; from now on only
  // requests of reader's tile status set are served.
  void setQuadTreeReader(std::shared_ptr<QuadTreeReader> const& reader);

  void registerQuadTreeLOD(QuadTreeLOD* lod);
  void signalBeginFrame(osg::FrameStamp const* frame_stamp);
  void signalEndFrame() {}
  void setGUIActionAdapter(osgGA::GUIActionAdapter* adapter) { _guiActionAdapter = adapter; }
  RequestStatus get_request_status();
  // Ends the thread and waits for it: within about 100 ms plus the group
  // being built.
  void stop();

  // Requests waiting to be built, and built groups waiting to be merged:
  // for tests and the status line.
  int pending_request_count();
  int built_request_count();
  int active_refinement_count() const { return int(_activeQuadTreeLODList.size()); }

  QMutex _tileMutex;  // held while a tile node is read and built

 protected:
  void run() override;

 private:
  using RequestList = std::vector<osg::ref_ptr<TileRequest>>;

  // Under _fileRequestListMutex: drops the requests that cannot be served
  // (another scene's, or a stitch that ended without them); returns the set
  // the remaining ones share, or null when none remain.
  TileStatusSet* drop_unservable_requests();
  void build(TileRequest& request);

  RequestList _fileRequestList;
  QMutex _fileRequestListMutex;
  RequestList _dataToMergeList;
  QMutex _dataToMergeListMutex;
  std::list<osg::ref_ptr<QuadTreeLOD>> _activeQuadTreeLODList;
  RequestStatus _requestStatus = PAGER_IDLE;
  QWaitCondition _requestCondition;
  int _frameNumber = 0;
  std::atomic<osgGA::GUIActionAdapter*> _guiActionAdapter{nullptr};
  bool _isRunning = true;
  // The tile status set of the scene shown (under _fileRequestListMutex); when
  // none is set yet, the newest request's.
  std::shared_ptr<TileStatusSet> _tileStatusSet;
};
