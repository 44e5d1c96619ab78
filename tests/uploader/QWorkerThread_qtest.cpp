// Tests of the job-thread base: signals of a run, statistics lines, cancel,
// pause and the error convention of subclasses.
#include "uploader/QWorkerThread.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <functional>
#include <stdexcept>

#include <vw/Core/Exception.h>
#include <vw/Core/Stopwatch.h>

#include "common/Global.h"
#include "tests/common/support/LogCapture.h"

namespace {

// A job thread whose body is given by the test; it follows the subclass
// convention for errors.
class JobThread : public QWorkerThread {
public:
  explicit JobThread(std::function<void(const vw::ProgressCallback&)> body) : m_body(std::move(body)) {}
  // stop() is called before the QThread base is destroyed, so a test that ends early never leaves
  // the thread running.
  ~JobThread() override { stop(); }

protected:
  // vw::Aborted passes through unchanged. Any other std::exception is reported through
  // global::unexpected_exception and rethrown as vw::Aborted("exception"), which is the message
  // the aborted signal then carries.
  void run(const vw::ProgressCallback& callback) override {
    try {
      m_body(callback);
    } catch (const vw::Aborted&) {
      throw;
    } catch (const std::exception& e) {
      global::unexpected_exception(e, __FILE__, __LINE__, "JobThread");
      throw vw::Aborted("exception");
    }
  }

private:
  std::function<void(const vw::ProgressCallback&)> m_body;
};

// Collects the first argument of each emission, as an int and in emission order.
QList<int> emitted(const QSignalSpy& spy) {
  QList<int> values;
  for (const auto& args : spy) values.append(args.at(0).toInt());
  return values;
}

// The search restarts at at + 1, so overlapping occurrences are counted too.
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

class QWorkerThreadTest : public QObject {
  Q_OBJECT

private slots:
  void run_reemits_progress_and_finished_with_statistics() {
    LogCapture log;
    JobThread thread([](const vw::ProgressCallback& callback) {
      // The progress signal carries 25, 50 and 100. The fall from 0.25 to 0.2 emits no signal and
      // writes no statistics line.
      for (double p : {0.25, 0.2, 0.5, 1.0}) callback.report_progress(p);
      callback.report_finished();
    });
    QSignalSpy progress(&thread, &QWorkerThread::progress);
    QSignalSpy finished(&thread, &QWorkerThread::finished);
    QSignalSpy aborted(&thread, &QWorkerThread::aborted);
    thread.start();
    QVERIFY(thread.wait(10000));
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(emitted(progress), (QList<int>{25, 50, 100}));
    QCOMPARE(aborted.count(), 0);
    // Once the run has ended, the thread holds no callback.
    QVERIFY(!thread.current_callback());

    const std::string text = log.text();
    QCOMPARE(count(text, ", Progress 25%]"), 1);
    QCOMPARE(count(text, ", Progress 50%]"), 1);
    QCOMPARE(count(text, ", Progress 100%]"), 1);
    QCOMPARE(count(text, "[Time "), 4);  // three steps and the end
  }

  void statistics_label_uses_the_thread_scale() {
    LogCapture log;
    JobThread thread([](const vw::ProgressCallback& callback) { callback.report_progress(0.42); });
    // With a scale of 10000, progress 0.42 is emitted as 4200, while the log label still reads
    // 42%.
    thread.set_progress_scale(10000);
    QSignalSpy progress(&thread, &QWorkerThread::progress);
    thread.start();
    QVERIFY(thread.wait(10000));
    QTRY_COMPARE(progress.count(), 1);
    QCOMPARE(progress.at(0).at(0).toInt(), 4200);
    QCOMPARE(count(log.text(), ", Progress 42%]"), 1);
  }

  void abort_ends_the_job_with_empty_message() {
    LogCapture log;
    std::atomic<bool> started{false};
    JobThread thread([&](const vw::ProgressCallback& callback) {
      started = true;
      // The loop has no exit. Only the vw::Aborted thrown out of report_progress after abort()
      // ends it.
      for (;;) callback.report_progress(0.0);  // ends only by the abort
    });
    QSignalSpy aborted(&thread, &QWorkerThread::aborted);
    thread.start();
    // Waits until the job is inside its body and holds a callback, because abort() on an idle
    // thread does nothing.
    QTRY_VERIFY(started && thread.current_callback());
    thread.abort();
    QVERIFY(thread.wait(10000));
    QTRY_COMPARE(aborted.count(), 1);
    // A requested abort carries an empty message, unlike the "exception" message of an unexpected
    // error.
    QCOMPARE(aborted.at(0).at(0).toString(), QString());
    QVERIFY(log.text().find("QWorkerThread catching vw::Aborted and emitting aborted()\n") !=
            std::string::npos);

    // A new run gets a new callback: the abort does not carry over.
    JobThread second([](const vw::ProgressCallback& callback) { callback.report_finished(); });
    QSignalSpy finished(&second, &QWorkerThread::finished);
    second.start();
    QVERIFY(second.wait(10000));
    QTRY_COMPARE(finished.count(), 1);
  }

  void stop_requests_abort_and_waits() {
    JobThread thread([](const vw::ProgressCallback& callback) {
      for (;;) callback.report_progress(0.5);
    });
    QSignalSpy aborted(&thread, &QWorkerThread::aborted);
    thread.start();
    QTRY_VERIFY(thread.current_callback());
    thread.stop();
    // stop() returns only after the thread has finished, so isFinished holds at once.
    QVERIFY(thread.isFinished());
    QTRY_COMPARE(aborted.count(), 1);
  }

  void restarted_run_forgets_the_earlier_abort() {
    std::atomic<int> runs{0};
    JobThread thread([&](const vw::ProgressCallback& callback) {
      if (++runs == 1) {
        for (;;) callback.report_progress(0.1);
      }
      callback.report_progress(0.9);
      callback.report_finished();
    });
    QSignalSpy aborted(&thread, &QWorkerThread::aborted);
    QSignalSpy finished(&thread, &QWorkerThread::finished);
    thread.start();
    QTRY_VERIFY(thread.current_callback());
    thread.stop();
    // The second run gets a fresh callback: it reaches report_finished, and aborted stays at the
    // single emission from the first run.
    thread.start();
    QVERIFY(thread.wait(10000));
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(aborted.count(), 1);
  }

  void unexpected_error_ends_with_exception() {
    JobThread thread([](const vw::ProgressCallback& callback) {
      callback.report_progress(0.1);
      throw std::runtime_error("disk on fire");
    });
    QSignalSpy aborted(&thread, &QWorkerThread::aborted);
    QSignalSpy finished(&thread, &QWorkerThread::finished);
    thread.start();
    QVERIFY(thread.wait(10000));
    QTRY_COMPARE(aborted.count(), 1);
    QCOMPARE(aborted.at(0).at(0).toString(), QString("exception"));
    QCOMPARE(finished.count(), 0);
    // The text names the exception's message and the context string passed to
    // unexpected_exception.
    QVERIFY(global::unexpected_exception_text().find("Unexpected exception disk on fire caught in JobThread") !=
            std::string::npos);
  }

  void pause_blocks_the_worker_until_resumed() {
    auto watch = vw::global_stopwatch_set().get("QWorkerThreadTest::job");
    std::atomic<bool> go{false};
    std::atomic<bool> passed{false};
    JobThread thread([&](const vw::ProgressCallback& callback) {
      vw::ScopedWatch timing(watch);
      callback.report_progress(0.1);
      while (!go) QThread::yieldCurrentThread();
      callback.report_progress(0.2);  // blocks while paused
      passed = true;
      callback.report_finished();
    });
    QSignalSpy progress(&thread, &QWorkerThread::progress);
    QSignalSpy finished(&thread, &QWorkerThread::finished);
    thread.start();
    QTRY_COMPARE(progress.count(), 1);
    thread.pause();
    go = true;
    // The job's watch is stopped only inside the pause step.
    QTRY_COMPARE(watch->running_count(), 0);
    // Even with go set, passed is still false, which shows the worker is held inside
    // report_progress.
    QVERIFY(!passed);
    thread.unpause();
    QVERIFY(thread.wait(10000));
    QVERIFY(passed);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(emitted(progress), (QList<int>{10, 20}));
  }

  // None of the controls needs a running job; on an idle thread they leave no callback and no
  // thread behind.
  void controls_on_an_idle_thread_do_nothing() {
    JobThread thread([](const vw::ProgressCallback&) {});
    thread.abort();
    thread.pause();
    thread.unpause();
    thread.stop();
    QVERIFY(!thread.current_callback());
    QVERIFY(!thread.isRunning());
  }
};

QTEST_GUILESS_MAIN(QWorkerThreadTest)
#include "QWorkerThread_qtest.moc"
