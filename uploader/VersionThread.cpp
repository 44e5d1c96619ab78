// The update check: see VersionThread.h.
#include "uploader/VersionThread.h"

#include <json/json.h>
#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>

#include <sstream>

#include "common/Global.h"
#include "common/StringUtils.h"
#include "libupload/Exception.h"
#include "libupload/HttpMulti.h"
#include "libupload/Utils.h"
#include "uploader/LibuploadThread.h"
#include "uploader/Settings.h"

std::string VersionThread::s_prefix = outside::update_prefix.fallback;

namespace {

const char* const kCheckFailed = "Error fetching version information";

const char* product_word(ProductName::Product product) {
  return product == ProductName::uploader ? "upload" : "stitch";
}

// Numbers, arrays and objects are refused; text, booleans and null pass. So {"message": 3} fails
// the check, while {"message": true} reads as "true".
bool improper(Json::Value const& value) {
  switch (value.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::arrayValue:
    case Json::objectValue:
      return true;
    default:
      return false;
  }
}

}  // namespace

VersionThread::VersionThread(ProductName::Product product, QObject* parent)
    : QWorkerThread(parent), m_product(product) {}

// Stops the thread before the object goes away, so the thread never runs on a destroyed object.
VersionThread::~VersionThread() { stop(); }

void VersionThread::check_version() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is set under the lock before the notify, so a wake sent before run() starts waiting
    // is not lost: the wait's predicate finds the flag.
    m_check_requested = true;
  }
  m_wait_condition.notify_all();
}

void VersionThread::stop() {
  vw::vw_out(vw::DebugMessage, "console") << "Trying to stop VersionThread\n";
  // When the thread is not running there is nothing to wake, and the stop flag is left unset.
  if (!isRunning()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop_requested = true;
  }
  m_wait_condition.notify_all();
  // Aborts a running request (within a second) and waits for the end.
  QWorkerThread::stop();
}

std::string VersionThread::message() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_message;
}

void VersionThread::set_message(std::string const& message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_message = message;
}

void VersionThread::run(vw::ProgressCallback const& callback) {
  try {
    // Each wake handles at most one check. Since the flag is a bool, several check_version calls
    // made before a wake collapse into a single check.
    while (!callback.abort_requested()) {
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate also guards against spurious wake-ups.
        m_wait_condition.wait(lock, [this] { return m_check_requested || m_stop_requested; });
        // A pending stop takes precedence over a pending check.
        if (m_stop_requested) break;
        m_check_requested = false;
      }
      if (callback.abort_requested()) break;
      // finished is reported only on success; a failure has already emitted aborted inside
      // query_server.
      if (query_server(callback)) callback.report_finished();
    }
  } catch (vw::Aborted const&) {
    // A stop cut the check short: nobody waits for its answer.
  } catch (std::exception const& e) {
    global::unexpected_exception(e, __FILE__, __LINE__, "VersionThread");
    // Any other exception is logged as unexpected and turned into vw::Aborted for QWorkerThread.
    throw vw::Aborted("Unhandled Error");
  }
}

std::string VersionThread::address_suffix(ProductName::Product product) {
  // The platform name is lowered so the path is lower-case on every platform, e.g.
  // "<platform>/upload/<version>" for the uploader.
  return string_to_lower(platform()) + "/" + product_word(product) + "/" + ProductName::version();
}

bool VersionThread::query_server(vw::ProgressCallback const& callback) {
  // Cleared first, so message() is empty during the check and stays empty if the check fails.
  set_message(std::string());
  // Read at every check, so a change in the preferences counts at once.
  const ProxySetting proxy = proxy_setting(0);
  // A new client per check, built with the proxy just read.
  velmora::HttpMulti http(false, 1, 900, 0.125f, false, false, false, 80, nullptr, 0.125f,
                          user_agent(), proxy.server, proxy.port);
  // Lets stop() end a hanging request instead of waiting for the time limit.
  velmora::VelmoraFromVwProgressCallback abort_callback(callback);
  http.set_abort_callback(&abort_callback);

  // Static, so it is built at the first check and later changes to s_prefix are not seen.
  static const std::string url_prefix = s_prefix + "/version_messages";
  const std::string url = url_prefix + "/" + address_suffix(m_product);
  vw::vw_out(vw::ErrorMessage, "console")
      << "VersionThread: Checking for new " << product_word(m_product) << " version on platform "
      << string_to_lower(platform()) << " at " << url << "\n";

  velmora::HttpConnection* connection = http.get_idle_connection();
  // A single connection with a serial transfer on this thread; the abort callback is the only way
  // to cut it short.
  connection->get(url);
  CURLcode code = CURLE_OK;
  try {
    code = connection->do_serial_transfer();
  } catch (velmora::Exception const&) {
    // A transfer error raised while a stop is pending becomes vw::Aborted, which run() swallows;
    // any other error propagates to run()'s general handler.
    if (callback.abort_requested()) throw vw::Aborted("");
    throw;
  }
  // Both a curl failure and any status other than 200 end in the same aborted text, with details
  // only in the log.
  if (code != CURLE_OK || connection->get_http_code() != 200) {
    vw::vw_out(vw::ErrorMessage, "console") << "VersionThread: Error fetching version.  : "
                                            << connection->get_curl_or_http_error_message(code)
                                            << "\n";
    emit aborted(kCheckFailed);
    return false;
  }
  const std::string body = connection->get_received();
  vw::vw_out(vw::DebugMessage, "console") << "VersionThread: got response: " << body << "\n";
  std::string message;
  if (!parse_message(body, message)) {
    emit aborted(kCheckFailed);
    return false;
  }
  set_message(message);
  return true;
}

bool VersionThread::parse_message(std::string const& body, std::string& message) {
  Json::CharReaderBuilder builder;
  // Comments in the body are accepted but not kept.
  builder["collectComments"] = false;
  Json::Value root;
  std::string errors;
  std::istringstream in(body);
  if (!Json::parseFromStream(builder, in, &root, &errors)) {
    vw::vw_out(vw::DebugMessage, "console") << "VersionThread: error parsing as json\n";
    return false;
  }
  // A null root, e.g. the body "null", and an object without "message" both give a null value, and
  // so an empty message. A root such as "[1]" or "5" is refused.
  const Json::Value value = root.isObject() ? root["message"] : Json::Value();
  if ((!root.isObject() && !root.isNull()) || improper(value)) {
    vw::vw_out(vw::DebugMessage, "console") << "VersionThread: improper json structure.\n";
    return false;
  }
  message = value.isNull() ? std::string() : value.asString();
  vw::vw_out(vw::DebugMessage, "console") << "VersionThread: got message '" << message << "'\n";
  return true;
}
