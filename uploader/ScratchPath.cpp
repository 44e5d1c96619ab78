// The per-process scratch folder.
#include "uploader/ScratchPath.h"

#include "common/AbortHandler.h"

#include <vw/Core/Log.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace {

// Guards scratch_path in every function here; an empty path means no folder is set yet.
std::mutex scratch_mutex;
std::string scratch_path;

void log_scratch(const std::string& line) {
  vw::vw_out(vw::DebugMessage, "console") << line << "\n";
}

std::string temporary_folder() {
  // An unset, empty or relative TMPDIR gives "/tmp".
  const char* tmp = std::getenv("TMPDIR");
  return tmp && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp");
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

std::string compute_scratch_path(uid_t user_id, pid_t process_id) {
  // User 1000, process 42 and no TMPDIR give "/tmp/velmora-scratch-1000-42".
  return temporary_folder() + "/velmora-scratch-" + std::to_string(user_id) + "-" +
         std::to_string(process_id);
}

std::string compute_scratch_path() { return compute_scratch_path(getuid(), getpid()); }

void set_scratch_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(scratch_mutex);
  scratch_path = path;
  // mkdir itself tells whether something was there: no window between a
  // test and the creation.
  if (::mkdir(path.c_str(), 0700) == 0) return;
  // errno is copied at once, before logging can change it.
  const int error = errno;
  if (error == EEXIST) {
    log_scratch("Scratch path " + path + " already exists");
    // Flushed before std::exit so the message reaches the log.
    vw::flush_log();
    std::exit(1);
  }
  fail("Can't make the scratch folder", path, error);
}

std::string get_scratch_path() {
  std::lock_guard<std::mutex> lock(scratch_mutex);
  if (!scratch_path.empty()) return scratch_path;
  // mkdtemp replaces the six trailing X characters and creates the folder with mode 0700 in one
  // step.
  const std::string pattern = compute_scratch_path() + "-XXXXXX";
  // mkdtemp writes into its argument, so it gets a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) fail("Can't make the scratch folder", pattern, errno);
  scratch_path = buffer.data();
  return scratch_path;
}

void clear_scratch_area(const std::string& path) {
  std::lock_guard<std::mutex> lock(scratch_mutex);
  const std::string scratch_path_to_delete = path;
  log_scratch("clear_scratch_area\n" + scratch_path_to_delete + "\n" + scratch_path);
  // Only the current folder may be emptied, and never while none is set.
  VELMORA_ASSERT(scratch_path_to_delete == scratch_path);
  VELMORA_ASSERT(scratch_path_to_delete != "");
  log_scratch("Would like to remove_all " + scratch_path_to_delete);
  // Empty the folder rather than remove and make it again: under a shared
  // temporary folder another user could take the name in between.
  for (const auto& entry : std::filesystem::directory_iterator(scratch_path_to_delete))
    std::filesystem::remove_all(entry.path());
}

void clear_scratch_area() {
  std::string current;
  {
    std::lock_guard<std::mutex> lock(scratch_mutex);
    current = scratch_path;
  }
  if (!current.empty()) clear_scratch_area(current);
}

namespace internal {

void forget_scratch_path() {
  std::lock_guard<std::mutex> lock(scratch_mutex);
  // The next get_scratch_path then makes a fresh folder.
  scratch_path.clear();
}

}  // namespace internal
