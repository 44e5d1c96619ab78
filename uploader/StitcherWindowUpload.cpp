// Upload from the stitcher window: the Upload tab's button records a request
// before pass 2 or starts the embedded upload thread on the stitcher's own
// tile pyramid, which it then follows tile by tile as pass 2 writes it; the
// thread's end lands in uploadFinished or uploadAborted.
//
// Text from the service (status lines, refusals, the viewing address) is shown
// escaped; only a well-formed http(s) viewing address becomes a link.
#include "uploader/StitcherWindow.h"

#include <QApplication>

#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <vw/Core/Log.h>

#include "common/Global.h"
#include "libupload/Uploader.h"
#include "libupload/Utils.h"
#include "uploader/BatchDialog.h"
#include "uploader/RichText.h"
#include "uploader/Settings.h"
#include "velmora-common/Panorama.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

std::ostream& console() { return vw::vw_out(vw::DebugMessage, "console"); }

// The public service refuses smaller panoramas; the window says so before
// anything starts (the upload engine keeps its own check).
constexpr double kPublicMinimumMegapixels = 50.0;

// The name and the server a user name stands for: "name@server" uploads as
// name to server (everything after the first "@", possibly nothing), any
// other user name goes to the default host.
struct Account {
  std::string username;
  std::string server;
};

Account account_from_username(std::string const& field, std::string const& default_host) {
  const std::size_t at = field.find('@');
  if (at == std::string::npos) return {field, default_host};
  return {field.substr(0, at), field.substr(at + 1)};
}

std::string default_host() {
  const std::vector<std::string> hosts = velmora::public_service().hosts;
  return hosts.empty() ? std::string() : hosts.front();
}

// information_message for a text that may carry the service's words: logged
// and handled in batch mode the same way, shown escaped so that no markup in
// it takes effect.
void plain_information_message(QWidget* parent, std::string const& title, std::string const& text) {
  console() << title << ": " << text << "\n";
  LOG_DIALOG(title, text);
  if (!global::threw_exception)
    stitcher_dialogs().information(
        parent, QString::fromStdString(title),
        "<p style=\"white-space:pre-wrap\">" + QString::fromStdString(text).toHtmlEscaped() + "</p>");
}

}  // namespace

void StitcherWindow::on_uploadButton_clicked() {
  if (m_stitch_mode == SELECT_MODE || m_stitch_mode == STITCH_PASS1_MODE) {
    if (m_stitch_mode == SELECT_MODE && global::batch_mode) {
      // In batch mode nobody will start a stitch: a request would wait for
      // ever ("--upload" with a project that was never stitched).
      information_message(this, "Nothing to upload",
                          "This project has not been stitched, so there is nothing to upload.  Stitch it "
                          "first, or stitch and upload it in one run.");
      return;
    }
    m_upload_requested = true;
    update_ui_enables();
  } else {
    begin_upload();
  }
  console() << "on_uploadButton_clicked: now upload_requested=" << int(m_upload_requested) << "\n";
}

void StitcherWindow::begin_upload() {
  VELMORA_ASSERT(m_stitcher);
  if (m_upload_thread.isRunning()) {
    console() << "begin_upload: an upload is still running; not starting another\n";
    return;
  }
  if (!m_stitcher->m_tile_status_set) {
    information_message(this, "Nothing to upload", "This project has no stitched panorama to upload yet.");
    return;
  }

  // Form texts are UTF-8 throughout.
  const Account account = account_from_username(ui.username->text().toStdString(), default_host());
  console() << "Uploading as '" << account.username << "' to '" << account.server << "'\n";
  const ProxySetting proxy = proxy_setting(80);  // none and port 80 with "useProxy" off
  m_upload_thread.m_proxy_server = proxy.server;
  m_upload_thread.m_proxy_port = proxy.port;

  auto panorama = std::make_shared<Panorama>();
  panorama->set_from_stitcher(*m_stitcher);
  panorama->m_name = ui.panoramaTitle->text().toStdString();  // empty stays empty
  panorama->m_description = ui.panoramaDescription->toPlainText().toStdString();
  panorama->m_tags = ui.panoramaTags->text().toStdString();
  panorama->m_is_private = ui.panoramaPrivate->checkState() == Qt::Checked;

  QuadTreeInfo const& pyramid = panorama->m_qti;
  const double floor_from_top =
      double(pyramid.m_bounding_box.max().y()) / double(pyramid.m_projection_size.y()) * 180.0;
  console() << "Horizontal field of view: " << panorama->m_field_of_view_w << "\n"
            << "Vertical field of view: " << panorama->m_field_of_view_h << "\n"
            << "Image Floor: " << floor_from_top << "\n"
            << "Calibrated Image Floor: " << panorama->m_field_of_view_b << "\n";

  if (velmora::is_public_host(account.server)) {
    const double megapixels =
        double(pyramid.m_bounding_box.width()) * double(pyramid.m_bounding_box.height()) / 1000000.0;
    if (std::ceil(megapixels) < kPublicMinimumMegapixels) {
      information_message(this, account.server,
                          velmora::string_printf("Sorry -- your panorama must be larger to upload to %s.  "
                                                 "Your panorama is %.2g megapixels.  Minimum of %g "
                                                 "megapixels is required.",
                                                 account.server.c_str(), megapixels, kPublicMinimumMegapixels));
      return;
    }
  }

  set_upload_mode(UPLOAD_RUNNING);
  m_upload_thread.m_tile_status_set = m_stitcher->m_tile_status_set;
  m_upload_thread.start(panorama, m_stitcher, account.username, ui.password->text().toStdString(), account.server,
                        "");
}

void StitcherWindow::set_max_tiles_per_post(int n) { m_upload_thread.m_max_tiles_per_post = n; }

void StitcherWindow::set_timeout(int seconds) { m_upload_thread.m_timeout = seconds; }

void StitcherWindow::set_nconnection(int n) { m_upload_thread.m_nconnections = n; }

void StitcherWindow::cancel_upload() {
  console() << "StitcherWindow::cancel_upload\n";
  if (m_upload_mode == UPLOAD_RUNNING) {
    // A thread just started makes its callback first thing: ask once it has
    // one, so that an early Cancel is not lost. The thread then ends through
    // aborted(), which returns the mode to idle.
    while (m_upload_thread.isRunning()) {
      if (auto callback = m_upload_thread.current_callback()) {
        callback->request_abort();
        break;
      }
      m_upload_thread.wait(5);
    }
  }
  m_upload_requested = false;
  update_ui_enables();
}

void StitcherWindow::uploadFinished() {
  // finished() is the thread's last word: let it end before anything else.
  m_upload_thread.wait();
  set_upload_mode(UPLOAD_DONE);
  const std::string address = m_upload_thread.get_viewing_url();
  const QString html = address.empty()
                           ? QString("Your upload is finished, but its viewing address could not be fetched.")
                           : "Your upload is finished.  Please browse to " + address_html(address) +
                                 " to add information about your velmora.";
  console() << html.toStdString() << "\n";
  std::cout << "Uploaded to\n" << address << std::endl;

  ui.finishedLabel->setTextFormat(Qt::RichText);
  ui.finishedLabel->setText(html);
  ui.tabWidget->setCurrentIndex(4);

  if (m_quit_after_upload) {
    console() << "Automatically quitting after upload\n";
    QApplication::closeAllWindows();
  }
}

void StitcherWindow::uploadAborted(QString message) {
  m_upload_thread.wait();
  const std::string text = message.isEmpty() ? "Upload aborted" : "Upload aborted: " + message.toStdString();
  console() << text << "\n";
  m_upload_requested = false;
  set_upload_mode(UPLOAD_IDLE);
  if (message == "exception") {
    // No exception may leave a slot: start-up reports the stored error.
    global::store_exception(std::make_unique<std::runtime_error>("Uploader thread exception"));
    QCoreApplication::exit(1);
    return;
  }
  plain_information_message(this, "Upload aborted", text);
}

void StitcherWindow::set_upload_status_message(QString const& message) {
  // The thread's lines may carry the service's words.
  ui.uploadStatusText->setTextFormat(Qt::RichText);
  ui.uploadStatusText->setText(plain_text_with_links(message));
  console() << message.toStdString() << "\n";
}
