// The repository stands on its own: a clone has nothing beside it, so no
// tracked file but the documentation may reach for a folder next to the
// checkout (the sample, the test shoots and the benchmarks use the renderer
// and the world photo under tests/support).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The files git tracks, or every file below the source folder but hidden
// and build folders when it is no git checkout.
std::vector<fs::path> source_files(fs::path const& root) {
  std::vector<fs::path> files;
  if (fs::exists(root / ".git")) {
    const std::string command = "git -C '" + root.string() + "' ls-files -z";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      std::string name;
      for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c != '\0') {
          name += char(c);
        } else {
          files.push_back(root / name);
          name.clear();
        }
      }
      if (pclose(pipe) == 0 && !files.empty()) return files;
      files.clear();
    }
  }
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const bool build_tree = fs::exists(it->path() / "CMakeCache.txt");
    if (it->is_directory() && (it->path().filename().string().front() == '.' || build_tree)) {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      files.push_back(it->path());
    }
  }
  return files;
}

TEST(RepositoryStandsAlone, NoFileReadsAFolderBesideTheCheckout) {
  // Spelt in pieces so that this file does not find itself.
  const std::vector<std::string> patterns = {std::string("../") + "shared", std::string("VELMORA_") + "SHARED_DIR"};
  const std::vector<fs::path> files = source_files(VELMORA_SOURCE_DIR);
  ASSERT_GT(files.size(), 100u);
  std::vector<std::string> found;
  for (fs::path const& file : files) {
    if (file.extension() == ".md" || !fs::is_regular_file(file)) continue;
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::string const& pattern : patterns)
      if (text.find(pattern) != std::string::npos) found.push_back(file.string() + ": " + pattern);
  }
  std::string list;
  for (std::string const& f : found) list += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "files that reach outside the checkout:" << list;
}

}  // namespace
