// Diagnostic commands: see test_image_read_speed.h.
#include "uploader/test_image_read_speed.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QStringList>
#include <jpeglib.h>
#include <vw/Core/Log.h>
#include <vw/Core/Stopwatch.h>
#include <vw/FileIO.h>
#include <vw/Image.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Global.h"
#include "common/ProductName.h"
#include "uploader/BatchDialog.h"
#include "uploader/ScratchPath.h"
#include "velmora-common/ImageCompare.h"
#include "velmora-common/Paths.h"

namespace {

using RGB8 = vw::PixelRGB<vw::uint8>;
using RGBA8 = vw::PixelRGBA<vw::uint8>;

// The number of reads timed after the warm-up in profile_jpeg_reads; all of them are timed under
// the one stopwatch name passed as `name`.
constexpr int kProfileReads = 50;

// Reads `path` as PixelT into a new image under the stopwatch `name`; only the
// read is timed.
template <class PixelT>
void timed_read(const std::string& path, const std::string& name) {
  // The stopwatch is looked up by name in the global set, so calls that pass the same name time
  // into the same stopwatch.
  std::shared_ptr<vw::Stopwatch> watch = vw::global_stopwatch_set().get(name);
  vw::ImageView<PixelT> image;
  watch->start();
  try {
    vw::read_image(image, path);
  } catch (...) {
    watch->stop();
    throw;
  }
  watch->stop();
}

// The picture must be there before anything is timed.
void require_file(const std::string& path) {
  // Checking first turns a missing picture into a plain message instead of whatever the image
  // library would throw, and keeps that failure out of the timings.
  if (!QFile::exists(QString::fromStdString(path)))
    throw std::runtime_error("The test picture " + path + " is missing");
}

// libjpeg's error manager comes first, followed by a jump buffer, so the pointer libjpeg hands
// back in c->err can be cast to the whole struct to reach the buffer.
struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Replaces libjpeg's default error exit, which ends the process, with a jump back to the setjmp in
// decode_rgb8; it has C linkage because libjpeg calls it.
extern "C" void diagnostics_jpeg_error_exit(j_common_ptr c) {
  std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
}

// Decodes `file` as 8-bit RGB into `image`; false when libjpeg gives up.
// Nothing with a destructor lives in this frame across the longjmp.
bool decode_rgb8(std::FILE* file, vw::ImageView<RGB8>& image) {
  jpeg_decompress_struct info;
  JpegError error;
  // The error manager is installed before jpeg_create_decompress, because creating the
  // decompressor can already report an error.
  info.err = jpeg_std_error(&error.pub);
  error.pub.error_exit = diagnostics_jpeg_error_exit;
  // setjmp returns 0 on the first pass; a nonzero return means an error jumped here, so the
  // half-built decompressor is destroyed and the caller gets false.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  // This is set after the header is read and before decompression starts, so libjpeg delivers
  // three bytes per pixel whatever the file's colour space, matching RGB8.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  // The output size is known only after jpeg_start_decompress, and the image must be sized before
  // pointers into it are taken.
  image.set_size(static_cast<vw::int32>(info.output_width), static_cast<vw::int32>(info.output_height));
  // There is one pointer per output row, pointing straight into the image's pixels, so scanlines
  // decode in place without a copy.
  std::vector<JSAMPROW> rows(info.output_height);
  for (JDIMENSION y = 0; y < info.output_height; ++y)
    rows[y] = reinterpret_cast<JSAMPROW>(&image(0, static_cast<vw::int32>(y)));
  // jpeg_read_scanlines may return fewer rows than asked for, so each pass resumes at
  // output_scanline and asks for the rows still missing.
  while (info.output_scanline < info.output_height)
    jpeg_read_scanlines(&info, rows.data() + info.output_scanline, info.output_height - info.output_scanline);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// A first read as RGBA, a second one, then one as RGB, each timed apart.
void three_reads(const std::string& path, const char* first_rgba, const char* rgba, const char* rgb) {
  // The first RGBA read is timed apart from the second, so any one-time cost of a first read shows
  // up on its own line of the report.
  require_file(path);
  timed_read<RGBA8>(path, first_rgba);
  timed_read<RGBA8>(path, rgba);
  timed_read<RGB8>(path, rgb);
}

// The warm-up read has its own stopwatch name and comes before the pause. The reads after the
// pause are the ones an outside profiler sees. Any std::exception, including a missing picture,
// becomes exit status 1 with its message.
template <class PixelT>
int profile_jpeg_reads(const char* first_name, const char* name) {
  try {
    require_file(diagnostics_jpeg_path());
    timed_read<PixelT>(diagnostics_jpeg_path(), first_name);
    profile_start();
    for (int i = 0; i < kProfileReads; ++i) timed_read<PixelT>(diagnostics_jpeg_path(), name);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace

// Neither path is checked here; require_file or fopen finds out whether the file is there.
std::string diagnostics_jpeg_path() { return get_resources_folder() + "/diagnostics/test.jpg"; }
std::string diagnostics_tiff_path() { return get_resources_folder() + "/diagnostics/test.tif"; }

void test_vw_read_image_jpeg() {
  three_reads(diagnostics_jpeg_path(), "first vw::read_image jpeg rgba8", "vw::read_image jpeg rgba8",
              "vw::read_image jpeg rgb8");
}

void test_vw_read_image_tiff() {
  three_reads(diagnostics_tiff_path(), "first vw::read_image tiff rgba8",
              "read vw::read_image tiff rgba8", "read vw::read_image tiff rgb8");
}

void test_read_jpeg() {
  const std::string path = diagnostics_jpeg_path();
  std::shared_ptr<vw::Stopwatch> watch = vw::global_stopwatch_set().get("libjpeg read rgb8");
  vw::ImageView<RGB8> image;
  watch->start();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // decode_rgb8 runs only when the file opened. The stopwatch covers opening, decoding and closing
  // the file.
  const bool decoded = file && decode_rgb8(file, image);
  if (file) std::fclose(file);
  // The watch is stopped before either exception is thrown, so a failure does not leave it
  // running.
  watch->stop();
  if (!file) throw std::runtime_error("The test picture " + path + " is missing");
  if (!decoded) throw std::runtime_error("The test picture " + path + " cannot be decoded");
  // The write happens after the watch stops, so TIFF encoding is not part of the timing.
  vw::write_image(get_scratch_path() + "/foo2.tif", image);
}

int test_image_read_speed() {
  try {
    // The tests run in order; the first one that throws skips the rest and the stopwatch report.
    test_vw_read_image_jpeg();
    test_vw_read_image_tiff();
    test_read_jpeg();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Image read speed test: %s\n", e.what());
    return 1;
  }
  std::fputs(vw::global_stopwatch_set().report().c_str(), stderr);
  return 0;
}

void profile_start() {
  std::printf("Press return to start profiling...\n");
  std::fflush(stdout);
  // Blocks until any character arrives. stdout is flushed first so the prompt shows even when
  // output is piped.
  std::getchar();
}

int profile_vw_read_image_jpeg_rgb8() {
  return profile_jpeg_reads<RGB8>("first vw::read_image jpeg rgb8", "vw::read_image jpeg rgb8");
}

int profile_vw_read_image_jpeg_rgba8() {
  return profile_jpeg_reads<RGBA8>("first vw::read_image jpeg rgba8", "vw::read_image jpeg rgba8");
}

int test_ram_avail() {
  std::fprintf(stderr, "Testing maximum RAM availability\n");
  constexpr int kMaxBlocks = 100000;
  constexpr std::size_t kBlockBytes = 1000000;
  // The vector is sized up front so it does not grow while memory runs out, and every block
  // obtained can be freed afterwards.
  std::vector<void*> blocks(kMaxBlocks, nullptr);
  int n = 0;
  while (n < kMaxBlocks && (blocks[n] = std::malloc(kBlockBytes)) != nullptr) ++n;
  for (int i = 0; i < n; ++i) std::free(blocks[i]);
  const std::string text = "RAM test: allocated " + std::to_string(n) + " megabytes\n";
  vw::vw_out(vw::ErrorMessage, "console") << text;
  std::fputs(text.c_str(), stderr);
  const std::string title = "RAM Allocation Results";
  log_dialog_helper(title, text, "main.cpp", "test_ram_avail", 143);
  // In batch mode no box is shown.
  if (!global::batch_mode)
    QMessageBox::information(nullptr, QString::fromStdString(title), QString::fromStdString(text));
  return 0;
}

void LogThread::run() {
  // There is no pause and no exit condition, so the thread never finishes.
  for (;;) log_stats(nullptr);
}

void excessive_log() {
  // Unbuffered: every log line reaches the file in one write, so the file
  // holds whole lines whenever the process is stopped.
  static std::ofstream log;
  log.rdbuf()->pubsetbuf(nullptr, 0);
  log.open("vw_log", std::ios::out | std::ios::trunc);
  if (!log) {
    std::fprintf(stderr, "Can't open vw_log for writing\n");
    std::exit(1);
  }
  // From here on, vw log output goes to the file, including the LogThreads' lines.
  vw::set_output_stream(log);
  vw::vw_out(vw::ErrorMessage, "console") << "Starting..." << std::endl;
  // Static, so the running threads are never destroyed with this frame.
  static LogThread first, second;
  first.start();
  second.start();
  for (;;) vw::vw_out(vw::ErrorMessage, "console") << "Main" << std::endl;
}

void test_utf8(char** argv) {
  // argv[1]'s raw bytes are printed and then opened unchanged, showing whether those bytes name an
  // openable file.
  std::fprintf(stderr, "%s\n", argv[1]);
  std::FILE* file = std::fopen(argv[1], "r");
  std::fprintf(stderr, "opened? %d\n", file ? 1 : 0);
  if (file) std::fclose(file);
}

void test_qstring(QApplication& app, char** argv) {
  (void)app;
  // Qt's own decoding of the first argument and a UTF-8 decoding of the raw argv[1] are each
  // printed and checked with QFile::exists, so the two can be compared.
  const QStringList args = QCoreApplication::arguments();
  const QString first = args.size() > 1 ? args[1] : QString();
  std::fprintf(stderr, "qstring fprintf %s\n", first.toUtf8().constData());
  std::fprintf(stderr, "exists? %d\n", QFile::exists(first) ? 1 : 0);
  const QString decoded = QString::fromUtf8(argv[1]);
  std::fprintf(stderr, "qstring fprintf %s\n", decoded.toUtf8().constData());
  std::fprintf(stderr, "exists? %d\n", QFile::exists(decoded) ? 1 : 0);
}

void test_image_compare() {
  QStringList names = {"IMG_0002.JPG", "img_0010.jpg", "IMG_9999.JPG", "IMG_0001.JPG",
                       "shot-20110802153000.jpg", "shot-20110802152959.jpg"};
  // The names mix letter case, and numbered and date-style names; the order sort_image_paths gives
  // them is printed one per line.
  sort_image_paths(names);
  for (const QString& name : names) std::fprintf(stderr, "%s\n", name.toUtf8().constData());
}

void test_exceptions(const std::string& folder) {
  // Each read's exception is caught and printed, so the second file is tried even after the first
  // fails. Only std::exception is caught.
  for (const std::string name : {"foo.foo", "corrupt.jpg"}) {
    const std::string path = folder + "/" + name;
    std::fprintf(stderr, "reading %s\n", path.c_str());
    try {
      vw::ImageView<RGB8> image;
      vw::read_image(image, path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Caught exception %s\n", e.what());
    }
  }
}

void output_calibration_image() {
  constexpr int kSize = 10001;
  vw::ImageView<RGB8> image(kSize, kSize);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      image(x, y) = RGB8(x % 1000 == 0 || y % 1000 == 0 ? 255 : 0, 0, 0);
  vw::write_image("calibrate.png", image);
}

void disk_image_view_bug(const std::string& folder) {
  for (int i = 0;; ++i) {
    const std::string path = folder + "/image" + std::to_string(i) + ".tif";
    // Stops at the first missing number. With image0 and image1 present and image2 missing, two
    // files are written; without image0, nothing is written.
    if (!QFile::exists(QString::fromStdString(path))) break;
    vw::DiskImageView<RGBA8> view(path);
    vw::write_image(get_scratch_path() + "/image" + std::to_string(i) + "B.tif", view);
  }
}

void disk_image_view_bug_2(const std::string& folder) {
  vw::DiskImageView<RGBA8> view(folder + "/image1.tif");
  // Assigning the disk-backed view to an ImageView reads the whole picture into memory before it
  // is written.
  const vw::ImageView<RGBA8> copy = view;
  vw::write_image(get_scratch_path() + "/image1.png", copy);
}
