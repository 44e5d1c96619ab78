// End to end: a generated shoot taken upward and leftward goes through the
// picture intake (file-name order, grid cells, thumbnails, EXIF summary) and
// every picture lands in the cell the head shot it in.
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "tests/common/support/TempDir.h"
#include "tests/velmora-common/support/GeneratedShoot.h"
#include "velmora-common/ImageCompare.h"
#include "velmora-common/ImageLayout.h"

namespace {

TEST(PictureIntake, GeneratedShootLandsInItsGridCells) {
  velmora_test::TempDir folder;
  const std::string shoot = folder / "shoot";
  const std::string command = velmora_test::shoot_command(
      shoot, "--rows 2 --cols 3 --size 400x300 --source-hfov 100 --seed 5 --upward --leftward --threads 2");
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // The true cell of every file, from the shoot's record.
  const std::string cells = folder / "cells.txt";
  const std::string dump = "/usr/bin/python3 -c \"import json, sys; t = json.load(open(sys.argv[1])); "
                           "[print(p['file'], p['grid']['col'], p['grid']['row']) for p in t['pictures']]\" '" +
                           shoot + "/truth.json' > '" + cells + "'";
  ASSERT_EQ(std::system(dump.c_str()), 0) << dump;
  std::map<std::string, std::pair<int, int>> truth;
  std::ifstream cell_lines(cells);
  std::string name;
  int col = 0, row = 0;
  while (cell_lines >> name >> col >> row) truth[name] = {col, row};
  ASSERT_EQ(truth.size(), 6u);

  // The files as a directory listing gives them, then in shooting order.
  QStringList paths;
  for (auto const& entry : std::filesystem::directory_iterator(shoot))
    if (entry.path().extension() == ".jpg") paths << QString::fromStdString(entry.path().string());
  std::reverse(paths.begin(), paths.end());
  sort_image_paths(paths);

  ImageLayout layout;
  layout.m_major_size = 2;  // rows, shot column by column
  layout.m_downward = false;
  layout.m_rightward = false;
  ImageMetadataCondensed summary;
  for (QString const& path : paths) {
    auto picture = std::make_shared<VelmoraStitcherImage>(path.toStdString());
    picture->load_thumbnail();
    picture->set_camera_model_size_if_needed();  // as the alignment does: the file is opened once
    summary.add(picture->m_metadata);
    layout.insert_image(layout.num_images(), picture);
  }
  layout.update_layout();
  ASSERT_EQ(layout.m_size, vw::Vector2i(3, 2));
  for (auto const& [file, cell] : truth) {
    ImageLayout::ImagePtr picture = layout.grid_image(cell.first, cell.second);
    ASSERT_TRUE(picture) << file;
    EXPECT_EQ(picture->m_filename.filename().string(), file);
    EXPECT_EQ(picture->thumbnail().cols(), 160);  // the shoot's EXIF thumbnail
    EXPECT_EQ(picture->thumbnail().rows(), 120);
  }
  EXPECT_EQ(layout.mean_input_image_size(), vw::Vector2i(400, 300));
  const std::string text = summary.human_readable();
  EXPECT_NE(text.find("  Digital zoom: off\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  White balance: Fixed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Image size: 400x300 (120000)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("unknown"), std::string::npos) << text;
}

}  // namespace
