// Block-sparse Jacobian by forward differences per residual group, and
// the least-squares model that assembles it for Levenberg-Marquardt.
#include "velmora-common/SparseJacobian.h"

#include <algorithm>
#include <cmath>

#include <vw/Core/Exception.h>

#include "common/AbortHandler.h"

// Column c is (r(x + h e_p) - r(x)) / h, where r(x) is evaluated once at the start, after the
// unchanged vector is written into the group's models, so every column shares that reference.
void compute_block_jacobian(ResidualGroup& group, SparseColMatrix<double>& jacobian,
                            vw::math::Vector<double>& params) {
  group.set_params(params);
  ErrorVector reference;
  group.eval(reference);
  const std::vector<double>& r0 = reference.m_residuals;
  const std::size_t m = r0.size();

  const std::vector<int> indices = group.param_indices();
  const std::size_t k = indices.size();
  // New storage is allocated only when the element count changes. A block reused from the last
  // Jacobian with the same count (6 x 4 now 8 x 3, for instance) is reshaped in place, and the
  // loop below overwrites every entry.
  if (std::size_t(jacobian.m_matrix.size()) != m * k)
    jacobian.m_matrix.set_size(m, k);
  else
    jacobian.m_matrix.Base::resize(Eigen::Index(m), Eigen::Index(k));  // same storage, every element rewritten
  jacobian.m_col_indices.resize(k, 0);

  for (std::size_t c = 0; c < k; ++c) {
    const int p = indices[c];
    VELMORA_ASSERT(p >= 0 && (unsigned int)p < params.size());
    const double saved = params[p];
    // The step grows with the parameter's size: at 0 it is 1e-7, at 2 it is 3e-7, at -1000 it is
    // about 1.001e-4.
    const double h = std::abs(saved) * 1e-7 + 1e-7;
    params[p] = saved + h;
    group.set_params(params);
    ErrorVector perturbed;
    group.eval(perturbed);
    // The value is restored before the size check, so params holds its input values even when the
    // throw below is taken.
    params[p] = saved;
    if (perturbed.m_residuals.size() != m)
      vw_throw(vw::ArgumentErr, "compute_block_jacobian: a residual group gave " << perturbed.m_residuals.size()
                                                                                  << " residuals after a step of parameter "
                                                                                  << p << ", " << m << " before");
    for (std::size_t j = 0; j < m; ++j)
      jacobian.m_matrix(Eigen::Index(j), Eigen::Index(c)) = (perturbed.m_residuals[j] - r0[j]) / h;
    jacobian.m_col_indices[c] = p;
  }
}

void ResidualGroup::compute_jacobian(SparseColMatrix<double>& jacobian, vw::math::Vector<double>& params) {
  compute_block_jacobian(*this, jacobian, params);
}

SparseLevenbergMarquardtErrorAdapter::SparseLevenbergMarquardtErrorAdapter(const PairErrorSum& error,
                                                                           const vw::ProgressCallback& progress,
                                                                           int progress_max)
    : m_error(error), m_progress_callback(progress), m_progress_max(progress_max) {}

vw::math::Vector<double> SparseLevenbergMarquardtErrorAdapter::operator()(
    const vw::math::Vector<double>& params) const {
  ErrorVector residuals;
  m_error.eval(residuals, params);
  vw::math::Vector<double> result;
  copy_vector(residuals.m_residuals, result);
  return result;
}

SparseJacobian<double> SparseLevenbergMarquardtErrorAdapter::jacobian(
    const vw::math::Vector<double>& params) const {
  // The count saturates: with progress_max 20, the twentieth and every later Jacobian report 1.0.
  // A progress_max of 0 reports 0.
  m_progress_count = std::min(m_progress_count + 1, m_progress_max);
  m_progress_callback.report_progress(m_progress_max > 0 ? double(m_progress_count) / m_progress_max : 0.0);
  m_progress_callback.abort_if_requested();

  // compute_block_jacobian writes into its vector, and params is const here. Each group restores
  // the entries it changed, so one copy serves all groups.
  vw::math::Vector<double> work = params;
  const std::size_t pairs = m_error.num_pairs();
  // m_blocks persists between calls, so each block's matrix keeps its storage for the in-place
  // reshape in compute_block_jacobian.
  m_jacobian.m_blocks.resize(pairs);
  m_jacobian.m_ncols = int(params.size());
  int rows = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    m_error.pair(i).compute_jacobian(m_jacobian.m_blocks[i], work);
    rows += int(m_jacobian.m_blocks[i].m_matrix.rows());
  }
  m_jacobian.m_nrows = rows;
  return m_jacobian;
}
