// Equirectangular and Mercator panorama projections.
#include "velmora-common/Projection.h"

#include <cmath>

#include "common/AbortHandler.h"

namespace {

// Each of these four constants is used below: pi and two_pi scale latitude and longitude to
// pixels, half_pi undoes the Mercator latitude shift, and quarter_pi is its forward offset.
constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
constexpr double half_pi = 1.5707963267948966;
constexpr double quarter_pi = 0.7853981633974483;

// Longitude 0 is +z and pi/2 is +x; atan2 gives [-pi, pi], so the equirectangular x before
// wrapping lies in [0, W].
double longitude(const vw::Vector3& d) { return std::atan2(d.x(), d.z()); }
// Positive toward +y; the zero vector gives atan2(0, 0) = 0, so it lands at longitude 0 and
// latitude 0.
double latitude(const vw::Vector3& d) {
  return std::atan2(d.y(), std::sqrt(d.x() * d.x() + d.z() * d.z()));
}

// Inverse of longitude() and latitude() for unit vectors; for example lon = pi/2 and lat = 0 give
// (1, 0, 0) up to rounding.
vw::Vector3 direction_of(double lon, double lat) {
  return vw::Vector3(std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon));
}

// The range checks hold for every direction with number components; a NaN
// coordinate (a NaN direction) is passed on like the camera models pass it.
bool in_range_or_nan(double v, double low, double high) {
  return std::isnan(v) || (low <= v && v <= high);
}

}  // namespace

// The wrap start is scaled along with W, so the wrapped range stays the same arc of longitudes at
// the finer resolution.
void GenericCylindricalProjection::scale(int factor) {
  m_size_in_pixels *= double(factor);
  m_left_wrap *= factor;
}

vw::Vector3 GenericCylindricalProjection::camera_center(const vw::Vector2&) const { return vw::Vector3(); }

// For example, with W = 1000 and m_left_wrap = 0, x = 2300 drops to 300 and x = -200 rises to 800.
// The range is closed, so x = m_left_wrap + W is kept as it is. A NaN x fails every comparison and
// comes back unchanged, and a NaN width takes the early return.
double GenericCylindricalProjection::wrap_x(double x) const {
  const double width = m_size_in_pixels.x();
  if (!(width > 0)) return x;  // nothing to wrap by (a projection not set up yet)
  // The system keeps x within a circle or two of the wrap start; a farther
  // start is brought near in one step, so the loops below never run long.
  if (std::abs(x - m_left_wrap) > 4 * width) x -= std::floor((x - m_left_wrap) / width) * width;
  while (x > m_left_wrap + width) x -= width;
  while (x < m_left_wrap) x += width;
  return x;
}

vw::Vector2 SphericalProjection::point_to_pixel(const vw::Vector3& direction) const {
  const double w = m_size_in_pixels.x(), h = m_size_in_pixels.y();
  // For example, with W = 2000, a direction along +x has longitude pi/2, so x = (0.25 + 0.5) *
  // 2000 = 1500 before wrapping.
  const double x = wrap_x((longitude(direction) / two_pi + 0.5) * w);
  // There is no wrap in y: latitude in [-pi/2, pi/2] gives y in [0, H].
  const double y = (latitude(direction) / pi + 0.5) * h;
  VELMORA_ASSERT(in_range_or_nan(x, m_left_wrap, m_left_wrap + w));
  VELMORA_ASSERT(in_range_or_nan(y, 0.0, h));
  return vw::Vector2(x, y);
}

vw::Vector3 SphericalProjection::pixel_to_vector(const vw::Vector2& pixel) const {
  // No wrap is needed here, because sin and cos are periodic and any x yields a direction.
  const double lon = (pixel.x() / m_size_in_pixels.x() - 0.5) * two_pi;
  const double lat = (pixel.y() / m_size_in_pixels.y() - 0.5) * pi;
  return direction_of(lon, lat);
}

std::string SphericalProjection::type() const { return "SphericalProjection"; }

std::unique_ptr<Projection> SphericalProjection::clone() const {
  return std::make_unique<SphericalProjection>(*this);
}

vw::Vector2 OffsetSphericalProjection::point_to_pixel(const vw::Vector3& direction) const {
  // The offset is subtracted after the wrap, so the result can be negative or beyond the crop.
  return SphericalProjection::point_to_pixel(direction) - m_offset;
}

vw::Vector3 OffsetSphericalProjection::pixel_to_vector(const vw::Vector2& pixel) const {
  return SphericalProjection::pixel_to_vector(pixel + m_offset);
}

std::string OffsetSphericalProjection::type() const { return "OffsetSphericalProjection"; }

std::unique_ptr<Projection> OffsetSphericalProjection::clone() const {
  return std::make_unique<OffsetSphericalProjection>(*this);
}

void OffsetSphericalProjection::scale(int factor) {
  // The base call scales W and the wrap start; the offset is then scaled by the same factor, so it
  // names the same corner.
  SphericalProjection::scale(factor);
  m_offset *= double(factor);
}

vw::Vector2 MercatorProjection::point_to_pixel(const vw::Vector3& direction) const {
  const double a = m_size_in_pixels.x() / two_pi;
  const double x = wrap_x((longitude(direction) + pi) * a);
  // At lat = 0, tan(pi/4) = 1 gives y = 0. At the zenith, lat = -pi/2 gives tan(0) = 0 and the log
  // gives -infinity, which is why only x is range-checked.
  const double y = std::log(std::tan(latitude(direction) / 2 + quarter_pi)) * a;
  VELMORA_ASSERT(in_range_or_nan(x, m_left_wrap, m_left_wrap + m_size_in_pixels.x()));
  return vw::Vector2(x, y);
}

vw::Vector3 MercatorProjection::pixel_to_vector(const vw::Vector2& pixel) const {
  const double a = m_size_in_pixels.x() / two_pi;
  // 2 atan(exp(y / a)) - pi/2 undoes the forward y; y = 0 gives 2 * pi/4 - pi/2 = 0.
  const double lat = 2 * std::atan(std::exp(pixel.y() / a)) - half_pi;
  // There is no wrap: a longitude outside [-pi, pi] still maps through the periodic sin and cos.
  const double lon = pixel.x() / a - pi;
  return direction_of(lon, lat);
}

std::string MercatorProjection::type() const { return "MercatorProjection"; }

std::unique_ptr<Projection> MercatorProjection::clone() const {
  return std::make_unique<MercatorProjection>(*this);
}
