// PNG reader and writer on libpng: row-by-row decoding and encoding.
#include <vw/FileIO/DiskImageResourcePNG.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

namespace vw {

namespace {

// Carries libpng's error text to the thrown exception; snprintf truncates longer messages to 511
// characters.
struct Message {
  char text[512] = "";
};

// Saves the message and jumps to the target that guarded set, which then returns false.
extern "C" void vw_png_error(png_structp png, png_const_charp msg) {
  Message* m = static_cast<Message*>(png_get_error_ptr(png));
  std::snprintf(m->text, sizeof m->text, "%s", msg);
  png_longjmp(png, 1);
}
// Warnings are dropped; only errors stop decoding or encoding.
extern "C" void vw_png_warning(png_structp, png_const_charp) {}

// Runs libpng calls with the jump target set; false after a libpng error.
// The callable must hold no objects with destructors.
template <class F>
bool guarded(png_structp png, F&& f) {
  // png_jmpbuf belongs to one png_struct, so each decoder and encoder has its own jump target.
  if (setjmp(png_jmpbuf(png))) return false;
  f();
  return true;
}

// Converts straight alpha to premultiplied in place, alpha being the last of nch channels. Rounds
// to nearest: 8-bit colour 200 with alpha 128 gives floor(200 * 128 / 255 + 0.5) = 100.
template <class T>
void premultiply(T* px, std::size_t n, int nch) {
  const double full = double(std::numeric_limits<T>::max());
  for (std::size_t i = 0; i < n; ++i, px += nch) {
    const double a = double(px[nch - 1]);
    for (int c = 0; c < nch - 1; ++c) px[c] = T(std::floor(double(px[c]) * a / full + 0.5));
  }
}

// Colour with alpha 0 becomes 0, and colour above its alpha is clamped to full. Example:
// premultiplied 100 with alpha 128 gives floor(100 * 255 / 128 + 0.5) = 199, which premultiplies
// back to 100.
template <class T>
void unpremultiply(T* px, std::size_t n, int nch) {
  const double full = double(std::numeric_limits<T>::max());
  for (std::size_t i = 0; i < n; ++i, px += nch) {
    const double a = double(px[nch - 1]);
    for (int c = 0; c < nch - 1; ++c)
      px[c] = a > 0 ? T(std::min(full, std::floor(double(px[c]) * full / a + 0.5))) : T(0);
  }
}

}  // namespace

// One reading pass; non-interlaced rows come forward only, so earlier rows need a fresh decoder.
struct DiskImageResourcePNG::Decoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* file = nullptr;
  Message msg;
  int32 next_row = 0;
  bool interlaced = false;
  std::vector<uint8> whole;  // all rows of an interlaced file

  ~Decoder() {
    // info is passed only when it was created, so a failure between the two create calls still
    // frees png.
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (file) std::fclose(file);
  }
};

struct DiskImageResourcePNG::Encoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* file = nullptr;
  Message msg;
  bool finished = false;
  std::unique_ptr<internal::TemporaryOutput> output;
  // Per-row copy for unpremultiply, which works in place and must not touch the caller's const
  // buffer.
  std::vector<uint8> row;

  ~Encoder() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    if (file) std::fclose(file);
  }
};

DiskImageResource* DiskImageResourcePNG::construct_open(std::string const& filename) {
  return new DiskImageResourcePNG(filename);
}
DiskImageResource* DiskImageResourcePNG::construct_create(std::string const& filename, ImageFormat const& format) {
  return new DiskImageResourcePNG(filename, format);
}

DiskImageResourcePNG::DiskImageResourcePNG(std::string const& filename) : DiskImageResource(filename) {
  open_decoder();
}

DiskImageResourcePNG::~DiskImageResourcePNG() {
  finish_quietly();
}

// Rebuilds the decoder from the file start and refreshes m_format; const because read_rows calls
// it to rewind. A failed libpng allocation becomes std::bad_alloc.
void DiskImageResourcePNG::open_decoder() const {
  m_decoder.reset();
  auto d = std::make_unique<Decoder>();
  d->file = std::fopen(m_filename.c_str(), "rb");
  if (!d->file) vw_throw(IOErr, "Failed to open " << m_filename << ": " << std::strerror(errno));
  unsigned char sig[8];
  // The signature is checked before libpng is set up, so other files fail with a plain message;
  // png_set_sig_bytes below tells libpng these 8 bytes are consumed.
  if (std::fread(sig, 1, 8, d->file) != 8 || png_sig_cmp(sig, 0, 8) != 0)
    vw_throw(IOErr, "Failed to open " << m_filename << ": not a PNG file");
  d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d->msg, vw_png_error, vw_png_warning);
  if (!d->png) throw std::bad_alloc();
  d->info = png_create_info_struct(d->png);
  if (!d->info) throw std::bad_alloc();
  Decoder* dp = d.get();
  int color = 0, depth = 0;
  bool ok = guarded(dp->png, [dp, &color, &depth] {
    png_init_io(dp->png, dp->file);
    png_set_sig_bytes(dp->png, 8);
    // Raises libpng's width and height limits to the largest the PNG format allows.
    png_set_user_limits(dp->png, 0x7fffffff, 0x7fffffff);
    png_read_info(dp->png, dp->info);
    const int ct = png_get_color_type(dp->png, dp->info);
    const int bd = png_get_bit_depth(dp->png, dp->info);
    // These transforms give grey, grey+alpha, RGB or RGBA at 8 or 16 bits: a palette becomes RGB,
    // and a tRNS chunk adds alpha, so a palette file with tRNS reads as RGBA.
    if (ct == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(dp->png);
    if (ct == PNG_COLOR_TYPE_GRAY && bd < 8) png_set_expand_gray_1_2_4_to_8(dp->png);
    if (png_get_valid(dp->png, dp->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(dp->png);
    if (bd == 16) png_set_swap(dp->png);  // host order (little-endian)
    // Returns the pass count, 7 for Adam7 and 1 otherwise; row-by-row reading is used only with
    // one pass.
    dp->interlaced = png_set_interlace_handling(dp->png) > 1;
    // Applies the transforms to info, so the colour type and depth read next describe output rows,
    // not the file.
    png_read_update_info(dp->png, dp->info);
    color = png_get_color_type(dp->png, dp->info);
    depth = png_get_bit_depth(dp->png, dp->info);
  });
  if (!ok) vw_throw(IOErr, "Failed to open " << m_filename << ": " << dp->msg.text);
  PixelFormatEnum pf = color == PNG_COLOR_TYPE_GRAY         ? VW_PIXEL_GRAY
                       : color == PNG_COLOR_TYPE_GRAY_ALPHA ? VW_PIXEL_GRAYA
                       : color == PNG_COLOR_TYPE_RGB        ? VW_PIXEL_RGB
                                                            : VW_PIXEL_RGBA;
  auto* self = const_cast<DiskImageResourcePNG*>(this);
  self->m_format = ImageFormat(int32(png_get_image_width(dp->png, dp->info)),
                               int32(png_get_image_height(dp->png, dp->info)), 1, pf,
                               depth == 16 ? VW_CHANNEL_UINT16 : VW_CHANNEL_UINT8);
  m_decoder = std::move(d);
}

void DiskImageResourcePNG::read_rows(uint8* buffer, int32 y, int32 count) const {
  if (m_encoder) vw_throw(LogicErr, "Reading " << m_filename << ": file is open for writing");
  // Interlaced images are never reopened, because whole already holds every row.
  if (!m_decoder || (!m_decoder->interlaced && y < m_decoder->next_row)) open_decoder();
  Decoder* dp = m_decoder.get();
  const std::size_t rb = row_bytes();
  if (dp->interlaced) {
    if (dp->whole.empty()) {
      dp->whole.resize(rb * std::size_t(rows()));
      note_scratch(dp->whole.size());
      // The pointer array is built outside the guarded lambda so no destructor lies across the
      // longjmp.
      std::vector<png_bytep> ptrs(static_cast<std::size_t>(rows()));
      for (int32 r = 0; r < rows(); ++r) ptrs[std::size_t(r)] = dp->whole.data() + rb * std::size_t(r);
      png_bytepp pp = ptrs.data();
      if (!guarded(dp->png, [dp, pp] { png_read_image(dp->png, pp); })) {
        std::string msg = dp->msg.text;
        m_decoder.reset();
        vw_throw(IOErr, "Error reading " << m_filename << ": " << msg);
      }
    }
    // Copies straight-alpha rows; premultiplication below changes only the caller's copy, so whole
    // stays straight across reads.
    std::memcpy(buffer, dp->whole.data() + rb * std::size_t(y), rb * std::size_t(count));
  } else {
    // Rows before y are decoded into this scratch row and discarded.
    std::vector<uint8> skip(rb);
    note_scratch(skip.size());
    uint8* sp = skip.data();
    bool ok = guarded(dp->png, [dp, y, count, buffer, rb, sp] {
      while (dp->next_row < y) {
        png_read_row(dp->png, sp, nullptr);
        ++dp->next_row;
      }
      for (int32 i = 0; i < count; ++i) {
        png_read_row(dp->png, buffer + rb * std::size_t(i), nullptr);
        ++dp->next_row;
      }
    });
    if (!ok) {
      std::string msg = dp->msg.text;
      m_decoder.reset();
      vw_throw(IOErr, "Error reading " << m_filename << ": " << msg);
    }
  }
  const int nch = channels();
  // Only grey+alpha and RGBA carry alpha; n counts the pixels in the band.
  if (nch == 2 || nch == 4) {
    const std::size_t n = std::size_t(cols()) * std::size_t(count);
    if (channel_type() == VW_CHANNEL_UINT16)
      premultiply(reinterpret_cast<uint16*>(buffer), n, nch);
    else
      premultiply(buffer, n, nch);
  }
}

DiskImageResourcePNG::DiskImageResourcePNG(std::string const& filename, ImageFormat const& format)
    : DiskImageResource(filename) {
  if (format.cols <= 0 || format.rows <= 0)
    vw_throw(ArgumentErr, "Failed to open " << filename << " for writing: bad size " << format.cols << "x"
                                            << format.rows);
  // Scalar is written as grey; a format with no known channel count falls back to RGB.
  PixelFormatEnum pf = format.pixel_format == VW_PIXEL_SCALAR ? VW_PIXEL_GRAY : format.pixel_format;
  if (num_channels(pf) == 0) pf = VW_PIXEL_RGB;
  const ChannelTypeEnum ct = format.channel_type == VW_CHANNEL_UINT16 ? VW_CHANNEL_UINT16 : VW_CHANNEL_UINT8;
  m_format = ImageFormat(format.cols, format.rows, 1, pf, ct);
  auto e = std::make_unique<Encoder>();
  e->output = std::make_unique<internal::TemporaryOutput>(filename);
  e->file = std::fopen(e->output->path().c_str(), "wb");
  if (!e->file) vw_throw(IOErr, "Failed to open " << filename << " for writing: " << std::strerror(errno));
  e->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &e->msg, vw_png_error, vw_png_warning);
  if (!e->png) throw std::bad_alloc();
  e->info = png_create_info_struct(e->png);
  if (!e->info) throw std::bad_alloc();
  // Pixel formats other than grey, grey+alpha and RGB are written as RGBA.
  const int color = pf == VW_PIXEL_GRAY ? PNG_COLOR_TYPE_GRAY
                    : pf == VW_PIXEL_GRAYA ? PNG_COLOR_TYPE_GRAY_ALPHA
                    : pf == VW_PIXEL_RGB ? PNG_COLOR_TYPE_RGB
                                         : PNG_COLOR_TYPE_RGB_ALPHA;
  const int depth = ct == VW_CHANNEL_UINT16 ? 16 : 8;
  Encoder* ep = e.get();
  const png_uint_32 w = png_uint_32(format.cols), h = png_uint_32(format.rows);
  bool ok = guarded(ep->png, [ep, w, h, color, depth] {
    png_init_io(ep->png, ep->file);
    png_set_compression_level(ep->png, 3);  // masks and debug images: speed over size
    // Non-interlaced output is what lets write_rows emit rows one at a time, top-down.
    png_set_IHDR(ep->png, ep->info, w, h, depth, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(ep->png, ep->info);
    // Mirrors the swap on reading, so 16-bit samples given in that order are stored in PNG's
    // big-endian order.
    if (depth == 16) png_set_swap(ep->png);
  });
  if (!ok) vw_throw(IOErr, "Failed to open " << filename << " for writing: " << ep->msg.text);
  m_encoder = std::move(e);
}

// The row index is ignored; png_write_row appends, so bands must arrive top-down.
void DiskImageResourcePNG::write_rows(uint8 const* buffer, int32, int32 count) {
  if (!m_encoder) vw_throw(LogicErr, "Writing " << m_filename << ": file is open for reading");
  Encoder* ep = m_encoder.get();
  const std::size_t rb = row_bytes();
  const int nch = channels();
  const bool alpha = nch == 2 || nch == 4;
  ep->row.resize(rb);
  uint8* rp = ep->row.data();
  for (int32 i = 0; i < count; ++i) {
    std::memcpy(rp, buffer + rb * std::size_t(i), rb);
    if (alpha) {
      if (channel_type() == VW_CHANNEL_UINT16)
        unpremultiply(reinterpret_cast<uint16*>(rp), std::size_t(cols()), nch);
      else
        unpremultiply(rp, std::size_t(cols()), nch);
    }
    if (!guarded(ep->png, [ep, rp] { png_write_row(ep->png, rp); }))
      vw_throw(IOErr, "Error writing " << m_filename << ": " << ep->msg.text);
  }
}

void DiskImageResourcePNG::flush() {
  // Nothing happens until every row is written, and only once.
  if (!m_encoder || m_encoder->finished || rows_written() != rows()) return;
  Encoder* ep = m_encoder.get();
  ep->finished = true;
  if (!guarded(ep->png, [ep] { png_write_end(ep->png, nullptr); }))
    vw_throw(IOErr, "Error writing " << m_filename << ": " << ep->msg.text);
  // ferror catches earlier buffered write failures, fclose the last flush; file is cleared so the
  // destructor does not close it twice.
  bool failed = std::ferror(ep->file) != 0;
  failed |= std::fclose(ep->file) != 0;
  ep->file = nullptr;
  if (failed) vw_throw(IOErr, "Error writing " << m_filename << ": " << std::strerror(errno));
  ep->output->commit();
}

}  // namespace vw
