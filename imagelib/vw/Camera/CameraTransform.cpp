/*
 * Computes the integer box that a pixel box covers after a transform, and maps pixels between two
 * camera models. mapped_bbox samples the box's corner pixels, its edge pixels or all its pixels,
 * as the transform's forward_type or reverse_type chooses, and grows a box around every finite
 * image. SmartPtrCameraTransform turns a source pixel into a ray and projects that ray into the
 * destination model; reverse does the same with the two models swapped.
 */
#include <vw/Camera/CameraTransform.h>

#include <vw/Core/Exception.h>

#include <cmath>

namespace vw {

namespace {

// The integer box around map(p) for the pixels of box that kind selects.
template <class Map>
BBox2i mapped_bbox(const BBox2i& box, int kind, Map map) {
  BBox2 result;
  // An empty box gives an empty box without calling the map.
  if (box.empty()) return BBox2i();
  auto add = [&](int x, int y) {
    const Vector2 q = map(Vector2(x, y));
    // Points whose image is infinite or NaN are left out of the box.
    if (std::isfinite(q.x()) && std::isfinite(q.y())) result.grow(q);
  };
  const int x0 = box.min().x(), y0 = box.min().y();
  // The box's max is exclusive, so a box from (0,0) to (4,3) samples the corners (0,0), (3,0),
  // (0,2) and (3,2).
  const int x1 = box.max().x() - 1, y1 = box.max().y() - 1;  // last pixels
  switch (kind) {
    case Transform::CornerPoints:
      add(x0, y0);
      add(x1, y0);
      add(x0, y1);
      add(x1, y1);
      break;
    case Transform::EdgePixels:
      for (int x = x0; x <= x1; ++x) {
        add(x, y0);
        add(x, y1);
      }
      for (int y = y0; y <= y1; ++y) {
        add(x0, y);
        add(x1, y);
      }
      break;
    default:
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) add(x, y);
      break;
  }
  return grow_bbox_to_int(result);
}

}  // namespace

Transform::~Transform() = default;

BBox2i Transform::forward_bbox(const BBox2i& box) const {
  return mapped_bbox(box, forward_type(), [this](const Vector2& p) { return forward(p); });
}

BBox2i Transform::reverse_bbox(const BBox2i& box) const {
  return mapped_bbox(box, reverse_type(), [this](const Vector2& p) { return reverse(p); });
}

namespace camera {

SmartPtrCameraTransform::SmartPtrCameraTransform(std::shared_ptr<CameraModel> src, std::shared_ptr<CameraModel> dst)
    : m_src(std::move(src)), m_dst(std::move(dst)) {
  // Checking both models here lets forward and reverse use them without checks.
  if (!m_src || !m_dst) vw_throw(NullPtrErr, "SmartPtrCameraTransform: a camera model is missing");
}

Vector2 SmartPtrCameraTransform::forward(const Vector2& p) const {
  // Only directions pass between the models; neither model's camera_center is consulted.
  return m_dst->point_to_pixel(m_src->pixel_to_vector(p));
}

Vector2 SmartPtrCameraTransform::reverse(const Vector2& p) const {
  return m_src->point_to_pixel(m_dst->pixel_to_vector(p));
}

}  // namespace camera
}  // namespace vw
