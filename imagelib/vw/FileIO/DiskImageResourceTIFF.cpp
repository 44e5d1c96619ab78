// TIFF reader and writer on libtiff (see the header for the streaming rules).
#include <vw/FileIO/DiskImageResourceTIFF.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>

#include <tiffio.h>

namespace vw {

namespace {

// The target strip size in bytes; the writer derives rows per strip from it.
constexpr std::size_t kStripBytes = 64u << 10;
// Pixel data from this size on goes into a BigTIFF (the classic format's
// offsets are 32-bit; the margin covers tags and strip tables).
constexpr uint64 kBigTiffThreshold = (uint64(1) << 32) - (uint64(64) << 20);

enum AlphaKind { ALPHA_NONE, ALPHA_ASSOCIATED, ALPHA_UNASSOCIATED };

// The libtiff error handler. `user` is the owning State's error string, installed in State::open.
// It keeps only the first message until take_error clears it, and messages are cut at 1023
// characters.
extern "C" int vw_tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string* err = static_cast<std::string*>(user);
  if (err->empty()) {
    if (module && *module) *err = std::string(module) + ": ";
    *err += buf;
  }
  return 1;
}

// Warnings are dropped.
extern "C" int vw_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

struct DiskImageResourceTIFF::State {
  TIFF* tif = nullptr;
  std::string error;  // first libtiff error since it was last cleared

  // Reader layout.
  uint16_t spp = 1, bps = 8, sampleformat = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t planar = PLANARCONFIG_CONTIG;
  AlphaKind alpha = ALPHA_NONE;
  bool tiled = false, rgba_fallback = false;
  uint32_t rows_per_strip = 1, tile_w = 0, tile_h = 0;
  // This can exceed the output pixel size when the file has extra samples that the output format
  // does not use.
  std::size_t stored_pixel_bytes = 0;  // one pixel as stored (all samples)
  std::vector<uint8> band;             // decoded rows [band_y0, band_y1), stored layout
  // [-1, -1) marks the band as empty or invalid.
  int32 band_y0 = -1, band_y1 = -1;
  std::vector<uint8> row;              // one stored scanline
  std::vector<uint8> block;            // one tile or strip as decoded

  // Writer.
  std::unique_ptr<internal::TemporaryOutput> output;
  bool writing = false, finished = false, bigtiff = false;

  // Readers keep their file open only while the pool of open readers has
  // room (see ReaderPool); `use` is held while the handle is in use.
  std::mutex use;
  std::string path;
  bool jpeg_rgb = false;  // YCbCr JPEG data decoded to RGB by libjpeg
  bool in_pool = false;
  // Valid only while in_pool is true.
  std::list<State*>::iterator pool_pos;

  // The handlers are set per handle, so errors from this file land in this State's own error
  // string. The options object is needed only during the open call.
  TIFF* open(std::string const& path, const char* mode) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, vw_tiff_error, &error);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, vw_tiff_warning, nullptr);
    tif = TIFFOpenExt(path.c_str(), mode, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
  }
  // Returns the recorded message, or a generic one when libtiff gave none, and clears it so that
  // the next failure is reported fresh.
  std::string take_error() {
    std::string e = error.empty() ? std::string("libtiff reported an error") : error;
    error.clear();
    return e;
  }
  ~State();
};

namespace {

// Open TIFF readers, most recently used first. A stitch opens one reader per
// projected picture, often hundreds; each keeps its file open only while
// fewer than the limit are open, and the least recently used idle reader
// closes its file to make room (it reopens it when read again).
struct ReaderPool {
  std::mutex mutex;
  std::list<DiskImageResourceTIFF::State*> open;
  std::size_t limit = 64;
};

ReaderPool& reader_pool() {
  static ReaderPool pool;
  return pool;
}

// Makes sure the reader's file is open, closing idle readers over the limit.
// The caller holds s.use.
void acquire_reader(DiskImageResourceTIFF::State& s) {
  // An open reader is just moved to the front; splice keeps s.pool_pos valid. Otherwise readers
  // are evicted from the back (least recently used) until there is room, and then s opens.
  ReaderPool& pool = reader_pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (s.tif) {
    pool.open.splice(pool.open.begin(), pool.open, s.pool_pos);
    return;
  }
  // Walks backwards from the end. If every candidate is busy, the loop stops at begin and the pool
  // may grow past the limit.
  for (auto it = pool.open.end(); pool.open.size() >= pool.limit && it != pool.open.begin();) {
    --it;
    DiskImageResourceTIFF::State* victim = *it;
    // A try-lock is used because a busy reader holds its own use mutex and may be waiting for
    // pool.mutex in this function. Blocking here would deadlock.
    std::unique_lock<std::mutex> busy(victim->use, std::try_to_lock);
    if (!busy.owns_lock()) continue;  // being read right now
    TIFFClose(victim->tif);
    victim->tif = nullptr;
    victim->in_pool = false;
    // erase returns the following element, so the next --it moves on to the element before the one
    // removed.
    it = pool.open.erase(it);
  }
  // On failure s.tif stays null and s stays out of the pool; callers check s.tif and throw with
  // take_error.
  if (!s.open(s.path, "r")) return;
  // The colour mode is a setting on the handle, not something stored in the file, so it must be
  // set again after every reopen.
  if (s.jpeg_rgb) TIFFSetField(s.tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  pool.open.push_front(&s);
  s.pool_pos = pool.open.begin();
  s.in_pool = true;
}

}  // namespace

// Leaves the pool under its mutex before closing, so no acquire_reader can pick this State as a
// victim after it is gone.
DiskImageResourceTIFF::State::~State() {
  {
    ReaderPool& pool = reader_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (in_pool) pool.open.erase(pool_pos);
    in_pool = false;
  }
  if (tif) TIFFClose(tif);
}

void DiskImageResourceTIFF::set_max_open_readers(std::size_t n) {
  ReaderPool& pool = reader_pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  // Zero is raised to 1.
  pool.limit = std::max<std::size_t>(n, 1);
}

std::size_t DiskImageResourceTIFF::open_reader_count() {
  ReaderPool& pool = reader_pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.open.size();
}

DiskImageResource* DiskImageResourceTIFF::construct_open(std::string const& filename) {
  return new DiskImageResourceTIFF(filename);
}
DiskImageResource* DiskImageResourceTIFF::construct_create(std::string const& filename, ImageFormat const& format) {
  return new DiskImageResourceTIFF(filename, format);
}

DiskImageResourceTIFF::DiskImageResourceTIFF(std::string const& filename)
    : DiskImageResource(filename), m_state(std::make_unique<State>()) {
  State& s = *m_state;
  // acquire_reader requires the caller to hold `use`.
  std::lock_guard<std::mutex> use(s.use);
  s.path = filename;
  acquire_reader(s);
  if (!s.tif) vw_throw(IOErr, "Failed to open " << filename << ": " << s.take_error());
  TIFF* tif = s.tif;
  s.bigtiff = TIFFIsBigTIFF(tif);
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  // The size must fit in the int32 fields of ImageFormat.
  if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu)
    vw_throw(IOErr, "Failed to open " << filename << ": bad image size " << w << "x" << h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &s.spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &s.bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &s.sampleformat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &s.planar);
  // With no photometric tag, three or more samples are taken as RGB and fewer as grey.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &s.photometric))
    s.photometric = s.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // JPEG-compressed YCbCr is decoded to RGB by libjpeg, so from here on it is treated as plain
  // RGB.
  if (s.photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);  // libjpeg converts
    s.jpeg_rgb = true;
    s.photometric = PHOTOMETRIC_RGB;
  }
  uint16_t nextra = 0;
  uint16_t* extra = nullptr;
  // Only the first extra sample decides the alpha kind; any others are dropped as extra samples.
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &nextra, &extra) && nextra > 0)
    s.alpha = extra[0] == EXTRASAMPLE_UNASSALPHA ? ALPHA_UNASSOCIATED
              : extra[0] == EXTRASAMPLE_ASSOCALPHA ? ALPHA_ASSOCIATED
                                                   : ALPHA_NONE;
  s.tiled = TIFFIsTiled(tif);
  if (s.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &s.tile_w);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &s.tile_h);
    if (s.tile_w == 0 || s.tile_h == 0) vw_throw(IOErr, "Failed to open " << filename << ": bad tile size");
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &s.rows_per_strip);
    // The strip height is kept within 1..h. An absent tag gives libtiff's default, which the clamp
    // turns into a single strip of h rows.
    s.rows_per_strip = std::clamp<uint32_t>(s.rows_per_strip, 1, h);
  }

  const bool gray = s.photometric == PHOTOMETRIC_MINISBLACK || s.photometric == PHOTOMETRIC_MINISWHITE;
  const bool rgb = s.photometric == PHOTOMETRIC_RGB && s.spp >= 3;
  ChannelTypeEnum ct = VW_CHANNEL_UNKNOWN;
  if (s.sampleformat == SAMPLEFORMAT_IEEEFP && s.bps == 32) ct = VW_CHANNEL_FLOAT32;
  else if (s.sampleformat == SAMPLEFORMAT_INT && s.bps == 16) ct = VW_CHANNEL_INT16;
  else if (s.sampleformat == SAMPLEFORMAT_UINT && s.bps == 8) ct = VW_CHANNEL_UINT8;
  else if (s.sampleformat == SAMPLEFORMAT_UINT && s.bps == 16) ct = VW_CHANNEL_UINT16;
  PixelFormatEnum pf = VW_PIXEL_UNKNOWN;
  // An alpha channel is exposed only when an extra sample is marked as alpha. Otherwise the extra
  // samples are skipped when rows are copied out.
  if (gray) pf = (s.spp >= 2 && s.alpha != ALPHA_NONE) ? VW_PIXEL_GRAYA : VW_PIXEL_GRAY;
  if (rgb) pf = (s.spp >= 4 && s.alpha != ALPHA_NONE) ? VW_PIXEL_RGBA : VW_PIXEL_RGB;

  // When no depth or photometric combination matches, libtiff's RGBA interface decodes to 8-bit
  // RGBA. Marking the alpha as associated stops finish_rows from premultiplying a second time.
  if (pf == VW_PIXEL_UNKNOWN || ct == VW_CHANNEL_UNKNOWN) {
    // Palette, bilevel, CMYK, odd depths: libtiff's RGBA conversion.
    char emsg[1024] = "";
    if (!TIFFRGBAImageOK(tif, emsg))
      vw_throw(IOErr, "Failed to open " << filename << ": unsupported TIFF layout (" << emsg << ")");
    s.rgba_fallback = true;
    s.spp = 4;
    s.bps = 8;
    pf = VW_PIXEL_RGBA;
    ct = VW_CHANNEL_UINT8;
    s.alpha = ALPHA_ASSOCIATED;
  }
  // For example, 4 samples at 16 bits give 8 bytes per stored pixel.
  s.stored_pixel_bytes = std::size_t(s.spp) * (s.bps / 8);
  m_format = ImageFormat(int32(w), int32(h), 1, pf, ct);
}

DiskImageResourceTIFF::DiskImageResourceTIFF(std::string const& filename, ImageFormat const& format)
    : DiskImageResource(filename), m_state(std::make_unique<State>()) {
  State& s = *m_state;
  if (format.cols <= 0 || format.rows <= 0)
    vw_throw(ArgumentErr, "Failed to open " << filename << " for writing: bad size " << format.cols << "x"
                                            << format.rows);
  // Scalar becomes grey, and a format without channels becomes RGB. FLOAT64 becomes FLOAT32, and
  // every other channel type except UINT8, UINT16 and FLOAT32 becomes UINT8.
  PixelFormatEnum pf = format.pixel_format == VW_PIXEL_SCALAR ? VW_PIXEL_GRAY : format.pixel_format;
  if (num_channels(pf) == 0) pf = VW_PIXEL_RGB;
  ChannelTypeEnum ct = format.channel_type;
  if (ct != VW_CHANNEL_UINT8 && ct != VW_CHANNEL_UINT16 && ct != VW_CHANNEL_FLOAT32)
    ct = (ct == VW_CHANNEL_FLOAT64) ? VW_CHANNEL_FLOAT32 : VW_CHANNEL_UINT8;
  m_format = ImageFormat(format.cols, format.rows, 1, pf, ct);
  // For example, 40000 x 40000 RGB8 is 4.8e9 bytes, which is at or above the threshold, so the
  // file is BigTIFF. 40000 x 30000 RGB8 is 3.6e9 bytes, which stays classic.
  const uint64 data_bytes = uint64(format.cols) * uint64(format.rows) * uint64(m_format.pixel_bytes());
  s.bigtiff = data_bytes >= kBigTiffThreshold;
  s.output = std::make_unique<internal::TemporaryOutput>(filename);
  s.writing = true;
  // libtiff writes to the temporary path, and "w8" selects BigTIFF. The file moves to the target
  // name only in flush.
  if (!s.open(s.output->path(), s.bigtiff ? "w8" : "w"))
    vw_throw(IOErr, "Failed to open " << filename << " for writing: " << s.take_error());
  TIFF* tif = s.tif;
  const int nch = m_format.channels();
  const bool has_alpha = pf == VW_PIXEL_GRAYA || pf == VW_PIXEL_RGBA;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(format.cols));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(format.rows));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(nch));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(channel_size(ct) * 8));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, ct == VW_CHANNEL_FLOAT32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, nch >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (has_alpha) {
    // Alpha is always declared associated, so readers do not premultiply it again.
    uint16_t extra[1] = {EXTRASAMPLE_ASSOCALPHA};  // our pixels are premultiplied
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  // For example, 4000 RGB8 columns make 12000-byte rows, and 65536 / 12000 gives 5 rows per strip.
  // A row wider than 64 KiB still gets 1 row per strip.
  const uint32_t rps = uint32_t(std::clamp<std::size_t>(kStripBytes / row_bytes(), 1, std::size_t(format.rows)));
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
  s.rows_per_strip = rps;
  // TIFFSetField failures are not checked one by one; any of them leaves a message in s.error, and
  // it is checked once here.
  if (!s.error.empty()) vw_throw(IOErr, "Failed to open " << filename << " for writing: " << s.take_error());
}

DiskImageResourceTIFF::~DiskImageResourceTIFF() {
  finish_quietly();
}

bool DiskImageResourceTIFF::is_tiled() const { return m_state->tiled; }
bool DiskImageResourceTIFF::is_bigtiff() const { return m_state->bigtiff; }

// The static empty string lets a reference be returned for readers.
std::string const& DiskImageResourceTIFF::temporary_filename() const {
  static const std::string none;
  return m_state->output ? m_state->output->path() : none;
}

void DiskImageResourceTIFF::discard() {
  State& s = *m_state;
  // Marking the writer finished makes any later flush or discard do nothing.
  if (!s.writing || s.finished) return;
  s.finished = true;
  TIFFClose(s.tif);
  s.tif = nullptr;
  s.output->discard();
}

Vector2i DiskImageResourceTIFF::block_size() const {
  // Reads are most efficient in bands of full width and one tile or strip in height.
  return Vector2i(cols(), int32(m_state->tiled ? m_state->tile_h : m_state->rows_per_strip));
}

// Decodes the row of tiles, the strip (separate planes) or the RGBA block
// that holds row y into s.band.
void DiskImageResourceTIFF::load_band(int32 y) const {
  State& s = *m_state;
  if (y >= s.band_y0 && y < s.band_y1) return;
  TIFF* tif = s.tif;
  const int32 W = cols(), H = rows();
  const uint32_t bh = s.tiled ? s.tile_h : s.rows_per_strip;
  // The band start is rounded down to a block boundary. For example, with bh = 16 and y = 37, y0 =
  // 32 and y1 = min(H, 48).
  const int32 y0 = int32((uint32_t(y) / bh) * bh);
  const int32 y1 = std::min<int32>(H, y0 + int32(bh));
  const std::size_t spb = s.bps / 8;  // bytes per sample
  const std::size_t band_row = std::size_t(W) * s.stored_pixel_bytes;
  // The band is invalidated before decoding, so a throw partway through leaves no half-filled band
  // marked valid.
  s.band_y0 = s.band_y1 = -1;
  s.band.resize(band_row * std::size_t(y1 - y0));

  if (s.rgba_fallback) {
    const uint32_t bw = s.tiled ? s.tile_w : uint32_t(W);
    s.block.resize(std::size_t(bw) * bh * 4);
    uint32_t* raster = reinterpret_cast<uint32_t*>(s.block.data());
    for (int32 x0 = 0; x0 < W; x0 += int32(bw)) {
      int ok = s.tiled ? TIFFReadRGBATile(tif, uint32_t(x0), uint32_t(y0), raster)
                       : TIFFReadRGBAStrip(tif, uint32_t(y0), raster);
      if (!ok) vw_throw(IOErr, "Error reading " << m_filename << " at row " << y0 << ": " << s.take_error());
      const int32 n = y1 - y0, xn = std::min<int32>(int32(bw), W - x0);
      // The raster's origin is its lower-left corner.
      const int32 base = s.tiled ? int32(bh) : n;
      for (int32 r = 0; r < n; ++r) {
        const uint32_t* in = raster + std::size_t(base - 1 - r) * bw;
        uint8* out = s.band.data() + band_row * std::size_t(r) + std::size_t(x0) * 4;
        for (int32 x = 0; x < xn; ++x) {
          out[4 * x + 0] = uint8(TIFFGetR(in[x]));
          out[4 * x + 1] = uint8(TIFFGetG(in[x]));
          out[4 * x + 2] = uint8(TIFFGetB(in[x]));
          out[4 * x + 3] = uint8(TIFFGetA(in[x]));
        }
      }
    }
  } else if (s.tiled) {
    // Contiguous tiles need one read per tile. Separate planes need one read per plane, each
    // interleaved sample by sample into the band.
    const int nplanes = s.planar == PLANARCONFIG_SEPARATE ? s.spp : 1;
    const std::size_t tile_pixel = s.planar == PLANARCONFIG_SEPARATE ? spb : s.stored_pixel_bytes;
    s.block.resize(std::size_t(TIFFTileSize(tif)));
    for (int32 x0 = 0; x0 < W; x0 += int32(s.tile_w))
      for (int p = 0; p < nplanes; ++p) {
        ttile_t t = TIFFComputeTile(tif, uint32_t(x0), uint32_t(y0), 0, uint16_t(p));
        if (TIFFReadEncodedTile(tif, t, s.block.data(), tmsize_t(s.block.size())) < 0)
          vw_throw(IOErr, "Error reading " << m_filename << " at row " << y0 << ": " << s.take_error());
        const int32 xn = std::min<int32>(int32(s.tile_w), W - x0);
        for (int32 r = 0; r < y1 - y0; ++r) {
          // The tile row stride is always the full tile width, even for right-edge tiles where
          // only xn columns are copied.
          const uint8* in = s.block.data() + std::size_t(r) * s.tile_w * tile_pixel;
          uint8* out = s.band.data() + band_row * std::size_t(r) + std::size_t(x0) * s.stored_pixel_bytes;
          if (nplanes == 1) {
            std::memcpy(out, in, std::size_t(xn) * s.stored_pixel_bytes);
          } else {
            for (int32 x = 0; x < xn; ++x)
              std::memcpy(out + std::size_t(x) * s.stored_pixel_bytes + p * spb, in + std::size_t(x) * spb, spb);
          }
        }
      }
  } else {  // striped, separate planes
    s.block.resize(std::size_t(TIFFStripSize(tif)));
    for (int p = 0; p < s.spp; ++p) {
      tstrip_t st = TIFFComputeStrip(tif, uint32_t(y0), uint16_t(p));
      if (TIFFReadEncodedStrip(tif, st, s.block.data(), tmsize_t(s.block.size())) < 0)
        vw_throw(IOErr, "Error reading " << m_filename << " at row " << y0 << ": " << s.take_error());
      for (int32 r = 0; r < y1 - y0; ++r)
        for (int32 x = 0; x < W; ++x)
          std::memcpy(s.band.data() + band_row * std::size_t(r) + std::size_t(x) * s.stored_pixel_bytes + p * spb,
                      s.block.data() + (std::size_t(r) * W + x) * spb, spb);
    }
  }
  note_scratch(s.band.size() + s.block.size());
  // The band is marked valid only after every block has decoded.
  s.band_y0 = y0;
  s.band_y1 = y1;
}

void DiskImageResourceTIFF::read_rows(uint8* buffer, int32 y, int32 count) const {
  State& s = *m_state;
  if (s.writing) vw_throw(LogicErr, "Reading " << m_filename << ": file is open for writing");
  // Holding `use` for the whole read stops acquire_reader, called for other readers, from closing
  // this handle mid-read.
  std::lock_guard<std::mutex> use(s.use);
  acquire_reader(s);
  if (!s.tif) vw_throw(IOErr, "Error reading " << m_filename << ": cannot open it again: " << s.take_error());
  const std::size_t rb = row_bytes();
  const std::size_t stored_row = std::size_t(cols()) * s.stored_pixel_bytes;
  // Contiguous strips go line by line through TIFFReadScanline. Tiles, separate planes and the
  // RGBA fallback go through cached bands.
  const bool scanlines = !s.tiled && !s.rgba_fallback && s.planar == PLANARCONFIG_CONTIG;
  if (scanlines && s.row.size() < stored_row) s.row.resize(stored_row);
  note_scratch(s.row.size());
  for (int32 i = 0; i < count; ++i) {
    uint8* out = buffer + rb * std::size_t(i);
    const uint8* in;
    if (scanlines) {
      // When there are no extra samples, the scanline is read straight into the output row;
      // otherwise it goes to a scratch row.
      uint8* target = stored_row == rb ? out : s.row.data();
      if (TIFFReadScanline(s.tif, target, uint32_t(y + i), 0) < 0)
        vw_throw(IOErr, "Error reading " << m_filename << " at row " << (y + i) << ": " << s.take_error());
      in = target;
    } else {
      load_band(y + i);
      in = s.band.data() + stored_row * std::size_t(y + i - s.band_y0);
    }
    if (in != out) {
      if (stored_row == rb) {
        std::memcpy(out, in, rb);
      } else {  // drop samples beyond the ones we use
        const std::size_t pb = std::size_t(m_format.pixel_bytes());
        for (int32 x = 0; x < cols(); ++x) std::memcpy(out + pb * x, in + s.stored_pixel_bytes * x, pb);
      }
    }
  }
  // Inversion and premultiplication are applied in place on the whole output buffer after the
  // copy.
  finish_rows(buffer, count);
}

// Brings stored values to the library's convention: white is high, colour is
// premultiplied by alpha.
void DiskImageResourceTIFF::finish_rows(uint8* rows_data, int32 count) const {
  State& s = *m_state;
  const std::size_t n = std::size_t(cols()) * std::size_t(count);
  const int nch = channels();
  // MINISWHITE inverts only the first channel; for example, 8-bit 30 becomes 225. Unassociated
  // alpha scales each colour channel by alpha / full. For example, 200 with alpha 128 gives 200 *
  // 0.50196 + 0.5 = 100.89, which floors to 100.
  auto process = [&](auto* px, double full) {
    using T = std::remove_pointer_t<decltype(px)>;
    if (s.photometric == PHOTOMETRIC_MINISWHITE)
      for (std::size_t i = 0; i < n; ++i) px[i * nch] = T(full - double(px[i * nch]));
    if (s.alpha == ALPHA_UNASSOCIATED && (nch == 2 || nch == 4))
      for (std::size_t i = 0; i < n; ++i) {
        T* p = px + i * nch;
        const double a = double(p[nch - 1]) / full;
        for (int c = 0; c < nch - 1; ++c) {
          if constexpr (std::is_floating_point_v<T>)
            p[c] = T(p[c] * a);
          else
            p[c] = T(std::floor(double(p[c]) * a + 0.5));
        }
      }
  };
  // Most files need neither step, so they skip the per-pixel pass.
  if (s.photometric != PHOTOMETRIC_MINISWHITE && s.alpha != ALPHA_UNASSOCIATED) return;
  switch (channel_type()) {
    case VW_CHANNEL_UINT8: process(rows_data, 255.0); break;
    case VW_CHANNEL_UINT16: process(reinterpret_cast<uint16*>(rows_data), 65535.0); break;
    case VW_CHANNEL_INT16: process(reinterpret_cast<int16*>(rows_data), 32767.0); break;
    case VW_CHANNEL_FLOAT32: process(reinterpret_cast<float*>(rows_data), 1.0); break;
    default: break;
  }
}

void DiskImageResourceTIFF::write_rows(uint8 const* buffer, int32 y, int32 count) {
  State& s = *m_state;
  if (!s.writing) vw_throw(LogicErr, "Writing " << m_filename << ": file is open for reading");
  const std::size_t rb = row_bytes();
  for (int32 i = 0; i < count; ++i)
    if (TIFFWriteScanline(s.tif, const_cast<uint8*>(buffer + rb * std::size_t(i)), uint32_t(y + i), 0) < 0)
      vw_throw(IOErr, "Error writing " << m_filename << " at row " << (y + i) << ": " << s.take_error());
}

void DiskImageResourceTIFF::flush() {
  State& s = *m_state;
  // Calls made before the last row is written do nothing, and so do calls after the writer is
  // finished or discarded.
  if (!s.writing || s.finished || rows_written() != rows()) return;
  // The writer is marked finished before anything can throw, so a failed flush is not retried
  // later.
  s.finished = true;
  const bool flushed = TIFFFlush(s.tif) == 1;
  TIFFClose(s.tif);
  s.tif = nullptr;
  // Both the flush result and any error libtiff recorded during flush or close are checked. The
  // temporary file is committed only when both are clean.
  if (!flushed || !s.error.empty()) vw_throw(IOErr, "Error writing " << m_filename << ": " << s.take_error());
  s.output->commit();
}

}  // namespace vw
