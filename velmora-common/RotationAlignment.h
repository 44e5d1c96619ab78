// Closed-form best rotation between two paired sets of vectors (orthogonal
// Procrustes / Kabsch): the SVD of the summed outer products, with the sign
// of the last singular direction chosen so that the result is always a proper
// rotation (determinant +1), never a reflection.
#pragma once

#include <vector>

#include <vw/Math/Matrix.h>
#include <vw/Math/Vector.h>

// Element (i, j) = a_i * b_j.
vw::Matrix3x3 outer_product(const vw::Vector3& a, const vw::Vector3& b);

// Sets r to the rotation that best carries each lhs[i] onto rhs[i]
// (rhs[i] ~ r * lhs[i], least squares). The two lists must have the same
// length (a programming error otherwise). Data fitted equally well or better
// by a reflection (planar or collinear rays, mirrored sets) still gives a
// rotation: with planar rays the rotation that maps the plane as the data
// say, with one pair an orthogonal r mapping lhs[0] onto rhs[0]'s direction,
// with none an arbitrary rotation.
void rotation_alignment(const std::vector<vw::Vector3>& lhs, const std::vector<vw::Vector3>& rhs,
                        vw::Matrix3x3& r);
