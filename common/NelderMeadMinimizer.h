// Downhill-simplex (Nelder-Mead) minimisation of a scalar objective without
// derivatives.
//
// Differences from the textbook method that callers rely on:
//  - convergence is the distance between the best and the worst vertex,
//    measured in units of the initial steps (not the spread of the values);
//  - a trial point replaces a vertex only when it is strictly better;
//  - the simplex shrinks only after a failed contraction.
// A NaN value never wins a comparison, so NaN trial points are never taken.
//
// The objective is any function object callable as a const object with a
// vw::math::Vector<double> and returning a double. Objectives may change
// program state when called, so the order of evaluations is fixed: the n+1
// set-up vertices (start point first), then per iteration the reflection and,
// when needed, the expansion or contraction and the shrink in vertex order.
//
// One object may serve several runs in turn; each run builds a fresh simplex
// around its start point. Not thread-safe; one run at a time.
#pragma once

#include <cmath>
#include <vector>

#include <vw/Core/Log.h>
#include <vw/Math/Vector.h>

#include "common/AbortHandler.h"

class NelderMeadMinimizer {
 public:
  NelderMeadMinimizer() = default;
  ~NelderMeadMinimizer();

  // Minimises objective from params (overwritten with the best vertex of the
  // final simplex), with one non-zero initial step per parameter in scales
  // and a tolerance in units of those steps. Returns the iteration (>= 1) at
  // which the simplex converged, or 0 when more than max_iterations
  // iterations would be needed. An exception from the objective leaves
  // params at the start point.
  template <class Objective>
  int minimize(vw::math::Vector<double>& params, const vw::math::Vector<double>& scales, double tolerance,
               Objective& objective, int max_iterations);

  // Moves vertex j to centroid + factor * (vertex j - centroid), the centroid
  // being that of the other vertices, when the objective is strictly lower
  // there. Returns whether the vertex moved.
  template <class Objective>
  bool try_moving_vertex(const Objective& objective, int j, double factor);

  // Recomputes the running sum of the vertices.
  void calculate_vertex_sum();

  // The simplex of the last run (n+1 vertices and their values).
  const std::vector<vw::math::Vector<double>>& vertices() const { return m_vertices; }
  const vw::math::Vector<double>& vertex_values() const { return m_vertex_values; }

 private:
  int m_num_params = 0;
  std::vector<vw::math::Vector<double>> m_vertices;
  vw::math::Vector<double> m_vertex_sum;
  vw::math::Vector<double> m_vertex_values;
};

template <class Objective>
int NelderMeadMinimizer::minimize(vw::math::Vector<double>& params, const vw::math::Vector<double>& scales,
                                  double tolerance, Objective& objective, int max_iterations) {
  const int n = int(params.size());
  m_num_params = n;
  VELMORA_ASSERT(scales.size() == params.size());

  m_vertices.resize(std::size_t(n) + 1);
  if (m_vertex_values.size() != std::size_t(n) + 1) m_vertex_values.set_size(std::size_t(n) + 1);

  const auto& callable = objective;
  for (int i = 0; i <= n; ++i) {
    m_vertices[i] = params;
    if (i >= 1) m_vertices[i][i - 1] += scales[i - 1];
    m_vertex_values[i] = callable(m_vertices[i]);
  }
  calculate_vertex_sum();

  for (int k = 1;; ++k) {
    // Rank best, worst and second-worst; comparisons with NaN are false.
    // Vertex 0 is best only when strictly lower; a NaN makes vertex 1 best.
    int best = 1, worst = 0;
    if (m_vertex_values[0] < m_vertex_values[1]) {
      best = 0;
      worst = 1;
    }
    int second = best;
    for (int i = 2; i <= n; ++i) {
      if (m_vertex_values[i] < m_vertex_values[best]) {
        best = i;
      } else if (m_vertex_values[i] > m_vertex_values[worst]) {
        second = worst;
        worst = i;
      } else if (m_vertex_values[i] > m_vertex_values[second]) {
        second = i;
      }
    }

    if (k % 100 == 1)
      vw::vw_out(vw::DebugMessage) << "Iteration " << k << ", error = " << m_vertex_values[best] << "\n";

    double d2 = 0;
    for (int j = 0; j < n; ++j) {
      const double t = (m_vertices[best][j] - m_vertices[worst][j]) / scales[j];
      d2 += t * t;
    }
    if (std::sqrt(d2) < tolerance) {
      params = m_vertices[best];
      vw::vw_out(vw::VerboseDebugMessage) << "Minimization succeeded before iteration " << k << "\n";
      vw::vw_out(vw::VerboseDebugMessage) << "  f(" << params << ") = " << m_vertex_values[best] << "\n";
      return k;
    }
    if (k > max_iterations) {
      params = m_vertices[best];
      vw::vw_out(vw::DebugMessage) << "Minimization failed after " << max_iterations << " iterations\n";
      vw::vw_out(vw::DebugMessage) << "  f(" << params << ") = " << m_vertex_values[best] << "\n";
      return 0;
    }

    try_moving_vertex(callable, worst, -1.0);
    if (m_vertex_values[worst] < m_vertex_values[best]) {
      try_moving_vertex(callable, worst, 2.0);
    } else if (m_vertex_values[worst] >= m_vertex_values[second]) {
      if (!try_moving_vertex(callable, worst, 0.5)) {
        for (int j = 0; j <= n; ++j) {
          if (j == best) continue;
          m_vertices[j] = (m_vertices[j] + m_vertices[best]) * 0.5;
          m_vertex_values[j] = callable(m_vertices[j]);
        }
        calculate_vertex_sum();
      }
    }
  }
}

template <class Objective>
bool NelderMeadMinimizer::try_moving_vertex(const Objective& objective, int j, double factor) {
  const vw::math::Vector<double> centroid = (m_vertex_sum - m_vertices[j]) / double(m_num_params);
  const vw::math::Vector<double> trial = centroid + factor * (m_vertices[j] - centroid);
  const double y = objective(trial);
  if (!(y < m_vertex_values[j])) return false;
  m_vertex_sum -= m_vertices[j];
  m_vertices[j] = trial;
  m_vertex_sum += m_vertices[j];
  m_vertex_values[j] = y;
  return true;
}
