// Process-wide flags and the unexpected-error record: see Global.h.
#include "common/Global.h"

#include <vw/Core/Log.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace global {

bool batch_mode = false;
int max_num_threads = 0;
std::unique_ptr<std::exception> exception;
bool threw_exception = false;
bool output_ive = false;
bool debug_unexpected_exceptions = false;
std::atomic<bool> out_of_disk_space{false};
char unexpected_exception_info[unexpected_exception_info_size] = "";

namespace {

// Serialises records: a record is appended and logged as one step.
std::mutex& records_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Appends piece when the buffer's length plus the piece's stays at most 1023;
// a piece that does not fit is skipped whole. Call with the lock held.
void append_if_fits(const char* piece) {
  size_t length = std::strlen(unexpected_exception_info);
  size_t piece_length = std::strlen(piece);
  if (length + piece_length <= unexpected_exception_info_size - 1) {
    std::memcpy(unexpected_exception_info + length, piece, piece_length + 1);
  }
}

}  // namespace

void store_exception(std::unique_ptr<std::exception> e) {
  exception = std::move(e);
  threw_exception = true;
}

void unexpected_exception(const std::exception& e, const char* file, int line,
                          const char* where) noexcept {
  try {
    {
      std::lock_guard<std::mutex> lock(records_mutex());
      size_t start = std::strlen(unexpected_exception_info);
      char number[16];
      std::snprintf(number, sizeof number, "%d", line);
      append_if_fits("Unexpected exception ");
      append_if_fits(e.what());
      append_if_fits(" caught in ");
      if (where) {
        append_if_fits(where);
        append_if_fits(" ");
      }
      append_if_fits(file ? file : "");
      append_if_fits("/");
      append_if_fits(number);
      append_if_fits("\n");
      std::string record(unexpected_exception_info + start);
      if (!record.empty()) {
        // A record cut short by a full buffer still ends its log line.
        if (record.back() != '\n') record += '\n';
        vw::vw_out(0, "console") << record;
        vw::flush_log();
      }
    }
    if (debug_unexpected_exceptions) {
      const char* waiting = "Unexpected exception while debugging.  Waiting for debugger...\n";
      std::fputs(waiting, stderr);
      vw::vw_out(0, "console") << waiting;
      vw::flush_log();
      while (true) std::this_thread::sleep_for(std::chrono::seconds(10));
    }
  } catch (...) {
    // Recording is the last line of defence: it must not fail in turn.
  }
}

void ue_log(const char* text) noexcept {
  if (!text) return;
  std::lock_guard<std::mutex> lock(records_mutex());
  append_if_fits(text);
}

std::string unexpected_exception_text() {
  std::lock_guard<std::mutex> lock(records_mutex());
  return unexpected_exception_info;
}

}  // namespace global
