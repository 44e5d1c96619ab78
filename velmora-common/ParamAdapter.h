// Parameter adapters: each owns one contiguous slice of the joint parameter
// vector of the alignment refinement and translates between that slice and
// the models it stands for (shared intrinsics, head model, or one picture's
// rotation correction composed on top of the head model's orientation).
#pragma once

#include <memory>

#include <vw/Math/Vector.h>

#include "velmora-common/StitcherImage.h"

class VelmoraStitcher;

class ParamAdapter {
 public:
  explicit ParamAdapter(int offset) : m_offset(offset) {}
  virtual ~ParamAdapter() = default;

  // params[m_offset .. m_offset + nparams() - 1] := the models' current values.
  virtual void model_to_params(vw::math::Vector<double>& params) const = 0;
  // The same positions of scales := the step sizes.
  virtual void model_to_scales(vw::math::Vector<double>& scales) const = 0;
  // Writes the slice into the models (they change although this is const).
  virtual void params_to_model(const vw::math::Vector<double>& params) const = 0;
  virtual int nparams() const = 0;

  int m_offset;
};

// Focal length and k1, shared by every picture of the layout; read from
// picture 0, written into all of them.
class GlobalIntrinsicParamAdapter : public ParamAdapter {
 public:
  GlobalIntrinsicParamAdapter(int offset, VelmoraStitcher* stitcher) : ParamAdapter(offset), m_stitcher(stitcher) {}
  void model_to_params(vw::math::Vector<double>& params) const override;
  void model_to_scales(vw::math::Vector<double>& scales) const override;
  void params_to_model(const vw::math::Vector<double>& params) const override;
  int nparams() const override { return 2; }

  VelmoraStitcher* m_stitcher;
};

// pan_increment, tilt_increment, equator_row, camera_roll of the head model.
class VelmoraModelParamAdapter : public ParamAdapter {
 public:
  VelmoraModelParamAdapter(int offset, VelmoraStitcher* stitcher) : ParamAdapter(offset), m_stitcher(stitcher) {}
  void model_to_params(vw::math::Vector<double>& params) const override;
  void model_to_scales(vw::math::Vector<double>& scales) const override;
  void params_to_model(const vw::math::Vector<double>& params) const override;
  int nparams() const override { return 4; }

  VelmoraStitcher* m_stitcher;
};

// A rotation vector (x, y, z) applied in the camera's own frame after the
// head model's orientation of the picture's grid cell: rotation :=
// R(M) * R(Q). The start value is always zero, so a new refinement starts
// every picture at the head model's orientation.
class ExtrinsicParamAdapter : public ParamAdapter {
 public:
  ExtrinsicParamAdapter(int offset, std::shared_ptr<VelmoraStitcherImage> image, VelmoraStitcher* stitcher)
      : ParamAdapter(offset), m_image(std::move(image)), m_stitcher(stitcher) {}
  void model_to_params(vw::math::Vector<double>& params) const override;
  void model_to_scales(vw::math::Vector<double>& scales) const override;
  void params_to_model(const vw::math::Vector<double>& params) const override;
  int nparams() const override { return 3; }

  std::shared_ptr<VelmoraStitcherImage> m_image;
  VelmoraStitcher* m_stitcher;
};
