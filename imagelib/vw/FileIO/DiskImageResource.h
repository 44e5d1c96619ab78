// File-backed images: the reader/writer base class and the registry that
// picks one by file extension (case-insensitive: ".JPG" is ".jpg").
//
// Readers stream. `read(dest, box)` decodes only the rows of the box, a
// bounded number of rows at a time, so reading full-width bands top-down
// costs memory O(width x band) whatever the image size; a reader never
// decodes the whole image for one call. Reading rows above the last one read
// restarts the decoder where the format needs it (JPEG, PNG). Writers take
// full-width bands top-down and write them as they come; the file is written
// under a temporary name in the target's folder and renamed over the target
// by `flush()` once every row is in (the destructor finishes a complete file
// too, but only `flush()` reports a failure; an incomplete file is removed).
//
// Open failures throw vw::IOErr with "Failed to open" and the path in the
// text; damaged data throws vw::IOErr naming the file and what was being
// done; running out of memory stays std::bad_alloc.
//
// A resource is used by one thread at a time (DiskImageView serialises).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vw/Core/Exception.h>
#include <vw/Image/ImageResource.h>
#include <vw/Math/BBox.h>
#include <vw/Math/Vector.h>

namespace vw {

class ProgressCallback;

class DiskImageResource {
public:
  virtual ~DiskImageResource();
  DiskImageResource(DiskImageResource const&) = delete;
  DiskImageResource& operator=(DiskImageResource const&) = delete;

  ImageFormat const& format() const { return m_format; }
  int32 cols() const { return m_format.cols; }
  int32 rows() const { return m_format.rows; }
  int32 planes() const { return m_format.planes; }
  int32 channels() const { return m_format.channels(); }
  PixelFormatEnum pixel_format() const { return m_format.pixel_format; }
  ChannelTypeEnum channel_type() const { return m_format.channel_type; }
  std::string const& filename() const { return m_filename; }

  // The reader's type name: "jpeg", "tiff", "png", "ppm" or "raw".
  virtual std::string type() const = 0;

  // Reads the pixels of `bbox` (inside the image) into `dest`, which has the
  // box's size and any format; pixels are converted on the way.
  virtual void read(ImageBuffer const& dest, BBox2i const& bbox) const;
  // Writes `src` (the box's size, any format) as the rows of `bbox`: a full
  // width band starting at the first row not yet written.
  virtual void write(ImageBuffer const& src, BBox2i const& bbox);
  // Finishes a written file: once all rows are in, closes it and moves it to
  // its name. Throws vw::IOErr naming the file when that fails.
  virtual void flush() {}

  // The natural band of the reader: full width by the rows it decodes at once.
  virtual Vector2i block_size() const { return Vector2i(cols(), 1); }
  // Work a reader must do before the first read (an external conversion);
  // nothing for the built-in formats.
  virtual void preprocess(ProgressCallback& cb) const;

  // The largest amount of memory, in bytes, the reader or writer has held in
  // its own buffers (decoded strips, row chunks); a diagnostic for the
  // streaming guarantee.
  std::size_t scratch_bytes() const { return m_peak_scratch; }

  // ---- Registry: readers and writers by extension ("jpg", no dot).
  using OpenFunc = std::function<DiskImageResource*(std::string const&)>;
  using CreateFunc = std::function<DiskImageResource*(std::string const&, ImageFormat const&)>;
  // Registers (or replaces) the reader and writer of an extension; either may
  // be empty when unsupported. Thread-safe.
  static void register_file_type(std::string const& extension, std::string const& type, OpenFunc open,
                                 CreateFunc create);
  // Whether a reader is registered for the file's extension.
  static bool has_reader(std::string const& filename);
  // Opens a file for reading with the reader of its extension.
  static std::unique_ptr<DiskImageResource> open(std::string const& filename);
  // Creates a file of the given format with the writer of its extension.
  static std::unique_ptr<DiskImageResource> create(std::string const& filename, ImageFormat const& format);

protected:
  explicit DiskImageResource(std::string filename) : m_filename(std::move(filename)) {}

  // Readers that decode whole rows implement this: fills `buffer` with `count`
  // packed full-width rows from row `y` in m_format (one plane). The default
  // read() calls it in chunks of a bounded size.
  virtual void read_rows(uint8* buffer, int32 y, int32 count) const;
  // Writers that take whole rows implement this: `count` packed rows from row
  // `y` in m_format, always the next rows of the file.
  virtual void write_rows(uint8 const* buffer, int32 y, int32 count);

  // Throws ArgumentErr unless the box lies inside the image.
  void check_box(BBox2i const& bbox, const char* what) const;
  // Records the bytes of the resource's own buffers in use now (on top of the
  // row chunk of the current read or write).
  void note_scratch(std::size_t bytes) const {
    if (m_chunk_bytes + bytes > m_peak_scratch) m_peak_scratch = m_chunk_bytes + bytes;
  }
  std::size_t row_bytes() const { return std::size_t(cols()) * std::size_t(m_format.pixel_bytes()); }
  // Rows written so far (writers).
  int32 rows_written() const { return m_rows_written; }
  // For writers' destructors: finishes a complete file, swallowing errors
  // (only flush() reports them).
  void finish_quietly() noexcept;

  std::string m_filename;
  ImageFormat m_format;

private:
  int32 start_chunks(std::vector<uint8>& buf, int32 rows) const;

  mutable std::size_t m_peak_scratch = 0;
  mutable std::size_t m_chunk_bytes = 0;  // row chunk of the read or write under way
  int32 m_rows_written = 0;
};

namespace internal {

// A file written under a temporary name in its target's folder and renamed
// over the target on commit; removed if never committed.
class TemporaryOutput {
public:
  // Throws IOErr "Failed to open <target> for writing: <reason>".
  explicit TemporaryOutput(std::string target);
  ~TemporaryOutput();
  TemporaryOutput(TemporaryOutput const&) = delete;
  TemporaryOutput& operator=(TemporaryOutput const&) = delete;

  std::string const& path() const { return m_temp; }
  std::string const& target() const { return m_target; }
  bool committed() const { return m_committed; }
  // Gives the file the permissions of a new file and renames it over the
  // target. Throws IOErr naming the target.
  void commit();
  // Removes the temporary file.
  void discard();

private:
  std::string m_target, m_temp;
  bool m_committed = false;
};

// Lower-case extension of a path without the dot ("" when none).
std::string file_extension(std::string const& path);

}  // namespace internal

}  // namespace vw
