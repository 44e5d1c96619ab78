// Levelled library log with one lock per line (see Log.h).
#include "libupload/Log.h"

#include <atomic>
#include <ctime>
#include <iostream>
#include <locale>
#include <mutex>
#include <streambuf>

namespace velmora {
namespace {

// Discards everything and never fails.
class NullStreamBuf : public std::streambuf {
protected:
  int overflow(int c) override { return traits_type::eq_int_type(c, traits_type::eof()) ? 0 : c; }
};

std::atomic<int> g_vlog_level{30};
std::atomic<bool> g_time_prepend{true};

// The shared target buffer and the lock that keeps each line whole.
std::mutex& target_mutex() {
  static std::mutex m;
  return m;
}
std::streambuf*& target_buffer() {
  static std::streambuf* buffer = std::clog.rdbuf();
  return buffer;
}

// Per-thread line buffer: collects a line and hands it to the target under
// the lock at a line end or a flush.
class LineBuf : public std::streambuf {
public:
  ~LineBuf() override { push(); }

protected:
  int overflow(int c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
    m_pending.push_back(traits_type::to_char_type(c));
    if (c == '\n') push();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
  }
  int sync() override {
    push();
    return 0;
  }

private:
  void push() {
    if (m_pending.empty()) return;
    std::lock_guard<std::mutex> lock(target_mutex());
    std::streambuf* target = target_buffer();
    if (target) {
      target->sputn(m_pending.data(), static_cast<std::streamsize>(m_pending.size()));
      target->pubsync();
    }
    m_pending.clear();
  }
  std::string m_pending;
};

struct ThreadStreams {
  ThreadStreams() {
    // Numbers in log lines follow the "C" conventions whatever the locale.
    nullstream.imbue(std::locale::classic());
    stream.imbue(std::locale::classic());
  }
  NullStreamBuf nullbuf;
  std::ostream nullstream{&nullbuf};
  LineBuf linebuf;
  std::ostream stream{&linebuf};
};

ThreadStreams& thread_streams() {
  thread_local ThreadStreams streams;
  return streams;
}

}  // namespace

void set_vlog_level(MessageLevel level) { g_vlog_level = level; }
MessageLevel get_vlog_level() { return g_vlog_level; }
void set_vlog_time_prepend(bool on) { g_time_prepend = on; }

void set_vlog_output_stream(std::ostream& os) {
  std::lock_guard<std::mutex> lock(target_mutex());
  target_buffer() = os.rdbuf();
}

std::ostream& vlog_interval(MessageLevel low, MessageLevel high) {
  ThreadStreams& streams = thread_streams();
  const int threshold = g_vlog_level;
  if (low > threshold || threshold >= high) return streams.nullstream;
  streams.stream.clear();
  if (g_time_prepend) streams.stream << internal::current_posix_time_string() << ": ";
  return streams.stream;
}

std::ostream& vlog(MessageLevel level) { return vlog_interval(level, INT_MAX); }

namespace internal {
std::string current_posix_time_string() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[100];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}
}  // namespace internal

}  // namespace velmora
