// Extrinsic refinement: every picture's rotation correction (and, when the
// joint error includes them, the shared intrinsics and the head model) by
// Levenberg-Marquardt over the block-sparse Jacobian of the joint error of
// all picture pairs.
#include "velmora-common/VelmoraStitcher.h"

#include <string>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Math/LevenbergMarquardt.h>
#include <vw/Math/Vector.h>

#include "velmora-common/ErrorStats.h"
#include "velmora-common/ImagePairError.h"
#include "velmora-common/Optimization.h"
#include "velmora-common/SparseJacobian.h"

template <class T>
double VelmoraStitcher::find_extrinsics(std::string const& from, AllImagePairsError<T>& error,
                                        vw::ProgressCallback const& progress) {
  std::string label = "extrinsic models";
  if (error.m_with_intrinsics) label += "+intrinsic model";
  if (error.m_with_model) label += "+velmora model";
  vw::vw_out(vw::DebugMessage, "console") << "*** Finding " << label << " from " << from << ": start\n";

  vw::math::Vector<double> params, scales;  // this optimiser makes no use of the scales
  error.initialize(params, scales);
  progress.report_progress(0);
  progress.abort_if_requested();

  int status = 0;
  {
    const SparseLevenbergMarquardtErrorAdapter adapter(error, progress, 20);
    const vw::math::Vector<double> observation(adapter(params).size());
    params = vw::math::levenberg_marquardt(adapter, params, observation, status, 1e-16, 1e-8, 100);
  }
  vw::vw_out(vw::DebugMessage, "console") << Optimization::levenberg_marquardt_status_string(status) << "\n";

  // The models hold whatever was evaluated last; put the result into them.
  ErrorStats final_error;
  error.eval(final_error, params);
  progress.report_progress(1);
  progress.abort_if_requested();
  progress.report_finished();

  vw::vw_out(vw::DebugMessage, "console") << "*** Found " << label << " from " << from << ". Results:\n";
  const double rms = compute_global_error().rms();
  vw::vw_out(vw::DebugMessage, "console") << "Global error is " << rms << " pixels RMS\n";
  return rms;
}

template double VelmoraStitcher::find_extrinsics<VmdImagePairError>(std::string const&,
                                                                    AllImagePairsError<VmdImagePairError>&,
                                                                    vw::ProgressCallback const&);
template double VelmoraStitcher::find_extrinsics<VmdFmImagePairError>(std::string const&,
                                                                      AllImagePairsError<VmdFmImagePairError>&,
                                                                      vw::ProgressCallback const&);
template double VelmoraStitcher::find_extrinsics<FmImagePairError>(std::string const&,
                                                                   AllImagePairsError<FmImagePairError>&,
                                                                   vw::ProgressCallback const&);
