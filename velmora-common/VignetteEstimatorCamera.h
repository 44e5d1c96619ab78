// Geometric input of the experimental vignetting/response/exposure estimator:
// the panorama description "pano.txt", its per-picture records with their
// world-to-pixel projections, and the cylindrical panorama camera that covers
// every picture. Plain 3x3 matrices and 3-vectors; nothing shared with the
// stitcher's camera models.
#pragma once

#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>
#include <vw/Math/Matrix.h>
#include <vw/Math/Vector.h>

#include <string>
#include <utility>
#include <vector>

namespace VEC {

// One picture of the description.
struct Image {
  std::string name;  // path exactly as written in the description
  vw::ImageView<vw::PixelRGB<float>> picture;
  int width = 0;
  int height = 0;
  vw::Matrix3x3 intrinsic;
  vw::Matrix3x3 extrinsic;  // rotation from world to camera
  double focal = 0;
  vw::Matrix3x3 focal_matrix;
  vw::Matrix3x3 projection;  // world direction -> homogeneous pixel
  vw::Matrix3x3 inverse_projection;
  vw::Matrix3x3 swapped_intrinsic;
  vw::Matrix3x3 camera_matrix;
  vw::Matrix3x3 axis_swap;

  // Derives the six computed matrices from intrinsic, extrinsic and focal;
  // throws vw::MathErr when the projection cannot be inverted.
  void find_projections();
  // Reads the picture from name (folder only shows in the trace line).
  void load_picture(const std::string& folder);
  // Writes the picture to folder + "output/" + the base name of name + ".out.jpg".
  void save_picture(const std::string& folder) const;
  std::string stringify() const { return {}; }
};

// Cylinder coordinates (T, Y) of a world direction whose first component is the axis.
vw::Vector2 cylinder_coordinates(const vw::Vector3& q);

// The cylindrical panorama camera: (T, Y, 1) -> panorama pixel.
struct cylCam {
  double width = 0;
  double height = 0;
  vw::Matrix3x3 projection;
  vw::Matrix3x3 inverse;
  vw::Matrix3x3 offset;
  vw::Matrix3x3 scale;

  cylCam(std::pair<double, double> size, std::pair<double, double> angle_range,
         std::pair<double, double> height_range);
  std::string stringify() const;
};

// Reads description folder + "pano.txt" and loads every picture it lists.
std::vector<Image> read_pano(std::string description_folder, std::string picture_folder);

// The camera with factor x the first picture's focal length pixels per radian
// that covers every picture (all taken to have the first picture's size).
cylCam makecylCam(const std::vector<Image>& pictures, double factor);

}  // namespace VEC

std::string mstringify(const vw::Matrix3x3& m);
std::string mstringify(const vw::Matrix3x3& m, const std::string& prefix);
