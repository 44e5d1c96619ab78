/*
 * Checks the CRC-32 helpers against zlib. It covers a buffer sum that can be continued from an
 * earlier value, a file sum read across several blocks, and a read failure reported as -1 with the
 * sum set to zero.
 */
#include "libupload/Crc32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <zlib.h>

namespace velmora {
namespace {

TEST(Crc32, KnownValueAndContinuation) {
  std::string const text = "123456789";
  EXPECT_EQ(Crc32_ComputeBuf(text.data(), text.size(), 0), 3421780262ul);
  unsigned long const first = Crc32_ComputeBuf(text.data(), 4, 0);
  EXPECT_EQ(Crc32_ComputeBuf(text.data() + 4, 5, first), 3421780262ul);
  // With zero length the value passed in comes back unchanged, even with a null buffer.
  EXPECT_EQ(Crc32_ComputeBuf(nullptr, 0, 12345), 12345ul);
  EXPECT_EQ(Crc32_ComputeBuf(text.data(), 0, 0), 0ul);
}

TEST(Crc32, FileSumCoversEveryBlock) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // The size is not a multiple of 8192, so a partial final block follows two whole ones.
  std::string data(8192 * 2 + 100, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  std::fwrite(data.data(), 1, data.size(), file);
  std::rewind(file);
  // crc starts at 1, so the test can see that ComputeFile overwrites it rather than continuing
  // from it.
  unsigned long crc = 1;
  EXPECT_EQ(Crc32_ComputeFile(file, &crc), 0);
  EXPECT_EQ(crc, ::crc32(0, reinterpret_cast<Bytef const*>(data.data()), data.size()));
  std::fclose(file);
}

TEST(Crc32, ReadErrorIsReported) {
  // A stream opened for writing only cannot be read.
  std::FILE* file = std::fopen("/dev/null", "w");
  ASSERT_NE(file, nullptr);
  unsigned long crc = 1;
  EXPECT_EQ(Crc32_ComputeFile(file, &crc), -1);
  EXPECT_EQ(crc, 0ul);
  std::fclose(file);
}

}  // namespace
}  // namespace velmora
