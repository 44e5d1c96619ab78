// Named accumulating wall-clock timers, shared by every thread of the process.
//
//   { vw::ScopedWatch watch("VelmoraStitcher::blend_pass2"); ... }
//
// A stopwatch adds to its total the time during which at least one start is
// outstanding: nested or concurrent starts (the same block timer run by every
// worker) are counted once, so the total is never more than the wall time.
// Each start counts one event, so a start followed at once by a stop works as
// a counter. Totals keep running over the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vw {

class Stopwatch {
public:
  explicit Stopwatch(std::string name);
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

  const std::string& name() const { return m_name; }

  void start();
  // A stop without an outstanding start is ignored.
  void stop();

  // Starts not yet matched by a stop (0 when stopped).
  int running_count() const;
  bool is_running() const { return running_count() > 0; }
  // Accumulated time, including the span running now.
  std::uint64_t elapsed_microseconds() const;
  double elapsed_seconds() const { return double(elapsed_microseconds()) / 1e6; }
  // Number of starts so far.
  std::uint64_t num_events() const;
  void reset();

private:
  using Clock = std::chrono::steady_clock;

  const std::string m_name;
  mutable std::mutex m_mutex;
  int m_running = 0;
  Clock::time_point m_started;
  Clock::duration m_total{0};
  std::uint64_t m_events = 0;
};

class StopwatchSet {
public:
  // The stopwatch of that name, created stopped on first use. The pointer stays
  // valid for the life of the set.
  std::shared_ptr<Stopwatch> get(const std::string& name);
  // Every stopwatch, in name order (a stable order for pausing and restarting).
  std::vector<std::shared_ptr<Stopwatch>> get_snapshot() const;
  // One line per stopwatch: name, total seconds, starts, mean milliseconds per
  // start, and "(running)" for one still running; numbers in "C" conventions.
  std::string report() const;
  void reset_all();

private:
  mutable std::shared_mutex m_mutex;
  std::map<std::string, std::shared_ptr<Stopwatch>> m_watches;
};

// The process-wide set that ScopedWatch and the jobs use.
StopwatchSet& global_stopwatch_set();

// Starts a stopwatch for the life of a scope (or until stop()).
class ScopedWatch {
public:
  // A stopwatch of the global set.
  explicit ScopedWatch(const std::string& name);
  explicit ScopedWatch(std::shared_ptr<Stopwatch> watch);
  ScopedWatch(const ScopedWatch&) = delete;
  ScopedWatch& operator=(const ScopedWatch&) = delete;
  ~ScopedWatch();

  // Stops early; later calls and the destructor do nothing.
  void stop();

private:
  std::shared_ptr<Stopwatch> m_watch;
};

}  // namespace vw
