// JPEG tile encoder: a pyramid tile becomes a baseline JPEG of quality 95 in a
// malloc'ed memory buffer that grows in 16 KiB steps and is trimmed once.
#pragma once

#include <string>

#include "libupload/QuadTree.h"

struct jpeg_compress_struct;

namespace velmora {

// Encodes a tile into an in-memory file of some format.
class TileTranslator {
 public:
  virtual ~TileTranslator() = default;
  // Returns a buffer the caller owns (release it with free()); *len is its length.
  virtual void* translate(Tile const* tile, unsigned* len) = 0;
  // Releases a buffer of translate(), or any buffer obtained from malloc.
  virtual void free(void* buffer) = 0;
  // File extension of the format, without dot.
  virtual std::string extension() = 0;
};

// Stateless: every translate() builds its own compressor, so one translator
// may encode on several threads at once. libjpeg errors are thrown as
// velmora::Exception with libjpeg's message; warnings go to the library log.
class JpegTranslator : public TileTranslator {
 public:
  void* translate(Tile const* tile, unsigned* len) override;
  void free(void* buffer) override;
  std::string extension() override { return "jpg"; }
};

// Installs the growing memory destination on a compressor. After
// jpeg_finish_compress, *outbuffer holds a malloc'ed buffer of exactly
// *outsize bytes. (libjpeg's own jpeg_mem_dest has another length type.)
void jpeg_growing_mem_dest(jpeg_compress_struct* cinfo, unsigned char** outbuffer,
                           unsigned* outsize);

}  // namespace velmora
