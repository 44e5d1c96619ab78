// JPEG tile encoder on libjpeg with a growing memory destination of our own.
#include "libupload/JpegTranslator.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "libupload/Exception.h"
#include "libupload/Log.h"

namespace velmora {

namespace {

constexpr unsigned destination_step = 16384;
constexpr int tile_quality = 95;

// libjpeg's destination manager, then our own fields.
struct MemoryDestination {
  jpeg_destination_mgr pub;
  unsigned* outsize;          // where the final length is stored
  unsigned size;              // current buffer size
  unsigned char* buffer;      // start of the current buffer
  unsigned char** outbuffer;  // the caller's buffer pointer
};

void init_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
  dest->size = destination_step;
  *dest->outbuffer = static_cast<unsigned char*>(std::malloc(dest->size));
  if (*dest->outbuffer == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  dest->buffer = *dest->outbuffer;
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = destination_step;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
  unsigned const old_size = dest->size;
  if (old_size > ~0u - destination_step) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
  unsigned const new_size = old_size + destination_step;
  // On failure the old buffer stays in the caller's pointer, which frees it.
  auto* grown = static_cast<unsigned char*>(std::realloc(*dest->outbuffer, new_size));
  if (grown == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
  *dest->outbuffer = grown;
  dest->buffer = grown;
  dest->size = new_size;
  dest->pub.next_output_byte = grown + old_size;
  dest->pub.free_in_buffer = destination_step;
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
  dest->size -= static_cast<unsigned>(dest->pub.free_in_buffer);
  auto* trimmed = static_cast<unsigned char*>(std::realloc(*dest->outbuffer, dest->size));
  if (trimmed == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 2);
  *dest->outbuffer = trimmed;
  dest->buffer = trimmed;
  *dest->outsize = dest->size;
}

// The standard error manager, with a way back out of libjpeg: errors jump to
// the set-up point, which then destroys the compressor and throws. (Throwing
// straight through libjpeg's C frames is not something to rely on.)
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpeg_output_message(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  try {
    vlog(0) << "libjpeg: jpeg_output_message: " << text << std::endl;
  } catch (...) {
    // Logging must not unwind through libjpeg.
  }
}

// Destroys the compressor and frees an unfinished output buffer on every path.
struct CompressorGuard {
  jpeg_compress_struct* cinfo;
  unsigned char** buffer;
  ~CompressorGuard() {
    jpeg_destroy_compress(cinfo);
    std::free(*buffer);
  }
};

// Runs the whole compression. Only trivially destructible objects live in
// this frame, so jumping back into it skips no destructor. Returns false
// after a libjpeg error, with its text in err->message.
bool compress_tile(jpeg_compress_struct* cinfo, ErrorManager* err, Tile const* tile,
                   JSAMPLE* row, unsigned char** buffer, unsigned* len) {
  if (setjmp(err->jump) != 0) return false;
  jpeg_create_compress(cinfo);
  jpeg_growing_mem_dest(cinfo, buffer, len);
  unsigned const width = tile->get_width();
  unsigned const height = tile->get_height();
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, tile_quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  JSAMPROW rows[1] = {row};
  for (unsigned y = 0; y < height; ++y) {
    Pixel const* pixels = tile->get_pixel(y, 0);
    for (unsigned x = 0; x < width; ++x) {
      row[3 * x] = pixels[x].r;
      row[3 * x + 1] = pixels[x].g;
      row[3 * x + 2] = pixels[x].b;
    }
    jpeg_write_scanlines(cinfo, rows, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

void jpeg_growing_mem_dest(jpeg_compress_struct* cinfo, unsigned char** outbuffer,
                           unsigned* outsize) {
  auto* dest = reinterpret_cast<MemoryDestination*>(cinfo->dest);
  // A destination of another kind is never reused as ours.
  if (dest == nullptr || dest->pub.init_destination != init_destination) {
    dest = static_cast<MemoryDestination*>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(MemoryDestination)));
    cinfo->dest = &dest->pub;
  }
  dest->pub.init_destination = init_destination;
  dest->pub.empty_output_buffer = empty_output_buffer;
  dest->pub.term_destination = term_destination;
  dest->pub.next_output_byte = nullptr;
  dest->pub.free_in_buffer = 0;
  dest->outsize = outsize;
  dest->size = 0;
  dest->buffer = nullptr;
  dest->outbuffer = outbuffer;
}

void* JpegTranslator::translate(Tile const* tile, unsigned* len) {
  if (tile == nullptr || len == nullptr) throw Exception("JpegTranslator::translate: no tile");
  // Check the tile once here: inside libjpeg only jumps may leave.
  if (tile->get_width() == 0 || tile->get_height() == 0)
    throw Exception("JpegTranslator::translate: empty tile");
  ErrorManager err;
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_error_exit;
  err.pub.output_message = jpeg_output_message;
  err.message[0] = '\0';
  std::vector<JSAMPLE> row(static_cast<std::size_t>(tile->get_width()) * 3);
  unsigned char* buffer = nullptr;
  CompressorGuard guard{&cinfo, &buffer};
  if (!compress_tile(&cinfo, &err, tile, row.data(), &buffer, len))
    throw Exception(err.message);
  unsigned char* result = buffer;
  buffer = nullptr;
  return result;
}

void JpegTranslator::free(void* buffer) { std::free(buffer); }

}  // namespace velmora
