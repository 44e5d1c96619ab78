#include "uploader/CommandLine.h"

#include <cctype>

bool is_option(std::string const& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  return arg[1] == '-' || std::isalpha(static_cast<unsigned char>(arg[1]));
}

// The usage texts arrive with the stitcher's command line.
void stitch_usage() {}

void upload_usage() {}
