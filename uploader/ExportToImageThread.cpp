// The export threads: see ExportToImageThread.h.
#include "uploader/ExportToImageThread.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>
#include <vw/FileIO/DiskImageResource.h>
#include <vw/FileIO/DiskImageResourceRaw.h>
#include <vw/FileIO/DiskImageResourceTIFF.h>
#include <vw/Math/BBox.h>

#include "common/SystemUtils.h"
#include "libupload/Utils.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileIndex.h"
#include "velmora-common/TileStatusSet.h"

namespace {

std::ostream& log(int level = vw::DebugMessage) { return vw::vw_out(level, "console"); }

// The finest level of a pyramid: its size and tiles.
struct FinestLevel {
  int width, height, tile_size, level;
  explicit FinestLevel(QuadTreeInfo const& info)
      : width(info.m_bounding_box.width()),
        height(info.m_bounding_box.height()),
        tile_size(info.m_tile_size),
        level(info.m_nlevels - 1) {}
  // Three bytes per RGB pixel, computed in size_t so that large images do not overflow int: a
  // width of 40000 with 256 rows gives 30,720,000 bytes.
  std::size_t band_bytes(int rows) const { return std::size_t(width) * std::size_t(rows) * 3; }
};

vw::ImageFormat rgb8(int cols, int rows) { return vw::ImageFormat(cols, rows, 1, vw::VW_PIXEL_RGB, vw::VW_CHANNEL_UINT8); }

FinestLevel start_export(TileStatusSet const& set, std::string const& filename) {
  FinestLevel const finest(set.quadtree_info());
  log() << velmora::string_printf("Exporting %d x %d pixels to %s\n", finest.width, finest.height, filename.c_str());
  return finest;
}

std::string const k_too_large =
    "The exported image is larger than the 4GB maximum size of the TIFF format.  Please use Photoshop RAW instead";

}  // namespace

ExportToImageThread::ExportToImageThread(QObject* parent) : QWorkerThread(parent) { set_progress_scale(100); }

ExportToImageThread::~ExportToImageThread() { stop(); }

void ExportToImageThread::start(std::string const& filename, std::shared_ptr<TileStatusSet> tile_status_set) {
  m_filename = filename;
  m_tile_status_set = std::move(tile_status_set);
  // Cleared at every start so a restarted thread does not carry the previous run's 2 GiB warning.
  m_risky_size = false;
  QThread::start(QThread::InheritPriority);
}

bool ExportToImageThread::was_risky_size() const { return m_risky_size; }

void ExportToImageThread::run(vw::ProgressCallback const& progress) {
  try {
    run_internal(progress);
  } catch (vw::Aborted const& e) {
    // The base class turns it into aborted(text).
    log() << "ExportToImageThread::run Aborted: " << e.what() << "\n";
    throw;
  }
}

void ExportToImageThread::read_band(vw::ProgressCallback const& progress, int y, int rows,
                                    std::uint8_t* rgb) const {
  QuadTreeInfo const& info = m_tile_status_set->quadtree_info();
  FinestLevel const finest(info);
  const int t = finest.tile_size;
  vw::ImageBuffer const band(rgb, rgb8(finest.width, rows));
  // Steps one tile column at a time; with a width of 1000 and tiles of 256, x runs 0, 256, 512,
  // 768, and the last column copies min(256, 232) = 232 columns.
  for (int x = 0; x < finest.width; x += t) {
    // Cancel ends this wait too, not only the next band's progress report.
    m_tile_status_set->wait_for_tile(TileIndex(x / t, y / t, finest.level), progress);
    std::string const file = info.compute_tile_filename(x / t, y / t, finest.level);
    log() << "  Loading tile " << file << "\n";
    const int cols = std::min(t, finest.width - x);
    try {
      auto const tile = vw::DiskImageResource::open(file);
      // A tile larger than the part needed is accepted, because only its top-left cols x rows
      // pixels are read; a smaller one would leave part of the band unwritten.
      if (tile->cols() < cols || tile->rows() < rows)
        vw_throw(vw::IOErr, file << " is " << tile->cols() << "x" << tile->rows() << " pixels, too small for "
                                 << cols << "x" << rows);
      // The tile is decoded straight into the band's columns [x, x + cols), with no separate tile
      // buffer.
      tile->read(band.cropped(x, 0, cols, rows), vw::BBox2i(0, 0, cols, rows));
    } catch (std::exception const& e) {
      log() << "  Error reading tile " << file << "\n";
      log() << "  (" << e.what() << ")\n";
      // Every decoding failure, the size check included, becomes vw::Aborted with a text naming
      // the file, which the user then reads.
      throw vw::Aborted("Error reading tile " + file);
    }
  }
}

void ExportToImageThread::export_bands(vw::ProgressCallback const& progress, WriteBand const& write_band) const {
  FinestLevel const finest(m_tile_status_set->quadtree_info());
  // Sized once for the tallest band, min(tile size, height) rows, and reused for every band; a
  // shorter last band uses only its first rows.
  std::vector<std::uint8_t> band(finest.band_bytes(std::min(finest.tile_size, finest.height)));
  for (int y = 0; y < finest.height; y += finest.tile_size) {
    // The fraction of rows done before this band, e.g. 0, 0.256, 0.512 and 0.768 for a height of
    // 1000 with 256-pixel tiles; completion is reported by run_internal after the file is closed.
    progress.report_progress(double(y) / finest.height);
    const int rows = std::min(finest.tile_size, finest.height - y);
    log() << "Constructing strip " << y / finest.tile_size << ", " << vw::BBox2i(0, y, finest.width, rows) << "\n";
    read_band(progress, y, rows, band.data());
    write_band(y, rows, band.data());
  }
}

std::string ExportToImageThread::write_error(std::string const& otherwise) const {
  std::string folder = std::filesystem::path(m_filename).parent_path().string();
  // A bare file name has an empty parent path, so the current folder is checked.
  if (folder.empty()) folder = ".";
  unsigned long free_mb = 0;
  // When the free space cannot be read, the given text is returned and no disk-full claim is made.
  if (disk_free_space(folder, free_mb) && free_mb <= 99) return "Error writing to " + m_filename + ", disk is full.";
  return otherwise;
}

// ---- TIFF

ExportToTiffThread::~ExportToTiffThread() { stop(); }

int ExportToTiffThread::size_on_disk(std::string const& path, std::uint64_t& bytes) const {
  struct stat st{};
  const int result = ::stat(path.c_str(), &st);
  // bytes is left unchanged when stat fails.
  if (result == 0) bytes = std::uint64_t(st.st_size);
  return result;
}

void ExportToTiffThread::run_internal(vw::ProgressCallback const& progress) {
  FinestLevel const finest = start_export(*m_tile_status_set, m_filename);
  // The pixels alone would pass the limit: say so before writing anything.
  if (finest.band_bytes(finest.height) > k_max_size) {
    log(vw::ErrorMessage) << "Export: TIFF would grow too large: pixel data=" << finest.band_bytes(finest.height)
                          << "\n";
    throw vw::Aborted(k_too_large);
  }
  try {
    vw::DiskImageResourceTIFF writer(m_filename, rgb8(finest.width, finest.height));
    export_bands(progress, [&](int y, int rows, std::uint8_t* rgb) {
      writer.write(vw::ImageBuffer(rgb, rgb8(finest.width, rows)), vw::BBox2i(0, y, finest.width, rows));

      std::uint64_t size = 0;
      // The size is checked on the temporary file after every band, so an image that outgrows the
      // limit is stopped partway through rather than only at the end.
      if (const int result = size_on_disk(writer.temporary_filename(), size); result != 0) {
        log(vw::WarningMessage) << "Export: stat returned " << result << " (" << std::strerror(errno) << ")\n";
        writer.discard();
        throw vw::Aborted("Error checking filesize");
      }
      if (size > k_max_size) {
        // The file is abandoned here, so the 2 GiB warning no longer applies.
        m_risky_size = false;
        log(vw::ErrorMessage) << "Export: TIFF has grown too large: size=" << size << "\n";
        writer.discard();
        throw vw::Aborted(k_too_large);
      }
      // The flag limits the warning log to the first band that crosses 2 GiB.
      if (size > k_risky_size && !m_risky_size) {
        m_risky_size = true;
        log(vw::InfoMessage) << "Export: Exported TIFF is possibly too large: size=" << size << ", warning\n";
      }
    });
    writer.flush();
  } catch (vw::Aborted const&) {
    // Aborts, a Cancel among them, pass unchanged; any other failure becomes an abort whose text
    // names a full disk when there is one.
    throw;
  } catch (std::exception const& e) {
    log(vw::WarningMessage) << "Export: " << e.what() << "\n";
    throw vw::Aborted(write_error(velmora::string_printf("Error writing %s", m_filename.c_str())));
  }
  // Reached only after flush() has succeeded.
  progress.report_finished();
}

// ---- Photoshop RAW

ExportToRawThread::~ExportToRawThread() { stop(); }

std::string ExportToRawThread::munge_filename(std::string const& name, QuadTreeInfo const& info) {
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  // A dot before the last "/" belongs to a folder name, so "a.b/pano" is returned unchanged, while
  // "out/pano.raw" for 8000 x 4000 becomes "out/pano_8000x4000.raw".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    log(vw::WarningMessage) << "Export: No dot in filename? (" << name << ")\n";
    return name;
  }
  return name.substr(0, dot) +
         velmora::string_printf("_%dx%d.raw", info.m_bounding_box.width(), info.m_bounding_box.height());
}

void ExportToRawThread::run_internal(vw::ProgressCallback const& progress) {
  FinestLevel const finest = start_export(*m_tile_status_set, m_filename);
  std::unique_ptr<vw::internal::FileOutput> out;
  try {
    out = std::make_unique<vw::internal::FileOutput>(m_filename);
  } catch (std::exception const& e) {
    // A failure to open gets its own text, without the disk-space check that write failures get.
    std::string const message = "Unable to open " + m_filename + ".";
    log(vw::WarningMessage) << "Export: " << message << "\n";
    log() << "  (" << e.what() << ")\n";
    throw vw::Aborted(message);
  }
  try {
    // y is ignored: RAW has no header, so the bands are simply appended in the top-down order
    // export_bands gives them.
    export_bands(progress, [&](int, int rows, std::uint8_t* rgb) {
      try {
        // Only rows * width * 3 bytes are written, so a shorter last band does not write the
        // unused end of the buffer.
        out->write(rgb, finest.band_bytes(rows));
      } catch (std::exception const& e) {
        log(vw::WarningMessage) << "Error writing RAW data\n";
        log() << "  (" << e.what() << ")\n";
        // Thrown as vw::Aborted, it passes the outer catch unchanged, carrying the disk-full text
        // when that applies.
        throw vw::Aborted(write_error("Error writing to " + m_filename + "."));
      }
    });
    out->finish();
  } catch (vw::Aborted const&) {
    throw;
  } catch (std::exception const& e) {
    log(vw::WarningMessage) << "Export: " << e.what() << "\n";
    throw vw::Aborted(velmora::string_printf("Error writing %s", m_filename.c_str()));
  }
  progress.report_finished();
}
