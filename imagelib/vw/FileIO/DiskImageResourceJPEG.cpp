// JPEG reader and writer on libjpeg-turbo: row-by-row decoding with DCT
// scaling, row-by-row encoding into a temporary file.
#include <vw/FileIO/DiskImageResourceJPEG.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#include <jpeglib.h>
#include <jerror.h>

#include <vw/Core/Log.h>

namespace vw {

namespace {

std::atomic<int> g_default_quality{90};

struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  // Points into the string given to init_error, so that string must outlive the manager; here it
  // is the resource's m_filename.
  char const* name = "";  // the file, for warnings in the log
};

// Replaces libjpeg's default handler. The formatted text is kept in message and control jumps back
// to guarded's setjmp, which then returns false, so this must only run while a guarded call is
// active.
extern "C" void vw_jpeg_error_exit(j_common_ptr c) {
  ErrorMgr* e = reinterpret_cast<ErrorMgr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// libjpeg's warnings of damaged pixel data. libjpeg would fill what it cannot
// decode with grey or smeared blocks and carry on, which hides a damaged file.
bool is_corrupt_data_warning(int code) {
  // These are the codes where the decoder invents data to carry on; any other warning code returns
  // false and is only logged.
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_NOT_SEQUENTIAL:
      return true;
    default:
      return false;
  }
}

// Corrupt pixel data is an error. Other warnings are logged at level 10 and
// accepted: extraneous bytes between segments (several cameras pad their
// files so) and unusual metadata leave every pixel intact.
extern "C" void vw_jpeg_emit_message(j_common_ptr c, int level) {
  // libjpeg passes -1 for warnings and 0 or more for trace and informational messages, so only
  // warnings get past this line.
  if (level >= 0) return;  // trace messages
  // Escalates to the same longjmp as a hard error, so the read that met the damage fails instead
  // of returning made-up pixels.
  if (is_corrupt_data_warning(c->err->msg_code)) vw_jpeg_error_exit(c);
  char text[JMSG_LENGTH_MAX];
  (*c->err->format_message)(c, text);
  vw_out(WarningMessage) << "warning: " << reinterpret_cast<ErrorMgr*>(c->err)->name << ": " << text
                         << " (accepted: the pixels are not affected)\n";
}

// Must run before jpeg_create_* because cinfo.err points here first; the two hooks installed here
// are what route every libjpeg failure back through guarded.
void init_error(ErrorMgr& err, std::string const& name) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = vw_jpeg_error_exit;
  err.pub.emit_message = vw_jpeg_emit_message;
  err.message[0] = '\0';
  err.name = name.c_str();
}

// The least number of bytes that can hold the entropy-coded data of a
// Huffman-coded picture: every 8x8 block of its full-resolution component
// takes at least one bit (its DC code). Arithmetic coding has no such floor.
uint64 least_coded_bytes(JDIMENSION width, JDIMENSION height) {
  // Each side is rounded up to whole 8x8 blocks, then one bit per block is counted in bytes.
  // Example: 65535x65535 gives 8192 * 8192 blocks, so at least 8,388,608 bytes.
  return (uint64(width + 7) / 8) * (uint64(height + 7) / 8) / 8;
}

// The decoder's scale for a wanted subsample: 1, 2, 4 or 8.
int decoder_scale(int subsample) { return subsample >= 8 ? 8 : subsample >= 4 ? 4 : subsample >= 2 ? 2 : 1; }

// Runs libjpeg calls with the error manager's jump target set; false when
// libjpeg reported an error. The callable must hold no objects with
// destructors (longjmp skips them).
template <class F>
bool guarded(ErrorMgr& err, F&& f) {
  // setjmp returns 0 on the first pass, so f runs; a longjmp from the error callbacks comes back
  // here with 1 and the call reports failure.
  if (setjmp(err.jump)) return false;
  f();
  return true;
}

}  // namespace

// One decoding pass over the stream; rows only come forward, so going back means discarding it and
// building a new one through open_decoder.
struct DiskImageResourceJPEG::Decoder {
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  FILE* file = nullptr;
  // Set once jpeg_create_decompress has run, so the destructor destroys cinfo only if it exists,
  // even when opening failed midway.
  bool created = false;
  // jpeg_start_decompress is deferred to the first read_rows and runs once per pass.
  bool started = false;
  bool cmyk = false;
  // The next output row, counted in scaled rows, that this pass will deliver.
  int32 next_row = 0;
  std::vector<uint8> wide_row;  // CMYK rows before conversion, skipped rows

  // cinfo is destroyed before the FILE is closed because its stdio source reads from that FILE.
  ~Decoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
    if (file) std::fclose(file);
  }
};

struct DiskImageResourceJPEG::Encoder {
  jpeg_compress_struct cinfo;
  ErrorMgr err;
  FILE* file = nullptr;
  bool created = false;
  // Set by flush before jpeg_finish_compress, so later flush calls, including the destructor's, do
  // nothing even if finishing failed.
  bool finished = false;
  std::unique_ptr<internal::TemporaryOutput> output;

  ~Encoder() {
    if (created) jpeg_destroy_compress(&cinfo);
    if (file) std::fclose(file);
  }
};

int DiskImageResourceJPEG::default_quality() { return g_default_quality.load(); }
// Out-of-range values are clamped, not rejected: 0 becomes 1, 150 becomes 100.
void DiskImageResourceJPEG::set_default_quality(int quality) { g_default_quality = std::clamp(quality, 1, 100); }

DiskImageResource* DiskImageResourceJPEG::construct_open(std::string const& filename) {
  return new DiskImageResourceJPEG(filename);
}
DiskImageResource* DiskImageResourceJPEG::construct_create(std::string const& filename, ImageFormat const& format) {
  return new DiskImageResourceJPEG(filename, format);
}

// decoder_scale rounds the factor down to a supported scale: 3 decodes at 1/2, 5 to 7 at 1/4, 0 or
// negative at full size.
DiskImageResourceJPEG::DiskImageResourceJPEG(std::string const& filename, int subsample_factor, uint64 byte_offset)
    : DiskImageResource(filename), m_factor(decoder_scale(subsample_factor)), m_offset(byte_offset) {
  open_decoder();
}

DiskImageResourceJPEG::DiskImageResourceJPEG(std::shared_ptr<const std::vector<uint8>> bytes,
                                             std::string const& name, int subsample_factor)
    : DiskImageResource(name), m_factor(decoder_scale(subsample_factor)), m_memory(std::move(bytes)) {
  // A null pointer must be refused here, because open_decoder reads the file path whenever
  // m_memory is empty.
  if (!m_memory) vw_throw(ArgumentErr, "Failed to open " << name << ": no JPEG data");
  open_decoder();
}

DiskImageResourceJPEG::~DiskImageResourceJPEG() {
  finish_quietly();
}

// Rebuilds the decoder from the start of the stream and refreshes m_format and the full size. It
// is const because read_rows calls it to rewind, hence the const_cast below.
void DiskImageResourceJPEG::open_decoder() const {
  m_decoder.reset();
  auto d = std::make_unique<Decoder>();
  if (!m_memory) {
    d->file = std::fopen(m_filename.c_str(), "rb");
    if (!d->file) vw_throw(IOErr, "Failed to open " << m_filename << ": " << std::strerror(errno));
    if (m_offset && fseeko(d->file, off_t(m_offset), SEEK_SET) != 0)
      vw_throw(IOErr, "Failed to open " << m_filename << ": cannot seek to byte " << m_offset);
  }
  init_error(d->err, m_filename);
  Decoder* dp = d.get();
  // Only raw pointers are captured, so a longjmp out of libjpeg skips no destructors.
  bool ok = guarded(dp->err, [dp, this] {
    dp->cinfo.err = &dp->err.pub;
    jpeg_create_decompress(&dp->cinfo);
    dp->created = true;
    if (m_memory)
      jpeg_mem_src(&dp->cinfo, m_memory->data(), static_cast<unsigned long>(m_memory->size()));
    else
      jpeg_stdio_src(&dp->cinfo, dp->file);
    jpeg_read_header(&dp->cinfo, TRUE);
    dp->cinfo.scale_num = 1;
    // libjpeg then produces reduced output directly; jpeg_calc_output_dimensions below fills
    // output_width, e.g. 1001 columns at factor 4 give 251.
    dp->cinfo.scale_denom = static_cast<unsigned>(m_factor);
    dp->cinfo.dct_method = JDCT_ISLOW;
    if (dp->cinfo.jpeg_color_space == JCS_GRAYSCALE) {
      dp->cinfo.out_color_space = JCS_GRAYSCALE;
    } else if (dp->cinfo.jpeg_color_space == JCS_CMYK || dp->cinfo.jpeg_color_space == JCS_YCCK) {
      dp->cinfo.out_color_space = JCS_CMYK;
      dp->cmyk = true;
    } else {
      dp->cinfo.out_color_space = JCS_RGB;
    }
    jpeg_calc_output_dimensions(&dp->cinfo);
  });
  if (!ok) vw_throw(IOErr, "Failed to open " << m_filename << ": " << dp->err.message);
  // A damaged header can declare far more pixels than the file holds; its
  // decoder would ask for their memory before finding out.
  if (!dp->cinfo.arith_code) {
    uint64 available = 0;
    if (m_memory) {
      available = m_memory->size();
    } else {
      struct stat st {};
      if (fstat(fileno(d->file), &st) == 0 && uint64(st.st_size) > m_offset) available = uint64(st.st_size) - m_offset;
    }
    const uint64 least = least_coded_bytes(dp->cinfo.image_width, dp->cinfo.image_height);
    if (available < least)
      vw_throw(IOErr, m_filename << " is damaged: it declares " << dp->cinfo.image_width << "x"
                                 << dp->cinfo.image_height << " pixels, which its " << available
                                 << " bytes cannot hold (at least " << least << " bytes are needed)");
  }
  auto* self = const_cast<DiskImageResourceJPEG*>(this);
  self->m_full_cols = int32(dp->cinfo.image_width);
  self->m_full_rows = int32(dp->cinfo.image_height);
  // CMYK files report RGB because read_rows converts them.
  self->m_format = ImageFormat(int32(dp->cinfo.output_width), int32(dp->cinfo.output_height), 1,
                               dp->cinfo.out_color_space == JCS_GRAYSCALE ? VW_PIXEL_GRAY : VW_PIXEL_RGB,
                               VW_CHANNEL_UINT8);
  m_decoder = std::move(d);
}

void DiskImageResourceJPEG::read_rows(uint8* buffer, int32 y, int32 count) const {
  if (m_encoder) vw_throw(LogicErr, "Reading " << m_filename << ": file is open for writing");
  // A request at or after next_row reuses the pass; an earlier one decodes again from the top.
  if (!m_decoder || y < m_decoder->next_row) open_decoder();  // rows above: decode again from the top
  Decoder* dp = m_decoder.get();
  const std::size_t rb = row_bytes();
  // For CMYK the scratch row needs four samples per output pixel, more than the caller's RGB row;
  // otherwise it only receives skipped rows.
  const std::size_t wide = std::size_t(cols()) * (dp->cmyk ? 4 : std::size_t(channels()));
  if (dp->wide_row.size() < wide) dp->wide_row.resize(wide);
  note_scratch(dp->wide_row.size());
  bool ok = guarded(dp->err, [dp, y, count, buffer, rb] {
    if (!dp->started) {
      jpeg_start_decompress(&dp->cinfo);
      dp->started = true;
    }
    JSAMPROW row;
    // jpeg_skip_scanlines may skip fewer rows than asked; the loop below decodes the remainder
    // into the scratch row.
    if (dp->next_row < y)  // rows before the band: entropy-decoded only
      dp->next_row += int32(jpeg_skip_scanlines(&dp->cinfo, JDIMENSION(y - dp->next_row)));
    while (dp->next_row < y) {
      row = dp->wide_row.data();
      jpeg_read_scanlines(&dp->cinfo, &row, 1);
      ++dp->next_row;
    }
    for (int32 i = 0; i < count; ++i) {
      uint8* out = buffer + rb * std::size_t(i);
      row = dp->cmyk ? dp->wide_row.data() : out;
      // A short read is raised as an input-ends error through the error manager, so a truncated
      // file fails here.
      if (jpeg_read_scanlines(&dp->cinfo, &row, 1) != 1) ERREXIT(&dp->cinfo, JERR_INPUT_EOF);
      ++dp->next_row;
      if (dp->cmyk) {
        // Adobe writes inverted CMYK; plain CMYK stores ink amounts.
        const bool inverted = dp->cinfo.saw_Adobe_marker;
        const uint8* in = dp->wide_row.data();
        // rb / 3 is the output width, since converted rows are RGB. Each ink value, after
        // inversion when needed, is scaled by k with rounding: c = 255, k = 128 gives (32640 +
        // 127) / 255 = 128.
        for (std::size_t x = 0; x < rb / 3; ++x, in += 4) {
          unsigned c = in[0], m = in[1], yy = in[2], k = in[3];
          if (!inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
          out[3 * x + 0] = uint8((c * k + 127) / 255);
          out[3 * x + 1] = uint8((m * k + 127) / 255);
          out[3 * x + 2] = uint8((yy * k + 127) / 255);
        }
      }
    }
  });
  if (!ok) {
    // Copied before reset, because the text lives inside the decoder being destroyed.
    std::string msg = dp->err.message;
    m_decoder.reset();  // the next read starts afresh
    vw_throw(IOErr, "Error reading " << m_filename << ": " << msg);
  }
}

DiskImageResourceJPEG::DiskImageResourceJPEG(std::string const& filename, ImageFormat const& format, int quality)
    : DiskImageResource(filename) {
  if (format.cols <= 0 || format.rows <= 0 || format.cols > JPEG_MAX_DIMENSION || format.rows > JPEG_MAX_DIMENSION)
    vw_throw(ArgumentErr, "Failed to open " << filename << " for writing: a JPEG cannot hold " << format.cols << "x"
                                            << format.rows << " pixels");
  // Grey and grey+alpha become one grey channel, everything else RGB; row_bytes, and so the layout
  // write_rows takes, follows this m_format.
  const bool gray = format.channels() <= 2;
  m_format = ImageFormat(format.cols, format.rows, 1, gray ? VW_PIXEL_GRAY : VW_PIXEL_RGB, VW_CHANNEL_UINT8);
  auto e = std::make_unique<Encoder>();
  e->output = std::make_unique<internal::TemporaryOutput>(filename);
  e->file = std::fopen(e->output->path().c_str(), "wb");
  if (!e->file) vw_throw(IOErr, "Failed to open " << filename << " for writing: " << std::strerror(errno));
  init_error(e->err, m_filename);
  Encoder* ep = e.get();
  const int q = std::clamp(quality, 1, 100);
  bool ok = guarded(ep->err, [ep, gray, q, this] {
    ep->cinfo.err = &ep->err.pub;
    jpeg_create_compress(&ep->cinfo);
    ep->created = true;
    jpeg_stdio_dest(&ep->cinfo, ep->file);
    ep->cinfo.image_width = JDIMENSION(cols());
    ep->cinfo.image_height = JDIMENSION(rows());
    ep->cinfo.input_components = gray ? 1 : 3;
    ep->cinfo.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    // jpeg_set_defaults needs in_color_space already set and must come before jpeg_set_quality;
    // TRUE there keeps quantisation values baseline-compatible.
    jpeg_set_defaults(&ep->cinfo);
    jpeg_set_quality(&ep->cinfo, q, TRUE);
    jpeg_start_compress(&ep->cinfo, TRUE);
  });
  if (!ok) vw_throw(IOErr, "Failed to open " << filename << " for writing: " << ep->err.message);
  m_encoder = std::move(e);
}

// The row index is ignored: libjpeg takes scanlines only in order, so bands must arrive top-down
// without gaps.
void DiskImageResourceJPEG::write_rows(uint8 const* buffer, int32, int32 count) {
  if (!m_encoder) vw_throw(LogicErr, "Writing " << m_filename << ": file is open for reading");
  Encoder* ep = m_encoder.get();
  const std::size_t rb = row_bytes();
  bool ok = guarded(ep->err, [ep, buffer, count, rb] {
    for (int32 i = 0; i < count; ++i) {
      // libjpeg's row pointer type is non-const, hence the cast.
      JSAMPROW row = const_cast<uint8*>(buffer + rb * std::size_t(i));
      jpeg_write_scanlines(&ep->cinfo, &row, 1);
    }
  });
  if (!ok) vw_throw(IOErr, "Error writing " << m_filename << ": " << ep->err.message);
}

void DiskImageResourceJPEG::flush() {
  // Nothing happens until every row is written, so a partial image is never finished or committed.
  if (!m_encoder || m_encoder->finished || rows_written() != rows()) return;
  Encoder* ep = m_encoder.get();
  ep->finished = true;
  bool ok = guarded(ep->err, [ep] { jpeg_finish_compress(&ep->cinfo); });
  if (!ok) vw_throw(IOErr, "Error writing " << m_filename << ": " << ep->err.message);
  // ferror catches failures of earlier buffered writes, fclose those of the final flush; file is
  // cleared so the destructor does not close it again.
  bool write_failed = std::ferror(ep->file) != 0;
  write_failed |= std::fclose(ep->file) != 0;
  ep->file = nullptr;
  if (write_failed) vw_throw(IOErr, "Error writing " << m_filename << ": " << std::strerror(errno));
  ep->output->commit();
}

}  // namespace vw
