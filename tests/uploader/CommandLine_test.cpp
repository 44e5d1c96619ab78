// Tests of the pieces both command lines share: which arguments are options,
// and the usage texts "--help" writes to standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/ProductName.h"
#include "uploader/CommandLine.h"

namespace {

// Captures both streams around the writer, requires standard output to stay empty, and returns
// what went to standard error.
std::string captured(void (*write)()) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  write();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  return testing::internal::GetCapturedStderr();
}

// rfind from position 0 only matches at the start.
bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// The size check comes first, so text.size() - end.size() cannot underflow.
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Returns the 0-based line index, including its newline. For example, for "a\nb\n" and index 1,
// start becomes 2, the next newline is at 3, and the result is "b\n".
std::string line(const std::string& text, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start + 1);
}

// "--" counts as an option, while "-" alone and negative numbers such as "-5" or "-.5" do not.
TEST(IsOption, ADashFollowedByADashOrALetterIsAnOption) {
  struct Case { const char* arg; bool option; };
  for (const Case& c : {Case{"--x", true}, Case{"-x", true}, Case{"--", true}, Case{"-Z", true},
                        Case{"-5", false}, Case{"-.5", false}, Case{"-", false}, Case{"", false},
                        Case{"a.jpg", false}, Case{"x-y", false}})
    EXPECT_EQ(is_option(c.arg), c.option) << c.arg;
}

TEST(UsageTexts, TheStitcherTextNamesTheShortNameInLowerCase) {
  const std::string text = captured(stitch_usage);
  EXPECT_TRUE(starts_with(text, "Usage:\nstitch [options] [pananoramaname.velmora]\n\nOptions:\n")) << text;
  EXPECT_EQ(line(text, 15), "--max-tiles-per-post N     Sets batch size for uploads to N tiles; default=50\n");
  EXPECT_NE(text.find("\n--colfirst --upward --leftward       --rowfirst --upward --leftward\n"
                      "           9 6 3                                   9 8 7\n"),
            std::string::npos);
  EXPECT_TRUE(ends_with(text, "           7 4 1                                   3 2 1\n"
                              "\n"
                              "--ncols N   Set # of cols.  Used instead of --nrows when using --rowfirst\n"));
  // 52 fixed lines, the four diagrams being 4 lines each after a blank line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 49 + 4 * 5 + 2);

  // A reader returning "Pano" makes the stitcher text say "pano". It is reset with an empty
  // function right after capturing, so later tests see the default name again.
  ProductName::set_sname_reader([] { return std::string("Pano"); });
  const std::string renamed = captured(stitch_usage);
  ProductName::set_sname_reader({});
  EXPECT_EQ(line(renamed, 1), "pano [options] [pananoramaname.velmora]\n");
}

// Even with the "Pano" reader set, the uploader's usage still reads "upload".
TEST(UsageTexts, TheUploaderTextAlwaysReadsUpload) {
  ProductName::set_sname_reader([] { return std::string("Pano"); });
  const std::string text = captured(upload_usage);
  ProductName::set_sname_reader({});
  EXPECT_EQ(text,
            "Usage:\n"
            "upload [options]\n"
            "\n"
            "Options:\n"
            "--filename imagefilename\n"
            "--title \"panorama title\"\n"
            "--description \"panorama description\"\n"
            "--tags tag1 tag2 ... tagN\n"
            "--username username\n"
            "--password password\n"
            "--upload-private           Upload as private\n"
            "--max-tiles-per-post N     Sets batch size for uploads to N tiles; default=50\n"
            "--nconnections N           Sets number of parallel HTTP connections; default=3\n"
            "--timeout T                Sets HTTP timeout to T sec; default=900\n"
            "--batch-mode               Don't display non-critical dialog boxes, and quit after upload\n");
}

}  // namespace
