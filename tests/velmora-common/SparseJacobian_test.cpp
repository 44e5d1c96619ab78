/*
 * Checks that the Jacobian built one residual group at a time matches the dense numerical one, and
 * that the solvers reach the same answers with it. TestSum is a small PairErrorSum whose
 * TestGroups all read and write one shared State vector. compute_block_jacobian differences a
 * single group's own parameters, and SparseLevenbergMarquardtErrorAdapter stacks those blocks into
 * a SparseJacobian. Results are compared with LevenbergMarquardtErrorAdapter and
 * vw::math::levenberg_marquardt. RecordingProgress logs each progress report and raises an abort
 * at a chosen level, so both adapters' cancellation can be tested.
 */
#include "velmora-common/SparseJacobian.h"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <vw/Core/Exception.h>

namespace {

using vw::math::Vector;

// A small stand-in for the joint error: "models" are one shared state
// vector; each group writes only its own parameters into it and reads them
// back when evaluated, as a picture pair's error does with its cameras.
struct State {
  // Current parameter values. TestSum::eval fills every entry, while set_params fills only one
  // group's entries; TestGroup::eval reads from here.
  std::vector<double> values;
  // Mutable so the const eval can count calls; the evaluation-cost check resets and reads it.
  mutable int group_evals = 0;
};

class TestGroup : public ResidualGroup {
 public:
  TestGroup(State& state, std::vector<int> indices, std::vector<double> targets)
      : m_state(state), m_indices(std::move(indices)), m_targets(std::move(targets)) {}

  // Only the group's own entries are copied into the shared state, so other entries keep earlier
  // values. Every vector passed in is kept in seen, letting tests inspect each finite-difference
  // step.
  void set_params(const Vector<double>& params) override {
    for (int p : m_indices) m_state.values[p] = params[p];
    seen.push_back(params);
  }
  // Nonlinear residuals of the group's parameters: products of neighbours
  // and sines, each against a target; weights spread as the real errors do.
  void eval(ErrorStats& stats) const override {
    ++m_state.group_evals;
    // Each of the k parameters gives two residuals with its cyclic neighbour (j + 1) % k. So k
    // parameters give 2k rows: group {2, 0} gives 4 rows.
    const std::size_t k = m_indices.size();
    for (std::size_t j = 0; j < k; ++j) {
      const double a = m_state.values[m_indices[j]], b = m_state.values[m_indices[(j + 1) % k]];
      stats.add(a * b - m_targets[2 * j], 0.5);
      stats.add(std::sin(a) + 0.3 * b * b - m_targets[2 * j + 1], 2.0);
    }
  }
  std::vector<int> param_indices() const override { return m_indices; }

  std::vector<Vector<double>> seen;

 private:
  State& m_state;
  std::vector<int> m_indices;
  std::vector<double> m_targets;
};

class TestSum : public PairErrorSum {
 public:
  // The state is sized to nparams and zeroed, so TestSum::eval and set_params can index it by
  // parameter number.
  explicit TestSum(int nparams) : m_nparams(nparams) { state.values.assign(std::size_t(nparams), 0.0); }

  // A group over the given parameters whose residuals vanish at truth.
  void add_group(std::vector<int> indices, const Vector<double>& truth) {
    // The targets use the same two formulas as eval, evaluated at truth, so every residual of the
    // group is zero there.
    std::vector<double> targets;
    for (std::size_t j = 0; j < indices.size(); ++j) {
      const double a = truth[indices[j]], b = truth[indices[(j + 1) % indices.size()]];
      targets.push_back(a * b);
      targets.push_back(std::sin(a) + 0.3 * b * b);
    }
    // Each group keeps a reference to this object's state, so the sum must not be copied or moved
    // while its groups are in use.
    groups.push_back(std::make_unique<TestGroup>(state, std::move(indices), std::move(targets)));
  }

  int nparams() const override { return m_nparams; }
  std::size_t num_pairs() const override { return groups.size(); }
  ResidualGroup& pair(std::size_t i) const override { return *groups[i]; }
  // Writes every parameter before any group reads, so the groups see one consistent vector.
  void eval(ErrorStats& stats, const Vector<double>& params) const override {
    EXPECT_EQ(params.size(), std::size_t(m_nparams));
    for (int p = 0; p < m_nparams; ++p) state.values[p] = params[p];
    for (const auto& g : groups) g->eval(stats);
  }

  // Mutable because the const eval writes the parameters into it.
  mutable State state;
  std::vector<std::unique_ptr<TestGroup>> groups;

 private:
  int m_nparams;
};

Vector<double> vec(std::initializer_list<double> values) {
  Vector<double> v(values.size());
  int i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

// A chain of "pictures" with two parameters each and one shared parameter
// (index 0) in every group, like the intrinsics in the last refinement.
struct Chain {
  Vector<double> truth;
  TestSum sum;
  // With conflict, the anchor disagrees with the pairs: the minimum is not 0.
  explicit Chain(int pictures, double conflict = 0)
      : truth(std::size_t(1 + 2 * pictures)), sum(1 + 2 * pictures) {
    // The values cycle from 0.4 to 0.7 in steps of 0.05 (i % 7), so none is zero and neighbours
    // differ.
    for (std::size_t i = 0; i < truth.size(); ++i) truth[i] = 0.4 + 0.05 * double(i % 7);
    // Group a joins parameter 0 with pictures a and a + 1, which gives pictures - 1 groups of five
    // parameters. Chain(5) has 11 parameters and 4 such groups.
    for (int a = 0; a + 1 < pictures; ++a) sum.add_group({0, 1 + 2 * a, 2 + 2 * a, 3 + 2 * a, 4 + 2 * a}, truth);
    Vector<double> anchor = truth;
    // Only parameter 1 of the anchor's targets is shifted, so with a nonzero conflict no point
    // makes all residuals zero.
    anchor[1] += conflict;
    sum.add_group({1, 2}, anchor);  // anchors the first picture
  }
};

// Records every report and raises an abort once a given progress is reached.
class RecordingProgress : public vw::ProgressCallback {
 public:
  // The default of 2 is above the 1.0 the reports reach in these tests, so it never aborts.
  explicit RecordingProgress(double abort_at = 2) : m_abort_at(abort_at) {}
  void report_progress(double progress) const override {
    reports.push_back(progress);
    // The report is recorded and passed on before the abort is requested, so the aborting report
    // is counted too.
    vw::ProgressCallback::report_progress(progress);
    if (progress >= m_abort_at) request_abort();
  }
  mutable std::vector<double> reports;

 private:
  double m_abort_at;
};

TEST(SparseJacobian, CopyVectorResizesOnlyWhenTheLengthDiffers) {
  Vector<double> to = vec({9, 9, 9});
  const double* storage = to.data();
  copy_vector(std::vector<double>{1, 2, 3}, to);
  EXPECT_EQ(to, vec({1, 2, 3}));
  // Same length: the existing storage is reused, not reallocated.
  EXPECT_EQ(to.data(), storage);
  copy_vector(std::vector<double>{4, 5}, to);
  EXPECT_EQ(to, vec({4, 5}));
  copy_vector(std::vector<double>{}, to);
  EXPECT_EQ(to.size(), 0u);
}

// Column 2 has value 0 and gets the bare 1e-7 step. Column 0 has value -2 and gets 1e-7 * |-2| +
// 1e-7 = 3e-7.
TEST(SparseJacobian, StepIsRelativePlusAbsolute) {
  TestSum sum(3);
  sum.add_group({2, 0}, vec({0, 0, 0}));
  Vector<double> params = vec({-2.0, 5.0, 0.0});
  SparseColMatrix<double> block;
  compute_block_jacobian(*sum.groups[0], block, params);
  const auto& seen = sum.groups[0]->seen;
  ASSERT_EQ(seen.size(), 3u);  // the reference, then one step per column
  EXPECT_EQ(seen[1][2], 1e-7);
  EXPECT_EQ(seen[1][0], -2.0);
  EXPECT_NEAR(seen[2][0] - (-2.0), 3e-7, 1e-15);
  EXPECT_EQ(seen[2][2], 0.0);  // restored before the next step
  EXPECT_EQ(params, vec({-2.0, 5.0, 0.0}));
  // Columns follow the group's own index order, not sorted order.
  EXPECT_EQ(block.m_col_indices, (std::vector<int>{2, 0}));
  // Two parameters times two residuals each gives four rows.
  EXPECT_EQ(block.m_matrix.rows(), 4);
  EXPECT_EQ(block.m_matrix.cols(), 2);
}

TEST(SparseJacobian, EqualsTheDenseNumericalJacobianAndItsProducts) {
  Chain chain(5);
  Vector<double> x = chain.truth;
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.1 * std::sin(double(i));
  SparseLevenbergMarquardtErrorAdapter sparse(chain.sum, vw::ProgressCallback::dummy_instance());
  LevenbergMarquardtErrorAdapter<TestSum> dense(chain.sum);

  const SparseJacobian<double> j = sparse.jacobian(x);
  const vw::math::Matrix<double> reference = dense.jacobian(x);
  ASSERT_EQ(j.m_nrows, reference.rows());
  ASSERT_EQ(j.m_ncols, reference.cols());
  EXPECT_LT((j.to_dense() - reference).cwiseAbs().maxCoeff(), 1e-6);
  // The residual vectors must be equal exactly, not just close.
  EXPECT_EQ(sparse(x), dense(x));

  Vector<double> v(std::size_t(j.m_nrows));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::cos(3.0 * double(i));
  const vw::math::Matrix<double> full = j.to_dense();
  EXPECT_LT((j.transpose_times(v) - full.transpose() * v).cwiseAbs().maxCoeff(), 1e-12);
  const vw::math::Matrix<double> normal = full.transpose() * full;
  EXPECT_LT((j.transpose_times_self() - normal).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LT((Eigen::MatrixXd(j.transpose_times_self_sparse()) - normal).cwiseAbs().maxCoeff(), 1e-9);
  // Pictures 1 and 3 share no group: their block of the normal matrix is 0.
  EXPECT_EQ(j.transpose_times_self()(3, 7), 0.0);

  // A group costs 1 + k evaluations of itself alone.
  chain.sum.state.group_evals = 0;
  sparse.jacobian(x);
  // Chain(5) has 4 groups of 5 parameters, at 1 + 5 evaluations each, plus the anchor of 2 at 1 +
  // 2. That totals 24 + 3 = 27.
  EXPECT_EQ(chain.sum.state.group_evals, 4 * (1 + 5) + (1 + 2));
}

TEST(SparseJacobian, NoGroupsOrEmptyGroupsAddNothing) {
  TestSum empty(4);
  SparseLevenbergMarquardtErrorAdapter adapter(empty, vw::ProgressCallback::dummy_instance());
  const SparseJacobian<double> j = adapter.jacobian(vec({1, 2, 3, 4}));
  EXPECT_TRUE(j.m_blocks.empty());
  EXPECT_EQ(j.m_nrows, 0);
  // With no rows, J^T v is a zero vector of the 4 columns, and J^T J is a 4 x 4 zero matrix.
  EXPECT_EQ(j.transpose_times(Vector<double>()), Vector<double>(4));
  EXPECT_EQ(j.transpose_times_self(), vw::math::Matrix<double>(4, 4));

  TestSum no_rows(3);
  no_rows.add_group({}, vec({0, 0, 0}));
  SparseColMatrix<double> block;
  Vector<double> params = vec({1, 2, 3});
  compute_block_jacobian(*no_rows.groups[0], block, params);
  // A group with no parameters has no residuals, so its block has no rows.
  EXPECT_EQ(block.m_matrix.rows(), 0);
}

TEST(SparseJacobian, ProgressIsReportedOncePerJacobianUpToItsMaximum) {
  Chain chain(3);
  RecordingProgress progress;
  SparseLevenbergMarquardtErrorAdapter adapter(chain.sum, progress, 20);
  for (int n = 1; n <= 23; ++n) adapter.jacobian(chain.truth);
  ASSERT_EQ(progress.reports.size(), 23u);
  // Report n is n / 20 capped at 1. The first is 1/20 = 0.05, the tenth 0.5, the twentieth 1.0,
  // and the 21st to 23rd stay at 1.0.
  EXPECT_DOUBLE_EQ(progress.reports[0], 0.05);
  EXPECT_DOUBLE_EQ(progress.reports[9], 0.5);
  EXPECT_DOUBLE_EQ(progress.reports[19], 1.0);
  EXPECT_DOUBLE_EQ(progress.reports[22], 1.0);
  EXPECT_EQ(adapter.progress_count(), 20);

  RecordingProgress none;
  SparseLevenbergMarquardtErrorAdapter zero(chain.sum, none, 0);
  zero.jacobian(chain.truth);
  // With a maximum of 0, one Jacobian gives a single report of 0.
  EXPECT_EQ(none.reports, std::vector<double>{0.0});
}

TEST(SparseJacobian, SparseSolveFindsTheDenseSolution) {
  // A conflict of 0.2 makes the minimum nonzero, so both runs must agree on a real compromise
  // rather than an exact fit.
  Chain chain(6, 0.2);
  Vector<double> seed = chain.truth;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] += 0.2 * std::cos(double(i));
  SparseLevenbergMarquardtErrorAdapter sparse(chain.sum, vw::ProgressCallback::dummy_instance());
  // A zero observation of the residual length makes the solver drive the residuals themselves
  // towards zero.
  const Vector<double> observation(sparse(seed).size());
  int sparse_status = 0, library_status = 0;
  const Vector<double> ours =
      vw::math::levenberg_marquardt(sparse, seed, observation, sparse_status, 1e-16, 1e-8, 100);
  // The dense road: numerical Jacobian of the whole error, dense solve.
  LevenbergMarquardtErrorAdapter<TestSum> dense(chain.sum);
  // Same seed, observation and tolerances as the sparse run, so only the Jacobian and solve
  // differ.
  const Vector<double> library =
      vw::math::levenberg_marquardt(dense, seed, observation, library_status, 1e-16, 1e-8, 100);

  EXPECT_EQ(sparse_status, vw::math::eConvergedRelTolerance);
  EXPECT_EQ(library_status, sparse_status);
  EXPECT_LT((ours - library).cwiseAbs().maxCoeff(), 1e-7);
  EXPECT_LT(sparse(ours).norm(), 0.5 * sparse(seed).norm());
  // At the minimum the gradient vanishes.
  const Vector<double> r = sparse(ours);
  // J^T r is the gradient of the squared error.
  EXPECT_LT(sparse.jacobian(ours).transpose_times(r).norm(), 1e-6);
}

TEST(SparseJacobian, CancelDuringARunThrowsTheUserAbort) {
  Chain chain(6);
  Vector<double> seed = chain.truth;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] += 0.5;
  // At 1/20 per Jacobian the reports run 0.05, 0.10, 0.15, so the abort is raised at 0.15.
  RecordingProgress progress(0.15);  // the third Jacobian raises the abort
  SparseLevenbergMarquardtErrorAdapter adapter(chain.sum, progress, 20);
  int status = 0;
  const Vector<double> observation(adapter(seed).size());
  EXPECT_THROW(vw::math::levenberg_marquardt(adapter, seed, observation, status, 0, -1, 100), vw::Aborted);
  EXPECT_EQ(progress.reports.size(), 3u);
}

TEST(SparseJacobian, DampedSolveMatchesADenseSolve) {
  Eigen::MatrixXd a(4, 4);
  a << 4, 1, 0, 0, 1, 3, 1, 0, 0, 1, 2, 0.5, 0, 0, 0.5, 1;
  const Eigen::SparseMatrix<double> h = a.sparseView();
  const Vector<double> g = vec({1, -2, 0.5, 3});
  Eigen::MatrixXd damped = a;
  // The expected damping adds lambda * H_ii + lambda to each diagonal entry, with lambda = 0.1
  // here.
  for (int i = 0; i < 4; ++i) damped(i, i) += 0.1 * a(i, i) + 0.1;
  const Eigen::VectorXd expected = damped.ldlt().solve(Eigen::VectorXd(g));
  EXPECT_LT((vw::math::internal::solve_damped(h, g, 0.1) - expected).cwiseAbs().maxCoeff(), 1e-12);
  // A singular normal matrix is still solvable once damped.
  const Eigen::SparseMatrix<double> zero(4, 4);
  Eigen::SparseMatrix<double> with_diagonal = zero;
  for (int i = 0; i < 4; ++i) with_diagonal.insert(i, i) = 0;
  // With a zero matrix the damped system is 0.5 * I, so the solution is g / 0.5 = 2g.
  EXPECT_LT((vw::math::internal::solve_damped(with_diagonal, g, 0.5) - 2.0 * g).cwiseAbs().maxCoeff(), 1e-12);
}

}  // namespace

#include "common/NelderMeadMinimizer.h"
#include "velmora-common/NelderMeadErrorAdapter.h"

namespace {

TEST(NelderMeadErrorAdapter, MinimisesTheJointRmsAndReportsEachCall) {
  Chain chain(2);
  RecordingProgress progress;
  NelderMeadErrorAdapter<TestSum> objective(chain.sum, progress, 4);
  ErrorStats at_truth;
  chain.sum.eval(at_truth, chain.truth);
  // The objective is the RMS of the joint error at the given parameters.
  EXPECT_EQ(objective(chain.truth), at_truth.rms());
  Vector<double> params = chain.truth;
  params[1] += 0.05;
  NelderMeadMinimizer minimizer;
  Vector<double> scales(params.size());
  scales.setConstant(0.01);
  EXPECT_GT(minimizer.minimize(params, scales, 1e-4, objective, 2000), 0);
  EXPECT_LT(objective(params), 1e-4);
  // With a maximum of 4, the first call reports 1/4.
  EXPECT_DOUBLE_EQ(progress.reports[0], 0.25);
  EXPECT_DOUBLE_EQ(progress.reports.back(), 1.0);

  RecordingProgress cancel(0.5);
  NelderMeadErrorAdapter<TestSum> cancelled(chain.sum, cancel, 4);
  // This first call reports 0.25; the next reports 0.5, reaches the threshold and throws.
  cancelled(params);
  EXPECT_THROW(cancelled(params), vw::Aborted);
}

}  // namespace

namespace {

TEST(SparseJacobianDeathTest, TransposeTimesAVectorOfTheWrongLength) {
  Chain chain(2);
  SparseLevenbergMarquardtErrorAdapter adapter(chain.sum, vw::ProgressCallback::dummy_instance());
  const SparseJacobian<double> j = adapter.jacobian(chain.truth);
  const Vector<double> short_v(std::size_t(j.m_nrows - 1));
  // The message pattern escapes the parentheses because EXPECT_DEATH treats it as a regular
  // expression.
  EXPECT_DEATH(j.transpose_times(short_v), "v.size\\(\\) == \\(unsigned int\\)m_nrows");
}

}  // namespace
