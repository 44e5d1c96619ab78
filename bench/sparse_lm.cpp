// One Levenberg-Marquardt run on a 20 x 50 grid of pictures (1000 pictures,
// 3000 rotation parameters, 1930 neighbour pairs with 20 synthetic matches
// each): the block-sparse Jacobian with the sparse Cholesky solve, beside the
// same Jacobian with the dense normal matrix and dense solve. Each mode runs
// in a child process so that its peak memory is its own. Prints wall time,
// iterations, final error and peak resident memory.
//
// Usage: bench_sparse_lm [rows cols]   (dense is skipped above 6000 parameters:
// its normal matrix alone would pass 288 MB and its solve minutes)
//
// Last measured 2026-12-14, 8 cores shared with other builds (load ~25):
//   sparse 20x50: 3000 parameters, 115803 residuals: 0.78 s, 12 Jacobians, peak 22 MB
//   dense  20x50: same result: 109.5 s, 12 Jacobians, peak 294 MB
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <vw/Math/LevenbergMarquardt.h>

#include "common/SystemUtils.h"
#include "velmora-common/SparseJacobian.h"

namespace {

using vw::math::Vector;

vw::Matrix3x3 rotation_of(const vw::Vector3& v) {
  const double t = v.norm();
  const vw::Vector3 axis = t > 1e-12 ? vw::Vector3(v / t) : vw::Vector3(1, 0, 0);
  return vw::Matrix3x3(Eigen::AngleAxisd(t, axis).toRotationMatrix());
}

// The "models": one rotation per picture, written by the groups.
struct Cameras {
  std::vector<vw::Matrix3x3> rotations;
};

// A neighbour pair: matches seen from both pictures; the residual of a match
// is the difference of its two world rays, in pixels (x 3000).
class PairGroup : public ResidualGroup {
 public:
  PairGroup(Cameras& cameras, int a, int b, std::vector<vw::Vector3> in_a, std::vector<vw::Vector3> in_b)
      : m_cameras(cameras), m_a(a), m_b(b), m_in_a(std::move(in_a)), m_in_b(std::move(in_b)) {}
  void set_params(const Vector<double>& p) override {
    m_cameras.rotations[m_a] = rotation_of(p.segment(3 * m_a, 3));
    m_cameras.rotations[m_b] = rotation_of(p.segment(3 * m_b, 3));
  }
  void eval(ErrorStats& stats) const override {
    const double w = 1.0 / (3.0 * double(m_in_a.size()));
    for (std::size_t k = 0; k < m_in_a.size(); ++k) {
      const vw::Vector3 d = 3000.0 * (m_cameras.rotations[m_a] * m_in_a[k] - m_cameras.rotations[m_b] * m_in_b[k]);
      for (int c = 0; c < 3; ++c) stats.add(std::sqrt(3.0) * d[c], w);
    }
  }
  std::vector<int> param_indices() const override {
    return {3 * m_a, 3 * m_a + 1, 3 * m_a + 2, 3 * m_b, 3 * m_b + 1, 3 * m_b + 2};
  }

 private:
  Cameras& m_cameras;
  int m_a, m_b;
  std::vector<vw::Vector3> m_in_a, m_in_b;
};

// Keeps picture 0 where it is: the pairs fix only relative rotations.
class AnchorGroup : public ResidualGroup {
 public:
  explicit AnchorGroup(vw::Vector3 truth) : m_truth(truth) {}
  void set_params(const Vector<double>& p) override { m_value = p.segment(0, 3); }
  void eval(ErrorStats& stats) const override {
    for (int c = 0; c < 3; ++c) stats.add(3000.0 * (m_value[c] - m_truth[c]));
  }
  std::vector<int> param_indices() const override { return {0, 1, 2}; }

 private:
  vw::Vector3 m_truth, m_value;
};

class GridError : public PairErrorSum {
 public:
  GridError(int rows, int cols, Vector<double>& truth) {
    const int n = rows * cols;
    m_cameras.rotations.resize(std::size_t(n));
    truth.set_size(std::size_t(3 * n));
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-0.02, 0.02), spread(-0.25, 0.25);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const int i = r * cols + c;
        // Pan by column, tilt by row, a little roll: a head's grid.
        const vw::Matrix3x3 g = rotation_of(vw::Vector3(0, 0.5 * c, 0)) * rotation_of(vw::Vector3(0.4 * r - 4, 0, 0)) *
                                rotation_of(vw::Vector3(jitter(random), jitter(random), jitter(random)));
        const Eigen::AngleAxisd aa(g);
        truth.segment(3 * i, 3) = aa.angle() * aa.axis();
      }
    std::vector<vw::Matrix3x3> g(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) g[i] = rotation_of(truth.segment(3 * i, 3));
    auto add_pair = [&](int a, int b) {
      std::vector<vw::Vector3> in_a, in_b;
      const vw::Vector3 middle = (g[a].col(2) + g[b].col(2)).normalized();
      for (int k = 0; k < 20; ++k) {
        const vw::Vector3 u = (middle + vw::Vector3(spread(random), spread(random), spread(random))).normalized();
        in_a.push_back(g[a].transpose() * u);
        in_b.push_back(g[b].transpose() * u);
      }
      m_groups.push_back(std::make_unique<PairGroup>(m_cameras, a, b, std::move(in_a), std::move(in_b)));
    };
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c + 1 < cols; ++c) add_pair(r * cols + c, r * cols + c + 1);
    for (int r = 0; r + 1 < rows; ++r)
      for (int c = 0; c < cols; ++c) add_pair(r * cols + c, (r + 1) * cols + c);
    m_groups.push_back(std::make_unique<AnchorGroup>(truth.segment(0, 3)));
    m_nparams = 3 * n;
  }
  int nparams() const override { return m_nparams; }
  std::size_t num_pairs() const override { return m_groups.size(); }
  ResidualGroup& pair(std::size_t i) const override { return *m_groups[i]; }
  void eval(ErrorStats& stats, const Vector<double>& params) const override {
    for (const auto& group : m_groups) group->set_params(params);
    for (const auto& group : m_groups) group->eval(stats);
  }

 private:
  Cameras m_cameras;
  std::vector<std::unique_ptr<ResidualGroup>> m_groups;
  int m_nparams = 0;
};

// The same Jacobian without its sparse normal matrix: the library then forms
// the dense normal matrix and solves it densely.
struct DenseNormalJacobian {
  SparseJacobian<double> j;
  Vector<double> transpose_times(const Vector<double>& v) const { return j.transpose_times(v); }
  vw::math::Matrix<double> transpose_times_self() const { return j.transpose_times_self(); }
};

class DenseSolveModel : public vw::math::LeastSquaresModelBase<DenseSolveModel> {
 public:
  explicit DenseSolveModel(const SparseLevenbergMarquardtErrorAdapter& sparse) : m_sparse(sparse) {}
  Vector<double> operator()(const Vector<double>& x) const { return m_sparse(x); }
  DenseNormalJacobian jacobian(const Vector<double>& x) const { return {m_sparse.jacobian(x)}; }

 private:
  const SparseLevenbergMarquardtErrorAdapter& m_sparse;
};

void run(int rows, int cols, bool dense) {
  Vector<double> truth;
  const GridError error(rows, cols, truth);
  Vector<double> seed = truth;
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0.0, 0.01);
  for (std::size_t i = 3; i < seed.size(); ++i) seed[i] += noise(random);
  SparseLevenbergMarquardtErrorAdapter adapter(error, vw::ProgressCallback::dummy_instance());
  const Vector<double> observation(adapter(seed).size());
  const int setup_kb = peak_ram_usage_kilobytes();

  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  Vector<double> result;
  if (dense)
    result = vw::math::levenberg_marquardt(DenseSolveModel(adapter), seed, observation, status, 1e-16, 1e-8, 100);
  else
    result = vw::math::levenberg_marquardt(adapter, seed, observation, status, 1e-16, 1e-8, 100);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("%-6s %dx%d: %zu parameters, %zu residuals: %.2f s, %d Jacobians, status %d, "
              "error %.3g -> %.3g, peak %d MB (%d MB before the run)\n",
              dense ? "dense" : "sparse", rows, cols, seed.size(), observation.size(), seconds,
              adapter.progress_count(), status, adapter(seed).norm(), adapter(result).norm(),
              peak_ram_usage_kilobytes() / 1024, setup_kb / 1024);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 2 ? std::atoi(argv[1]) : 20;
  const int cols = argc > 2 ? std::atoi(argv[2]) : 50;
  vw::set_debug_level(vw::InfoMessage);  // no per-iteration lines in the figures
  for (bool dense : {false, true}) {
    if (dense && 3 * rows * cols > 6000) {
      std::printf("dense  skipped: %d parameters\n", 3 * rows * cols);
      continue;
    }
    const pid_t child = fork();
    if (child == 0) {
      run(rows, cols, dense);
      std::_Exit(0);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
  }
  return 0;
}
