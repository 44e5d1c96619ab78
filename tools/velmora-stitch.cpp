// velmora-stitch: runs the stitching engine from the command line, without
// windows. It takes the pictures and the grid with the program's own option
// names and runs every stage of the pipeline that the engine offers, in
// order, logging to the terminal.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>

#include "common/Global.h"
#include "velmora-common/ImageCompare.h"
#include "velmora-common/ImageLayout.h"
#include "velmora-common/StitcherImage.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

const char* const usage_text =
    "Usage: velmora-stitch [options] [--images] picture...\n"
    "  --images F...          pictures, up to the next option (plain arguments also count)\n"
    "  --image-list F         a text file with one picture per line\n"
    "  --nrows N, --ncols N   grid major size: rows when shooting column-first, columns row-first\n"
    "  --colfirst|--rowfirst  shooting order (default column-first)\n"
    "  --downward|--upward    (default downward)\n"
    "  --rightward|--leftward (default rightward)\n"
    "  --save-as F            project file to write (.velmora), before and after the alignment\n"
    "  --save-matches F       also write the project as it is after matching, before any fit\n"
    "  --master F             a project stitched earlier from the same grid: its cameras and\n"
    "                         panorama area are reused (several: the first one gives them)\n"
    "  --output-ive           debug scene files of every alignment stage in the data folder\n"
    "  --max-num-threads N    worker threads\n"
    "  --pass2-levels N       full-resolution levels blended in pass 2\n"
    "  --no-vignette-correction\n";

bool is_option(const std::string& arg) {
  return arg.size() >= 2 && arg[0] == '-' && (arg[1] == '-' || std::isalpha(static_cast<unsigned char>(arg[1])));
}

[[noreturn]] void fail_usage(const std::string& message) {
  std::fprintf(stderr, "velmora-stitch: %s\n%s", message.c_str(), usage_text);
  std::exit(1);
}

struct Options {
  std::vector<std::string> images;
  int major_size = 5;
  bool row_first = false;
  bool downward = true;
  bool rightward = true;
  std::string save_as;
  std::string save_matches;
  std::vector<std::string> masters;
  bool output_ive = false;
  int max_num_threads = 0;
  int pass2_levels = 2;
  bool vignette_correction = true;
};

int parse_int(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 100000)
    fail_usage("bad value '" + text + "' for " + option);
  return int(value);
}

Options parse_options(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) fail_usage("missing value for " + a);
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(usage_text, stdout);
      std::exit(0);
    } else if (a == "--images") {
      while (i + 1 < args.size() && !is_option(args[i + 1])) o.images.push_back(args[++i]);
    } else if (a == "--image-list") {
      const std::string file = value();
      std::ifstream in(file);
      if (!in) fail_usage("can't open image list '" + file + "'");
      for (std::string line; std::getline(in, line) && !line.empty();) o.images.push_back(line);
    } else if (a == "--nrows" || a == "--ncols") {
      o.major_size = parse_int(a, value());
      if (o.major_size < 1) fail_usage(a + " must be at least 1");
    } else if (a == "--colfirst") {
      o.row_first = false;
    } else if (a == "--rowfirst") {
      o.row_first = true;
    } else if (a == "--downward") {
      o.downward = true;
    } else if (a == "--upward") {
      o.downward = false;
    } else if (a == "--rightward") {
      o.rightward = true;
    } else if (a == "--leftward") {
      o.rightward = false;
    } else if (a == "--save-as") {
      o.save_as = value();
    } else if (a == "--save-matches") {
      o.save_matches = value();
    } else if (a == "--master") {
      o.masters.push_back(value());
    } else if (a == "--output-ive") {
      o.output_ive = true;
    } else if (a == "--max-num-threads") {
      o.max_num_threads = parse_int(a, value());
    } else if (a == "--pass2-levels") {
      o.pass2_levels = parse_int(a, value());
    } else if (a == "--no-vignette-correction") {
      o.vignette_correction = false;
    } else if (is_option(a)) {
      fail_usage("don't understand arg '" + a + "'");
    } else {
      o.images.push_back(a);
    }
  }
  if (o.images.empty()) fail_usage("no pictures given");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  try {
    // Picture intake: shooting order from the file names, then the grid.
    QStringList paths;
    for (const auto& p : options.images) paths << QString::fromStdString(p);
    sort_image_paths(paths);

    VelmoraStitcher stitcher;
    ImageLayout& layout = stitcher.m_image_layout;
    layout.m_major_size = options.major_size;
    layout.m_row_first = options.row_first;
    layout.m_downward = options.downward;
    layout.m_rightward = options.rightward;
    for (const QString& path : paths) {
      auto picture = std::make_shared<VelmoraStitcherImage>(path.toStdString());
      picture->open_image();
      picture->load_thumbnail();
      layout.insert_image(layout.num_images(), picture);
    }
    layout.update_layout();
    vw::vw_out(vw::InfoMessage, "console")
        << "Grid: " << layout.m_size.x() << " columns by " << layout.m_size.y() << " rows, "
        << layout.num_images() << " pictures\n";

    // Keypoints and filtered matches of every pair of neighbouring cells,
    // row by row, each picture's keypoints freed after its last pair.
    stitcher.find_or_compute_grid_matches(vw::ProgressCallback::dummy_instance());
    std::vector<VelmoraStitcher::ImagePair> pairs, trusted;
    stitcher.find_constraining_image_pairs(stitcher.m_wrap_neighbors, pairs);
    stitcher.find_matching_image_pairs(trusted);
    std::size_t total = 0;
    for (const auto& pair : pairs) total += stitcher.m_match_set->find_matches(pair.first, pair.second)->size();
    vw::vw_out(vw::InfoMessage, "console") << "Matches: " << total << " in " << pairs.size()
                                           << " pairs of neighbouring pictures, " << trusted.size()
                                           << " of them trusted\n";

    // Alignment, with the project written before it (the data folder then
    // exists for the debug scenes) and after it.
    global::output_ive = options.output_ive;
    stitcher.m_save_matches_filename = options.save_matches;
    for (const std::string& file : options.masters) {
      auto master = std::make_shared<VelmoraStitcher>();
      master->open_project_file(file);
      stitcher.add_master(master);
    }
    if (!options.save_as.empty()) {
      stitcher.m_velmora_filename = options.save_as;
      stitcher.save_project_file();
    }
    try {
      stitcher.align(vw::ProgressCallback::dummy_instance());
    } catch (const std::logic_error& e) {
      // TEMPORARY (see VelmoraStitcher::align): a build without every stage.
      vw::vw_out(vw::InfoMessage, "console") << e.what() << ": stopping after matching\n";
      return 0;
    }
    if (!options.save_as.empty()) stitcher.save_project_file();
    vw::vw_out(vw::InfoMessage, "console")
        << "Projection and blending are not run by this tool yet: stopping after the alignment\n";
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-stitch: %s\n", e.what());
    return 1;
  }
  return 0;
}
