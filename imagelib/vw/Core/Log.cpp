// Line-atomic log: per-thread line buffers emitted whole under one lock.
#include <vw/Core/Log.h>

#include <atomic>
#include <iostream>
#include <locale>
#include <mutex>
#include <streambuf>

namespace vw {
namespace {

struct LogState {
  std::mutex mutex;
  std::ostream* output = &std::cout;
  std::atomic<int> threshold{DebugMessage};
};

// Never destroyed: threads (and the main thread's thread-locals) may still
// write while static objects are being torn down at exit.
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

// Collects one thread's text; complete lines go out together under the lock.
class LineBuffer : public std::streambuf {
public:
  ~LineBuffer() override {
    // A thread that ends mid-line still gets its text into the log.
    if (!m_pending.empty()) {
      m_pending.push_back('\n');
      emit(m_pending.size(), false);
    }
  }

protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    m_pending.push_back(traits_type::to_char_type(ch));
    if (ch == '\n') emit_complete_lines(false);
    return ch;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    m_pending.append(text, static_cast<std::size_t>(count));
    emit_complete_lines(false);
    return count;
  }

  // std::endl / std::flush: emit what is complete and flush the output.
  int sync() override {
    emit_complete_lines(true);
    return 0;
  }

private:
  void emit_complete_lines(bool flush) {
    const std::size_t end = m_pending.rfind('\n');
    if (end == std::string::npos) {
      if (flush) flush_log();
      return;
    }
    emit(end + 1, flush);
  }

  void emit(std::size_t length, bool flush) {
    {
      LogState& s = state();
      std::lock_guard<std::mutex> lock(s.mutex);
      s.output->write(m_pending.data(), static_cast<std::streamsize>(length));
      if (flush) s.output->flush();
    }
    m_pending.erase(0, length);
  }

  std::string m_pending;
};

// One per thread: the stream carries formatting state, which must not be shared.
struct ThreadStreams {
  LineBuffer buffer;
  std::ostream line{&buffer};
  std::ostream discard{nullptr};  // no buffer: badbit, every insertion is a no-op

  ThreadStreams() {
    line.imbue(std::locale::classic());
    discard.imbue(std::locale::classic());
  }
  ~ThreadStreams() { line.flush(); }
};

ThreadStreams& thread_streams() {
  thread_local ThreadStreams streams;
  return streams;
}

void reset_format(std::ostream& stream) {
  stream.flags(std::ios_base::dec | std::ios_base::skipws);
  stream.precision(6);
  stream.width(0);
  stream.fill(' ');
}

}  // namespace

std::ostream& vw_out(int level, const std::string& /*channel*/) {
  ThreadStreams& streams = thread_streams();
  if (level > state().threshold.load(std::memory_order_relaxed)) return streams.discard;
  reset_format(streams.line);
  streams.line.clear();
  return streams.line;
}

void set_debug_level(int level) { state().threshold.store(level, std::memory_order_relaxed); }

int debug_level() { return state().threshold.load(std::memory_order_relaxed); }

void set_output_stream(std::ostream& stream) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.output->flush();
  s.output = &stream;
}

void flush_log() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.output->flush();
}

}  // namespace vw
