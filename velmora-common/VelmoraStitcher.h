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

#include <vw/Core/ProgressCallback.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>
#include <vw/Math/BBox.h>
#include <vw/Math/Matrix.h>
#include <vw/Math/Vector.h>

#include "velmora-common/CameraResponse.h"
#include "velmora-common/ErrorStats.h"
#include "velmora-common/ExposureAdjuster.h"
#include "velmora-common/ImageLayout.h"
#include "velmora-common/ImageMatchSet.h"
#include "velmora-common/ImageMetadata.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/Range.h"
#include "velmora-common/StitcherImage.h"
#include "velmora-common/TileIndex.h"
#include "velmora-common/VelmoraModel.h"
#include "velmora-common/VignetteCorrector.h"
#include "velmora-common/XmlNode.h"

namespace vw {
namespace mosaic {
template <class OutPixelT, class SrcPixelT, class PyrPixelT>
class MemoryImageComposite;
}
}  // namespace vw
namespace scenegraph {
struct Color;
class Element;
}
class ImageProjector;
template <class T>
class AllImagePairsError;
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

  // --- A new project in the same object ----------------------------------------
  // Empties everything of the open project (pictures and grid, matches,
  // metadata summary, head model, photometric results, projectors, notes,
  // pyramid description and tile status set, project path) so the next
  // project starts from a fresh stitcher, while the pointer others hold stays
  // valid. Kept: the switches set for the whole run (the stitching, matching,
  // vignetting and exposure members a project file does not hold) and what
  // the command line gave for every project: its vignetting curve and masters.
  void clear_project();
  // "--vignette-curve": the curve of every project of this run.
  void set_command_line_vignette_curve(float c0, float c1);
  // "--master": a master of every project of this run.
  void add_command_line_master(std::shared_ptr<VelmoraStitcher> master);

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
  // Blocks while a stitch holds the gate, then returns the notes. Throws
  // vw::Aborted when the waiter's abort is requested first (noticed within
  // velmora::cancel_poll_interval); the gate and the stitch are left alone.
  std::string wait_for_final_notes(
      vw::ProgressCallback const& waiter = vw::ProgressCallback::dummy_instance()) const;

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
  // Matches the pictures, summarises their metadata and fits the camera and
  // head models, the pictures' rotations and the levelling (with masters the
  // cameras come from reference_master() and nothing is levelled). Returns
  // 0.0. Progress: matching 0-0.4, intrinsics 0.4-0.5, the three refinement
  // passes 0.55-0.6-0.8-0.99, levelling 0.99-1.
  double align(vw::ProgressCallback const& progress);
  // Builds m_pass1_projector for the pass-1 projection of `size` (spherical,
  // or Mercator) and, when project_images is set, renders every picture of
  // the grid once into its projected TIFF and offset file. A panorama too
  // small or too large for the pass structure is refused (std::runtime_error)
  // before anything is written. A cancel throws vw::Aborted.
  void project_pass1(vw::Vector2i const& size, bool mercator, vw::ProgressCallback const& progress,
                     bool project_images);
  // Writes the seam masks and the pyramid at the pass-1 scale; sets
  // m_composite_bbox_proj and the panorama statistics note.
  // projection_size: the pass-1 projection size; draft: paint the pictures
  // over each other without seams; blend_fraction: how wide the seams blend.
  // With masters, the panorama is the first master's area. No pass-1 grid,
  // or a master never stitched, throws std::runtime_error before anything is
  // written; a missing projected file throws the image library's error; a
  // cancel throws vw::Aborted (tiles written so far stay).
  void blend_pass1(vw::Vector2i const& projection_size, vw::ProgressCallback const& progress, bool draft,
                   float blend_fraction);
  // Builds m_pass2_projector as the pass-1 grid scaled to `size` (the pass-1
  // size times 2^m_pass2_levels), fills m_quadtree_info and writes "r.info".
  void project_pass2(vw::Vector2i const& size);
  // Estimates the vignetting curve from the overlaps of neighbouring pictures
  // into m_vignette_curve; a failed fit leaves the curve as it was (null in a
  // stitch: no correction) and says so in the log. A cancel throws
  // vw::Aborted.
  void vignette_analysis(bool mercator, vw::ProgressCallback const& progress);

  // --- Alignment: image pairs, grid matches, trust and residuals -------------
  // (VelmoraStitcherPairs.cpp)
  //
  // Every error of the alignment is a sum over picture pairs. A pair is
  // ordered: in the match list of (first, second) point1 lies in first. Pair
  // lists are appended in a fixed order, which every error sum follows.
  // Building a list needs a complete grid: an empty cell, or a master whose
  // grid differs in size, throws std::runtime_error naming the cell or the
  // sizes.

  // Per row, per cell: (cell, right neighbour) then (cell, cell below). With
  // wrap and more than 2 columns the last column pairs with the first.
  void find_neighboring_image_pairs(bool wrap, std::vector<ImagePair>& pairs) const;
  // Per master in order, per row, per cell: (this picture, the master's
  // picture of the same cell). Logs the count, also when it is 0.
  void find_master_slave_image_pairs(std::vector<ImagePair>& pairs) const;
  // The two above, in that order.
  void find_constraining_image_pairs(bool wrap, std::vector<ImagePair>& pairs) const;
  // Replaces pairs with the trusted ones of the neighbour pairs (with
  // m_wrap_neighbors) and the master pairs, in that order.
  void find_matching_image_pairs(std::vector<ImagePair>& pairs) const;
  // Whether the stored match list of (a, b) holds at least 10 matches;
  // never computes matches, so error functions may call it freely.
  bool is_trusted_match(ImagePtr const& a, ImagePtr const& b) const;
  // Whether the grid cells are equal or side by side (the two ends of a
  // closed row are not).
  static bool images_are_neighbors(ImagePtr const& a, ImagePtr const& b);
  // Makes sure the match set holds the matches of every neighbour and master
  // pair. A picture's keypoints are freed right after its last pair, so with
  // no masters only about two grid rows hold keypoints at a time.
  void find_or_compute_grid_matches(vw::ProgressCallback const& progress);
  // Widens horizontal (row neighbours) and vertical (column neighbours) by
  // each pair's overlap in percent of the first picture's field of view;
  // negative overlaps are left out.
  void find_overlap_range(Range<double>& horizontal, Range<double>& vertical) const;
  // Fills every picture's m_neighbors from the trusted pairs.
  void compute_matching_neighbors();

  // Feature reprojection residuals of the trusted pair (a, b) (an untrusted
  // pair is an internal error), the whole weight spread over them.
  void compute_feature_alignment_error(ImagePtr a, ImagePtr b, ErrorStats& stats, double weight) const;
  // Feature residuals of every trusted neighbour and master pair; its rms()
  // is the panorama's feature error in pixels, averaged over pairs.
  ErrorStats compute_global_error() const;

  // --- Alignment: camera intrinsics fit ---------------------------------------
  // (VelmoraStitcherIntrinsics.cpp)
  //
  // One focal length and one k1 for every camera, fitted without a head
  // model: for a trial (focal length, k1) each trusted neighbour pair is
  // aligned on its own in closed form, and the error is the RMS over pairs
  // of each pair's RMS reprojection distance (CameraModelError).

  // Opens each picture whose camera model does not know its size yet.
  void set_camera_model_size_if_needed();
  // Nelder-Mead twice from (10000, 0); leaves the fit on every camera and
  // sets m_pixels_per_radian to the fitted focal length. A grid of more than
  // one picture without a trusted pair of neighbouring pictures has nothing
  // to fit: std::runtime_error, nothing changed.
  void find_camera_models(vw::ProgressCallback const& progress);
  // params (1 or 2 values): every camera's focal length := params[0], at
  // most m_max_focal_length; k1 := params[1], or 0.
  void set_intrinsic_camera_model_params(vw::math::Vector<double> const& params);
  // b's rotation := identity, a's := a aligned to b in closed form (copied
  // to *r when r is not null); returns the pair's RMS in pixels (weight 1),
  // or an empty ErrorStats when a has no trusted matches with b.
  ErrorStats align_pair(ImagePtr a, ImagePtr b, vw::Matrix3x3* r);
  // What align_pair computes, the rotation into r, touching neither picture:
  // safe on several threads at once while no camera changes.
  ErrorStats fit_pair_rotation(ImagePtr const& a, ImagePtr const& b, vw::Matrix3x3& r) const;
  // Sets image's rotation to best carry its rays of the matches with every
  // trusted, adjacent picture of aligned onto their world rays, and adds the
  // resulting RMS reprojection distance to stats once (weight 1). Without
  // such matches the rotation stays the identity and stats unchanged.
  void align_closed_form(ImagePtr image, std::vector<ImagePtr> const& aligned, ErrorStats& stats);

  // --- Alignment: outlier matches (VelmoraStitcherOutliers.cpp) ------------------
  // For every trusted pair, fits the pair's relative rotation in closed form
  // with the current intrinsics and drops the matches that lie farther than
  // m_outlier_match_threshold working-image pixels from it (one at a time,
  // worst first, refitting after each), logging what each pair lost. A pair
  // left with too few matches is no longer trusted. Returns the number of
  // matches dropped.
  std::size_t reject_outlier_matches();

  // --- Alignment: head model, refinement and levelling --------------------------
  // (VelmoraStitcherHeadModel.cpp, VelmoraStitcherRefine.cpp)
  // Fits the head model's pan and tilt increments, equator row and camera
  // roll to the trusted pairs' matches (three Nelder-Mead runs from start
  // values taken from picture 0's field of view), then places every picture
  // at the model's rotation for its cell. Reports progress 0, 0.5 and 1; a
  // cancel throws vw::Aborted at the next report.
  void find_velmora_model(vw::ProgressCallback const& progress);

  // Refines every picture's rotation correction (and, as the joint error's
  // two switches ask, the shared intrinsics and the head model) by sparse
  // Levenberg-Marquardt over `error`, which this call initialises; writes
  // the result into the models and returns the global feature error's RMS
  // in pixels. `from` names the starting point in the log. Progress runs
  // 0, then n/20 at the n-th Jacobian (at most 1), then 1; a cancel throws
  // vw::Aborted. Instantiated for VmdImagePairError, VmdFmImagePairError and
  // FmImagePairError.
  template <class T>
  double find_extrinsics(std::string const& from, AllImagePairsError<T>& error,
                         vw::ProgressCallback const& progress);

  // Turns the whole panorama so that each grid row's picture centres share
  // one height and straddle the horizon (a single column stands upright,
  // centred on it), then a half turn about the vertical axis when the result
  // is upside down. A 1x1 grid is left alone. Reports progress 1 when done.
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
  // The master whose cameras, output scale and panorama area a project with
  // masters takes: the first one added (blend pass 1 takes its area, so the
  // cameras must come from it too). Null without masters.
  std::shared_ptr<VelmoraStitcher> reference_master() const;
  // Refuses, with an error naming the master's project file, a master that
  // cannot stand in for this project: a grid of another size or with an
  // empty cell, a master that was never stitched (no panorama area), or a
  // picture whose pixel size differs from this project's picture in the same
  // cell (its camera would misdescribe ours). Opens pictures whose size is
  // not known yet. Nothing happens without masters.
  void check_masters();

  // (VelmoraStitcherAlignDebug.cpp)
  // Writes a scene file of the current alignment: a red line between the two
  // world rays of every match of every trusted pair, then the outlines of
  // every master's pictures and of this project's. A failure is recorded as
  // an unexpected exception and thrown on.
  void output_feature_match_vectors(std::string const& filename);
  // The elements output_feature_match_vectors writes.
  void feature_match_vector_elements(std::vector<std::shared_ptr<scenegraph::Element>>& elements);
  // Per picture: the four edges through the corner rays (top and left in c1,
  // right and bottom in c2) and its shortinfo() label, centred, in c1.
  static void draw_outlines(ImageLayout const& layout, scenegraph::Color const& c1, scenegraph::Color const& c2,
                            std::vector<std::shared_ptr<scenegraph::Element>>& elements);
  // Guesses the grid's shape from the matches of consecutive pictures (the
  // column count whose column breaks best agree with vertical_match_score),
  // lays the pictures out column-first and matches the row neighbours.
  // Throws std::runtime_error without pictures.
  void discover_grid(vw::ProgressCallback const& progress);
  // 1.0 when b shows the scene below a (more than 24 matches, fewer with a
  // horizontal shift over 100 pixels than without, mean vertical shift over
  // 300 pixels), else -0.1. Computes the matches when needed.
  double vertical_match_score(ImagePtr const& a, ImagePtr const& b);
  // The rotation of b's camera with a's at the identity, from the pairwise
  // rotations of the intrinsics fit (stored under (a, b), or transposed from
  // (b, a)); false, m unchanged, when neither is stored.
  bool find_fm_relative_orientation(ImagePtr const& a, ImagePtr const& b, vw::Matrix3x3& m) const;
  // Does nothing (kept for callers of the debugging interface).
  void show_camera_orientations() const;

  // --- Projection passes, pass files and projected-image export -----------------
  // (VelmoraStitcherProjection.cpp, VelmoraStitcherExport.cpp)

  // (2h, h), h = ceil(m_pixels_per_radian * pi / subsample): the whole
  // 360 x 180 degree projection at that subsample; logged. A scale whose
  // projection does not fit the pixel coordinates throws std::runtime_error.
  vw::Vector2i projection_size(int subsample) const;
  // 2^(m_pass2_levels - 1), or 1 when m_pass2_levels is 0.
  int pass1_image_subsample() const;
  // A new MercatorProjection, or OffsetSphericalProjection with offset (0, 0),
  // of that size with left wrap 0.
  static std::shared_ptr<Projection> create_cylindrical_projection(bool mercator, vw::Vector2i const& size);
  // The offset file: min x, min y, max x, max y, one decimal line each. A
  // file that cannot be written is left missing (with a warning); nothing
  // reads it back.
  static void write_bounds(std::string const& path, vw::BBox2i const& box);

  // What the projected-image export reports to (the window's progress
  // dialog): messages, progress values (two steps per picture) and the
  // user's cancel, read before each picture.
  class ExportCallback {
   public:
    virtual ~ExportCallback() = default;
    virtual void send_message(std::string const& text) const = 0;
    virtual void send_progress_value(int value) const = 0;
    virtual bool abort_requested() const = 0;
  };
  // Writes each picture projected at full resolution into its own box as
  // folder + "/col" + column + "row" + row + "_" + stem + ".tif" (column and
  // row 1-based, zero-padded to the digits of the larger grid dimension).
  // Reuses m_pass2_projector, or builds both grids without exposure
  // equalisation and leaves them in the stitcher. A picture not placed in
  // this project's grid, or a grid with an empty cell, is refused
  // (std::runtime_error) before anything is written; a cancel returns after
  // the picture in progress.
  void save_projected_images(std::vector<ImagePtr> const& pictures, std::string const& folder, bool mercator,
                             ExportCallback const& callback);
  // value in decimal, padded on the left with '0' to at least width characters.
  static std::string string_int(int width, int value);

  // --- Blend pass 1 and tile writing ---------------------------------------------
  // (VelmoraStitcherBlend1.cpp)
  // Writes the tile and every tile below it that the image covers, from a
  // square image of the tile's area at a finer level: its side must be
  // 256 * 2^k (k >= 0), and level tile.level + k gets its full resolution.
  // Overwrites existing files. Safe to call from several threads for
  // different tiles.
  void generate_quadtree_at_level(vw::ImageView<vw::PixelRGBA<vw::uint8>> const& image, TileIndex const& tile) const;

  // --- Pass-2 masks, block blending and workers ---------------------------------
  // (VelmoraStitcherBlend2.cpp)
  // Runs global::max_num_threads workers over m_tile_status_set, which write
  // the full-resolution levels below every work tile; then removes
  // "temporary". draft: overlay instead of blending; blend_frac: 0.125, or
  // 0.5 for a large blend region. On failure the stored error of the failed
  // worker created last is rethrown; on failure or cancel the tile status set
  // is abandoned so that every waiter wakes. projection_size is only logged.
  void blend_pass2(vw::Vector2i const& projection_size, vw::ProgressCallback const& progress, bool draft,
                   float blend_frac);
  // Renders the full-resolution block under one work tile and writes the
  // tiles below it; progress reaches 1 at the end.
  void blend_and_write_subtree(TileIndex const& tile, bool draft, float blend_frac,
                               vw::ProgressCallback const& progress);
  // Writes the four subtrees below tile from its square block.
  void generate_quadtree_below_level(vw::ImageView<vw::PixelRGBA<vw::uint8>> const& block,
                                     TileIndex const& tile) const;

  // The full-resolution seam mask of one picture over request (pass-2
  // projection pixels), from its pass-1 mask file whose pixel (0, 0) is the
  // pass-1 pixel pass1_origin; false when the picture owns nothing there.
  // An unreadable mask file throws.
  bool upsample_pass1_mask(std::string const& mask_file, vw::Vector2i const& pass1_origin,
                           vw::BBox2i const& request, vw::ImageView<vw::uint8>& mask, vw::BBox2i& mask_box) const;
  // Multi-band blend of the block at bbox_proj (pass-2 projection pixels)
  // through the pass-1 seam masks, with the pass-1 tiles as its coarsest level.
  void blend_block(TileIndex const& tile, vw::BBox2i const& bbox_proj,
                   vw::ImageView<vw::PixelRGBA<vw::uint8>>& block, vw::ProgressCallback const& progress,
                   float blend_frac);
  // The pictures laid over each other in projector order ("over"), no seams.
  void draft_block(TileIndex const& tile, vw::BBox2i const& bbox_proj, vw::ImageView<vw::PixelRGBA<vw::uint8>>& block,
                   vw::ProgressCallback const& progress);
  // Adds one picture, weighted by its scaled-up seam mask, to a block's composite.
  void blend_projected_image_in_block(
      TileIndex const& tile, ImageProjector const& projector, std::string const& mask_file,
      vw::Vector2i const& pass1_origin, vw::BBox2i const& request,
      vw::mosaic::MemoryImageComposite<vw::PixelRGBA<vw::uint8>, vw::PixelRGBA<vw::uint8>, vw::PixelRGBA<vw::int16>>&
          composite);
  // Lays one picture over a draft block.
  void draft_projected_image_in_block(TileIndex const& tile, ImageProjector const& projector,
                                      vw::BBox2i const& bbox_proj, vw::ImageView<vw::PixelRGBA<vw::uint8>>& block);
  // Projects one picture bilinearly into box and counts its pixels.
  void project_image_in_bbox(ImageProjector const& projector, vw::BBox2i const& box,
                             vw::ImageView<vw::PixelRGBA<vw::uint8>>& out);

  // --- Vignetting analysis -----------------------------------------------------------
  // (VelmoraStitcherVignette.cpp)
  // With m_nonlinear_camera set, m_camera_response becomes the fixed response
  // of the vignetting model; otherwise nothing changes.
  void set_camera_response();
  // A curve given by the user (command line) instead of an estimate.
  void set_vignette_curve(float c0, float c1);
  // False, leaving c0 and c1, when no curve is set.
  bool get_vignette_curve(float& c0, float& c1) const;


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
  // With read_ahead, the match lists come from it (see read_project_file).
  void from_xml(XmlNode node, ImageMatchSet::NamedMatchLists* read_ahead = nullptr);
  // Reads a project file into this fresh stitcher as from_xml does, but
  // converts the match lists as the file is parsed, a pair at a time: a large
  // project holds its matches once, never also as text or as a tree.
  void read_project_file(std::string const& path);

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
  // The global error (pixels RMS) of the last head-model fit: how far the
  // matches lie from a rigid grid of pan and tilt steps (0 before any fit).
  double m_head_model_error = 0;
  // The last head-model fit: everything its objective reads (see
  // VelmoraStitcherHeadModel.cpp) and the minimum it found. The refinement
  // passes between the fits of one alignment move only the rotations, which
  // the objective sets itself, so a fit whose inputs are the last one's
  // takes its minimum instead of searching again: the same minimum, bit for
  // bit, for the minimiser is deterministic.
  struct HeadModelFit {
    std::vector<double> inputs;
    vw::math::Vector<double> params;
  };
  HeadModelFit m_last_head_model_fit;
  // Outlier matches: on, the matches that contradict their pair's fitted
  // rotation by more than the threshold (in pixels of the working image of
  // keypoint extraction) are dropped after the intrinsics fit, which then
  // runs again; off, every match the matcher kept weighs in plain least
  // squares, as stitches before this setting did. Not stored in the project
  // file: a project holds the matches that were kept.
  bool m_reject_outlier_matches = true;
  double m_outlier_match_threshold = 2.0;
  // The refinement's head-model prior: on, a pair's deviation from the head
  // model is measured at the cameras' focal length, so that it does not
  // favour one focal length over another; off, at m_pixels_per_radian, as
  // stitches before this setting did (the fits that keep the focal length
  // fixed normally give the same either way: there the two are equal).
  bool m_head_prior_at_focal_length = true;

private:
  mutable std::mutex m_notes_mutex;        // guards m_notes and m_notes_map
  // Taken before m_notes_mutex, never after; timed so that a reader can give up.
  mutable std::timed_mutex m_stitch_gate_mutex;
  // The thread that took the gate with lock_notes; readers are not recorded.
  std::atomic<std::thread::id> m_gate_holder{};
  std::string m_notes;
  std::map<int, std::string> m_notes_map;

  // What clear_project keeps of the command line.
  std::shared_ptr<VignetteCurve> m_command_line_vignette_curve;
  std::vector<std::shared_ptr<VelmoraStitcher>> m_command_line_masters;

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
  // 2^m_pass2_levels, refusing a level count the pixel coordinates cannot hold.
  int pass2_scale() const;
  // The pass-2 source nudge (s - 1) / 2, s = pass1_image_subsample().
  double pass2_nudge() const;
  // The corrector of m_vignette_curve and m_camera_response (null without a
  // curve); it keeps the curve it refers to alive.
  std::shared_ptr<VignetteCorrector> make_vignette_corrector() const;
  // Refuses, before any work, pass-1 bounds whose pass-2 pyramid has no
  // level for pass 2 to start from, or does not fit the pixel coordinates.
  void check_pass_structure(vw::BBox2i const& pass1_bounds, vw::Vector2i const& pass1_size) const;

  // VelmoraStitcherBlend1.cpp:

  // VelmoraStitcherBlend2.cpp:

  // VelmoraStitcherVignette.cpp:

};
