// Blend pass 2: the full-resolution levels of the tile pyramid, one work tile
// (a tile of the finest pass-1 level) at a time, on parallel workers.
//
// Method: multi-band blending that reuses pass 1. A block's seams are the
// pass-1 seam masks scaled up by pixel replication, and the coarsest level of
// its Laplacian pyramid is pass 1's own blended result (the pass-1 tiles under
// and beside the work tile), so only the finest m_pass2_levels bands come from
// the pictures at full resolution. Blocks therefore agree with the preview and
// with each other, whichever worker renders them and in whatever order.
//
// Frames: pass-2 projection pixels (image projector boxes, output bounds);
// block pixels = pass-2 projection pixels minus the pass-2 output bounds'
// minimum corner (QuadTreeInfo boxes, the in-memory composite); pass-1
// projection pixels = pass-2 projection pixels / 2^m_pass2_levels (seam masks).
#pragma once

#include <string>
#include <utility>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Core/WorkQueue.h>
#include <vw/FileIO/ImageIO.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>
#include <vw/Math/BBox.h>
#include <vw/Mosaic/QuadTreeGenerator.h>

#include "common/AbortHandler.h"
#include "libupload/Utils.h"
#include "velmora-common/ExceptionStore.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileIndex.h"

class VelmoraProjector;
class VelmoraStitcher;

// One pass-2 worker: takes work tiles from the stitcher's TileStatusSet until
// none is left, blending and writing the subtree below each. An error is kept
// in the task's store for the stitch thread and stops the other workers
// through an abort request on the shared progress callback; a cancel ends the
// worker quietly.
class BlendPass2Thread : public vw::Task {
 public:
  BlendPass2Thread(VelmoraStitcher* stitcher, vw::ProgressCallback const* progress, bool draft, float blend_frac,
                   int total_tiles);
  ~BlendPass2Thread() override = default;

  void operator()() override;

  // "BlendPass2Thread(" + the calling thread's id in hexadecimal + ")": the
  // label of the log lines of whichever thread calls it.
  std::string name() const;

  ExceptionStore const& exception_store() const { return m_exception_store; }

 private:
  VelmoraStitcher* m_stitcher;
  vw::ProgressCallback const* m_progress;
  bool m_draft;
  float m_blend_frac;
  int m_total_tiles;
  ExceptionStore m_exception_store;
};

// The smallest box holding every non-zero pixel of the mask: true and
// [x0, x1 + 1) x [y0, y1 + 1); false and the empty box when the mask is all 0.
bool fit_tight_bbox(vw::ImageView<vw::uint8> const& mask, vw::BBox2i& box);

// Scales the part of a pass-1 mask (lying at mask_box1, non-zero only inside
// tight_box1) that a request box of the finer frame needs, scale times, by
// pixel replication. The request is rounded outward to whole mask pixels and
// cut to tight_box1; box2 is that box times scale. False (mask2 untouched)
// when nothing is left.
bool upsample(vw::BBox2i const& mask_box1, vw::BBox2i const& tight_box1, vw::ImageView<vw::uint8> const& mask1,
              int scale, vw::BBox2i const& request, vw::BBox2i& box2, vw::ImageView<vw::uint8>& mask2);

// Image projectors of the grid whose box intersects box.
int num_relevant_projectors(VelmoraProjector const& projector, vw::BBox2i const& box);

namespace internal {
// Reads one tile file; false when it cannot be read or is not tile_size square.
bool read_pass1_tile(std::string const& file, int tile_size, vw::ImageView<vw::PixelRGBA<vw::uint8>>& tile);
}  // namespace internal

// Joins the tiles of one level around a tile into one size x size image whose
// pixel (0, 0) is the level pixel (offset + tile_size * x, offset +
// tile_size * y). A tile beyond the pyramid's edge has no file and gives
// transparent pixels; a tile inside the pyramid that cannot be read also
// gives transparent pixels, and is logged at level 10 so that the hole it
// leaves in the full-resolution levels can be traced.
template <class PixelT>
void assemble_image_from_pass1_tile_files(std::string const& tile_folder, QuadTreeInfo const& info,
                                          std::string const& suffix, TileIndex const& tile, int tile_size, int size,
                                          int offset, vw::ImageView<PixelT>& out) {
  out.set_size(size, size);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) out(x, y) = PixelT();
  VELMORA_ASSERT(offset > -tile_size);
  const vw::BBox2i mosaic(offset + tile_size * tile.x, offset + tile_size * tile.y, size, size);
  const vw::BBox2i range(vw::Vector2i(mosaic.min().x() / tile_size, mosaic.min().y() / tile_size),
                         vw::Vector2i((mosaic.max().x() - 1) / tile_size + 1, (mosaic.max().y() - 1) / tile_size + 1));
  const std::string tile_text = velmora::string_printf("tile(x=%d,y=%d,l=%d)", tile.x, tile.y, tile.level);
  vw::vw_out(vw::DebugMessage, "console") << "assemble_image_from_pass1_tile_files begin " << tile_text << "\n";
  vw::vw_out(vw::DebugMessage, "console") << "output_bbox_mosaic=" << mosaic << "\n";
  vw::vw_out(vw::DebugMessage, "console")
      << "assemble_image_from_pass1_tile_files " << tile_text << " using tiles " << range << "\n";
  const vw::Vector2i valid =
      tile.level < info.m_nlevels ? info.valid_tiles_at_level(tile.level) : vw::Vector2i(0, 0);
  vw::ImageView<vw::PixelRGBA<vw::uint8>> tile_image;
  for (int i = range.min().y(); i < range.max().y(); ++i) {
    for (int j = range.min().x(); j < range.max().x(); ++j) {
      const std::string file = vw::mosaic::QuadTreeGenerator::tiered_path(
                                   tile_folder, QuadTreeInfo::quadtree_path_string(j, i, tile.level), 3) +
                               "." + suffix;
      if (!internal::read_pass1_tile(file, tile_size, tile_image)) {
        if (j < valid.x() && i < valid.y())
          vw::vw_out(vw::WarningMessage, "console")
              << "assemble_image_from_pass1_tile_files: cannot read pass-1 tile " << file
              << ", using a transparent tile\n";
        continue;  // the out image is transparent there already
      }
      vw::BBox2i cut(j * tile_size, i * tile_size, tile_size, tile_size);
      cut.crop(mosaic);
      const vw::BBox2i in_tile = cut - vw::Vector2i(j * tile_size, i * tile_size);
      VELMORA_ASSERT(in_tile.min().x() >= 0);
      VELMORA_ASSERT(in_tile.min().y() >= 0);
      VELMORA_ASSERT(in_tile.max().x() <= tile_size);
      VELMORA_ASSERT(in_tile.max().y() <= tile_size);
      const vw::Vector2i at = cut.min() - mosaic.min();
      for (int v = 0; v < in_tile.height(); ++v)
        for (int u = 0; u < in_tile.width(); ++u)
          out(at.x() + u, at.y() + v) = PixelT(tile_image(in_tile.min().x() + u, in_tile.min().y() + v));
    }
  }
}
