// Test and benchmark helper: the truth of a shoot rendered by the shoot
// renderer (GeneratedShoot.h) and how far an alignment is from it.
// Header-only, so that the alignment benchmark can use it too.
#pragma once

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <vw/Math/Matrix.h>
#include <vw/Math/Vector.h>

#include "velmora-common/RotationAlignment.h"
#include "velmora-common/VelmoraStitcher.h"

namespace velmora_test {

// A shell command that writes truth.txt into the rendered shoot's folder:
// the true focal length in pixels, then one line per picture in shooting
// order, its file name and its camera-to-world matrix row by row.
inline std::string truth_text_command(const std::string& shoot) {
  return "/usr/bin/python3 -c \"import json,sys; t=json.load(open(sys.argv[1]+'/truth.json'));"
         "f=open(sys.argv[1]+'/truth.txt','w'); f.write(repr(t['camera']['f_px'])+'\\n');"
         "[f.write(p['file']+' '+' '.join(repr(v) for r in p['R_cam_to_world'] for v in r)+'\\n') for p in "
         "t['pictures']]\" '" +
         shoot + "'";
}

struct ShootTruth {
  double focal_length = 0;                        // pixels
  std::map<std::string, vw::Matrix3x3> rotations;  // by file name, camera to world
};

// Reads truth.txt (truth_text_command) of a shoot's folder.
inline ShootTruth read_shoot_truth(const std::string& shoot) {
  ShootTruth truth;
  std::ifstream in(shoot + "/truth.txt");
  std::string line;
  if (!std::getline(in, line)) throw std::runtime_error("no truth.txt in " + shoot);
  truth.focal_length = std::stod(line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string file;
    vw::Matrix3x3 r;
    fields >> file;
    for (int i = 0; i < 9; ++i) fields >> r(i / 3, i % 3);
    truth.rotations[file] = r;
  }
  return truth;
}

// Puts the pictures of a rendered shoot (images.txt, in shooting order) into
// the stitcher's layout, shot downward and rightward; major_size is the rows
// of a column-first shoot or the columns of a row-first one, as the
// renderer's stitcher options say.
inline void load_shoot_pictures(VelmoraStitcher& stitcher, const std::string& shoot, int major_size,
                                bool row_first = false) {
  ImageLayout& layout = stitcher.m_image_layout;
  layout.m_major_size = major_size;
  layout.m_row_first = row_first;
  std::ifstream list(shoot + "/images.txt");
  for (std::string name; std::getline(list, name) && !name.empty();) {
    auto picture = std::make_shared<VelmoraStitcherImage>(shoot + "/" + name);
    picture->open_image();
    picture->load_thumbnail();
    layout.m_images.push_back(picture);
  }
  layout.update_layout();
}

// The angle (radians) between each estimated rotation and its true one after
// the one global rotation G that brings the estimates closest to the truth
// (truth_i ~ G estimate_i, least squares over the three axes of every camera);
// G into *global when given.
inline std::vector<double> rotation_errors_after_global(const std::vector<vw::Matrix3x3>& truth,
                                                        const std::vector<vw::Matrix3x3>& estimate,
                                                        vw::Matrix3x3* global_out = nullptr) {
  std::vector<vw::Vector3> from, to;
  for (std::size_t i = 0; i < truth.size(); ++i)
    for (int k = 0; k < 3; ++k) {
      vw::Vector3 axis;
      axis[k] = 1;
      from.push_back(estimate[i] * axis);
      to.push_back(truth[i] * axis);
    }
  vw::Matrix3x3 global;
  rotation_alignment(from, to, global);
  if (global_out) *global_out = global;
  std::vector<double> errors;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const vw::Matrix3x3 d = vw::math::transpose(truth[i]) * global * estimate[i];
    const double c = (d(0, 0) + d(1, 1) + d(2, 2) - 1) / 2;
    errors.push_back(std::acos(c > 1 ? 1 : (c < -1 ? -1 : c)));
  }
  return errors;
}

}  // namespace velmora_test
