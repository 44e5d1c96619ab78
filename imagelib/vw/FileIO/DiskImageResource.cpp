// Reader/writer base class, extension registry and temporary-file output.
#include <vw/FileIO/DiskImageResource.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <vw/FileIO/DiskImageResourceJPEG.h>
#include <vw/FileIO/DiskImageResourcePNG.h>
#include <vw/FileIO/DiskImageResourcePPM.h>
#include <vw/FileIO/DiskImageResourceRaw.h>
#include <vw/FileIO/DiskImageResourceTIFF.h>

namespace vw {

namespace {

// Rows are decoded this many bytes at a time (at least one row).
constexpr std::size_t kChunkBytes = 4u << 20;

// An empty open or create function means that direction is unsupported; lookup() returns a
// FileType with both empty for an unknown extension.
struct FileType {
  std::string type;
  DiskImageResource::OpenFunc open;
  DiskImageResource::CreateFunc create;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, FileType> types;
  // The built-in extensions are entered on first use; register_file_type() can replace any of them
  // later.
  Registry() {
    auto add = [this](std::initializer_list<const char*> exts, std::string type, DiskImageResource::OpenFunc o,
                      DiskImageResource::CreateFunc c) {
      for (const char* e : exts) types[e] = FileType{type, o, c};
    };
    add({"jpg", "jpeg", "jpe"}, "jpeg", &DiskImageResourceJPEG::construct_open,
        &DiskImageResourceJPEG::construct_create);
    add({"tif", "tiff"}, "tiff", &DiskImageResourceTIFF::construct_open, &DiskImageResourceTIFF::construct_create);
    add({"png"}, "png", &DiskImageResourcePNG::construct_open, &DiskImageResourcePNG::construct_create);
    add({"ppm", "pgm", "pnm"}, "ppm", &DiskImageResourcePPM::construct_open, &DiskImageResourcePPM::construct_create);
    add({"raw"}, "raw", &DiskImageResourceRaw::construct_open, &DiskImageResourceRaw::construct_create);
  }
};

// A function-local static is constructed once, thread-safely, on the first call.
Registry& registry() {
  static Registry r;
  return r;
}

FileType lookup(std::string const& filename) {
  std::string ext = internal::file_extension(filename);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.types.find(ext);
  // An unknown or empty extension yields empty functions, which open(), create() and has_reader()
  // test.
  if (it == r.types.end()) return FileType{};
  // A copy is returned so the reader or writer is constructed after the registry lock is released.
  return it->second;
}

}  // namespace

DiskImageResource::~DiskImageResource() = default;

void DiskImageResource::register_file_type(std::string const& extension, std::string const& type, OpenFunc open,
                                           CreateFunc create) {
  std::string ext = extension;
  // One leading dot is stripped and the text lower-cased, so ".JPG" and "jpg" give the key that
  // file_extension() produces.
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.types[ext] = FileType{type, std::move(open), std::move(create)};
}

bool DiskImageResource::has_reader(std::string const& filename) { return bool(lookup(filename).open); }

std::unique_ptr<DiskImageResource> DiskImageResource::open(std::string const& filename) {
  FileType t = lookup(filename);
  if (!t.open)
    vw_throw(NoImplErr, "Failed to open " << filename << ": unsupported file type \"."
                                          << internal::file_extension(filename) << "\"");
  // The unique_ptr takes ownership of the pointer the registered function returns.
  return std::unique_ptr<DiskImageResource>(t.open(filename));
}

std::unique_ptr<DiskImageResource> DiskImageResource::create(std::string const& filename, ImageFormat const& format) {
  FileType t = lookup(filename);
  if (!t.create)
    vw_throw(NoImplErr, "Failed to open " << filename << " for writing: unsupported file type \"."
                                          << internal::file_extension(filename) << "\"");
  return std::unique_ptr<DiskImageResource>(t.create(filename, format));
}

void DiskImageResource::preprocess(ProgressCallback&) const {}

void DiskImageResource::check_box(BBox2i const& bbox, const char* what) const {
  // max is exclusive, so max equal to cols() or rows() is allowed; a box with min above max is
  // rejected.
  if (bbox.min().x() < 0 || bbox.min().y() < 0 || bbox.max().x() > cols() || bbox.max().y() > rows() ||
      bbox.min().x() > bbox.max().x() || bbox.min().y() > bbox.max().y())
    vw_throw(ArgumentErr, what << " " << m_filename << ": box " << bbox << " lies outside the image of " << cols()
                               << "x" << rows() << " pixels");
}

// Sizes the row chunk of a read or write of `rows` rows: a few MiB, at least
// one row; returns its height.
int32 DiskImageResource::start_chunks(std::vector<uint8>& buf, int32 rows) const {
  const std::size_t rb = row_bytes();
  // Example: 3000 columns of 3-byte pixels make 9000-byte rows, and 4 MiB / 9000 gives 466 rows,
  // clamped to the rows asked for. A row wider than the chunk size still gets 1. max(rb, 1) avoids
  // dividing by zero when rb is 0.
  const int32 chunk =
      int32(std::clamp<std::size_t>(kChunkBytes / std::max<std::size_t>(rb, 1), 1, std::size_t(rows)));
  buf.resize(rb * std::size_t(chunk));
  // The chunk size is recorded so note_scratch() adds it to the reader's own buffers;
  // note_scratch(0) records the chunk alone as a peak.
  m_chunk_bytes = buf.size();
  note_scratch(0);
  return chunk;
}

void DiskImageResource::finish_quietly() noexcept {
  // A file with no rows, or with rows still missing, is not flushed.
  if (rows() <= 0 || rows_written() != rows()) return;
  try {
    flush();
  } catch (...) {
    // Only flush() can report a failure; the temporary file is removed.
  }
}

void DiskImageResource::read(ImageBuffer const& dest, BBox2i const& bbox) const {
  check_box(bbox, "Reading");
  if (dest.cols() != bbox.width() || dest.rows() != bbox.height())
    vw_throw(ArgumentErr, "Reading " << m_filename << ": buffer of " << dest.cols() << "x" << dest.rows()
                                     << " for a box of " << bbox.width() << "x" << bbox.height());
  // Coming after the size checks, an empty box returns without decoding anything.
  if (bbox.empty()) return;
  // Full-width rows into a packed buffer of the file's own layout: decode
  // straight into it.
  if (bbox.min().x() == 0 && bbox.width() == cols() && dest.format.pixel_format == m_format.pixel_format &&
      dest.format.channel_type == m_format.channel_type && dest.cstride == m_format.pixel_bytes() &&
      dest.rstride == std::ptrdiff_t(row_bytes())) {
    // Decoding straight into the caller's buffer allocates no chunk buffer.
    read_rows(static_cast<uint8*>(dest.data), bbox.min().y(), bbox.height());
    return;
  }
  std::vector<uint8> buf;
  const int32 chunk = start_chunks(buf, bbox.height());
  // Example: rows 10 to 1010 with chunks of 466 are read as 10–476, 476–942 and 942–1010, the last
  // chunk holding 68 rows.
  for (int32 y = bbox.min().y(); y < bbox.max().y(); y += chunk) {
    const int32 n = std::min(chunk, bbox.max().y() - y);
    read_rows(buf.data(), y, n);
    // The chunk is described as packed full-width rows in the file's format; the crop picks the
    // box's columns from it.
    ImageBuffer src(buf.data(), ImageFormat(cols(), n, 1, m_format.pixel_format, m_format.channel_type));
    ImageBuffer srcbox = src.cropped(bbox.min().x(), 0, bbox.width(), n);
    ImageBuffer dstrows = dest.cropped(0, y - bbox.min().y(), bbox.width(), n);
    // The destination rows are treated as one plane, matching the one-plane chunk they are
    // converted from.
    dstrows.format.planes = 1;
    convert(dstrows, srcbox);
  }
  // Zeroing the chunk size keeps later scratch notes from counting a chunk that is gone.
  m_chunk_bytes = 0;
}

void DiskImageResource::read_rows(uint8*, int32, int32) const {
  vw_throw(NoImplErr, "Reading " << m_filename << ": this resource cannot be read");
}

void DiskImageResource::write(ImageBuffer const& src, BBox2i const& bbox) {
  check_box(bbox, "Writing");
  if (src.cols() != bbox.width() || src.rows() != bbox.height())
    vw_throw(ArgumentErr, "Writing " << m_filename << ": buffer of " << src.cols() << "x" << src.rows()
                                     << " for a box of " << bbox.width() << "x" << bbox.height());
  if (bbox.empty()) return;
  // Bands must follow on: after rows 0 to 100 are written, the next box must start at y 100 and
  // span every column.
  if (bbox.min().x() != 0 || bbox.max().x() != cols() || bbox.min().y() != m_rows_written)
    vw_throw(ArgumentErr, "Writing " << m_filename << ": bands must be written top-down at full width (next row "
                                     << m_rows_written << ", got box " << bbox << ")");
  std::vector<uint8> buf;
  const int32 chunk = start_chunks(buf, bbox.height());
  for (int32 y = bbox.min().y(); y < bbox.max().y(); y += chunk) {
    const int32 n = std::min(chunk, bbox.max().y() - y);
    ImageBuffer dst(buf.data(), ImageFormat(cols(), n, 1, m_format.pixel_format, m_format.channel_type));
    ImageBuffer srcrows = src.cropped(0, y - bbox.min().y(), cols(), n);
    srcrows.format.planes = 1;
    convert(dst, srcrows);
    write_rows(buf.data(), y, n);
    // The count advances only after write_rows() returns, so it counts rows actually handed to the
    // writer.
    m_rows_written = y + n;
  }
  m_chunk_bytes = 0;
}

void DiskImageResource::write_rows(uint8 const*, int32, int32) {
  vw_throw(NoImplErr, "Writing " << m_filename << ": this resource cannot be written");
}

namespace internal {

std::string file_extension(std::string const& path) {
  std::size_t slash = path.find_last_of('/');
  std::size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder, so "a.d/file" gives "". "x.tar.GZ" gives "gz"
  // and "img." gives "".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

namespace {
// The process's file-creation mask, read once without changing it (umask()
// would change it for every thread while it is being read).
mode_t current_umask() {
  // The lambda runs once, on the first call, thread-safely; the "Umask:" value is parsed as octal,
  // and a fixed default is used when the file or line is missing.
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Umask:", 0) == 0) return mode_t(std::strtol(line.c_str() + 6, nullptr, 8));
    return mode_t(022);
  }();
  return mask;
}
}  // namespace

TemporaryOutput::TemporaryOutput(std::string target) : m_target(std::move(target)) {
  std::size_t slash = m_target.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : m_target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? m_target : m_target.substr(slash + 1);
  // Example: "out/a.png" gives "out/.a.png.tmp-XXXXXX". Being in the target's folder keeps the
  // later rename within one filesystem.
  std::string pattern = dir + "." + base + ".tmp-XXXXXX";
  // mkstemp() rewrites the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) vw_throw(IOErr, "Failed to open " << m_target << " for writing: " << std::strerror(errno));
  ::close(fd);
  // Only the name of the created file is kept; its descriptor is already closed.
  m_temp = name.data();
}

TemporaryOutput::~TemporaryOutput() { discard(); }

void TemporaryOutput::commit() {
  if (m_committed) return;
  ::chmod(m_temp.c_str(), 0666 & ~current_umask());
  if (std::rename(m_temp.c_str(), m_target.c_str()) != 0) {
    // errno is saved first because discard() calls remove(), which may change it.
    int err = errno;
    discard();
    vw_throw(IOErr, "Error writing " << m_target << ": cannot move the finished file into place: "
                                     << std::strerror(err));
  }
  m_committed = true;
}

void TemporaryOutput::discard() {
  // After a commit the temporary name is the target itself, so it must not be removed; clearing
  // the name makes a second discard do nothing.
  if (!m_committed && !m_temp.empty()) {
    std::remove(m_temp.c_str());
    m_temp.clear();
  }
}

}  // namespace internal

}  // namespace vw
