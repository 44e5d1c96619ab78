// A joint error as the scalar objective of NelderMeadMinimizer: the weighted
// RMS of all pair residuals, with one progress report and abort check per
// evaluation.
#pragma once

#include <algorithm>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Math/Vector.h>

#include "velmora-common/ErrorStats.h"

// ErrorT offers a const eval(ErrorStats&, const vw::math::Vector<double>&)
// and num_pairs() (PairErrorSum does). Neither object is owned.
template <class ErrorT>
class NelderMeadErrorAdapter {
 public:
  NelderMeadErrorAdapter(const ErrorT& error, const vw::ProgressCallback& progress, int progress_max)
      : m_error(error), m_progress_callback(progress), m_progress_max(progress_max) {}

  // Reports progress min(n, max) / max for the n-th call (0 when max is 0),
  // throws vw::Aborted when a cancel is pending, then returns the RMS.
  double operator()(const vw::math::Vector<double>& params) const {
    m_progress_count = std::min(m_progress_count + 1, m_progress_max);
    m_progress_callback.report_progress(m_progress_max > 0 ? double(m_progress_count) / m_progress_max : 0.0);
    m_progress_callback.abort_if_requested();
    ErrorStats stats;
    m_error.eval(stats, params);
    const double rms = stats.rms();
    vw::vw_out(vw::DebugMessage) << "Error RMS " << rms << " (" << m_error.num_pairs() << " constraints)\n";
    return rms;
  }

 private:
  const ErrorT& m_error;
  const vw::ProgressCallback& m_progress_callback;
  int m_progress_max;
  mutable int m_progress_count = 0;
};
