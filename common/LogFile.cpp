// Log files: see LogFile.h.
#include "common/LogFile.h"

#include <vw/Core/Log.h>

#include <ctime>
#include <fstream>
#include <locale>
#include <memory>
#include <mutex>

#include "libupload/Utils.h"

namespace {

struct LogFileState {
  std::mutex mutex;
  std::string path;
  std::unique_ptr<std::ofstream> stream;
};

LogFileState& state() {
  static LogFileState s;
  return s;
}

}  // namespace

std::string current_log() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().path;
}

std::string generate_log_filename() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return velmora::string_printf("log%04d%02d%02d-%02d%02d%02d.txt", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
}

bool redirect_log(const std::string& path) {
  LogFileState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  vw::vw_out(0, "console") << "Redirecting log to: " << path << "\n";

  auto stream = std::make_unique<std::ofstream>();
  stream->imbue(std::locale::classic());
  stream->open(path, std::ios::out | std::ios::app);
  if (!stream->is_open()) {
    vw::vw_out(10, "console") << "Open of " << path << " failed.  Not redirecting log.\n";
    return false;
  }
  // Each line reaches the file as it is written, so a crash loses no line.
  stream->setf(std::ios::unitbuf);

  vw::set_output_stream(*stream);
  vw::set_debug_level(log_debug_level);
  s.path = path;
  vw::vw_out(0, "console") << "Redirect successful\n";
  // The log no longer writes into the previous stream: closing it is safe.
  s.stream = std::move(stream);
  return true;
}
