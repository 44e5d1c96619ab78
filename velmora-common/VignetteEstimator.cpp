// Sample points, sample data and the run of the experimental estimator.
#include "velmora-common/VignetteEstimator.h"

#include <vw/FileIO/ImageIO.h>
#include <vw/Math/LinearAlgebra.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "velmora-common/VignetteEstimatorText.h"

namespace {

// The world direction of a panorama pixel: (Y, sin T, cos T).
vw::Vector3 panorama_direction(const VEC::cylCam& camera, const vw::Vector3& pixel) {
  // With a camera built by cylCam the inverse keeps the third coordinate 1, so c[0] is the angle
  // and c[1] the height; dividing by c[2] also accepts any other homogeneous scale.
  const vw::Vector3 c = camera.inverse * pixel;
  const double t = c[0] / c[2];
  return vw::Vector3(c[1] / c[2], std::sin(t), std::cos(t));
}

// Half-open bounds, so truncating u and r gives a column and row inside the picture.
bool inside(const VEC::Image& picture, double u, double r) {
  return u >= 0 && u < picture.width && r >= 0 && r < picture.height;
}

}  // namespace

std::vector<vw::Vector3> makeSamplePoints(const std::vector<VEC::Image>& pictures, int count, VEC::cylCam camera) {
  using VEC::log;
  // Reseeding makes every call draw the same candidates for a given camera and count, and restarts
  // the rand() sequence that later rand() users continue.
  std::srand(1);
  log() << "[VEC]\t[MSP]\n";
  std::vector<vw::Vector3> candidates;
  std::vector<int> seen_by;
  for (int i = 0; i < count; ++i) {
    // Scaled by 2^31 - 1: rand() = 2^30 gives x of about half the panorama width.
    const double x = std::rand() / 2147483647.0 * camera.width;
    const double y = std::rand() / 2147483647.0 * camera.height;
    candidates.emplace_back(x, y, 1);
    seen_by.push_back(0);
    log() << "[VEC]\t[MSP]\t[IPG] Point:\t " << x << "\t   " << y << "\n";
  }
  log() << "[VEC]\t[MSP]\n";
  for (const VEC::Image& picture : pictures) {
    log() << "[VEC]\t[MSP]\t[PM] Image: " << picture.name << "\n";
    log() << "[VEC]\t[MSP]\t[PM]\tSize:\t " << picture.width << "\t\t " << picture.height << "\n";
    for (std::size_t n = 0; n < candidates.size(); ++n) {
      const vw::Vector3& point = candidates[n];
      log() << "[VEC]\t[MSP]\t[PM] \tPoint:\t " << point[0] << "\t\t  " << point[1] << "\n";
      const vw::Vector3 q = panorama_direction(camera, point);
      log() << "[VEC]\t[MSP]\t[PM] C: " << q[0] << " " << q[1] << " " << q[2] << "\n";
      const vw::Vector3 p = picture.projection * q;
      log() << "[VEC]\t[MSP]\t[PM] V: " << p[0] << " " << p[1] << " " << p[2] << "\n";
      const double u = p[0] / p[2], r = p[1] / p[2];
      log() << "[VEC]\t[MSP]\t[PM]\tB:\t\t " << u << " \t\t " << r << "\n";
      // Counted once per picture whose pixel area holds the projection.
      if (inside(picture, u, r)) {
        log() << "[VEC]\t[MSP]\t[PM]\tContained\n";
        ++seen_by[n];
      }
    }
    log() << "[VEC]\t[MSP]\t[PM]\n";
  }
  log() << "[VEC]\t[MSP]\n";
  std::vector<vw::Vector3> points;
  for (std::size_t n = 0; n < candidates.size(); ++n)
    if (seen_by[n] >= 2) {
      points.push_back(candidates[n]);
      log() << "[VEC]\t[MSP]\t[FP] Using Point:\t " << candidates[n][0] << "\t " << candidates[n][1] << "\n";
    }
  return points;
}

namespace VEC {

vignetteData makeVignetteData(const std::vector<Image>& pictures, cylCam camera, std::vector<vw::Vector3> points) {
  vignetteData data(int(points.size()), int(pictures.size()));
  for (const Image& picture : pictures) {
    // Pixels are read inside the described size, so it must be the loaded picture's.
    if (picture.picture.cols() != picture.width || picture.picture.rows() != picture.height)
      throw std::invalid_argument("makeVignetteData: picture " + picture.name + " is not loaded at its size");
    std::vector<int> which;
    std::vector<vw::Vector3> kept, colours;
    // which records each kept point's index in points, so the same panorama point can be matched
    // across pictures.
    for (std::size_t j = 0; j < points.size(); ++j) {
      const vw::Vector3 p = picture.projection * panorama_direction(camera, points[j]);
      const vw::Vector3 s(p[0] / p[2], p[1] / p[2], 1);
      if (!inside(picture, s[0], s[1])) continue;
      kept.push_back(s);
      which.push_back(int(j));
      // Truncation to int picks the pixel containing the projection; inside() keeps it in range.
      const vw::PixelRGB<float>& pixel = picture.picture(int(s[0]), int(s[1]));
      colours.emplace_back(pixel[0], pixel[1], pixel[2]);
    }
    // Radii are normalised so a corner lies at 1: for 100x150 the half diagonal is sqrt(32500) / 2
    // ≈ 90.14, and corner (0, 0) is 90.14 from the centre (50, 75).
    const double half_diagonal = std::sqrt(double(picture.width * picture.width + picture.height * picture.height)) / 2;
    const vw::Vector3 centre(picture.width / 2, picture.height / 2, 0);
    std::vector<double> radii;
    for (const vw::Vector3& s : kept) {
      const vw::Vector3 o = (s - centre) / half_diagonal;
      radii.push_back(std::sqrt(o[0] * o[0] + o[1] * o[1]));
    }
    data.add(picture.name, which, radii, colours);
  }
  // Called once, after every picture has been added.
  data.find_radii();
  return data;
}

std::string output_path(const std::string& data_folder, const std::string& name) {
  // filename() keeps the last path part: "/a/b/c.jpg" gives "c.jpg", written to data_folder +
  // "output/c.jpg"; a name ending in a separator gives an empty part and throws.
  const std::string base = std::filesystem::path(name).filename().string();
  if (base.empty() || base == "." || base == "..")
    throw std::runtime_error("picture name \"" + name + "\" has no file name to write the corrected picture to");
  return data_folder + "output/" + base;
}

int VE_Correction(std::string data_folder, std::string description_folder, int count) {
  const std::vector<Image> pictures = read_pano(description_folder, data_folder);
  // Returns before any fitting; the pictures have already been read and loaded by read_pano.
  if (pictures.size() < 2) return 2;

  // Each picture's output must be its own: refuse before any work is done.
  std::set<std::string> outputs;
  // Pictures from different folders with one base name, e.g. a/x.jpg and b/x.jpg, would both go to
  // output/x.jpg, so the second is refused.
  for (const Image& picture : pictures)
    if (!outputs.insert(output_path(data_folder, picture.name)).second)
      throw std::runtime_error(description_folder + "pano.txt: two pictures would be written to " +
                               output_path(data_folder, picture.name));

  // With factor 1.0 the panorama takes the first picture's focal as its pixels per radian of
  // angle.
  const cylCam camera = makecylCam(pictures, 1.0);
  const std::vector<vw::Vector3> points = makeSamplePoints(pictures, count, camera);
  vignetteData data = makeVignetteData(pictures, camera, points);
  const VECoefficients start(int(pictures.size()));
  PEMoR response(data_folder);
  response.setCoeffs(start);
  vignetteModel model(response, data);
  // The model is evaluated at the start coefficients, again after assigning them, and after the
  // linear radiance estimation, each value logged.
  log() << "PreCheck: " << model.evaluate(start) << "\n";
  model.coefficients = start;
  log() << "PreCheck: " << model.evaluate(model.coefficients) << "\n";
  model.linearRadianceEstimation();
  log() << "Check: " << model.evaluate(model.coefficients) << "\n";
  log() << model.stringify("[VEC]\t[CHK]\t ");
  const VECoefficients fitted = model.determineCoefficients(start);
  log() << fitted.stringify("[VEC]\t[OUT]\t ");
  // corrected[i] belongs to pictures[i]; the write loop below pairs them by index.
  const std::vector<vw::ImageView<vw::PixelRGB<float>>> corrected = model.correctImages(fitted, pictures);

  // Created with its parents; an existing folder is not an error.
  std::filesystem::create_directories(data_folder + "output");
  for (std::size_t i = 0; i < corrected.size(); ++i)
    vw::write_image(output_path(data_folder, pictures[i].name), corrected[i]);
  return 1;
}

namespace test {

VECoefficients fake_k() {
  // Sized for five pictures, matching fake_read_pano: three vignetting terms, five response terms
  // and one exposure per picture.
  VECoefficients k(5);
  k.vignetting = {-0.493838756394, -0.00571589952319, 0.066664849662};
  k.response = {0.0421962411131, 0.00147425356742, 0.0555270976742, 0.184190233659, 0.0041500651493};
  k.exposures = {0.971948968686, 0.937818192845, 0.973678788584, 1.00196166035, 0.958279051815};
  return k;
}

std::vector<vw::Vector3> fake_points() {
  std::vector<vw::Vector3> points = {
      {951.235367217, 467.920198445, 1}, {1251.05850763, 821.061008532, 1}, {1604.66899953, 450.510517689, 1}};
  // The rest spread over the same panorama by a fixed low-discrepancy walk,
  // the extremes of the range included.
  points.emplace_back(48.8560531074, 1010.04486203, 1);
  points.emplace_back(1888.08329706, 65.5463464396, 1);
  // The two extremes bound the walk: x0, x1, y0 and y1 repeat their coordinates.
  const double x0 = 48.8560531074, x1 = 1888.08329706, y0 = 65.5463464396, y1 = 1010.04486203;
  // Points are added until 69 exist, 64 of them from the walk: n = 1 gives u ≈ 0.618 and v ≈
  // 0.755, so the point ≈ (1185.6, 778.5).
  for (int n = 1; points.size() < 69; ++n) {
    const double u = std::fmod(n * 0.6180339887498949, 1.0), v = std::fmod(n * 0.7548776662466927, 1.0);
    points.emplace_back(x0 + u * (x1 - x0), y0 + v * (y1 - y0), 1);
  }
  return points;
}

cylCam fake_cylcam() {
  // The constructor's size and ranges are all replaced below: width, height and projection are set
  // by hand.
  cylCam camera({21, 23}, {21, 23}, {21, 23});
  camera.width = 1920;
  camera.height = 1041;
  camera.projection = vw::Matrix3x3();
  camera.projection(0, 0) = 2271.99397;
  camera.projection(0, 2) = 397.499762;
  camera.projection(1, 1) = 2271.69213;
  camera.projection(1, 2) = 819.08815;
  camera.projection(2, 2) = 1;
  // Recomputed so inverse matches the projection set by hand, as panorama_direction uses inverse.
  camera.inverse = vw::math::inverse(camera.projection);
  return camera;
}

std::vector<Image> fake_read_pano() {
  static const double extrinsics[5][9] = {
      {0.999702, -0.0213131, 0.0118652, 0.0213116, 0.999773, 0.000252942, -0.0118679, -3.41511e-08, 0.999929},
      {0.999864, 0.0160869, 0.00354834, -0.0138469, 0.937399, -0.347983, -0.00892416, 0.347887, 0.937494},
      {0.999764, 0.0209862, 0.00562557, -0.012379, 0.762972, -0.646313, -0.0178558, 0.64609, 0.763052},
      {0.999666, 0.0238494, 0.01, -0.00329518, 0.500998, -0.865442, -0.0256503, 0.86512, 0.500909},
      {0.999435, 0.0264012, 0.020824, 0.0159211, 0.173927, -0.98463, -0.0296172, 0.984405, 0.173408}};
  static const double focals[5] = {149.932, 147.791, 146.11, 145.323, 145.368};
  std::vector<Image> pictures;
  for (int n = 0; n < 5; ++n) {
    Image picture;
    // Names only: no pixels are loaded here.
    picture.name = "/velmora/test-shoot/Img000" + std::to_string(n + 1) + ".jpg";
    picture.width = 100;
    picture.height = 150;
    picture.intrinsic = vw::math::identity_matrix<3>();
    picture.intrinsic(0, 2) = 74.5;
    picture.intrinsic(1, 2) = 49.5;
    // Row-major: entry k goes to row k / 3, column k % 3.
    for (int k = 0; k < 9; ++k) picture.extrinsic(k / 3, k % 3) = extrinsics[n][k];
    picture.focal = focals[n];
    // Called after intrinsic, extrinsic and focal are set, since it derives every matrix from
    // them.
    picture.find_projections();
    pictures.push_back(picture);
  }
  return pictures;
}

}  // namespace test

}  // namespace VEC
