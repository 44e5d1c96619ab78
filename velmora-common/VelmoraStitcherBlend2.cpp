// Blend pass 2: pass-1 masks and tiles brought to full resolution, the block
// blend and draft of one work tile, and the workers that run them over the
// tile status set (see VelmoraStitcherBlend2.h).
#include "velmora-common/VelmoraStitcherBlend2.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include <vw/Core/Exception.h>
#include <vw/Core/Stopwatch.h>
#include <vw/Image/Interpolation.h>

#include "common/Global.h"
#include "common/SystemUtils.h"
#include "velmora-common/FastImageComposite.h"
#include "velmora-common/ImageProjector.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraProjector.h"
#include "velmora-common/VelmoraStitcher.h"

using vw::BBox2i;
using vw::Vector2i;

namespace {

// Debug-level lines in the "console" log namespace; every trace line in this file goes through it.
std::ostream& console() { return vw::vw_out(vw::DebugMessage, "console"); }

// Integer division rounding toward minus infinity, so that a box rounds
// outward to whole coarse pixels on both sides of the origin.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// Ceiling comes from flooring the negated value: ceil_div(5, 4) = -floor_div(-5, 4) = -(-((5 + 3)
// / 4)) = 2, and ceil_div(-5, 4) = -floor_div(5, 4) = -1.
int ceil_div(int a, int b) { return -floor_div(-a, b); }

// The mask scale standing for weight 1.0 throughout the blend.
constexpr int kMaskScale = 16384;

using BlockComposite = vw::mosaic::MemoryImageComposite<PixelRGBA8, PixelRGBA8, vw::PixelRGBA<vw::int16>>;

}  // namespace

// --- Pass-1 masks and tiles ---------------------------------------------------

bool fit_tight_bbox(vw::ImageView<vw::uint8> const& mask, BBox2i& box) {
  vw::ScopedWatch watch("fit_tight_bbox");
  box = BBox2i();
  // Each row is scanned for its first and last non-zero pixel, so the cost is one pass over the
  // whole mask.
  for (int y = 0; y < mask.rows(); ++y) {
    const vw::uint8* row = &mask(0, y);
    int x0 = -1, x1 = -1;
    for (int x = 0; x < mask.cols(); ++x)
      if (row[x]) {
        if (x0 < 0) x0 = x;
        x1 = x;
      }
    // A row with no non-zero pixel adds nothing to the box.
    if (x0 < 0) continue;
    // Growing by both corners makes the box's maximum exclusive: non-zero pixels only at x = 3..5
    // of row 7 give [3, 6) x [7, 8).
    box.grow(Vector2i(x0, y));
    box.grow(Vector2i(x1 + 1, y + 1));
  }
  return !box.empty();
}

bool upsample(BBox2i const& mask_box1, BBox2i const& tight_box1, vw::ImageView<vw::uint8> const& mask1, int scale,
              BBox2i const& request, BBox2i& box2, vw::ImageView<vw::uint8>& mask2) {
  vw::ScopedWatch watch("upsample");
  VELMORA_ASSERT(mask1.cols() == mask_box1.width());
  VELMORA_ASSERT(mask1.rows() == mask_box1.height());
  // Rounds the request outward to whole mask pixels: with scale 4, a request from x = -5 to 9
  // gives floor_div(-5, 4) = -2 and ceil_div(9, 4) = 3, so mask columns [-2, 3) and box2 columns
  // [-8, 12).
  BBox2i b(Vector2i(floor_div(request.min().x(), scale), floor_div(request.min().y(), scale)),
           Vector2i(ceil_div(request.max().x(), scale), ceil_div(request.max().y(), scale)));
  // Cutting to the tight box drops every mask pixel that is all zero, so the replication below
  // touches only pixels that can carry weight.
  b.crop(tight_box1);
  // Returns before box2 or mask2 is written.
  if (b.empty()) return false;
  box2 = BBox2i(b.min() * scale, b.max() * scale);
  // Offsets of the cut box inside mask1, whose pixel (0, 0) lies at mask_box1's minimum corner.
  const int ox = b.min().x() - mask_box1.min().x(), oy = b.min().y() - mask_box1.min().y();
  const int nx = b.width(), ny = b.height();
  VELMORA_ASSERT(ox >= 0 && oy >= 0);
  VELMORA_ASSERT(ox + nx <= mask1.cols());
  VELMORA_ASSERT(oy + ny <= mask1.rows());
  vw::ImageView<vw::uint8> out(scale * nx, scale * ny);
  int rows_done = 0;
  // Each input row fills the first of its scale output rows with every pixel repeated scale times;
  // that row is then copied to the next scale - 1 rows, so each mask pixel becomes a scale x scale
  // square.
  for (int y = 0; y < ny; ++y) {
    vw::uint8* first = &out(0, y * scale);
    const vw::uint8* in = &mask1(ox, oy + y);
    for (int x = 0; x < nx; ++x) std::fill_n(first + x * scale, scale, in[x]);
    for (int k = 1; k < scale; ++k) std::copy_n(first, scale * nx, &out(0, y * scale + k));
    rows_done += scale;
  }
  VELMORA_ASSERT(rows_done == scale * ny);
  VELMORA_ASSERT(out.cols() == box2.width() && out.rows() == box2.height());
  // mask2 is assigned only once the output is complete.
  mask2 = out;
  return true;
}

namespace internal {
bool read_pass1_tile(std::string const& file, int tile_size, vw::ImageView<vw::PixelRGBA<vw::uint8>>& tile) {
  try {
    vw::read_image(tile, file);
  } catch (std::exception const&) {
    return false;  // missing or damaged: the caller decides whether that is worth a word
  }
  // A tile that reads but is not tile_size square is also refused.
  return tile.cols() == tile_size && tile.rows() == tile_size;
}
}  // namespace internal

bool VelmoraStitcher::upsample_pass1_mask(std::string const& mask_file, Vector2i const& pass1_origin,
                                          BBox2i const& request, vw::ImageView<vw::uint8>& mask,
                                          BBox2i& mask_box) const {
  vw::ScopedWatch watch("VelmoraStitcher::upsample_pass1_mask");
  console() << "reading " << mask_file << "\n";
  vw::ImageView<vw::uint8> mask1;
  {
    vw::ScopedWatch read_watch("VelmoraStitcher::upsample_pass1_mask/read_image");
    // The whole pass-1 mask of the picture is read on each call, whatever the request size.
    vw::read_image(mask1, mask_file);
  }
  BBox2i tight;
  // An all-zero mask means the picture has no share of the seam layout, so the caller skips it.
  if (!fit_tight_bbox(mask1, tight)) {
    console() << "yowsa! mask is empty, skipping this input image\n";
    return false;
  }
  // The mask image placed in the pass-1 projection frame at the picture's pass-1 corner.
  const BBox2i mask_box1 = BBox2i(Vector2i(0, 0), Vector2i(mask1.cols(), mask1.rows())) + pass1_origin;
  // The factor 2^m_pass2_levels takes pass-1 pixels to pass-2 pixels: with m_pass2_levels = 3, one
  // mask pixel covers 8 x 8 block pixels.
  return upsample(mask_box1, tight + pass1_origin, mask1, 1 << m_pass2_levels, request, mask_box, mask);
}

// --- Block blending ---------------------------------------------------------------

int num_relevant_projectors(VelmoraProjector const& projector, BBox2i const& box) {
  int n = 0;
  for (int i = 0; i < projector.num_image_projectors(); ++i)
    if (projector.get_image_projector(i).get_bbox().intersects(box)) ++n;
  return n;
}

void VelmoraStitcher::project_image_in_bbox(ImageProjector const& projector, BBox2i const& box,
                                            vw::ImageView<PixelRGBA8>& out) {
  vw::ScopedWatch watch("VelmoraStitcher::project_image_in_bbox");
  projector.project(out, box, vw::BilinearInterpolation());
  // Both sides go to 64 bits before the product, so a large box cannot overflow int.
  m_num_projected_pixels.fetch_add(std::uint64_t(box.width()) * std::uint64_t(box.height()));
}

void VelmoraStitcher::blend_projected_image_in_block(TileIndex const&, ImageProjector const& projector,
                                                     std::string const& mask_file, Vector2i const& pass1_origin,
                                                     BBox2i const& request, BlockComposite& composite) {
  vw::ScopedWatch watch("VelmoraStitcher::blend_projected_image_in_block");
  vw::ImageView<vw::uint8> mask;
  BBox2i mask_box;
  // No mask pixel reaches the request, so the picture adds nothing to this block.
  if (!upsample_pass1_mask(mask_file, pass1_origin, request, mask, mask_box)) return;
  vw::ImageView<PixelRGBA8> picture;
  // Only the box the mask covers is projected, not the picture's whole box.
  project_image_in_bbox(projector, mask_box, picture);
  BlockComposite::pyramid_type pyramid;
  const Vector2i origin = m_pass2_projector->get_output_bounds().min();
  // The composite works in block pixels, so the mask box is moved from the pass-2 projection frame
  // by the output bounds' minimum corner.
  BlockComposite::generate_source_pyramid(mask_box - origin, picture, mask, composite.nlevel(), kMaskScale, pyramid);
  composite.add_to_output_pyramid(pyramid);
}

void VelmoraStitcher::blend_block(TileIndex const& tile, BBox2i const& bbox_proj, vw::ImageView<PixelRGBA8>& block,
                                  vw::ProgressCallback const& progress, float blend_frac) {
  vw::ScopedWatch watch("VelmoraStitcher::blend_block");
  VELMORA_ASSERT(m_pass2_levels >= 1);
  const Vector2i origin = m_pass2_projector->get_output_bounds().min();
  const BBox2i block_box = bbox_proj - origin;

  // The smallest side over every pass-2 picture, not just those near this block, so every block
  // gets the same level count.
  int smallest = std::numeric_limits<int>::max();
  for (int i = 0; i < m_pass2_projector->num_image_projectors(); ++i) {
    const BBox2i b = m_pass2_projector->get_image_projector(i).get_bbox();
    smallest = std::min(smallest, std::min(b.width(), b.height()));
  }
  // The block's coarsest level must be the 257 x 257 pass-1 image, so the
  // composite needs exactly m_pass2_levels + 1 levels. A small picture would
  // give fewer; it then blends over a wider region than blend_frac asks,
  // which costs nothing in quality and keeps the block buildable.
  int nlevels = m_pass2_levels + 1;
  // With m_pass2_levels = 3 the threshold is 4: a smallest side of 1000 at blend_frac 0.1 gives
  // 100 and lets num_pyramid_levels decide, while 30 at 0.1 gives 3 and keeps nlevels at 4.
  if (float(smallest) * blend_frac > float(1 << (m_pass2_levels - 1)))
    nlevels = vw::mosaic::num_pyramid_levels(smallest, blend_frac, m_pass2_levels + 1);
  else
    console() << "blend_block: smallest picture side " << smallest << " at blend_frac " << blend_frac
              << " gives too few levels; using " << nlevels << "\n";

  BlockComposite composite(nlevels, block_box, kMaskScale);
  // The composite's expanded box, moved back to projection pixels so that it can be tested against
  // the projector boxes.
  const BBox2i request = composite.expanded_bbox() + origin;

  {
    vw::SubProgressCallback sub(progress, 0.0, 0.7);
    const int n = num_relevant_projectors(*m_pass2_projector, request);
    // With no picture in reach the sub-progress is finished at once, and the loop below never
    // divides by n.
    if (n == 0) sub.report_progress(1.0);
    int count = 0;
    for (int j = 0; j < m_pass2_projector->num_image_projectors(); ++j) {
      ImageProjector const& projector = m_pass2_projector->get_image_projector(j);
      if (!projector.get_bbox().intersects(request)) continue;
      console() << "blend_block:   image " << j << " NEEDED\n";
      // Index j picks the same picture in the pass-1 grid and the mask file blend pass 1 wrote
      // under that index, so both grids must list pictures in the same order.
      const Vector2i pass1_origin = m_pass1_projector->get_image_projector(j).get_bbox().min();
      blend_projected_image_in_block(tile, projector, mask_filename(j), pass1_origin, request, composite);
      ++count;
      sub.report_progress(double(count) / n);
    }
    VELMORA_ASSERT(count == n);
  }

  vw::ImageView<PixelRGBA8> pass1;
  // Size tile_size + 1 at offset 0: the work tile's pass-1 tile plus one column and one row taken
  // from its right and lower neighbours.
  assemble_image_from_pass1_tile_files(blended_quadtree_directory(), m_quadtree_info, m_tile_file_type, tile,
                                       m_quadtree_tile_size, m_quadtree_tile_size + 1, 0, pass1);
  // The coarsest level is overwritten with pass 1's blended pixels before the collapse, so this
  // band matches the preview.
  composite.replace_pyramid_level(m_pass2_levels, pass1);
  composite.collapse_pyramid(block);
  progress.report_progress(1.0);
}

void VelmoraStitcher::draft_projected_image_in_block(TileIndex const&, ImageProjector const& projector,
                                                     BBox2i const& bbox_proj, vw::ImageView<PixelRGBA8>& block) {
  vw::ScopedWatch watch("VelmoraStitcher::draft_projected_image_in_block");
  BBox2i part = projector.get_bbox();
  // Only the part of the picture inside the block is projected.
  part.crop(bbox_proj);
  if (part.empty()) return;
  vw::ImageView<PixelRGBA8> picture;
  project_image_in_bbox(projector, part, picture);
  const BBox2i at = part - bbox_proj.min();
  console() << "draft_projected_image_in_block requested_bbox_proj = " << part << " requested_bbox_pic = " << at
            << "\n";
  for (int y = 0; y < at.height(); ++y)
    for (int x = 0; x < at.width(); ++x) {
      PixelRGBA8 const& p = picture(x, y);
      PixelRGBA8& d = block(at.min().x() + x, at.min().y() + y);
      // Source-over composition: an opaque picture pixel (alpha 255) gives keep 0 and replaces the
      // block pixel; the picture's channels are added without being scaled.
      const double keep = 1.0 - p.a() / 255.0;
      for (int c = 0; c < 4; ++c) d[c] = vw::uint8(vw::uint8(d[c] * keep) + p[c]);
    }
}

void VelmoraStitcher::draft_block(TileIndex const& tile, BBox2i const& bbox_proj, vw::ImageView<PixelRGBA8>& block,
                                  vw::ProgressCallback const& progress) {
  vw::ScopedWatch watch("VelmoraStitcher::draft_block");
  // The block starts fully transparent, so pixels no picture covers stay empty.
  block.set_size(bbox_proj.width(), bbox_proj.height());
  for (int y = 0; y < block.rows(); ++y)
    for (int x = 0; x < block.cols(); ++x) block(x, y) = PixelRGBA8();
  const int n = num_relevant_projectors(*m_pass2_projector, bbox_proj);
  // No picture in reach: the block stays transparent and the progress is finished.
  if (n == 0) {
    progress.report_progress(1.0);
    return;
  }
  int count = 0;
  for (int j = 0; j < m_pass2_projector->num_image_projectors(); ++j) {
    ImageProjector const& projector = m_pass2_projector->get_image_projector(j);
    if (!projector.get_bbox().intersects(bbox_proj)) continue;
    draft_projected_image_in_block(tile, projector, bbox_proj, block);
    ++count;
    progress.report_progress(double(count) / n);
  }
  VELMORA_ASSERT(count == n);
}

// --- Workers ------------------------------------------------------------------------

namespace {

// The progress the workers share. It forwards everything to the caller's
// callback but keeps an abort flag of its own, raised by a failing worker:
// the other workers stop at their next report even when the caller's
// callback ignores abort requests, and a failure is not mistaken for a user
// cancel.
class Pass2Progress : public vw::SubProgressCallback {
 public:
  // Spans the parent's whole range, so reports pass through unchanged.
  explicit Pass2Progress(vw::ProgressCallback const& parent) : SubProgressCallback(parent, 0.0, 1.0) {}
  // Either a worker's failure or the caller's own cancel stops every worker at its next report.
  bool abort_requested() const override { return m_failed.load() || SubProgressCallback::abort_requested(); }
  // Sets only the local flag and does not forward it to the parent.
  void request_abort() const override { m_failed.store(true); }

 private:
  // Atomic because the workers raise and read it from different threads; mutable because
  // request_abort is const.
  mutable std::atomic<bool> m_failed{false};
};

}  // namespace

BlendPass2Thread::BlendPass2Thread(VelmoraStitcher* stitcher, vw::ProgressCallback const* progress, bool draft,
                                   float blend_frac, int total_tiles)
    : m_stitcher(stitcher), m_progress(progress), m_draft(draft), m_blend_frac(blend_frac),
      m_total_tiles(total_tiles) {}

std::string BlendPass2Thread::name() const {
  // pthread_self names the calling thread, so the call made at construction in blend_pass2 shows
  // the stitch thread's id, not the worker's.
  return velmora::string_printf("BlendPass2Thread(%p)", reinterpret_cast<void*>(pthread_self()));
}

void BlendPass2Thread::operator()() {
  try {
    console() << name() << ": starting\n";
    int finished = 0;
    TileIndex tile(0, 0, 0);
    // get_work_subtree fills tile with the next work tile; the loop ends when it returns false.
    while (m_stitcher->m_tile_status_set->get_work_subtree(tile)) {
      // Each tile is worth 1 / m_total_tiles of the shared progress.
      vw::ThreadProgressCallback tile_progress(*m_progress, 1.0 / m_total_tiles);
      m_stitcher->blend_and_write_subtree(tile, m_draft, m_blend_frac, tile_progress);
      // A tile is marked done only after its whole subtree is written; an exception skips this.
      m_stitcher->m_tile_status_set->mark_subtree_done(tile);
      ++finished;
      console() << name() << ": finished tile (total finished=" << finished << ")\n";
    }
    console() << name() << ": processed " << finished << " tiles\n";
  } catch (vw::Aborted const&) {
    console() << "BlendPass2Thread caught \"Aborted\" exception, terminating\n";
  } catch (std::exception const& e) {
    m_exception_store.store_exception(e);
    console() << "BlendPass2Thread caught exception " << e.what() << ", storing for parent rethrow\n";
    // Stored before the abort is raised, so the stitch thread finds the error when the workers
    // finish.
    m_progress->request_abort();
  }
}

void VelmoraStitcher::generate_quadtree_below_level(vw::ImageView<PixelRGBA8> const& block,
                                                    TileIndex const& tile) const {
  vw::vw_out(vw::ErrorMessage, "console")
      << "generating_quadtree_below_level "
      << velmora::string_printf("tile(x=%d,y=%d,l=%d)", tile.x, tile.y, tile.level) << "\n";
  vw::ScopedWatch watch("VelmoraStitcher::generate_quadtree_below_level");
  VELMORA_ASSERT(block.cols() == block.rows());
  VELMORA_ASSERT(block.cols() % 2 == 0);
  // Each quarter of the block is the image of one child tile: for tile (3, 5) at level 4 and a
  // 2048-pixel block, i = 1, j = 0 gives child (6, 11) at level 5 from block pixels starting at
  // (0, 1024).
  const int h = block.cols() / 2;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      const TileIndex child(2 * tile.x + j, 2 * tile.y + i, tile.level + 1);
      vw::ImageView<PixelRGBA8> quarter(h, h);
      block.rasterize_into(quarter, j * h, i * h);
      generate_quadtree_at_level(quarter, child);
    }
}

void VelmoraStitcher::blend_and_write_subtree(TileIndex const& tile, bool draft, float blend_frac,
                                              vw::ProgressCallback const& progress) {
  VELMORA_ASSERT(tile.level == m_tile_status_set->work_level());
  console() << "\n";
  console() << velmora::string_printf("blend_and_write_subtree: tile level=%d x=%d y=%d\n", tile.level, tile.x, tile.y);
  vw::ScopedWatch watch("VelmoraStitcher::blend_and_write_subtree");
  // QuadTreeInfo boxes are in block pixels; adding the output bounds' corner gives projection
  // pixels, the frame the projectors use.
  const BBox2i bbox_proj = m_quadtree_info.get_bbox(tile) + m_pass2_projector->get_output_bounds().min();
  console() << "blend_and_write_subtree: tile_bbox_proj = " << bbox_proj << "\n";
  vw::ImageView<PixelRGBA8> block;
  {
    // Blending or drafting takes the first 80% of the tile's progress; the tile writing below
    // reports only at its end.
    vw::SubProgressCallback sub(progress, 0.0, 0.8);
    if (draft)
      draft_block(tile, bbox_proj, block, sub);
    else
      blend_block(tile, bbox_proj, block, sub, blend_frac);
  }
  generate_quadtree_below_level(block, tile);
  progress.report_progress(1.0);
  vw::vw_out(vw::ErrorMessage, "console") << "Done generating quadtree\n";
}

void VelmoraStitcher::blend_pass2(Vector2i const& projection_size, vw::ProgressCallback const& progress, bool draft,
                                  float blend_frac) {
  vw::ScopedWatch watch("VelmoraStitcher::blend_pass2");
  VELMORA_ASSERT(m_pass2_levels >= 1);
  VELMORA_ASSERT(m_pass2_projector && m_tile_status_set);
  // At least one worker even when the thread setting is zero or negative.
  const int n = std::max(1, global::max_num_threads);
  console() << "\n";
  console() << "Starting blend_pass2, draft=" << (draft ? 1 : 0) << ", using " << n << " threads\n";
  console() << "projection_size for pass2 = " << projection_size << "\n";
  const int work_level = m_tile_status_set->work_level();
  console() << "blend_pass2: generating quadtree levels " << work_level + 1 << "-" << m_quadtree_info.m_nlevels - 1
            << "\n";
  const int total = m_tile_status_set->num_total_subtrees() - 1;
  // What blend pass 1 freed stays in its thread's heap arena, out of reach
  // of the worker threads below unless handed back first.
  release_free_memory();

  Pass2Progress shared(progress);
  std::vector<std::shared_ptr<BlendPass2Thread>> tasks(n);
  std::shared_ptr<BlendPass2Thread> failed;
  {
    vw::FifoWorkQueue queue(n);
    for (int i = 0; i < n; ++i) {
      auto task = std::make_shared<BlendPass2Thread>(this, &shared, draft, blend_frac, total);
      console() << task->name() << ": constructed (total tiles=" << total << ")\n";
      tasks[i] = task;
      queue.add_task(task);
    }
    for (auto const& task : tasks) {
      task->wait();
      // When several workers fail, the last one in list order is the one rethrown.
      if (task->exception_store().has_exception()) failed = task;
    }
  }

  // Nothing waits for ever on a pass that will not finish: the viewer,
  // exports and uploads waiting for tiles are woken and end with the abort.
  if (failed) {
    // Abandoning the set wakes everything waiting on tiles before the error leaves this method.
    m_tile_status_set->abandon();
    console() << "VelmoraStitcher::blend_pass2:  rethrowing child exception\n";
    // "temporary" stays: the seam masks help to diagnose the failure.
    failed->exception_store().throw_exception();
  }
  console() << "VelmoraStitcher::blend_pass2:  no child exception\n";
  // Progress short of 1 means some tiles never reported, such as when the set was abandoned under
  // the pass.
  if (progress.abort_requested() || std::fabs(shared.progress() - 1) >= 1e-6) {
    // Cancelled (or the set was abandoned under the pass): the tiles written
    // so far stay, the seam masks go, the waiters wake.
    m_tile_status_set->abandon();
    // Errors while removing are ignored here, so the abort below is what leaves the method.
    std::error_code ignored;
    std::filesystem::remove_all(temporary_directory(), ignored);
    // When the caller's callback has a cancel pending, its own abort is raised first.
    progress.abort_if_requested();
    throw vw::Aborted("blend pass 2 ended before every work tile was done");
  }
  console() << "Deleting " << temporary_directory() << "\n";
  // No error code here: a failure to remove the masks after a complete pass throws.
  std::filesystem::remove_all(temporary_directory());
  progress.report_finished();
  // Reached only after every tile was written.
  m_pass2_projector->clear_cache();
}
