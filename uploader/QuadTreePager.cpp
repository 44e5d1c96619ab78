// The tile-paging thread.
#include "uploader/QuadTreePager.h"

#include <algorithm>
#include <iostream>

#include <QMutexLocker>

#include <osg/Drawable>

#include <vw/Core/Log.h>
#include <vw/Core/Stopwatch.h>

#include "common/AbortHandler.h"
#include "libupload/Utils.h"
#include "uploader/CreateTile.h"
#include "uploader/QuadTreeLOD.h"
#include "uploader/QuadTreeReader.h"
#include "velmora-common/TileStatusSet.h"

namespace {

std::ostream& log() { return vw::vw_out(vw::DebugMessage, "console"); }

// A zero-length event on a named stopwatch: a counter in the timing report.
void count_event(const char* name) {
  // The watch starts and stops within this call, adding one count under the name.
  vw::ScopedWatch watch(name);
}

// Gives the list's request for the group of tile_index the new time and
// priority; false when the list has none.
bool refresh_request(std::vector<osg::ref_ptr<QuadTreePager::TileRequest>>& list, QMutex& mutex,
                     TileIndex const& tile_index, double time, float priority) {
  QMutexLocker lock(&mutex);
  for (auto const& request : list)
    if (request->_tileIndex == tile_index) {
      request->_timeOfLastRequest = time;
      request->_priorityOfLastRequest = priority;
      return true;
    }
  return false;
}

}  // namespace

QuadTreePager::TileRequest::~TileRequest() = default;

QuadTreePager::QuadTreePager() = default;

QuadTreePager::~QuadTreePager() {
  VELMORA_ASSERT(!_isRunning);
  VELMORA_ASSERT(!isRunning());
}

void QuadTreePager::requestTileFile(TileIndex const& tile_index, QuadTreeLOD* lod, float priority,
                                    osg::FrameStamp const* frame_stamp, bool createLODs,
                                    std::shared_ptr<QuadTreeReader> const& reader) {
  count_event("QuadTreePager filereq");
  // Without a frame stamp the request time is 0.
  const double time = frame_stamp ? frame_stamp->getReferenceTime() : 0.0;
  // A request refreshed keeps its own LOD and reader, whichever LOD asked.
  if (refresh_request(_fileRequestList, _fileRequestListMutex, tile_index, time, priority)) {
    // Woken even on a refresh, so the thread re-sorts by the new priority.
    _requestCondition.wakeAll();
    return;
  }
  count_event("QuadTreePager datatomerge");
  if (refresh_request(_dataToMergeList, _dataToMergeListMutex, tile_index, time, priority)) {
    _requestCondition.wakeAll();
    return;
  }
  // Only a tile found in neither list gets a new request.
  osg::ref_ptr<TileRequest> request = new TileRequest;
  request->_tileIndex = tile_index;
  request->_reader = reader;
  request->_quadTreeLOD = lod;
  request->_timeOfLastRequest = time;
  request->_priorityOfLastRequest = priority;
  request->_createLODs = createLODs;
  {
    QMutexLocker lock(&_fileRequestListMutex);
    _fileRequestList.push_back(request);
  }
  _requestCondition.wakeAll();
}

void QuadTreePager::setQuadTreeReader(std::shared_ptr<QuadTreeReader> const& reader) {
  {
    // Both lists are cleared under nested locks, file list outside and merge list inside, the same
    // nesting as the hand-over in run(), so the two never wait on each other.
    QMutexLocker lock(&_fileRequestListMutex);
    _fileRequestList.clear();
    _tileStatusSet = reader ? reader->m_tile_status_set : nullptr;
    QMutexLocker merge_lock(&_dataToMergeListMutex);
    _dataToMergeList.clear();
  }
  // The active list is used only from the GUI thread's merge and expiry, so it takes no lock.
  _activeQuadTreeLODList.clear();
  _requestCondition.wakeAll();
}

TileStatusSet* QuadTreePager::drop_unservable_requests() {
  // With no status set of its own the list must not be empty; run() calls this only on a non-empty
  // list and then uses the front request's set.
  TileStatusSet* current = _tileStatusSet ? _tileStatusSet.get()
                                          : _fileRequestList.front()->_reader->m_tile_status_set.get();
  const auto unservable = [current](osg::ref_ptr<TileRequest> const& request) {
    // An abandoned current set makes every request unservable.
    return request->_reader->m_tile_status_set.get() != current || current->is_abandoned();
  };
  const std::size_t before = _fileRequestList.size();
  _fileRequestList.erase(std::remove_if(_fileRequestList.begin(), _fileRequestList.end(), unservable),
                         _fileRequestList.end());
  if (_fileRequestList.size() != before)
    log() << "QuadTreePager: dropped " << before - _fileRequestList.size()
          << " requests of a replaced scene or an ended stitch\n";
  // Null when nothing is left, and run() goes back to waiting.
  return _fileRequestList.empty() ? nullptr : current;
}

void QuadTreePager::run() {
  log() << "QuadTreePager::run\n";
  for (;;) {
    osg::Drawable::setMinimumNumberOfDisplayListsToRetainInCache(500);

    QMutexLocker lock(&_fileRequestListMutex);
    TileStatusSet* tss = nullptr;
    // The status is written under the list mutex, which get_request_status() also takes.
    while (_isRunning) {
      if (!_fileRequestList.empty()) {
        std::sort(_fileRequestList.begin(), _fileRequestList.end(), SortFileRequestFunctor());
        tss = drop_unservable_requests();
        if (tss) break;
      }
      _requestStatus = PAGER_IDLE;
      // The wait releases the mutex; requestTileFile(), setQuadTreeReader() and stop() wake it.
      _requestCondition.wait(&_fileRequestListMutex);
    }
    if (!_isRunning) break;

    std::vector<TileIndex> wanted;
    wanted.reserve(_fileRequestList.size());
    // wanted[i] is the group of request i's tile, the same parent index build() loads, so idx
    // indexes both wanted and the sorted list.
    for (auto const& request : _fileRequestList) wanted.push_back(request->_tileIndex.parent());
    bool all_requests_done = false;
    const int idx = tss->request_and_prioritize_children(wanted, all_requests_done);
    VELMORA_ASSERT(!(idx < 0 && all_requests_done));
    if (idx < 0) {
      // Pass 2 has not produced any wanted group yet: ask again shortly, or
      // at once when a request arrives.
      _requestStatus = PAGER_REFINING;
      // The timed wait returns on timeout or wake with the mutex held again; continue then
      // re-sorts the list.
      _requestCondition.wait(&_fileRequestListMutex, refining_poll_ms);
      continue;
    }
    // The ref_ptr keeps the request alive even if setQuadTreeReader() clears the list during the
    // build.
    osg::ref_ptr<TileRequest> request = _fileRequestList[std::size_t(idx)];
    _requestStatus = all_requests_done ? PAGER_LOADING : PAGER_REFINING;
    // The list is unlocked while building, so the GUI thread can add and refresh requests
    // meanwhile.
    lock.unlock();

    build(*request);

    {
      vw::ScopedWatch watch("QuadTreePager pushback");
      QMutexLocker relock(&_fileRequestListMutex);
      // Found by pointer: a request refreshed during the build is the same object and is still
      // handed over.
      auto found = std::find(_fileRequestList.begin(), _fileRequestList.end(), request);
      // A request dropped meanwhile (a new scene) is not handed over.
      if (found != _fileRequestList.end()) {
        {
          QMutexLocker merge_lock(&_dataToMergeListMutex);
          _dataToMergeList.push_back(request);
        }
        _fileRequestList.erase(found);
      }
    }
    // The adapter may be unset; otherwise the GUI keeps repainting so the built group gets merged.
    if (osgGA::GUIActionAdapter* adapter = _guiActionAdapter.load()) adapter->requestContinuousUpdate(true);
  }
  std::cout << "Stopping thread\n";
}

void QuadTreePager::build(TileRequest& request) {
  vw::ScopedWatch watch("QuadTreePager tilecreation");
  const TileIndex parent = request._tileIndex.parent();
  log() << velmora::string_printf("Loading %s\n", parent.name().c_str());
  TileIndex children[4];
  parent.get_children(children);
  // createLOD takes the tile mutex itself for each child when the reader has a pager; plain tiles
  // are built under one lock for all four.
  if (request._createLODs) {
    // A missing tile leaves a null entry.
    for (int i = 0; i < 4; ++i) request._loadedNodes[i] = QuadTreeLOD::createLOD(request._reader, children[i]);
  } else {
    QMutexLocker lock(&_tileMutex);
    for (int i = 0; i < 4; ++i) request._loadedNodes[i] = CreateTile::generateTile(*request._reader, children[i]);
  }
}

void QuadTreePager::addLoadedDataToSceneGraph(double) {
  RequestList taken;
  {
    QMutexLocker lock(&_dataToMergeListMutex);
    // Swapping under the lock lets the merge run unlocked while the thread keeps appending.
    taken.swap(_dataToMergeList);
  }
  for (auto const& request : taken) {
    QuadTreeLOD* lod = request->_quadTreeLOD.get();
    if (lod->getNumChildren() < 2) continue;  // its refinement was dropped meanwhile
    QuadGroup* group = dynamic_cast<QuadGroup*>(lod->getChild(1));
    VELMORA_ASSERT(group);
    log() << velmora::string_printf("Adding high-res to %s\n", lod->stats().c_str());
    // Registered once per merged request, which makes the LOD a candidate for expiry.
    registerQuadTreeLOD(lod);
    // Four addChild calls, null ones included, complete the group; the attached children end up in
    // the order 3, 2, 1, 0.
    for (int i = 3; i >= 0; --i) {
      osg::Node* node = request->_loadedNodes[i].get();
      log() << "addLoaded i=" << i << " " << QuadTreeLOD::node_type(node) << "\n";
      group->addChild(node);
    }
    for (auto const& node : request->_loadedNodes)
      if (auto const* child = dynamic_cast<QuadTreeLOD const*>(node.get()))
        log() << velmora::string_printf("New QuadTreeLOD: %s\n", child->stats().c_str());
  }
}

void QuadTreePager::removeExpiredSubgraphs(double now) {
  // At most one refinement is dropped per call; returning right after the erase also keeps the
  // invalidated iterator unused.
  for (auto it = _activeQuadTreeLODList.begin(); it != _activeQuadTreeLODList.end(); ++it) {
    QuadTreeLOD* lod = it->get();
    if (lod->getNumChildren() < 2) continue;
    QuadGroup* group = dynamic_cast<QuadGroup*>(lod->getChild(1));
    VELMORA_ASSERT(group);
    // Example: with now 100 and expiry_seconds 10, a tile last culled at 89.9 qualifies and one at
    // 90 does not.
    if (!group->isComplete() || !(lod->_timeOfLastTraversal < now - expiry_seconds) ||
        !group->hasNoHighResChildren())
      continue;
    // keep holds a reference so stats() below stays valid after the list entry is erased.
    osg::ref_ptr<QuadTreeLOD> keep = lod;
    lod->removeChildren(1, 1);
    _activeQuadTreeLODList.erase(it);
    --rezzed;
    log() << velmora::string_printf("removeExpiredSubgraphs: Derezzed %s, rez count now %d\n",
                                    keep->stats().c_str(), rezzed);
    return;
  }
}

void QuadTreePager::registerQuadTreeLOD(QuadTreeLOD* lod) {
  VELMORA_ASSERT(lod);
  _activeQuadTreeLODList.push_back(lod);
}

void QuadTreePager::signalBeginFrame(osg::FrameStamp const* frame_stamp) {
  if (frame_stamp) _frameNumber = int(frame_stamp->getFrameNumber());
}

QuadTreePager::RequestStatus QuadTreePager::get_request_status() {
  // Read under the list mutex, the one run() writes it under.
  QMutexLocker lock(&_fileRequestListMutex);
  return _requestStatus;
}

void QuadTreePager::stop() {
  log() << "QuadTreePager::stop:  signaling thread to stop and waiting\n";
  {
    QMutexLocker lock(&_fileRequestListMutex);
    // Set under the mutex run() checks it under, so the wake below cannot fall between its check
    // and its wait.
    _isRunning = false;
  }
  _requestCondition.wakeAll();
  // Waits without limit, through any build in progress.
  wait();
  log() << "QuadTreePager::stop:  thread has stopped.\n";
}

int QuadTreePager::pending_request_count() {
  QMutexLocker lock(&_fileRequestListMutex);
  return int(_fileRequestList.size());
}

int QuadTreePager::built_request_count() {
  QMutexLocker lock(&_dataToMergeListMutex);
  return int(_dataToMergeList.size());
}
