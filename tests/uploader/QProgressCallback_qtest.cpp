// Tests of the Qt progress callback: scaling, monotonic emission, range,
// abort and pause.
#include "uploader/QProgressCallback.h"

#include <QSignalSpy>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <vw/Core/Exception.h>
#include <vw/Core/Stopwatch.h>

#include "tests/common/support/LogCapture.h"

namespace {

// First argument of each captured progress signal as an int, in emission order.
QList<int> emitted(const QSignalSpy& spy) {
  QList<int> values;
  for (const auto& args : spy) values.append(args.at(0).toInt());
  return values;
}

// Reports on a thread of its own; done is set once the report has returned.
class Reporter {
public:
  // The thread starts in the initializer list; m_thread is declared last so both atomics exist
  // before the thread writes them. callback is held by reference and must outlive the Reporter.
  Reporter(const QProgressCallback& callback, double p)
      : m_thread([this, &callback, p] {
          try {
            callback.report_progress(p);
          } catch (const vw::Aborted&) {
            m_threw = true;
          }
          // Set after the report returns or throws, so done() false means the thread is still
          // inside report_progress.
          m_done = true;
        }) {}
  // Joining here keeps a joinable std::thread from being destroyed, which would call
  // std::terminate.
  ~Reporter() { join(); }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  bool done() const { return m_done; }
  bool threw() const { return m_threw; }

private:
  std::atomic<bool> m_done{false};
  std::atomic<bool> m_threw{false};
  std::thread m_thread;
};

}  // namespace

class QProgressCallbackTest : public QObject {
  Q_OBJECT

private slots:
  // 100 × 0.005 = 0.5 rounds up to 1, 100 × 0.0049 = 0.49 rounds to 0, 10000 × 0.12345 = 1234.5
  // gives 1235, and 1.01 is still accepted as 101.
  void scales_fraction_data() {
    QTest::addColumn<int>("scale");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<int>("expected");
    QTest::newRow("half") << 100 << 0.5 << 50;
    QTest::newRow("rounds up at one half") << 100 << 0.005 << 1;
    QTest::newRow("rounds down below one half") << 100 << 0.0049 << 0;
    QTest::newRow("stitch scale") << 10000 << 0.12345 << 1235;
    QTest::newRow("upper tolerance") << 100 << 1.01 << 101;
  }

  void scales_fraction() {
    QFETCH(int, scale);
    QFETCH(double, fraction);
    QFETCH(int, expected);
    QProgressCallback callback;
    callback.set_progress_scale(scale);
    QSignalSpy spy(&callback, &QProgressCallback::progress);
    callback.report_progress(fraction);
    QCOMPARE(emitted(spy), QList<int>{expected});
  }

  // No scale is set and 0.3 emits 30, so the default is 100. The report below the start emits
  // nothing; the four later reports give three signals that never fall below 30, and the stored
  // progress ends at 0.4.
  void swallows_reports_that_go_backwards() {
    QProgressCallback callback;
    QSignalSpy spy(&callback, &QProgressCallback::progress);
    callback.report_progress(-0.005);  // in range, but below the starting 0
    for (double p : {0.3, 0.2, 0.3, 0.4}) callback.report_progress(p);
    QCOMPARE(emitted(spy), (QList<int>{30, 30, 40}));
    QCOMPARE(callback.vw::ProgressCallback::progress(), 0.4);
  }

  // Increments add to the stored progress: 0.25 twice emits 25 then 50 and leaves 0.5.
  void incremental_reports_accumulate() {
    QProgressCallback callback;
    QSignalSpy spy(&callback, &QProgressCallback::progress);
    callback.report_incremental_progress(0.25);
    callback.report_incremental_progress(0.25);
    QCOMPARE(emitted(spy), (QList<int>{25, 50}));
    QCOMPARE(callback.vw::ProgressCallback::progress(), 0.5);
  }

  void finished_is_a_signal() {
    QProgressCallback callback;
    QSignalSpy finished(&callback, &QProgressCallback::finished);
    QSignalSpy progress(&callback, &QProgressCallback::progress);
    callback.report_finished();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(progress.count(), 0);
  }

  // The out-of-tolerance report must end the process, so it runs in a forked child; the parent
  // expects a normal exit with status 1, which neither _exit(0) after the report nor _exit(3)
  // gives.
  void fraction_beyond_tolerance_ends_the_process() {
    QProgressCallback callback;
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
      // Keep the child's assertion text out of the test's output.
      if (!freopen("/dev/null", "w", stderr)) _exit(3);
      callback.report_progress(1.02);
      _exit(0);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 1);
  }

  // After request_abort both kinds of report throw vw::Aborted with empty text, only 0.1 is
  // emitted, and the abort check's log line appears.
  void report_after_abort_throws_with_empty_text() {
    LogCapture log;
    QProgressCallback callback;
    QSignalSpy spy(&callback, &QProgressCallback::progress);
    callback.report_progress(0.1);
    callback.request_abort();
    try {
      callback.report_progress(0.2);
      QFAIL("no abort");
    } catch (const vw::Aborted& e) {
      QCOMPARE(std::string(e.what()), std::string());
    }
    QVERIFY_THROWS_EXCEPTION(vw::Aborted, callback.report_incremental_progress(0.1));
    QCOMPARE(emitted(spy), QList<int>{10});
    QVERIFY(log.text().find("vw::ProgressCallback::abort_if_requested() throwing Aborted\n") !=
            std::string::npos);
  }

  // The watch runs in this thread; the reporter blocks in the pause step, which stops running
  // watches, so a count of 0 shows it arrived. One unpause lets it emit 50 once and restarts the
  // watch, with pausing logged before restarting.
  void pause_blocks_reporter_and_stops_running_stopwatches() {
    LogCapture log;
    auto watch = vw::global_stopwatch_set().get("QProgressCallbackTest::step");
    vw::ScopedWatch step(watch);
    QProgressCallback callback;
    QSignalSpy spy(&callback, &QProgressCallback::progress);
    callback.pause();
    callback.pause();  // a second pause changes nothing
    Reporter reporter(callback, 0.5);
    // The watch stops only inside the pause step, so seeing it stopped means the
    // reporter got there; it must still be blocked.
    QTRY_COMPARE(watch->running_count(), 0);
    QVERIFY(!reporter.done());
    QCOMPARE(spy.count(), 0);

    callback.unpause();  // one unpause resumes after two pauses
    reporter.join();
    QVERIFY(reporter.done());
    QVERIFY(!reporter.threw());
    QCOMPARE(watch->running_count(), 1);
    QCOMPARE(emitted(spy), QList<int>{50});
    const std::string text = log.text();
    const auto pausing = text.find("report_progress: pausing QProgressCallbackTest::step\n");
    const auto restarting = text.find("report_progress: restarting QProgressCallbackTest::step\n");
    QVERIFY(pausing != std::string::npos);
    QVERIFY(restarting != std::string::npos && restarting > pausing);
  }

  // An unpause with no pause leaves the callback unpaused, and a later pause still takes effect.
  void unpause_without_pause_changes_nothing() {
    QProgressCallback callback;
    callback.unpause();
    QVERIFY(!callback.is_paused());
    callback.report_progress(0.2);
    callback.pause();
    QVERIFY(callback.is_paused());
  }

  // The abort is requested while the reporter blocks; the unpause wakes it so the join returns.
  void abort_while_paused_wakes_reporter_and_next_report_throws() {
    QProgressCallback callback;
    callback.pause();
    Reporter reporter(callback, 0.3);
    callback.request_abort();
    callback.unpause();
    reporter.join();
    // The blocked report had passed its abort check before it blocked, or
    // throws it now; either way the next report throws.
    QVERIFY(reporter.done());
    QVERIFY_THROWS_EXCEPTION(vw::Aborted, callback.report_progress(0.4));
  }
};

QTEST_GUILESS_MAIN(QProgressCallbackTest)
#include "QProgressCallback_qtest.moc"
