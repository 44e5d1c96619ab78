// End-to-end test of a stitch on a rendered shoot with exact ground truth:
// alignment, both projection passes, both blend passes and the pass-2
// workers; the finest pyramid level is compared with the world photo the
// shoot was rendered from, after the one global rotation that maps the
// solved picture rotations onto the true ones.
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

// A 2 x 3 shoot without vignetting, exposure steps or noise, so that what
// remains is the stitch's own geometry and blending (and JPEG).
Truth render_shoot(std::string const& shoot) {
  const std::string flatten =
      "import json,sys; t=json.load(open(sys.argv[1]+'/truth.json')); w=t['world']; c=t['camera'];"
      "print(*w['size'], *w['lon_range_deg'], *w['lat_range_deg'], c['f_px'], c['k1']);"
      "[print(p['file'], *[v for r in p['R_cam_to_world'] for v in r]) for p in t['pictures']]";
  const std::string command =
      velmora_test::shoot_command(shoot, "--source-hfov 100 --rows 2 --cols 3 --size 640x480 --k1 0.05"
                                         " --exposure-stops 0 --vignette 0,0 --noise 0 --seed 11 --threads 2") +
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

}  // namespace

TEST(StitchEndToEnd, FinestLevelMatchesTheWorldPhoto) {
  velmora_test::TempDir dir;
  std::string const shoot = dir / "shoot";
  const Truth truth = render_shoot(shoot);
  ASSERT_EQ(truth.pictures.size(), 6u);

  const int saved_levels = VelmoraStitcher::m_pass2_levels, saved_threads = global::max_num_threads;
  VelmoraStitcher::m_pass2_levels = 2;
  global::max_num_threads = 3;
  LogCapture log;
  auto stitcher = std::make_shared<VelmoraStitcher>();
  stitcher->m_velmora_filename = dir / "pano.velmora";
  ImageLayout& layout = stitcher->m_image_layout;
  layout.m_major_size = 2;  // rows, shot column-first
  for (auto const& [file, rotation] : truth.pictures) {
    auto picture = std::make_shared<VelmoraStitcherImage>(shoot + "/" + file);
    picture->open_image();
    layout.m_images.push_back(picture);
  }
  layout.update_layout();
  stitcher->save_project_file();

  stitcher->align(vw::ProgressCallback::dummy_instance());

  const int levels = VelmoraStitcher::m_pass2_levels;
  const vw::Vector2i size1 = stitcher->projection_size(1 << levels), size2 = size1 * (1 << levels);
  vw::ProgressCallback const& quiet = vw::ProgressCallback::dummy_instance();
  stitcher->project_pass1(size1, false, quiet, true);
  stitcher->blend_pass1(size1, quiet, false, 0.125f);
  stitcher->project_pass2(size2);
  stitcher->m_tile_status_set = std::make_shared<TileStatusSet>(stitcher->m_quadtree_info, levels);
  vw::ProgressCallback progress;
  stitcher->blend_pass2(size2, progress, false, 0.125f);
  VelmoraStitcher::m_pass2_levels = saved_levels;
  global::max_num_threads = saved_threads;

  QuadTreeInfo const& info = stitcher->m_quadtree_info;
  std::vector<std::string> missing;
  EXPECT_TRUE(info.all_tiles_exist(missing)) << missing.size() << " missing, first " << missing.front();
  EXPECT_FALSE(std::filesystem::exists(stitcher->temporary_directory()));
  EXPECT_GT(info.m_nlevels, levels + 1);

  // The global rotation from the stitch's world to the truth's.
  std::vector<vw::Matrix3x3> expected, solved;
  for (std::size_t i = 0; i < truth.pictures.size(); ++i) {
    expected.push_back(truth.pictures[i].second);
    solved.push_back(layout.m_images[i]->m_camera_model.rotation);
  }
  vw::Matrix3x3 global_rotation;
  const double worst = velmora_test::max_rotation_error_degrees(expected, solved, &global_rotation);

  // Every finest-level pixel well inside some picture against the world
  // photo averaged over the pixel's footprint there.
  vw::ImageView<PixelRGBA8> world;
  vw::read_image(world, velmora_test::world_photo());
  ASSERT_EQ(world.cols(), truth.world_width);
  const double deg = M_PI / 180;
  const double world_per_rad = truth.world_width / ((truth.lon_max - truth.lon_min) * deg);
  const int footprint = std::max(1, int(std::lround(world_per_rad / stitcher->m_pixels_per_radian)));
  std::vector<RotatedSimpleCameraModel> cameras;
  for (auto const& picture : layout.m_images) {
    RotatedSimpleCameraModel cam = picture->m_camera_model;
    cameras.push_back(cam);
  }
  auto well_inside = [&](vw::Vector3 const& d) {
    for (auto const& cam : cameras) {
      if (!cam.direction_visible(d)) continue;
      const vw::Vector2 p = cam.point_to_pixel(d);
      if (p.x() > 10 && p.y() > 10 && p.x() < cam.pixel_size.x() - 10 && p.y() < cam.pixel_size.y() - 10) return true;
    }
    return false;
  };
  const std::shared_ptr<Projection> pyramid_camera = info.compute_camera_model();
  const int finest = info.m_nlevels - 1;
  const vw::Vector2i tiles = info.valid_tiles_at_level(finest);
  double squared = 0;
  long samples = 0;
  for (int ty = 0; ty < tiles.y(); ++ty)
    for (int tx = 0; tx < tiles.x(); ++tx) {
      vw::ImageView<PixelRGBA8> tile;
      vw::read_image(tile, info.compute_tile_filename(tx, ty, finest));
      for (int v = 1; v < 256; v += 2)
        for (int u = 1; u < 256; u += 2) {
          const vw::Vector2 pixel(tx * 256 + u, ty * 256 + v);
          if (pixel.x() >= info.m_bounding_box.width() || pixel.y() >= info.m_bounding_box.height()) continue;
          const vw::Vector3 d = pyramid_camera->pixel_to_vector(pixel);
          if (!well_inside(d)) continue;
          const vw::Vector3 t = global_rotation * d;
          const double lon = std::atan2(t.x(), t.z()) / deg, lat = std::atan2(-t.y(), std::hypot(t.x(), t.z())) / deg;
          const double wx = (lon - truth.lon_min) / (truth.lon_max - truth.lon_min) * truth.world_width - 0.5;
          const double wy = (truth.lat_max - lat) / (truth.lat_max - truth.lat_min) * truth.world_height - 0.5;
          const int x0 = int(std::lround(wx)) - footprint / 2, y0 = int(std::lround(wy)) - footprint / 2;
          if (x0 < 0 || y0 < 0 || x0 + footprint > world.cols() || y0 + footprint > world.rows()) continue;
          double mean[3] = {0, 0, 0};
          for (int j = 0; j < footprint; ++j)
            for (int i = 0; i < footprint; ++i)
              for (int c = 0; c < 3; ++c) mean[c] += world(x0 + i, y0 + j)[c];
          for (int c = 0; c < 3; ++c) {
            const double e = tile(u, v)[c] - mean[c] / (footprint * footprint);
            squared += e * e;
          }
          samples += 3;
        }
    }
  ASSERT_GT(samples, 3 * 50000);
  const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / samples));
  std::cout << velmora::string_printf(
      "[ figures  ] worst rotation error %.4f deg, panorama %dx%d, %d levels, finest level against the world photo: "
      "PSNR %.2f dB over %ld samples\n",
      worst, info.m_bounding_box.width(), info.m_bounding_box.height(), info.m_nlevels,
      psnr, samples / 3);
  EXPECT_GT(psnr, 23.0);  // 24.75 dB here (two resamplings, two JPEG encodings)
}
