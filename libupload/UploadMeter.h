// Upload meter: turns the state of an upload into a progress fraction (a
// quarter for pixels read, three quarters for tiles uploaded) and a status
// text (megapixels and megabytes uploaded, throughput, time remaining,
// communication trouble), sent to the job thread's callbacks. Intervals are
// measured on a monotonic clock, so a clock set backwards changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

class ProgressCallback;
class TextCallback;

// "1 day, 1 hour, 1 minute", "1 hour, 0 minutes", "1 minute, 1 second",
// "0 seconds"; at most three units, seconds only below an hour; "unknown"
// for a negative count.
std::string days_hours_minutes_seconds(int seconds);

// A plain value: the job thread builds one, the protocol client copies it and
// from then on only that copy is used, on the upload thread.
class UploadMeter {
 public:
  // Microseconds of a monotonic clock.
  using Clock = std::function<std::int64_t()>;
  static std::int64_t monotonic_usec();

  // resume: this run continues an interrupted upload; uploading_currently:
  // the upload is past its resume point (the job thread passes !resume).
  UploadMeter(bool resume, bool uploading_currently, Clock clock = &UploadMeter::monotonic_usec);

  void init_image_size(std::int64_t npixels_read_start, std::int64_t npixels_total, int ntiles_total);
  void setup_is_starting();
  void upload_is_starting();
  // Neither callback is owned; both must outlive their use here.
  void set_callbacks(ProgressCallback const& progress, TextCallback const& text);
  void clear_callbacks();

  // The intake read npixels_read pixels so far; status is its own status text.
  void npixels_ready(std::int64_t npixels_read, std::string const& status);
  // A batch of ntiles tiles (nbytes bytes) completed.
  void transfer_successful_cb(int ntiles, int nbytes);
  // A batch reply arrived: its HTTP status was 200 (http_ok) and it verified.
  void transfer_done_cb(bool http_ok, bool verify_ok);
  // Builds the report and, once the upload has started, sends it. Throws
  // velmora::Exception "software failed to call setup_is_starting()" before
  // setup_is_starting.
  void update_progress();
  // Every tile must have been uploaded.
  void upload_is_done();

  void set_uploading_currently(bool on) { m_uploading_currently = on; }
  bool get_uploading_currently() const { return m_uploading_currently; }
  int get_ntiles_uploaded() const { return m_ntiles_cur; }
  int ntiles_from_npixels_approx(std::int64_t npixels) const;
  std::int64_t npixels_from_ntiles_approx(int ntiles) const;

 private:
  Clock m_clock;
  ProgressCallback const* m_progress_cb = nullptr;
  TextCallback const* m_text_cb = nullptr;
  std::optional<std::int64_t> m_last_success_usec;  // last completed batch
  std::optional<std::int64_t> m_setup_start_usec;
  double m_setup_time_sec = -1;
  std::int64_t m_npixels_read_start = 0;
  std::int64_t m_npixels_read = 0;
  std::int64_t m_npixels_total = 0;
  std::int64_t m_nbytes_uploaded = 0;
  int m_ntiles_cur = 0;
  int m_ntiles_total = 0;
  bool m_last_http_ok = true;
  bool m_last_verify_ok = true;
  std::string m_status_text;
  bool m_resume;
  bool m_uploading_currently;
};

}  // namespace velmora
