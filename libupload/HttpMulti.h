// Parallel transfer manager on libcurl's multi interface: up to 64
// connections driven concurrently by the one calling thread, one cookie store
// shared between them, every completed transfer verified and a failed one
// re-posted on the same connection (after logging in again when a session is
// set) until it verifies. Keeps transfer statistics, printed at destruction,
// and can draw a one-line progress bar of the connections' send fractions.
//
// No thread of its own and no locks: transfers advance only inside
// continue_parallel_transfers(), and every callback runs there. The manager
// owns the transfers given to it: it deletes each once it verified, and at
// its destruction those still waiting or in flight (after a cancel).
// Cancel: with an abort callback set (Http::set_abort_callback), a pass, the
// wait for activity, the re-login back-off and a hung request all end with
// the callback's abort exception within a second of the request.
#pragma once

#include <sys/select.h>

#include <curl/curl.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "libupload/Http.h"
#include "libupload/Utils.h"

namespace velmora {

class HttpMulti : public Http {
public:
  static constexpr int NCONNECTION_MAX = 64;

  // Throws velmora::Exception when nconnection is outside 1..NCONNECTION_MAX.
  // timeout_sec is every connection's transfer and connect time-out; session
  // (not owned) may be null; proxy empty for none.
  HttpMulti(bool debug, int nconnection, int timeout_sec, float select_timeout_sec,
            bool print_progress_bar, bool bar_newline, bool verbose, int bar_length,
            HttpSession* session, float stats_interval_sec, const std::string& user_agent,
            const std::string& proxy, int proxy_port);
  ~HttpMulti() override;

  HttpConnection* connection_from_transfer(const HttpTransfer* transfer) const override;
  int find_connection_index(const HttpConnection* connection) const override;
  // One pass: start waiting transfers on idle connections, let libcurl move
  // data, verify completed attempts (retrying failed ones) and, when
  // may_sleep, wait for activity. Returns the number of busy connections.
  int continue_parallel_transfers(bool may_sleep) override;
  HttpConnection* get_idle_connection_or_null() const override;

  HttpConnection* find_connection(const void* easy) const;
  int nactive_connections() const;
  int nsending_connections() const;
  int nconnections() const { return m_nconnection; }
  HttpConnection* connection(int i) const { return m_connections.at(i).get(); }

  void print_stats(std::ostream& out, const std::string& title) const;
  void print_progress_bar(std::ostream& out);
  // Every libcurl multi call goes through this: a failure is logged and
  // thrown with libcurl's text.
  static void mcheck(CURLMcode code);
  // The wait after the n-th failed re-login (n from 1): 1, 2, 4 ... 32 s.
  static double relogin_backoff_sec(int failures);
  // Sleeps for seconds, ending early with the abort exception on a cancel.
  void sleep_unless_aborted(double seconds) const;

private:
  CURLMcode multi_perform(int* nrunning);
  bool handle_completed_transfer(HttpConnection* connection);
  void re_init_session(HttpConnection* connection);
  void check_for_dead_connections() const;
  int set_fds(fd_set* read_fds, fd_set* write_fds, fd_set* error_fds) const;
  int sleep_until_a_transfer_needs_help(float seconds);

  int m_nconnection;
  float m_select_timeout_sec;
  CURLM* m_multi = nullptr;
  std::vector<std::unique_ptr<HttpConnection>> m_connections;
  CURLSH* m_share = nullptr;
  bool m_print_progress_bar;
  bool m_bar_newline;
  int m_bar_length;
  double m_stats_interval_sec;
  Stats m_active_stats;
  Stats m_sending_stats;
  Stats m_send_time_stats;
  Stats m_response_time_stats;
  ExpHistogram m_response_time_histogram;
  ExpHistogram m_perform_interval_histogram;
  Stats m_tries_stats;
  double m_last_stats_time_sec;
  double m_last_perform_time_sec = 0;
  std::map<int, int> m_http_code_counts;
};

// The descriptor listing of the verbose log: label, then " read", " write",
// " error" each with its member descriptors; false (nothing written) when
// all three sets are empty.
void print_fd_set(std::ostream& out, const std::string& label, fd_set& fds);
bool print_fd_sets(std::ostream& out, const std::string& label, fd_set& read_fds,
                   fd_set& write_fds, fd_set& error_fds);

}  // namespace velmora
