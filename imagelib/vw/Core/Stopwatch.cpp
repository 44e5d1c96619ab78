// Named stopwatches: union-of-spans timing under a per-watch mutex, looked up
// in a read-mostly registry.
#include <vw/Core/Stopwatch.h>

#include <iomanip>
#include <locale>
#include <sstream>

namespace vw {

Stopwatch::Stopwatch(std::string name) : m_name(std::move(name)) {}

void Stopwatch::start() {
  // Reading the clock before taking the lock stamps the call's own time, so time spent waiting for
  // the mutex is not counted.
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the start that takes the count from 0 to 1 opens a span; nested or concurrent starts just
  // raise the count, so overlapping spans are counted once. Example: starts at t=0 and t=2, stops
  // at t=3 and t=5 give a total of 5 and 2 events.
  if (m_running++ == 0) m_started = now;
  ++m_events;
}

void Stopwatch::stop() {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  // An unmatched stop returns here, which keeps m_running from going negative.
  if (m_running == 0) return;
  // Only the last outstanding stop closes the span and adds it to the total.
  if (--m_running == 0) m_total += now - m_started;
}

int Stopwatch::running_count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_running;
}

std::uint64_t Stopwatch::elapsed_microseconds() const {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  Clock::duration total = m_total;
  // The open span is added to a copy, so reading never closes it or changes m_total.
  if (m_running > 0) total += now - m_started;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(total).count());
}

std::uint64_t Stopwatch::num_events() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

void Stopwatch::reset() {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_total = Clock::duration{0};
  m_events = 0;
  // m_running is kept, so a running watch stays running and the next last stop adds only the time
  // since the reset.
  m_started = now;  // a running span restarts from now
}

// ---------------------------------------------------------------------------

std::shared_ptr<Stopwatch> StopwatchSet::get(const std::string& name) {
  {
    // The shared lock lets lookups of existing names run in parallel; it is released before the
    // exclusive lock is taken.
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto found = m_watches.find(name);
    if (found != m_watches.end()) return found->second;
  }
  // Another thread may insert the name between the two locks. operator[] yields either that entry
  // or a null slot, and the null test creates the watch once, so every caller gets the same watch
  // for a name.
  std::unique_lock<std::shared_mutex> lock(m_mutex);
  auto& slot = m_watches[name];
  if (!slot) slot = std::make_shared<Stopwatch>(name);
  return slot;
}

// The pointers are copied under the shared lock, so callers use the watches without holding the
// set's lock, in the map's name order.
std::vector<std::shared_ptr<Stopwatch>> StopwatchSet::get_snapshot() const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  std::vector<std::shared_ptr<Stopwatch>> result;
  result.reserve(m_watches.size());
  for (const auto& entry : m_watches) result.push_back(entry.second);
  return result;
}

std::string StopwatchSet::report() const {
  std::ostringstream out;
  // With the classic locale the decimal point is always '.', whatever the global locale is.
  out.imbue(std::locale::classic());
  out << std::fixed;
  out << "Stopwatches (total seconds, starts, mean milliseconds per start):\n";
  for (const auto& watch : get_snapshot()) {
    const std::uint64_t micros = watch->elapsed_microseconds();
    const std::uint64_t events = watch->num_events();
    // A watch with no starts reports a mean of 0 instead of dividing by zero. Example: 2,500,000
    // µs over 5 starts prints "2.500000 s, 5 starts, 500.000 ms each".
    const double mean_ms = events ? double(micros) / 1000.0 / double(events) : 0.0;
    out << "  " << watch->name() << ": " << std::setprecision(6) << double(micros) / 1e6 << " s, "
        << events << " starts, " << std::setprecision(3) << mean_ms << " ms each";
    if (watch->is_running()) out << " (running)";
    out << '\n';
  }
  return out.str();
}

void StopwatchSet::reset_all() {
  // Only the watches in the snapshot are reset; one created by get() after the snapshot keeps its
  // values.
  for (const auto& watch : get_snapshot()) watch->reset();
}

StopwatchSet& global_stopwatch_set() {
  // Never destroyed: worker threads may still stop watches during exit.
  static StopwatchSet* set = new StopwatchSet;
  return *set;
}

// ---------------------------------------------------------------------------

ScopedWatch::ScopedWatch(const std::string& name)
    : ScopedWatch(global_stopwatch_set().get(name)) {}

ScopedWatch::ScopedWatch(std::shared_ptr<Stopwatch> watch) : m_watch(std::move(watch)) {
  // A null watch is accepted and nothing is started, so stop() and the destructor do nothing.
  if (m_watch) m_watch->start();
}

ScopedWatch::~ScopedWatch() { stop(); }

void ScopedWatch::stop() {
  if (m_watch) m_watch->stop();
  // Clearing the pointer makes later calls and the destructor do nothing, so the watch gets
  // exactly one stop.
  m_watch.reset();
}

}  // namespace vw
