// Tests of the Preferences dialog on a temporary settings file: loading,
// enabling the proxy fields, the checks of Ok and what they leave stored.
#include "uploader/OptionsDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <memory>

#include "tests/common/support/TempDir.h"
#include "uploader/Settings.h"

namespace {

// The dialog as a caller shows it, with its widgets found by object name.
struct Shown {
  // Opens the dialog with open(), which returns at once, so the test keeps control while the
  // dialog is visible, then looks each widget up by object name; a renamed widget leaves its
  // pointer null.
  Shown() {
    dialog.open();
    use_proxy = dialog.findChild<QCheckBox*>("useProxy");
    address = dialog.findChild<QLineEdit*>("proxyAddress");
    port = dialog.findChild<QLineEdit*>("proxyPort");
    ok = dialog.findChild<QPushButton*>("okButton");
    cancel = dialog.findChild<QPushButton*>("cancelButton");
  }
  // The box is set before the texts, as a user would set them; setText still changes a field while
  // it is disabled, so a row can fill the fields with the proxy off.
  void fill(bool on, QString const& address_text, QString const& port_text) {
    use_proxy->setChecked(on);
    address->setText(address_text);
    port->setText(port_text);
  }
  // Presses Ok and returns the text of every critical box it raised (each
  // closed with its OK button).
  QStringList press_ok() {
    // The texts of the counted boxes, in the order they appeared.
    QStringList boxes;
    QTimer closer;
    // click() runs the Ok handler synchronously, and a critical box inside it blocks in its own
    // event loop, so only a timer firing inside that loop can reach and close the box.
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        if (box->icon() == QMessageBox::Critical && box->windowTitle() == "Error") boxes << box->text();
        // Any modal box is closed, whatever its icon or title, so an unexpected box cannot hang
        // the test; only critical boxes titled "Error" are recorded.
        box->button(QMessageBox::Ok)->click();
      }
    });
    // The timer is started before the click and keeps firing every 20 ms, so several boxes raised
    // one after another are each collected.
    closer.start(20);
    ok->click();
    // The timer is destroyed here, so no later box is touched.
    return boxes;
  }

  // Declared before the pointers; the widgets they point to are children of this dialog and live
  // as long as it does.
  OptionsDialog dialog;
  QCheckBox* use_proxy;
  QLineEdit* address;
  QLineEdit* port;
  QPushButton* ok;
  QPushButton* cancel;
};

}  // namespace

class OptionsDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::TempDir> m_dir;

  // Reads the shared settings object directly, so an invalid QVariant means the key was never
  // written.
  QVariant stored(const char* key) { return g_settings->value(key); }

 private slots:
  void init() {
    // init runs before every test slot, so each test starts on a new, empty settings file and no
    // stored value carries over from an earlier test.
    m_dir = std::make_unique<velmora_test::TempDir>();
    create_settings(QString::fromStdString(*m_dir / "settings.ini"));
  }

  void form_names_and_texts() {
    Shown s;
    QCOMPARE(s.dialog.windowTitle(), QString("Preferences"));
    QCOMPARE(s.use_proxy->text(), QString("My internet connection uses a proxy server"));
    QCOMPARE(s.ok->text(), QString("Ok"));
    QCOMPARE(s.cancel->text(), QString("Cancel"));
    QVERIFY(s.dialog.findChild<QWidget*>("networkGroup"));
  }

  void fields_follow_the_box() {
    Shown s;
    // With an empty settings file, the box is unchecked, the fields are empty, and both fields are
    // disabled.
    QVERIFY(!s.use_proxy->isChecked());
    QVERIFY(s.address->text().isEmpty() && s.port->text().isEmpty());
    QVERIFY(!s.address->isEnabled() && !s.port->isEnabled());
    s.use_proxy->setChecked(true);
    QVERIFY(s.address->isEnabled() && s.port->isEnabled());
    s.address->setText("proxy.lan");
    s.port->setText("3128");
    // Unchecking disables the fields but keeps their text, so checking the box again brings the
    // typed values back.
    s.use_proxy->setChecked(false);
    QVERIFY(!s.address->isEnabled() && !s.port->isEnabled());
    QCOMPARE(s.address->text(), QString("proxy.lan"));
    QCOMPARE(s.port->text(), QString("3128"));
  }

  void loads_the_stored_proxy() {
    // "2" is the Qt::Checked value stored as a string, and the dialog must show it as checked.
    g_settings->setValue("useProxy", "2");
    g_settings->setValue("proxyAddress", "proxy.lan");
    g_settings->setValue("proxyPort", "3128");
    Shown s;
    QVERIFY(s.use_proxy->isChecked());
    QVERIFY(s.address->isEnabled() && s.port->isEnabled());
    QCOMPARE(s.address->text(), QString("proxy.lan"));
    QCOMPARE(s.port->text(), QString("3128"));
  }

  void refused_ok_stores_nothing_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("error");
    // Shared by the three range rows: 0 is below the range, -1 is negative, and 99999 is above
    // 65535.
    const QString range = "Proxy port must be a number from 1 to 65535";
    // The port "abc" is also invalid, yet only the address error is expected, so the address is
    // checked first and checking stops at the first failure.
    QTest::newRow("no address") << "" << "abc" << "Must enter a proxy server address";
    QTest::newRow("no port") << "proxy.lan" << "" << "Must enter a proxy server port";
    QTest::newRow("text port") << "proxy.lan" << "abc" << "Proxy port must be a number";
    QTest::newRow("port 0") << "proxy.lan" << "0" << range;
    QTest::newRow("port -1") << "proxy.lan" << "-1" << range;
    QTest::newRow("port 99999") << "proxy.lan" << "99999" << range;
  }
  void refused_ok_stores_nothing() {
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(QString, error);
    // An earlier address, which shows that a refused Ok overwrites nothing.
    g_settings->setValue("proxyAddress", "old.lan");
    Shown s;
    s.fill(true, address, port);
    // Exactly one box, holding the row's message.
    QCOMPARE(s.press_ok(), QStringList{error});
    // A refused Ok leaves the dialog open, and only Cancel closes it.
    QVERIFY(s.dialog.isVisible());
    s.cancel->click();
    QVERIFY(!s.dialog.isVisible());
    QVERIFY(!stored("useProxy").isValid());
    QVERIFY(!stored("proxyPort").isValid());
    QCOMPARE(stored("proxyAddress").toString(), QString("old.lan"));
    // With useProxy never stored, proxy_setting reports no server.
    QCOMPARE(proxy_setting(0).server, std::string());
  }

  void accepted_ok_stores_all_three() {
    Shown s;
    // An address with a user part before "@" must be stored verbatim.
    s.fill(true, "user:secret@proxy.lan", "8080");
    QCOMPARE(s.press_ok(), QStringList());
    QVERIFY(!s.dialog.isVisible());
    QCOMPARE(s.dialog.result(), int(QDialog::Accepted));
    // The switch is written as the number 2, the Qt::Checked value.
    QCOMPARE(stored("useProxy").toInt(), 2);
    QCOMPARE(stored("proxyAddress").toString(), QString("user:secret@proxy.lan"));
    QCOMPARE(stored("proxyPort").toString(), QString("8080"));
    QCOMPARE(proxy_setting(0).server, std::string("user:secret@proxy.lan"));
    // The stored port text is read back as the number 8080.
    QCOMPARE(proxy_setting(0).port, 8080);
  }

  void proxy_off_is_stored_unchecked() {
    g_settings->setValue("useProxy", 2);
    Shown s;
    // With the proxy off, Ok runs no checks: the empty address and the text port both pass.
    s.fill(false, "", "abc");
    QCOMPARE(s.press_ok(), QStringList());
    QVERIFY(!s.dialog.isVisible());
    // 0 is the Qt::Unchecked value.
    QCOMPARE(stored("useProxy").toInt(), 0);
    // The field text is stored as it stands, even when it is not a number.
    QCOMPARE(stored("proxyPort").toString(), QString("abc"));
    // With the switch off, there is no server, whatever number is passed.
    QCOMPARE(proxy_setting(80).server, std::string());
  }

  // However "useProxy" was written (by this dialog, an older version or by
  // hand), readers take any non-zero number or "true" as on.
  void stored_switch_reads_as_a_boolean_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("on");
    QTest::newRow("2") << QVariant("2") << true;
    QTest::newRow("true") << QVariant("true") << true;
    QTest::newRow("1") << QVariant("1") << true;
    QTest::newRow("int 2") << QVariant(2) << true;
    QTest::newRow("0") << QVariant("0") << false;
    QTest::newRow("false") << QVariant("false") << false;
    QTest::newRow("absent") << QVariant() << false;
  }
  void stored_switch_reads_as_a_boolean() {
    QFETCH(QVariant, value);
    QFETCH(bool, on);
    // The "absent" row writes nothing, so the key stays missing.
    if (value.isValid()) g_settings->setValue("useProxy", value);
    g_settings->setValue("proxyAddress", "proxy.lan");
    g_settings->setValue("proxyPort", "3128");
    // The stored-value reader and the dialog below must agree on every row.
    QCOMPARE(proxy_setting(0).server.empty(), !on);
    Shown s;
    QCOMPARE(s.use_proxy->isChecked(), on);
  }
};

QTEST_MAIN(OptionsDialogTest)
#include "OptionsDialog_qtest.moc"
