// Parallel transfer manager: one libcurl multi handle, FIFO hand-out to idle
// connections, verify-or-retry on the same connection, statistics.
#include "libupload/HttpMulti.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "libupload/AbortHandler.h"
#include "libupload/Exception.h"
#include "libupload/Log.h"

namespace velmora {
namespace {

// The longest a wait may run before a cancel is looked at again.
constexpr double kAbortPollSec = 1.0;
// Slice of the re-login back-off between two looks at a cancel.
constexpr double kBackoffSliceSec = 0.1;

// Formats a pointer as zero-padded hex of at least 8 digits for log lines; wider addresses print
// in full, since %08lx sets only a minimum width.
std::string hex_pointer(const void* p) {
  return string_printf("%08lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
}

}  // namespace

// The connection count is checked before any libcurl handle exists, so a refused count throws with
// nothing yet to release.
HttpMulti::HttpMulti(bool debug, int nconnection, int timeout_sec, float select_timeout_sec,
                     bool print_progress_bar, bool bar_newline, bool verbose, int bar_length,
                     HttpSession* session, float stats_interval_sec,
                     const std::string& user_agent, const std::string& proxy, int proxy_port)
    : Http(debug, verbose, session),
      m_nconnection(nconnection),
      m_select_timeout_sec(select_timeout_sec),
      m_print_progress_bar(print_progress_bar),
      m_bar_newline(bar_newline),
      m_bar_length(bar_length),
      m_stats_interval_sec(stats_interval_sec),
      m_response_time_histogram(1.0, 64.0, 6),
      m_perform_interval_histogram(1.0 / 64, 32.0, 11),
      m_last_stats_time_sec(atime_sec()) {
  // The count comes from settings and the command line: refuse it readably.
  if (m_nconnection < 1 || m_nconnection > NCONNECTION_MAX)
    throw Exception(string_printf("The number of parallel connections must be from 1 to %d, not %d.",
                                  NCONNECTION_MAX, m_nconnection));
  // Caps libcurl's connection cache at the number of easy handles, so each connection can keep its
  // socket open between requests.
  m_multi = curl_multi_init();
  VELMORA_ASSERT(m_multi && "m_multi");
  mcheck(curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, static_cast<long>(m_nconnection)));
  // The share handle shares cookies only: a session cookie set by a login on one connection is
  // then sent by every connection.
  m_share = curl_share_init();
  VELMORA_ASSERT(m_share && "m_share");
  [[maybe_unused]] const CURLSHcode shared =
      curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  VELMORA_ASSERT(shared == 0 && "curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) == 0");
  // Every connection gets the same share and the same limit, in whole seconds, for the whole
  // transfer and for connecting.
  for (int i = 0; i < m_nconnection; ++i) {
    auto connection = std::make_unique<HttpConnection>(*this, user_agent, proxy, proxy_port);
    CURL* easy = connection->get_easy();
    connection->echeck(curl_easy_setopt(easy, CURLOPT_SHARE, m_share));
    connection->echeck(curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(timeout_sec)));
    connection->echeck(
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_sec)));
    m_connections.push_back(std::move(connection));
  }
}

// Teardown order matters: the abort callback is cleared, handles leave the multi, connections go
// before the share they use, transfers go after the connections, and the share goes before the
// multi handle.
HttpMulti::~HttpMulti() {
  // Statistics are printed only when at least one stats interval has passed during a pass.
  if (m_active_stats.count() > 0) {
    std::ostream& out = vlog(0);
    print_stats(out, "");
    out << std::flush;
  }
  // libcurl reports progress once more while a transfer in flight is
  // removed below, and the abort callback's owner may be gone by now (it
  // usually outlives the manager, but need not): tear down without it.
  set_abort_callback(nullptr);
  // Transfers still waiting or in flight (a cancel, an error) are the
  // manager's to delete; they go after the connections, whose forms point
  // into their buffers.
  std::vector<HttpTransfer*> unfinished(m_waiting.begin(), m_waiting.end());
  // Emptied so the queue keeps no pointer to a transfer deleted below.
  m_waiting.clear();
  for (auto& connection : m_connections) {
    // A handle whose attempt was cut short by an exception may already be
    // out of the multi handle; libcurl accepts that.
    if (HttpTransfer* transfer = connection->get_transfer()) {
      // A connection still holding a transfer was in flight or was cut short; its easy handle
      // leaves the multi before the connection is destroyed.
      const CURLMcode code = curl_multi_remove_handle(m_multi, connection->get_easy());
      if (code != CURLM_OK)
        vlog(0) << "curl multi ERROR " << code << " (" << curl_multi_strerror(code) << ")"
                << std::endl;
      unfinished.push_back(transfer);
    }
    // The easy handles must go before the share they use.
    connection.reset();
  }
  // Deleted only now, after every connection, because a connection's form may point into a
  // transfer's buffers.
  for (HttpTransfer* transfer : unfinished) delete transfer;
  [[maybe_unused]] const CURLSHcode share_code = curl_share_cleanup(m_share);
  VELMORA_ASSERT(share_code == 0 && "curl_share_cleanup(m_share) == 0");
  const CURLMcode code = curl_multi_cleanup(m_multi);
  if (code != CURLM_OK)
    vlog(0) << "curl multi ERROR " << code << " (" << curl_multi_strerror(code) << ")" << std::endl;
}

// Static so it can be used where no manager is at hand; CURLM_OK returns quietly, any other code
// is logged at level 0 and thrown as Exception with libcurl's text.
void HttpMulti::mcheck(CURLMcode code) {
  if (code == CURLM_OK) return;
  vlog(0) << string_printf("curl multi ERROR %d (%s)", static_cast<int>(code),
                           curl_multi_strerror(code))
          << std::endl;
  throw Exception(curl_multi_strerror(code));
}

// 2 to the power failures-1: failures 1 gives 1 s, 3 gives 4 s, 5 gives 16 s; from 6 on the wait
// stays at 32 s.
double HttpMulti::relogin_backoff_sec(int failures) {
  return failures >= 6 ? 32.0 : std::ldexp(1.0, failures - 1);
}

// Idle means no transfer assigned; the first idle one in vector order is chosen, so low indices
// are used first.
HttpConnection* HttpMulti::get_idle_connection_or_null() const {
  for (const auto& connection : m_connections)
    if (!connection->get_transfer()) return connection.get();
  return nullptr;
}

int HttpMulti::find_connection_index(const HttpConnection* connection) const {
  for (std::size_t i = 0; i < m_connections.size(); ++i)
    if (m_connections[i].get() == connection) return static_cast<int>(i);
  throw Exception("HttpMulti: can't find connection index");
}

// Throws when the transfer is not assigned right now, for example while re_init_session has it
// detached for a login.
HttpConnection* HttpMulti::connection_from_transfer(const HttpTransfer* transfer) const {
  for (const auto& connection : m_connections)
    if (connection->get_transfer() == transfer) return connection.get();
  throw Exception("HttpMulti: can't find transfer");
}

// Maps an easy handle from a multi message back to its connection; throws for a handle this
// manager did not create.
HttpConnection* HttpMulti::find_connection(const void* easy) const {
  for (const auto& connection : m_connections)
    if (connection->get_easy() == easy) return connection.get();
  throw Exception("HttpMulti: can't find connection");
}

// Counts connections holding a transfer, including those whose attempt finished but is not yet
// handled.
int HttpMulti::nactive_connections() const {
  int n = 0;
  for (const auto& connection : m_connections)
    if (connection->get_transfer()) ++n;
  return n;
}

// A connection counts as sending while its fraction is from 0 up to but not including 1; at 1 its
// body is out and it only awaits the response.
int HttpMulti::nsending_connections() const {
  int n = 0;
  for (const auto& connection : m_connections) {
    const float fraction = connection->get_send_fraction();
    if (connection->get_transfer() && fraction >= 0 && fraction < 1) ++n;
  }
  return n;
}

// The cancel check comes first, so a pass never starts work after a cancel was requested.
int HttpMulti::continue_parallel_transfers(bool may_sleep) {
  abort_if_requested();
  vlog(30) << string_printf("  continue_parallel_transfers begin nactive=%d nwaiting=%d",
                            nactive_connections(), nwaiting_transfers())
           << std::endl;
  // Repeats while a pass re-posted or assigned something, so new handles get a perform step at
  // once instead of after the wait.
  for (;;) {
    int nrunning = 0;
    multi_perform(&nrunning);
    // Every handle in the multi belongs to a connection with a transfer, so libcurl can never
    // report more running handles than busy connections.
    VELMORA_ASSERT(nrunning <= nactive_connections() && "nrunning <= nactive_connections()");

    bool changed = false;
    int nmsgs = 0;
    // Drains every queued message; nmsgs is how many remain after the one returned.
    while (CURLMsg* msg = curl_multi_info_read(m_multi, &nmsgs)) {
      vlog(30) << string_printf(
                      "    multi_info_read msgp=%s nmsgs=%d\n      msg=%d(%s) easy_handle=%s "
                      "whatever=%s result=%d",
                      hex_pointer(msg).c_str(), nmsgs, static_cast<int>(msg->msg),
                      msg->msg == CURLMSG_DONE ? "done" : "?",
                      hex_pointer(msg->easy_handle).c_str(), hex_pointer(msg->data.whatever).c_str(),
                      static_cast<int>(msg->data.result))
               << std::endl;
      if (msg->msg == CURLMSG_DONE) {
        // Read what the message refers to before the handle leaves the multi.
        HttpConnection* connection = find_connection(msg->easy_handle);
        // The call is written first so the || never skips it when changed is already true.
        changed = handle_completed_transfer(connection) || changed;
      }
    }

    // FIFO hand-out: the oldest waiting transfer goes to the first idle connection, until either
    // runs out.
    while (!m_waiting.empty()) {
      HttpConnection* connection = get_idle_connection_or_null();
      if (!connection) break;
      HttpTransfer* transfer = m_waiting.front();
      m_waiting.pop_front();
      vlog(19) << string_printf(
                      "    assigning transfer %s to conn[%d], adding conn to multi, now "
                      "nactive=%d nwaiting=%d",
                      transfer->get_id().c_str(), find_connection_index(connection),
                      nactive_connections(), nwaiting_transfers())
               << std::endl;
      connection->assign(transfer);
      // Set before post_cb, so the transfer can reach its manager through get_http while it
      // prepares the request.
      transfer->m_http = this;
      // Only fresh transfers come from the queue; a retry stays on its connection and never goes
      // back to the queue.
      VELMORA_ASSERT(transfer->get_try_no() == 0 && "transfer->get_try_no() == 0");
      // The request is prepared before the handle joins the multi, because libcurl may start it on
      // the next perform.
      transfer->post_cb(connection);
      mcheck(curl_multi_add_handle(m_multi, connection->get_easy()));
      changed = true;
    }
    // New or re-posted requests start before anything else.
    if (!changed) break;
  }

  const double now = atime_sec();
  // Samples and the progress bar are taken at most once per stats interval, not on every pass.
  if (now - m_last_stats_time_sec > m_stats_interval_sec) {
    m_active_stats.add_sample(nactive_connections());
    m_sending_stats.add_sample(nsending_connections());
    m_last_stats_time_sec = now;
    if (m_print_progress_bar) print_progress_bar(vlog(0));
  }

  if (may_sleep && m_select_timeout_sec > 0)
    sleep_until_a_transfer_needs_help(m_select_timeout_sec);
  else
    vlog(40) << "    no active connections, so not calling select" << std::endl;

  vlog(30) << string_printf("    continue_parallel_transfers end nactive=%d nwaiting=%d",
                            nactive_connections(), nwaiting_transfers())
           << std::endl;
  // Only logs status changes; no connection is closed or retried here.
  check_for_dead_connections();
  return nactive_connections();
}

// Records the gap between calls in a histogram, skipped on the very first call while the last time
// is still 0. Only CURLM_OK is ever returned: any other code throws in mcheck.
CURLMcode HttpMulti::multi_perform(int* nrunning) {
  const double now = clock_sec();
  if (m_last_perform_time_sec != 0)
    m_perform_interval_histogram.add_sample(now - m_last_perform_time_sec);
  m_last_perform_time_sec = now;
  int count = 0;
  CURLMcode code;
  do {
    code = curl_multi_perform(m_multi, nrunning);
    ++count;
  } while (code == CURLM_CALL_MULTI_PERFORM);
  mcheck(code);
  vlog(40) << string_printf("    %.3f curl_multi_perform loop, count=%d nactive=%d nrunning=%d mcode=%d",
                            now, count, nactive_connections(), *nrunning, static_cast<int>(code))
           << std::endl;
  return code;
}

// Returns true when the attempt failed and was re-posted, so the caller performs again; false
// after a verified transfer was deleted.
bool HttpMulti::handle_completed_transfer(HttpConnection* connection) {
  // The form is released first: the attempt is over and a retry builds a new one in post_cb.
  connection->free_post();
  HttpTransfer* transfer = connection->get_transfer();
  VELMORA_ASSERT(transfer && "transfer");
  const long status = connection->get_http_code();
  const std::string received = connection->get_received();
  const bool ok = transfer->verify_cb(static_cast<int>(status), received);
  connection->progress_done();
  const int index = find_connection_index(connection);
  const double send_time = connection->get_send_rtime_sec();
  const double response_time = connection->get_response_rtime_sec();
  if (ok)
    vlog_interval(19, 40) << string_printf(
                                 "    conn[%d] finished %s http_code=%ld ok=%d, times [sec]: "
                                 "send=%.1f response=%.1f",
                                 index, transfer->get_id().c_str(), status, 1, send_time,
                                 response_time)
                          << std::endl;
  else
    vlog_interval(19, 40) << string_printf(
                                 "    conn[%d] finished %s http_code=%ld ok=%d received=(%s), "
                                 "times [sec]: send=%.1f response=%.1f",
                                 index, transfer->get_id().c_str(), status, 0, received.c_str(),
                                 send_time, response_time)
                          << std::endl;
  vlog(40) << string_printf("    verify_cb http_code=%ld ok=%d received=(%s)", status, ok ? 1 : 0,
                            received.c_str())
           << std::endl;
  // A time of -1 is left out of the statistics.
  if (send_time != -1) m_send_time_stats.add_sample(send_time);
  if (response_time != -1) {
    m_response_time_stats.add_sample(response_time);
    m_response_time_histogram.add_sample(response_time);
  }
  // A transfer that got no response counts under status 0.
  ++m_http_code_counts[static_cast<int>(status)];
  // An easy handle must leave the multi before it can be restarted, so it is removed on success
  // and on failure alike.
  mcheck(curl_multi_remove_handle(m_multi, connection->get_easy()));

  if (ok) {
    // Counts attempts, not retries: success on the first try records 1.
    m_tries_stats.add_sample(transfer->get_try_no() + 1);
    connection->assign(nullptr);
    delete transfer;
    return false;
  }
  // A request cut short by a cancel is not retried: the job ends here.
  abort_if_requested();
  ++transfer->m_try_no;
  if (m_session) re_init_session(connection);
  // Prepared before the handle rejoins the multi handle, as for a first post.
  transfer->post_cb(connection);
  mcheck(curl_multi_add_handle(m_multi, connection->get_easy()));
  return true;
}

// Uses the steady clock, so clock changes do not stretch the wait; the cancel is checked before
// each slice of at most 0.1 s and once more at the end, so 2 s means about 20 checks.
void HttpMulti::sleep_unless_aborted(double seconds) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const Clock::duration slice =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBackoffSliceSec));
  for (;;) {
    abort_if_requested();
    const Clock::duration left = end - Clock::now();
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min(left, slice));
  }
}

// The transfer is detached so the login may pick this connection as idle; GiveBack reattaches it
// even when the cancel throws.
void HttpMulti::re_init_session(HttpConnection* connection) {
  // The login runs as a serial request on an idle connection, possibly this
  // one: detach the transfer meanwhile and give it back whatever happens.
  HttpTransfer* transfer = connection->get_transfer();
  connection->assign(nullptr);
  struct GiveBack {
    HttpConnection* connection;
    HttpTransfer* transfer;
    ~GiveBack() { connection->assign(transfer); }
  } give_back{connection, transfer};

  // Retries without limit until the login succeeds; only a cancel, or an exception not derived
  // from std::exception, ends the loop otherwise.
  for (int failures = 0;;) {
    try {
      m_session->init_session_cb();
      return;
    } catch (const std::exception& e) {
      // A cancel during the login ends the job; any other failure waits.
      abort_if_requested();
      ++failures;
      const double wait = relogin_backoff_sec(failures);
      vlog(0) << "HttpMulti: logging in again failed (" << e.what() << "), retrying in " << wait
              << " sec" << std::endl;
      sleep_unless_aborted(wait);
    }
  }
}

// Records each status as reported, so a status is logged only once per change.
void HttpMulti::check_for_dead_connections() const {
  for (std::size_t i = 0; i < m_connections.size(); ++i) {
    HttpConnection& connection = *m_connections[i];
    const HttpConnection::Status status = connection.get_status();
    if (status != connection.get_reported_status()) {
      vlog(40) << "connection " << i << " is now " << HttpConnection::status_name(status)
               << std::endl;
      connection.set_reported_status(status);
    }
  }
}

// Returns max_fd + 1, which is 0 when libcurl has no descriptor (max_fd stays -1).
int HttpMulti::set_fds(fd_set* read_fds, fd_set* write_fds, fd_set* error_fds) const {
  FD_ZERO(read_fds);
  FD_ZERO(write_fds);
  FD_ZERO(error_fds);
  vlog(40) << string_printf("    %.3f curl_multi_fdset", clock_sec()) << std::endl;
  int max_fd = -1;
  // Descriptors at or above FD_SETSIZE are left out by libcurl: this listing
  // is a diagnostic only, the wait itself uses curl_multi_wait.
  mcheck(curl_multi_fdset(m_multi, read_fds, write_fds, error_fds, &max_fd));
  if (get_vlog_level() >= 40) {
    std::ostream& out = vlog(0);
    if (!print_fd_sets(out, " fds", *read_fds, *write_fds, *error_fds)) out << std::endl;
  }
  return max_fd + 1;
}

// Returns the descriptor count from the last wait, 0 when the time ran out. The fd sets are filled
// only for the verbose log.
int HttpMulti::sleep_until_a_transfer_needs_help(float seconds) {
  fd_set read_fds, write_fds, error_fds;
  if (get_vlog_level() >= 40) set_fds(&read_fds, &write_fds, &error_fds);
  const double start = clock_sec();
  int ready = 0;
  double left = seconds;
  // curl_multi_wait polls libcurl's descriptors (any number of them); it
  // returns at once when libcurl has none and early when libcurl's own timer
  // needs a perform step. Slices of at most a second keep a cancel responsive.
  while (left > 0) {
    // For 2.5 seconds the slices are 1, 1 and 0.5 s; ms is at least 1, so a tiny remainder still
    // waits briefly.
    const double slice = std::min(left, kAbortPollSec);
    const int ms = std::max(1, static_cast<int>(slice * 1000));
    const double slice_start = clock_sec();
    int numfds = 0;
    const CURLMcode code = curl_multi_wait(m_multi, nullptr, 0, ms, &numfds);
    if (code != CURLM_OK) {
      const int error = errno;
      vlog(0) << string_printf("SELECT ERROR: errno=%d (%s)", error, std::strerror(error))
              << std::endl;
      throw Exception(std::string("select error: ") + curl_multi_strerror(code));
    }
    ready = numfds;
    abort_if_requested();
    const double now = clock_sec();
    // Time left is measured from the overall start, so early returns do not extend the total.
    left = seconds - (now - start);
    // Only a whole slice without activity goes on waiting.
    if (ready > 0 || now - slice_start < slice * 0.99) break;
  }
  vlog(40) << string_printf("    %.3f select: slept=%.3f ready=%d", start, clock_sec() - start, ready)
           << std::endl;
  return ready;
}

// Each busy connection writes its index at its send position: 0 to 9, then letters from A on, with
// later indices past 35 running on into punctuation and lowercase; a later connection overwrites
// an earlier one in the same cell.
void HttpMulti::print_progress_bar(std::ostream& out) {
  std::string bar(static_cast<std::size_t>(m_bar_length), '-');
  for (std::size_t i = 0; i < m_connections.size(); ++i) {
    const HttpConnection& connection = *m_connections[i];
    if (!connection.get_transfer()) continue;
    // With a bar of 40, a fraction of 0.5 lands at 20; a full 1.0 gives 40 and is moved to the
    // last cell, 39.
    int x = static_cast<int>(m_bar_length * connection.get_send_fraction());
    if (x == m_bar_length) x = m_bar_length - 1;
    VELMORA_ASSERT(x >= 0 && x < m_bar_length && "x>=0 && x<m_bar_length");
    bar[static_cast<std::size_t>(x)] =
        i < 10 ? static_cast<char>('0' + i) : static_cast<char>('A' + (i - 10));
  }
  // '\r' redraws the same terminal line unless bar_newline asks for one line per bar.
  out << bar << (m_bar_newline ? '\n' : '\r') << std::flush;
}

void HttpMulti::print_stats(std::ostream& out, const std::string& title) const {
  out << string_printf("%s\n%d connections requested", title.c_str(), m_nconnection) << "\n";
  m_active_stats.print(out, "number of active connections", "%.1f");
  m_sending_stats.print(out, "number of sending connections", "%.1f");
  m_send_time_stats.print(out, "post send time [sec]", "%.1f");
  m_response_time_stats.print(out, "post response time [sec]", "%.1f");
  m_response_time_histogram.print(out, "post response time [sec] histogram", "%.0f");
  m_perform_interval_histogram.print(out, "time between calls to multi_perform [sec] histogram",
                                     "%g");
  m_tries_stats.print(out, "number of tries per transfer", "%.2f");
  out << "http_code histogram:";
  // The map prints statuses in ascending order, 0 for no response first.
  for (const auto& [status, count] : m_http_code_counts) out << " [" << status << "]" << count;
  out << "\n";
}

// Scans every descriptor below FD_SETSIZE, so its cost does not depend on how many are set.
void print_fd_set(std::ostream& out, const std::string& label, fd_set& fds) {
  out << label;
  for (int fd = 0; fd < FD_SETSIZE; ++fd)
    if (FD_ISSET(fd, &fds)) out << " " << fd;
}

bool print_fd_sets(std::ostream& out, const std::string& label, fd_set& read_fds,
                   fd_set& write_fds, fd_set& error_fds) {
  auto empty = [](fd_set& fds) {
    for (int fd = 0; fd < FD_SETSIZE; ++fd)
      if (FD_ISSET(fd, &fds)) return false;
    return true;
  };
  // Nothing is written when all three sets are empty, so set_fds ends the log line itself.
  if (empty(read_fds) && empty(write_fds) && empty(error_fds)) return false;
  out << label;
  if (!empty(read_fds)) print_fd_set(out, " read", read_fds);
  if (!empty(write_fds)) print_fd_set(out, " write", write_fds);
  if (!empty(error_fds)) print_fd_set(out, " error", error_fds);
  out << std::endl;
  return true;
}

}  // namespace velmora
