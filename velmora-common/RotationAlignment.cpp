// Closed-form rotation between paired vectors by SVD (Kabsch).
#include "velmora-common/RotationAlignment.h"

#include <vw/Math/LinearAlgebra.h>

#include "common/AbortHandler.h"

vw::Matrix3x3 outer_product(const vw::Vector3& a, const vw::Vector3& b) {
  return vw::Matrix3x3(a * b.transpose());
}

void rotation_alignment(const std::vector<vw::Vector3>& lhs, const std::vector<vw::Vector3>& rhs,
                        vw::Matrix3x3& r) {
  VELMORA_ASSERT(lhs.size() == rhs.size());
  vw::Matrix3x3 m;
  for (std::size_t i = 0; i < lhs.size(); ++i) m += outer_product(lhs[i], rhs[i]);

  vw::Matrix3x3 u, v;
  vw::Vector3 s;
  vw::svd(m, u, s, v);
  // V * U^T maximises trace(R M) over orthogonal matrices; when it is a
  // reflection, flipping the direction of the smallest singular value gives
  // the best proper rotation (and the exact one for planar data, where that
  // singular value is 0).
  vw::Matrix3x3 flip = vw::math::identity_matrix<3>();
  if (vw::det(vw::Matrix3x3(v * u.transpose())) < 0) flip(2, 2) = -1;
  r = v * flip * u.transpose();
}
