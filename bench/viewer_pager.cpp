// The viewer's tile-paging thread:
// - CPU time of the pager over 10 s while it waits for a group that pass 2
//   has not produced (goal: under 1 % of one core);
// - refinement groups (four 256-pixel JPEG tiles each) built by the pager
//   thread and merged by this thread per second, from a finished pyramid.
//   bench_viewer_pager [REFINING_SECONDS]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

#include "TileImages.h"
#include "uploader/CreateTile.h"
#include "uploader/QuadTreeLOD.h"
#include "uploader/QuadTreePager.h"
#include "uploader/QuadTreeReader.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileStatusSet.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool complete(QuadTreeLOD& lod) {
  auto* group = lod.getNumChildren() == 2 ? dynamic_cast<QuadGroup*>(lod.getChild(1)) : nullptr;
  return group && group->isComplete();
}

}  // namespace

int main(int argc, char** argv) {
  const double refining_seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const fs::path dir = fs::temp_directory_path() / ("bench_viewer_pager_" + std::to_string(getpid()));
  // 4096 x 2048: 5 levels of 1, 2, 8, 32 and 128 tiles, all written.
  const QuadTreeInfo info(vw::BBox2i(0, 1000, 4096, 2048), vw::Vector2i(8192, 4096), 256, (dir / "tiles").string(),
                          "jpg");
  write_textured_pyramid(info);
  std::ofstream no_log("/dev/null");
  vw::set_output_stream(no_log);

  QuadTreePager pager;
  pager.start();

  // Refining: pass 2 (the last two levels) never produces the wanted group.
  {
    auto reader = std::make_shared<QuadTreeReader>(std::make_shared<TileStatusSet>(info, 2));
    reader->m_pager = &pager;
    osg::ref_ptr<QuadTreeLOD> lod = QuadTreeLOD::createLOD(reader, TileIndex(0, 0, 2));
    CreateTile::generateLODGroup(lod.get(), reader, lod->_tileIndex, nullptr);
    while (pager.get_request_status() != QuadTreePager::PAGER_REFINING)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double cpu0 = cpu_seconds();
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(refining_seconds));
    const double cpu = cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    pager.setQuadTreeReader(nullptr);
    std::printf("viewer pager, refining with no tile arriving: %.3f %% of one core over %.0f s\n",
                100.0 * cpu / wall, wall);
  }

  // Loading: every group of level-3 tiles (children at the finest level).
  auto reader = std::make_shared<QuadTreeReader>(std::make_shared<TileStatusSet>(info, 0));
  reader->m_pager = &pager;
  pager.setQuadTreeReader(reader);
  const vw::Vector2i n3 = info.valid_tiles_at_level(3);
  long groups = 0;
  double busy = 0;
  while (busy < 3.0) {
    std::vector<osg::ref_ptr<QuadTreeLOD>> lods;
    for (int y = 0; y < n3.y(); ++y)
      for (int x = 0; x < n3.x(); ++x) lods.push_back(QuadTreeLOD::createLOD(reader, TileIndex(x, y, 3)));
    const Clock::time_point t0 = Clock::now();
    for (auto const& lod : lods) CreateTile::generateLODGroup(lod.get(), reader, lod->_tileIndex, nullptr);
    for (std::size_t done = 0; done < lods.size();) {
      pager.addLoadedDataToSceneGraph(0.0);
      done = 0;
      for (auto const& lod : lods) done += complete(*lod);
      if (done < lods.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    busy += std::chrono::duration<double>(Clock::now() - t0).count();
    groups += long(lods.size());
    pager.setQuadTreeReader(reader);  // forget the refinements of this round
  }
  pager.stop();
  vw::set_output_stream(std::cout);
  fs::remove_all(dir);
  std::printf("viewer pager, finished pyramid: %.0f groups of four tiles built and merged per second (%.2f ms each)\n",
              groups / busy, 1000.0 * busy / groups);
  return 0;
}
