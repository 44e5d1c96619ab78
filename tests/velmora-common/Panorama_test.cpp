#include "velmora-common/Panorama.h"

#include <gtest/gtest.h>

#include <memory>

#include "velmora-common/VelmoraStitcher.h"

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

// The stitched project's share, as the window and the command-line uploader
// send it: pyramid, the notes of the moment, capture time, fields of view.
TEST(Panorama, FromAStitchedProject) {
  VelmoraStitcher stitcher;
  stitcher.m_quadtree_info = QuadTreeInfo(vw::BBox2i(0, 1000, 8000, 1000), vw::Vector2i(8000, 4000), 256,
                                          "/nowhere/tiles", "jpg");
  stitcher.m_capture_time = "2026:05:01 10:20:30";
  stitcher.add_note(100, "pass 1 done\n");
  stitcher.finish_notes();

  Panorama record;
  record.m_name = "";
  record.set_from_stitcher(stitcher);
  EXPECT_EQ(record.m_qti.m_bounding_box, stitcher.m_quadtree_info.m_bounding_box);
  EXPECT_EQ(record.m_qti.m_nlevels, stitcher.m_quadtree_info.m_nlevels);
  EXPECT_EQ(record.m_qti.m_folder, "/nowhere/tiles");
  EXPECT_EQ(record.m_stitcher_notes, "pass 1 done\n");
  EXPECT_EQ(record.m_taken, "2026:05:01 10:20:30");
  EXPECT_EQ(record.m_name, "");  // the form's fields are the caller's
  ASSERT_TRUE(record.m_fov_known);
  EXPECT_DOUBLE_EQ(record.m_field_of_view_w, 360);
  EXPECT_DOUBLE_EQ(record.m_field_of_view_h, 45);
  EXPECT_DOUBLE_EQ(record.m_field_of_view_b, 0);  // the lower edge on the horizon

  // Later notes are not the record's.
  stitcher.add_note(300, "pass 2 done\n");
  stitcher.finish_notes();
  EXPECT_EQ(record.m_stitcher_notes, "pass 1 done\n");
}

}  // namespace
