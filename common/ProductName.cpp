// Product identity and run statistics: see ProductName.h.
#include "common/ProductName.h"

#include <vw/Core/Log.h>

#include <atomic>
#include <mutex>

#include "common/Global.h"
#include "common/SystemUtils.h"
#include "libupload/Utils.h"

// Holds the process-wide version numbers and product flag, and builds every identity text from
// them at the time of the call, so a replacement by start-up shows in all later texts. The
// stitcher's short name comes from an optional installed reader, guarded by a mutex. The
// statistics lines combine memory figures with the thread limit, and log_stats keeps an atomic
// peak of the resident size across all calls.
int version_major = 1;
int version_minor = 3;
int version_build = 26;
std::string version_build_date = "Tue Aug  2 15:18:56 2011";
std::string version_git = "master:d634636+";

bool is_uploader = false;

namespace ProductName {

const char* const default_sname = "Stitch";
const char* const default_uname = "Upload";

namespace {

struct SnameReader {
  std::mutex mutex;
  std::function<std::string()> read;
};

SnameReader& sname_reader() {
  static SnameReader reader;
  return reader;
}

}  // namespace

std::string version() {
  return velmora::string_printf("%d.%d.%04d", version_major, version_minor, version_build);
}

std::string sname() {
  // The reader is copied under the lock and called only after the lock is released, so a reader
  // that itself calls set_sname_reader cannot deadlock on the mutex.
  std::function<std::string()> read;
  {
    std::lock_guard<std::mutex> lock(sname_reader().mutex);
    read = sname_reader().read;
  }
  return read ? read() : std::string(default_sname);
}

void set_sname_reader(std::function<std::string()> reader) {
  std::lock_guard<std::mutex> lock(sname_reader().mutex);
  sname_reader().read = std::move(reader);
}

std::string vpvname_for_notes(Product product) {
  return std::string("Velmora ") + (product == uploader ? default_uname : default_sname) +
         " version " + version() + " (" + platform() + ")";
}

std::string vuvname() { return std::string("Velmora ") + default_uname + " version " + version(); }

std::string vuvname_short() { return std::string("Velmora ") + default_uname + " " + version(); }

std::string version_with_build_info(bool html) {
  const std::string nl = html ? "<br>\n" : "\n";
  return "Version " + version() + nl + "Built " + version_build_date + nl + "(source " +
         version_git + ")" + nl;
}

}  // namespace ProductName

std::string user_agent() { return is_uploader ? uploader_user_agent() : stitcher_user_agent(); }

std::string uploader_user_agent() { return "VelmoraUploader/" + ProductName::version(); }

std::string stitcher_user_agent() { return "VelmoraStitcher/" + ProductName::version(); }

std::string platform() { return "Linux"; }

std::string computer_stats() { return computer_stats(total_ram_kilobytes(), num_cpus()); }

std::string computer_stats(std::uint64_t total_kilobytes, int processors) {
  const double megabytes = static_cast<double>(total_kilobytes) / 1024.0;
  // For example, 8388608 KiB, 8 CPUs and max_num_threads 4 give "8192 MB RAM, 8 CPUs but using at
  // most 4"; with 0 (unset) or 8 the suffix is left out.
  if (global::max_num_threads != 0 && global::max_num_threads != processors) {
    return velmora::string_printf("%g MB RAM, %d CPUs but using at most %d", megabytes, processors,
                                  global::max_num_threads);
  }
  return velmora::string_printf("%g MB RAM, %d CPUs", megabytes, processors);
}

namespace internal {

namespace {
std::atomic<int> peak_kilobytes{0};
}  // namespace

int update_peak_kilobytes(int resident_kilobytes) {
  int peak = peak_kilobytes.load();
  // On failure compare_exchange_weak reloads peak with the stored value, and it may also fail
  // spuriously, so the loop retries until the stored peak is at least resident_kilobytes.
  while (resident_kilobytes > peak &&
         !peak_kilobytes.compare_exchange_weak(peak, resident_kilobytes)) {
  }
  // After a successful exchange peak still holds the old, lower value, hence the maximum: stored
  // 500 and a call with 700 returns 700, a later call with 300 returns 700.
  return resident_kilobytes > peak ? resident_kilobytes : peak;
}

std::string stats_line(const std::tm& local, int resident_kilobytes, int peak_kilobytes,
                       const char* label) {
  // Sizes are KiB divided by 1024 and printed with "%g": 204800 KiB prints as "200 MB".
  std::string line = velmora::string_printf(
      "[Time %04d%02d%02d-%02d%02d%02d, RAM usage %g MB, peak %g MB", local.tm_year + 1900,
      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
      resident_kilobytes / 1024.0, peak_kilobytes / 1024.0);
  if (label) {
    line += ", ";
    line += label;
  }
  line += "]\n";
  return line;
}

}  // namespace internal

void log_stats(const char* label) {
  const int resident = ram_usage_kilobytes();
  const int peak = internal::update_peak_kilobytes(resident);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  vw::vw_out(0, "console") << internal::stats_line(local, resident, peak, label);
}
