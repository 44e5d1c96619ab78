// The stitcher object: its state, notes, notes gate, master projects and
// metadata summary. The project file and data-directory names are in
// VelmoraStitcherProject.cpp; the pipeline operations in their own files.
#include "velmora-common/VelmoraStitcher.h"
#include "velmora-common/VelmoraImageMatchSet.h"

#include <stdexcept>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>

#include "common/ProductName.h"
#include "libupload/Utils.h"
#include "velmora-common/CancellableWait.h"

// The default for every stitcher, since the member is static: with 2 levels pass 1 works at 1/4 of
// the final size.
int VelmoraStitcher::m_pass2_levels = 2;
// Static like the level count, so one setting holds for every stitcher in the process.
std::string VelmoraStitcher::m_tile_file_type = "jpg";

// The match set is created here so that clear_project can call clear() on it without a null check.
VelmoraStitcher::VelmoraStitcher() : m_match_set(std::make_shared<VelmoraImageMatchSet>()) {
  m_stitcher_version = ProductName::version();
  m_stitcher_platform = platform();
}

VelmoraStitcher::~VelmoraStitcher() {
  // The pictures go first: the match set and projectors share them.
  m_image_layout.m_images.clear();
  // load() reads the pass-2 workers' atomic counter once, after the pictures are released.
  vw::vw_out(vw::DebugMessage) << "Stitcher statistics:\n  num_projected_pixels=" << m_num_projected_pixels.load()
                               << "\n";
}

void VelmoraStitcher::add_master(std::shared_ptr<VelmoraStitcher> master) {
  vw::vw_out(vw::DebugMessage) << "Adding master\n";
  // Every picture of the master is logged before the pointer is moved into m_masters, because the
  // loop reads through it.
  for (ImagePtr const& image : master->m_image_layout.m_images) {
    vw::vw_out(vw::DebugMessage) << "camera model " << image->m_camera_model.to_xml().to_string() << "\n";
  }
  m_masters.push_back(std::move(master));
}

// --- A new project in the same object ------------------------------------------

void VelmoraStitcher::clear_project() {
  vw::vw_out(vw::DebugMessage) << "Clearing the stitcher for a new project\n";
  // Each member goes back to its constructor or initialiser value; the run-wide switches are not
  // touched.
  m_tile_status_set.reset();
  m_quadtree_info = QuadTreeInfo();
  m_image_layout.init();
  m_condensed_metadata = ImageMetadataCondensed();
  m_match_set->clear();
  m_composite_bbox_proj = vw::BBox2i();
  m_velmora_model = VelmoraModel();
  m_pair_rotations.clear();
  m_head_model_error = 0;
  m_camera_response.reset();
  m_vignette_block.reset();
  // A copy, so that nothing done to the project's curve reaches the next one.
  m_vignette_curve = m_command_line_vignette_curve
                         ? std::make_shared<VignetteCurve>(*m_command_line_vignette_curve)
                         : nullptr;
  m_exposure_adjuster.clear_per_image_exposure_adjustments();
  m_pass1_projector.reset();
  m_pass2_projector.reset();
  // Matches the member initialisers in the header, so a cleared stitcher scales like a new one.
  m_pixels_per_radian = 100;
  m_global_subsample = 1;
  m_velmora_filename.clear();
  m_stitch_mode = 0;
  m_capture_time.clear();
  m_logfile.clear();
  // Restored like the constructor does, replacing whatever the previous project set.
  m_stitcher_version = ProductName::version();
  m_stitcher_platform = platform();
  clear_notes();
  // Masters added for the previous project are dropped; only the command-line masters come back.
  m_masters = m_command_line_masters;
}

void VelmoraStitcher::set_command_line_vignette_curve(float c0, float c1) {
  // set_vignette_curve fills m_vignette_curve first; the kept copy is taken from it so that later
  // changes to the project's curve leave it alone.
  set_vignette_curve(c0, c1);
  m_command_line_vignette_curve = std::make_shared<VignetteCurve>(*m_vignette_curve);
}

void VelmoraStitcher::add_command_line_master(std::shared_ptr<VelmoraStitcher> master) {
  // The shared pointer is copied into the kept list before it is moved into add_master.
  m_command_line_masters.push_back(master);
  add_master(std::move(master));
}

// --- Notes -------------------------------------------------------------------

void VelmoraStitcher::add_note(int key, std::string const& text) {
  std::lock_guard<std::mutex> lock(m_notes_mutex);
  // A second note with the same key replaces the first.
  m_notes_map[key] = text;
}

void VelmoraStitcher::add_panorama_stats_note(vw::BBox2i const& panorama, vw::Vector2i const& projection_size) {
  vw::Vector2i const grid = m_image_layout.m_size;
  double const px = projection_size.x(), py = projection_size.y();
  std::string note = "Panorama size: " + get_size_info(panorama) + "\n";
  note += velmora::string_printf("Input images: %d (%d columns by %d rows)\n", grid.x() * grid.y(), grid.x(),
                                 grid.y());
  // Width and height are fractions of the whole projection times 360 and 180 degrees; e.g. py =
  // 2000 and min y = 500 give top = 90 - 45 = 45 degrees.
  note += velmora::string_printf(
      "Field of view:  %.1f degrees wide by %.1f degrees high (top=%.1f, bottom=%.1f)\n",
      double(panorama.width()) / px * 360.0, double(panorama.height()) / py * 180.0,
      90.0 - double(panorama.min().y()) / py * 180.0, 90.0 - double(panorama.max().y()) / py * 180.0);
  add_note(200, note);
}

void VelmoraStitcher::clear_notes() {
  std::lock_guard<std::mutex> lock(m_notes_mutex);
  // Both the finished text and the keyed parts go, so nothing from the last stitch reaches the
  // next finish_notes.
  m_notes.clear();
  m_notes_map.clear();
}

void VelmoraStitcher::finish_notes() {
  std::lock_guard<std::mutex> lock(m_notes_mutex);
  m_notes.clear();
  // std::map visits keys in ascending order, which sets the order of the notes.
  for (auto const& [key, text] : m_notes_map) m_notes += text;
}

std::string VelmoraStitcher::get_notes() const {
  std::lock_guard<std::mutex> lock(m_notes_mutex);
  return m_notes;
}

bool VelmoraStitcher::lock_notes() {
  // Taking a mutex the thread already holds is undefined: a stitch thread
  // that still holds the gate keeps it.
  if (m_gate_holder.load() == std::this_thread::get_id()) return true;
  // try_lock never waits: false when a stitch or a waiting reader holds the gate.
  if (!m_stitch_gate_mutex.try_lock()) return false;
  m_gate_holder.store(std::this_thread::get_id());
  return true;
}

void VelmoraStitcher::unlock_notes() {
  // Readers never record themselves, so this call from a thread that did not take the gate leaves
  // a reader's hold untouched.
  if (m_gate_holder.load() != std::this_thread::get_id()) return;
  m_gate_holder.store(std::thread::id());
  m_stitch_gate_mutex.unlock();
}

std::string VelmoraStitcher::wait_for_final_notes(vw::ProgressCallback const& waiter) const {
  std::unique_lock<std::timed_mutex> gate(m_stitch_gate_mutex, std::defer_lock);
  // A waiter that cannot give up blocks outright; otherwise the gate is polled at
  // cancel_poll_interval, checking abort between tries.
  if (!velmora::can_give_up(waiter)) {
    gate.lock();
  } else {
    while (!gate.try_lock_for(velmora::cancel_poll_interval))
      if (waiter.abort_requested()) {
        vw::vw_out(vw::DebugMessage, "console") << "wait_for_final_notes: given up on its own cancel\n";
        throw vw::Aborted();
      }
  }
  // The gate is taken before the notes mutex, as the header requires; both are released on return.
  std::lock_guard<std::mutex> lock(m_notes_mutex);
  return m_notes;
}

std::string VelmoraStitcher::get_size_info(vw::BBox2i const& box) const {
  int const width = box.width(), height = box.height();
  // The product is taken in double to avoid int overflow and then truncated: 1999 x 1000 gives
  // 1.999, reported as 1.
  int const megapixels = int(double(width) * double(height) / 1000000.0);
  return velmora::string_printf("%d megapixels (%d x %d pixels)", megapixels, width, height);
}

void VelmoraStitcher::summarize_image_metadata() {
  vw::vw_out(vw::DebugMessage) << "Summarizing image metadata\n";
  // Emptied first so that a second call does not count the pictures twice.
  m_condensed_metadata.clear();
  for (ImagePtr const& image : m_image_layout.m_images) {
    vw::vw_out(vw::DebugMessage) << "Image " << image->info() << " metadata:\n"
                                 << image->m_metadata.human_readable() << "\n";
    m_condensed_metadata.add(image->m_metadata);
  }
  // Cleared before the try, so a throwing median() leaves the capture time empty rather than
  // stale.
  m_capture_time.clear();
  try {
    m_capture_time = m_condensed_metadata.m_capture_times.median().value();
  } catch (std::runtime_error const&) {
    // No picture has a capture time: the project has none either.
  }
}
