// Levenberg-Marquardt least squares with diagonal damping
// (H + lambda * diag(H) + lambda * I) and a numerical Jacobian by forward
// differences, for models derived from LeastSquaresModelBase.
//
// A model is a class Model : LeastSquaresModelBase<Model> with
//   Vector<double> operator()(const Vector<double>& x) const;  // residuals
// and optionally its own
//   J jacobian(const Vector<double>& x) const;
// J is a dense Matrix<double> (the default, forward differences) or any type
// offering transpose_times(const Vector<double>&) -> Vector<double> and
// transpose_times_self() -> Matrix<double> (a sparse Jacobian). A J that
// also offers transpose_times_self_sparse() -> Eigen::SparseMatrix<double>
// (every diagonal entry present) has its damped normal equations solved by
// sparse Cholesky with a fill-reducing ordering, a dense LDLT only when that
// fails: the dense normal matrix of a large sparse problem is never formed.
//
// levenberg_marquardt minimises |observation - model(x)| and returns x;
// status is eConvergedAbsTolerance (1), eConvergedRelTolerance (2) or
// eDidNotConverge (-1). It logs its progress at level 30 on channel "math".
#pragma once

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>
#include <vw/Math/LinearAlgebra.h>
#include <vw/Math/Matrix.h>
#include <vw/Math/Vector.h>

#include <Eigen/Cholesky>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <cmath>
#include <cstddef>

namespace vw {
namespace math {

enum LevenbergMarquardtStatus {
  eDidNotConverge = -1,
  eConvergedAbsTolerance = 1,
  eConvergedRelTolerance = 2,
};

template <class ImplT>
class LeastSquaresModelBase {
public:
  using domain_type = Vector<double>;
  using result_type = Vector<double>;
  using jacobian_type = Matrix<double>;

  ImplT& impl() { return static_cast<ImplT&>(*this); }
  const ImplT& impl() const { return static_cast<const ImplT&>(*this); }

  // Forward differences: column i is (f(x + h e_i) - f(x)) / h with
  // h = 1e-7 + 1e-7 |x_i|; costs 1 + x.size() evaluations.
  Matrix<double> jacobian(const Vector<double>& x) const {
    const Vector<double> r0 = impl()(x);
    Matrix<double> j(r0.size(), x.size());
    Vector<double> xh = x;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const Eigen::Index c = Eigen::Index(i);
      const double h = 1e-7 + 1e-7 * std::abs(x[c]);
      xh[c] = x[c] + h;
      const Vector<double> r1 = impl()(xh);
      if (r1.size() != r0.size())
        vw_throw(ArgumentErr, "LeastSquaresModelBase::jacobian: model returned " << r1.size()
                                                                                 << " residuals, expected "
                                                                                 << r0.size());
      j.col(c) = (r1 - r0) / h;
      xh[c] = x[c];
    }
    return j;
  }

protected:
  LeastSquaresModelBase() = default;
  ~LeastSquaresModelBase() = default;
};

namespace internal {

template <class J>
Vector<double> jacobian_transpose_times(const J& jacobian, const Vector<double>& v) {
  if constexpr (requires { jacobian.transpose_times(v); })
    return jacobian.transpose_times(v);
  else
    return jacobian.transpose() * v;
}

template <class J>
Matrix<double> jacobian_transpose_times_self(const J& jacobian) {
  if constexpr (requires { jacobian.transpose_times_self(); })
    return jacobian.transpose_times_self();
  else
    return jacobian.transpose() * jacobian;
}

// The normal matrix J^T J: sparse when the Jacobian can give it so.
template <class J>
auto normal_matrix(const J& jacobian) {
  if constexpr (requires { jacobian.transpose_times_self_sparse(); })
    return Eigen::SparseMatrix<double>(jacobian.transpose_times_self_sparse());
  else
    return jacobian_transpose_times_self(jacobian);
}

inline bool all_finite(const Matrix<double>& m) { return m.allFinite(); }
inline bool all_finite(const Eigen::SparseMatrix<double>& m) {
  return Eigen::Map<const Eigen::VectorXd>(m.valuePtr(), m.nonZeros()).allFinite();
}

// Solves (h + lambda diag(h) + lambda I) d = g.
inline Vector<double> solve_damped(const Matrix<double>& h, const Vector<double>& g, double lambda) {
  Matrix<double> damped = h;
  for (Eigen::Index i = 0; i < damped.rows(); ++i) damped(i, i) += lambda * h(i, i) + lambda;
  return least_squares(damped, g, -1);
}
inline Vector<double> solve_damped(const Eigen::SparseMatrix<double>& h, const Vector<double>& g, double lambda) {
  Eigen::SparseMatrix<double> damped = h;
  for (Eigen::Index i = 0; i < damped.rows(); ++i) {
    double& d = damped.coeffRef(i, i);
    d += lambda * d + lambda;
  }
  Eigen::SimplicialLLT<Eigen::SparseMatrix<double>> cholesky(damped);
  if (cholesky.info() == Eigen::Success) {
    Vector<double> x(Eigen::VectorXd(cholesky.solve(Eigen::VectorXd(g))));
    if (x.allFinite()) return x;
  }
  // Positive definite in exact arithmetic; rounding can still defeat the
  // sparse factorisation.
  vw_out(DebugMessage, "math") << "LM: sparse Cholesky failed, solving densely\n";
  Eigen::LDLT<Eigen::MatrixXd> ldlt{Eigen::MatrixXd(damped)};
  if (ldlt.info() == Eigen::Success) {
    Vector<double> x(Eigen::VectorXd(ldlt.solve(Eigen::VectorXd(g))));
    if (x.allFinite()) return x;
  }
  vw_throw(MathErr, "levenberg_marquardt: the damped normal equations of " << h.rows()
                                                                           << " parameters could not be solved");
}

template <class ImplT>
Vector<double> error_at(const ImplT& model, const Vector<double>& x, const Vector<double>& observation) {
  const Vector<double> r = model(x);
  if (r.size() != observation.size())
    vw_throw(ArgumentErr, "levenberg_marquardt: model returned " << r.size()
                                                                 << " residuals for an observation of "
                                                                 << observation.size());
  return observation - r;
}

}  // namespace internal

template <class ImplT>
Vector<double> levenberg_marquardt(const LeastSquaresModelBase<ImplT>& model_base, const Vector<double>& seed,
                                   const Vector<double>& observation, int& status, double abs_tolerance = 1e-16,
                                   double rel_tolerance = 1e-16, int max_iterations = 100) {
  constexpr int max_trials = 6;
  const ImplT& model = model_base.impl();
  status = eDidNotConverge;

  Vector<double> x = seed;
  const double start_norm = internal::error_at(model, x, observation).norm();
  vw_out(DebugMessage, "math") << "LM: start, error " << start_norm << "\n";
  if (abs_tolerance > start_norm) return x;
  // An undefined start has no descent to follow; never call it converged.
  if (!std::isfinite(start_norm)) {
    vw_out(DebugMessage, "math") << "LM: error not finite at the start, giving up\n";
    return x;
  }

  double lambda = 0.1;
  int iterations = 0;
  bool done = false;
  while (!done) {
    ++iterations;
    const Vector<double> error = internal::error_at(model, x, observation);
    const double norm_start = error.norm();
    const auto jacobian = model.jacobian(x);
    const Vector<double> gradient = -10.0 * internal::jacobian_transpose_times(jacobian, error);
    const auto hessian = decltype(internal::normal_matrix(jacobian))(10.0 * internal::normal_matrix(jacobian));
    if (std::size_t(hessian.rows()) != x.size() || std::size_t(hessian.cols()) != x.size())
      vw_throw(ArgumentErr, "levenberg_marquardt: Jacobian has " << hessian.rows() << " columns for "
                                                                 << x.size() << " parameters");

    // A Jacobian with undefined entries gives no usable step; stopping here
    // keeps a search for a step from being reported as convergence.
    if (!gradient.allFinite() || !internal::all_finite(hessian)) {
      vw_out(DebugMessage, "math") << "LM: Jacobian not finite at iteration " << iterations << ", giving up\n";
      break;
    }

    Vector<double> x_try;
    double norm_try = norm_start;
    bool cut_off = false;
    for (int trial = 1;; ++trial) {
      const Vector<double> delta = internal::solve_damped(hessian, gradient, lambda);
      x_try = x - delta;
      norm_try = internal::error_at(model, x_try, observation).norm();
      if (trial == max_trials) {
        // The last try ends the search whatever it found.
        cut_off = true;
        norm_try = norm_start;
        break;
      }
      // A non-finite error counts as a failed try, never as progress.
      if (norm_try <= norm_start) break;
      lambda *= 10;
    }

    const double relative = norm_start > 0 ? (norm_start - norm_try) / norm_start : 0.0;
    if (relative < rel_tolerance) {
      status = eConvergedRelTolerance;
      done = true;
    }
    if (norm_try < abs_tolerance) {
      status = eConvergedAbsTolerance;
      done = true;
    }
    if (iterations >= max_iterations) done = true;
    if (cut_off) done = true;

    if (!cut_off) x = x_try;
    lambda /= 10;
    vw_out(DebugMessage, "math") << "LM: iteration " << iterations << ", error " << norm_try << ", lambda "
                                 << lambda << (cut_off ? ", no better step found" : "") << "\n";
  }
  vw_out(DebugMessage, "math") << "LM: finished after " << iterations << " iterations, status " << status
                               << "\n";
  return x;
}

}  // namespace math
}  // namespace vw
