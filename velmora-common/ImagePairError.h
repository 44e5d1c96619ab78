// Picture-pair errors and the joint error of all pairs, the function the
// alignment's sparse Levenberg-Marquardt refinement minimises.
//
// Each pair error carries only the parameter adapters its residuals depend
// on (intrinsics, head model, the rotations of its two pictures), so its
// block of the Jacobian can be estimated by evaluating that pair alone.
//
// Kinds of pair error:
// - VmdImagePairError: the measured relative rotation of the two cameras
//   against the one the head model predicts for their grid cells (weight
//   1e-4 in all), plus, when the stitcher constrains pan and tilt, penalties
//   on a focal length above its limit and on pan/tilt increments beyond the
//   field of view;
// - FmImagePairError: the feature reprojection residuals of a trusted pair;
// - VmdFmImagePairError: both, the feature residuals first.
//
// Joint parameter layout for N pictures of the layout: [fl, k1] when
// m_with_intrinsics, then [pan_increment, tilt_increment, equator_row,
// camera_roll] when m_with_model, then 3 rotation-correction values per
// picture in layout order.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <vw/Core/Log.h>
#include <vw/Math/Vector.h>

#include "common/AbortHandler.h"
#include "velmora-common/ErrorStats.h"
#include "velmora-common/ImageMatchSet.h"
#include "velmora-common/ParamAdapter.h"
#include "velmora-common/SparseJacobian.h"
#include "velmora-common/VelmoraStitcher.h"

class ImagePairError : public ResidualGroup {
 public:
  using ImagePtr = std::shared_ptr<VelmoraStitcherImage>;

  ImagePairError(ImagePtr image1, ImagePtr image2, VelmoraStitcher& stitcher)
      : m_image1(std::move(image1)), m_image2(std::move(image2)), m_stitcher(stitcher) {}

  void add_param_adapter(const std::shared_ptr<ParamAdapter>& param_adapter);

  // params_to_model of this pair's adapters, in the order added.
  void set_params(const vw::math::Vector<double>& params) override;
  // Columns of this pair's Jacobian block: the adapters' slices in order.
  std::vector<int> param_indices() const override;

  ImagePtr m_image1;  // a match's point1 lies in it
  ImagePtr m_image2;  // a match's point2 lies in it
  VelmoraStitcher& m_stitcher;
  std::vector<std::shared_ptr<ParamAdapter>> m_param_adapters;
};

class VmdImagePairError : public ImagePairError {
 public:
  using ImagePairError::ImagePairError;
  void eval(ErrorStats& stats) const override;
};

// Feature residuals of the pair when the stitcher trusts it
// (VelmoraStitcher::is_trusted_match); none otherwise.
class FmImagePairError : public ImagePairError {
 public:
  using ImagePairError::ImagePairError;
  void eval(ErrorStats& stats) const override;

 private:
  // The camera-space rays of the matches' first points (camera_space_rays),
  // kept while the first picture's lens (centre, focal length, k1) and the
  // match list stay as they were: a fit of the rotations alone, and every
  // Jacobian column of a rotation, reuses them. The sums are the same.
  mutable ImageMatchSet::MatchListPtr m_ray_matches;
  mutable vw::Vector2 m_ray_center;
  mutable double m_ray_focal = 0, m_ray_k1 = 0;
  mutable std::vector<vw::Vector3> m_rays;
};

class VmdFmImagePairError : public ImagePairError {
 public:
  VmdFmImagePairError(ImagePtr image1, ImagePtr image2, VelmoraStitcher& stitcher)
      : ImagePairError(image1, image2, stitcher), m_fm_error(image1, image2, stitcher),
        m_vmd_error(image1, image2, stitcher) {}
  // Feature residuals, then head-model residuals. The members hold no
  // adapters: they see what this object's set_params wrote.
  void eval(ErrorStats& stats) const override;

  FmImagePairError m_fm_error;
  VmdImagePairError m_vmd_error;
};

// The penalties a VmdImagePairError adds when pan and tilt are constrained
// (each weight 1): focal length above max_focal_length, |pan_increment|
// above the pan limit, |tilt_increment| above the vertical field of view.
// columns is the layout's column count.
struct PanTiltPenalties {
  double focal_length = 0;
  double pan = 0;
  double tilt = 0;
  double hfov = 0;
  double vfov = 0;
  double pan_limit = 0;
};
PanTiltPenalties pan_tilt_penalties(double focal_length, const vw::Vector2i& pixel_size, int columns,
                                    double pan_increment, double tilt_increment, double max_focal_length);

// A picture pair (image1, image2) of the joint error.
using ImagePairList = std::vector<VelmoraStitcher::ImagePair>;

template <class T>
class AllImagePairsError : public PairErrorSum {
 public:
  // Set the two flags before initialize.
  explicit AllImagePairsError(VelmoraStitcher* stitcher) : m_stitcher(stitcher) {}

  // Builds adapters and one pair error per pair of the grid, trusted or not:
  // the neighbour pairs (with the stitcher's m_wrap_neighbors) then the
  // master pairs, in their fixed order. Pictures of a master stitch (not in
  // the layout) get no rotation adapter and stay fixed. params and scales
  // become the start vector and the step sizes (resized to m_nparams when
  // their length differs).
  void initialize(vw::math::Vector<double>& params, vw::math::Vector<double>& scales);

  // Writes params into the models (intrinsics, head model, then rotations)
  // and adds every pair's residuals in pair order; the models keep params.
  void eval(ErrorStats& stats, const vw::math::Vector<double>& params) const override;

  int nparams() const override { return m_nparams; }
  std::size_t num_pairs() const override { return m_pairs.size(); }
  ResidualGroup& pair(std::size_t i) const override {
    VELMORA_ASSERT(i < m_pairs.size() && m_pairs[i].get() != nullptr);
    return *m_pairs[i];
  }

  VelmoraStitcher* m_stitcher;
  bool m_with_intrinsics = false;
  bool m_with_model = false;
  std::vector<std::shared_ptr<ParamAdapter>> m_param_adapters;
  std::vector<std::shared_ptr<T>> m_pairs;
  int m_nparams = 0;
};

template <class T>
void AllImagePairsError<T>::initialize(vw::math::Vector<double>& params, vw::math::Vector<double>& scales) {
  m_param_adapters.clear();
  int n = 0;
  std::shared_ptr<ParamAdapter> intrinsic, model;
  if (m_with_intrinsics) {
    intrinsic = std::make_shared<GlobalIntrinsicParamAdapter>(n, m_stitcher);
    m_param_adapters.push_back(intrinsic);
    n += intrinsic->nparams();
  }
  if (m_with_model) {
    model = std::make_shared<VelmoraModelParamAdapter>(n, m_stitcher);
    m_param_adapters.push_back(model);
    n += model->nparams();
  }
  std::map<VelmoraStitcherImage*, std::shared_ptr<ParamAdapter>> rotation_of;
  const ImageLayout& layout = m_stitcher->m_image_layout;
  for (int i = 0; i < layout.num_images(); ++i) {
    const ImagePairError::ImagePtr image = layout.image(i);
    VELMORA_ASSERT(image.get() != nullptr);
    auto adapter = std::make_shared<ExtrinsicParamAdapter>(n, image, m_stitcher);
    m_param_adapters.push_back(adapter);
    rotation_of[image.get()] = adapter;
    n += adapter->nparams();
  }
  if (params.size() != std::size_t(n)) params = vw::math::Vector<double>(std::size_t(n));
  if (scales.size() != std::size_t(n)) scales = vw::math::Vector<double>(std::size_t(n));
  m_nparams = n;
  for (const auto& adapter : m_param_adapters) {
    adapter->model_to_params(params);
    adapter->model_to_scales(scales);
  }

  ImagePairList pair_list;
  m_stitcher->find_neighboring_image_pairs(m_stitcher->m_wrap_neighbors, pair_list);
  m_stitcher->find_master_slave_image_pairs(pair_list);
  m_pairs.clear();
  for (const VelmoraStitcher::ImagePair& p : pair_list) {
    VELMORA_ASSERT(p.first.get() != nullptr && p.second.get() != nullptr);
    auto error = std::make_shared<T>(p.first, p.second, *m_stitcher);
    if (intrinsic) error->add_param_adapter(intrinsic);
    if (model) error->add_param_adapter(model);
    if (auto it = rotation_of.find(p.first.get()); it != rotation_of.end()) error->add_param_adapter(it->second);
    if (auto it = rotation_of.find(p.second.get()); it != rotation_of.end()) error->add_param_adapter(it->second);
    m_pairs.push_back(error);
  }
}

template <class T>
void AllImagePairsError<T>::eval(ErrorStats& stats, const vw::math::Vector<double>& params) const {
  // The local copy keeps the assertion's text as the log reader knows it.
  const std::size_t m_nparams = std::size_t(this->m_nparams);
  VELMORA_ASSERT(params.size() == m_nparams);
  for (const auto& adapter : m_param_adapters) adapter->params_to_model(params);
  for (const auto& error : m_pairs) error->eval(stats);
  vw::vw_out(vw::DebugMessage, "console") << "Error RMS " << stats.rms() << " (" << m_pairs.size()
                                          << " constraints)\n";
}
