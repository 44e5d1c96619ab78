// The export threads: write the finest level of a tile pyramid as one image
// file, a TIFF or a headerless Photoshop RAW file, band by band from the tile
// files, following pass 2 while it still runs.
//
// A band is one row of tiles over the full width (the last one cut to the
// image). For each tile the thread waits until pass 2 has written it
// (TileStatusSet::wait_for_tile, with this run's callback, so that Cancel also
// ends a wait), decodes it and copies its part into the band; then the band is
// written. Memory stays at one band (width x tile size x 3 bytes) and one tile
// decoder, whatever the image size.
//
// The file is written under a temporary name in the target's folder and moved
// over the target only once it is complete: a cancelled, failed or stopped
// export leaves no partial file and never touches an earlier export of the same
// name.
//
// Every run ends with finished() or aborted(text): the empty text for Cancel or
// a stitch that ended without finishing the tiles, otherwise the reason the
// user reads after "Export aborted: ".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "uploader/QWorkerThread.h"

class QuadTreeInfo;
class TileStatusSet;

class ExportToImageThread : public QWorkerThread {
  Q_OBJECT

 public:
  explicit ExportToImageThread(QObject* parent = nullptr);
  // Stops a running export (its temporary file is removed).
  ~ExportToImageThread() override;

  // Starts exporting the finest level of the set's pyramid to filename, with
  // the priority of the calling thread.
  void start(std::string const& filename, std::shared_ptr<TileStatusSet> tile_status_set);

  // True when the finished TIFF passed 2 GiB (some programs cannot read it).
  virtual bool was_risky_size() const;

  std::string const& filename() const { return m_filename; }

 protected:
  void run(vw::ProgressCallback const& progress) override;
  // One format: writes the file, then reports finished. Ends with vw::Aborted
  // carrying the failure text.
  virtual void run_internal(vw::ProgressCallback const& progress) = 0;

  // Builds the image band by band, top-down, each band after a progress
  // report, and hands each to write_band(y, rows, rgb) (width * rows * 3
  // bytes, interleaved RGB); one band's memory is used throughout.
  using WriteBand = std::function<void(int y, int rows, std::uint8_t* rgb)>;
  void export_bands(vw::ProgressCallback const& progress, WriteBand const& write_band) const;
  // Builds the band of pixel rows [y, y + rows) over the full width from the
  // tiles of the finest level, waiting for each.
  void read_band(vw::ProgressCallback const& progress, int y, int rows, std::uint8_t* rgb) const;
  // "Error writing to <path>, disk is full." when the file's folder has
  // 99 MB or less free, otherwise the text given.
  std::string write_error(std::string const& otherwise) const;

  std::string m_filename;
  bool m_risky_size = false;
  std::shared_ptr<TileStatusSet> m_tile_status_set;
};

// Plain TIFF, 8-bit RGB, which ends with an error once the file on disk
// passes 4 GiB and warns (was_risky_size) once it passes 2 GiB.
class ExportToTiffThread : public ExportToImageThread {
  Q_OBJECT

 public:
  using ExportToImageThread::ExportToImageThread;
  ~ExportToTiffThread() override;

  static constexpr std::uint64_t k_risky_size = 2147483648ull;  // 2 GiB
  static constexpr std::uint64_t k_max_size = 4294967296ull;    // 4 GiB, still allowed

 protected:
  void run_internal(vw::ProgressCallback const& progress) override;
  // The size of the file being written, as stat() gives it: its result (0 on
  // success) is returned.
  virtual int size_on_disk(std::string const& path, std::uint64_t& bytes) const;
};

// Photoshop RAW: no header, rows top-down of interleaved 8-bit R, G, B; the
// size travels in the file name (munge_filename).
class ExportToRawThread : public ExportToImageThread {
  Q_OBJECT

 public:
  using ExportToImageThread::ExportToImageThread;
  ~ExportToRawThread() override;

  // The name with its extension replaced by "_<width>x<height>.raw", the size
  // of the pyramid's finest level; a name whose file part has no "." is
  // logged and returned unchanged.
  static std::string munge_filename(std::string const& name, QuadTreeInfo const& info);

 protected:
  void run_internal(vw::ProgressCallback const& progress) override;
};
