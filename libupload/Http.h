// HTTP engine of the upload library, lower half: connections on libcurl's easy
// interface, the abstract transfer manager, transfers and sessions.
//
// Serial use: take an idle connection from the manager, prepare get() or
// post(), run do_serial_transfer(), then read get_http_code(), get_received()
// and, on failure, get_curl_or_http_error_message(). A failed request is not
// an exception: callers treat a libcurl code other than 0 or a status other
// than the expected one as failure.
// Parallel use: hand HttpTransfer objects to the manager
// (add_transfer_to_waiting); HttpMulti assigns, posts, verifies and retries.
//
// Safety: plain http is used only for loopback hosts (any other http address
// is requested over https, with peer and host verification); redirects never
// lead from https to http, never to plain http off the loopback, and never
// carry a POST to another host. Passwords, cookies and credentials never reach
// the log.
//
// A manager, its connections and transfers belong to one thread; nothing here
// is locked.
#pragma once

#include <curl/curl.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class Http;
class HttpConnection;
class ProgressCallback;

// One in-memory part of a multipart form. The bytes are not copied: the owner
// keeps them alive until the transfer has completed.
struct HttpPointer {
  unsigned long m_size = 0;
  const unsigned char* m_data = nullptr;
};

// One queued request of the parallel manager.
class HttpTransfer {
public:
  HttpTransfer() = default;
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  virtual ~HttpTransfer();

  // Prepares this transfer's request on c (normally with c->post). Called at
  // the first assignment and before each retry, always on the same connection.
  virtual void post_cb(HttpConnection* c) = 0;
  // True when the reply is complete and correct; false makes the manager
  // retry. Called once per completed attempt (status 0 when no reply came).
  virtual bool verify_cb(int http_code, const std::string& received) = 0;
  // Short name for log lines; by default the address as 8 hex digits.
  virtual std::string get_id() const;

  int get_try_no() const { return m_try_no; }
  Http* get_http() const { return m_http; }

private:
  friend class HttpMulti;
  int m_try_no = 0;
  Http* m_http = nullptr;
};

// A server session that can be (re)established, typically a login that sets
// the session cookie. Failure is signalled by throwing.
class HttpSession {
public:
  virtual ~HttpSession();
  virtual void init_session_cb() = 0;
};

// The abstract transfer manager; HttpMulti is its implementation.
class Http {
public:
  Http(bool debug, bool verbose, HttpSession* session);
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;
  virtual ~Http();

  virtual HttpConnection* connection_from_transfer(const HttpTransfer* transfer) const = 0;
  virtual int find_connection_index(const HttpConnection* connection) const = 0;
  virtual int continue_parallel_transfers(bool may_sleep) = 0;
  virtual HttpConnection* get_idle_connection_or_null() const = 0;

  // Seconds since the manager was built.
  double clock_sec() const;
  int nwaiting_transfers() const { return static_cast<int>(m_waiting.size()); }
  // Queues a transfer (new'ed); the next continue_parallel_transfers hands it
  // out. HttpMulti deletes it once it verified, or at its own end.
  void add_transfer_to_waiting(HttpTransfer* transfer);
  // An idle connection, or velmora::Exception "Http: no idle connection".
  HttpConnection* get_idle_connection() const;

  bool get_debug() const { return m_debug; }
  bool get_verbose() const { return m_verbose; }

  // Cancel hook: while callback->abort_requested(), running requests are
  // cut short (libcurl asks at least once a second) and the manager's waits
  // end with the callback's abort exception. The callback is not owned.
  void set_abort_callback(const ProgressCallback* callback) { m_abort_callback = callback; }
  bool abort_requested() const;
  // Throws the abort callback's exception when a cancel was requested.
  void abort_if_requested() const;

protected:
  bool m_debug;
  double m_start_time_sec;
  bool m_verbose;
  std::deque<HttpTransfer*> m_waiting;  // HttpMulti deletes what is left
  HttpSession* m_session;               // not owned, may be null
  const ProgressCallback* m_abort_callback = nullptr;
};

// One libcurl easy handle and the state of the one request it runs at a time.
class HttpConnection {
public:
  enum Status { ALIVE = 0, DEAD = 1, IDLE = 2 };
  static const char* status_name(Status status);
  // A busy connection is dead after this long without data moving.
  static constexpr double kSendingTimeoutSec = 30.0;
  static constexpr double kResponseTimeoutSec = 120.0;

  // Built only by the manager. An empty proxy means none.
  HttpConnection(const Http& http, const std::string& user_agent, const std::string& proxy,
                 int proxy_port);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  // Prepare a request; nothing is sent until it runs.
  void get(const std::string& url);
  void post(const std::string& url, const std::map<std::string, std::string>& fields);
  // Multipart form: text fields, then file parts (read at transfer time),
  // then in-memory parts (name and file name = the key), each in key order.
  void post(const std::string& url, const std::map<std::string, std::string>& fields,
            const std::map<std::string, HttpPointer>& buffers,
            const std::map<std::string, std::string>& files);

  // Runs the prepared request to its end on this thread and returns libcurl's
  // code. Throws only when the status cannot be read, the manager does not
  // own this connection, or the manager's abort callback asked for a cancel.
  CURLcode do_serial_transfer();

  long get_http_code() const;  // 0 when no response arrived
  std::string get_received() const { return m_received; }
  // "libcurl error %d (%s) (%s)" or "HTTP status %d, received (%s)".
  std::string get_curl_or_http_error_message(CURLcode code) const;
  std::string get_error_buffer() const { return std::string(m_error_buffer); }
  std::string url_escape(const std::string& text) const;
  std::string url_unescape(const std::string& text) const;
  // The log form of "name=value&..." texts: every password value is "xxx".
  static std::string hide_password(const std::string& args);

  void assign(HttpTransfer* transfer) { m_transfer = transfer; }
  HttpTransfer* get_transfer() const { return m_transfer; }
  void free_post();
  void progress_done();
  double get_send_rtime_sec() const;
  double get_response_rtime_sec() const;
  Status get_status() const;
  Status get_status_at(double now_sec) const;
  float get_send_fraction() const { return m_send_fraction; }
  double get_last_activity_sec() const { return m_last_activity_sec; }
  Status get_reported_status() const { return m_reported_status; }
  void set_reported_status(Status status) { m_reported_status = status; }
  CURL* get_easy() const { return m_easy; }

  // The per-request reset of timings, error buffer and body.
  void callback_init();
  // Every libcurl easy call goes through this: a failure is logged and thrown.
  void echeck(CURLcode code) const;

  // libcurl callbacks; the connection is the user pointer.
  static size_t receive_cb(void* data, size_t size, size_t count, void* connection);
  static int progress_cb(void* connection, curl_off_t dltotal, curl_off_t dlnow,
                         curl_off_t ultotal, curl_off_t ulnow);
  static int debug_cb(CURL* easy, curl_infotype type, char* text, size_t size, void* connection);
  static int prereq_cb(void* connection, char* primary_ip, char* local_ip, int primary_port,
                       int local_port);

private:
  struct BufferReader;
  void set_request_url(const std::string& url, bool is_post);

  const Http& m_http;
  CURL* m_easy = nullptr;
  char m_error_buffer[CURL_ERROR_SIZE];
  std::string m_received;
  HttpTransfer* m_transfer = nullptr;
  curl_mime* m_post = nullptr;
  std::vector<std::unique_ptr<BufferReader>> m_post_readers;
  float m_send_fraction = 0;
  double m_send_start_sec = 0;
  double m_send_done_sec = 0;
  double m_last_activity_sec = 0;
  double m_last_uploaded_bytes = -1;
  bool m_first_progress = false;
  Status m_reported_status = IDLE;
  // The host of the request as prepared, and whether it posts a body: a
  // redirect may not carry a POST elsewhere.
  std::string m_request_host;
  bool m_request_is_post = false;
};

namespace internal {
// http to a host other than the loopback becomes https; anything else is
// returned unchanged.
std::string secure_url(const std::string& url);
bool is_loopback_host(const std::string& host);
}  // namespace internal

}  // namespace velmora
