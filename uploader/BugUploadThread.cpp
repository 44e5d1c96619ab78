// The problem-report upload: see BugUploadThread.h.
#include "uploader/BugUploadThread.h"

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "common/Global.h"
#include "common/ProductName.h"
#include "libupload/HttpMulti.h"
#include "uploader/LibuploadThread.h"
#include "uploader/Settings.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;

namespace {

// Abort texts the wizard shows. kAttempts limits the attempts of one smart_post once the image set
// exists, and it also limits the size-checked passes for one picture in upload_images.
const char* const kUnreadable = "Bug upload failed.";
const char* const kUploadFailed = "Unable to upload bug.  Aborting.";
const char* const kImageMissing = "Unabe to find an image.  Aborting.";
const char* const kImageFailed = "Unable to upload image.  Aborting.";
const int kAttempts = 100;

// Writes to the "console" log at the given level. The steps use 0 for progress notes, 10 for
// failures, 20 for transport errors and 30 for details.
std::ostream& out(int level) { return vw::vw_out(vw::MessageLevel(level), "console"); }

// The progress of a step: the fraction of its range [from, to].
struct StepRange {
  vw::ProgressCallback const& callback;
  double from;
  double to;
  // Maps a step's own fraction onto the whole bar: with from 0.1 and to 0.7, fraction 0.5 reports
  // 0.1 + 0.5 × 0.6 = 0.4. The callback is held by reference, so each use builds a StepRange for
  // just that call or function.
  void report(double fraction) const { callback.report_progress(from + fraction * (to - from)); }
};

// Accepts a body whose first two bytes are 'o' and 'k' in any case, so "OK 12" and "ok" pass while
// "o" and "error x" do not. The unsigned char cast keeps tolower defined for bytes above 127.
bool accepted(std::string const& body) {
  return body.size() >= 2 && std::tolower(static_cast<unsigned char>(body[0])) == 'o' &&
         std::tolower(static_cast<unsigned char>(body[1])) == 'k';
}

// The text after the first blank of the body's first line; false without one.
bool reply_value(std::string const& body, std::string& value) {
  // With no line end, find_first_of gives npos and substr keeps the whole body. Traced: "error
  // no_login\r\n..." gives line "error no_login" and value "no_login", and "ok 42 bytes" gives "42
  // bytes", because only the first blank splits.
  const std::string line = body.substr(0, body.find_first_of("\r\n"));
  const std::size_t blank = line.find(' ');
  if (blank == std::string::npos) return false;
  value = line.substr(blank + 1);
  return true;
}

// Compares the lowered bytes of text with start exactly as given, so start must already be lower
// case. "NO_LOGIN x" matches "no_login", and a text shorter than start never matches.
bool starts_with_no_case(std::string const& text, std::string const& start) {
  if (text.size() < start.size()) return false;
  for (std::size_t i = 0; i < start.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != start[i]) return false;
  return true;
}

// A size that cannot be read counts as 0 instead of throwing.
std::uintmax_t size_of(std::string const& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

// With an error code, a missing or unreadable path gives a status that is not a regular file, so
// the result is false instead of an exception. A link to a regular file counts as regular.
bool is_regular(std::string const& path) {
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error));
}

// A regular file itself, not a link that could lead out of its folder.
bool is_regular_not_link(std::string const& path) {
  // symlink_status describes the link itself, so a symbolic link gives false even when its target
  // is a regular file.
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

}  // namespace

// The report server's address with "/beta" added. Every request path below is appended to it.
BugUploadThread::BugUploadThread(QObject* parent)
    : QWorkerThread(parent), m_base_url(outside_address(outside::report_server) + "/beta") {}

BugUploadThread::~BugUploadThread() = default;

void BugUploadThread::start(std::shared_ptr<VelmoraStitcher> stitcher, std::string const& username,
                            std::string const& password) {
  // The three values are stored before QThread::start, so run finds them on the worker thread.
  m_stitcher = std::move(stitcher);
  m_username = username;
  m_password = password;
  QThread::start(QThread::InheritPriority);
}

// Rejects anything that could leave a folder once joined after a '/'. "a.log" passes, while "",
// ".", "..", "sub/a.log" and any name holding a NUL fail.
bool BugUploadThread::is_plain_file_name(std::string const& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Cleared first, so succeeded() stays false during a run and turns true only after every step and
// the last cancel check, just before report_finished.
void BugUploadThread::run(vw::ProgressCallback const& callback) {
  m_succeeded = false;
  try {
    run_internal(callback);
  } catch (vw::Aborted const&) {
    throw;
  } catch (std::exception const& e) {
    // A cancel inside a transfer or a pause surfaces as the upload library's
    // empty exception.
    if (callback.abort_requested()) throw vw::Aborted("");
    // Any other failure is passed to global::unexpected_exception and becomes the abort text
    // "exception".
    global::unexpected_exception(e, __FILE__, __LINE__, "BugUploadThread");
    throw vw::Aborted("exception");
  }
  // A cancel that arrives after the last step still ends the run as aborted, not finished.
  callback.abort_if_requested();
  m_succeeded = true;
  callback.report_finished();
}

void BugUploadThread::run_internal(vw::ProgressCallback const& callback) {
  out(30) << "BugUploadThread::run_internal\n";
  callback.report_progress(0);
  // A project with no recorded log file cannot be reported, and the special text "[[old]]" sets
  // this case apart from the other aborts.
  if (m_stitcher->m_logfile.empty()) throw vw::Aborted("[[old]]");

  // A new manager is built on every run from the proxy that proxy_setting(0) returns.
  const ProxySetting proxy = proxy_setting(0);
  m_http = std::make_shared<velmora::HttpMulti>(false, 1, 900, 0.125f, false, false, false, 80,
                                                nullptr, 0.125f, user_agent(), proxy.server,
                                                proxy.port);
  // Lets a cancel end a running request or a pause within a second; the
  // manager is dropped before the callback it points to.
  velmora::VelmoraFromVwProgressCallback abort_callback(callback);
  m_http->set_abort_callback(&abort_callback);
  // Declared after abort_callback, so on every exit, normal or by exception, it is destroyed first
  // and m_http is reset while the callback still exists.
  struct DropManager {
    std::shared_ptr<velmora::HttpMulti>& http;
    ~DropManager() { http.reset(); }
  } drop_manager{m_http};

  // Both flags start false, so the first login and create_image_set each get a single attempt in
  // smart_post.
  m_logged_in = false;
  m_relogging_in = false;
  login(callback);
  callback.abort_if_requested();
  // Each step feeds its id to the next: the image set id goes to the pictures and the template,
  // the template id to the job, and the job id to both files.
  const int image_set_id = create_image_set(callback);
  callback.abort_if_requested();
  // Set only once the image set exists, so from here on smart_post repeats a failed request, each
  // time after a pause and a new login.
  m_logged_in = true;
  upload_images(callback, image_set_id);
  callback.abort_if_requested();
  const int job_template_id = create_job_template(callback, image_set_id);
  callback.abort_if_requested();
  const int job_id = create_job(callback, job_template_id);
  callback.abort_if_requested();
  upload_velmora_file(callback, job_id);
  callback.abort_if_requested();
  upload_log(callback, job_id);
}

bool BugUploadThread::smart_post(std::string const& url, vw::ProgressCallback const& callback,
                                 std::string& reply, Fields const& fields, Fields const& files) {
  static const std::string prefix = "BugUploadThread::smart_post";
  // Traced: a failed job request after the image set is tried up to 100 times, while the login,
  // the image set and every re-login are tried once.
  const int attempts = m_logged_in && !m_relogging_in ? kAttempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      // Each repeat waits m_retry_pause_sec (10 s unless set_retry_pause changed it) and logs in
      // again. m_relogging_in gives that login one attempt and leaves the bar alone. A failed
      // re-login throws straight out of this loop.
      m_http->sleep_unless_aborted(m_retry_pause_sec);
      m_relogging_in = true;
      login(callback);
      m_relogging_in = false;
    }
    // Cleared on every attempt, so after a transport failure m_error is empty, and only a server's
    // error word reaches login's "no_login" check.
    m_error.clear();
    velmora::HttpConnection* connection = m_http->get_idle_connection();
    connection->post(url, fields, {}, files);
    const CURLcode code = connection->do_serial_transfer();
    // A cancel during the transfer throws here instead of counting as a failed attempt.
    callback.abort_if_requested();
    // A libcurl error or any status other than 200 uses up an attempt without reading the body.
    if (code != CURLE_OK || connection->get_http_code() != 200) {
      out(20) << prefix << ": post failed: " << connection->get_curl_or_http_error_message(code)
              << "\n";
      continue;
    }
    reply = connection->get_received();
    if (accepted(reply)) return true;
    std::string value;
    // A refused reply with no blank cannot be read, so it ends the whole run instead of being
    // repeated.
    if (!reply_value(reply, value)) {
      out(10) << prefix << ": error parsing response.\n";
      throw vw::Aborted(kUnreadable);
    }
    out(30) << prefix << ": retry " << attempt << " of " << attempts << ": error: " << value << "\n";
    // Keeps the server's error word for the caller, then the loop moves on to the next attempt, if
    // any.
    m_error = value;
  }
  // Every attempt is used up here. The caller picks the abort text, and m_error holds the last
  // attempt's error word or is empty.
  return false;
}

long long BugUploadThread::read_number(std::string const& prefix, std::string const& reply) const {
  std::string value;
  if (!reply_value(reply, value)) {
    out(10) << prefix << ": error parsing response.\n";
    throw vw::Aborted(kUnreadable);
  }
  // Takes at most 18 leading digits, so the number always fits a long long and stoll cannot
  // overflow. "1234 bytes" gives 1234, while "-5" or "x1" has no leading digit and throws.
  std::size_t digits = 0;
  while (digits < value.size() && digits < 18 && std::isdigit(static_cast<unsigned char>(value[digits])))
    ++digits;
  if (digits == 0) {
    out(10) << prefix << ": error parsing id.\n";
    throw vw::Aborted(kUnreadable);
  }
  const long long number = std::stoll(value.substr(0, digits));
  out(30) << prefix << ": received number: " << number << "\n";
  return number;
}

void BugUploadThread::login(vw::ProgressCallback const& callback) {
  static const std::string prefix = "BugUploadThread::login";
  // A re-login in the middle of a later step leaves the progress where it is.
  if (!m_relogging_in) StepRange{callback, 0, 0.05}.report(0);
  // The user name only: the password never reaches the log.
  out(0) << prefix << ": attempting to login (username: " << m_username << ")\n";
  std::string reply;
  if (smart_post(m_base_url + "/farm/login", callback, reply,
                 {{"password", m_password}, {"username", m_username}}, {}))
    return;
  // Reached only after the single attempt failed. An error word starting with "no_login", in any
  // case, gets its own text "[[invalid login]]", and every other failure gets the general one.
  if (starts_with_no_case(m_error, "no_login")) {
    out(10) << prefix << ": invalid username or passwod.\n";
    throw vw::Aborted("[[invalid login]]");
  }
  out(10) << prefix << ": error logging in.  aborting.\n";
  throw vw::Aborted("Unable to login.  Aborting.");
}

int BugUploadThread::create_image_set(vw::ProgressCallback const& callback) {
  static const std::string prefix = "BugUploadThread::create_image_set";
  StepRange{callback, 0.05, 0.1}.report(0);
  out(0) << prefix << ": creating image set\n";
  // The cols and rows sent are the size of the project's image layout, the same grid that
  // upload_images walks.
  const vw::Vector2i size = m_stitcher->m_image_layout.m_size;
  std::string reply;
  if (!smart_post(m_base_url + "/farm/create_image_set", callback, reply,
                  {{"cols", std::to_string(size.x())},
                   {"name", m_name},
                   {"rows", std::to_string(size.y())}},
                  {})) {
    out(10) << prefix << ": error creating image set.  aborting.\n";
    throw vw::Aborted(kUploadFailed);
  }
  return int(read_number(prefix, reply));
}

void BugUploadThread::upload_images(vw::ProgressCallback const& callback, int image_set_id) {
  static const std::string prefix = "BugUploadThread::upload_images";
  const StepRange range{callback, 0.1, 0.7};
  range.report(0);
  const ImageLayout& layout = m_stitcher->m_image_layout;
  const int cols = layout.m_size.x();
  const int rows = layout.m_size.y();
  const int n = rows * cols;
  int k = 0;
  // Walks the grid row by row, left to right, sending each picture with its column and row. A
  // missing grid entry or file aborts before that picture is sent.
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const ImageLayout::ImagePtr image = layout.grid_image(x, y);
      if (!image) {
        out(10) << prefix << ": error: image at col: " << x << " row: " << y
                << " does not exist, unable to upload\n";
        throw vw::Aborted(kImageMissing);
      }
      const std::string path = image->m_filename.string();
      if (!is_regular(path)) {
        out(10) << prefix << ": Error: " << path << " does not exist, unable to upload\n";
        throw vw::Aborted(kImageMissing);
      }
      out(30) << prefix << ": Attempting to upload " << path << "\n";
      // The local size, which is compared with the byte count the server echoes back.
      const std::uintmax_t size = size_of(path);
      bool sent = false;
      // Each pass is a full smart_post with up to 100 attempts of its own, so one picture can cost
      // up to 100 × 100 requests. A pass whose echoed size differs sends the picture again.
      for (int attempt = 0; attempt < kAttempts && !sent; ++attempt) {
        callback.abort_if_requested();
        std::string reply;
        // A post that stays refused after its attempts aborts the run. Only a size mismatch leads
        // to another pass.
        if (!smart_post(m_base_url + "/farm/upload_image", callback, reply,
                        {{"col", std::to_string(x)},
                         {"id", std::to_string(image_set_id)},
                         {"row", std::to_string(y)}},
                        {{image->m_filename.filename().string(), path}})) {
          out(10) << prefix << ": error uploading image.  aborting.\n";
          throw vw::Aborted(kImageFailed);
        }
        const long long echoed = read_number(prefix, reply);
        // A negative echo never matches, and it is cast to unsigned only after that check.
        sent = echoed >= 0 && std::uintmax_t(echoed) == size;
        if (!sent)
          out(10) << prefix << ": file size comparison failed: us: " << size << ", them: " << echoed
                  << "\n";
      }
      if (!sent) {
        out(10) << prefix << ": unable to upload " << path << ", aborting.\n";
        throw vw::Aborted(kImageFailed);
      }
      ++k;
      // After picture k of n the bar shows (k − 1)/n of this step. Traced with 4 pictures: the
      // fourth reports 0.1 + 0.75 × 0.6 = 0.55.
      range.report(double(k - 1) / n);
    }
  }
}

int BugUploadThread::create_job_template(vw::ProgressCallback const& callback, int image_set_id) {
  static const std::string prefix = "BugUploadThread::create_job_template";
  // The template's name is "[bug] " plus the set's name, which is "[bug] Unnamed Set" when
  // set_name was never called.
  StepRange{callback, 0.8, 0.85}.report(0);
  std::string reply;
  if (!smart_post(m_base_url + "/farm/create_job_template", callback, reply,
                  {{"description", m_description},
                   {"image_set_id", std::to_string(image_set_id)},
                   {"image_set_name", m_name},
                   {"job_template_name", "[bug] " + m_name}},
                  {})) {
    out(10) << prefix << ": error creating job template.  aborting.\n";
    throw vw::Aborted(kUploadFailed);
  }
  const int id = int(read_number(prefix, reply));
  out(30) << prefix << ": " << id << "\n";
  return id;
}

int BugUploadThread::create_job(vw::ProgressCallback const& callback, int job_template_id) {
  static const std::string prefix = "BugUploadThread::create_job";
  StepRange{callback, 0.85, 0.9}.report(0);
  std::string reply;
  // The job points at the template and carries the stitcher's platform and version and the status
  // "bug report".
  if (!smart_post(m_base_url + "/farm/create_job", callback, reply,
                  {{"job_template_id", std::to_string(job_template_id)},
                   {"platform", m_stitcher->m_stitcher_platform},
                   {"status", "bug report"},
                   {"stitcher_version", m_stitcher->m_stitcher_version}},
                  {})) {
    out(10) << prefix << ": error creating job.  aborting.\n";
    throw vw::Aborted(kUploadFailed);
  }
  const int id = int(read_number(prefix, reply));
  out(30) << prefix << ": " << id << "\n";
  return id;
}

void BugUploadThread::upload_velmora_file(vw::ProgressCallback const& callback, int job_id) {
  static const std::string prefix = "BugUploadThread::upload_velmora_file";
  StepRange{callback, 0.9, 0.95}.report(0);
  const std::string path = m_stitcher->m_velmora_filename;
  // Only the base name travels with the file, so the server never sees the local folders.
  const std::string name = fs::path(path).filename().string();
  out(30) << prefix << ": .velmora file: " << name << " with full path: " << path << "\n";
  if (path.empty()) {
    out(10) << prefix << ": No velmora file.  Not stitched?\n";
    throw vw::Aborted("No .velmora file.  Try stitching.");
  }
  if (!is_regular(path)) {
    out(10) << prefix << ": error: " << name << " does not exist, unable to upload\n";
    throw vw::Aborted("Unabe to find .velmora file.  Aborting.");
  }
  out(30) << prefix << ": attempting to upload " << name << "\n";
  callback.abort_if_requested();
  const std::uintmax_t size = size_of(path);
  std::string reply;
  // A single request with smart_post's own attempts. Unlike a picture, a size mismatch here is not
  // sent again but aborts the run.
  if (!smart_post(m_base_url + "/farm/upload_file", callback, reply,
                  {{"file_type", "velmora"}, {"id_field_name", "job_id"}, {"id_value", std::to_string(job_id)}},
                  {{name, path}})) {
    out(10) << prefix << ": error uploading log.  aborting.\n";
    throw vw::Aborted(kUploadFailed);
  }
  const long long echoed = read_number(prefix, reply);
  if (echoed < 0 || std::uintmax_t(echoed) != size) {
    out(10) << prefix << ": file size comparison failed: us: " << size << ", them: " << echoed << "\n";
    throw vw::Aborted("Uploading the velmora failed.");
  }
}

void BugUploadThread::upload_log(vw::ProgressCallback const& callback, int job_id) {
  static const std::string prefix = "BugUploadThread::upload_log";
  StepRange{callback, 0.95, 1.0}.report(0);
  const std::string name = m_stitcher->m_logfile;
  // The log is looked up only inside the project's data directory. The name from the project file
  // is never used as a path of its own.
  const std::string path = m_stitcher->data_directory() + "/" + name;
  out(30) << prefix << ": Logfile: " << name << " located at " << path << "\n";
  // The name comes from the project file: anything but a plain file name
  // inside the data directory could make a crafted project send another file.
  if (!is_plain_file_name(name) || !is_regular_not_link(path)) {
    out(10) << prefix << ": Error: " << name << " does not exist, unable to upload\n";
    throw vw::Aborted("Recorded log file does not exist.  Aborting.");
  }
  out(30) << prefix << ": Attempting to upload " << name << "\n";
  const std::uintmax_t size = size_of(path);
  std::string reply;
  if (!smart_post(m_base_url + "/farm/upload_file", callback, reply,
                  {{"file_type", "log"}, {"id_field_name", "job_id"}, {"id_value", std::to_string(job_id)}},
                  {{name, path}})) {
    out(10) << prefix << ": error uploading log.  aborting.\n";
    throw vw::Aborted(kUploadFailed);
  }
  // The same size check as for the project file. When it passes, the last call sets the bar to
  // 1.0.
  const long long echoed = read_number(prefix, reply);
  if (echoed < 0 || std::uintmax_t(echoed) != size) {
    out(10) << prefix << ": File size comparison failed: us: " << size << ", them: " << echoed << "\n";
    throw vw::Aborted("Uploading the log failed.");
  }
  // The last step done: the wizard's bar shows the whole report sent.
  StepRange{callback, 0.95, 1.0}.report(1);
}
