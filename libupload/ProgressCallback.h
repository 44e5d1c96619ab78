// Progress and cancellation callbacks of the upload library, independent of
// any GUI. Producers report fractions 0..1 and poll abort_if_requested() where
// a cancel may take effect; the owner calls request_abort() from any thread.
#pragma once

#include <atomic>
#include <string>

namespace velmora {

class ProgressCallback {
public:
  ProgressCallback() = default;
  ProgressCallback(const ProgressCallback&) = delete;
  ProgressCallback& operator=(const ProgressCallback&) = delete;
  virtual ~ProgressCallback();

  virtual void report_progress(double fraction) const;
  virtual void report_aborted(std::string text) const;
  virtual void report_finished() const;
  // Subclasses may answer from elsewhere (a worker thread's own flag).
  virtual bool abort_requested() const;
  // Logs "velmora::abort_if_requested throwing Exception" at level 30 and
  // throws velmora::Exception with an empty message when abort_requested();
  // otherwise returns false.
  virtual bool abort_if_requested() const;
  virtual void request_abort();

  // One process-wide callback that reports nowhere and is never aborted.
  static const ProgressCallback& dummy_instance();

private:
  std::atomic<bool> m_abort_requested{false};
};

// A text progress bar on standard output:
//   \r<pre>[*****.....] 50%<post><blanks up to post_width>
class TerminalProgressCallback : public ProgressCallback {
public:
  explicit TerminalProgressCallback(std::string pre_text = std::string(),
                                    std::string post_text = std::string(), int post_width = 0,
                                    unsigned bar_width = 50);

  void report_progress(double fraction) const override;
  void report_aborted(std::string text) const override;
  void report_finished() const override;

private:
  std::string m_pre_text;
  std::string m_post_text;
  int m_post_width;
  unsigned m_bar_width;
};

}  // namespace velmora
