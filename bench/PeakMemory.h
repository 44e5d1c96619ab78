// Peak resident memory of this process, for the benchmark programs.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

// VmHWM in KiB, or -1 when /proc cannot be read.
inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}
