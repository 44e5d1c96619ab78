// Sends a problem report about one stitched project to the report server: it
// logs in with the user's account there, creates an image set and uploads
// every picture of the project's grid into it, creates a job template and a
// job for the set, and attaches the project file and the project's recorded
// log file to the job. The problem-report wizard owns one and starts it.
//
// Protocol: every request is a multipart POST to m_base_url + its path (text
// fields in name order, then the file part, whose file name is the file's base
// name) on one connection that keeps the server's cookies; the credentials go
// only with the login. A request is answered on libcurl success and status
// 200, accepted when the body begins with "ok" in any case; its value is the
// text after the first blank of the body's first line (an id, an echoed byte
// count, or the server's error word).
//   /farm/login              password, username                 0    .. 0.05
//   /farm/create_image_set   cols, name, rows           -> id    0.05 .. 0.1
//   /farm/upload_image       col, id, row + picture     -> size  0.1  .. 0.7
//   /farm/create_job_template  description, image_set_id, image_set_name,
//                            job_template_name          -> id    0.8  .. 0.85
//   /farm/create_job         job_template_id, platform, status,
//                            stitcher_version           -> id    0.85 .. 0.9
//   /farm/upload_file        file_type "velmora", id_field_name, id_value
//                            + project file             -> size  0.9  .. 0.95
//   /farm/upload_file        file_type "log", ... + log file -> size 0.95 .. 1
// The login and the image set get one attempt; once the image set exists a
// request gets up to 100, each repetition after a pause and a new login that
// itself gets a single attempt (so an unreachable server cannot nest logins).
//
// A run ends with finished() (succeeded() already true) or aborted(text): a
// failure text the wizard shows, "[[old]]" (the project records no log file),
// "[[invalid login]]", "" for a cancel, or "exception".
//
// Safety: the password is sent only in the login's form and never logged; the
// HTTP engine sends it over verified HTTPS (plain HTTP only to the loopback).
// The log file name comes from the project file, so only a plain file name
// naming a regular file inside the project's data directory is sent.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "uploader/QWorkerThread.h"

class VelmoraStitcher;
namespace velmora {
class HttpMulti;
}

class BugUploadThread : public QWorkerThread {
  Q_OBJECT

 public:
  explicit BugUploadThread(QObject* parent = nullptr);
  ~BugUploadThread() override;

  void set_name(std::string const& name) { m_name = name; }
  void set_description(std::string const& description) { m_description = description; }
  // GUI thread: keeps the three and starts the thread.
  void start(std::shared_ptr<VelmoraStitcher> stitcher, std::string const& username,
             std::string const& password);
  bool succeeded() const { return m_succeeded; }

  // The pause before a repeated attempt (10 s; tests shorten it).
  void set_retry_pause(double seconds) { m_retry_pause_sec = seconds; }
  std::string const& base_url() const { return m_base_url; }

  // True when the log file name recorded in a project may be sent: a plain
  // file name, no folder part, not "." or "..".
  static bool is_plain_file_name(std::string const& name);

 protected:
  void run(vw::ProgressCallback const& callback) override;
  virtual void run_internal(vw::ProgressCallback const& callback);

 private:
  using Fields = std::map<std::string, std::string>;

  // One request with its attempts; true when accepted (reply = the body).
  // Throws vw::Aborted with the abort text when a reply cannot be read or a
  // re-login fails.
  bool smart_post(std::string const& url, vw::ProgressCallback const& callback, std::string& reply,
                  Fields const& fields, Fields const& files);
  // The decimal number at the start of an accepted reply's value; throws
  // vw::Aborted("Bug upload failed.") when there is none.
  long long read_number(std::string const& prefix, std::string const& reply) const;

  void login(vw::ProgressCallback const& callback);
  int create_image_set(vw::ProgressCallback const& callback);
  void upload_images(vw::ProgressCallback const& callback, int image_set_id);
  int create_job_template(vw::ProgressCallback const& callback, int image_set_id);
  int create_job(vw::ProgressCallback const& callback, int job_template_id);
  void upload_velmora_file(vw::ProgressCallback const& callback, int job_id);
  void upload_log(vw::ProgressCallback const& callback, int job_id);

  std::string m_base_url;
  std::shared_ptr<velmora::HttpMulti> m_http;
  std::shared_ptr<VelmoraStitcher> m_stitcher;
  std::string m_username;
  std::string m_password;
  std::string m_name = "Unnamed Set";
  std::string m_description;
  bool m_logged_in = false;
  std::string m_error;
  std::atomic<bool> m_succeeded{false};
  double m_retry_pause_sec = 10.0;
  bool m_relogging_in = false;  // a re-login gets a single attempt
};
