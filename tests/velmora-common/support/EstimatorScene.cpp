// Rendered pictures and basis files for the estimator's tests.
#include "tests/velmora-common/support/EstimatorScene.h"

#include <vw/FileIO/ImageIO.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace velmora_test {

// For example, an irradiance of 0.5 gives 0.5^0.8 ≈ 0.574; both 0 and 1 map to themselves.
double basis_f0(double irradiance) { return std::pow(irradiance, 0.8); }

// The file names are appended directly to folder, so folder must end with a path separator.
void write_estimator_basis(const std::string& folder) {
  std::ofstream emor(folder + "emor.txt");
  // Writes the title line, then samples at E = 0, 0.1, …, 1.0 in %.6e form, four to a line:
  // newlines follow i = 3 and 7, giving lines of 4, 4 and 3 values before the closing newline.
  auto section = [&](const char* title, auto value) {
    emor << title << "\n";
    for (int i = 0; i <= 10; ++i) {
      char text[32];
      std::snprintf(text, sizeof text, "%.6e", value(i / 10.0));
      emor << text << (i % 4 == 3 ? "\n" : "   ");
    }
    emor << "\n";
  };
  section("E =", [](double e) { return e; });
  section("f0 =", [](double e) { return basis_f0(e); });
  // Writes h(1) to h(6), each 0.05 sin(mπE), which is zero at both E = 0 and E = 1.
  for (int m = 1; m <= 6; ++m) {
    const std::string title = "h(" + std::to_string(m) + ")=";
    section(title.c_str(), [m](double e) { return 0.05 * std::sin(m * M_PI * e); });
  }
  std::ofstream pemor(folder + "pemor.txt");
  pemor << "pemor=[\n";
  // Writes 0.01 to 0.1, separated by ", ", with ",;\n...\n" after the fifth and the tenth values.
  for (int n = 1; n <= 10; ++n) pemor << 0.01 * n << (n % 5 ? ", " : ",;\n...\n");
}

// The base value stays within 0.4 ± 0.28; channels 0, 1 and 2 scale it by 0.8, 0.9 and 1.0.
double scene_radiance(double t, double y, int channel) {
  const double base = 0.4 + 0.18 * std::sin(5 * t) * std::cos(6 * y) + 0.1 * std::cos(3 * t + 2 * y);
  return base * (0.8 + 0.1 * channel);
}

std::vector<VEC::Image> render_estimator_shoot(const EstimatorShoot& shoot, const std::string& folder) {
  std::vector<VEC::Image> pictures;
  for (std::size_t n = 0; n < shoot.angles.size(); ++n) {
    VEC::Image picture;
    picture.name = folder + "picture" + std::to_string(n) + ".tif";
    picture.width = shoot.width;
    picture.height = shoot.height;
    picture.focal = shoot.focal;
    picture.intrinsic = vw::math::identity_matrix<3>();
    picture.intrinsic(0, 2) = shoot.height / 2.0;  // rows come from the first coordinate
    picture.intrinsic(1, 2) = shoot.width / 2.0;
    const double c = std::cos(shoot.angles[n]), s = std::sin(shoot.angles[n]);
    picture.extrinsic = vw::math::identity_matrix<3>();
    picture.extrinsic(1, 1) = c;
    // The extrinsic is a rotation by the picture's angle about the first axis.
    picture.extrinsic(1, 2) = -s;
    picture.extrinsic(2, 1) = s;
    picture.extrinsic(2, 2) = c;
    picture.find_projections();

    picture.picture.set_size(shoot.width, shoot.height);
    // For the default 48x32 picture, sqrt(2304 + 1024) / 2 ≈ 28.84, so r runs from 0 at the centre
    // to about 1 at the corners.
    const double half_diagonal = std::sqrt(double(shoot.width * shoot.width + shoot.height * shoot.height)) / 2;
    for (int y = 0; y < shoot.height; ++y)
      for (int x = 0; x < shoot.width; ++x) {
        const vw::Vector3 q = picture.inverse_projection * vw::Vector3(x, y, 1);
        const vw::Vector2 ty = VEC::cylinder_coordinates(q);
        const double dx = x - shoot.width / 2, dy = y - shoot.height / 2;
        const double r = std::sqrt(dx * dx + dy * dy) / half_diagonal;
        // The radial polynomial 1 + a r² + b r⁴ + c r⁶; with the default (-0.3, 0, 0), a corner at
        // r = 1 gets 0.7.
        const double v = 1 + shoot.vignetting[0] * r * r + shoot.vignetting[1] * std::pow(r, 4) +
                         shoot.vignetting[2] * std::pow(r, 6);
        for (int k = 0; k < 3; ++k)
          picture.picture(x, y)[k] =
              float(basis_f0(std::min(1.0, v * shoot.exposures[n] * scene_radiance(ty[0], ty[1], k))));
      }
    pictures.push_back(picture);
  }
  return pictures;
}

void write_estimator_shoot(const std::vector<VEC::Image>& pictures, const std::string& folder) {
  std::ofstream pano(folder + "pano.txt");
  // 17 significant digits let every double read back exactly.
  pano.precision(17);
  // Per picture: the name, then "width height", three rows of the intrinsic, three rows of the
  // extrinsic, and the focal length.
  for (const VEC::Image& picture : pictures) {
    vw::write_image(picture.name, picture.picture);
    pano << picture.name << "\n" << picture.width << " " << picture.height << "\n";
    for (const vw::Matrix3x3* m : {&picture.intrinsic, &picture.extrinsic})
      for (int r = 0; r < 3; ++r) pano << (*m)(r, 0) << " " << (*m)(r, 1) << " " << (*m)(r, 2) << "\n";
    pano << picture.focal << "\n";
  }
}

}  // namespace velmora_test
