// The alignment's debug scene files (each match as a line between its two
// keypoints' world rays, each picture's outline and label) and the auxiliary
// analyses that the stitch itself does not call: guessing the grid's shape
// from the matches of consecutive pictures, and the lookup of a pair's
// relative rotation from the intrinsics fit.
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>

#include "common/Global.h"
#include "libupload/Utils.h"
#include "velmora-common/SceneGraph.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

const scenegraph::Color match_color{1, 0, 0, 1};
const scenegraph::Color outline_color{0, 1, 1, 1};         // top and left edges, labels
const scenegraph::Color master_outline_color{0, 1, 0, 1};  // right and bottom edges of a master
const scenegraph::Color project_outline_color{1, 0, 1, 1};  // right and bottom edges of this project

// A pair with no more matches than this says nothing about vertical adjacency.
constexpr std::size_t min_vertical_score_matches = 24;

}  // namespace

// --- Debug scene files ---------------------------------------------------------

void VelmoraStitcher::draw_outlines(ImageLayout const& layout, scenegraph::Color const& c1,
                                    scenegraph::Color const& c2, scenegraph::Elements& elements) {
  // For each picture, the four pixel corners (0,0), (w,0), (w,h) and (0,h) are turned into world
  // rays, and the outline is drawn between those rays. The top and left edges get c1 and the right
  // and bottom edges get c2, so a project's frame can be told from a master's where their cells
  // overlap.
  for (ImagePtr const& image : layout.m_images) {
    RotatedSimpleCameraModel const& camera = image->m_camera_model;
    double const w = camera.pixel_size.x(), h = camera.pixel_size.y();
    vw::Vector3 const k0 = camera.pixel_to_vector(vw::Vector2(0, 0));
    vw::Vector3 const k1 = camera.pixel_to_vector(vw::Vector2(w, 0));
    vw::Vector3 const k2 = camera.pixel_to_vector(vw::Vector2(w, h));
    vw::Vector3 const k3 = camera.pixel_to_vector(vw::Vector2(0, h));
    elements.push_back(std::make_shared<scenegraph::Segment>(k1, k0, c1));
    elements.push_back(std::make_shared<scenegraph::Segment>(k2, k1, c2));
    elements.push_back(std::make_shared<scenegraph::Segment>(k3, k2, c2));
    elements.push_back(std::make_shared<scenegraph::Segment>(k0, k3, c1));
    // The label sits at the plain mean of the four corner rays, without normalising. Its first
    // axis runs along the top edge and its second from the bottom-left corner up to the top-left
    // one.
    vw::Vector3 const centre = (k0 + k1 + k2 + k3) / 4.0;
    elements.push_back(std::make_shared<scenegraph::Text>(centre, vw::math::normalize(vw::Vector3(k1 - k0)),
                                                          vw::math::normalize(vw::Vector3(k0 - k3)), 0.05f,
                                                          image->shortinfo(), c1, scenegraph::Text::h_center,
                                                          scenegraph::Text::v_center));
  }
}

void VelmoraStitcher::feature_match_vector_elements(scenegraph::Elements& elements) {
  std::vector<ImagePair> pairs;
  // Only pairs that already hold matches are drawn, because find_matches is used here rather than
  // find_or_compute_matches; a pair with no list is skipped.
  find_matching_image_pairs(pairs);
  for (ImagePair const& pair : pairs) {
    ImageMatchSet::MatchListPtr const matches = m_match_set->find_matches(pair.first, pair.second);
    if (!matches) continue;
    for (MatchedPoint const& match : *matches)
      elements.push_back(std::make_shared<scenegraph::Segment>(pair.first->m_camera_model.pixel_to_vector(match.point1),
                                                               pair.second->m_camera_model.pixel_to_vector(match.point2),
                                                               match_color));
  }
  // All master outlines go into the same element list before this project's own outlines, so a
  // single file shows every frame together.
  for (auto const& master : m_masters)
    draw_outlines(master->m_image_layout, outline_color, master_outline_color, elements);
  draw_outlines(m_image_layout, outline_color, project_outline_color, elements);
}

void VelmoraStitcher::output_feature_match_vectors(std::string const& filename) {
  vw::vw_out(vw::DebugMessage, "console") << "output_feature_match_vectors(" << filename << ")\n";
  // Both a write failure and any exception from building the elements are reported first and then
  // rethrown, so the caller's alignment stops either way.
  try {
    scenegraph::Elements elements;
    feature_match_vector_elements(elements);
    // The writer only logs its failures; a scene the user asked for that
    // cannot be written ends the alignment instead.
    if (!scenegraph::elements_to_file(elements, filename))
      throw std::runtime_error("Could not write the debug scene file " + filename);
  } catch (std::exception& e) {
    global::unexpected_exception(e, "velmora-common/VelmoraStitcher", 1090, "output_feature_match_vectors");
    throw;
  }
}

// --- Guessing the grid -------------------------------------------------------------

double VelmoraStitcher::vertical_match_score(ImagePtr const& a, ImagePtr const& b) {
  // This may compute matches as a side effect. A pair scores only with at least 25 matches;
  // anything fewer, or no list at all, gives -0.1.
  ImageMatchSet::MatchListPtr const matches = m_match_set->find_or_compute_matches(a, b);
  if (!matches || matches->size() <= min_vertical_score_matches) return -0.1;
  double sum_dx = 0, sum_dy = 0;
  int good = 0, bad = 0;
  for (MatchedPoint const& match : *matches) {
    double const dx = match.point1.x() - match.point2.x();
    double const dy = match.point1.y() - match.point2.y();
    sum_dx += dx;
    sum_dy += dy;
    // A match whose horizontal shift is over 100 pixels counts as bad. Only the x shift is tested
    // per match; the y shift enters only through its mean.
    if (std::abs(dx) > 100)
      ++bad;
    else
      ++good;
  }
  double const n = double(matches->size());
  double const mean_dx = sum_dx / n, mean_dy = sum_dy / n;
  std::ostream& out = vw::vw_out(vw::DebugMessage, "console");
  out << velmora::string_printf("Match dx=%g, dy=%g, goodx=%d, badx=%d\n", mean_dx, mean_dy, good, bad);
  // For example, 30 matches with 20 good and a mean point1.y minus point2.y of 350 score 1.0. A
  // mean of 250, or a bad majority, gives -0.1.
  if (bad < good && mean_dy > 300) {
    out << "Match!\n";
    return 1.0;
  }
  return -0.1;
}

void VelmoraStitcher::discover_grid(vw::ProgressCallback const& progress) {
  int const n = m_image_layout.num_images();
  if (n < 1) throw std::runtime_error("Cannot guess the grid of a panorama without pictures");
  vw::SubProgressCallback const first_half(progress, 0, 0.5), second_half(progress, 0.5, 1.0);

  first_half.report_progress(0);
  // Consecutive pairs are matched first, with progress at (i + 1) / (n - 1). With one picture the
  // loop does not run, so nothing divides by zero.
  for (int i = 0; i + 1 < n; ++i) {
    m_match_set->find_or_compute_matches(m_image_layout.image(i), m_image_layout.image(i + 1));
    first_half.report_progress(double(i + 1) / double(n - 1));
    first_half.abort_if_requested();
  }

  int best_columns = 0;
  double best_score = -1e8;
  // Every divisor of n is tried as the column count. For n = 6 with 2 columns and 3 rows, the
  // score is v01 + v12 - v23 + v34 + v45. The strict > keeps the smaller column count on a tie,
  // and columns = 1 always replaces the starting -1e8.
  for (int columns = 1; columns <= n; ++columns) {
    if (n % columns != 0) continue;
    int const rows = n / columns;
    vw::vw_out(vw::DebugMessage, "console") << velmora::string_printf("Checking %d x %d panorama\n", columns, rows);
    double score = 0;
    for (int i = 0; i + 1 < n; ++i) {
      // Every candidate rescoring the same consecutive pairs calls vertical_match_score again for
      // each of them.
      double const v = vertical_match_score(m_image_layout.image(i), m_image_layout.image(i + 1));
      vw::vw_out(vw::DebugMessage, "console") << velmora::string_printf(" vertical match score: %g\n", v);
      // Consecutive pictures in one column must lie one above the other; a
      // column break must not.
      score += i / rows == (i + 1) / rows ? v : -v;
    }
    vw::vw_out(vw::DebugMessage, "console") << velmora::string_printf("%dx%d has score %g\n", columns, rows, score);
    if (score > best_score) {
      best_score = score;
      best_columns = columns;
    }
  }
  // best_columns is at least 1 here, because a single column divides every n.
  int const rows = n / best_columns;
  vw::vw_out(vw::DebugMessage, "console")
      << velmora::string_printf("I think that the panorama is %dx%d\n", best_columns, rows);

  // Column-first, rightward and downward with `rows` rows places picture j
  // at column j / rows, row j % rows.
  m_image_layout.m_row_first = false;
  m_image_layout.m_rightward = true;
  m_image_layout.m_downward = true;
  m_image_layout.m_major_size = rows;
  m_image_layout.update_layout();

  std::ostream& out = vw::vw_out(vw::DebugMessage, "console");
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < best_columns; ++x) out << (x ? " " : "") << m_image_layout.grid_image(x, y)->info();
    out << "\n";
  }
  out << "\n";

  // With one column, row_pairs is 0 and the loop below never runs, so the division inside it is
  // never reached.
  int const row_pairs = (best_columns - 1) * rows;
  int done = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x + 1 < best_columns; ++x) {
      // Each horizontal neighbour in every row is matched, left to right and then top to bottom,
      // after the layout has been rebuilt.
      m_match_set->find_or_compute_matches(m_image_layout.grid_image(x, y), m_image_layout.grid_image(x + 1, y));
      second_half.report_progress(double(++done) / double(row_pairs));
      second_half.abort_if_requested();
    }
}

// --- Relative orientations -----------------------------------------------------------

bool VelmoraStitcher::find_fm_relative_orientation(ImagePtr const& a, ImagePtr const& b, vw::Matrix3x3& m) const {
  // A pair is stored under one order only. For the reversed order, the transpose of a rotation
  // matrix is its inverse. When neither order is found, m is left untouched and false is returned.
  if (auto it = m_pair_rotations.find(ImagePair(a, b)); it != m_pair_rotations.end()) {
    m = it->second;
    return true;
  }
  if (auto it = m_pair_rotations.find(ImagePair(b, a)); it != m_pair_rotations.end()) {
    m = vw::math::transpose(it->second);
    return true;
  }
  return false;
}

void VelmoraStitcher::show_camera_orientations() const {}
