// HTTP connection on libcurl's easy interface: request preparation with
// curl_mime forms, serial runs, transfer-info progress, safe redirects.
#include "libupload/Http.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "libupload/AbortHandler.h"
#include "libupload/Exception.h"
#include "libupload/Log.h"
#include "libupload/ProgressCallback.h"
#include "libupload/Utils.h"

namespace velmora {
namespace {

// Scheme and host of a URL, lower-case, through libcurl's own parser so that
// what is checked is what libcurl will contact. Empty when it does not parse.
struct UrlParts {
  std::string scheme, host;
};
UrlParts url_parts(const std::string& url) {
  UrlParts parts;
  CURLU* u = curl_url();
  if (!u) return parts;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* value = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &value, 0) == CURLUE_OK) {
      parts.scheme = value;
      curl_free(value);
    }
    if (curl_url_get(u, CURLUPART_HOST, &value, 0) == CURLUE_OK) {
      parts.host = value;
      curl_free(value);
    }
  }
  curl_url_cleanup(u);
  // The host is lower-cased because it is compared as text later, against loopback names and
  // against the first request's host.
  for (char& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parts;
}

// Compares the first strlen(prefix) bytes of text case-insensitively; prefix must already be
// lower-case, as every caller's literal is. Returns false when text is shorter than prefix.
bool starts_with_nocase(const char* text, std::size_t size, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  if (size < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Header lines whose values are secrets: session cookies and credentials.
bool is_secret_header(const char* line, std::size_t size) {
  static const char* const names[] = {"cookie:", "set-cookie:", "authorization:",
                                      "proxy-authorization:"};
  for (const char* name : names)
    if (starts_with_nocase(line, size, name)) return true;
  return false;
}

// Writes a block of header lines, each secret value replaced by "xxx".
void write_headers_hiding_secrets(std::ostream& out, const char* text, std::size_t size) {
  // Splits the block at '\n', each line keeping its newline; a last line without one is written as
  // it is. A secret line keeps its name and colon and gets " xxx\r\n" in place of its value, so
  // "Cookie: sid=42\r\n" becomes "Cookie: xxx\r\n".
  std::size_t begin = 0;
  while (begin < size) {
    std::size_t end = begin;
    while (end < size && text[end] != '\n') ++end;
    const std::size_t line_size = end < size ? end - begin + 1 : end - begin;
    if (is_secret_header(text + begin, line_size)) {
      // Never null here: the matched name ends in ':' inside line_size.
      const char* colon = static_cast<const char*>(std::memchr(text + begin, ':', line_size));
      out.write(text + begin, colon - (text + begin) + 1);
      out << " xxx\r\n";
    } else {
      out.write(text + begin, static_cast<std::streamsize>(line_size));
    }
    begin += line_size;
  }
}

bool mentions_cookie(const char* text, std::size_t size) {
  // Any occurrence of "cookie", in any case and anywhere in the text, hides the whole
  // informational line.
  for (std::size_t i = 0; i + 6 <= size; ++i)
    if (starts_with_nocase(text + i, size - i, "cookie")) return true;
  return false;
}

}  // namespace

namespace internal {

bool is_loopback_host(const std::string& host) {
  // Only these literal names count; other loopback spellings such as 127.1 are not recognised.
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  unsigned a, b, c, d;
  char tail;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 &&
         b < 256 && c < 256 && d < 256;
}

std::string secure_url(const std::string& url) {
  const UrlParts parts = url_parts(url);
  if (parts.scheme != "http" || is_loopback_host(parts.host)) return url;
  const std::size_t colon = url.find(':');
  return "https" + url.substr(colon);
}

}  // namespace internal

// ---------------------------------------------------------------- transfer

HttpTransfer::~HttpTransfer() = default;

std::string HttpTransfer::get_id() const {
  // At least eight hex digits of the object's address, used as a label in logs; they are distinct
  // only among transfers alive at the same time.
  return string_printf("%08lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)));
}

HttpSession::~HttpSession() = default;

// ---------------------------------------------------------------- manager base

Http::Http(bool debug, bool verbose, HttpSession* session)
    : m_debug(debug), m_start_time_sec(atime_sec()), m_verbose(verbose), m_session(session) {}

Http::~Http() = default;

// Seconds since this manager was constructed.
double Http::clock_sec() const { return atime_sec() - m_start_time_sec; }

void Http::add_transfer_to_waiting(HttpTransfer* transfer) { m_waiting.push_back(transfer); }

// Throws instead of returning null when every connection is busy.
HttpConnection* Http::get_idle_connection() const {
  HttpConnection* connection = get_idle_connection_or_null();
  if (!connection) throw Exception("Http: no idle connection");
  return connection;
}

// False when no abort callback is set.
bool Http::abort_requested() const {
  return m_abort_callback && m_abort_callback->abort_requested();
}

void Http::abort_if_requested() const {
  if (m_abort_callback) m_abort_callback->abort_if_requested();
}

// ---------------------------------------------------------------- connection

// Feeds one in-memory part to libcurl without copying it.
struct HttpConnection::BufferReader {
  HttpPointer buffer;
  curl_off_t position = 0;

  // Copies at most size*count bytes from the current position and advances it. It returns 0 at the
  // end of the buffer, which libcurl takes as the end of the part. For example, a 10-byte buffer
  // at position 8 with room for 4 bytes copies 2.
  static size_t read(char* out, size_t size, size_t count, void* arg) {
    BufferReader* reader = static_cast<BufferReader*>(arg);
    const curl_off_t left = static_cast<curl_off_t>(reader->buffer.m_size) - reader->position;
    const size_t n = std::min(static_cast<size_t>(left), size * count);
    if (n > 0) std::memcpy(out, reader->buffer.m_data + reader->position, n);
    reader->position += static_cast<curl_off_t>(n);
    return n;
  }
  // Accepts only absolute positions within [0, size]; libcurl seeks this way when it has to send
  // the body again.
  static int seek(void* arg, curl_off_t offset, int origin) {
    BufferReader* reader = static_cast<BufferReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || offset > static_cast<curl_off_t>(reader->buffer.m_size))
      return CURL_SEEKFUNC_FAIL;
    reader->position = offset;
    return CURL_SEEKFUNC_OK;
  }
};

const char* HttpConnection::status_name(Status status) {
  switch (status) {
    case ALIVE: return "alive";
    case DEAD: return "dead";
    case IDLE: return "idle";
  }
  return "?";
}

HttpConnection::HttpConnection(const Http& http, const std::string& user_agent,
                               const std::string& proxy, int proxy_port)
    : m_http(http) {
  m_error_buffer[0] = '\0';
  m_easy = curl_easy_init();
  VELMORA_ASSERT(m_easy && "m_easy");
  // Sets the timing and reception fields before any option that could trigger a callback.
  callback_init();
  echeck(curl_easy_setopt(m_easy, CURLOPT_ERRORBUFFER, m_error_buffer));
  echeck(curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &HttpConnection::receive_cb));
  echeck(curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this));
  if (m_http.get_debug()) {
    echeck(curl_easy_setopt(m_easy, CURLOPT_DEBUGFUNCTION, &HttpConnection::debug_cb));
    echeck(curl_easy_setopt(m_easy, CURLOPT_DEBUGDATA, this));
    echeck(curl_easy_setopt(m_easy, CURLOPT_VERBOSE, 1L));
  }
  // In-memory cookie engine; the manager shares it between its connections.
  echeck(curl_easy_setopt(m_easy, CURLOPT_COOKIEFILE, ""));
  echeck(curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 1L));
  // A POST stays a POST after a 301 or 302 redirect.
  echeck(curl_easy_setopt(m_easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302)));
  echeck(curl_easy_setopt(m_easy, CURLOPT_XFERINFOFUNCTION, &HttpConnection::progress_cb));
  echeck(curl_easy_setopt(m_easy, CURLOPT_XFERINFODATA, this));
  // libcurl calls no progress function unless this is 0; progress_cb is where a cancel is noticed.
  echeck(curl_easy_setopt(m_easy, CURLOPT_NOPROGRESS, 0L));
  // Redirect checks happen once the next hop is known (see prereq_cb).
  echeck(curl_easy_setopt(m_easy, CURLOPT_PREREQFUNCTION, &HttpConnection::prereq_cb));
  echeck(curl_easy_setopt(m_easy, CURLOPT_PREREQDATA, this));
  // The first request may use only http or https; set_request_url narrows which protocols
  // redirects may use.
  echeck(curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  echeck(curl_easy_setopt(m_easy, CURLOPT_SSL_VERIFYPEER, 1L));
  echeck(curl_easy_setopt(m_easy, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!proxy.empty()) {
    echeck(curl_easy_setopt(m_easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)));
    echeck(curl_easy_setopt(m_easy, CURLOPT_PROXY, proxy.c_str()));
    echeck(curl_easy_setopt(m_easy, CURLOPT_PROXYPORT, static_cast<long>(proxy_port)));
  }
  // libcurl copies string options, so user_agent and proxy need not outlive the constructor.
  echeck(curl_easy_setopt(m_easy, CURLOPT_USERAGENT, user_agent.c_str()));
}

HttpConnection::~HttpConnection() {
  // The form is freed while the handle it was created for still exists.
  free_post();
  curl_easy_cleanup(m_easy);
}

// Resets the per-request state: the send start and the last activity both start now, so the
// timeout clocks in get_status_at begin with the request.
void HttpConnection::callback_init() {
  const double now = atime_sec();
  m_send_fraction = 0;
  m_send_start_sec = now;
  m_send_done_sec = 0;
  m_last_activity_sec = now;
  m_error_buffer[0] = '\0';
  m_received.clear();
}

void HttpConnection::set_request_url(const std::string& url, bool is_post) {
  // The URL is upgraded before it is parsed, so m_request_host and the redirect rule come from the
  // address actually requested.
  const std::string target = internal::secure_url(url);
  const UrlParts parts = url_parts(target);
  m_request_host = parts.host;
  m_request_is_post = is_post;
  // Never follow a redirect from https down to http.
  echeck(curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR,
                          parts.scheme == "https" ? "https" : "http,https"));
  echeck(curl_easy_setopt(m_easy, CURLOPT_URL, target.c_str()));
}

void HttpConnection::get(const std::string& url) {
  // Drops any previous form before switching the handle to GET.
  free_post();
  echeck(curl_easy_setopt(m_easy, CURLOPT_HTTPGET, 1L));
  set_request_url(url, false);
  callback_init();
  vlog(19) << "HTTP get " << hide_password(url) << std::endl;
  m_first_progress = true;
}

void HttpConnection::post(const std::string& url,
                          const std::map<std::string, std::string>& fields) {
  // A form of plain fields only, with no in-memory or file parts.
  post(url, fields, {}, {});
}

void HttpConnection::post(const std::string& url,
                          const std::map<std::string, std::string>& fields,
                          const std::map<std::string, HttpPointer>& buffers,
                          const std::map<std::string, std::string>& files) {
  free_post();
  set_request_url(url, true);
  curl_mime* form = curl_mime_init(m_easy);
  VELMORA_ASSERT(form && "curl_mime_init(m_easy)");
  // args exists only for the log line; it is neither escaped nor sent.
  std::string args;
  for (const auto& [name, value] : fields) {
    curl_mimepart* part = curl_mime_addpart(form);
    VELMORA_ASSERT(part && "curl_mime_addpart(form)");
    // Names and values are copied with their lengths: any bytes may appear.
    [[maybe_unused]] CURLcode rc = curl_mime_name(part, name.c_str());
    VELMORA_ASSERT(rc == CURLE_OK && "curl_mime_name(part, name)");
    rc = curl_mime_data(part, value.data(), value.size());
    VELMORA_ASSERT(rc == CURLE_OK && "curl_mime_data(part, value)");
    if (!args.empty()) args += "&";
    args += name + "=" + value;
  }
  vlog_interval(19, 40) << "HTTP post " << hide_password(url) << std::endl;
  vlog(40) << "HTTP post " << hide_password(url) << " with args " << hide_password(args)
           << std::endl;
  for (const auto& [name, path] : files) {
    curl_mimepart* part = curl_mime_addpart(form);
    VELMORA_ASSERT(part && "curl_mime_addpart(form)");
    [[maybe_unused]] CURLcode rc = curl_mime_name(part, name.c_str());
    VELMORA_ASSERT(rc == CURLE_OK && "curl_mime_name(part, name)");
    // libcurl reads the file's contents during the transfer, not here.
    rc = curl_mime_filedata(part, path.c_str());
    VELMORA_ASSERT(rc == CURLE_OK && "curl_mime_filedata(part, path)");
  }
  for (const auto& [name, buffer] : buffers) {
    vlog(40) << "  post: adding " << name << " with length " << buffer.m_size << std::endl;
    curl_mimepart* part = curl_mime_addpart(form);
    VELMORA_ASSERT(part && "curl_mime_addpart(form)");
    // m_post_readers owns each reader until free_post, because libcurl keeps a raw pointer to it
    // as the callback argument; the part reads through buffer.m_data during the transfer.
    auto reader = std::make_unique<BufferReader>();
    reader->buffer = buffer;
    [[maybe_unused]] CURLcode rc = curl_mime_name(part, name.c_str());
    VELMORA_ASSERT(rc == CURLE_OK && "curl_mime_name(part, name)");
    // Giving the part a filename makes it go out as a file upload; the field name doubles as the
    // filename.
    rc = curl_mime_filename(part, name.c_str());
    VELMORA_ASSERT(rc == CURLE_OK && "curl_mime_filename(part, name)");
    rc = curl_mime_data_cb(part, static_cast<curl_off_t>(buffer.m_size), &BufferReader::read,
                           &BufferReader::seek, nullptr, reader.get());
    VELMORA_ASSERT(rc == CURLE_OK && "curl_mime_data_cb(part, ...)");
    m_post_readers.push_back(std::move(reader));
  }
  // m_post keeps the form so that free_post can detach it and free it.
  echeck(curl_easy_setopt(m_easy, CURLOPT_MIMEPOST, form));
  callback_init();
  m_post = form;
  m_first_progress = true;
}

void HttpConnection::free_post() {
  if (m_post) {
    // The handle must not keep a pointer to a freed form.
    curl_easy_setopt(m_easy, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
    curl_mime_free(m_post);
    m_post = nullptr;
  }
  // Readers are cleared only after the form that calls them has been freed.
  m_post_readers.clear();
}

CURLcode HttpConnection::do_serial_transfer() {
  vlog(30) << "  do_serial_transfer begin" << std::endl;
  vlog(30) << "    using conn[" << m_http.find_connection_index(this) << "]" << std::endl;
  // Blocks until the request, any redirects and the response finish or fail; receive_cb,
  // progress_cb and prereq_cb run inside this call.
  const CURLcode code = curl_easy_perform(m_easy);
  long http_code = 0;
  // The response code reads 0 when no response arrived.
  echeck(curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &http_code));
  vlog(30) << string_printf("    do_serial_transfer end curl_code=%d http_code=%ld received=(%s)",
                     static_cast<int>(code), http_code, m_received.c_str())
           << std::endl;
  // A cancel cut the request short: end the caller's job as a cancel.
  if (code == CURLE_ABORTED_BY_CALLBACK) m_http.abort_if_requested();
  return code;
}

long HttpConnection::get_http_code() const {
  long http_code = 0;
  echeck(curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &http_code));
  return http_code;
}

// On a libcurl failure, reports the code, its text and the error buffer; otherwise reports the
// HTTP status together with the whole body received.
std::string HttpConnection::get_curl_or_http_error_message(CURLcode code) const {
  if (code != CURLE_OK)
    return string_printf("libcurl error %d (%s) (%s)", static_cast<int>(code), curl_easy_strerror(code),
                  m_error_buffer);
  return string_printf("HTTP status %ld, received (%s)", get_http_code(), m_received.c_str());
}

std::string HttpConnection::url_escape(const std::string& text) const {
  char* escaped = curl_easy_escape(m_easy, text.data(), static_cast<int>(text.size()));
  VELMORA_ASSERT(escaped && "curl_easy_escape");
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

std::string HttpConnection::url_unescape(const std::string& text) const {
  int length = 0;
  // The lengths are cast to int because that is what libcurl's escape functions take.
  char* decoded = curl_easy_unescape(m_easy, text.data(), static_cast<int>(text.size()), &length);
  VELMORA_ASSERT(decoded && "curl_easy_unescape");
  // Built from the returned length, so decoded %00 bytes are kept.
  std::string result(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  return result;
}

// Replaces each value after "password=", up to the next '&' or the end, with "xxx" and keeps the
// rest, so "user=a&password=s3&x=1" gives "user=a&password=xxx&x=1". Keys that end in password=,
// such as "oldpassword=", match too. The search resumes at the '&', so each of several passwords
// is hidden.
std::string HttpConnection::hide_password(const std::string& args) {
  static const std::string key = "password=";
  std::string result;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = args.find(key, from);
    if (at == std::string::npos) break;
    const std::size_t value = at + key.size();
    const std::size_t end = args.find('&', value);
    result += args.substr(from, value - from) + "xxx";
    if (end == std::string::npos) return result;
    from = end;
  }
  return result + args.substr(from);
}

void HttpConnection::progress_done() {
  if (m_send_done_sec == 0) m_send_done_sec = atime_sec();
}

// -1 until the upload is complete.
double HttpConnection::get_send_rtime_sec() const {
  return m_send_done_sec != 0 ? m_send_done_sec - m_send_start_sec : -1;
}

double HttpConnection::get_response_rtime_sec() const {
  return m_send_done_sec != 0 ? atime_sec() - m_send_done_sec : -1;
}

HttpConnection::Status HttpConnection::get_status() const { return get_status_at(atime_sec()); }

// IDLE without a transfer. While the request is being sent, the limit is kSendingTimeoutSec from
// the last activity; afterwards it is kResponseTimeoutSec. Upload progress or received bytes reset
// that clock, so with a limit of 30, a last activity at 100 and now at 131 give DEAD.
HttpConnection::Status HttpConnection::get_status_at(double now) const {
  if (!m_transfer) return IDLE;
  const double limit = m_send_done_sec == 0 ? kSendingTimeoutSec : kResponseTimeoutSec;
  return now - m_last_activity_sec < limit ? ALIVE : DEAD;
}

void HttpConnection::echeck(CURLcode code) const {
  if (code == CURLE_OK) return;
  vlog(0) << string_printf("curl easy ERROR %d (%s) error_buffer=(%s)", static_cast<int>(code),
                    curl_easy_strerror(code), m_error_buffer)
          << std::endl;
  // An empty message would read as a user cancel: fall back to libcurl's text.
  throw Exception(m_error_buffer[0] ? std::string(m_error_buffer)
                                    : std::string(curl_easy_strerror(code)));
}

// Appends the whole body to m_received and returns the count it took; returning less than n would
// make libcurl fail the transfer.
size_t HttpConnection::receive_cb(void* data, size_t size, size_t count, void* connection) {
  HttpConnection* self = static_cast<HttpConnection*>(connection);
  const size_t n = size * count;
  if (n == 0) return 0;
  self->m_last_activity_sec = atime_sec();
  self->m_received.append(static_cast<const char*>(data), n);
  return n;
}

// Download counts are ignored. A non-zero return makes libcurl stop the transfer with
// CURLE_ABORTED_BY_CALLBACK, which do_serial_transfer passes on to abort_if_requested.
int HttpConnection::progress_cb(void* connection, curl_off_t, curl_off_t, curl_off_t ultotal,
                                curl_off_t ulnow) {
  HttpConnection* self = static_cast<HttpConnection*>(connection);
  // libcurl calls this at least once a second, even while nothing moves:
  // the place where a cancel cuts a hung request short.
  if (self->m_http.abort_requested()) return 1;
  const double up_now = static_cast<double>(ulnow);
  // Calls with no new upload bytes change nothing, so they do not count as activity for the
  // timeouts.
  if (up_now == self->m_last_uploaded_bytes) return 0;
  const double now = atime_sec();
  self->m_send_fraction = ultotal != 0 ? static_cast<float>(up_now / static_cast<double>(ultotal))
                                       : 0.0f;
  // The delta is only logged; the first call of a request measures it from 0.
  const double previous = self->m_first_progress ? 0 : self->m_last_uploaded_bytes;
  if (self->m_http.get_verbose())
    vlog(0) << string_printf("    conn[%d], up=%7.0f delta=%7.0f rtime=%.4f",
                      self->m_http.find_connection_index(self), up_now, up_now - previous,
                      now - self->m_last_activity_sec)
            << std::endl;
  self->m_last_uploaded_bytes = up_now;
  self->m_last_activity_sec = now;
  // A complete upload marks the switch to the response phase, and from then on get_status_at
  // applies the response timeout.
  if (ulnow == ultotal && self->m_send_done_sec == 0) {
    self->m_send_done_sec = now;
    if (self->m_http.get_verbose())
      vlog(0) << string_printf("    conn[%d] send done, now in response phase",
                        self->m_http.find_connection_index(self))
              << std::endl;
  }
  self->m_first_progress = false;
  return 0;
}

// Writes libcurl's verbose trace at log level 0 with cookie and credential values hidden; request
// and response bodies are skipped. Returns 0, as libcurl requires.
int HttpConnection::debug_cb(CURL*, curl_infotype type, char* text, size_t size, void*) {
  switch (type) {
    case CURLINFO_TEXT:
      if (mentions_cookie(text, size))
        vlog(0) << "  CURL: * (cookie details hidden)" << std::endl;
      else
        (vlog(0) << "  CURL: * ").write(text, static_cast<std::streamsize>(size)) << std::flush;
      break;
    case CURLINFO_HEADER_IN:
      write_headers_hiding_secrets(vlog(0) << "  CURL: < ", text, size);
      break;
    case CURLINFO_HEADER_OUT:
      write_headers_hiding_secrets(vlog(0) << "  CURL: > ", text, size);
      break;
    default:
      break;  // data blocks are not written
  }
  return 0;
}

// Runs for each hop once its connection is made and before its request is sent, so the effective
// URL belongs to that hop. It refuses plain http to a non-loopback host and, for a POST, any host
// other than the first request's; the abort makes curl_easy_perform fail.
int HttpConnection::prereq_cb(void* connection, char*, char*, int, int) {
  HttpConnection* self = static_cast<HttpConnection*>(connection);
  char* effective = nullptr;
  curl_easy_getinfo(self->m_easy, CURLINFO_EFFECTIVE_URL, &effective);
  const std::string url = effective ? effective : "";
  const UrlParts parts = url_parts(url);
  const bool plain_off_loopback =
      parts.scheme == "http" && !internal::is_loopback_host(parts.host);
  // Only the lower-cased host is compared, so a different port or scheme on the same host still
  // counts as the same host.
  const bool post_elsewhere = self->m_request_is_post && parts.host != self->m_request_host;
  if (plain_off_loopback || post_elsewhere) {
    vlog(0) << "HTTP refused to follow a redirect to " << HttpConnection::hide_password(url)
            << std::endl;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace velmora
