// The stitch project and its engine state: pictures, head model, matches,
// photometric models, projectors, output pyramid, notes and master projects;
// the notes gate between the stitch thread and readers of the final notes;
// the project file and the names of the data directory.
//
// The pipeline operations (alignment, projection, blending, vignetting
// analysis) are members of this class but live in their own source files;
// this header declares them so every part of the engine works on one object.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vw/Math/BBox.h>
#include <vw/Math/Matrix.h>
#include <vw/Math/Vector.h>

#include "velmora-common/CameraResponse.h"
#include "velmora-common/ExposureAdjuster.h"
#include "velmora-common/ImageLayout.h"
#include "velmora-common/ImageMetadata.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/StitcherImage.h"
#include "velmora-common/TileIndex.h"
#include "velmora-common/VelmoraModel.h"
#include "velmora-common/VignetteCorrector.h"
#include "velmora-common/XmlNode.h"

namespace velmora {
class ProgressCallback;
}
namespace vw {
class ProgressCallback;
}
class ErrorStats;
class TileStatusSet;
class VelmoraImageMatchSet;
class VelmoraProjector;
class VignetteBlock;

class VelmoraStitcher {
public:
  using ImagePtr = std::shared_ptr<VelmoraStitcherImage>;
  using ImagePair = std::pair<ImagePtr, ImagePtr>;

  // Finest pyramid levels built by blend pass 2; pass 1 works at
  // 1/2^m_pass2_levels of the final size ("--pass2-levels").
  static int m_pass2_levels;
  // Suffix of the tile files, also written to "r.info".
  static std::string m_tile_file_type;
  static constexpr int m_quadtree_tile_size = 256;

  VelmoraStitcher();
  VelmoraStitcher(VelmoraStitcher const&) = delete;
  VelmoraStitcher& operator=(VelmoraStitcher const&) = delete;
  // Empties the layout's picture list first, then logs the statistics.
  ~VelmoraStitcher();

  // --- Master projects -------------------------------------------------------
  // Logs the master's camera models and appends it; the master is never
  // modified through this object.
  void add_master(std::shared_ptr<VelmoraStitcher> master);

  // --- Notes -----------------------------------------------------------------
  // Notes are assembled by key and concatenated in key order, with nothing
  // between them, by finish_notes; readers only see the finished text.
  void add_note(int key, std::string const& text);
  // Key 200: panorama size, input pictures and field of view of the box
  // `panorama` within the whole projection of size `projection_size`.
  void add_panorama_stats_note(vw::BBox2i const& panorama, vw::Vector2i const& projection_size);
  void clear_notes();
  void finish_notes();
  std::string get_notes() const;

  // The gate tells readers whether the notes are final. The stitch thread
  // takes it with lock_notes (without waiting) when a stitch starts and gives
  // it back with unlock_notes when the pass-2 notes are final or the stitch
  // ends in any other way; NotesGate does both for a scope. unlock_notes only
  // releases a gate the calling thread took with lock_notes, so a second call,
  // or a call while a reader holds the gate briefly, does nothing.
  bool lock_notes();
  void unlock_notes();
  // Blocks while a stitch holds the gate, then returns the notes.
  std::string wait_for_final_notes() const;

  // Holds the gate for a stitch: taken on construction, released by
  // release() once the pass-2 notes are final, or at the latest when the
  // scope ends, whether normally or by an exception.
  class NotesGate {
  public:
    explicit NotesGate(VelmoraStitcher& stitcher) : m_stitcher(stitcher) { m_stitcher.lock_notes(); }
    NotesGate(NotesGate const&) = delete;
    NotesGate& operator=(NotesGate const&) = delete;
    ~NotesGate() { release(); }
    void release() { m_stitcher.unlock_notes(); }

  private:
    VelmoraStitcher& m_stitcher;
  };

  // "%d megapixels (%d x %d pixels)" for the box's width and height.
  std::string get_size_info(vw::BBox2i const& box) const;

  // Rebuilds m_condensed_metadata from the pictures and sets m_capture_time
  // to their median capture time (left empty when none is known).
  void summarize_image_metadata();

  // --- Pipeline operations (each in its own source file) ---------------------
  // Matches the pictures, summarises their metadata and fits the head and
  // camera models (or copies them from the last master).
  void align(velmora::ProgressCallback const& progress);
  // Writes the projected pictures and their offset files.
  void project_pass1(velmora::ProgressCallback const& progress);
  // Writes the seam masks and the pyramid at the pass-1 scale; sets
  // m_composite_bbox_proj and the panorama statistics note.
  void blend_pass1(velmora::ProgressCallback const& progress);
  // Builds m_quadtree_info for the full resolution and writes "r.info".
  void project_pass2(velmora::ProgressCallback const& progress);
  // Blends one work tile of the status set and writes the tiles below it.
  void blend_and_write_subtree(TileIndex const& work_tile, bool quick_render, double blend_fraction,
                               velmora::ProgressCallback const& progress);
  // Runs the pass-2 workers over m_tile_status_set, then removes "temporary".
  void blend_pass2(velmora::ProgressCallback const& progress);
  // Fits the vignetting curve into m_vignette_curve (cleared on failure).
  void vignette_analysis(bool mercator, velmora::ProgressCallback const& progress);

  // --- Alignment: image pairs, grid matches, trust and residuals -------------
  // (VelmoraStitcherPairs.cpp)

  // --- Alignment: camera intrinsics fit ---------------------------------------
  // (VelmoraStitcherIntrinsics.cpp)

  // --- Alignment: head model, refinement and levelling --------------------------
  // (VelmoraStitcherHeadModel.cpp, VelmoraStitcherRefine.cpp)
  // Turns the whole panorama so that each grid row's picture centres share
  // one height and straddle the horizon (a single column stands upright,
  // centred on it), then a half turn about the vertical axis when the result
  // is upside down. A 1x1 grid is left alone. Reports no progress.
  void level_panorama(vw::ProgressCallback const& progress);
  // Adds the levelling residuals of the trial rotation r, applied on the left
  // of every picture's present rotation; changes nothing.
  void compute_level_error(ErrorStats& stats, vw::Matrix3x3 const& r) const;
  // Whether the present rotations are upside down: the slope of the centres'
  // heights over the row number plus the mean turn from column to column
  // about the vertical axis is negative (world y points down).
  bool is_upside_down() const;
  // Every picture's rotation := m * rotation.
  void rotate_panorama(vw::Matrix3x3 const& m);

  // --- Alignment: driver, debug output and auxiliary analyses -------------------
  // (VelmoraStitcherAlign.cpp)

  // --- Projection passes, pass files and projected-image export -----------------
  // (VelmoraStitcherProjection.cpp, VelmoraStitcherExport.cpp)

  // --- Blend pass 1 and tile writing ---------------------------------------------
  // (VelmoraStitcherBlend1.cpp)

  // --- Pass-2 masks, block blending and workers ---------------------------------
  // (VelmoraStitcherBlend2.cpp)

  // --- Vignetting analysis -----------------------------------------------------------
  // (VelmoraStitcherVignette.cpp)


  // --- Project file ------------------------------------------------------------
  // base + ".velmora".
  static std::string velmora_file_from_base(std::string const& base);
  // The project file's path with the extension of its file name (from the
  // last dot) replaced by ".data", or ".data" appended when it has none.
  static std::string data_directory_from_velmora_file(std::string const& velmora_file);
  std::string data_directory() const;
  std::string blended_quadtree_directory() const;  // data directory + "/tiles"
  std::string temporary_directory() const;         // data directory + "/temporary"
  std::string debug_directory() const;             // data directory + "/debug"
  std::string projected_directory() const;         // data directory + "/projected"
  // projected directory + "/" + stem + "_projected.tif". Two pictures of the
  // project whose files share a stem (same name in different folders) must
  // not share a projected file: the first in layout order keeps the plain
  // stem, each later one gets stem + "-" + k, k = 2, 3... the first that no
  // other picture's name takes.
  std::string projected_filename(ImagePtr const& image) const;
  // The projected file's name ending in "_projected.offset".
  std::string offset_filename(ImagePtr const& image) const;
  // temporary directory + "/mask." + index + ".png".
  std::string mask_filename(int index) const;

  // The project file's root element "VelmoraStitcher".
  XmlNode to_xml() const;
  // Loads a project into this fresh stitcher and checks it: a grid size that
  // cannot hold the pictures, or a scale that is not a positive number,
  // throws std::runtime_error; pictures whose stored grid cells disagree with
  // the grid and shooting order are laid out again (with a warning).
  void from_xml(XmlNode node);

  // Writes the project file to m_velmora_filename (atomically: a failure
  // throws and leaves the previous file), then creates the data directory
  // when it does not exist.
  void save_project_file() const;
  // Reads a project file into this fresh stitcher, sets m_velmora_filename,
  // and reads the finished pyramid's "r.info" when the data directory has
  // one. Errors name the file.
  void open_project_file(std::string const& path);

  // Debugging aid: logs the pictures with their grid cells and camera sizes.
  void print_images(std::string const& label) const;

  // --- State, in order of construction ------------------------------------------
  VelmoraModel m_velmora_model;
  ImageLayout m_image_layout;
  ImageMetadataCondensed m_condensed_metadata;
  std::shared_ptr<VelmoraImageMatchSet> m_match_set;
  vw::BBox2i m_composite_bbox_proj;  // empty until blend pass 1
  bool m_force_vignette_correction = false;
  float m_vignette_error_threshold_global = -1;  // -1: the vignetting block's default
  float m_vignette_error_threshold_pair = -1;
  float m_vignette_trust_fraction = 0.7f;
  bool m_vignette_trust_all = false;
  bool m_vignette_mark_thumbnails = false;
  bool m_vignette_write_debug_files = false;
  int m_vignette_error_image_style = -1;
  bool m_project_write_debug_file = false;
  std::shared_ptr<CameraResponse> m_camera_response;    // null: linear camera
  std::shared_ptr<VignetteCurve> m_vignette_curve;      // null: no correction
  ExposureAdjuster m_exposure_adjuster;  // 256-value table response, no offsets
  bool m_equalize_exposure_using_exif = false;
  std::shared_ptr<VelmoraProjector> m_pass1_projector;
  std::shared_ptr<VelmoraProjector> m_pass2_projector;
  double m_pixels_per_radian = 100;
  int m_global_subsample = 1;
  bool m_robust_matching = false;
  bool m_constrain_pan_tilt = false;
  std::string m_save_matches_filename;
  std::string m_velmora_filename;
  bool m_wrap_neighbors = false;
  int m_stitch_mode = 0;
  QuadTreeInfo m_quadtree_info;
  std::shared_ptr<TileStatusSet> m_tile_status_set;
  std::string m_capture_time;
  double m_max_focal_length = 1000000;
  bool m_nonlinear_camera = true;
  std::string m_logfile;
  std::string m_stitcher_version;
  std::string m_stitcher_platform;
  std::atomic<std::uint64_t> m_num_projected_pixels{0};  // added to by the pass-2 workers
  std::map<ImagePair, vw::Matrix3x3> m_pair_rotations;

private:
  mutable std::mutex m_notes_mutex;        // guards m_notes and m_notes_map
  mutable std::mutex m_stitch_gate_mutex;  // taken before m_notes_mutex, never after
  // The thread that took the gate with lock_notes; readers are not recorded.
  std::atomic<std::thread::id> m_gate_holder{};
  std::string m_notes;
  std::map<int, std::string> m_notes_map;

public:
  std::vector<std::shared_ptr<VelmoraStitcher>> m_masters;
  std::shared_ptr<VignetteBlock> m_vignette_block;

private:
  void check_layout(std::string const& context);

  // Private helpers of the pipeline operations, by source file.
  // VelmoraStitcherPairs.cpp / VelmoraStitcherIntrinsics.cpp:

  // VelmoraStitcherHeadModel.cpp / VelmoraStitcherRefine.cpp:

  // VelmoraStitcherAlign.cpp:

  // VelmoraStitcherProjection.cpp / VelmoraStitcherExport.cpp:

  // VelmoraStitcherBlend1.cpp:

  // VelmoraStitcherBlend2.cpp:

  // VelmoraStitcherVignette.cpp:

};
