// Export of chosen pictures, each projected alone at full resolution into its
// own box of the panorama's projection, as TIFF files named by grid position
// so that sorting the names groups them by column, then by row. Renders
// through the stitch's pass-2 grid, or builds both grids the way the passes
// do (without exposure equalisation, without a source cache).
#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <vw/Core/Log.h>
#include <vw/Core/Stopwatch.h>
#include <vw/FileIO/ImageIO.h>

#include "common/FilenameUtils.h"
#include "libupload/Utils.h"
#include "velmora-common/VelmoraProjector.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

std::ostream& console() { return vw::vw_out(vw::DebugMessage, "console"); }

int decimal_digits(int value) {
  int digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

}  // namespace

std::string VelmoraStitcher::string_int(int width, int value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::setw(width) << std::setfill('0') << std::right << value;
  return out.str();
}

void VelmoraStitcher::save_projected_images(std::vector<ImagePtr> const& pictures, std::string const& folder,
                                            bool mercator, ExportCallback const& callback) {
  vw::ScopedWatch watch("VelmoraStitcher::save_projected_images");
  const int n = int(pictures.size());
  console() << "save_projected_images num=" << n << " m_global_subsample=" << m_global_subsample << "\n";
  callback.send_message("Saving projected images...");

  // Refused before any work: a picture that has no cell of this project's
  // grid has no projector to render it.
  const int m = std::max(m_image_layout.m_size.x(), m_image_layout.m_size.y());
  if (m < 1 || m_image_layout.num_images() == 0)
    throw std::runtime_error("Cannot save projected images: the project has no pictures in its grid");
  for (ImagePtr const& picture : pictures) {
    const bool placed = picture && picture->m_gridloc_valid &&
                        m_image_layout.grid_image(picture->m_gridloc.x(), picture->m_gridloc.y()) == picture;
    if (!placed)
      throw std::runtime_error("Cannot save projected images: the picture " +
                               (picture ? picture->info() : std::string("(none)")) +
                               " is not placed in the project's grid");
  }

  if (!m_pass2_projector) {
    callback.send_message("Initializing");
    const int f = pass2_scale();
    const vw::Vector2i p1 = projection_size(m_global_subsample * f);
    console() << "projection_size for save_projected_images pass1 = " << p1 << "\n";
    std::shared_ptr<Projection> projection = create_cylindrical_projection(mercator, p1);
    console() << (m_vignette_curve ? "vignette correction on for save_projected_images"
                                   : "vignette correction off for save_projected_images")
              << "\n";
    // Both grids are built before either is stored, so a failure (an empty
    // cell, an unreadable picture) leaves the stitcher as it was.
    auto pass1 = std::make_shared<VelmoraProjector>(*this, make_vignette_corrector(), nullptr, 0);
    pass1->generate_image_projector_grid(projection, m_global_subsample * pass1_image_subsample(),
                                         m_global_subsample * f, false, "");
    console() << "projection_size for save_projected_images pass2 = " << p1 * f << "\n";
    std::shared_ptr<VelmoraProjector> pass2 = pass1->create_scaled_copy(f, 1, 0);
    const double nudge = double(float(pass2_nudge()));
    pass2->nudge(vw::Vector2(nudge, nudge));
    m_pass1_projector = pass1;
    m_pass2_projector = pass2;
  }
  VelmoraProjector const& grid = *m_pass2_projector;
  console() << "save_projected_images pass2 output_bounds = " << grid.get_output_bounds() << "\n";

  const int digits = decimal_digits(m);
  for (int i = 0; i < n; ++i) {
    if (callback.abort_requested()) {
      console() << "user canceled; aborting save_projected_images after " << i << " of " << n << "\n";
      return;
    }
    ImagePtr const& picture = pictures[std::size_t(i)];
    const vw::Vector2i loc = picture->m_gridloc;
    console() << velmora::string_printf("images_to_save[%d]=(%d,%d)", i, loc.x(), loc.y()) << "\n";
    ImageProjector const* projector = grid.get_image_projector_from_grid_loc(loc);
    if (!projector)
      throw std::runtime_error("Cannot save projected images: the picture " + picture->info() +
                               " has no projector in the stitched grid");
    const vw::BBox2i box = projector->get_bbox();
    const std::string name = "col" + string_int(digits, loc.x() + 1) + "row" + string_int(digits, loc.y() + 1) +
                             "_" + filename_sans_suffix(filename_sans_directory(picture->m_filename.string())) + ".tif";
    const std::string path = folder + "/" + name;
    console() << "Writing " << path << " " << box.width() << "x" << box.height() << " @ " << box << "\n";
    callback.send_message("Writing " + path);
    vw::ImageView<PixelRGBA8> image;
    projector->project(image, box, vw::BilinearInterpolation());
    callback.send_progress_value(2 * i + 1);
    vw::write_image(path, image);
    callback.send_progress_value(2 * i + 2);
  }
}
