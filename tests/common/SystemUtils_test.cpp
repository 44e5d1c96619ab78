/*
 * Tests of machine and process figures: resident and peak memory, total RAM, CPU count and free
 * disk space read from the running system. The pure helpers behind them, megabyte conversion and
 * the cgroup memory limit, take their inputs as arguments, so tables check them on fixed data and
 * a temporary folder instead of the real system.
 */
#include "common/SystemUtils.h"

#include "tests/common/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace {

using velmora_test::TempDir;

TEST(SystemUtils, ResidentMemoryGrowsWhenPagesAreTouched) {
  const int before = ram_usage_kilobytes();
  ASSERT_GT(before, 0);
  // The memset writes every page of the 64 MiB block so that it becomes resident; requiring growth
  // of only 48 MiB leaves room for the process's own changes.
  const std::size_t bytes = 64u << 20;
  std::unique_ptr<char[]> block(new char[bytes]);
  std::memset(block.get(), 1, bytes);
  const int after = ram_usage_kilobytes();
  EXPECT_GT(after, before + 48 * 1024) << "a touched 64 MiB block shows";
  // The peak may lag the current figure, so it is allowed to sit up to 1 MiB below it.
  EXPECT_GE(peak_ram_usage_kilobytes() + 1024, after);  // the peak is kept lazily
  // The volatile read after the measurements keeps the block and its writes in use.
  volatile char keep = block[bytes / 2];
  (void)keep;
}

TEST(SystemUtils, MachineFigures) {
  EXPECT_GT(total_ram_kilobytes(), 16u * 1024);
  const int cpus = num_cpus();
  EXPECT_GE(cpus, 1);
  const unsigned threads = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when it is not known, and then there is nothing to compare
  // with.
  if (threads > 0) {
    EXPECT_LE(unsigned(cpus), threads);
  }
}

TEST(SystemUtils, DiskFreeSpace) {
  TempDir dir;
  unsigned long megabytes = 12345;
  EXPECT_TRUE(disk_free_space(dir.path(), megabytes));
  // The 12345 start value shows that success writes a figure and failure leaves it unchanged.
  EXPECT_NE(megabytes, 12345u);
  const auto space = std::filesystem::space(dir.path());
  // Free space can change between the two calls, so 64 MB of difference is allowed.
  EXPECT_NEAR(double(megabytes), double(space.available / 1048576), 64.0);

  megabytes = 12345;
  EXPECT_FALSE(disk_free_space(dir / "no/such/folder", megabytes));
  EXPECT_EQ(megabytes, 12345u);
}

TEST(SystemUtils, FreeMegabytesIn64Bits) {
  struct Case {
    std::uint64_t blocks, block_size, megabytes;
  };
  // Megabytes are blocks × block size / 1048576, truncated: 2048 × 512 bytes is exactly 1, and 3 ×
  // 2^20 blocks of 4096 bytes are 12 GiB, 12288.
  const std::vector<Case> cases = {
      {2048, 512, 1},                        // 512-byte blocks
      {2047, 512, 0},                        // truncated
      {10 * 2048 + 5, 512, 10},
      {3u << 20, 4096, 12288},               // 12 GiB: more than 32 bits of bytes
      {std::uint64_t(1) << 40, 65536, std::uint64_t(1) << 36},  // 64 PiB
      {0, 4096, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(internal::free_megabytes(c.blocks, c.block_size), c.megabytes)
        << c.blocks << " x " << c.block_size;
}

// A fake cgroup tree under a temporary root. With the unified hierarchy ("0::") the limit is
// looked up from the process's own group towards the root, and "max" counts as no limit. A memory
// line of the older hierarchy reads memory.limit_in_bytes under "memory/", and in the row that has
// both kinds of line it is that limit which is expected.
TEST(SystemUtils, CgroupMemoryLimit) {
  TempDir root;
  auto put = [&root](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root / path).parent_path());
    root.write(path, text);
  };
  put("user.slice/app/memory.max", "max\n");
  put("user.slice/memory.max", "2147483648\n");
  put("memory/docker/abc/memory.limit_in_bytes", "1073741824\n");
  put("tight/memory.max", "max\n");

  struct Case {
    std::string proc_self_cgroup;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"0::/user.slice/app\n", 2147483648u},  // a parent's limit holds
      {"0::/tight\n", 0},                      // "max": no limit
      {"0::/\n", 0},
      {"4:memory:/docker/abc\n3:cpu:/x\n", 1073741824u},  // the older hierarchy
      {"4:cpuacct,memory:/docker/abc\n0::/user.slice/app\n", 1073741824u},
      {"garbage", 0},
      {"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(internal::cgroup_memory_limit(root.path(), c.proc_self_cgroup), c.limit)
        << c.proc_self_cgroup;
}

}  // namespace
