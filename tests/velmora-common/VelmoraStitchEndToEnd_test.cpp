// End-to-end tests of a stitch on rendered shoots with exact ground truth:
// alignment, both projection passes, both blend passes and the pass-2
// workers; the finest pyramid level is compared with the world photo the
// shoot was rendered from, after the one global rotation that maps the
// solved picture rotations onto the true ones. One shoot is clean (the
// stitch's own geometry and blending), one has vignetting and noise (what
// vignette correction leaves of the seams).
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vw/Core/ProgressCallback.h>
#include <vw/FileIO/ImageIO.h>
#include <vw/Image/PixelTypes.h>

#include "common/Global.h"
#include "libupload/Utils.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/velmora-common/support/GeneratedShoot.h"
#include "tests/velmora-common/support/SyntheticGrid.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraStitcher.h"

using PixelRGBA8 = vw::PixelRGBA<vw::uint8>;

namespace {

// What the test needs of truth.json, flattened by Python.
struct Truth {
  int world_width = 0, world_height = 0;
  double lon_min = 0, lon_max = 0, lat_min = 0, lat_max = 0;  // degrees
  double f_px = 0, k1 = 0;
  std::vector<std::pair<std::string, vw::Matrix3x3>> pictures;  // shooting order
};

// Renders a 2 x 3 shoot of 640 x 480 pictures with the renderer's options.
Truth render_shoot(std::string const& shoot, std::string const& options) {
  const std::string flatten =
      "import json,sys; t=json.load(open(sys.argv[1]+'/truth.json')); w=t['world']; c=t['camera'];"
      "print(*w['size'], *w['lon_range_deg'], *w['lat_range_deg'], c['f_px'], c['k1']);"
      "[print(p['file'], *[v for r in p['R_cam_to_world'] for v in r]) for p in t['pictures']]";
  const std::string command =
      velmora_test::shoot_command(shoot, "--source-hfov 100 --rows 2 --cols 3 --size 640x480 --threads 2 " + options) +
      " && /usr/bin/python3 -c \"" + flatten + "\" '" + shoot + "' > '" + shoot + "/truth.txt'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("could not render the shoot into " + shoot);
  Truth t;
  std::ifstream in(shoot + "/truth.txt");
  in >> t.world_width >> t.world_height >> t.lon_min >> t.lon_max >> t.lat_min >> t.lat_max >> t.f_px >> t.k1;
  std::string file;
  while (in >> file) {
    vw::Matrix3x3 r;
    for (int i = 0; i < 9; ++i) in >> r(i / 3, i % 3);
    t.pictures.emplace_back(file, r);
  }
  return t;
}

// The shoot's pictures laid out (rows shot column-first) and aligned.
std::shared_ptr<VelmoraStitcher> aligned_stitcher(std::string const& project, std::string const& shoot,
                                                  Truth const& truth) {
  auto stitcher = std::make_shared<VelmoraStitcher>();
  stitcher->m_velmora_filename = project;
  ImageLayout& layout = stitcher->m_image_layout;
  layout.m_major_size = 2;
  for (auto const& [file, rotation] : truth.pictures) {
    auto picture = std::make_shared<VelmoraStitcherImage>(shoot + "/" + file);
    picture->open_image();
    layout.m_images.push_back(picture);
  }
  layout.update_layout();
  stitcher->save_project_file();
  stitcher->align(vw::ProgressCallback::dummy_instance());
  return stitcher;
}

// Both passes into the project's tile pyramid, with two pass-2 levels and
// three workers.
void stitch_tiles(VelmoraStitcher& stitcher) {
  const int saved_levels = VelmoraStitcher::m_pass2_levels, saved_threads = global::max_num_threads;
  VelmoraStitcher::m_pass2_levels = 2;
  global::max_num_threads = 3;
  const int levels = VelmoraStitcher::m_pass2_levels;
  const vw::Vector2i size1 = stitcher.projection_size(1 << levels), size2 = size1 * (1 << levels);
  vw::ProgressCallback const& quiet = vw::ProgressCallback::dummy_instance();
  stitcher.project_pass1(size1, false, quiet, true);
  stitcher.blend_pass1(size1, quiet, false, 0.125f);
  stitcher.project_pass2(size2);
  stitcher.m_tile_status_set = std::make_shared<TileStatusSet>(stitcher.m_quadtree_info, levels);
  vw::ProgressCallback progress;
  stitcher.blend_pass2(size2, progress, false, 0.125f);
  VelmoraStitcher::m_pass2_levels = saved_levels;
  global::max_num_threads = saved_threads;

  QuadTreeInfo const& info = stitcher.m_quadtree_info;
  std::vector<std::string> missing;
  EXPECT_TRUE(info.all_tiles_exist(missing)) << missing.size() << " missing, first " << missing.front();
  EXPECT_FALSE(std::filesystem::exists(stitcher.temporary_directory()));
  EXPECT_GT(info.m_nlevels, levels + 1);
}

// One finest-level pixel of the pyramid well inside some picture (10 pixels
// from its border), with the world photo's mean colour over the pixel's
// footprint there; `nearest_r` is the pixel's radius in the picture whose
// centre is nearest, in units of half the picture's shorter side (the
// radius vignetting follows).
struct Sample {
  PixelRGBA8 stitched;
  double world[3];
  double nearest_r;
};

// Every second finest-level pixel in both directions that has a world value.
std::vector<Sample> finest_level_samples(VelmoraStitcher const& stitcher, Truth const& truth,
                                         vw::Matrix3x3 const& global_rotation) {
  vw::ImageView<PixelRGBA8> world;
  vw::read_image(world, velmora_test::world_photo());
  EXPECT_EQ(world.cols(), truth.world_width);
  const double deg = M_PI / 180;
  const double world_per_rad = truth.world_width / ((truth.lon_max - truth.lon_min) * deg);
  const int footprint = std::max(1, int(std::lround(world_per_rad / stitcher.m_pixels_per_radian)));
  std::vector<RotatedSimpleCameraModel> cameras;
  for (auto const& picture : stitcher.m_image_layout.m_images) cameras.push_back(picture->m_camera_model);
  // The radius in the nearest-centred picture, or -1 when no picture holds
  // the direction well inside.
  auto nearest_radius = [&](vw::Vector3 const& d) {
    bool inside = false;
    double best = 1e9;
    for (auto const& cam : cameras) {
      if (!cam.direction_visible(d)) continue;
      const vw::Vector2 p = cam.point_to_pixel(d);
      const double w = cam.pixel_size.x(), h = cam.pixel_size.y();
      if (p.x() > 10 && p.y() > 10 && p.x() < w - 10 && p.y() < h - 10) inside = true;
      best = std::min(best, std::hypot(p.x() - w / 2, p.y() - h / 2) / (std::min(w, h) / 2));
    }
    return inside ? best : -1.0;
  };
  QuadTreeInfo const& info = stitcher.m_quadtree_info;
  const std::shared_ptr<Projection> pyramid_camera = info.compute_camera_model();
  const int finest = info.m_nlevels - 1;
  const vw::Vector2i tiles = info.valid_tiles_at_level(finest);
  std::vector<Sample> samples;
  for (int ty = 0; ty < tiles.y(); ++ty)
    for (int tx = 0; tx < tiles.x(); ++tx) {
      vw::ImageView<PixelRGBA8> tile;
      vw::read_image(tile, info.compute_tile_filename(tx, ty, finest));
      for (int v = 1; v < 256; v += 2)
        for (int u = 1; u < 256; u += 2) {
          const vw::Vector2 pixel(tx * 256 + u, ty * 256 + v);
          if (pixel.x() >= info.m_bounding_box.width() || pixel.y() >= info.m_bounding_box.height()) continue;
          const vw::Vector3 d = pyramid_camera->pixel_to_vector(pixel);
          const double r = nearest_radius(d);
          if (r < 0) continue;
          const vw::Vector3 t = global_rotation * d;
          const double lon = std::atan2(t.x(), t.z()) / deg, lat = std::atan2(-t.y(), std::hypot(t.x(), t.z())) / deg;
          const double wx = (lon - truth.lon_min) / (truth.lon_max - truth.lon_min) * truth.world_width - 0.5;
          const double wy = (truth.lat_max - lat) / (truth.lat_max - truth.lat_min) * truth.world_height - 0.5;
          const int x0 = int(std::lround(wx)) - footprint / 2, y0 = int(std::lround(wy)) - footprint / 2;
          if (x0 < 0 || y0 < 0 || x0 + footprint > world.cols() || y0 + footprint > world.rows()) continue;
          Sample s{tile(u, v), {0, 0, 0}, r};
          for (int j = 0; j < footprint; ++j)
            for (int i = 0; i < footprint; ++i)
              for (int c = 0; c < 3; ++c) s.world[c] += world(x0 + i, y0 + j)[c];
          for (double& c : s.world) c /= footprint * footprint;
          samples.push_back(s);
        }
    }
  return samples;
}

// The global rotation from the stitch's world to the truth's, and the worst
// picture rotation error in degrees.
double global_rotation(VelmoraStitcher const& stitcher, Truth const& truth, vw::Matrix3x3& rotation) {
  std::vector<vw::Matrix3x3> expected, solved;
  for (std::size_t i = 0; i < truth.pictures.size(); ++i) {
    expected.push_back(truth.pictures[i].second);
    solved.push_back(stitcher.m_image_layout.m_images[i]->m_camera_model.rotation);
  }
  return velmora_test::max_rotation_error_degrees(expected, solved, &rotation);
}

}  // namespace

// A shoot without vignetting, exposure steps or noise, so that what remains
// is the stitch's own geometry and blending (and JPEG).
TEST(StitchEndToEnd, FinestLevelMatchesTheWorldPhoto) {
  velmora_test::TempDir dir;
  std::string const shoot = dir / "shoot";
  const Truth truth =
      render_shoot(shoot, "--k1 0.05 --exposure-stops 0 --vignette 0,0 --noise 0 --seed 11");
  ASSERT_EQ(truth.pictures.size(), 6u);
  LogCapture log;
  const auto stitcher = aligned_stitcher(dir / "pano.velmora", shoot, truth);
  stitch_tiles(*stitcher);

  vw::Matrix3x3 rotation;
  const double worst = global_rotation(*stitcher, truth, rotation);
  double squared = 0;
  long n = 0;
  for (Sample const& s : finest_level_samples(*stitcher, truth, rotation))
    for (int c = 0; c < 3; ++c, ++n) squared += (s.stitched[c] - s.world[c]) * (s.stitched[c] - s.world[c]);
  ASSERT_GT(n, 3 * 50000);
  QuadTreeInfo const& info = stitcher->m_quadtree_info;
  const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / n));
  std::cout << velmora::string_printf(
      "[ figures  ] worst rotation error %.4f deg, panorama %dx%d, %d levels, finest level against the world photo: "
      "PSNR %.2f dB over %ld samples\n",
      worst, info.m_bounding_box.width(), info.m_bounding_box.height(), info.m_nlevels, psnr, n / 3);
  EXPECT_GT(psnr, 23.0);  // 24.75 dB here (two resamplings, two JPEG encodings)
}

namespace {

// How much darker than the world photo the panorama is where the pictures
// meet (radius 0.75 and more in the nearest-centred picture) than where a
// picture's centre shows (radius below 0.45): the step in brightness a
// viewer sees at the seams, as a fraction.
double seam_step(std::vector<Sample> const& samples) {
  double stitched[2] = {0, 0}, world[2] = {0, 0};
  long n[2] = {0, 0};
  for (Sample const& s : samples) {
    const int zone = s.nearest_r < 0.45 ? 0 : s.nearest_r >= 0.75 ? 1 : -1;
    if (zone < 0) continue;
    stitched[zone] += (s.stitched[0] + s.stitched[1] + s.stitched[2]) / 3.0;
    world[zone] += (s.world[0] + s.world[1] + s.world[2]) / 3.0;
    ++n[zone];
  }
  EXPECT_GT(n[0], 5000);
  EXPECT_GT(n[1], 5000);
  return std::fabs(1 - (stitched[1] / world[1]) / (stitched[0] / world[0]));
}

}  // namespace

// Pictures with a(r) = 1 - 0.2 r^2 - 0.025 r^4 on linear radiance (through
// an sRGB response; the stitch assumes its usual camera response), one fixed
// exposure, sensor noise and JPEG, stitched twice from one alignment:
// without vignette correction and with the curve the stitch estimates.
// Correction at least halves the step at the seams (measured: 0.110
// without, 0.042 with, curve 1 - 0.132 r^2 - 0.008 r^4).
TEST(StitchEndToEnd, VignetteCorrectionEvensOutTheSeams) {
  velmora_test::TempDir dir;
  std::string const shoot = dir / "shoot";
  const Truth truth = render_shoot(
      shoot, "--k1 0 --exposure-stops 0 --vignette 0.2,0.025 --response srgb --noise 1.5 --quality 92 --seed 29");
  LogCapture log;
  const auto stitcher = aligned_stitcher(dir / "off.velmora", shoot, truth);
  vw::Matrix3x3 rotation;
  global_rotation(*stitcher, truth, rotation);

  stitcher->m_vignette_curve.reset();
  stitch_tiles(*stitcher);
  const double off = seam_step(finest_level_samples(*stitcher, truth, rotation));

  stitcher->m_velmora_filename = dir / "on.velmora";
  stitcher->set_camera_response();
  stitcher->vignette_analysis(false, vw::ProgressCallback::dummy_instance());
  ASSERT_TRUE(stitcher->m_vignette_curve) << log.text();
  stitch_tiles(*stitcher);
  const double on = seam_step(finest_level_samples(*stitcher, truth, rotation));

  std::cout << velmora::string_printf(
      "[ figures  ] brightness step at the seams against the world photo: %.4f without vignette correction, "
      "%.4f with (curve %s)\n",
      off, on, stitcher->m_vignette_curve->function_string().c_str());
  EXPECT_GT(off, 0.06);
  EXPECT_LT(on, off / 2);
}
