// Picture intake's reading, on several workers; see PictureLoading.h.
#include "velmora-common/PictureLoading.h"

#include "common/ParallelFor.h"

void load_pictures(std::vector<std::shared_ptr<StitcherImage>> const& pictures, int threads) {
  velmora::parallel_for(pictures.size(), threads, [&](std::size_t i) {
    pictures[i]->open_image();
    pictures[i]->load_thumbnail();
  });
}
