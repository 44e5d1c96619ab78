// Description reader, picture projections and the cylindrical panorama camera
// of the experimental estimator.
#include "velmora-common/VignetteEstimatorCamera.h"

#include <vw/FileIO/ImageIO.h>
#include <vw/Math/LinearAlgebra.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "velmora-common/VignetteEstimatorText.h"

namespace {

// "a<sep>b<sep>c" in the log stream's default number form.
template <class... T>
void log_joined(std::ostream& out, const char* sep, double first, T... rest) {
  out << first;
  ((out << sep << rest), ...);
}

}  // namespace

// Every value is followed by a space, and rows after the first begin on a new line with " [".
std::string mstringify(const vw::Matrix3x3& m) {
  std::string text = "[[";
  for (int r = 0; r < 3; ++r) {
    if (r) text += "]\n [";
    for (int c = 0; c < 3; ++c) text += VEC::g17(m(r, c)) + " ";
  }
  return text + "]\n";
}

// Like the version above, but prefix starts every line and values are followed by a tab.
std::string mstringify(const vw::Matrix3x3& m, const std::string& prefix) {
  std::string text = prefix + "[[";
  for (int r = 0; r < 3; ++r) {
    if (r) text += "]\n" + prefix + " [";
    for (int c = 0; c < 3; ++c) text += VEC::g17(m(r, c)) + "\t ";
  }
  return text + "]\n";
}

namespace VEC {

// The projection maps a world direction to a homogeneous pixel: extrinsic rotation first, then the
// focal scaling, then the intrinsic matrix, whose first two rows axis_swap exchanges.
void Image::find_projections() {
  focal_matrix = vw::Matrix3x3();
  focal_matrix(0, 0) = focal;
  focal_matrix(1, 1) = focal;
  focal_matrix(2, 2) = 1;
  axis_swap = vw::Matrix3x3();
  axis_swap(0, 1) = 1;
  axis_swap(1, 0) = 1;
  axis_swap(2, 2) = 1;
  swapped_intrinsic = axis_swap * intrinsic;
  camera_matrix = swapped_intrinsic * focal_matrix;
  projection = camera_matrix * extrinsic;
  // inverse_projection takes picture pixels back to directions; makecylCam relies on it, so this
  // must run again after any of the inputs change.
  inverse_projection = vw::math::inverse(projection);
  log() << stringify();
}

void Image::load_picture(const std::string& folder) {
  log() << "[VEC]\t[I]\t\t[LI]\t Fullpath name: " << folder << "\n";
  // The file read is name itself; the picture takes the size stored in the file, which read_pano
  // checks against the description.
  vw::read_image(picture, name);
}

void Image::save_picture(const std::string& folder) const {
  // Same base-name rule as output_path, with ".out.jpg" appended: "/x/Img0001.jpg" goes to folder
  // + "output/Img0001.jpg.out.jpg".
  const std::string base = std::filesystem::path(name).filename().string();
  if (base.empty() || base == "." || base == "..")
    throw std::runtime_error("picture name \"" + name + "\" has no file name to write");
  vw::write_image(folder + "output/" + base + ".out.jpg", picture);
}

vw::Vector2 cylinder_coordinates(const vw::Vector3& q) {
  // Inverse of panorama_direction: angle atan2(q1, q2) in (-π, π] and height q0 over the
  // horizontal distance, e.g. q = (0.5, 0, 1) gives (0, 0.5); a positive scaling of q changes
  // neither.
  return vw::Vector2(std::atan2(q[1], q[2]), q[0] / std::sqrt(q[1] * q[1] + q[2] * q[2]));
}

cylCam::cylCam(std::pair<double, double> size, std::pair<double, double> angle_range,
               std::pair<double, double> height_range)
    : width(size.first), height(size.second) {
  // projection = scale * offset maps (T, Y, 1) to pixels: x = (T - angle_range.first) * width /
  // angle span, so each range's start lands on pixel 0 and its end on the size.
  offset = vw::math::identity_matrix<3>();
  offset(0, 2) = -angle_range.first;
  offset(1, 2) = -height_range.first;
  scale = vw::Matrix3x3();
  // Each range needs distinct ends, since its length divides the size.
  scale(0, 0) = width / (angle_range.second - angle_range.first);
  scale(1, 1) = height / (height_range.second - height_range.first);
  scale(2, 2) = 1;
  projection = scale * offset;
  inverse = vw::math::inverse(projection);
  log() << "[VEC]\t[CC]\t[Con]\t Cylindrical Camera Constructor\n";
  log() << "[VEC]\t[CC]\t[Con]\t Size: " << width << " " << height << "\n";
  log() << mstringify(projection, "[VEC]\t[CC]\t[Con]\t ") << "\n";
}

std::string cylCam::stringify() const {
  return "Cylindrical Camera\n" + g17(width) + " by " + g17(height) + "\nOffset\n" + mstringify(offset) + "\n" +
         "\nScale\n" + mstringify(scale) + "\n" + "\nProjection\n" + mstringify(projection) + "\n" + "\nInverse\n" +
         mstringify(inverse) + "\n";
}

namespace {

// Whitespace-separated tokens of the description; a token that is not the
// number expected is an error naming the file.
class DescriptionReader {
 public:
  // A failure to open throws at once, naming the description path.
  explicit DescriptionReader(const std::string& path) : m_path(path), m_in(path) {
    if (!m_in) throw std::runtime_error(path + ": cannot read the panorama description");
  }
  // True at end of file and also after any failed extraction.
  bool at_end() const { return m_in.eof() || !m_in; }
  // The next token; false (and at_end()) when the file ended before or right after it.
  bool next(std::string& token) {
    // Cleared first, so an empty token means nothing was read, while a non-empty one may still
    // come with false when it ended the file.
    token.clear();
    m_in >> token;
    if (m_in.bad()) throw std::runtime_error(m_path + ": read error");
    return !at_end();
  }
  template <class T>
  bool number(T& value) {
    std::string token;
    const bool more = next(token);
    // A final value at end of file is still parsed, but the false return lets callers drop the
    // record.
    if (!token.empty()) value = parse_token<T>(token, m_path);
    return more;
  }

 private:
  std::string m_path;
  std::ifstream m_in;
};

}  // namespace

std::vector<Image> read_pano(std::string description_folder, std::string picture_folder) {
  // Folder and file name are joined as they stand.
  const std::string path = description_folder + "pano.txt";
  DescriptionReader in(path);
  std::vector<Image> pictures;
  while (!in.at_end()) {
    Image record;
    const bool more = in.next(record.name);
    log() << "[VEC]\t[RP]\t Got Filename: " << record.name << "\n";
    if (!more) break;
    // Tokens shorter than two characters are skipped, and the next token is tried as a name.
    if (record.name.size() < 2) continue;
    // Reading stops at the first truncated record; the records before it are kept.
    if (!in.number(record.width) || !in.number(record.height)) break;
    bool complete = true;
    for (int k = 0; k < 9 && complete; ++k) {
      complete = in.number(record.intrinsic(k / 3, k % 3));
      log() << "[VEC]\t[RP]\t Got Intrinsic: " << record.intrinsic(k / 3, k % 3) << "\n";
    }
    // A record cut inside its extrinsic matrix is dropped like every other truncated one.
    for (int k = 0; k < 9 && complete; ++k) {
      complete = in.number(record.extrinsic(k / 3, k % 3));
      log() << "[VEC]\t[RP]\t Got Extrinsic: " << record.extrinsic(k / 3, k % 3) << "\n";
    }
    if (!complete) break;
    std::string focal;
    // next()'s result is ignored and only emptiness counts, so a focal that is the file's last
    // token, without trailing whitespace, still completes the record.
    in.next(focal);
    if (focal.empty()) break;
    record.focal = parse_token<double>(focal, path);
    log() << "[VEC]\t[RP]\t Got Focal: " << record.focal << "\n";
    // The size is checked before the projections are built and the picture is loaded.
    if (record.width <= 0 || record.height <= 0)
      throw std::runtime_error(path + ": picture " + record.name + " has no positive size");
    record.find_projections();
    // Loading follows find_projections; the size check below compares the file's pixels with the
    // description.
    record.load_picture(picture_folder);
    // The sample gathering reads pixels inside the described size: it must be the picture's own.
    if (record.picture.cols() != record.width || record.picture.rows() != record.height)
      throw std::runtime_error(path + ": picture " + record.name + " is " + std::to_string(record.picture.cols()) +
                               "x" + std::to_string(record.picture.rows()) + ", the description says " +
                               std::to_string(record.width) + "x" + std::to_string(record.height));
    pictures.push_back(record);
    log() << record.stringify() << "\n";
  }
  return pictures;
}

cylCam makecylCam(const std::vector<Image>& pictures, double factor) {
  if (pictures.empty()) throw std::invalid_argument("makecylCam: no pictures");
  // A size equal to its ranges makes this camera's projection the identity; mapped serves only the
  // log lines.
  const cylCam identity({6.2831853, 1}, {0, 6.2831853}, {0, 1});
  auto mapped = [&](const vw::Vector2& ty) { return vw::Vector3(identity.projection * vw::Vector3(ty[0], ty[1], 1)); };

  // These four corners, from the first picture's size, are the ones back-projected for every
  // picture.
  const double w = pictures.front().width, h = pictures.front().height;
  const vw::Vector3 corners[4] = {{0, 0, 1}, {0, h, 1}, {w, h, 1}, {w, 0, 1}};
  log() << "[VEC]\t[MCC]\t Corner Size: " << w << " " << h << "\n";

  // Starting at +inf and -inf lets the first corner set both ends; the angle range comes from
  // corners alone.
  double t_min = std::numeric_limits<double>::infinity(), t_max = -t_min;
  for (const Image& picture : pictures) {
    log() << "[VEC]\t[MCC]\t[CM]\t Image: " << picture.name << "\n";
    for (const vw::Vector3& c : corners) {
      const vw::Vector3 q = picture.inverse_projection * c;
      const vw::Vector2 ty = cylinder_coordinates(q);
      t_min = std::min(t_min, ty[0]);
      t_max = std::max(t_max, ty[0]);
      const vw::Vector3 m = mapped(ty);
      log_joined(log() << "[VEC]\t[MCC]\t[CM] \tCorner:\t ", "\t ", c[0], c[1]);
      log() << "\n";
      log_joined(log() << "[VEC]\t[MCC]\t[CM] C:\t\t\t ", "\t ", q[0], q[1], q[2]);
      log() << "\n";
      log_joined(log() << "[VEC]\t[MCC]\t[CM] C(T, Y):\t ", "\t ", ty[0], ty[1], 1.0);
      log() << "\n";
      log_joined(log() << "[VEC]\t[MCC]\t[CM] C:\t\t\t ", "\t ", m[0], m[1], m[2]);
      log() << "\n";
      log() << "[VEC]\t[MCC]\t[CM] \n";
    }
  }
  log() << "\n";
  log_joined(log() << "[VEC]\t[MCC]\t[Tmx]\t T: ", "\t ", t_min, t_max);
  log() << "\n\n";

  double y_min = std::numeric_limits<double>::infinity(), y_max = -y_min;
  static const char* const labels[3] = {"p0 temp:\t ", "pc temp:\t ", "p1 temp:\t "};
  for (const Image& picture : pictures) {
    log() << "[VEC]\t[MCC]\t[Ymx] \n";
    log() << "[VEC]\t[MCC]\t[Ymx] Image: " << picture.name << "\n";
    log() << "[VEC]\t[MCC]\t[Ymx] \n";
    vw::Vector3 q[4];
    for (int k = 0; k < 4; ++k) {
      q[k] = picture.inverse_projection * corners[k];
      log_joined(log() << "[VEC]\t[MCC]\t[Ymx]\t[C] Corner:\t ", "\t\t ", corners[k][0], corners[k][1]);
      log() << "\n";
      log_joined(log() << "[VEC]\t[MCC]\t[Ymx]\t[C] V:\t\t ", "\t ", q[k][0], q[k][1], q[k][2]);
      log() << "\n";
    }
    for (int k = 0; k < 4; ++k) {
      // Each edge runs from corner k to the next, the modulo closing the quadrilateral back to
      // corner 0.
      const vw::Vector3 a = q[k], b = q[(k + 1) % 4];
      const vw::Vector3 d = b - a;
      log() << "[VEC]\t[MCC]\t[Ymx] \n";
      log_joined(log() << "[VEC]\t[MCC]\t[Ymx]\t[WC] WCorner:\t", "\t ", a[0], a[1], a[2]);
      log() << "\n";
      log() << "[VEC]\t[MCC]\t[Ymx]\t[WC] I: " << k << "\t (I+1)mod4: " << (k + 1) % 4 << "\n";
      log_joined(log() << "[VEC]\t[MCC]\t[Ymx]\t[WC] P1:\t\t ", "\t ", b[0], b[1], b[2]);
      log() << "\n";
      log_joined(log() << "[VEC]\t[MCC]\t[Ymx]\t[WC] D:\t\t\t ", "\t ", d[1], d[0], d[2]);
      log() << "\n";
      // The height's extreme along the edge, as the estimator has always placed it.
      const double den = (a[0] * d[2] - d[0] * a[2]) * d[2] + a[0] * d[1] * d[1] - d[0] * d[1] * a[1];
      log() << "[VEC]\t[MCC]\t[Ymx]\t[WC] Denom:\t\t " << den << "\n";
      vw::Vector3 m = a;
      // With a zero denominator the edge contributes only its end points, m staying a.
      if (den != 0) {
        const double num = d[0] * a[0] * a[0] * a[1] * a[1] - a[0] * (a[1] * d[1] + a[2] * d[2]);
        double t = num / den;
        // !(t > 0) also turns a NaN into 0, and the clamp keeps m between a and b.
        if (!(t > 0)) t = 0;
        t = std::min(t, 1.0);
        log() << "[VEC]\t[MCC]\t[Ymx]\t[WC] Num:\t\t" << num << "\n";
        log() << "[VEC]\t[MCC]\t[Ymx]\t[WC] T:\t\t\t " << t << "\n";
        m = a + t * d;
      }
      log_joined(log() << "[VEC]\t[MCC]\t[Ymx]\t[WC] PC:\t\t", "\t ", m[0], m[1], m[2]);
      log() << "\n";
      // Both ends and the interior point feed the height range, since the height along an edge can
      // peak between its corners.
      const vw::Vector3 points[3] = {a, m, b};
      for (int n = 0; n < 3; ++n) {
        const vw::Vector2 ty = cylinder_coordinates(points[n]);
        y_min = std::min(y_min, ty[1]);
        y_max = std::max(y_max, ty[1]);
        const vw::Vector3 c = mapped(ty);
        log_joined(log() << "[VEC]\t[MCC]\t[Ymx]\t[WC] " << labels[n], "\t ", ty[0], ty[1], 1.0);
        log() << "\n";
        log_joined(log() << "[VEC]\t[MCC]\t[Ymx]\t[WC] C:\t\t\t ", "\t ", c[0], c[1], c[2]);
        log() << "\n";
      }
    }
  }
  log_joined(log() << "[VEC]\t[MCC]\t[Ymx] Y min/max: ", "\t ", y_min, y_max);
  log() << "\n";
  log() << "[VEC]\t[MCC]\t\n";
  log() << "[VEC][MCC] Mapped corners\n";

  // Panorama pixels per radian: factor times the first picture's focal; e.g. 149.932 and an angle
  // span of 1 rad give a width of trunc(149.932) = 149.
  const double s = factor * pictures.front().focal;
  const double width = std::trunc((t_max - t_min) * s), height = std::trunc((y_max - y_min) * s);
  log() << "[VEC]\t[MCC]\t[FC] Scale:\t " << s << "\n";
  log_joined(log() << "[VEC]\t[MCC]\t[FC] Size:\t ", "\t ", width, height);
  log() << "\n";
  log_joined(log() << "[VEC]\t[MCC]\t[FC] Theta:\t ", "\t ", t_min, t_max);
  log() << "\n";
  log() << "Tmin, Tmax: " << t_min << " " << t_max << "\n";
  log() << "Scale: " << s << "\n";
  log() << "Size: " << width << " " << height << "\n";
  log() << "[VEC]\t[MCC]\t\n";
  // Pixel (0, 0) of the result corresponds to angle t_min and height y_min.
  return cylCam({width, height}, {t_min, t_max}, {y_min, y_max});
}

}  // namespace VEC
