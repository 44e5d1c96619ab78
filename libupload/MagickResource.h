// PSD and PSB reader: the header and layer records are read from the file
// (size, layers, whether a layer reaches outside the canvas); the pixels come
// from ImageMagick convert, run as a child process that flattens the document
// and streams one binary PPM, read band by band from top to bottom. convert's
// pixel-cache debug events drive a progress estimate weighted by image area.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <vw/FileIO/DiskImageResource.h>

namespace velmora::internal {
class ChildProcess;
}

namespace velmora {

// Row events expected and received for the images of one width.
struct PsbProgressInfo {
  std::int64_t m_cost = 0;  // sum of width x height of the images of this width
  int m_nmessages_expected = 0;
  int m_nmessages = 0;
};

// Progress of convert's preparation, from its pixel-cache row events.
class PsbProgressMeter {
 public:
  using Callback = std::function<void(double)>;

  ~PsbProgressMeter();
  // An image of nx x ny pixels expecting (ny / d) * factor row events, where
  // d = ny / 100 when that is at least 2, else 1 (composite 12, layers 9).
  void add_layer(int nx, int ny, int factor);
  // One row event of an image nx wide; reports the progress to the callback.
  void cache_message(int nx);
  // Area-weighted share of expected events received, 0 to 1.
  float calc_progress() const;
  void set_callback(Callback cb);
  int bad_width_count() const { return m_nbad_width; }

 private:
  Callback m_cb;
  bool m_cb_ever_set = false;
  std::map<int, PsbProgressInfo> m_layers;
  int m_nbad_width = 0;
};

// What preprocessing reports to: progress 0 to 1, and a check that throws
// when the user asked to stop (called while convert is silent, too).
struct MagickProgress {
  std::function<void(double)> report_progress = [](double) {};
  std::function<void()> abort_if_requested = [] {};
};

// Reads a PSD or PSB document as 8-bit RGB, one plane. One resource reads
// the image once, in full-width bands from the top, after preprocess(); it
// lives on the one thread that drives it. Destroying it kills convert if it
// still runs.
class MagickResource : public vw::DiskImageResource {
 public:
  // Reads the header and layer records; throws velmora::Exception with a
  // readable message for a file that is not a usable PSD/PSB. Starts nothing.
  explicit MagickResource(std::string const& filename);
  ~MagickResource() override;

  static vw::DiskImageResource* construct_open(std::string const& filename) {
    return new MagickResource(filename);
  }
  // Writing Photoshop documents is not supported.
  static vw::DiskImageResource* construct_create(std::string const&, vw::ImageFormat const&) {
    return nullptr;
  }
  // Registers the reader for ".psd" and ".psb" with the image library.
  static void register_file_types();

  // Folder holding "image_magick_convert" (the application's resources
  // folder); the upload job sets it when it registers the reader.
  static void set_resources_folder(std::string const& folder);
  static std::string get_resources_folder();

  std::string type() const override { return "raw"; }
  bool is_psb() const { return m_is_psb; }
  int num_layers() const { return m_nlayers; }
  std::int64_t num_pixels_in_layers() const { return m_npixels_in_layers; }
  bool crop() const { return m_crop; }

  // The argument vector convert is run with (argv[0] = the program's name).
  std::vector<std::string> convert_arguments() const;

  // Starts convert, follows its cache events until it delivers the image,
  // reports progress to cb and reads and checks the PPM header. Once, before
  // the first read.
  void preprocess(vw::ProgressCallback& cb) const override;
  void preprocess(MagickProgress const& progress) const;
  // Delivers the rows of bbox, which must span the full width and start at
  // the first row not yet delivered; pixels are converted without rescaling.
  void read(vw::ImageBuffer const& dest, vw::BBox2i const& bbox) const override;

  // Scratch disk convert will need (4 x (2 x canvas + layer pixels) bytes),
  // or 0 when that is at most 1 GiB (no disk cache expected).
  std::int64_t get_disk_space_required_bytes() const;
  // Where ImageMagick keeps its disk cache: MAGICK_TMPDIR when set, else
  // TMPDIR, else "/tmp".
  static std::string file_system_containing_disk_cache();

  // Test access to the cache-event parser: false when preprocessing is done.
  bool parse_disk_cache_pair(std::string const& line1, std::string const& line2) const;
  int num_other_messages() const { return m_nother_messages; }
  PsbProgressMeter& meter() const { return m_meter; }

 protected:
  // count packed 8-bit RGB rows from row y, the next rows of the stream.
  void read_rows(vw::uint8* buffer, vw::int32 y, vw::int32 count) const override;

 private:
  void read_psb_file_header();
  void start_convert_process() const;
  void read_disk_cache_messages(MagickProgress const& progress) const;
  std::string read_token() const;
  // Reads standard error into m_stderr_text and handles its complete lines:
  // cache events go to the parser (when parse is set), convert's own error
  // lines throw, other lines are kept. Returns false when the parser said
  // preprocessing is done.
  bool handle_stderr(bool parse) const;
  [[noreturn]] void fail_with_convert_errors(std::string const& fallback) const;

  std::string m_source_filename;
  std::string m_absolute_path;  // taken when opened: the working folder may change
  bool m_is_psb = false;
  int m_nlayers = 0;
  std::int64_t m_npixels_in_layers = 0;
  std::string m_program_name = "image_magick_convert";
  bool m_crop = false;
  mutable std::shared_ptr<internal::ChildProcess> m_convert_process;
  mutable PsbProgressMeter m_meter;
  mutable int m_y_current = 0;
  mutable int m_ndestroy_messages = 0;
  mutable int m_nother_messages = 0;
  mutable int m_nstderr_messages_during_read = 0;
  mutable std::string m_stderr_text;      // standard error not yet split into lines
  mutable std::string m_pending_line1;    // first line of a cache event
  mutable std::string m_convert_errors;   // lines of convert that are not cache events
};

}  // namespace velmora
