// CRC-32 through zlib.
#include "libupload/Crc32.h"

#include <zlib.h>

namespace velmora {

unsigned long Crc32_ComputeBuf(void const* buffer, unsigned long length, unsigned long crc) {
  // zlib answers 0 for a null buffer; an empty part keeps the sum.
  if (length == 0) return crc;
  return crc32_z(crc, static_cast<Bytef const*>(buffer), length);
}

int Crc32_ComputeFile(std::FILE* file, unsigned long* crc) {
  unsigned char block[8192];
  *crc = 0;
  for (;;) {
    std::size_t const n = std::fread(block, 1, sizeof block, file);
    if (n > 0) *crc = Crc32_ComputeBuf(block, n, *crc);
    if (n < sizeof block) {
      if (std::ferror(file)) {
        std::fputs("error reading file\n", stderr);
        return -1;
      }
      return 0;
    }
  }
}

}  // namespace velmora
