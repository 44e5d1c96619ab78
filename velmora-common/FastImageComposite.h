// Multi-band (Laplacian pyramid) blending in signed 16-bit fixed point, and
// the seam-mask compositor built on it.
//
// Method: Burt-Adelson multiresolution spline. Each source becomes a
// Laplacian pyramid of premultiplied-then-unpremultiplied colour bands,
// weighted per level by a Gaussian pyramid of its seam mask; the weighted
// bands are summed over an output box, each level is normalised by its own
// weight sum, and the pyramid is collapsed by bilinear doubling.
//
// Fixed point: a mask scale s (16384 = 2^14 everywhere in the stitch) stands
// for weight 1.0 and for full intensity; an 8-bit value v enters as
// trunc(v * s / 255) and leaves as trunc(value * 255 / s), so a constant
// 1..254 comes back one lower while 0 and 255 are kept.
//
// Rounding of the reduce step (kernel 1/4 1/2 1/4 on both axes): the exact
// weighted sum n/16 is rounded to nearest with halves toward +infinity,
// computed as (n + 8) >> 4 on 32-bit integers. This is bit-identical to the
// image library's float separable convolution of the same kernel (its float
// sums are exact for 16-bit inputs) and keeps constants constant.
//
// Levels live in their own integer coordinates: sample j of level k+1 sits
// at 2j of level k; halving truncates toward zero. Boxes have an exclusive
// maximum.
//
// Seams (FastImageComposite): every source's seam mask keeps the pixels where
// its grassfire distance (to its own transparent pixels or border) is the
// largest; a tie goes to the higher source index. Sources' pixels, distance
// maps and pyramids are cache entries of the image library's process-wide
// cache, so memory stays within the cache budget; any box of the composite is
// blended on demand from the pyramids that reach it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <vw/Core/Cache.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/ImageViewRef.h>
#include <vw/Image/PixelTypes.h>
#include <vw/Math/BBox.h>

namespace vw {
namespace mosaic {

// Diagnostic level of the source-pyramid generator: above 0 one line per
// level, above 1 the statistics of every intermediate image. 0 in the stitch.
extern int pyramid_debug;

// Number of pyramid levels for a smallest source side `size` at blend
// fraction `blend_frac`: ceil(log2(size * blend_frac)) + 1, at most
// `nlevel_max`. Logs one line. A result below 1 (size * blend_frac < 1) is an
// internal error: callers check their sizes first.
int num_pyramid_levels(int size, float blend_frac, int nlevel_max);

// An image with its place in its level's coordinates. Copies share pixels;
// subtract_expanded and scale change the shared pixels in place.
template <class PixelT>
class PositionedImage {
public:
  PositionedImage() = default;
  // bbox must have exactly the image's size (asserted).
  PositionedImage(ImageView<PixelT> const& image, BBox2i const& bbox);

  // One level coarser: [1/4 1/2 1/4] on both axes over the image padded with
  // zeros to even coordinates, every second sample, plus one repeated last
  // sample per axis. [0,4) reduces to [-1,4); [1,4) and [1,5) to [0,4).
  PositionedImage reduce() const
    requires std::is_same_v<PixelChannelT<PixelT>, int16>;

  // Subtracts the bilinear doubling of `coarse` (the next coarser level) in
  // place, with 16-bit wrap-around: integer means (truncating) inside,
  // the library's bilinear resampling (rounded) on the rim, nothing outside
  // the doubled coarse image.
  void subtract_expanded(PositionedImage const& coarse)
    requires std::is_same_v<PixelChannelT<PixelT>, int16>;

  // Multiplies every channel by mask / s (32-bit product, truncating
  // division) where the mask lies; pixels outside the mask's box become 0.
  void scale(PositionedImage<int16> const& mask, int s);

  // Adds this image into `dest`, which lies at (x, y), over their overlap:
  // channel-wise sum with wrap-around, or, with `over`, first multiplies the
  // destination by (1 - alpha / full) (full = the channel type's maximum).
  void addto(ImageView<PixelT> const& dest, int x, int y, bool over) const;

  ImageView<PixelT> image;
  BBox2i bbox;
};

// The positioned images of one source, finest level (full resolution) first.
template <class PixelT>
class Pyramid : public std::vector<PositionedImage<PixelT>> {};

// Fills `level_bboxes` with the n boxes of an output pyramid over `bbox` and
// `expanded_bbox` with the box widened to the coarsest level's grid: the
// sources that intersect it are the ones that reach the box.
void compute_pyramid_bboxes(int nlevel, BBox2i const& bbox, std::vector<BBox2i>& level_bboxes,
                            BBox2i& expanded_bbox);

// Logs size and per-channel minimum and maximum.
void image_stats(ImageView<int16> const& image);
void image_stats(ImageView<PixelRGBA<int16>> const& image);

// The in-memory output pyramid of one box: sums the masked pyramids of the
// sources that reach it and collapses them into one blended image. Used by
// one thread, once: construct, add, (replace the coarsest level), collapse.
// Instantiated for 8-bit RGBA output and sources, RGBA int16 levels only.
template <class OutPixelT = PixelRGBA<uint8>, class SrcPixelT = PixelRGBA<uint8>,
          class PyrPixelT = PixelRGBA<int16>>
class MemoryImageComposite {
public:
  using pyramid_type = Pyramid<PyrPixelT>;

  MemoryImageComposite(int nlevel, BBox2i const& output_bbox, int mask_scale);

  // Appends the n masked levels of one source lying at `bbox` (image and
  // mask must have its size): colour = band * weight / s, alpha = weight.
  static void generate_source_pyramid(BBox2i const& bbox, ImageView<SrcPixelT> const& image,
                                      ImageView<uint8> const& mask, int nlevel, int mask_scale,
                                      pyramid_type& out);

  // Adds level k of p (at least n levels) into output level k.
  void add_to_output_pyramid(pyramid_type const& p);

  // Replaces the coarsest level by an 8-bit image of exactly its size (whose
  // values the collapse normalises by their own alpha). `level` names it in
  // the log and is the coarsest index.
  void replace_pyramid_level(int level, ImageView<SrcPixelT> const& image);

  // Collapses into `out` (the output box's size): alpha 255 where some
  // source had weight at full resolution, (0,0,0,0) elsewhere. Leaves the
  // composite spent.
  void collapse_pyramid(ImageView<OutPixelT>& out);

  int nlevel() const { return m_nlevel; }
  int mask_scale() const { return m_mask_scale; }
  std::vector<BBox2i> const& level_bboxes() const { return m_level_bboxes; }
  BBox2i const& expanded_bbox() const { return m_expanded_bbox; }

private:
  int m_nlevel;
  int m_mask_scale;
  std::vector<BBox2i> m_level_bboxes;
  BBox2i m_expanded_bbox;
  std::vector<ImageView<PyrPixelT>> m_output_pyramid;
};

namespace internal {

// What the pyramid generators read: fixed once the composite is prepared.
// Shared by the composite, its copies and its cache entries, so a cached
// pyramid can be regenerated whichever of them is still alive.
struct CompositeGeometry {
  std::vector<BBox2i> bboxes;  // per source, in composite coordinates after prepare
  std::vector<std::string> mask_filenames;
  int nlevel = 0;
  int mask_scale = 0;
};

struct SourceGenerator {
  ImageViewRef<PixelRGBA<uint8>> source;
  std::string name;  // "Image " + index
  std::size_t size() const;
  std::shared_ptr<ImageView<PixelRGBA<uint8>>> generate() const;
};

struct GrassfireGenerator {
  Cache::Handle<SourceGenerator> source;
  int32 cols, rows;
  std::size_t size() const;
  std::shared_ptr<ImageView<uint16>> generate() const;
};

struct PyramidGenerator {
  std::shared_ptr<const CompositeGeometry> geometry;
  Cache::Handle<SourceGenerator> source;
  int index;
  std::size_t size() const;
  std::shared_ptr<Pyramid<PixelRGBA<int16>>> generate() const;
};

}  // namespace internal

// The seam-mask compositor: a lazily evaluated 8-bit RGBA image (one plane)
// of the size of bbox(). Insert the sources, set the draft mode and blend
// fraction, optionally replace the box, prepare once, then rasterise any
// boxes (relative to the box's minimum), from several threads or copies if
// wanted. Copies share the sources, cache entries and generated values.
// Instantiated for 8-bit RGBA output and sources, RGBA int16 levels only.
template <class OutPixelT = PixelRGBA<uint8>, class SrcPixelT = PixelRGBA<uint8>,
          class PyrPixelT = PixelRGBA<int16>>
class FastImageComposite {
public:
  using pixel_type = OutPixelT;
  using result_type = OutPixelT;

  explicit FastImageComposite(int mask_scale);

  // Appends a source placed at (x, y); its seam mask goes to mask_filename.
  void insert(ImageViewRef<SrcPixelT> const& image, int x, int y, std::string const& mask_filename);

  // Translates the source boxes to the composite box's corner, sets the
  // level count and (unless drafting) writes every seam mask. A source too
  // small for one pyramid level is refused with vw::ArgumentErr.
  void prepare(ProgressCallback const& progress = ProgressCallback::dummy_instance());

  // Computes every source's seam mask and writes it: 255 where the source
  // owns the pixel, 0 elsewhere.
  void generate_masks(ProgressCallback const& progress = ProgressCallback::dummy_instance()) const;

  // The blended (or drafted) pixels of a box in composite coordinates.
  ImageView<OutPixelT> blend_patch(BBox2i const& bbox) const;
  ImageView<OutPixelT> draft_patch(BBox2i const& bbox) const;

  // Settings, before prepare.
  void set_draft_mode(bool draft) { m_draft_mode = draft; }
  void set_blend_frac(float frac) { m_blend_frac = frac; }
  void set_bbox(BBox2i const& bbox) { m_bbox = bbox; }

  bool draft_mode() const { return m_draft_mode; }
  float blend_frac() const { return m_blend_frac; }
  BBox2i const& bbox() const { return m_bbox; }
  int nlevel() const { return m_geometry->nlevel; }
  int num_sources() const { return int(m_sources.size()); }
  std::vector<BBox2i> const& bboxes() const { return m_geometry->bboxes; }
  std::vector<std::string> const& mask_filenames() const { return m_geometry->mask_filenames; }

  // The view protocol: one plane of bbox()'s size; a region is one patch.
  int32 cols() const { return m_bbox.width(); }
  int32 rows() const { return m_bbox.height(); }
  int32 planes() const { return 1; }
  OutPixelT operator()(int32 x, int32 y, int32 p = 0) const;
  void rasterize_into(ImageView<OutPixelT> const& dest, int32 x0, int32 y0) const;

private:
  std::shared_ptr<internal::CompositeGeometry> m_geometry;
  BBox2i m_bbox;
  bool m_draft_mode = false;
  int m_mask_scale;
  Cache* m_cache;
  float m_blend_frac = 0.5f;
  std::vector<ImageViewRef<SrcPixelT>> m_sources;
  std::vector<Cache::Handle<internal::SourceGenerator>> m_source_handles;
  std::vector<Cache::Handle<internal::PyramidGenerator>> m_pyramid_handles;
};

}  // namespace mosaic
}  // namespace vw
