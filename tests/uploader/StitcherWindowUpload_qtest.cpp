// Tests of upload from the stitcher window, built and not shown, against the
// stand-in service: a finished project's whole road (tiles, notes, finish,
// the Finished tab and standard output, quitting after it), the viewing
// address shown as a link only when it is a well-formed http(s) address, the
// record's fields and fields of view, the public service's minimum, user
// names with a server and the proxy setting, the request before pass 2 and
// Cancel, the aborted texts, and the batch-mode refusal without a stitch.
#include "uploader/StitcherWindow.h"

#include <QApplication>
#include <QLabel>
#include <QRect>
#include <QSettings>
#include <QTest>
#include <QTextDocument>

#include <iostream>
#include <cmath>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "StandinServer.h"
#include "common/Global.h"
#include "libupload/Uploader.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/PyramidFiles.h"
#include "tests/uploader/support/TemporarySettings.h"
#include "uploader/BatchDialog.h"
#include "uploader/Settings.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

constexpr int kWait = 60000;  // ms: generous for a loaded machine

bool near(std::string const& text, double expected) { return std::abs(std::stod(text) - expected) < 1e-9; }

std::string query(Json::Value const& request, char const* key) {
  Json::Value const& values = request["query"][key];
  return values.empty() ? std::string() : values[0].asString();
}

// A stand-in rule: requests of that proc get that body.
std::string answer_rule(std::string const& proc, std::string const& body) {
  Json::Value rule;
  rule["proc"] = proc;
  rule["body"] = body;
  return Json::writeString(Json::StreamWriterBuilder(), rule);
}

std::vector<Json::Value> requests_to(Json::Value const& all, std::string const& path, std::string const& proc = "") {
  std::vector<Json::Value> found;
  for (Json::Value const& r : all)
    if (r["path"].asString() == path && (proc.empty() || query(r, "proc") == proc)) found.push_back(r);
  return found;
}

// A label's or box's text as the user reads it.
QString shown_text(QString const& text) {
  if (!Qt::mightBeRichText(text)) return text;
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText();
}

// A box the window would have shown.
struct Box {
  QString title;
  QString text;  // as handed to the box
  QString shown() const { return shown_text(text); }
};

// Records the window's information boxes instead of showing them.
struct Boxes {
  Boxes() {
    stitcher_dialogs().information = [this](QWidget*, QString const& title, QString const& text) {
      seen.push_back({title, text});
    };
  }
  ~Boxes() { stitcher_dialogs().information = m_saved; }
  std::vector<Box> seen;

 private:
  decltype(StitcherDialogs::information) m_saved = stitcher_dialogs().information;
};

// Standard output into a string while it lives.
struct StdoutCapture {
  StdoutCapture() : m_saved(std::cout.rdbuf(m_stream.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(m_saved); }
  std::string text() const { return m_stream.str(); }

 private:
  std::ostringstream m_stream;
  std::streambuf* m_saved;
};

// The public service's host names for a test.
struct PublicHosts {
  explicit PublicHosts(std::vector<std::string> hosts) {
    velmora::PublicService service = m_saved;
    service.hosts = std::move(hosts);
    velmora::set_public_service(service);
  }
  ~PublicHosts() { velmora::set_public_service(m_saved); }

 private:
  velmora::PublicService m_saved = velmora::public_service();
};

// A window holding a finished project: the given pyramid (by default the
// small one of PyramidFiles.h, its tiles written), its notes and capture
// time, in FINISHED mode, with short transfer settings for the stand-in.
struct FinishedProject {
  explicit FinishedProject(QuadTreeInfo const* pyramid = nullptr) : window(std::make_unique<StitcherWindow>()) {
    info = pyramid ? *pyramid : velmora_test::small_pyramid(dir.path() + "/pano.data/tiles");
    if (!pyramid) velmora_test::write_tiles(info, 0, info.m_nlevels - 1);
    VelmoraStitcher& stitcher = *window->m_stitcher;
    stitcher.m_quadtree_info = info;
    stitcher.m_tile_status_set = std::make_shared<TileStatusSet>(info, 0);
    stitcher.m_capture_time = "2026:05:01 10:20:30";
    stitcher.add_note(100, "Total time 12 s\n");
    stitcher.finish_notes();
    window->set_stitch_mode(StitcherWindow::STITCH_FINISHED_MODE);
    window->set_timeout(20);
    window->set_nconnection(2);
    window->ui.username->setText("u");
    window->ui.password->setText("p");
  }
  ~FinishedProject() {
    // The window stops a running upload itself; nothing of it may outlive the
    // folder.
    window.reset();
  }
  // Waits until the upload has ended and the window has taken its end.
  bool wait_for_end() const {
    return QTest::qWaitFor(
        [&] { return window->m_upload_mode != StitcherWindow::UPLOAD_RUNNING && !window->m_upload_thread.isRunning(); },
        kWait);
  }

  velmora_test::TempDir dir;
  QuadTreeInfo info;
  std::unique_ptr<StitcherWindow> window;
};

// A pyramid description without tiles: the upload never gets to them.
QuadTreeInfo pyramid_of(vw::BBox2i const& box, vw::Vector2i const& projection) {
  return QuadTreeInfo(box, projection, 256, "/nonexistent/tiles", "jpg");
}

}  // namespace

class StitcherWindowUploadTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::TemporarySettings> m_settings;
  std::unique_ptr<velmora_test::StandinServer> m_server;

  velmora_test::StandinServer& server() { return *m_server; }

 private slots:
  void initTestCase() {
    m_settings = std::make_unique<velmora_test::TemporarySettings>();
    // Quitting after an upload closes the windows: the test goes on.
    QApplication::setQuitOnLastWindowClosed(false);
    // Update checks go to a closed port and fail at once.
    VersionThread::s_prefix = "http://127.0.0.1:9";
    m_server = std::make_unique<velmora_test::StandinServer>();
  }

  void cleanupTestCase() { m_server.reset(); }

  void init() {
    global::batch_mode = false;
    global::threw_exception = false;
    global::exception.reset();
    g_settings->remove("useProxy");
    g_settings->remove("proxyAddress");
    g_settings->remove("proxyPort");
    server().reset();
  }

  // The whole road of a finished project to a host that is not public (no
  // minimum for its 1.05 megapixels).
  void upload_in_finished_mode() {
    FinishedProject p;
    StitcherWindow& window = *p.window;
    Ui_StitcherWindowClass& ui = window.ui;
    ui.username->setText(QString::fromStdString("u@" + server().host()));
    ui.panoramaTitle->setText("Hafen Süd");
    ui.panoramaDescription->setPlainText("Evening\nat the quay");
    ui.panoramaTags->setText("harbour  evening");
    ui.panoramaPrivate->setChecked(true);
    window.set_max_tiles_per_post(4);
    window.m_quit_after_upload = true;
    QWidget other;  // a window that the quit closes
    other.show();
    Boxes boxes;
    StdoutCapture out;
    LogCapture log;

    QCOMPARE(window.m_upload_mode, StitcherWindow::UPLOAD_IDLE);
    window.on_uploadButton_clicked();
    QCOMPARE(window.m_upload_mode, StitcherWindow::UPLOAD_RUNNING);
    QVERIFY(!window.m_upload_requested);
    QVERIFY(!ui.uploadButton->isEnabled());
    QVERIFY(p.wait_for_end());
    QCOMPARE(window.m_upload_mode, StitcherWindow::UPLOAD_DONE);
    QVERIFY(boxes.seen.empty());

    Json::Value const all = server().requests();
    auto const logins = requests_to(all, "/rpc.php", "login");
    QCOMPARE(logins.size(), std::size_t(1));
    QCOMPARE(query(logins[0], "username"), std::string("u"));
    QCOMPARE(logins[0]["fields"]["password"].asString(), std::string("p"));

    auto const creates = requests_to(all, "/rpc.php", "create_velmora");
    QCOMPARE(creates.size(), std::size_t(1));
    Json::Value const& fields = creates[0]["fields"];
    QCOMPARE(fields["name"].asString(), std::string("Hafen Süd"));
    QCOMPARE(fields["description"].asString(), std::string("Evening\nat the quay"));
    QCOMPARE(fields["tags"].asString(), std::string("harbour  evening"));
    QCOMPARE(fields["is_private"].asString(), std::string("true"));
    QCOMPARE(fields["taken"].asString(), std::string("2026:05:01 10:20:30"));
    QCOMPARE(fields["stitcher_notes"].asString(), std::string("Total time 12 s\n"));
    QCOMPARE(fields["width"].asString(), std::string("1500"));
    QCOMPARE(fields["height"].asString(), std::string("700"));
    QVERIFY(near(fields["field_of_view_w"].asString(), 135.0));
    QVERIFY(near(fields["field_of_view_h"].asString(), 63.0));
    QVERIFY(near(fields["field_of_view_b"].asString(), 9.0));

    // Every tile once, in batches no larger than the window's setting.
    std::set<std::string> tiles;
    for (Json::Value const& batch : requests_to(all, "/putTile.php")) {
      QVERIFY(batch["parts"].size() <= 4u);
      for (Json::Value const& part : batch["parts"]) QVERIFY(tiles.insert(part["name"].asString()).second);
    }
    QCOMPARE(int(tiles.size()), p.info.count_tiles());
    QVERIFY(tiles.count(TileIndex(0, 0, 0).path() + ".jpg"));
    QVERIFY(tiles.count(TileIndex(5, 2, 3).path() + ".jpg"));
    auto const notes = requests_to(all, "/velmoras/1001/update/");
    QCOMPARE(notes.size(), std::size_t(1));
    QCOMPARE(notes[0]["fields"]["stitcher_notes"].asString(), std::string("Total time 12 s\n"));
    QCOMPARE(requests_to(all, "/rpc.php", "mark_velmora_finished").size(), std::size_t(1));

    const std::string address = "http://" + server().host() + "/viewVelmora.php?id=1001";
    QCOMPARE(out.text(), "Uploaded to\n" + address + "\n");
    QCOMPARE(ui.tabWidget->currentIndex(), 4);
    QVERIFY(ui.tabWidget->isTabEnabled(4));
    const QString label = ui.finishedLabel->text();
    QVERIFY(label.contains(QString::fromStdString("<a href=\"" + address + "\">" + address + "</a>")));
    QCOMPARE(ui.finishedLabel->textFormat(), Qt::RichText);
    QCOMPARE(ui.uploadProgressBar->value(), 100);

    const std::string text = log.text();
    QVERIFY(text.find("Uploading as 'u' to '" + server().host() + "'\n") != std::string::npos);
    QVERIFY(text.find("on_uploadButton_clicked: now upload_requested=0\n") != std::string::npos);
    QVERIFY(text.find("Automatically quitting after upload\n") != std::string::npos);
    QVERIFY(!other.isVisible());
  }

  // Upload during pass 2 starts at once, with the notes of that moment, and
  // follows the stitch: tiles as pass 2 finishes them, then the final notes.
  // The test plays the stitch: it holds the notes gate and writes the pass-2
  // subtrees only once the panorama exists on the service.
  void upload_during_pass2_follows_the_stitch() {
    velmora_test::TempDir tiles;
    const QuadTreeInfo info = velmora_test::small_pyramid(tiles.path() + "/pano.data/tiles");
    FinishedProject p(&info);
    StitcherWindow& window = *p.window;
    VelmoraStitcher& stitcher = *window.m_stitcher;
    auto set = std::make_shared<TileStatusSet>(info, 2);
    QCOMPARE(set->work_level(), 1);
    stitcher.m_tile_status_set = set;
    window.set_stitch_mode(StitcherWindow::STITCH_PASS2_MODE);
    window.ui.username->setText(QString::fromStdString("u@" + server().host()));
    QCOMPARE(window.ui.uploadButton->text(), QString("Upload now"));
    Boxes boxes;
    StdoutCapture out;
    LogCapture log;
    {
      VelmoraStitcher::NotesGate gate(stitcher);
      velmora_test::write_tiles(info, 0, 1);
      stitcher.clear_notes();
      stitcher.add_note(650, "Final image refinement in progress.\n");
      stitcher.finish_notes();
      window.on_uploadButton_clicked();
      QCOMPARE(window.m_upload_mode, StitcherWindow::UPLOAD_RUNNING);
      QVERIFY(QTest::qWaitFor(
          [&] { return !requests_to(server().requests(), "/rpc.php", "create_velmora").empty(); }, kWait));
      TileIndex work;
      while (set->get_work_subtree(work)) {
        velmora_test::write_tiles(info, 2, 3, work);
        set->mark_subtree_done(work);
      }
      QVERIFY(QTest::qWaitFor(
          [&] {
            int posted = 0;
            for (Json::Value const& batch : requests_to(server().requests(), "/putTile.php"))
              posted += int(batch["parts"].size());
            return posted == info.count_tiles();
          },
          kWait));
      QCOMPARE(window.m_upload_mode, StitcherWindow::UPLOAD_RUNNING);  // waits for the final notes
      stitcher.add_note(650, "Total time 1:02:05\n");
      stitcher.finish_notes();
    }
    window.set_stitch_mode(StitcherWindow::STITCH_FINISHED_MODE);
    QVERIFY(p.wait_for_end());
    QCOMPARE(window.m_upload_mode, StitcherWindow::UPLOAD_DONE);
    QVERIFY(boxes.seen.empty());
    Json::Value const all = server().requests();
    auto const creates = requests_to(all, "/rpc.php", "create_velmora");
    QCOMPARE(creates[0]["fields"]["stitcher_notes"].asString(), std::string("Final image refinement in progress.\n"));
    auto const notes = requests_to(all, "/velmoras/1001/update/");
    QCOMPARE(notes.size(), std::size_t(1));
    QCOMPARE(notes[0]["fields"]["stitcher_notes"].asString(), std::string("Total time 1:02:05\n"));
  }

  // Only a well-formed http(s) viewing address becomes a link; the upload
  // library does not even take another (the window would show it escaped),
  // so the panorama is finished without one.
  void viewing_address_shown_as_text_unless_wellformed_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("link");
    QTest::newRow("script") << "http://evil.example/<script>alert(1)</script>" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("ftp") << "ftp://files.example/pano" << false;
    QTest::newRow("https") << "https://share.example/view?id=7&x=1" << true;
  }
  void viewing_address_shown_as_text_unless_wellformed() {
    QFETCH(QString, address);
    QFETCH(bool, link);
    server().add_rules(answer_rule("getPanoURL", address.toStdString()));
    FinishedProject p;
    p.window->ui.username->setText(QString::fromStdString("u@" + server().host()));
    Boxes boxes;
    StdoutCapture out;
    LogCapture log;  // the log, not standard output
    p.window->on_uploadButton_clicked();
    QVERIFY(p.wait_for_end());
    QCOMPARE(p.window->m_upload_mode, StitcherWindow::UPLOAD_DONE);
    QCOMPARE(requests_to(server().requests(), "/rpc.php", "mark_velmora_finished").size(), std::size_t(1));

    QLabel const& label = *p.window->ui.finishedLabel;
    QCOMPARE(label.textFormat(), Qt::RichText);
    QCOMPARE(label.text().contains("<a "), link);
    QVERIFY(!label.text().contains("<script"));
    const QString shown = shown_text(label.text());
    if (link) {
      // Rich text: blanks run together.
      QCOMPARE(shown, "Your upload is finished. Please browse to " + address + " to add information about your velmora.");
      QVERIFY(label.text().contains("href=\"https://share.example/view?id=7&amp;x=1\""));
      QCOMPARE(out.text(), "Uploaded to\n" + address.toStdString() + "\n");
    } else {
      QCOMPARE(shown, QString("Your upload is finished, but its viewing address could not be fetched."));
      QCOMPARE(out.text(), std::string("Uploaded to\n\n"));
    }
  }

  // The record: an empty title goes out as an empty name; the fields of view
  // of a full sphere and of a panorama whose lower edge is the horizon. The
  // stand-in refuses the creation, so no tile is needed.
  void record_fields_data() {
    QTest::addColumn<QRect>("box");  // of a 4000 x 2000 projection
    QTest::addColumn<double>("w");
    QTest::addColumn<double>("h");
    QTest::addColumn<double>("b");
    QTest::addColumn<double>("floor");
    QTest::newRow("full sphere") << QRect(0, 0, 4000, 2000) << 360.0 << 180.0 << -90.0 << 180.0;
    QTest::newRow("lower edge on the horizon") << QRect(1000, 500, 2000, 500) << 180.0 << 45.0 << 0.0 << 90.0;
  }
  void record_fields() {
    QFETCH(QRect, box);
    QFETCH(double, w);
    QFETCH(double, h);
    QFETCH(double, b);
    QFETCH(double, floor);
    server().add_rules(answer_rule("create_velmora", "closed"));
    const QuadTreeInfo pyramid =
        pyramid_of(vw::BBox2i(box.x(), box.y(), box.width(), box.height()), vw::Vector2i(4000, 2000));
    FinishedProject p(&pyramid);
    p.window->ui.username->setText(QString::fromStdString("u@" + server().host()));
    p.window->ui.panoramaTitle->setText("");
    Boxes boxes;
    LogCapture log;
    p.window->on_uploadButton_clicked();
    QVERIFY(p.wait_for_end());

    auto const creates = requests_to(server().requests(), "/rpc.php", "create_velmora");
    QCOMPARE(creates.size(), std::size_t(1));
    Json::Value const& fields = creates[0]["fields"];
    QVERIFY(fields.isMember("name"));
    QCOMPARE(fields["name"].asString(), std::string());
    QVERIFY(near(fields["field_of_view_w"].asString(), w));
    QVERIFY(near(fields["field_of_view_h"].asString(), h));
    QVERIFY(near(fields["field_of_view_b"].asString(), b));
    const std::string text = log.text();
    std::ostringstream lines;
    lines << "Horizontal field of view: " << w << "\nVertical field of view: " << h << "\nImage Floor: " << floor
          << "\nCalibrated Image Floor: " << b << "\n";
    QVERIFY2(text.find(lines.str()) != std::string::npos, text.c_str());
    QCOMPARE(boxes.seen.size(), std::size_t(1));
    QCOMPARE(boxes.seen[0].shown(), QString("Upload aborted: closed"));
  }

  // 49.2 megapixels round up to 50 and pass the window's check on a public
  // host (the engine then refuses them with its own, finer limit); 48.7 are
  // refused before anything starts, and nothing changes.
  void public_service_minimum() {
    PublicHosts hosts({"share.example", server().host()});
    const QuadTreeInfo passing = pyramid_of(vw::BBox2i(0, 0, 9840, 5000), vw::Vector2i(40000, 20000));
    {
      FinishedProject p(&passing);
      p.window->ui.username->setText(QString::fromStdString("u@" + server().host()));
      Boxes boxes;
      p.window->begin_upload();
      QCOMPARE(p.window->m_upload_mode, StitcherWindow::UPLOAD_RUNNING);
      QVERIFY(p.wait_for_end());
      QCOMPARE(boxes.seen.size(), std::size_t(1));
      QCOMPARE(boxes.seen[0].title, QString("Upload aborted"));
      QVERIFY2(boxes.seen[0].shown().startsWith("Upload aborted: Sorry, your image is too small"),
               qPrintable(boxes.seen[0].shown()));
      QCOMPARE(requests_to(server().requests(), "/rpc.php", "login").size(), std::size_t(1));
    }
    server().reset();

    const QuadTreeInfo refused = pyramid_of(vw::BBox2i(0, 0, 9740, 5000), vw::Vector2i(40000, 20000));
    FinishedProject p(&refused);
    StitcherWindow& window = *p.window;
    Boxes boxes;
    for (bool requested : {false, true}) {
      boxes.seen.clear();
      window.m_upload_requested = requested;  // as pass 2 finds it
      window.ui.username->setText(QString::fromStdString("u@" + server().host()));
      window.begin_upload();
      QCOMPARE(window.m_upload_mode, StitcherWindow::UPLOAD_IDLE);
      QCOMPARE(window.m_upload_requested, requested);
      QVERIFY(!window.m_upload_thread.isRunning());
      QCOMPARE(boxes.seen.size(), std::size_t(1));
      QCOMPARE(boxes.seen[0].title, QString::fromStdString(server().host()));
      QCOMPARE(boxes.seen[0].text, QString::fromStdString("Sorry -- your panorama must be larger to upload to " +
                                                          server().host() +
                                                          ".  Your panorama is 49 megapixels.  Minimum of 50 "
                                                          "megapixels is required."));
    }
    QVERIFY(server().requests().empty());
  }

  // The user name chooses the server: everything after its first "@";
  // without one the public service's default host, where the minimum
  // applies; an empty server has none.
  void server_from_the_user_name_data() {
    QTest::addColumn<QString>("field");  // "HOST" stands for the stand-in
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("starts");
    QTest::newRow("no at sign") << "walker" << "walker" << "share.velmora.org" << false;
    QTest::newRow("name at host") << "walker@HOST" << "walker" << "HOST" << true;
    QTest::newRow("two at signs") << "walker@HOST@b" << "walker" << "HOST@b" << true;
    QTest::newRow("final at sign") << "walker@" << "walker" << "" << true;
  }
  void server_from_the_user_name() {
    QFETCH(QString, field);
    QFETCH(QString, user);
    QFETCH(QString, host);
    QFETCH(bool, starts);
    const QString standin = QString::fromStdString(server().host());
    field.replace("HOST", standin);
    host.replace("HOST", standin);
    server().add_rules(answer_rule("login", "ERROR"));
    FinishedProject p;
    p.window->ui.username->setText(field);
    Boxes boxes;
    LogCapture log;
    p.window->on_uploadButton_clicked();
    QCOMPARE(p.window->m_upload_mode == StitcherWindow::UPLOAD_RUNNING, starts);
    QVERIFY(p.wait_for_end());
    QVERIFY(log.text().find("Uploading as '" + user.toStdString() + "' to '" + host.toStdString() + "'\n") !=
            std::string::npos);
    QCOMPARE(boxes.seen.size(), std::size_t(1));
    QCOMPARE(boxes.seen[0].title, starts ? QString("Upload aborted") : host);
    auto const logins = requests_to(server().requests(), "/rpc.php", "login");
    QCOMPARE(logins.size(), std::size_t(host == standin ? 1 : 0));
    if (!logins.empty()) QCOMPARE(QString::fromStdString(query(logins[0], "username")), user);
  }

  // "useProxy" off: no proxy and port 80, whatever else is stored; on: the
  // stored address and port, 0 without a port. Read at every upload (here
  // refused by the minimum, after the proxy was set).
  void proxy_setting_data() {
    QTest::addColumn<QVariant>("use");
    QTest::addColumn<QVariant>("port");
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("expected_port");
    QTest::newRow("off") << QVariant(0) << QVariant("3128") << "" << 80;
    QTest::newRow("absent") << QVariant() << QVariant("3128") << "" << 80;
    QTest::newRow("on, no port") << QVariant(2) << QVariant() << "proxy.example" << 0;
    QTest::newRow("on, port") << QVariant(2) << QVariant("3128") << "proxy.example" << 3128;
    QTest::newRow("on, port not a number") << QVariant(true) << QVariant("31x") << "proxy.example" << 0;
  }
  void proxy_setting() {
    QFETCH(QVariant, use);
    QFETCH(QVariant, port);
    QFETCH(QString, server);
    QFETCH(int, expected_port);
    if (use.isValid()) g_settings->setValue("useProxy", use);
    if (port.isValid()) g_settings->setValue("proxyPort", port);
    g_settings->setValue("proxyAddress", "proxy.example");
    FinishedProject p;
    p.window->ui.username->setText("walker");  // the default host: refused
    Boxes boxes;
    p.window->m_upload_thread.m_proxy_server = "stale";
    p.window->m_upload_thread.m_proxy_port = -1;
    p.window->begin_upload();
    QCOMPARE(boxes.seen.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(p.window->m_upload_thread.m_proxy_server), server);
    QCOMPARE(p.window->m_upload_thread.m_proxy_port, expected_port);
  }

  // Upload before pass 2 only records the request; Cancel clears it. Cancel
  // while uploading aborts the thread, and the mode returns to idle when it
  // has ended, with the plain "Upload aborted".
  void request_and_cancel() {
    FinishedProject p;
    StitcherWindow& window = *p.window;
    Ui_StitcherWindowClass& ui = window.ui;
    Boxes boxes;
    LogCapture log;

    window.set_stitch_mode(StitcherWindow::STITCH_PASS1_MODE);
    window.on_uploadButton_clicked();
    QVERIFY(window.m_upload_requested);
    QCOMPARE(window.m_upload_mode, StitcherWindow::UPLOAD_IDLE);
    QVERIFY(!window.m_upload_thread.isRunning());
    QCOMPARE(ui.uploadButton->text(), QString("Upload when able"));
    QVERIFY(!ui.uploadButton->isEnabled());
    QCOMPARE(ui.uploadStatusText->text(), QString("Upload requested."));
    QVERIFY(log.text().find("on_uploadButton_clicked: now upload_requested=1\n") != std::string::npos);
    window.cancel_upload();
    QVERIFY(!window.m_upload_requested);
    QCOMPARE(ui.uploadStatusText->text(), QString());
    QVERIFY(log.text().find("StitcherWindow::cancel_upload\n") != std::string::npos);

    // Cancel while the login is in flight.
    server().add_rules(R"({"proc": "login", "hang": true})");
    window.set_stitch_mode(StitcherWindow::STITCH_FINISHED_MODE);
    window.ui.username->setText(QString::fromStdString("u@" + server().host()));
    window.on_uploadButton_clicked();
    QCOMPARE(window.m_upload_mode, StitcherWindow::UPLOAD_RUNNING);
    QVERIFY(QTest::qWaitFor([&] { return !requests_to(server().requests(), "/rpc.php", "login").empty(); }, kWait));
    window.cancel_upload();
    QVERIFY(!window.m_upload_requested);
    QVERIFY(p.wait_for_end());
    QCOMPARE(window.m_upload_mode, StitcherWindow::UPLOAD_IDLE);
    QVERIFY(ui.uploadButton->isEnabled());
    QCOMPARE(boxes.seen.size(), std::size_t(1));
    QCOMPARE(boxes.seen[0].title, QString("Upload aborted"));
    QCOMPARE(boxes.seen[0].shown(), QString("Upload aborted"));
    QVERIFY(requests_to(server().requests(), "/rpc.php", "create_velmora").empty());

    // A Cancel right after the start, before the thread could look at it.
    window.on_uploadButton_clicked();
    window.cancel_upload();
    QVERIFY(p.wait_for_end());
    QCOMPARE(window.m_upload_mode, StitcherWindow::UPLOAD_IDLE);
    QVERIFY(requests_to(server().requests(), "/rpc.php", "create_velmora").empty());
  }

  // The abort texts: the service's refusal follows "Upload aborted: " as
  // plain text, whatever markup it holds.
  void aborted_texts_data() {
    QTest::addColumn<QString>("proc");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("shown");
    QTest::newRow("login refused") << "login" << "ERROR"
                                   << "Upload aborted: Username or password incorrect.\nIf you do not yet have a "
                                      "login at HOST, go there and create one, then return here and try again.";
    QTest::newRow("markup in a refusal") << "create_velmora" << "<b>Closed</b>  <a href='http://x.example'>see</a>"
                                         << "Upload aborted: <b>Closed</b>  <a href='http://x.example'>see</a>";
  }
  void aborted_texts() {
    QFETCH(QString, proc);
    QFETCH(QString, reply);
    QFETCH(QString, shown);
    shown.replace("HOST", QString::fromStdString(server().host()));
    server().add_rules(answer_rule(proc.toStdString(), reply.toStdString()));
    FinishedProject p;
    p.window->ui.username->setText(QString::fromStdString("u@" + server().host()));
    p.window->m_upload_requested = true;
    Boxes boxes;
    p.window->on_uploadButton_clicked();
    QVERIFY(p.wait_for_end());
    QCOMPARE(p.window->m_upload_mode, StitcherWindow::UPLOAD_IDLE);
    QVERIFY(!p.window->m_upload_requested);
    QCOMPARE(boxes.seen.size(), std::size_t(1));
    QCOMPARE(boxes.seen[0].title, QString("Upload aborted"));
    QCOMPARE(boxes.seen[0].shown(), shown);
    QVERIFY(!global::threw_exception);
  }

  // Status lines from the thread may carry the service's words: escaped.
  void status_message_is_plain_text() {
    FinishedProject p;
    LogCapture log;
    p.window->set_upload_status_message("Uploading <img src=x> tile 3 of 27");
    QLabel const& label = *p.window->ui.uploadStatusText;
    QVERIFY(!label.text().contains("<img"));
    QCOMPARE(shown_text(label.text()), QString("Uploading <img src=x> tile 3 of 27"));
    QVERIFY(log.text().find("Uploading <img src=x> tile 3 of 27\n") != std::string::npos);
  }

  // An unexpected error in the upload thread stores the error and ends the
  // event loop; no box.
  void thread_exception_stores_the_error() {
    FinishedProject p;
    Boxes boxes;
    p.window->m_upload_requested = true;
    p.window->set_upload_mode(StitcherWindow::UPLOAD_RUNNING);
    p.window->uploadAborted("exception");
    QCOMPARE(p.window->m_upload_mode, StitcherWindow::UPLOAD_IDLE);
    QVERIFY(!p.window->m_upload_requested);
    QVERIFY(boxes.seen.empty());
    QVERIFY(global::threw_exception);
    QVERIFY(global::exception);
    QCOMPARE(std::string(global::exception->what()), std::string("Uploader thread exception"));
  }

  // Batch mode: Upload with a project that was never stitched ends the run
  // as a batch error instead of waiting for a stitch that nobody starts.
  void batch_upload_without_a_stitch() {
    FinishedProject p;
    p.window->set_stitch_mode(StitcherWindow::SELECT_MODE);
    global::batch_mode = true;
    Boxes boxes;
    LogCapture log;
    p.window->on_uploadButton_clicked();
    QVERIFY(!p.window->m_upload_requested);
    QCOMPARE(p.window->m_upload_mode, StitcherWindow::UPLOAD_IDLE);
    QVERIFY(!p.window->m_upload_thread.isRunning());
    QVERIFY(boxes.seen.empty());
    QVERIFY(global::threw_exception);
    QVERIFY(dynamic_cast<BatchException*>(global::exception.get()));
    const std::string text = log.text();
    QVERIFY(text.find("**** BATCH-MODE DIALOG ****\n") != std::string::npos);
    QVERIFY(text.find("Title: Nothing to upload\n") != std::string::npos);
    QVERIFY(server().requests().empty());
  }
};

QTEST_MAIN(StitcherWindowUploadTest)

#include "StitcherWindowUpload_qtest.moc"
