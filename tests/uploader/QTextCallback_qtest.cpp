// Tests of the Qt text callback: prefixed messages become signals, queued to
// the GUI thread when a job sends them; the abort slot raises the flag.
#include "uploader/QTextCallback.h"

#include <QSignalSpy>
#include <QTest>

#include <thread>

class QTextCallbackTest : public QObject {
  Q_OBJECT

private slots:
  // Each row gives a prefix, a message and the text the signal must carry. A non-empty prefix is
  // joined to the message by a newline, and an empty prefix adds nothing. The last row checks that
  // non-ASCII text survives the round trip through std::string, since toStdString encodes as
  // UTF-8.
  void messages_are_emitted_after_prefixing_data() {
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    QTest::newRow("both") << "Uploading" << "done" << "Uploading\ndone";
    QTest::newRow("no prefix") << "" << "done" << "done";
    QTest::newRow("utf-8") << "" << QString::fromUtf8("Zürich.jpg") << QString::fromUtf8("Zürich.jpg");
  }

  void messages_are_emitted_after_prefixing() {
    QFETCH(QString, prefix);
    QFETCH(QString, message);
    QFETCH(QString, expected);
    QTextCallback callback;
    callback.set_prefix(prefix.toStdString());
    // The spy is attached before send_message, so the direct emission in this thread is counted
    // exactly once.
    QSignalSpy spy(&callback, &QTextCallback::send_message_qstring);
    callback.send_message(message.toStdString());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), expected);
  }

  void message_from_a_job_thread_reaches_the_gui_thread() {
    QTextCallback callback;
    QString received;
    Qt::HANDLE receiver_thread = nullptr;
    QObject gui_object;
    connect(&callback, &QTextCallback::send_message_qstring, &gui_object,
            [&](const QString& text) {
              received = text;
              receiver_thread = QThread::currentThreadId();
            },
            Qt::QueuedConnection);
    std::thread job([&] { callback.send_message("step 1"); });
    // After join the signal has been emitted but not yet delivered. QTRY_COMPARE spins the event
    // loop, and that delivers the queued call.
    job.join();
    QTRY_COMPARE(received, QString("step 1"));
    QCOMPARE(receiver_thread, QThread::currentThreadId());
  }

  void abort_slot_raises_the_flag() {
    QTextCallback callback;
    QVERIFY(!callback.abort_requested());
    QSignalSpy values(&callback, &QTextCallback::send_progress_value);
    // Calling the slot by name goes through the meta-object system. Because the callback lives in
    // this thread, the call is direct and the flag is already set on the next line.
    QMetaObject::invokeMethod(&callback, "request_abort");
    QVERIFY(callback.abort_requested());
    // Raising the abort flag does not stop the progress signal from being emitted.
    emit callback.send_progress_value(3);
    QCOMPARE(values.count(), 1);
  }
};

QTEST_GUILESS_MAIN(QTextCallbackTest)
#include "QTextCallback_qtest.moc"
