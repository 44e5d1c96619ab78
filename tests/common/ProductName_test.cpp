// Tests of product identity texts and the run-statistics line.
#include "common/ProductName.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "common/Global.h"
#include "tests/common/support/CommaLocale.h"
#include "tests/common/support/LogCapture.h"

namespace {

// Fixture whose TearDown puts back every global these tests change, so each test starts from
// version 1.3.26, the stitcher role, no thread limit and no installed short-name reader, whatever
// ran before it.
class ProductNameTest : public testing::Test {
protected:
  void TearDown() override {
    version_major = 1;
    version_minor = 3;
    version_build = 26;
    is_uploader = false;
    global::max_num_threads = 0;
    // The empty reader undoes any reader a test installed with set_sname_reader.
    ProductName::set_sname_reader({});
  }
};

// Counts matches of piece in text, overlapping ones included, because each search restarts one
// character after the last match: "aa" is found twice in "aaa".
size_t count_of(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

TEST_F(ProductNameTest, VersionTextsAndUserAgents) {
  // The build number is padded to four digits: 26 gives "0026" and 5 gives "0005".
  EXPECT_EQ(ProductName::version(), "1.3.0026");
  EXPECT_EQ(user_agent(), "VelmoraStitcher/1.3.0026");
  // is_uploader changes only what user_agent returns; stitcher_user_agent and uploader_user_agent
  // name their role whatever the flag holds.
  is_uploader = true;
  EXPECT_EQ(user_agent(), "VelmoraUploader/1.3.0026");
  EXPECT_EQ(stitcher_user_agent(), "VelmoraStitcher/1.3.0026");
  EXPECT_EQ(uploader_user_agent(), "VelmoraUploader/1.3.0026");
  EXPECT_EQ(ProductName::vpvname_for_notes(ProductName::stitcher),
            "Velmora Stitch version 1.3.0026 (Linux)");
  EXPECT_EQ(ProductName::vpvname_for_notes(ProductName::uploader),
            "Velmora Upload version 1.3.0026 (Linux)");
  EXPECT_EQ(ProductName::vuvname(), "Velmora Upload version 1.3.0026");
  EXPECT_EQ(ProductName::vuvname_short(), "Velmora Upload 1.3.0026");

  version_major = 2;
  version_minor = 0;
  version_build = 5;
  is_uploader = false;
  EXPECT_EQ(ProductName::version(), "2.0.0005");
  EXPECT_EQ(user_agent(), "VelmoraStitcher/2.0.0005");
}

TEST_F(ProductNameTest, BuildInfoHasThreeLineBreaks) {
  const std::string html = ProductName::version_with_build_info(true);
  EXPECT_EQ(html, "Version 1.3.0026<br>\nBuilt " + version_build_date + "<br>\n(source " +
                      version_git + ")<br>\n");
  // Each of the three lines (version, build date, source) ends in "<br>\n".
  EXPECT_EQ(count_of(html, "<br>\n"), 3u);
  const std::string plain = ProductName::version_with_build_info(false);
  // The plain form keeps the same three line ends and drops the tags.
  EXPECT_EQ(count_of(plain, "\n"), 3u);
  EXPECT_EQ(count_of(plain, "<br>"), 0u);
}

TEST_F(ProductNameTest, ShortNameComesFromTheInstalledReader) {
  EXPECT_EQ(ProductName::sname(), "Stitch");
  ProductName::set_sname_reader([] { return std::string("Pano"); });
  EXPECT_EQ(ProductName::sname(), "Pano");
  // The product line of the notes keeps the default short name.
  EXPECT_EQ(ProductName::vpvname_for_notes(ProductName::stitcher),
            "Velmora Stitch version 1.3.0026 (Linux)");
}

TEST_F(ProductNameTest, ComputerStatsNameTheThreadLimitOnlyWhenItDiffers) {
  // The figure is in kilobytes: 4 × 1024 × 1024 kB is 4096 MB.
  const std::uint64_t four_gib = 4ull * 1024 * 1024;
  EXPECT_EQ(computer_stats(four_gib, 8), "4096 MB RAM, 8 CPUs");
  // A limit equal to the CPU count adds no suffix, just as the default 0 does.
  global::max_num_threads = 8;
  EXPECT_EQ(computer_stats(four_gib, 8), "4096 MB RAM, 8 CPUs");
  global::max_num_threads = 2;
  // 512 kB more is half a megabyte, written "4096.5"; a limit of 2 below 8 CPUs adds the "but
  // using at most" part.
  EXPECT_EQ(computer_stats(four_gib + 512, 8), "4096.5 MB RAM, 8 CPUs but using at most 2");
  // Without arguments the machine's own figures are used, so only the shape is checked; the
  // pattern also admits exponent forms.
  EXPECT_TRUE(std::regex_match(computer_stats(), std::regex("[0-9.e+]+ MB RAM, [0-9]+ CPUs.*")))
      << computer_stats();
}

TEST_F(ProductNameTest, RunStatisticsLine) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0; the line prints them as YYYYMMDD-HHMMSS.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  // Kilobytes become megabytes with no trailing zeros: 1536 gives 1.5 and 2048 gives 2.
  EXPECT_EQ(internal::stats_line(t, 1536, 2048, "Progress 42%"),
            "[Time 20260105-070809, RAM usage 1.5 MB, peak 2 MB, Progress 42%]\n");
  // A null extra text leaves out the part after the peak.
  EXPECT_EQ(internal::stats_line(t, 1536, 2048, nullptr),
            "[Time 20260105-070809, RAM usage 1.5 MB, peak 2 MB]\n");

  // log_stats reads the real clock and memory, so the captured log is matched by pattern, one line
  // per call.
  LogCapture log;
  log_stats("Progress 42%");
  log_stats(nullptr);
  const std::regex line(
      "\\[Time [0-9]{8}-[0-9]{6}, RAM usage [0-9.e+]+ MB, peak [0-9.e+]+ MB, Progress 42%\\]\n"
      "\\[Time [0-9]{8}-[0-9]{6}, RAM usage [0-9.e+]+ MB, peak [0-9.e+]+ MB\\]\n");
  EXPECT_TRUE(std::regex_match(log.text(), line)) << log.text();
}

TEST_F(ProductNameTest, FiguresUseThePointUnderADecimalCommaLocale) {
  // While the decimal-comma locale is active, both figures must still come out with a point.
  velmora_test::CommaLocale comma;
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mday = 1;
  EXPECT_EQ(computer_stats(4ull * 1024 * 1024 + 512, 8), "4096.5 MB RAM, 8 CPUs");
  // 2560 kB is 2.5 MB; the unset hour, minute and second print as 000000.
  EXPECT_EQ(internal::stats_line(t, 1536, 2560, nullptr),
            "[Time 20260101-000000, RAM usage 1.5 MB, peak 2.5 MB]\n");
}

// Four threads each push 10000 rising values; the highest is 1000000000 + 3 × 10000 + 9999 =
// 1000039999, and no interleaving may lose it.
TEST(RunStatisticsPeak, ConcurrentUpdatesKeepTheHighestValue) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10000; ++i) internal::update_peak_kilobytes(1000000000 + t * 10000 + i);
    });
  }
  for (auto& thread : threads) thread.join();
  // The call returns the peak kept after the update, so 0 reads the peak without changing it.
  EXPECT_EQ(internal::update_peak_kilobytes(0), 1000039999);
  // A value above the peak raises it and is returned.
  EXPECT_EQ(internal::update_peak_kilobytes(1000050000), 1000050000);
}
