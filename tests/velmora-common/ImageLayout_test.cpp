// The picture grid: cells from the shooting order, editing the list, size
// estimates and moving pictures with permute_vector.
#include "velmora-common/ImageLayout.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/common/support/LogCapture.h"

namespace {

using ImagePtr = ImageLayout::ImagePtr;

// The pictures are named p0.jpg, p1.jpg and so on, so names() spells out the list order.
std::vector<ImagePtr> pictures(int n) {
  std::vector<ImagePtr> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<VelmoraStitcherImage>("p" + std::to_string(i) + ".jpg"));
  return out;
}

// One picture per letter, named by that letter, so names() gives the letters back in list order.
std::vector<ImagePtr> named(std::string const& letters) {
  std::vector<ImagePtr> out;
  for (char c : letters) out.push_back(std::make_shared<VelmoraStitcherImage>(std::string(1, c)));
  return out;
}

std::string names(std::vector<ImagePtr> const& list) {
  std::string out;
  for (ImagePtr const& p : list) out += p->m_filename.string();
  return out;
}

// The fields are set first because update_layout reads them to assign each picture's m_gridloc and
// the grid size m_size.
ImageLayout layout_of(int n, int major, bool row_first, bool rightward, bool downward) {
  ImageLayout layout;
  layout.m_images = pictures(n);
  layout.m_major_size = major;
  layout.m_row_first = row_first;
  layout.m_rightward = rightward;
  layout.m_downward = downward;
  layout.update_layout();
  return layout;
}

// The grid as list indices row by row, "." for an empty cell.
std::string grid_text(ImageLayout const& layout) {
  std::string out;
  for (int y = 0; y < layout.m_size.y(); ++y) {
    for (int x = 0; x < layout.m_size.x(); ++x) {
      ImagePtr im = layout.grid_image(x, y);
      std::string cell = ".";
      // Finds the list index by comparing pointers; a cell whose picture is not in the list stays
      // '.'.
      for (int i = 0; im && i < layout.num_images(); ++i)
        if (layout.image(i) == im) cell = std::to_string(i);
      out += (x ? " " : "") + cell;
    }
    out += "\n";
  }
  return out;
}

// Seven pictures with major size 3 always make a 3 x 3 grid with two empty cells. Column-first
// fills columns of three and row-first fills rows of three. Leftward and upward move the starting
// corner, so picture 0 sits in the corner where shooting began and picture 6 stands alone in the
// last line.
TEST(ImageLayout, SevenPicturesInEveryShootingOrder) {
  struct Case {
    bool row_first, rightward, downward;
    const char* grid;
  };
  const Case cases[] = {
      {false, true, true, "0 3 6\n1 4 .\n2 5 .\n"},
      {false, false, true, "6 3 0\n. 4 1\n. 5 2\n"},
      {false, true, false, "2 5 .\n1 4 .\n0 3 6\n"},
      {false, false, false, ". 5 2\n. 4 1\n6 3 0\n"},
      {true, true, true, "0 1 2\n3 4 5\n6 . .\n"},
      {true, false, true, "2 1 0\n5 4 3\n. . 6\n"},
      {true, true, false, "6 . .\n3 4 5\n0 1 2\n"},
      {true, false, false, ". . 6\n5 4 3\n2 1 0\n"},
  };
  for (Case const& c : cases) {
    const ImageLayout layout = layout_of(7, 3, c.row_first, c.rightward, c.downward);
    SCOPED_TRACE(std::string(c.row_first ? "row-first" : "column-first") + (c.rightward ? " rightward" : " leftward") +
                 (c.downward ? " downward" : " upward"));
    EXPECT_EQ(layout.m_size, vw::Vector2i(3, 3));
    EXPECT_EQ(grid_text(layout), c.grid);
    for (int i = 0; i < 7; ++i) {
      ImagePtr const im = layout.image(i);
      EXPECT_TRUE(im->m_gridloc_valid);
      // grid_index must invert each picture's cell.
      EXPECT_EQ(layout.grid_index(im->m_gridloc.x(), im->m_gridloc.y()), i);
    }
  }
}

TEST(ImageLayout, EmptyCellsOfAPartialColumnLieBeyondTheList) {
  // Column-first upward: column 2 starts with list index 6 at the bottom (y = 2), so y = 1 is
  // index 7 and y = 0 is index 8, both past the end of the list.
  const ImageLayout upward = layout_of(7, 3, false, true, false);
  EXPECT_EQ(upward.grid_index(2, 0), 8);
  EXPECT_EQ(upward.grid_image(2, 0), nullptr);
  EXPECT_EQ(upward.grid_image(2, 2), upward.image(6));
  EXPECT_EQ(upward.image(7), nullptr);
  // Cells outside the 3 x 3 grid give -1 and no picture.
  for (vw::Vector2i cell : {vw::Vector2i(-1, 0), vw::Vector2i(3, 0), vw::Vector2i(0, 3), vw::Vector2i(0, -1)}) {
    EXPECT_EQ(upward.grid_index(cell.x(), cell.y()), -1) << cell.transpose();
    EXPECT_EQ(upward.grid_image(cell.x(), cell.y()), nullptr);
  }
}

TEST(ImageLayout, EmptyAndSinglePictureGrids) {
  ImageLayout empty;
  // With no pictures there are zero columns, and the default major size of 5 is the height.
  empty.update_layout();
  EXPECT_EQ(empty.m_size, vw::Vector2i(0, 5));
  EXPECT_EQ(empty.grid_index(0, 0), -1);
  empty.m_major_size = 2;
  empty.compress_major_axis();
  // Compressing an empty layout sets the major size back to 5.
  EXPECT_EQ(empty.m_major_size, 5);

  const ImageLayout one = layout_of(1, 5, false, true, false);
  EXPECT_EQ(one.m_size, vw::Vector2i(1, 5));
  // A single picture filled upward lands in the bottom cell, y = 4 of 5.
  EXPECT_EQ(one.image(0)->m_gridloc, vw::Vector2i(0, 4));
  EXPECT_EQ(one.grid_image(0, 4), one.image(0));
  EXPECT_EQ(one.grid_image(0, 0), nullptr);
}

TEST(ImageLayout, RemovingAColumnAndCompressingClosesTheGap) {
  // Row-first with 3 columns: 0 1 2 / 3 4 5.
  ImageLayout layout = layout_of(6, 3, true, true, true);
  const ImagePtr b = layout.image(1), e = layout.image(4);
  layout.delete_image(b);
  layout.delete_image(e);
  // Removing p1 and p4 empties the middle column, and compressing shrinks the major size from 3 to
  // 2; the test calls update_layout again to recompute the cells.
  layout.compress_major_axis();
  EXPECT_EQ(layout.m_major_size, 2);
  layout.update_layout();
  // p0 p2 over p3 p5 on a 2 x 2 grid.
  EXPECT_EQ(layout.m_size, vw::Vector2i(2, 2));
  EXPECT_EQ(names(layout.m_images), "p0.jpgp2.jpgp3.jpgp5.jpg");
  EXPECT_EQ(layout.grid_image(1, 0)->m_filename, "p2.jpg");

  // Every entry of a picture goes, whatever its position.
  layout.m_images.push_back(layout.image(0));
  layout.delete_image(layout.image(0));
  EXPECT_EQ(names(layout.m_images), "p2.jpgp3.jpgp5.jpg");
}

TEST(ImageLayout, InsertingPictures) {
  ImageLayout layout;
  layout.m_images = named("abcd");
  const ImagePtr p = std::make_shared<VelmoraStitcherImage>("p");
  // insert_image puts the picture before the given index; index 5 on a five-item list appends.
  layout.insert_image(0, p);
  EXPECT_EQ(names(layout.m_images), "pabcd");
  layout.insert_image(5, std::make_shared<VelmoraStitcherImage>("q"));
  EXPECT_EQ(names(layout.m_images), "pabcdq");
  layout.insert_image(2, std::make_shared<VelmoraStitcherImage>("r"));
  EXPECT_EQ(names(layout.m_images), "parbcdq");

  // The empty cells of a partial last column lie past the end of the list.
  layout.m_major_size = 5;
  layout.update_layout();
  // Seven pictures with major size 5: column 1 holds indices 5 and 6, so cell (1, 4) is index 9,
  // past the end, and inserting there appends.
  ASSERT_EQ(layout.grid_index(1, 4), 9);
  layout.insert_image(layout.grid_index(1, 4), std::make_shared<VelmoraStitcherImage>("s"));
  EXPECT_EQ(names(layout.m_images), "parbcdqs");
}

TEST(ImageLayout, CopiesSharePictures) {
  const ImageLayout layout = layout_of(4, 2, false, true, true);
  // The copy holds the same shared pointers, so both layouts refer to the same picture objects.
  ImageLayout copy = layout;
  EXPECT_EQ(copy.image(3), layout.image(3));
  copy.m_downward = false;
  copy.update_layout();  // the cells now belong to the copy's order
  // The copy's update_layout moved the shared picture 0 from (0, 0) to (0, 1), so the original's
  // cells no longer match its own order.
  EXPECT_EQ(layout.image(0)->m_gridloc, vw::Vector2i(0, 1));
  EXPECT_EQ(copy.grid_image(0, 1), layout.image(0));
}

// A zero leaves that EXIF field unset.
void set_exif_size(ImagePtr const& im, int width, int height) {
  if (width) im->m_metadata.m_exif_width.set_value(width);
  if (height) im->m_metadata.m_exif_height.set_value(height);
}

TEST(ImageLayout, SizeEstimatesStandInForMissingExifSizes) {
  LogCapture log;
  ImageLayout layout;
  layout.m_images = pictures(2);
  // Without EXIF sizes, each picture counts as 10,000,000 pixels and as 3648 x 2736, with a
  // warning per picture for each estimate.
  EXPECT_EQ(layout.num_total_input_pixels(), 20000000);
  EXPECT_EQ(layout.mean_input_image_size(), vw::Vector2i(3648, 2736));
  const std::string text = log.text();
  EXPECT_NE(text.find("warning: can't find size in EXIF, saying 10 megapixels, for p0.jpg\n"), std::string::npos);
  EXPECT_NE(text.find("warning: can't find size in EXIF, saying 10 megapixels, for p1.jpg\n"), std::string::npos);
  EXPECT_NE(text.find("warning: can't find size in EXIF, saying 3648x2736, for p1.jpg\n"), std::string::npos);

  // A width without a height: its own width, the stand-in height, and the
  // stand-in pixel count.
  set_exif_size(layout.image(0), 4000, 0);
  set_exif_size(layout.image(1), 3000, 2000);
  EXPECT_EQ(layout.mean_input_image_size(), vw::Vector2i(3500, (2736 + 2000) / 2));
  EXPECT_EQ(layout.num_total_input_pixels(), 10000000 + 6000000);

  // Counts above 2^31 stay exact.
  layout.m_images = pictures(300);
  for (ImagePtr const& im : layout.m_images) set_exif_size(im, 7360, 4912);
  // 300 * 7360 * 4912 = 10,845,696,000, about five times 2^31.
  EXPECT_EQ(layout.num_total_input_pixels(), 300LL * 7360 * 4912);
}

// permute_vector takes out the src entries and places them, in order, before the element that was
// at dst; a dst equal to the size appends. For {1, 4} to 3, removing b and e leaves a c d f, and
// they go before d, giving a c b e d f. A dst inside src leaves the list unchanged, as does moving
// every entry.
TEST(PermuteVector, MovesTheListedPicturesBeforeTheDestination) {
  struct Case {
    std::vector<int> src;
    int dst;
    const char* result;
  };
  const Case cases[] = {
      {{1, 4}, 3, "acbedf"}, {{5}, 0, "fabcde"},    {{0}, 6, "bcdefa"}, {{0, 1, 2, 3, 4, 5}, 2, "abcdef"},
      {{2, 3}, 3, "abcdef"}, {{0, 5}, 3, "bcafde"}, {{3}, 3, "abcdef"},
  };
  for (Case const& c : cases) {
    std::vector<ImagePtr> list = named("abcdef");
    permute_vector(list, c.src, c.dst);
    EXPECT_EQ(names(list), c.result) << print_vector(c.src, "src") << "dst " << c.dst;
  }
}

TEST(PermuteVector, LogsItsArguments) {
  LogCapture log;
  std::vector<ImagePtr> list = named("abcdef");
  permute_vector(list, {1, 4}, 3);
  // The line logs the src size, dst, then each src value followed by a space.
  EXPECT_NE(log.text().find("permute_vector src.size=2 dst=3, src: 1 4 \n"), std::string::npos) << log.text();
  // print_vector writes the label, a colon, the values separated by spaces and a newline; an empty
  // vector gives only the label.
  EXPECT_EQ(print_vector({}, "none"), "none: \n");
}

TEST(ImageLayoutDeathTest, BrokenArgumentsAreInternalErrors) {
  std::vector<ImagePtr> list = named("abc");
  // A descending src, a dst past the size and an empty src each fail an assertion.
  EXPECT_DEATH(permute_vector(list, {2, 1}, 0), "failed assertion");
  EXPECT_DEATH(permute_vector(list, {0}, 4), "failed assertion");
  EXPECT_DEATH(permute_vector(list, {}, 0), "failed assertion");
  // A negative index fails an assertion.
  EXPECT_DEATH(ImageLayout().image(-1), "index >= 0");

  // A picture whose cell is not the one the order gives it.
  ImageLayout layout = layout_of(4, 2, false, true, true);
  // Changing the order without calling update_layout leaves m_gridloc stale, and grid_image
  // detects this.
  layout.m_downward = false;
  EXPECT_DEATH(layout.grid_image(0, 0), "m_gridloc");
}

}  // namespace
