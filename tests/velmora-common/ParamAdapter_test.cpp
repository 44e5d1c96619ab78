/*
 * Checks that three parameter adapters share one vector, each at its own offset: global intrinsics
 * at 1, the model at 3 and one image's rotation at 7. Each writes both values and step sizes into
 * that vector. It then reads values back. Intrinsics copy the focal length and k1 to every image.
 * The model, given the values it wrote itself, must come out unchanged.
 */
#include "velmora-common/ParamAdapter.h"

#include <memory>

#include <gtest/gtest.h>

#include "velmora-common/VelmoraStitcher.h"

namespace {

using vw::math::Vector;

TEST(ParamAdapter, SlicesAtTheirOffsetsAndStepSizes) {
  VelmoraStitcher stitcher;
  for (double f : {1500.0, 1700.0}) {
    auto image = std::make_shared<VelmoraStitcherImage>("p.jpg");
    image->m_camera_model.fl_in_pixels = f;
    stitcher.m_image_layout.m_images.push_back(image);
  }
  stitcher.m_velmora_model.pan_increment = 0.3;
  stitcher.m_velmora_model.camera_roll = -0.02;
  // Offsets 1, 3 and 7 give the intrinsics slots 1..2, the model 3..6 and the rotation 7..9, ten
  // in all.
  GlobalIntrinsicParamAdapter intrinsics(1, &stitcher);
  VelmoraModelParamAdapter model(3, &stitcher);
  ExtrinsicParamAdapter rotation(7, stitcher.m_image_layout.image(1), &stitcher);
  Vector<double> params(10), scales(10);
  // -1 marks slots no adapter writes; slot 0 must keep it.
  for (int k = 0; k < 10; ++k) params[k] = scales[k] = -1;
  for (const ParamAdapter* a : {static_cast<const ParamAdapter*>(&intrinsics), static_cast<const ParamAdapter*>(&model),
                                static_cast<const ParamAdapter*>(&rotation)}) {
    a->model_to_params(params);
    a->model_to_scales(scales);
  }
  // Slot 1 takes the first image's focal length of 1500, not 1700. Slots 3..6 hold the model, with
  // pan increment 0.3 and roll -0.02. Slots 7..9 hold a zero rotation.
  const double p[] = {-1, 1500, 0, 0.3, 1, 0, -0.02, 0, 0, 0};
  const double s[] = {-1, 1.0, 0.001, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01};
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(params[k], p[k]) << k;
    EXPECT_EQ(scales[k], s[k]) << k;
  }
  params[1] = 2000;
  params[2] = 0.01;
  // One global value is spread over both images, overwriting their separate focal lengths.
  intrinsics.params_to_model(params);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(stitcher.m_image_layout.image(i)->m_camera_model.fl_in_pixels, 2000);
    EXPECT_EQ(stitcher.m_image_layout.image(i)->m_camera_model.k1, 0.01);
  }
  const VelmoraModel before = stitcher.m_velmora_model;
  // Slots 3..6 still hold what the model wrote, so reading them back must change nothing.
  model.params_to_model(params);
  EXPECT_EQ(stitcher.m_velmora_model.pan_increment, before.pan_increment);
  EXPECT_EQ(stitcher.m_velmora_model.tilt_increment, before.tilt_increment);
  EXPECT_EQ(stitcher.m_velmora_model.equator_row, before.equator_row);
  EXPECT_EQ(stitcher.m_velmora_model.camera_roll, before.camera_roll);
}

}  // namespace
