// The alignment driver: grid matching, the camera intrinsics (fitted, or taken
// from a master project), three head-model fits each followed by a sparse
// Levenberg-Marquardt refinement of the rotations, and the levelling; with
// the optional checkpoint after matching, the debug scene files and the
// closing error summary.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Core/Stopwatch.h>

#include "common/Global.h"
#include "libupload/Utils.h"
#include "velmora-common/ImagePairError.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

std::string size_text(vw::Vector2i const& size) { return velmora::string_printf("%d x %d", size.x(), size.y()); }

std::string master_name(VelmoraStitcher const& master) {
  return master.m_velmora_filename.empty() ? std::string("(unsaved)") : master.m_velmora_filename;
}

}  // namespace

// --- Masters -------------------------------------------------------------------

std::shared_ptr<VelmoraStitcher> VelmoraStitcher::reference_master() const {
  return m_masters.empty() ? nullptr : m_masters.front();
}

void VelmoraStitcher::check_masters() {
  vw::Vector2i const grid = m_image_layout.m_size;
  for (auto const& master : m_masters) {
    std::string const context = "The master project " + master_name(*master);
    ImageLayout const& layout = master->m_image_layout;
    if (layout.m_size != grid)
      throw std::runtime_error(context + " has a grid of " + size_text(layout.m_size) + " pictures, this project " +
                               size_text(grid) + "; a master must have the same number of columns and rows");
    if (master->m_composite_bbox_proj.empty())
      throw std::runtime_error(context + " has not been stitched (it holds no panorama area); stitch it first");
    for (int y = 0; y < grid.y(); ++y)
      for (int x = 0; x < grid.x(); ++x) {
        ImagePtr const ours = m_image_layout.grid_image(x, y);
        ImagePtr const theirs = layout.grid_image(x, y);
        if (!theirs)
          throw std::runtime_error(context + " has no picture in column " + std::to_string(x + 1) + ", row " +
                                   std::to_string(y + 1));
        if (!ours) continue;  // this project's own grid is checked by grid matching
        ours->set_camera_model_size_if_needed();
        theirs->set_camera_model_size_if_needed();
        vw::Vector2i const a = ours->m_camera_model.pixel_size, b = theirs->m_camera_model.pixel_size;
        if (a != b)
          throw std::runtime_error(context + ": its picture " + theirs->info() + " is " + size_text(b) +
                                   " pixels but " + ours->info() + " of this project is " + size_text(a) +
                                   "; a master must be stitched from pictures of the same size");
      }
  }
}
