#include "velmora-common/Panorama.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(Panorama, NewRecordDefaults) {
  auto const record = std::make_shared<Panorama>();
  EXPECT_EQ(record->m_name, "New Velmora");
  EXPECT_TRUE(record->m_description.empty());
  EXPECT_TRUE(record->m_stitcher_notes.empty());
  EXPECT_TRUE(record->m_tags.empty());
  EXPECT_TRUE(record->m_taken.empty());
  EXPECT_FALSE(record->m_is_private);
  EXPECT_FALSE(record->m_fov_known);
  EXPECT_FALSE(record->has_image_size());  // the job takes the size from the image
  EXPECT_EQ(record->m_qti.m_nlevels, -1);
  EXPECT_EQ(record->m_qti.m_tile_size, 0);
}

TEST(Panorama, ImageSizeAndCopies) {
  Panorama record;
  record.set_image_size(6000, 3000);
  ASSERT_TRUE(record.has_image_size());
  EXPECT_EQ(record.m_qti.m_bounding_box.width(), 6000);
  EXPECT_EQ(record.m_qti.m_bounding_box.height(), 3000);
  Panorama copy = record;
  copy.m_name = "Harbour";
  EXPECT_EQ(copy.m_qti.m_bounding_box, record.m_qti.m_bounding_box);
  EXPECT_EQ(record.m_name, "New Velmora");
}

TEST(Panorama, FieldOfViewFromThePyramid) {
  Panorama record;
  record.set_field_of_view_from_pyramid();  // nothing to compute from
  EXPECT_FALSE(record.m_fov_known);

  // A quarter of the width, from 45 to 135 degrees down from the zenith.
  record.m_qti.m_projection_size = vw::Vector2i(8000, 4000);
  record.m_qti.m_bounding_box = vw::BBox2i(1000, 1000, 2000, 2000);
  record.set_field_of_view_from_pyramid();
  EXPECT_TRUE(record.m_fov_known);
  EXPECT_DOUBLE_EQ(record.m_field_of_view_w, 90);
  EXPECT_DOUBLE_EQ(record.m_field_of_view_h, 90);
  EXPECT_DOUBLE_EQ(record.m_field_of_view_b, -45);

  record.m_qti.m_bounding_box = vw::BBox2i(0, 0, 8000, 4000);
  record.set_field_of_view_from_pyramid();
  EXPECT_DOUBLE_EQ(record.m_field_of_view_w, 360);
  EXPECT_DOUBLE_EQ(record.m_field_of_view_h, 180);
  EXPECT_DOUBLE_EQ(record.m_field_of_view_b, -90);
}

}  // namespace
