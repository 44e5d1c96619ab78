// The projector grid: one ImageProjector per picture-grid cell, all placed in
// one output projection. Every grid column gets its own copy of the output
// projection whose x range (the left wrap) is centred on the column's mean
// viewing direction, so neighbouring columns continue each other across the
// projection's seam. When the pictures cover the full circle, the last and
// the first column are copied one projection width to the left (column -1)
// and to the right (column NC). The grid owns the cache of source pictures
// its projectors render from; the cache locks itself and generates each
// picture once, however many renders want it at the same time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <vw/Core/Cache.h>
#include <vw/Math/BBox.h>
#include <vw/Math/Vector.h>

#include "velmora-common/ImageProjector.h"

class VelmoraStitcher;

class VelmoraProjector {
 public:
  // An empty grid with a cache of cache_size source pictures (0: nothing is
  // kept between renders). The stitcher and the adjuster must outlive it.
  VelmoraProjector(VelmoraStitcher& stitcher, std::shared_ptr<VignetteCorrector> vignette_corrector,
                   ExposureAdjuster const* exposure_adjuster, unsigned long cache_size);
  VelmoraProjector(VelmoraProjector const&) = delete;
  VelmoraProjector& operator=(VelmoraProjector const&) = delete;
  // The projectors hold handles into the cache: they go first.
  ~VelmoraProjector();

  // Fills the grid from the stitcher's picture grid; called once. Pictures
  // never opened are opened to learn their size (their read error passes
  // through). With write_debug_file set, the outlines of all projectors are
  // plotted into the PostScript file debug_file_path, complete when this
  // returns; a plot that cannot be created is skipped with a warning.
  void generate_image_projector_grid(std::shared_ptr<Projection> projection, int input_subsample, int output_subsample,
                                     bool write_debug_file = false, std::string const& debug_file_path = "");

  // The same grid for the output projection enlarged factor times, reading at
  // input_subsample, with a cache of its own; every box is factor times this
  // grid's. Nudges are not carried over.
  std::shared_ptr<VelmoraProjector> create_scaled_copy(int factor, int input_subsample, int cache_size) const;

  // Source-pixel offset of every projector.
  void nudge(vw::Vector2 const& offset);
  // Drops every held source picture; renders regenerate them. No render may
  // be running.
  void clear_cache();

  void set_output_bounds(vw::BBox2i const& bounds) { m_output_bounds = bounds; }
  vw::BBox2i get_output_bounds() const { return m_output_bounds; }
  bool is_360_wrap() const { return m_360_wrap; }

  // (NC + 2) x NR with the wrap, else NC x NR.
  int num_image_projectors() const;
  int capacity_image_projectors() const;
  // Projector i, column by column from the left, each column from the top.
  ImageProjector& get_image_projector(int i) const;
  // Slot of grid location (x, y), -1 <= x <= NC; -1 outside.
  int get_image_projector_index(vw::Vector2i const& loc) const;
  // Null outside the grid or for an empty slot.
  ImageProjector* get_image_projector_from_grid_loc(vw::Vector2i const& loc) const;
  // The projector's box within the output bounds.
  vw::BBox2i get_cropped_image_projector_bbox(ImageProjector const& projector) const;

  // Steps of the generation.
  std::shared_ptr<Projection> create_projection(double left_wrap) const;
  double compute_left_wrap_for_column(int column, Projection const* projection) const;
  // writer: the outline plot, or null.
  void generate_image_projector_column(int input_subsample, int output_subsample, int column, Postscript* writer,
                                       double left_wrap);
  vw::BBox2i compute_output_bounds() const;

 private:
  int num_columns() const;
  int num_rows() const;
  void set_slot(vw::Vector2i const& loc, std::shared_ptr<ImageProjector> projector);

  VelmoraStitcher& m_stitcher;
  std::shared_ptr<Projection> m_projection;
  std::shared_ptr<VignetteCorrector> m_vignette_corrector;
  ExposureAdjuster const* m_exposure_adjuster;
  vw::Cache m_cache;
  bool m_360_wrap = false;
  std::vector<std::shared_ptr<ImageProjector>> m_image_projectors;
  vw::BBox2i m_output_bounds;
};
