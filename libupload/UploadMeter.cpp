// Upload meter: progress fraction and status text of an upload.
#include "libupload/UploadMeter.h"

#include <algorithm>
#include <chrono>

#include "libupload/AbortHandler.h"
#include "libupload/Exception.h"
#include "libupload/Log.h"
#include "libupload/ProgressCallback.h"
#include "libupload/TextCallback.h"
#include "libupload/Utils.h"

namespace velmora {

namespace {

// Unit suffix: only a count of exactly 1 is singular, so zero reads "0 seconds".
char const* plural(int n) { return n == 1 ? "" : "s"; }

// Bytes per mebibyte; the megabytes and megabits in the status text divide by this, not by a
// million.
constexpr double mebi = 1048576.0;

}  // namespace

std::string days_hours_minutes_seconds(int s) {
  if (s < 0) return "unknown";
  // For s = 90061: days 1, hours 25 % 24 = 1, minutes 1501 % 60 = 1, seconds 1, giving "1 day, 1
  // hour, 1 minute".
  int const days = s / 86400, hours = s / 3600 % 24, minutes = s / 60 % 60, seconds = s % 60;
  if (days >= 1)
    return string_printf("%d day%s, %d hour%s, %d minute%s", days, plural(days), hours,
                         plural(hours), minutes, plural(minutes));
  if (hours >= 1)
    return string_printf("%d hour%s, %d minute%s", hours, plural(hours), minutes, plural(minutes));
  if (minutes >= 1)
    return string_printf("%d minute%s, %d second%s", minutes, plural(minutes), seconds,
                         plural(seconds));
  return string_printf("%d second%s", seconds, plural(seconds));
}

std::int64_t UploadMeter::monotonic_usec() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

UploadMeter::UploadMeter(bool resume, bool uploading_currently, Clock clock)
    : m_clock(std::move(clock)), m_resume(resume), m_uploading_currently(uploading_currently) {}

void UploadMeter::init_image_size(std::int64_t npixels_read_start, std::int64_t npixels_total,
                                  int ntiles_total) {
  m_npixels_read_start = npixels_read_start;
  m_npixels_total = npixels_total;
  m_ntiles_total = ntiles_total;
  vlog(0) << "UploadMeter::init_image_size: npixels_read_start=" << npixels_read_start
          << " npixels_total=" << npixels_total << " ntiles_total=" << ntiles_total << std::endl;
}

void UploadMeter::setup_is_starting() { m_setup_start_usec = m_clock(); }

void UploadMeter::upload_is_starting() {
  // Without setup_is_starting the setup time comes out as zero, yet m_setup_start_usec stays
  // empty, so update_progress still throws.
  std::int64_t const start = m_setup_start_usec.value_or(m_clock());
  // A value of zero or more ends the dormant state that update_progress keeps while this is -1;
  // the clamp covers an injected clock that steps back.
  m_setup_time_sec = std::max<double>(0.0, static_cast<double>(m_clock() - start) / 1e6);
  vlog(0) << "upload_is_starting: setup_time_sec=" << m_setup_time_sec << std::endl;
}

void UploadMeter::set_callbacks(ProgressCallback const& progress, TextCallback const& text) {
  // Only the addresses are kept; update_progress asserts that both are set once the upload has
  // started.
  m_progress_cb = &progress;
  m_text_cb = &text;
}

void UploadMeter::clear_callbacks() {
  m_progress_cb = nullptr;
  m_text_cb = nullptr;
}

void UploadMeter::npixels_ready(std::int64_t npixels_read, std::string const& status) {
  m_npixels_read = npixels_read;
  m_status_text = status;
  update_progress();
}

void UploadMeter::transfer_successful_cb(int ntiles, int nbytes) {
  m_ntiles_cur += ntiles;
  m_nbytes_uploaded += nbytes;
  m_last_success_usec = m_clock();
  update_progress();
}

void UploadMeter::transfer_done_cb(bool http_ok, bool verify_ok) {
  // Only the latest reply counts, so one good reply removes an earlier error line from the text.
  m_last_http_ok = http_ok;
  m_last_verify_ok = verify_ok;
  update_progress();
}

int UploadMeter::ntiles_from_npixels_approx(std::int64_t npixels) const {
  // Zero before init_image_size. With 1000 tiles over 400000000 pixels, 100000000 pixels give 250
  // (250 + 0.5, truncated).
  if (m_npixels_total <= 0) return 0;
  return static_cast<int>(static_cast<double>(m_ntiles_total) * static_cast<double>(npixels) /
                              static_cast<double>(m_npixels_total) +
                          0.5);
}

std::int64_t UploadMeter::npixels_from_ntiles_approx(int ntiles) const {
  if (m_ntiles_total <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<double>(ntiles) *
                                       static_cast<double>(m_npixels_total) / m_ntiles_total +
                                   0.5);
}

void UploadMeter::update_progress() {
  std::string text = m_status_text;
  double const megapixels_uploaded =
      m_uploading_currently ? static_cast<double>(npixels_from_ntiles_approx(m_ntiles_cur)) / 1e6
                            : static_cast<double>(m_npixels_read_start) / 1e6;
  text += string_printf("%.0f of %.0f megapixels uploaded%s\n", megapixels_uploaded,
                        static_cast<double>(m_npixels_total) / 1e6,
                        m_resume ? " for this velmora, including previous runs." : "");

  // This calling-order check comes before the dormancy test, so it throws even while no report
  // would be sent.
  if (!m_setup_start_usec) throw Exception("software failed to call setup_is_starting()");
  if (m_setup_time_sec < 0) return;  // dormant until the tile upload starts

  std::int64_t const now = m_clock();
  // Elapsed time includes the setup phase and drives the throughput; the remaining-time estimate
  // uses only the upload time after setup.
  double const elapsed_sec = static_cast<double>(now - *m_setup_start_usec) / 1e6;
  // A monotonic clock never makes this negative; an injected one must not crash us.
  double const upload_time_sec = std::max(0.0, elapsed_sec - m_setup_time_sec);
  double const throughput =
      elapsed_sec > 0 ? static_cast<double>(m_nbytes_uploaded) * 8 / elapsed_sec / mebi : 0.0;
  text += string_printf("%.1f megabytes uploaded%s in %.0f sec, throughput: %.3f megabits/sec\n",
                        static_cast<double>(m_nbytes_uploaded) / mebi, m_resume ? " for this run" : "",
                        elapsed_sec, throughput);

  // Both totals must be set by now: the tile ratios below and the progress fraction divide by
  // them.
  VELMORA_ASSERT(m_npixels_total > 0 && m_ntiles_total > 0 && "m_npixels_total>0 && m_ntiles_total>0");
  // Tiles from earlier runs are estimated from the starting pixels so that only this run's rate
  // counts. Example: 1000 total, 250 at start, 350 now: 100 this run, ratio 650 / 100 = 6.5; after
  // 200 s of upload, 1300 s, "21 minutes, 40 seconds".
  int const ntiles_at_start = ntiles_from_npixels_approx(m_npixels_read_start);
  int const ntiles_this_run = m_ntiles_cur - ntiles_at_start;
  if (ntiles_this_run > 0) {
    float const ratio = static_cast<float>(m_ntiles_total - m_ntiles_cur) / ntiles_this_run;
    // The ratio is zero once every tile is in, and then the estimate line is left out.
    if (ratio > 0)
      text += string_printf("Estimated time remaining: %s\n",
                            days_hours_minutes_seconds(static_cast<int>(ratio * upload_time_sec)).c_str());
  }

  // A failed HTTP status outranks a failed sum check; only one of the two lines is added.
  if (!m_last_http_ok) {
    text +=
        "\nCommunication error: cause could be loss of internet connection, slow connection, or "
        "server error.\n";
    // Empty until the first verified batch, so the line is skipped before then.
    if (m_last_success_usec)
      text += string_printf("Last successful communication: %.1f minutes ago.\n",
                            static_cast<double>(now - *m_last_success_usec) / 1e6 / 60);
    text += "Retrying indefinitely.\n";
  } else if (!m_last_verify_ok) {
    text += "Data transmission error, retrying.\n";
  }

  VELMORA_ASSERT(m_progress_cb != nullptr && m_text_cb != nullptr && "m_progress_cb!=NULL && m_text_cb!=NULL");
  float const read_share = static_cast<float>(static_cast<double>(m_npixels_read) / m_npixels_total);
  float const tile_share = static_cast<float>(static_cast<double>(m_ntiles_cur) / m_ntiles_total);
  // Reading weighs a quarter and uploading three quarters: half the pixels read and 40% of the
  // tiles give 0.125 + 0.3 = 0.425.
  m_progress_cb->report_progress(0.25 * read_share + 0.75 * tile_share);
  m_text_cb->send_message(text);
}

void UploadMeter::upload_is_done() {
  vlog(0) << "upload_is_done: ntiles_cur=" << m_ntiles_cur << " ntiles_total=" << m_ntiles_total
          << std::endl;
  // Only logs and checks the count; no final report is sent.
  VELMORA_ASSERT(m_ntiles_cur == m_ntiles_total && "m_ntiles_cur == m_ntiles_total");
}

}  // namespace velmora
