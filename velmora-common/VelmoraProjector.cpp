// The projector grid: left wrap per column from the column's mean viewing
// direction, 360-degree copy columns, output bounds, scaled copies.
#include "velmora-common/VelmoraProjector.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

#include <vw/Core/Log.h>

#include "common/AbortHandler.h"
#include "velmora-common/VelmoraStitcher.h"

using vw::BBox2i;
using vw::Vector2i;

namespace {

std::ostream& console() { return vw::vw_out(vw::DebugMessage, "console"); }

template <class... Args>
std::string format(char const* fmt, Args... args) {
  char buf[512];
  // snprintf truncates anything longer than 511 characters and always terminates the buffer.
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

GenericCylindricalProjection const* as_cylindrical(Projection const* p) {
  return dynamic_cast<GenericCylindricalProjection const*>(p);
}

}  // namespace

VelmoraProjector::VelmoraProjector(VelmoraStitcher& stitcher, std::shared_ptr<VignetteCorrector> vignette_corrector,
                                   ExposureAdjuster const* exposure_adjuster, unsigned long cache_size)
    : m_stitcher(stitcher),
      m_vignette_corrector(std::move(vignette_corrector)),
      m_exposure_adjuster(exposure_adjuster),
      m_cache(cache_size) {}

// The projector slots are released in the destructor body, ahead of the destruction of the
// members, the cache among them.
VelmoraProjector::~VelmoraProjector() { m_image_projectors.clear(); }

int VelmoraProjector::num_columns() const { return m_stitcher.m_image_layout.m_size.x(); }
int VelmoraProjector::num_rows() const { return m_stitcher.m_image_layout.m_size.y(); }

int VelmoraProjector::num_image_projectors() const {
  // Without the 360 wrap the copy columns -1 and nc are not counted; for 10 columns and 3 rows
  // this gives 30, with the wrap 36.
  return (num_columns() + (m_360_wrap ? 2 : 0)) * num_rows();
}

int VelmoraProjector::capacity_image_projectors() const { return (num_columns() + 2) * num_rows(); }

ImageProjector& VelmoraProjector::get_image_projector(int i) const {
  VELMORA_ASSERT(i>=0 && i<num_image_projectors());
  // Slots run column by column starting at column -1; without the wrap that column is empty, so
  // public index i is shifted by one column (num_rows slots) to start at column 0.
  const std::size_t slot = std::size_t(m_360_wrap ? i : num_rows() + i);
  VELMORA_ASSERT(slot < m_image_projectors.size() && m_image_projectors[slot]);
  return *m_image_projectors[slot];
}

int VelmoraProjector::get_image_projector_index(Vector2i const& loc) const {
  const int nc = num_columns(), nr = num_rows();
  // Columns -1 and num_columns are the copy columns. Example with 3 rows: (-1, 0) maps to 0, (0,
  // 2) to 5, and (num_columns, 2) to the last slot.
  if (loc.x() < -1 || loc.x() > nc || loc.y() < 0 || loc.y() >= nr) return -1;
  return (loc.x() + 1) * nr + loc.y();
}

ImageProjector* VelmoraProjector::get_image_projector_from_grid_loc(Vector2i const& loc) const {
  const int index = get_image_projector_index(loc);
  if (index < 0 || std::size_t(index) >= m_image_projectors.size()) return nullptr;
  return m_image_projectors[std::size_t(index)].get();
}

BBox2i VelmoraProjector::get_cropped_image_projector_bbox(ImageProjector const& projector) const {
  BBox2i box = projector.get_bbox();
  box.crop(m_output_bounds);
  return box;
}

void VelmoraProjector::set_slot(Vector2i const& loc, std::shared_ptr<ImageProjector> projector) {
  const int index = get_image_projector_index(loc);
  VELMORA_ASSERT(index >= 0 && std::size_t(index) < m_image_projectors.size());
  m_image_projectors[std::size_t(index)] = std::move(projector);
}

std::shared_ptr<Projection> VelmoraProjector::create_projection(double left_wrap) const {
  VELMORA_ASSERT(m_projection);
  std::shared_ptr<Projection> p(m_projection->clone());
  // Each projector gets its own clone; only a cylindrical projection has a left wrap, and any
  // other kind is returned unchanged.
  if (auto* cyl = dynamic_cast<GenericCylindricalProjection*>(p.get())) cyl->m_left_wrap = left_wrap;
  return p;
}

double VelmoraProjector::compute_left_wrap_for_column(int column, Projection const* projection) const {
  auto const* cyl = as_cylindrical(projection);
  if (!cyl) return 0.0;
  vw::Vector3 d(0, 0, 0);
  for (int y = 0; y < num_rows(); ++y) {
    auto image = m_stitcher.m_image_layout.grid_image(column, y);
    if (!image) continue;  // refused before any projector is built
    RotatedSimpleCameraModel const& cam = image->m_camera_model;
    // The unnormalized sum points the same way as the mean of the rows' central viewing
    // directions, so it is projected without dividing by the count.
    d += cam.pixel_to_vector(cam.center_pixel);
  }
  // The left wrap places the column's mean direction at half the projection's width.
  return projection->point_to_pixel(d).x() - cyl->m_size_in_pixels.x() / 2;
}

void VelmoraProjector::generate_image_projector_column(int input_subsample, int output_subsample, int column,
                                                       Postscript* writer, double left_wrap) {
  console() << format("generate_image_projector_column column=%d left_wrap=%g", column, left_wrap) << "\n";
  const int nc = num_columns();
  // Copy columns reuse the pictures of the opposite edge: -1 reads column nc-1 and nc reads column
  // 0, while the projector is stored under the copy's own location.
  const int c = (column + nc) % nc;
  for (int y = 0; y < num_rows(); ++y) {
    auto image = m_stitcher.m_image_layout.grid_image(c, y);
    VELMORA_ASSERT(image);
    // A zero width means the picture's metadata has not been loaded yet, and the width below is
    // needed for the maximum width.
    if (image->m_size.x() == 0) {
      console() << "ensure_metadata_loaded open_image " << image->m_filename.string() << "\n";
      image->open_image();
    }
    std::shared_ptr<Projection> projection = create_projection(left_wrap);
    const int width = image->m_size.x();
    // The projector may be up to 1.5 times the picture width divided by the output subsample: a
    // 4000-pixel-wide picture at output subsample 2 allows 3000.
    const int mw = int((1.5 / output_subsample) * width);
    console() << format("loc=(%d,%d) original_size=%d output_sub=%d max_width=%d", column, y, width, output_subsample,
                        mw)
              << "\n";
    auto projector = std::make_shared<ImageProjector>(
        image, Vector2i(column, y), projection, input_subsample, mw,
        make_photometric_step(m_vignette_corrector, m_exposure_adjuster, image), m_cache, writer);
    set_slot(Vector2i(column, y), std::move(projector));
  }
}

BBox2i VelmoraProjector::compute_output_bounds() const {
  BBox2i bounds;
  int nvalid = 0;
  for (auto const& p : m_image_projectors) {
    if (!p) continue;
    ++nvalid;
    bounds.grow(p->get_bbox().min());
    bounds.grow(p->get_bbox().max());
  }
  console() << format("VelmoraProjector::compute_output_bounds: nvalid=%d num=%d\n", nvalid, num_image_projectors());
  // At this point the wrap flag is still false, so every real column must be filled and the copy
  // slots must be empty.
  VELMORA_ASSERT(nvalid == num_image_projectors());
  return bounds;
}

void VelmoraProjector::generate_image_projector_grid(std::shared_ptr<Projection> projection, int input_subsample,
                                                     int output_subsample, bool write_debug_file,
                                                     std::string const& debug_file_path) {
  console() << format("generate_image_projector_grid input_image_subsample=%d output_image_subsample=%d",
                      input_subsample, output_subsample)
            << "\n";
  VELMORA_ASSERT(projection);
  const int nc = num_columns(), nr = num_rows();
  // A hole in the picture grid is refused before anything is built, so no
  // partial grid is ever left behind.
  // So is a picture that keeps no pixel at this subsample (the projector of
  // an empty picture has no area).
  for (int x = 0; x < nc; ++x)
    for (int y = 0; y < nr; ++y) {
      auto const& image = m_stitcher.m_image_layout.grid_image(x, y);
      if (!image)
        throw std::runtime_error(format("Cannot build the projectors: grid cell X%dY%d holds no picture", x, y));
      image->set_camera_model_size_if_needed();
      const Vector2i size = image->m_camera_model.pixel_size;
      // Integer division: a 300-pixel-wide picture at subsample 512 keeps 0 pixels and is refused
      // here.
      if (size.x() / input_subsample < 1 || size.y() / input_subsample < 1)
        throw std::runtime_error(format("The panorama is too small to stitch: the picture %s of %d x %d pixels keeps "
                                        "no pixel at 1/%d of its size",
                                        image->m_filename.string().c_str(), size.x(), size.y(), input_subsample));
    }
  // The plot is a debug aid: a file that cannot be created costs the plot,
  // not the stitch.
  std::unique_ptr<Postscript> writer;
  if (write_debug_file) {
    try {
      writer = std::make_unique<Postscript>(debug_file_path);
    } catch (std::exception const& e) {
      vw::vw_out(vw::WarningMessage) << "warning: " << e.what() << "; the grid is built without it\n";
    }
  }

  m_projection = std::move(projection);
  // Room for num_columns plus the two copy columns is always reserved; the copies are filled only
  // if the wrap is turned on below.
  m_image_projectors.assign(std::size_t((nc + 2) * nr), nullptr);
  m_360_wrap = false;

  auto const* cyl = as_cylindrical(m_projection.get());
  const int wi = cyl ? int(cyl->m_size_in_pixels.x()) : 0;
  if (cyl && writer) {
    const double w = cyl->m_size_in_pixels.x(), h = cyl->m_size_in_pixels.y();
    // The scale maps the projection's larger side to one unit; the line width is divided by the
    // new scale so strokes keep their width, and the rectangle outlines the full projection.
    const float k = float(1.0 / std::max(w, h));
    writer->m_scale *= k;
    writer->print("%g dup scale\n%% m_scale=%g\n", double(k), double(writer->m_scale));
    writer->print("%g setlinewidth\n", double(writer->m_line_width / writer->m_scale));
    writer->print("%d %d moveto %d 0 rlineto 0 %d rlineto %d 0 rlineto closepath stroke\n", 0, 0, wi, int(h), -wi);
  }

  // Columns are built in order because column k reads the left wrap of column k-1's projector in
  // row 0.
  for (int k = 0; k < nc; ++k) {
    // Each column starts from the previous column's projection, so x keeps
    // growing past the seam instead of jumping back.
    std::shared_ptr<Projection> previous =
        k == 0 ? m_projection : create_projection(get_image_projector_from_grid_loc(Vector2i(k - 1, 0))->get_left_wrap());
    const double lw = compute_left_wrap_for_column(k, previous.get());
    generate_image_projector_column(input_subsample, output_subsample, k, writer.get(), lw);
  }

  // The bounds are taken over the real columns only, before any copy column exists.
  m_output_bounds = compute_output_bounds();

  if (cyl && nc > 0 && nr > 0) {
    const int excess = m_output_bounds.width() - wi;
    // The pictures span at least the full circle when the bounds are as wide as the projection,
    // and only then are the copy columns built, offset by one full width to each side.
    if (excess >= 0) {
      m_360_wrap = true;
      console() << "set_projection: 360_wrap=1, duplicating left and right cols\n";
      generate_image_projector_column(input_subsample, output_subsample, -1, writer.get(),
                                      get_image_projector_from_grid_loc(Vector2i(nc - 1, 0))->get_left_wrap() - wi);
      generate_image_projector_column(input_subsample, output_subsample, nc, writer.get(),
                                      get_image_projector_from_grid_loc(Vector2i(0, 0))->get_left_wrap() + wi);
      // The bounds are trimmed to exactly one circle around their middle: x from -100 to 10300
      // with a width of 10000 gives excess 400 and bounds from 100 to 10100.
      m_output_bounds.min().x() += excess / 2;
      m_output_bounds.max().x() = m_output_bounds.min().x() + wi;
      return;
    }
  }
  console() << "set_projection: 360_wrap=0\n";
}

std::shared_ptr<VelmoraProjector> VelmoraProjector::create_scaled_copy(int factor, int input_subsample,
                                                                       int cache_size) const {
  VELMORA_ASSERT(m_projection);
  auto copy = std::make_shared<VelmoraProjector>(m_stitcher, m_vignette_corrector, m_exposure_adjuster,
                                                 (unsigned long)(cache_size));
  // The copy gets a fresh cache of cache_size and a projection scaled by factor; each projector's
  // scaled copy uses the new cache.
  std::shared_ptr<Projection> projection(m_projection->clone());
  projection->scale(factor);
  copy->m_projection = std::move(projection);
  copy->m_image_projectors.resize(m_image_projectors.size());
  for (std::size_t i = 0; i < m_image_projectors.size(); ++i)
    if (m_image_projectors[i])
      copy->m_image_projectors[i] = m_image_projectors[i]->create_scaled_copy(factor, input_subsample, copy->m_cache);
  copy->m_360_wrap = m_360_wrap;
  // An empty bounding box stays empty instead of having its corners scaled.
  copy->m_output_bounds = m_output_bounds.empty()
                              ? BBox2i()
                              : BBox2i(m_output_bounds.min() * factor, m_output_bounds.max() * factor);
  VELMORA_ASSERT(copy->num_image_projectors() == num_image_projectors());
  return copy;
}

void VelmoraProjector::nudge(vw::Vector2 const& offset) {
  // The same offset is applied to every filled slot, the copy columns included.
  for (auto& p : m_image_projectors)
    if (p) p->set_nudge(offset);
}

// The cache is cut to size zero, and the projectors keep the same cache object.
void VelmoraProjector::clear_cache() { m_cache.resize(0); }
