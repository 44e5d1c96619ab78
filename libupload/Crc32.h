// CRC-32 of IEEE 802.3 and zlib (reflected polynomial 0xEDB88320, register
// complemented before and after), computed by zlib's table method.
#pragma once

#include <cstdio>

namespace velmora {

// CRC-32 of the bytes, continuing from crc (0 starts a new sum; the result of
// a first part continues over the next part).
unsigned long Crc32_ComputeBuf(void const* buffer, unsigned long length, unsigned long crc);

// Sets *crc to the CRC-32 of the rest of the file (read in 8192-byte blocks)
// and returns 0; after a read error writes "error reading file" to the
// standard error stream, leaves the sum of the blocks read in *crc and
// returns -1.
int Crc32_ComputeFile(std::FILE* file, unsigned long* crc);

}  // namespace velmora
