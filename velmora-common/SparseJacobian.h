// Block-sparse Jacobian of a sum of residual groups, estimated group by group
// by forward differences, and Levenberg-Marquardt over it.
//
// The joint error of the alignment is one group of residuals per picture
// pair, and each group depends only on a few parameters (the two pictures'
// rotation corrections, and the shared intrinsics and head model when they
// are free). A group's block therefore costs 1 + k evaluations of that group
// alone, k its parameter count, and the full Jacobian is never formed.
//
// The optimiser is vw::math::levenberg_marquardt over
// SparseLevenbergMarquardtErrorAdapter: since SparseJacobian gives its normal
// matrix in sparse form, the routine solves the damped normal equations by
// sparse Cholesky (fill-reducing ordering), which keeps memory and time near
// linear in the number of pictures of a grid.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/SparseCore>

#include <vw/Core/ProgressCallback.h>
#include <vw/Math/LevenbergMarquardt.h>
#include <vw/Math/Matrix.h>
#include <vw/Math/Vector.h>

#include "common/AbortHandler.h"
#include "velmora-common/ErrorStats.h"

// to := from; new zero-filled storage only when the lengths differ.
template <class T>
void copy_vector(const std::vector<T>& from, vw::math::Vector<T>& to) {
  if (to.size() != from.size()) to.set_size(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) to[Eigen::Index(i)] = from[i];
}

// The block of one residual group: m_matrix(r, c) is the derivative of
// residual r by the parameter m_col_indices[c] of the joint vector.
template <class T>
struct SparseColMatrix {
  std::vector<int> m_col_indices;
  vw::math::Matrix<T> m_matrix;
};

// Blocks stacked vertically in group order; every entry outside a block's
// columns is zero. One parameter may appear in many blocks.
template <class T>
class SparseJacobian {
 public:
  // Transpose(J) * v; v must have m_nrows elements.
  vw::math::Vector<T> transpose_times(const vw::math::Vector<T>& v) const;
  // Transpose(J) * J as a dense m_ncols x m_ncols matrix (what the image
  // library's dense routine reads; m_ncols squared doubles).
  vw::math::Matrix<T> transpose_times_self() const;
  // The same product as a sparse matrix, every diagonal entry present.
  Eigen::SparseMatrix<T> transpose_times_self_sparse() const;
  // The full m_nrows x m_ncols Jacobian (for checks on small problems).
  vw::math::Matrix<T> to_dense() const;

  int m_nrows = 0;
  int m_ncols = 0;
  std::vector<SparseColMatrix<T>> m_blocks;
};

// A group of residuals that depends on a few parameters of the joint vector
// only; a picture pair's error is one.
class ResidualGroup {
 public:
  virtual ~ResidualGroup() = default;
  // Writes the group's own parameters from the joint vector into its models.
  virtual void set_params(const vw::math::Vector<double>& params) = 0;
  // Adds the group's residuals, for the models as they stand. Their number
  // must not depend on the parameter values.
  virtual void eval(ErrorStats& stats) const = 0;
  // Indices in the joint vector of the parameters the residuals depend on,
  // in column order of the group's block.
  virtual std::vector<int> param_indices() const = 0;

  // This group's block of the Jacobian at params (compute_block_jacobian
  // below); one implementation for every kind of group.
  void compute_jacobian(SparseColMatrix<double>& jacobian, vw::math::Vector<double>& params);
};

// The joint error: residual groups over one parameter vector.
class PairErrorSum {
 public:
  virtual ~PairErrorSum() = default;
  // Length of the joint parameter vector.
  virtual int nparams() const = 0;
  virtual std::size_t num_pairs() const = 0;
  virtual ResidualGroup& pair(std::size_t i) const = 0;
  // Writes the whole vector into the models and adds the residuals of every
  // group, in group order.
  virtual void eval(ErrorStats& stats, const vw::math::Vector<double>& params) const = 0;
};

// Fills jacobian with the group's block at params by forward differences,
// step |x| * 1e-7 + 1e-7 per parameter. params is changed during the call and
// holds its input values again on return; the group's models are left at the
// last perturbed vector. Throws vw::ArgumentErr when a perturbed evaluation
// gives another number of residuals.
void compute_block_jacobian(ResidualGroup& group, SparseColMatrix<double>& jacobian,
                            vw::math::Vector<double>& params);

// Least-squares model of a joint error for Levenberg-Marquardt: residuals
// (each times the square root of its weight) and the block-sparse Jacobian.
// Each Jacobian first reports progress min(n, progress_max) / progress_max
// for the n-th Jacobian and then throws vw::Aborted when a cancel is pending.
// One thread at a time: the Jacobian buffer changes inside const calls.
class SparseLevenbergMarquardtErrorAdapter
    : public vw::math::LeastSquaresModelBase<SparseLevenbergMarquardtErrorAdapter> {
 public:
  using domain_type = vw::math::Vector<double>;
  using result_type = vw::math::Vector<double>;
  using jacobian_type = SparseJacobian<double>;

  SparseLevenbergMarquardtErrorAdapter(const PairErrorSum& error, const vw::ProgressCallback& progress,
                                       int progress_max = 20);

  // Residuals of the joint error at params (also leaves params in the models).
  vw::math::Vector<double> operator()(const vw::math::Vector<double>& params) const;
  // Assembles the Jacobian at params (see above) and returns a copy.
  SparseJacobian<double> jacobian(const vw::math::Vector<double>& params) const;

  int progress_count() const { return m_progress_count; }

 private:
  const PairErrorSum& m_error;
  const vw::ProgressCallback& m_progress_callback;
  int m_progress_max;
  mutable int m_progress_count = 0;
  mutable SparseJacobian<double> m_jacobian;
};

// Dense least-squares model of any error offering a const
// eval(ErrorStats&, const vw::math::Vector<double>&): the residuals only; the
// Jacobian is the library's numerical one. For small problems.
template <class ErrorT>
class LevenbergMarquardtErrorAdapter : public vw::math::LeastSquaresModelBase<LevenbergMarquardtErrorAdapter<ErrorT>> {
 public:
  using domain_type = vw::math::Vector<double>;
  using result_type = vw::math::Vector<double>;

  explicit LevenbergMarquardtErrorAdapter(const ErrorT& error) : m_error(error) {}

  vw::math::Vector<double> operator()(const vw::math::Vector<double>& params) const {
    ErrorVector residuals;
    m_error.eval(residuals, params);
    vw::math::Vector<double> result;
    copy_vector(residuals.m_residuals, result);
    return result;
  }

 private:
  const ErrorT& m_error;
};

// ---------------------------------------------------------------------------

template <class T>
vw::math::Vector<T> SparseJacobian<T>::transpose_times(const vw::math::Vector<T>& v) const {
  VELMORA_ASSERT(v.size() == (unsigned int)m_nrows);
  vw::math::Vector<T> result(static_cast<std::size_t>(m_ncols));
  Eigen::Index offset = 0;
  for (const SparseColMatrix<T>& block : m_blocks) {
    const Eigen::Index rows = block.m_matrix.rows();
    for (Eigen::Index c = 0; c < block.m_matrix.cols(); ++c)
      result[block.m_col_indices[std::size_t(c)]] += block.m_matrix.col(c).dot(v.segment(offset, rows));
    offset += rows;
  }
  return result;
}

template <class T>
vw::math::Matrix<T> SparseJacobian<T>::transpose_times_self() const {
  vw::math::Matrix<T> result(static_cast<std::size_t>(m_ncols), static_cast<std::size_t>(m_ncols));
  for (const SparseColMatrix<T>& block : m_blocks) {
    const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> p = block.m_matrix.transpose() * block.m_matrix;
    for (Eigen::Index i = 0; i < p.rows(); ++i)
      for (Eigen::Index j = 0; j < p.cols(); ++j) {
        VELMORA_ASSERT(std::size_t(i) < block.m_col_indices.size() && std::size_t(j) < block.m_col_indices.size());
        result(block.m_col_indices[std::size_t(i)], block.m_col_indices[std::size_t(j)]) += p(i, j);
      }
  }
  return result;
}

template <class T>
Eigen::SparseMatrix<T> SparseJacobian<T>::transpose_times_self_sparse() const {
  std::vector<Eigen::Triplet<T>> triplets;
  std::size_t count = std::size_t(m_ncols);
  for (const SparseColMatrix<T>& block : m_blocks) count += block.m_col_indices.size() * block.m_col_indices.size();
  triplets.reserve(count);
  for (int i = 0; i < m_ncols; ++i) triplets.emplace_back(i, i, T(0));
  for (const SparseColMatrix<T>& block : m_blocks) {
    if (block.m_matrix.rows() == 0) continue;
    const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> p = block.m_matrix.transpose() * block.m_matrix;
    for (Eigen::Index i = 0; i < p.rows(); ++i)
      for (Eigen::Index j = 0; j < p.cols(); ++j)
        triplets.emplace_back(block.m_col_indices[std::size_t(i)], block.m_col_indices[std::size_t(j)], p(i, j));
  }
  Eigen::SparseMatrix<T> result(m_ncols, m_ncols);
  result.setFromTriplets(triplets.begin(), triplets.end());
  return result;
}

template <class T>
vw::math::Matrix<T> SparseJacobian<T>::to_dense() const {
  vw::math::Matrix<T> result(static_cast<std::size_t>(m_nrows), static_cast<std::size_t>(m_ncols));
  Eigen::Index offset = 0;
  for (const SparseColMatrix<T>& block : m_blocks) {
    for (Eigen::Index c = 0; c < block.m_matrix.cols(); ++c)
      result.col(block.m_col_indices[std::size_t(c)]).segment(offset, block.m_matrix.rows()) +=
          block.m_matrix.col(c);
    offset += block.m_matrix.rows();
  }
  return result;
}
