// Upload job thread and single-image intake: see LibuploadThread.h.
#include "uploader/LibuploadThread.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <vector>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>
#include <vw/FileIO/DiskImageResource.h>
#include <vw/FileIO/DiskImageResourceJPEG.h>
#include <vw/FileIO/DiskImageResourceRaw.h>

#include "common/AbortHandler.h"
#include "common/Global.h"
#include "common/ProductName.h"
#include "common/SystemUtils.h"
#include "libupload/Exception.h"
#include "libupload/JpegTranslator.h"
#include "libupload/Log.h"
#include "libupload/MagickResource.h"
#include "libupload/QuadTree.h"
#include "libupload/UploadMeter.h"
#include "libupload/Uploader.h"
#include "libupload/Utils.h"
#include "velmora-common/Panorama.h"
#include "velmora-common/Paths.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraStitcher.h"

using velmora::string_printf;

namespace velmora {

SubProgressCallback::~SubProgressCallback() = default;
VelmoraFromVwProgressCallback::~VelmoraFromVwProgressCallback() = default;

// Never returns true: once a cancel is asked for it throws the upload library's exception with an
// empty text, which run turns into a vw::Aborted. Callers only need to call it at points where
// stopping is allowed.
bool VelmoraFromVwProgressCallback::abort_if_requested() const {
  if (abort_requested()) throw Exception("");
  return false;
}

}  // namespace velmora

PreprocessCallback::~PreprocessCallback() = default;

// Values that do not move forward are dropped, so the status line changes only when progress
// grows. m_last_progress starts at -1, so a first report of 0 passes. With 200,000,000 pixels and
// x = 0.25 the text reads "50 megapixels out of 200".
void PreprocessCallback::report_progress(double x) const {
  if (x <= m_last_progress) return;
  m_sub->report_progress(x);
  if (m_text_callback)
    m_text_callback->send_message(string_printf(
        "Converting PSB/PSD image before uploading.\n%.0f megapixels out of %.0f",
        double(m_npixels_total) * x / 1e6, double(m_npixels_total) / 1e6));
  m_last_progress = x;
}

namespace {

// The upload library's cancel as the image library's callback, for the waits
// on the stitch: a cancel of the upload ends them as it ends a transfer.
class CancelOfUpload : public vw::ProgressCallback {
 public:
  // Only a reference is kept, so the upload callback must outlive this object; in
  // upload_existing_quadtree both live in the same scope.
  explicit CancelOfUpload(velmora::ProgressCallback const& progress) : m_progress(progress) {}
  bool abort_requested() const override { return m_progress.abort_requested(); }

 private:
  velmora::ProgressCallback const& m_progress;
};

// Levels are passed as plain ints (10, 20 and 30 in this file) and cast to the image library's
// message level on its "console" channel.
std::ostream& main_log(int level) {
  return vw::vw_out(static_cast<vw::MessageLevel>(level), "console");
}

// Each character goes through unsigned char before std::tolower, since passing a negative char
// value is undefined. A suffix longer than the text never matches. For example, "Pano.PSB" ends
// with ".psb".
bool ends_with_nocase(std::string const& text, std::string const& suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// Builds the default prompts as modal Qt dialogs with no parent window. The returned struct is
// copied into the static in upload_prompts only once.
UploadPrompts qt_prompts() {
  UploadPrompts p;
  // Returns false when the dialog is cancelled. The typed text is still copied into answer, and
  // callers ignore it in that case.
  p.ask_text = [](std::string const& title, std::string const& label, std::string& answer) {
    bool ok = false;
    QString text = QInputDialog::getText(nullptr, QString::fromStdString(title),
                                         QString::fromStdString(label), QLineEdit::Normal,
                                         QString(), &ok);
    answer = text.toStdString();
    return ok;
  };
  // Cancel is the default button, so pressing Enter declines the dimensions.
  p.confirm_dimensions = [](std::string const& title, std::string const& text) {
    return QMessageBox::question(nullptr, QString::fromStdString(title),
                                 QString::fromStdString(text),
                                 QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Cancel) == QMessageBox::Ok;
  };
  // Returns true for any click other than the Cancel button.
  p.continue_without_space = [](std::string const& title, std::string const& text) {
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(title),
                    QString::fromStdString(text));
    QPushButton* cancel = box.addButton(LibuploadThread::tr("Cancel"), QMessageBox::NoRole);
    box.addButton(LibuploadThread::tr("Continue Anyway"), QMessageBox::YesRole);
    box.exec();
    return box.clickedButton() != cancel;
  };
  return p;
}

}  // namespace

// Created on first use; the static's initialisation happens only once even if threads race. Since
// a reference is returned, drivers without windows can overwrite its members before starting a
// job.
UploadPrompts& upload_prompts() {
  static UploadPrompts prompts = qt_prompts();
  return prompts;
}

bool requires_image_magick_convert(std::string const& filename) {
  return ends_with_nocase(filename, ".psb") || ends_with_nocase(filename, ".psd");
}

// Finds the last run of digits, stores its value, and cuts the text off at that run's start,
// trailing characters included. For "img_800x600.raw" it yields 600 and leaves "img_800x"; a
// second call then yields 800 and leaves "img_". Returns false, with value untouched, when the
// text has no digit.
bool remove_last_integer(std::string& text, int& value) {
  std::size_t end = text.size();
  while (end > 0 && !std::isdigit(static_cast<unsigned char>(text[end - 1]))) --end;
  if (end == 0) return false;
  std::size_t begin = end - 1;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
  value = std::atoi(text.substr(begin, end - begin).c_str());
  text.erase(begin);
  return true;
}

// Tries the file name's last two integers as width and height first, then asks the user until
// three bytes per pixel times width times height equals the file size.
void get_raw_image_dimensions(std::string const& filename, int& width, int& height) {
  // Zeroed so that a name without integers leaves 3*0*0, which fails the loop test for any
  // non-empty file and forces the question.
  width = height = 0;
  std::error_code ec;
  const auto size = std::filesystem::file_size(filename, ec);
  if (ec) throw vw::Aborted("Can't read file " + filename);
  const long long nbytes = static_cast<long long>(size);
  std::string copy = filename;
  // The last integer is the height and the one before it is the width. The width is read only when
  // a height was found.
  if (remove_last_integer(copy, height)) remove_last_integer(copy, width);
  if (nbytes % 3 != 0)
    throw vw::Aborted(string_printf(
        "%s has an invalid length for a Photoshop Raw file.<br><br>Photoshop Raw files must have %d "
        "bytes per pixel (RGB, no alpha).<br>%s has %lld bytes, which is not a multiple of %d<br>",
        filename.c_str(), 3, filename.c_str(), nbytes, 3));
  const long long npixels = nbytes / 3;
  std::string prompt = string_printf(
      "The Photoshop Raw image format does not include image dimensions.<br>%s has %lld bytes "
      "(%lld pixels).<br>We assume %d bytes per pixel (RGB, no alpha).<br><br>Please enter the "
      "width of your image, in pixels",
      filename.c_str(), nbytes, npixels, 3);
  // Example: a 24-byte file named "pano_4x2.raw" gives 3*4*2 = 24, so no question is asked. With
  // 12 bytes (4 pixels), an answer of 3 gives height 1 and 9 bytes, so the loop asks again with
  // the new prompt. An answer of 2 gives 12 bytes and ends the loop.
  while (3LL * width * height != nbytes) {
    // Without windows nobody can answer: the question itself is the error.
    if (global::batch_mode)
      throw vw::Aborted("Unable to find dimensions for " + filename + ".<br>" + prompt);
    std::string answer;
    if (!upload_prompts().ask_text("Determine Photoshop raw image dimensions", prompt, answer))
      throw vw::Aborted("Unable to find dimensions for " + filename);
    width = std::atoi(answer.c_str());
    // A non-positive or non-numeric answer (atoi gives 0) leaves width, height and the prompt as
    // they were, so the same question repeats.
    if (width > 0) {
      height = static_cast<int>(npixels / width);
      prompt = string_printf(
          "%s has %lld bytes (%lld pixels, assuming %d bytes per pixel).<br>%d is not a valid image "
          "width because it does not divide %lld pixels.<br><br>Please enter the width of your "
          "image, in pixels",
          filename.c_str(), nbytes, npixels, 3, width, npixels);
    }
  }
  const std::string note = string_printf(
      "We are proceeding on the assumption that %s has width %d pixels, height %d pixels, with %d "
      "channels (RGB, no alpha), interleaved channel order, 8 bits per channel, and 0 bytes of "
      "header.",
      filename.c_str(), width, height, 3);
  main_log(30) << note << "\n";
  // Batch mode only logs the assumed format. Otherwise declining the note aborts the intake.
  if (!global::batch_mode && !upload_prompts().confirm_dimensions("Image size & format check", note))
    throw vw::Aborted("User didn't accept dimensions of " + filename);
}

// Forwards the text callback's Qt signal to this object's own signal, so listeners connect to the
// thread object alone. Messages sent from the worker thread reach them through Qt's connection
// handling.
LibuploadThread::LibuploadThread() {
  connect(&m_text_callback, &QTextCallback::send_message_qstring, this,
          &LibuploadThread::thread_send_message);
}

// stop runs in the destructor body, before members such as m_text_callback and the shared panorama
// are destroyed.
LibuploadThread::~LibuploadThread() { stop(); }

// Only stored here. check_band_and_resume validates the position once the image size and tile size
// are known inside the job.
void LibuploadThread::set_resume(int velmora_id, int band_x, int y) {
  m_resume = true;
  m_resume_velmora_id = velmora_id;
  m_resume_band_x = band_x;
  m_resume_y = y;
}

void LibuploadThread::set_dry_run(bool flag) {
  m_dry_run = flag;
  throw vw::Aborted("dry-run not supported currently");
}

// Prepares the job on the calling thread: the intake may show dialogs, so that happens here,
// before the worker thread runs run.
void LibuploadThread::start(std::shared_ptr<Panorama> panorama,
                            std::shared_ptr<VelmoraStitcher> stitcher, std::string const& username,
                            std::string const& password, std::string const& host,
                            std::string const& source_image) {
  m_panorama = std::move(panorama);
  m_stitcher = std::move(stitcher);
  m_username = username;
  m_password = password;
  m_host = host;
  m_source_image = source_image;
  // The convert helper's settings live in the resources folder.
  velmora::MagickResource::set_resources_folder(get_resources_folder());
  velmora::MagickResource::register_file_types();
  try {
    // PSB/PSD files only get the disk-space check. RAW files get their size now, stored on the
    // panorama, because open_disk_resource cannot read a RAW file without it.
    if (requires_image_magick_convert(m_source_image)) {
      check_disk_space_for_convert();
    } else if (ends_with_nocase(m_source_image, ".raw")) {
      int width = 0, height = 0;
      get_raw_image_dimensions(m_source_image, width, height);
      set_image_size(width, height);
    }
  } catch (vw::Aborted const& e) {
    emit aborted(QString::fromUtf8(e.what()));
    return;
  } catch (velmora::Exception const& e) {
    // A PSD/PSB that cannot be parsed fails here, before any thread exists.
    emit aborted(QString::fromUtf8(e.what()));
    return;
  }
  QThread::start(QThread::InheritPriority);
}

// Converts every failure into vw::Aborted for the worker thread. Handlers are tried top to bottom,
// so the general std::exception handler only sees what the specific ones above it did not take.
void LibuploadThread::run(vw::ProgressCallback const& callback) {
  try {
    run_internal(callback);
  } catch (vw::Aborted const&) {
    throw;
  } catch (velmora::Exception const& e) {
    // This includes the empty-text exception that abort_if_requested throws on a cancel.
    throw vw::Aborted(e.what());
  } catch (std::bad_alloc const&) {
    throw vw::Aborted("Not enough memory for the upload of " +
                      (m_source_image.empty() ? std::string("the stitched panorama") : m_source_image) + ".");
  } catch (std::exception const& e) {
    global::unexpected_exception(e, __FILE__, __LINE__, "LibuploadThread");
    throw vw::Aborted("exception");
  }
  // Reached only when run_internal returned normally.
  callback.report_finished();
}

// Order of work: size and options checks, login, optional read-through of the picture, panorama
// creation, tiles, then finish. A failure before create_velmora leaves nothing on the service.
void LibuploadThread::run_internal(vw::ProgressCallback const& callback) {
  callback.report_progress(0);
  // The job's 0..1 is laid out on upload_cb's [0.05, 0.98]. tiles_start is 0.05 + 0.15 * 0.93 =
  // 0.1895. Verification takes [0, 0.1395] and creation takes [0.1395, 0.1895], or [0, 0.05] when
  // nothing was verified.
  velmora::VelmoraFromVwProgressCallback wrapper(callback);
  velmora::SubProgressCallback upload_cb(wrapper, 0.05, 0.98);
  velmora::vlog(20) << "libupload upload starting" << std::endl;
  // Reset so that a failing job never reports the id of an earlier one.
  m_finished_velmora_id = 0;
  m_image_verified = false;

  velmora::JpegTranslator translator;
  int width = 0, height = 0;
  // A stitched panorama must already carry its size in the quadtree info's bounding box. A single
  // image is opened once to learn its size, which is then stored on the panorama.
  if (!get_image_size(&width, &height)) {
    VELMORA_ASSERT(!m_source_image.empty());
    auto image = open_disk_resource();
    set_image_size(image->cols(), image->rows());
    width = image->cols();
    height = image->rows();
  }
  if (width <= 0 || height <= 0)
    throw vw::Aborted("Error opening image " + m_source_image + ": the image has no pixels.");
  // Without a stitcher the tiles are 256 pixels.
  const int tile_size = m_stitcher ? VelmoraStitcher::m_quadtree_tile_size : 256;
  // Checked before login, so bad options fail without any network traffic.
  check_band_and_resume(width, height, tile_size);

  velmora::vlog(20) << "Trying to login" << std::endl;
  velmora::UploadMeter meter(m_resume, !(m_dry_run || m_resume));
  // A cancel also ends a transfer that hangs or retries, the login included,
  // instead of waiting for its time-out.
  velmora::Uploader uploader(m_nconnections, m_max_tiles_per_post, m_timeout, m_select_interval,
                             translator, meter, m_username, m_password, m_host,
                             user_agent(), m_proxy_server, m_proxy_port, &wrapper);
  // A resume continues on the existing panorama id.
  if (m_resume) uploader.set_velmora_id(m_resume_velmora_id);
  callback.abort_if_requested();

  // The picture is read through before the panorama exists on the service:
  // a damaged file then ends the job without leaving a panorama behind.
  // Verification and creation share the progress up to the tiles' start.
  const double tiles_start = 0.05 + 0.15 * (0.98 - 0.05);
  if (!m_source_image.empty()) {
    velmora::SubProgressCallback verify_cb(wrapper, 0, tiles_start - 0.05);
    m_image_verified = verify_before_upload(verify_cb);
  }
  velmora::SubProgressCallback create_cb(wrapper, m_image_verified ? tiles_start - 0.05 : 0,
                                         m_image_verified ? tiles_start : 0.05);

  Panorama const& pano = *m_panorama;
  velmora::QuadTree tree(&uploader, width, height, tile_size);
  tree.set_name(pano.m_name);
  tree.set_description(pano.m_description);
  tree.set_attribute("tags", pano.m_tags);
  tree.set_attribute("is_private", pano.m_is_private ? "true" : "false");
  if (!pano.m_stitcher_notes.empty()) tree.set_attribute("stitcher_notes", pano.m_stitcher_notes);
  if (pano.m_fov_known) {
    tree.set_attribute("field_of_view_w", velmora::to_string(pano.m_field_of_view_w));
    tree.set_attribute("field_of_view_h", velmora::to_string(pano.m_field_of_view_h));
    tree.set_attribute("field_of_view_b", velmora::to_string(pano.m_field_of_view_b));
  }
  // An empty capture date is sent as "today".
  tree.set_attribute("taken", pano.m_taken.empty() ? std::string("today") : pano.m_taken);

  velmora::vlog(20) << "Creating velmora" << std::endl;
  uploader.create_velmora(create_cb, tree);
  main_log(30) << "upload will use a maximum of " << m_max_tiles_per_post << " tiles per post\n";
  callback.abort_if_requested();

  velmora::UploadMeter& m = uploader.get_meter();
  // Pixel counts are 64-bit because, for example, 100000 x 50000 = 5e9 pixels exceeds int. The
  // starting count is nonzero only on resume.
  m.init_image_size(get_npixels_start(width, height, tile_size),
                    std::int64_t(width) * std::int64_t(height),
                    QuadTreeInfo::count_tiles(width, height, tile_size));
  m.setup_is_starting();
  // A non-empty source image is cut into tiles here. An empty one streams the stitcher's finished
  // tile files.
  if (!m_source_image.empty())
    upload_image(uploader, tree, upload_cb);
  else
    upload_existing_quadtree(uploader, upload_cb);

  // A cancel that came while the last tiles or the notes went out must not
  // be followed by marking the panorama finished.
  callback.abort_if_requested();
  try {
    uploader.finish_velmora();
  } catch (velmora::Exception const& e) {
    // Only a failure after the service accepted the finish is tolerated. m_viewing_url may then
    // come back empty while the id is still recorded.
    if (!uploader.get_finish_accepted()) throw;
    // The panorama is complete on the service; only its address is missing.
    main_log(10) << "LibuploadThread: panorama " << uploader.get_velmora_id()
                 << " is finished, but its viewing address could not be fetched: " << e.what() << "\n";
  }
  uploader.get_meter().upload_is_done();
  callback.report_progress(1.0);
  callback.abort_if_requested();
  m_viewing_url = uploader.get_viewing_url();
  // Set last, so it is nonzero only after the whole job succeeded.
  m_finished_velmora_id = uploader.get_velmora_id();
}

// Example: 2048 tiles of 256 pixels make bands 524288 pixels wide, so column 600000 is refused
// with 524288 suggested. Only the first problem found is reported.
void LibuploadThread::check_band_and_resume(int width, int height, int tile_size) const {
  if (m_upload_band_size_tiles < 1 || m_upload_band_size_tiles > kMaxBandSizeTiles)
    throw vw::Aborted(string_printf("The band width of %d tiles is outside 1 to %d.", m_upload_band_size_tiles,
                                    kMaxBandSizeTiles));
  if (!m_resume) return;
  const int band = m_upload_band_size_tiles * tile_size;
  std::string problem;
  if (m_resume_band_x < 0 || m_resume_band_x >= width)
    problem = string_printf("column %d is outside the image, which is %d pixels wide", m_resume_band_x, width);
  else if (m_resume_band_x % band != 0)
    problem = string_printf("column %d is not the left column of a band (bands are %d pixels wide, so the "
                            "column must be a multiple of %d, such as %d)",
                            m_resume_band_x, band, band, m_resume_band_x / band * band);
  else if (m_resume_y < 0 || m_resume_y >= height)
    problem = string_printf("row %d is outside the image, which is %d pixels high", m_resume_y, height);
  if (!problem.empty())
    throw vw::Aborted(string_printf("Cannot resume the upload at column %d, row %d: ", m_resume_band_x, m_resume_y) +
                      problem + ".");
}

bool LibuploadThread::verify_before_upload(velmora::ProgressCallback const& progress) {
  // A resumed job and images of type "raw" or "kro" are not read through. The false result tells
  // run_internal to lay out progress without a verification step.
  if (m_resume) return false;
  std::unique_ptr<vw::DiskImageResource> image = open_disk_resource();
  const std::string type = image->type();
  if (type == "raw" || type == "kro") return false;
  verify_image(*image, progress);
  return true;
}

void check_tile_bytes(std::string const& filename, unsigned char const* data, std::size_t size,
                      std::string const& suffix, int tile_size) {
  if (size == 0) throw vw::Aborted("The tile " + filename + " is empty: the stitch did not finish it.");
  // Only the suffixes "jpg" and "jpeg", exactly in these cases and without a dot, are decoded. Any
  // other non-empty tile passes unchecked.
  if (suffix != "jpg" && suffix != "jpeg") return;
  std::string problem;
  try {
    // The tile is decoded from a copy of the bytes in memory. Reading every pixel makes a
    // truncated or corrupt stream fail here rather than on the service.
    auto bytes = std::make_shared<const std::vector<vw::uint8>>(data, data + size);
    vw::DiskImageResourceJPEG tile(bytes, filename);
    // A tile of the wrong size is not decoded further.
    if (tile.cols() != tile_size || tile.rows() != tile_size) {
      problem = string_printf("it is %dx%d pixels instead of %dx%d", tile.cols(), tile.rows(), tile_size, tile_size);
    } else {
      std::vector<vw::uint8> pixels(std::size_t(tile.cols()) * tile.rows() * tile.channels());
      tile.read(vw::ImageBuffer(pixels.data(), tile.format()), vw::BBox2i(0, 0, tile.cols(), tile.rows()));
    }
  } catch (vw::Exception const& e) {
    problem = std::string("it is not a readable JPEG picture (") + e.what() + ")";
  }
  if (!problem.empty()) throw vw::Aborted("The tile " + filename + " is damaged: " + problem + ".");
}

void upload_tile_file(velmora::TileCoordinate const& coordinate, velmora::Uploader& uploader,
                      std::string const& filename, std::string const& suffix, int tile_size) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(filename, ec);
  if (ec) throw vw::Aborted("Can't find " + filename);
  std::FILE* file = std::fopen(filename.c_str(), "rb");
  if (!file) throw vw::Aborted("Error while opening " + filename);
  // At least one byte is allocated so that an empty file still gets a non-null buffer and reaches
  // check_tile_bytes, which names it as empty. A short read counts as a read error.
  auto* buffer = static_cast<unsigned char*>(std::malloc(size ? size : 1));
  if (!buffer || std::fread(buffer, 1, size, file) != size) {
    std::free(buffer);
    std::fclose(file);
    throw vw::Aborted("Error while reading " + filename);
  }
  std::fclose(file);
  // The bytes go out unchanged: a damaged tile would reach every viewer.
  try {
    check_tile_bytes(filename, buffer, size, suffix, tile_size);
  } catch (...) {
    std::free(buffer);
    throw;
  }
  // The buffer is freed here only on failure. On success it is handed to receive_tile and not
  // freed here. The coordinate is built with y before x.
  uploader.receive_tile(coordinate, buffer, static_cast<unsigned>(size), suffix);
}

// Uploads tiles in the order the stitcher finishes them. Once the stream ends, it checks that
// every tile was seen and exists on disk, flushes, and attaches the stitcher's final notes.
void LibuploadThread::upload_existing_quadtree(velmora::Uploader& uploader,
                                               velmora::ProgressCallback const& progress) {
  progress.abort_if_requested();
  velmora::UploadMeter& meter = uploader.get_meter();
  meter.set_callbacks(progress, m_text_callback);
  meter.upload_is_starting();
  QuadTreeInfo const& qti = m_panorama->m_qti;
  const int total = qti.count_tiles();
  VELMORA_ASSERT(m_tile_status_set);
  TileStream stream(*m_tile_status_set);  // logs "  TileStream constructor"
  // A cancel while the stitch has no tile ready (or is paused) ends the wait
  // at once, as a user abort; the stitch and its schedule go on.
  CancelOfUpload const cancel(progress);
  TileIndex index;
  int i = 0;
  // The wait returns false when no tile is left. A cancel during the wait is signalled through
  // CancelOfUpload.
  while (stream.wait_for_next_tile(index, cancel)) {
    progress.abort_if_requested();
    ++i;
    // Progress here is approximated from the count of tiles sent, not from pixels.
    meter.npixels_ready(meter.npixels_from_ntiles_approx(i), "");
    const std::string filename = qti.compute_tile_filename(index.x, index.y, index.level);
    main_log(30) << "uploading " << string_printf("tile(x=%d,y=%d,l=%d)", index.x, index.y, index.level)
                 << " " << filename << "\n";
    upload_tile_file(velmora::TileCoordinate(index.y, index.x, index.level), uploader, filename,
                     qti.m_suffix, qti.m_tile_size);
  }
  std::vector<std::string> missing;
  VELMORA_ASSERT(i == total);
  VELMORA_ASSERT(qti.all_tiles_exist(missing));
  // Tiles still queued go out before the notes wait, which may block until the stitch ends.
  uploader.flush_tiles();
  main_log(30) << "LibuploadThread: waiting for final stitcher notes\n";
  VELMORA_ASSERT(m_stitcher);
  const std::string notes = m_stitcher->wait_for_final_notes(cancel);
  main_log(30) << "LibuploadThread: uploading final stitcher notes: " << notes << "\n";
  uploader.set_stitch_notes(notes);
  meter.clear_callbacks();
}

// Returns false, leaving the outputs untouched, when the bounding box is empty or inverted. A box
// from (0,0) to (4000,2000) gives 4000 x 2000.
bool LibuploadThread::get_image_size(int* width, int* height) const {
  VELMORA_ASSERT(m_panorama);
  vw::BBox2i const& box = m_panorama->m_qti.m_bounding_box;
  if (!(box.min().x() < box.max().x()) || !(box.min().y() < box.max().y())) return false;
  *width = box.max().x() - box.min().x();
  *height = box.max().y() - box.min().y();
  return true;
}

void LibuploadThread::set_image_size(int width, int height) {
  m_panorama->set_image_size(width, height);
}

// Every band left of band_x is complete in all rows, giving band_x * height pixels; the current
// band adds y rows of its own width. Example: width 1000, height 500, bands 400. Band 400, row 10
// gives 200000 + 10*400 = 204000. Band 800, row 10 gives 400000 + 10*200 = 402000.
std::int64_t LibuploadThread::npixels_before(int width, int height, int band_size_pixels,
                                             int band_x, int y) {
  return std::int64_t(band_x) * height + std::int64_t(y) * std::min(width - band_x, band_size_pixels);
}

// Zero unless resuming, in which case the meter starts at the pixels before the resume position.
std::int64_t LibuploadThread::get_npixels_start(int width, int height, int tile_size) const {
  if (!m_resume) return 0;
  return npixels_before(width, height, tile_size * m_upload_band_size_tiles, m_resume_band_x,
                        m_resume_y);
}

std::unique_ptr<vw::DiskImageResource> LibuploadThread::open_disk_resource() const {
  std::unique_ptr<vw::DiskImageResource> image;
  try {
    image = vw::DiskImageResource::open(m_source_image);
  } catch (std::exception const& e) {
    const std::string cause = e.what();
    main_log(30) << "LibuploadThread::open_disk_resource caught " << cause << "\n";
    std::string message = "Error opening image " + m_source_image;
    // An open failure whose cause contains "Failed to open" gets only the generic message. Other
    // causes are appended for the user.
    if (cause.find("Failed to open") == std::string::npos) message += ".\n\n" + cause;
    throw vw::Aborted(message);
  }
  // A RAW reader gets its format from the size stored on the panorama. The data is one interleaved
  // plane of 8-bit RGB.
  if (auto* raw = dynamic_cast<vw::DiskImageResourceRaw*>(image.get())) {
    int width = 0, height = 0;
    // A zero-byte file fits a 0 x 0 size, which no reader can be given.
    if (!m_panorama || !get_image_size(&width, &height))
      throw vw::Aborted("Error opening image " + m_source_image +
                        ": the size of the Photoshop Raw image is unknown.");
    try {
      raw->set_format(vw::ImageFormat(width, height, 1, vw::VW_PIXEL_RGB, vw::VW_CHANNEL_UINT8));
    } catch (std::exception const& e) {
      throw vw::Aborted("Error opening image " + m_source_image + ".\n\n" + e.what());
    }
  }
  return image;
}

void LibuploadThread::verify_image(vw::DiskImageResource const& image,
                                   velmora::ProgressCallback const& progress) {
  const int width = image.cols(), height = image.rows();
  main_log(30) << "pre-reading image before upload\n";
  // A strip holds about a quarter of 250,000,000 bytes of RGB. Width 10000 gives
  // 250e6/10000/3*0.25 ≈ 2083 rows, about 62 MB. Very wide images still read at least one row.
  const int strip_height = static_cast<int>(std::max(250000000.0 / width / 3 * 0.25, 1.0));
  velmora::vlog(20) << "strip_height=" << strip_height << std::endl;
  const double mp_total = double(width) * height / 1e6;
  std::vector<unsigned char> buffer;
  for (int row = 0; row < height; row += strip_height) {
    progress.abort_if_requested();
    // Progress is reported at each strip's start. The final 100% text is sent after the loop.
    progress.report_progress(height == 0 ? 0.0 : double(row) / height);
    m_text_callback.send_message(string_printf("Verifying image before uploading\n%.0f megapixels out of %.0f",
                                               double(width) * row / 1e6, mp_total));
    const int n = std::min(height - row, strip_height);
    try {
      buffer.resize(std::size_t(width) * n * 3);
      vw::ImageBuffer dest(buffer.data(), vw::ImageFormat(width, n, 1, vw::VW_PIXEL_RGB, vw::VW_CHANNEL_UINT8));
      image.read(dest, vw::BBox2i(0, row, width, n));
    } catch (std::bad_alloc const&) {
      throw vw::Aborted("Out of memory while checking image.");
    } catch (vw::Aborted const&) {
      throw;
    } catch (std::exception const& e) {
      throw vw::Aborted("Error while verifying image " + m_source_image + " (" + e.what() +
                        ").  The file may be corrupt or of the wrong format.");
    }
  }
  m_text_callback.send_message(string_printf("Verifying image before uploading\n%.0f megapixels out of %.0f",
                                             mp_total, mp_total));
}

void LibuploadThread::upload_image(velmora::Uploader& uploader, velmora::QuadTree& tree,
                                   velmora::ProgressCallback const& progress) {
  // After the verification the range's first part is done already.
  progress.report_progress(m_image_verified ? 0.15 : 0);
  progress.abort_if_requested();
  std::unique_ptr<vw::DiskImageResource> image = open_disk_resource();
  const int band_size_pixels = m_upload_band_size_tiles * static_cast<int>(tree.get_tile_size());
  const std::string& path = m_source_image;

  std::error_code ec;
  const auto nbytes = std::filesystem::file_size(path, ec);
  if (ec)
    main_log(30) << string_printf("upload_image: source_image=(%s) not found", path.c_str()) << "\n";
  else
    main_log(30) << string_printf("upload_image: source_image=(%s) nbytes=%lld", path.c_str(),
                                  static_cast<long long>(nbytes))
                 << "\n";

  const int width = image->cols(), height = image->rows();
  // Rounds up, for example width 1000 with 400-pixel bands gives 3 bands, the last one 200 wide.
  const int nbands = (width + band_size_pixels - 1) / band_size_pixels;
  main_log(30) << string_printf("upload_image: %dx%d pixels, in %d bands, band_size_pixels=%d",
                                width, height, nbands, band_size_pixels)
               << "\n";

  const std::string type = image->type();
  // Verified by the job before the panorama was created.
  const bool verify = m_image_verified;
  const bool convert = requires_image_magick_convert(path);
  main_log(30) << string_printf("file type is %s", type.c_str()) << "\n";

  std::shared_ptr<velmora::SubProgressCallback> convert_sub;
  std::unique_ptr<PreprocessCallback> preprocess_cb;
  if (convert) {
    // Conversion takes the first half of this range. The tiles take the rest from tiles_from: 0.5
    // with a conversion, 0.15 after a verification only, and 0 otherwise.
    convert_sub = std::make_shared<velmora::SubProgressCallback>(progress, 0, 0.5);
    preprocess_cb = std::make_unique<PreprocessCallback>(convert_sub, &m_text_callback,
                                                         std::int64_t(width) * height);
  }
  const double tiles_from = std::max(verify ? 0.15 : 0.0, convert ? 0.5 : 0.0);
  velmora::SubProgressCallback tiles_cb(progress, tiles_from, 1.0);
  velmora::UploadMeter& meter = uploader.get_meter();
  meter.set_callbacks(tiles_cb, m_text_callback);

  // Each row is read at full width, but only the current band's columns are turned into pixels.
  // Memory therefore grows with width times band, not with the image.
  std::vector<unsigned char> row(std::size_t(width) * 3);
  std::vector<velmora::Pixel> pixels;
  for (int band_x = 0; band_x < width; band_x += band_size_pixels) {
    // Every band after the first reads rows from 0 again, so it gets a freshly opened reader. A
    // PSB/PSD reader is also preprocessed again for each band.
    if (band_x > 0) image = open_disk_resource();
    if (convert) image->preprocess(*preprocess_cb);
    const int bandwidth = std::min(width - band_x, band_size_pixels);
    velmora::vlog(20) << "Uploading band_x=" << band_x << ", width=" << bandwidth << std::endl;
    pixels.resize(bandwidth);
    for (int y = 0; y < height; ++y) {
      progress.abort_if_requested();
      // Every 64 rows the meter gets the pixel count. While still skipping toward a resume
      // position, it also gets a text showing where reading has reached.
      if (y % 64 == 0) {
        const std::string text =
            meter.get_uploading_currently()
                ? std::string()
                : string_printf("Skipping forward to resume upload, now reading at band_x=%d y=%d.\n",
                                band_x, y);
        meter.npixels_ready(npixels_before(width, height, band_size_pixels, band_x, y), text);
      }
      // Rows before the resume position are still read and integrated. Once the saved band reaches
      // the saved row, the meter switches to uploading and m_resume is cleared, so the switch
      // happens only once.
      if (m_resume && band_x == m_resume_band_x && y >= m_resume_y) {
        m_resume = false;
        meter.set_uploading_currently(true);
        velmora::vlog(20) << "resuming upload at band_x=" << band_x << " y=" << y << std::endl;
      }
      try {
        vw::ImageBuffer dest(row.data(), vw::ImageFormat(width, 1, 1, vw::VW_PIXEL_RGB, vw::VW_CHANNEL_UINT8));
        image->read(dest, vw::BBox2i(0, y, width, 1));
      } catch (std::bad_alloc const&) {
        // Errors are raised as the upload library's exception; run turns them into vw::Aborted.
        throw velmora::Exception("Out of memory while uploading image.");
      } catch (vw::Aborted const&) {
        throw;
      } catch (std::exception const& e) {
        std::string message = "Error reading image " + path + " (" + e.what() + ")";
        if (!convert) message += "  Check that the file is still readable.";
        throw velmora::Exception(message);
      }
      // The meter's upload phase begins with the very first row read, whether or not the job
      // resumes.
      if (band_x == 0 && y == 0) meter.upload_is_starting();
      // Called once per row, so transfers keep moving while pixels are read.
      uploader.continue_transfers();
      velmora::PixelGroup group(y, band_x);
      unsigned char const* src = row.data() + std::size_t(band_x) * 3;
      // Alpha is always set to 255, since the source has no alpha channel.
      for (int i = 0; i < bandwidth; ++i, src += 3) pixels[i] = velmora::Pixel(src[0], src[1], src[2], 255);
      group.add_pixels(pixels.data(), pixels.size());
      tree.integrate_pixels(group);
      if (y % 128 == 0)
        main_log(30) << string_printf("band_x=%d y=%d ntiles=%d", band_x, y,
                                      static_cast<int>(tree.get_num_tiles_active()))
                     << "\n";
    }
  }
  // Marks every pixel ready, then sends the remaining tiles before the meter loses its callbacks.
  meter.npixels_ready(std::int64_t(width) * height, "");
  uploader.flush_tiles();
  meter.clear_callbacks();
}

// Runs from start, before the worker thread exists, because it may ask the user.
void LibuploadThread::check_disk_space_for_convert() {
  m_text_callback.send_message(
      "Converting PSB/PSD file (progress bar will not move for a while).\nStand by...");
  auto image = open_disk_resource();
  auto* magick = dynamic_cast<velmora::MagickResource*>(image.get());
  VELMORA_ASSERT(magick);
  // Bytes are converted to whole megabytes by dividing by 2^20.
  const unsigned required_mb = static_cast<unsigned>(magick->get_disk_space_required_bytes() / (1 << 20));
  const std::string folder = velmora::MagickResource::file_system_containing_disk_cache();
  unsigned long free_mb = 0;
  if (!disk_free_space(folder, free_mb)) {
    main_log(10) << "LibuploadThread::check_disk_space_for_convert: Unable to calculate free disk space on "
                 << folder << "\n";
    throw vw::Aborted("Unable to calculate free disk space on " + folder +
                      " for Image Magick convert.  Check setting of MAGICK_TMPDIR environment variable.");
  }
  main_log(20) << "LibuploadThread::check_disk_space_for_convert:" << " space_required_mb=" << required_mb
               << " space_free_mb(" << folder << ")=" << free_mb << "\n";
  // A 20% margin is required: an estimate of 1000 MB needs at least 1200 MB free. Otherwise the
  // user is warned.
  if (free_mb >= static_cast<unsigned long>(required_mb) * 6 / 5) return;
  const std::string text = string_printf(
      "There may not be enough disk space to read and convert %s.  PSB and PSD upload requires extra "
      "disk space.  We estimate that %lu MB of space is needed, but the file system containing %s has "
      "only %lu MB free.  Do you want to continue anyway?",
      m_source_image.c_str(), static_cast<unsigned long>(required_mb), folder.c_str(), free_mb);
  // Without windows nobody can answer: the warning itself is the error.
  if (global::batch_mode) throw vw::Aborted(text);
  // Only the Cancel button aborts. Any other outcome lets the upload go on.
  if (!upload_prompts().continue_without_space("Drive space", text)) {
    main_log(30) << "LibuploadThread::check_disk_space_for_convert: User prompted and they canceled.\n";
    throw vw::Aborted("Upload canceled.");
  }
  main_log(30) << "LibuploadThread::check_disk_space_for_convert: User prompted and they continued.\n";
}
