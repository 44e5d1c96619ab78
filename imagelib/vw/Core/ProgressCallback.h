// Progress reporting and cancellation for long operations.
//
// A job reports fractions 0..1 into a ProgressCallback; the owner may request
// an abort from another thread, and the job ends at its next check with
// vw::Aborted. Sub-ranges of a job get a SubProgressCallback; several worker
// threads feeding one parent each get a ThreadProgressCallback with a share.
//
// The base class keeps the abort flag and the progress under one mutex, which
// derived callbacks (the GUI bridge) use for their own bookkeeping too. All
// operations are const so that a job can take its callback by const
// reference and still report, and a worker can request an abort of the whole
// job through the const parent it was given.
#pragma once

#include <mutex>
#include <string>

namespace vw {

class ProgressCallback {
public:
  ProgressCallback() = default;
  ProgressCallback(const ProgressCallback&) = delete;
  ProgressCallback& operator=(const ProgressCallback&) = delete;
  virtual ~ProgressCallback() = default;

  // Sets the progress (base: stored only, never throws).
  virtual void report_progress(double progress) const;
  // Adds to the progress, for reporters that only know their own steps.
  virtual void report_incremental_progress(double increment) const;
  // The job ended on an abort or error (base: nothing; the text reaches nobody).
  virtual void report_aborted(const std::string& why = std::string()) const;
  // The job has completed (base: the progress becomes 1).
  virtual void report_finished() const;

  virtual bool abort_requested() const;
  // Raises the abort flag; it is never cleared.
  virtual void request_abort() const;
  // Throws vw::Aborted (empty text) when abort_requested(); logs the throw at
  // level 30.
  void abort_if_requested() const;

  // The progress last reported (or accumulated), under the mutex.
  double progress() const;

  // A process-wide callback for callers that want no reports. It ignores
  // reports and abort requests, so no user of it can cancel another.
  static const ProgressCallback& dummy_instance();

protected:
  // Guards m_progress and m_abort_requested; derived classes may guard their
  // own progress bookkeeping with it. Never held while calling another callback.
  mutable std::mutex m_mutex;
  mutable double m_progress = 0.0;
  mutable bool m_abort_requested = false;
};

// Common part of the callbacks that report into a parent: aborts are the
// parent's (abort_requested asks it, request_abort raises it), texts of
// report_aborted go to it, and report_finished reports 1 into this callback
// (it does not finish the parent's job). The parent must outlive the child.
class ChildProgressCallback : public ProgressCallback {
public:
  void report_aborted(const std::string& why = std::string()) const override;
  void report_finished() const override;
  bool abort_requested() const override;
  void request_abort() const override;

protected:
  explicit ChildProgressCallback(const ProgressCallback& parent) : m_parent(parent) {}
  const ProgressCallback& m_parent;
};

// Maps its own 0..1 onto [from, to] of the parent: every report, absolute or
// incremental, reports from + (to - from) * f to the parent, f being this
// callback's progress after the report. Every report throws vw::Aborted once
// the parent is aborted.
class SubProgressCallback : public ChildProgressCallback {
public:
  SubProgressCallback(const ProgressCallback& parent, double from, double to);

  void report_progress(double progress) const override;
  void report_incremental_progress(double increment) const override;

  double from() const { return m_from; }
  double to() const { return m_to; }

private:
  void report(double value, bool incremental) const;

  double m_from, m_to;
  mutable std::mutex m_report_mutex;  // keeps parent reports in progress order
};

// One worker's view of a parent that several workers feed: each increase of
// this callback's own progress, times share, is added to the parent
// (report_incremental_progress), so n workers with share 1/n each bring the
// parent from 0 to 1. Decreases are not forwarded, and progress lost to a
// decrease is not forwarded twice. Every report throws vw::Aborted once the
// parent is aborted. Used by one worker thread at a time.
class ThreadProgressCallback : public ChildProgressCallback {
public:
  ThreadProgressCallback(const ProgressCallback& parent, double share);

  void report_progress(double progress) const override;
  void report_incremental_progress(double increment) const override;

private:
  void forward(double value, bool incremental) const;

  double m_share;
  mutable double m_forwarded = 0.0;  // highest progress already passed on, under m_mutex
};

}  // namespace vw
