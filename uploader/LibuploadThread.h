// The upload job thread: logs in to the panorama service, creates the
// panorama, cuts a single image band by band into the upload tile pyramid
// (reading it row by row through the image library's streaming readers, so
// memory stays O(width x band)), and finishes the upload; plus the progress
// adapters that carry the job's callback into the upload library.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <vw/Core/ProgressCallback.h>

#include "libupload/ProgressCallback.h"
#include "uploader/QTextCallback.h"
#include "uploader/QWorkerThread.h"

namespace vw {
class DiskImageResource;
}
namespace velmora {
class QuadTree;
class TileCoordinate;
class Uploader;
}  // namespace velmora
struct Panorama;
class TileStatusSet;
class VelmoraStitcher;

namespace velmora {

// Maps its own 0..1 onto [from, to] of a parent callback.
class SubProgressCallback : public ProgressCallback {
 public:
  SubProgressCallback(ProgressCallback const& parent_cb, double from_fraction, double to_fraction)
      : parent(parent_cb), from(from_fraction), to(to_fraction) {}
  ~SubProgressCallback() override;
  void report_progress(double x) const override { parent.report_progress(from + (to - from) * x); }
  void report_aborted(std::string text) const override { parent.report_aborted(std::move(text)); }
  bool abort_requested() const override { return parent.abort_requested(); }
  bool abort_if_requested() const override { return parent.abort_if_requested(); }

  ProgressCallback const& parent;
  double from;
  double to;
};

// Lets the upload library report into an image-library callback (the
// worker thread's); an abort surfaces as the library's empty exception.
class VelmoraFromVwProgressCallback : public ProgressCallback {
 public:
  explicit VelmoraFromVwProgressCallback(vw::ProgressCallback const& vw_cb) : vw(vw_cb) {}
  ~VelmoraFromVwProgressCallback() override;
  void report_progress(double x) const override { vw.report_progress(x); }
  void report_aborted(std::string text) const override { vw.report_aborted(text); }
  void report_finished() const override { vw.report_finished(); }
  bool abort_requested() const override { return vw.abort_requested(); }
  bool abort_if_requested() const override;

  vw::ProgressCallback const& vw;
};

}  // namespace velmora

// Progress of a PSB/PSD conversion, reported by the Photoshop reader into a
// sub-range of the upload, with a megapixel counter in the status line.
class PreprocessCallback : public vw::ProgressCallback {
 public:
  PreprocessCallback(std::shared_ptr<velmora::SubProgressCallback> sub, QTextCallback const* text,
                     std::int64_t npixels_total)
      : m_sub(std::move(sub)), m_text_callback(text), m_npixels_total(npixels_total) {}
  ~PreprocessCallback() override;
  void report_progress(double x) const override;
  bool abort_requested() const override { return m_sub->abort_requested(); }

 private:
  std::shared_ptr<velmora::SubProgressCallback> m_sub;
  QTextCallback const* m_text_callback;
  std::int64_t m_npixels_total;
  mutable double m_last_progress = -1;
};

// Questions the intake may ask the user on the GUI thread. Replaceable so
// that drivers without windows (and tests) can answer them.
struct UploadPrompts {
  // Returns false when cancelled.
  std::function<bool(std::string const& title, std::string const& label, std::string& answer)>
      ask_text;
  // Returns true to go on.
  std::function<bool(std::string const& title, std::string const& text)> confirm_dimensions;
  std::function<bool(std::string const& title, std::string const& text)> continue_without_space;
};
UploadPrompts& upload_prompts();  // Qt dialogs by default

// Posts the bytes of one tile file unchanged; vw::Aborted when unreadable or
// damaged (check_tile_bytes).
void upload_tile_file(velmora::TileCoordinate const& coordinate, velmora::Uploader& uploader,
                      std::string const& filename, std::string const& suffix, int tile_size);
// Throws vw::Aborted naming the tile file when its bytes are empty or, for a
// JPEG tile, not a complete, decodable picture of tile_size x tile_size.
void check_tile_bytes(std::string const& filename, unsigned char const* data, std::size_t size,
                      std::string const& suffix, int tile_size);

bool requires_image_magick_convert(std::string const& filename);
bool remove_last_integer(std::string& text, int& value);
// Throws vw::Aborted with the user's message when no size can be found; in
// batch mode no question is shown and the question's text becomes the error.
void get_raw_image_dimensions(std::string const& filename, int& width, int& height);

class LibuploadThread : public QWorkerThread {
  Q_OBJECT

 public:
  LibuploadThread();
  ~LibuploadThread() override;

  // Emits aborted(text) without starting when a preparation fails. An empty
  // source image uploads the stitcher's tiles (m_tile_status_set must be set).
  void start(std::shared_ptr<Panorama> panorama, std::shared_ptr<VelmoraStitcher> stitcher,
             std::string const& username, std::string const& password, std::string const& host,
             std::string const& source_image);
  void set_resume(int velmora_id, int band_x, int y);
  void set_dry_run(bool flag);
  std::string get_viewing_url() const { return m_viewing_url; }
  // The id of the panorama the last finished job completed; 0 before. Its
  // viewing address may still be empty when fetching it failed.
  int get_finished_velmora_id() const { return m_finished_velmora_id; }
  // Bands wider than this many tiles are refused (their pixel count must
  // stay an int); options that set m_upload_band_size_tiles check it.
  static constexpr int kMaxBandSizeTiles = 1 << 20;

  void run_internal(vw::ProgressCallback const& callback);
  void upload_existing_quadtree(velmora::Uploader& uploader, velmora::ProgressCallback const& progress);
  void upload_image(velmora::Uploader& uploader, velmora::QuadTree& tree,
                    velmora::ProgressCallback const& progress);
  std::unique_ptr<vw::DiskImageResource> open_disk_resource() const;
  bool get_image_size(int* width, int* height) const;
  void set_image_size(int width, int height);
  std::int64_t get_npixels_start(int width, int height, int tile_size) const;
  static std::int64_t npixels_before(int width, int height, int band_size_pixels, int band_x, int y);
  void check_disk_space_for_convert();

  std::string m_username;
  std::string m_password;
  std::string m_source_image;
  std::string m_host;
  std::string m_proxy_server;
  int m_proxy_port = 80;
  bool m_dry_run = false;
  std::string m_viewing_url;
  std::shared_ptr<Panorama> m_panorama;
  std::shared_ptr<TileStatusSet> m_tile_status_set;
  std::shared_ptr<VelmoraStitcher> m_stitcher;
  QTextCallback m_text_callback;
  int m_timeout = 900;
  double m_select_interval = 0.0625;
  int m_nconnections = 3;
  int m_upload_band_size_tiles = 2048;
  int m_max_tiles_per_post = 50;
  bool m_resume = false;
  int m_resume_velmora_id = 0;
  int m_resume_band_x = 0;  // left pixel column of the band, a multiple of its width
  int m_resume_y = 0;

 signals:
  void thread_send_message(QString const& message);

 protected:
  void run(vw::ProgressCallback const& callback) override;

 private:
  void verify_image(vw::DiskImageResource const& image, velmora::ProgressCallback const& progress);
  // Reads the image through when the intake verifies it (not on resume, not
  // RAW or PSB/PSD); true when it did.
  bool verify_before_upload(velmora::ProgressCallback const& progress);
  // vw::Aborted for a band width out of range or a resume position that is
  // not the left column of a band and a row inside the image.
  void check_band_and_resume(int width, int height, int tile_size) const;

  int m_finished_velmora_id = 0;
  bool m_image_verified = false;
};
