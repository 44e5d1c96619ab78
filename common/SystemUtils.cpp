// Machine and process queries from /proc, /sys, sysconf and statvfs.
#include "common/SystemUtils.h"

#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace {

bool read_file(const std::string& path, std::string& text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

// The value in kB of a "Name:   1234 kB" line of /proc/self/status; -1 if absent.
long status_kilobytes(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream value(line.substr(key.size()));
    long kilobytes = -1;
    value >> kilobytes;
    return kilobytes;
  }
  return -1;
}

// A whole number from the first word of a file (a /sys or cgroup value).
bool read_number(const std::string& path, std::uint64_t& value) {
  std::ifstream in(path);
  unsigned long long number;
  if (!(in >> number)) return false;  // also "max": no limit
  value = number;
  return true;
}

}  // namespace

int ram_usage_kilobytes() {
  // statm's second field is the resident size in pages.
  std::ifstream in("/proc/self/statm");
  unsigned long long size_pages = 0, resident_pages = 0;
  if (in >> size_pages >> resident_pages)
    return int(resident_pages * std::uint64_t(sysconf(_SC_PAGESIZE)) / 1024);
  const long kilobytes = status_kilobytes("VmRSS");
  if (kilobytes >= 0) return int(kilobytes);
  // Memory figures only feed statistics lines: say so once and go on.
  static bool told = false;
  if (!told) std::fprintf(stderr, "task_info returns error %d\n", errno);
  told = true;
  return 0;
}

int peak_ram_usage_kilobytes() {
  const long kilobytes = status_kilobytes("VmHWM");
  return kilobytes < 0 ? 0 : int(kilobytes);
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace internal {

std::uint64_t free_megabytes(std::uint64_t blocks, std::uint64_t block_size) {
  // 128-bit product: no block size or disk size can overflow it.
  const unsigned __int128 bytes = (unsigned __int128)blocks * block_size;
  return std::uint64_t(bytes / 1048576u);
}

std::uint64_t cgroup_memory_limit(const std::string& cgroup_root,
                                  const std::string& proc_self_cgroup) {
  std::uint64_t smallest = 0;
  auto consider = [&smallest](const std::string& file) {
    std::uint64_t limit;
    if (read_number(file, limit) && limit > 0 && (smallest == 0 || limit < smallest))
      smallest = limit;
  };
  std::istringstream lines(proc_self_cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // "id:controllers:path"; id 0 with no controllers is the unified (v2) tree.
    const std::string::size_type first = line.find(':');
    const std::string::size_type second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    std::string folder, file;
    if (controllers.empty()) {
      folder = cgroup_root;
      file = "memory.max";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      folder = cgroup_root + "/memory";
      file = "memory.limit_in_bytes";
    } else {
      continue;
    }
    // A limit on any ancestor group holds for this process too.
    for (;;) {
      consider(folder + path + (path.empty() || path.back() != '/' ? "/" : "") + file);
      const std::string::size_type cut = path.find_last_of('/');
      if (path.empty() || cut == std::string::npos) break;
      path.erase(cut);
    }
  }
  return smallest;
}

}  // namespace internal

std::uint64_t total_ram_kilobytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  std::uint64_t bytes = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
  std::string cgroup;
  if (read_file("/proc/self/cgroup", cgroup)) {
    const std::uint64_t limit = internal::cgroup_memory_limit("/sys/fs/cgroup", cgroup);
    if (limit > 0 && (bytes == 0 || limit < bytes)) bytes = limit;
  }
  return bytes / 1024;
}

int num_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const bool have_affinity = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  // Hardware threads of one core share its (package, core) pair.
  std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (have_affinity && !CPU_ISSET(cpu, &allowed)) continue;
    const std::string topology =
        "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::uint64_t package, core;
    if (read_number(topology + "physical_package_id", package) &&
        read_number(topology + "core_id", core))
      cores.insert({package, core});
  }
  if (!cores.empty()) return int(cores.size());
  const unsigned threads = std::thread::hardware_concurrency();
  return threads > 0 ? int(threads) : 1;
}

bool disk_free_space(const std::string& path, unsigned long& megabytes) {
  struct statvfs info;
  if (statvfs(path.c_str(), &info) != 0) return false;
  const std::uint64_t block_size = info.f_frsize ? info.f_frsize : info.f_bsize;
  megabytes = (unsigned long)internal::free_megabytes(info.f_bavail, block_size);
  return true;
}
