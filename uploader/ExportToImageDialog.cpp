// The export dialog: see ExportToImageDialog.h.
#include "uploader/ExportToImageDialog.h"

#include <algorithm>
#include <cctype>

#include <vw/Core/Log.h>

#include "uploader/ExportToImageThread.h"
#include "uploader/StitcherWindow.h"
#include "velmora-common/TileStatusSet.h"
#include "ui_ExportToImageDialog.h"

namespace {

std::ostream& log() { return vw::vw_out(vw::DebugMessage, "console"); }

// The size check comes first, so the start position given to compare() never wraps below zero:
// "a.tif" ends with ".tif", but "tif" does not end with ".tiff".
bool ends_with(std::string const& text, std::string const& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

ExportToImageDialog::ExportToImageDialog(QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui_ExportToImageDialog>()) {
  m_ui->setupUi(this);
}

// Stopping here goes through stop_thread(), so a dialog destroyed mid-export shows no box and its
// slots are never called on a half-destroyed object.
ExportToImageDialog::~ExportToImageDialog() { stop_thread(); }

void ExportToImageDialog::stop_thread() {
  // Does nothing before the first export_image(); otherwise the running export is stopped and its
  // thread object destroyed by reset(), so a new export_image() replaces the old one.
  if (!m_export_thread) return;
  // Silently: the aborted() this causes must not reach the dialog.
  m_export_thread->disconnect(this);
  m_export_thread->stop();
  m_export_thread.reset();
}

void ExportToImageDialog::export_image() {
  stop_thread();
  // The suffix is matched on a lower-case copy, so "PANO.TIF" selects TIFF while the path handed
  // to the thread keeps its own case; the unsigned char parameter keeps tolower defined for bytes
  // above 127.
  std::string lower = m_image_filename;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ends_with(lower, ".tif") || ends_with(lower, ".tiff")) {
    m_export_thread = std::make_unique<ExportToTiffThread>();
  } else if (ends_with(lower, ".raw")) {
    m_export_thread = std::make_unique<ExportToRawThread>();
    // The RAW name is rewritten before the label and the thread start, so the label, the file
    // written and the finished box all use the name with the size, e.g. "pano.raw" for an 8000 x
    // 4000 image becomes "pano_8000x4000.raw".
    m_image_filename = ExportToRawThread::munge_filename(m_image_filename, m_tile_status_set->quadtree_info());
  } else {
    log() << "unrecognized suffix on filename " << lower << "\n";
    // No thread is created on this path, so export_thread() stays null.
    done(0);
    return;
  }
  ExportToImageThread* thread = m_export_thread.get();
  // All four connections are made before start(), so no signal of the run can arrive unconnected;
  // Cancel reaches the thread through abort().
  connect(thread, &ExportToImageThread::finished, this, &ExportToImageDialog::export_finished);
  connect(thread, &ExportToImageThread::aborted, this, &ExportToImageDialog::export_aborted);
  connect(thread, &ExportToImageThread::progress, m_ui->progressBar, &QProgressBar::setValue);
  connect(m_ui->cancelButton, &QPushButton::clicked, thread, &ExportToImageThread::abort);
  m_ui->label->setText(QString::fromStdString("Exporting Velmora to " + m_image_filename));
  thread->start(m_image_filename, m_tile_status_set);
}

std::string ExportToImageDialog::with_extension(std::string const& name, std::string const& suffix) {
  // file_start is the index just after the last "/", or 0 for a bare name.
  const std::size_t file_start = name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1;
  const std::size_t dot = name.rfind('.');
  // A dot that starts the file part (".hidden") begins no extension.
  if (dot == std::string::npos || dot <= file_start) return name + suffix;
  return name.substr(0, dot) + suffix;
}

std::string ExportToImageDialog::finished_text(std::string const& filename, bool risky_size, bool raw) {
  std::string text = "Exported image to " + filename;
  if (risky_size)
    text += "\n\nThis image is between two and four gigabytes in size.  Some programs might have problems opening "
            "this large a file.  If you experience problems, please consider exporting to Photoshop RAW format "
            "instead.";
  if (raw)
    text += "\n\nThis image has been exported to Adobe Photoshop RAW format.  The width and height have been "
            "embedded within the filename right before the extension (WIDTHxHEIGHT.raw).  To import this image "
            "into Photoshop, open the file as a Photoshop RAW (.raw) image.  In the resulting dialog, enter the "
            "width and height from the filename, 3 channels, interleaved, depth 8 bits, header size 0 bytes.";
  return text;
}

std::string ExportToImageDialog::aborted_text(std::string const& filename, QString const& message) {
  // An empty message, as after Cancel, gives the bare "Export aborted" with no colon.
  std::string text = message.isEmpty() ? std::string("Export aborted") : "Export aborted: " + message.toStdString();
  return text + ".\nDeleting incomplete " + filename;
}

void ExportToImageDialog::export_finished() {
  // The format is taken from the thread's dynamic type, not from the file name, so the RAW advice
  // shows only when a RAW thread actually ran.
  const bool raw = dynamic_cast<ExportToRawThread*>(m_export_thread.get()) != nullptr;
  const bool risky = m_export_thread && m_export_thread->was_risky_size();
  information_message(this, "Export finished", finished_text(m_image_filename, risky, raw));
  done(0);
}

void ExportToImageDialog::export_aborted(QString message) {
  std::string const text = aborted_text(m_image_filename, message);
  log() << "ExportToImageDialog::export_aborted: " << text << "\n";
  information_message(this, "Export aborted", text);
  // The thread has already removed its unfinished file; the file of this name,
  // if any, is an earlier export and stays.
  done(0);
}

