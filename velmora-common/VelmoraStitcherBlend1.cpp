// Blend pass 1 and tile writing: the pass-1 pictures blended along grassfire
// seams with multi-band blending (Burt-Adelson), written as the whole
// 256-pixel tile pyramid at the pass-1 resolution; and the writer of the
// subtree under one tile that blend pass 2 uses for its full-resolution
// blocks.
#include "velmora-common/VelmoraStitcher.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <vw/Core/Cache.h>
#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Core/Stopwatch.h>
#include <vw/FileIO/DiskImageView.h>
#include <vw/Image/BlockRasterize.h>
#include <vw/Image/ImageViewRef.h>
#include <vw/Image/Manipulation.h>
#include <vw/Mosaic/QuadTreeGenerator.h>

#include "common/SystemUtils.h"
#include "velmora-common/FastImageComposite.h"
#include "velmora-common/ImageProjector.h"
#include "velmora-common/TranslatedQuadtreePath.h"
#include "velmora-common/VelmoraProjector.h"

namespace {

using Composite = vw::mosaic::FastImageComposite<PixelRGBA8, PixelRGBA8, vw::PixelRGBA<vw::int16>>;

// Weight 1.0 of the compositor's fixed-point masks.
constexpr int kMaskScale = 16384;
// The composite is rasterised in blocks of this size, one at a time: the
// tile writer's depth-first order then blends each block about once.
constexpr int kBlockCols = 4096, kBlockRows = 2048;

void configure(vw::mosaic::QuadTreeGenerator& generator) {
  generator.set_tile_size(VelmoraStitcher::m_quadtree_tile_size);
  generator.set_file_type(VelmoraStitcher::m_tile_file_type);
  // Every tile is a full square; areas outside the panorama stay transparent.
  generator.set_crop_images(false);
}

void create_folder(std::string const& folder, char const* what) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw std::runtime_error(std::string(what) + ": could not create the folder " + folder + ": " + ec.message());
}

// Removes a folder an earlier stitch left, with everything in it.
void remove_folder(std::string const& folder, char const* what) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) throw std::runtime_error(std::string(what) + ": could not remove the earlier " + folder + ": " + ec.message());
}

}  // namespace

void VelmoraStitcher::blend_pass1(vw::Vector2i const& projection_size, vw::ProgressCallback const& progress,
                                  bool draft, float blend_fraction) {
  vw::vw_out(vw::DebugMessage) << "Starting blend_pass1, draft=" << (draft ? 1 : 0) << "\n";
  vw::ScopedWatch watch("VelmoraStitcher::blend_pass1");

  if (!m_pass1_projector)
    throw std::runtime_error("Blend pass 1: there are no projected pictures (projection pass 1 has not run)");
  // A master that was never stitched has no panorama box to follow; refuse it
  // before anything is written.
  if (!m_masters.empty() && m_masters.front()->m_composite_bbox_proj.empty())
    throw std::runtime_error("Blend pass 1: the master project " + m_masters.front()->m_velmora_filename +
                             " has no panorama area; stitch the master first");

  // The alignment's worker threads leave what they freed in their own heap
  // arenas, where this thread's pyramids can't reuse it; without handing it
  // back first, this pass's peak would sit on top of the alignment's.
  release_free_memory();

  vw::SubProgressCallback prepare_progress(progress, 0.0, 0.3);
  vw::SubProgressCallback tiles_progress(progress, 0.3, 1.0);

  Composite composite(kMaskScale);
  composite.set_draft_mode(draft);
  composite.set_blend_frac(blend_fraction);
  // A stitch into a data directory that holds an earlier one starts from
  // empty tile and mask folders: a smaller pyramid must not keep the earlier
  // one's extra tiles, nor pass 2 read an earlier picture's mask.
  remove_folder(blended_quadtree_directory(), "Blend pass 1");
  remove_folder(temporary_directory(), "Blend pass 1");
  create_folder(temporary_directory(), "Blend pass 1");

  VelmoraProjector& grid = *m_pass1_projector;
  for (int n = 0; n < grid.num_image_projectors(); ++n) {
    ImageProjector const& projector = grid.get_image_projector(n);
    vw::BBox2i const box = projector.get_bbox();
    std::string const filename = projected_filename(projector.get_source_image());
    vw::vw_out(vw::DebugMessage) << "Blend using image file " << filename << " at " << box << "\n";
    // A picture held twice by the grid (the 360-degree wrap) is read from
    // its one file at both places.
    vw::DiskImageView<PixelRGBA8> image(filename);
    composite.insert(vw::ImageViewRef<PixelRGBA8>(image), box.min().x(), box.min().y(), mask_filename(n));
  }

  vw::vw_out(vw::ErrorMessage) << "Preparing the composite...\n";
  // A project stitched against a master covers exactly the master's area.
  if (!m_masters.empty()) grid.set_output_bounds(m_masters.front()->m_composite_bbox_proj);
  vw::BBox2i const bounds = grid.get_output_bounds();
  if (bounds.empty()) throw std::runtime_error("Blend pass 1: the panorama is empty");
  m_composite_bbox_proj = bounds;
  composite.set_bbox(bounds);
  composite.prepare(prepare_progress);

  // The statistics describe the final panorama, 2^L times the pass-1 size.
  int const scale = m_pass2_levels > 0 ? 1 << m_pass2_levels : 1;
  add_panorama_stats_note(scale * bounds, vw::Vector2i(projection_size.x() * scale, projection_size.y() * scale));

  // The composite is never held whole: the tile writer pulls it block by
  // block through a private cache that keeps only the latest block, apart
  // from the process-wide cache through which the pictures are read.
  vw::Cache block_cache(1);
  vw::BlockRasterizeView blocks(vw::crop(composite, 0, 0, bounds.width(), bounds.height()), kBlockCols, kBlockRows,
                                1, &block_cache);

  vw::vw_out(vw::ErrorMessage) << "Preparing the quadtree...\n";
  vw::mosaic::QuadTreeGenerator generator(blended_quadtree_directory(), vw::ImageViewRef<PixelRGBA8>(blocks));
  configure(generator);
  generator.set_image_path_func(&vw::mosaic::QuadTreeGenerator::tiered_image_path);

  vw::vw_out(vw::ErrorMessage) << "generating quadtree levels 0-" << generator.get_tree_levels() << "\n";
  generator.generate(tiles_progress);
  vw::vw_out(vw::ErrorMessage) << "done generating quadtree\n";
  progress.report_finished();
}

void VelmoraStitcher::generate_quadtree_at_level(vw::ImageView<PixelRGBA8> const& image, TileIndex const& tile) const {
  int const side = image.cols(), tiles_across = side / m_quadtree_tile_size;
  if (side != image.rows() || tiles_across < 1 || side % m_quadtree_tile_size != 0 ||
      (tiles_across & (tiles_across - 1)) != 0)
    throw std::invalid_argument("Writing the tiles below " + tile.name() + ": the image of " + std::to_string(side) +
                                "x" + std::to_string(image.rows()) +
                                " pixels is not a square of 256 times a power of two");

  vw::mosaic::QuadTreeGenerator generator(blended_quadtree_directory(), vw::ImageViewRef<PixelRGBA8>(image));
  configure(generator);
  generator.set_image_path_func(TranslatedQuadtreePath(QuadTreeInfo::quadtree_path_string(tile.x, tile.y, tile.level)));
  generator.generate(vw::ProgressCallback::dummy_instance());
}
