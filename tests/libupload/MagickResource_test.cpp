/*
 * Tests MagickResource and PsbProgressMeter. MagickResource parses a PSD or PSB header and its
 * layer records itself, then runs the image_magick_convert program from the resources folder and
 * serves its PPM output as 8-bit RGB rows. PsbProgressMeter turns convert's cache debug lines into
 * a progress value. document() builds test files in memory, with headers and layer records but no
 * pixel data. Each test gets its own temporary folder as the resources folder, where fake_convert
 * can install a shell script that preprocess then runs. The last tests use the real convert when
 * it is installed.
 */
#include "libupload/MagickResource.h"

#include <gtest/gtest.h>

#include "libupload/Exception.h"

#include <vw/Core/Exception.h>
#include <vw/Core/ProgressCallback.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Reads rows [y0, y1) as packed 8-bit RGB through the image library's interface.
void read_band(MagickResource const& resource, int y0, int y1, unsigned char* rgb) {
  // Describes rgb as cols × (y1 − y0) pixels of three unsigned bytes, and reads the same rows
  // across the full width.
  vw::ImageBuffer const dest(rgb, vw::ImageFormat(resource.cols(), y1 - y0, 1, vw::VW_PIXEL_RGB,
                                                  vw::VW_CHANNEL_UINT8));
  resource.read(dest, vw::BBox2i(0, y0, resource.cols(), y1 - y0));
}

// ------------------------------------------------------------ test documents

struct Layer {
  std::int32_t top, left, bottom, right;
  std::uint32_t mask_length = 0;
};

void put(std::string& s, std::uint64_t value, int nbytes) {
  // Appends value as nbytes big-endian bytes, high byte first; put(s, 300, 2) appends 0x01 0x2C.
  for (int i = nbytes - 1; i >= 0; --i) s += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A PSD (version 1) or PSB (version 2) header with layer records; pixel data
// is left out, the reader never looks at it.
std::string document(int version, std::uint32_t width, std::uint32_t height,
                     std::vector<Layer> const& layers = {}, bool layer_section = false,
                     std::string const& signature = "8BPS") {
  // PSB widens the section lengths and channel data lengths from 4 to 8 bytes.
  int const len = version == 2 ? 8 : 4;
  std::string s = signature;
  put(s, version, 2);
  // Writes six reserved zero bytes, 3 channels, height, width, 8 bits per channel and colour mode
  // 3, which is RGB in the PSD format.
  put(s, 0, 6);
  put(s, 3, 2);
  put(s, height, 4);
  put(s, width, 4);
  put(s, 8, 2);
  put(s, 3, 2);
  put(s, 0, 4);  // colour mode data
  // The resources length of 6 covers exactly the six bytes "RESRCE".
  put(s, 6, 4);  // image resources, skipped
  s += "RESRCE";
  if (!layer_section && layers.empty()) {
    // With no layer section, the layer and mask information length is zero.
    put(s, 0, len);
    return s;
  }
  put(s, 1000, len);  // layer and mask information length (not checked)
  put(s, 900, len);   // layer information length
  // A count of two layers is stored as 0xFFFE.
  put(s, static_cast<std::uint16_t>(-static_cast<int>(layers.size())), 2);  // negative: alpha merged
  for (Layer const& l : layers) {
    put(s, static_cast<std::uint32_t>(l.top), 4);
    put(s, static_cast<std::uint32_t>(l.left), 4);
    put(s, static_cast<std::uint32_t>(l.bottom), 4);
    put(s, static_cast<std::uint32_t>(l.right), 4);
    // Three channels, each with an id and a data length of 100.
    put(s, 3, 2);
    for (int c = 0; c < 3; ++c) {
      put(s, c, 2);
      put(s, 100, len);
    }
    s += "8BIMnorm";
    // Opacity 255, then zero clipping, flags and filler bytes.
    put(s, 0xff000000u, 4);
    std::string const name = "Layer";
    // The Pascal name, length byte included, is padded to a multiple of 4; "Layer" takes 1 + 5 = 6
    // bytes, padded to 8.
    std::uint32_t const padded = (1 + name.size() + 3) / 4 * 4;
    // Extra data covers the mask length field, the mask, the blending ranges length, the padded
    // name, and 12 bytes for the "8BIMluni" key and its zero length.
    put(s, 4 + l.mask_length + 4 + padded + 12, 4);  // extra data (+ 12 bytes of more info)
    put(s, l.mask_length, 4);
    // The mask length can be raised to change how far the extra data reaches.
    s += std::string(l.mask_length, '\0');
    put(s, 0, 4);
    s += static_cast<char>(name.size());
    s += name;
    s += std::string(padded - 1 - name.size(), '\0');
    s += "8BIMluni";
    put(s, 0, 4);
  }
  return s;
}

class MagickResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place and creates a fresh directory.
    char pattern[] = "/tmp/velmora-magick-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    // Points MagickResource at this folder, so it finds image_magick_convert here.
    MagickResource::set_resources_folder(m_dir);
  }
  void TearDown() override {
    // Clears the folder setting, so later tests do not use the deleted directory.
    MagickResource::set_resources_folder("");
    fs::remove_all(m_dir);
  }

  std::string write(std::string const& name, std::string const& content) {
    std::string const path = m_dir + "/" + name;
    // The temporary ofstream is closed at the end of the statement, so the file is complete before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // A stand-in for convert: a shell script in the resources folder.
  void fake_convert(std::string const& body) {
    std::string const path = write("image_magick_convert", "#!/bin/sh\n" + body + "\n");
    // The script must be executable for MagickResource to run it.
    chmod(path.c_str(), 0755);
  }
  // Returns the constructor's error text, or "(no error)", so a header that is wrongly accepted
  // shows up plainly in the comparison.
  std::string error_of(std::string const& filename) {
    try {
      MagickResource resource(filename);
    } catch (Exception const& e) {
      return e.what();
    }
    return "(no error)";
  }
  std::string preprocess_error(MagickResource const& resource) {
    try {
      resource.preprocess({});
    } catch (Exception const& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::string m_dir;
};

TEST_F(MagickResourceTest, HeaderChecksGiveTheirMessages) {
  struct Case {
    std::string content;
    std::string message;
  };
  std::vector<Case> const cases = {
      {document(1, 10, 10, {}, false, "8BPT"), "PSB/PSD file has bad signature (8BPT)."},
      {document(1, 10, 10, {}, false, std::string("8B\0\x01", 4)), "PSB/PSD file has bad signature (8B?" "?)."},
      {"8BP", "Error reading PSB/PSD file signature."},
      {document(1, 10, 10).substr(0, 20), "PSB/PSD file has bad header."},
      {document(3, 10, 10), "Bad PSB/PSD version number."},
      {document(1, 30001, 100), "Illegal image size: 30001x100 pixels."},
      {document(1, 100, 0), "Illegal image size: 100x0 pixels."},
      {document(2, 300001, 10), "Illegal image size: 300001x10 pixels."},
      {document(1, 10, 10).substr(0, 30), "Error reading PSB/PSD color data or resource."},
      {document(1, 10, 10).substr(0, 40), "Error reading PSB/PSD layer length."},
      {document(1, 200, 200, {}, true).substr(0, 44), "Error reading PSB/PSD layer count."},
      {document(1, 200, 200, {{0, 0, 10, 10}}).substr(0, 52), "Error reading PSB/PSD layer size."},
      {document(1, 200, 200, {{5, 5, 5, 5}}),
       "Invalid 0x0 pixel layer size in PSB/PSD.\nNote: Upload cannot handle Photoshop adjustment "
       "layers.  Flatten before upload."},
      {document(1, 200, 200, {{5, 5, 4, 50}}), "Invalid layer size in PSB/PSD."},
      {document(1, 200, 200, {{0, 0, 10, 10, 28}}), "Error reading PSB/PSD layer records."},
      {document(1, 200, 200, {{0, 0, 10, 10}}).substr(0, 80), "Error reading PSB/PSD layer records."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(error_of(write("case.psd", cases[i].content)), cases[i].message) << "case " << i;
  EXPECT_EQ(error_of(m_dir + "/missing.psd"), "Failed to open PSB/PSD file.");
}

TEST_F(MagickResourceTest, SizeLimitsAndLayerRecords) {
  // 30000 is accepted, where 30001 was refused above; PSB accepts 300000.
  MagickResource const big_psd(write("a.psd", document(1, 30000, 30000)));
  EXPECT_EQ(big_psd.cols(), 30000);
  EXPECT_FALSE(big_psd.is_psb());
  MagickResource const wide_psb(write("b.psb", document(2, 300000, 10)));
  EXPECT_EQ(wide_psb.cols(), 300000);
  EXPECT_EQ(wide_psb.rows(), 10);
  EXPECT_TRUE(wide_psb.is_psb());

  MagickResource const layered(write("c.psd", document(1, 200, 200, {{0, 0, 100, 50, 20}, {10, 10, 20, 30, 36}})));
  EXPECT_EQ(layered.num_layers(), 2);
  // Areas come from (bottom − top) × (right − left): 100 × 50 + 10 × 20 = 5200.
  EXPECT_EQ(layered.num_pixels_in_layers(), 100 * 50 + 10 * 20);
  EXPECT_FALSE(layered.crop());
  MagickResource const layered_psb(write("d.psb", document(2, 200, 200, {{0, 0, 100, 50}})));
  EXPECT_EQ(layered_psb.num_layers(), 1);

  MagickResource const empty_section(write("e.psd", document(1, 200, 200, {}, true)));
  EXPECT_EQ(empty_section.num_layers(), 0);
  EXPECT_FALSE(empty_section.crop());
}

TEST_F(MagickResourceTest, LayerOutsideTheCanvasCropsToTheCanvas) {
  // A layer starting at −10 reaches outside the 200x200 canvas, so crop is set and "-crop 200x200"
  // is added.
  MagickResource const outside(write("out.psd", document(1, 200, 200, {{-10, -10, 100, 100}})));
  EXPECT_TRUE(outside.crop());
  std::vector<std::string> const args = outside.convert_arguments();
  std::vector<std::string> const expected = {
      "image_magick_convert", "-limit", "area", "1073741824", "-limit", "memory", "1073741824",
      "-limit", "map", "1073741824", "-debug", "cache", "-flatten", "-depth", "8", "-crop",
      "200x200", "psd:" + m_dir + "/out.psd", "ppm:-"};
  EXPECT_EQ(args, expected);

  MagickResource const inside(write("in.psb", document(2, 200, 200, {{0, 0, 100, 100}})));
  EXPECT_FALSE(inside.crop());
  std::vector<std::string> const plain = inside.convert_arguments();
  // Without a crop, "-crop" and its geometry are left out; the input becomes the second-to-last
  // argument and takes the "psb:" prefix for a PSB.
  EXPECT_EQ(plain.size(), expected.size() - 2);
  EXPECT_EQ(plain[plain.size() - 2], "psb:" + m_dir + "/in.psb");
}

TEST_F(MagickResourceTest, RelativePathBecomesOneAbsoluteArgument) {
  // The name starts with '-' and contains ';'. It must reach convert as one absolute argument that
  // cannot be read as an option.
  write("-x;rm.psd", document(1, 10, 10));
  fs::path const old = fs::current_path();
  // The working directory changes so the relative name resolves, and is restored before any
  // assertion can end the test.
  fs::current_path(m_dir);
  MagickResource const resource("-x;rm.psd");
  fs::current_path(old);
  // Index 15 is the input argument when there is no crop.
  EXPECT_EQ(resource.convert_arguments()[15], "psd:" + m_dir + "/-x;rm.psd");
}

TEST_F(MagickResourceTest, DiskSpaceEstimate) {
  // The expected values equal 8 bytes per pixel for the 20000 × 20000 canvas and 12 per pixel for
  // the layered 10000 × 10000 one. The 10000 × 5000 document needs none.
  EXPECT_EQ(MagickResource(write("a.psd", document(1, 20000, 20000))).get_disk_space_required_bytes(),
            3200000000);
  EXPECT_EQ(MagickResource(write("b.psd", document(1, 10000, 10000, {{0, 0, 10000, 10000}})))
                .get_disk_space_required_bytes(),
            1200000000);
  EXPECT_EQ(MagickResource(write("c.psd", document(1, 10000, 5000))).get_disk_space_required_bytes(), 0);

  // MAGICK_TMPDIR decides the reported location. It is removed again so other tests see the
  // default.
  setenv("MAGICK_TMPDIR", "/scratch/magick", 1);
  EXPECT_EQ(MagickResource::file_system_containing_disk_cache(), "/scratch/magick");
  unsetenv("MAGICK_TMPDIR");
}

TEST(PsbProgressMeter, ExpectedRowEventsFollowTheImageHeight) {
  struct Case {
    int height, expected;
  };
  // Expected row events equal height × 12 below 200 (150 → 1800, 199 → 2388) and stay at 1200 from
  // 200 upward.
  for (Case c : {Case{1000, 1200}, Case{150, 1800}, Case{199, 2388}, Case{200, 1200}}) {
    PsbProgressMeter meter;
    double last = -1;
    meter.set_callback([&](double p) { last = p; });
    meter.add_layer(64, c.height, 12);
    // One event short keeps progress below 1. The last one reaches exactly 1, and any surplus
    // stays clamped at 1.
    for (int i = 0; i < c.expected - 1; ++i) meter.cache_message(64);
    EXPECT_LT(last, 1.0) << c.height;
    meter.cache_message(64);
    EXPECT_EQ(last, 1.0) << c.height;
    meter.cache_message(64);  // more than expected stays at 1
    EXPECT_EQ(meter.calc_progress(), 1.0f);
  }
}

TEST(PsbProgressMeter, ProgressIsWeightedByAreaAndUnknownWidthsAreCounted) {
  PsbProgressMeter meter;
  int reports = 0;
  meter.set_callback([&](double) { ++reports; });
  // Layer areas are 100 × 100 = 10000 and 50 × 40 = 2000. Finishing the first layer gives 10000 /
  // 12000.
  meter.add_layer(100, 100, 12);
  meter.add_layer(50, 40, 9);
  for (int i = 0; i < 1200; ++i) meter.cache_message(100);
  EXPECT_FLOAT_EQ(meter.calc_progress(), 10000.0f / 12000.0f);
  // A row width that matches no layer is counted as bad and reports nothing, so reports stays at
  // 1200.
  meter.cache_message(77);
  EXPECT_EQ(meter.bad_width_count(), 1);
  EXPECT_EQ(reports, 1200);
}

TEST_F(MagickResourceTest, CacheEventsDriveProgressUntilTheLastDestroy) {
  // The layer's rectangle covers the whole 300x200 canvas.
  MagickResource const resource(write("a.psd", document(1, 300, 200, {{0, 0, 200, 300}})));
  std::string const header = "2026-01-01T00:00:00+00:00 0:00.005 0.000u 6.9.11 Cache convert[1]: cache.c/X/1/Cache";
  std::vector<double> reports;
  resource.meter().set_callback([&](double p) { reports.push_back(p); });
  // true means keep reading. Only the first line, a single row exactly as wide as the layer,
  // reports progress. The two-row entry, the unclosed bracket, the open line and the unindented
  // line count as other messages, making 4.
  EXPECT_TRUE(resource.parse_disk_cache_pair(header, "  /tmp/magick-1[300x1+0+7]"));
  EXPECT_TRUE(resource.parse_disk_cache_pair(header, "  /tmp/magick-1[300x2+0+7]"));   // not a row
  EXPECT_TRUE(resource.parse_disk_cache_pair(header, "  /tmp/magick-1[300x1+0+7"));    // damaged
  EXPECT_TRUE(resource.parse_disk_cache_pair(header, "  open /tmp/a.psd[0] (Heap Memory, 300x200 480000B)"));
  EXPECT_TRUE(resource.parse_disk_cache_pair(header, "no indent"));
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(resource.num_other_messages(), 4);
  // One layer: preprocessing ends at the third destroy event.
  EXPECT_TRUE(resource.parse_disk_cache_pair(header, "  destroy "));
  EXPECT_TRUE(resource.parse_disk_cache_pair(header, "  destroy /tmp/a.psd[0]"));
  EXPECT_FALSE(resource.parse_disk_cache_pair(header, "  destroy /tmp/a.psd[0]"));
}

// ------------------------------------------------------- with a fake convert

TEST_F(MagickResourceTest, FakeConvertStreamsRowsAndGetsTheSafeArguments) {
  // The space, ';' and $(x) in the name must reach the script unchanged as one argument, which
  // args.txt records.
  std::string const doc = write("a b;$(x).psd", document(1, 4, 3));
  // Records its arguments, reports cache events, then writes a 4x3 PPM whose
  // bytes count up from 0.
  fake_convert(
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n"
      "printf 'hdr cache.c/OpenPixelCache/1/Cache\\n  /tmp/magick-1[4x1+0+0]\\n' >&2\n"
      "printf 'hdr cache.c/X/1/Cache\\n  destroy \\nhdr cache.c/X/1/Cache\\n  destroy x\\n' >&2\n"
      "sleep 0.1\n"
      "printf 'P6\\n4 3\\n255\\n'\n"
      "i=0; while [ $i -lt 36 ]; do printf \"\\\\$(printf %03o $i)\"; i=$((i+1)); done");
  MagickResource const resource(doc);
  std::vector<double> reports;
  MagickProgress progress;
  progress.report_progress = [&](double p) { reports.push_back(p); };
  resource.preprocess(progress);
  ASSERT_FALSE(reports.empty());
  // Progress must end at exactly 1.0.
  EXPECT_EQ(reports.back(), 1.0);

  std::vector<unsigned char> band(4 * 3 * 2);
  read_band(resource, 0, 2, band.data());
  // Two rows of 4 RGB pixels are 24 bytes, and they must be 0 through 23 in order.
  for (std::size_t i = 0; i < band.size(); ++i) ASSERT_EQ(band[i], i);
  std::vector<unsigned char> last(4 * 3);
  read_band(resource, 2, 3, last.data());
  EXPECT_EQ(last[11], 35);

  std::ifstream args_file(m_dir + "/args.txt");
  std::vector<std::string> args;
  for (std::string line; std::getline(args_file, line);) args.push_back(line);
  // Sixteen arguments is the uncropped form, ending with the input and "ppm:-".
  ASSERT_EQ(args.size(), 16u);
  EXPECT_EQ(args[14], "psd:" + doc);
  EXPECT_EQ(args[15], "ppm:-");
}

TEST_F(MagickResourceTest, FakeConvertFailuresBecomeReadableErrors) {
  std::string const doc = write("a.psd", document(1, 4, 3));
  struct Case {
    std::string script;
    std::string message;
  };
  // A maxval of 65535 means 16-bit data, and any other maxval besides 255 gets its own message. P5
  // is not colour PPM. A size that disagrees with the header is refused. Convert's first error
  // line is cut before " @" and later lines are dropped. An unrecognised failure quotes the whole
  // stderr. Silence gives an EOF error, and destroy events before any image give a header EOF
  // error.
  std::vector<Case> const cases = {
      {"printf 'P6\\n4 3\\n65535\\n'",
       "File has 16 bits per channel.  Convert your PSB/PSD to 8 bits per channel and retry."},
      {"printf 'P6\\n4 3\\n4095\\n'",
       "File has channels with maxval=4095.  Convert your PSB/PSD to 8 bits per channel and retry."},
      {"printf 'P5\\n4 3\\n255\\n'", "Convert yielded output that is not a PPM file."},
      {"printf 'P6\\n5 3\\n255\\n'",
       "Convert says image size is 5x3, but PSB/PSD file says image size is 4x3."},
      {"echo \"image_magick_convert: unable to open image \\`x': No such file @ error/blob.c/OpenBlob/3014.\" >&2\n"
       "echo 'image_magick_convert: no images defined @ error/convert.c/X/1.' >&2; exit 1",
       "image_magick_convert: unable to open image `x': No such file"},
      {"echo 'Segmentation fault' >&2; exit 139",
       "Error running ImageMagick convert.\n\nSegmentation fault\n"},
      {"exit 1", "MagickResource: got EOF during preprocessing"},
      {"printf 'hdr cache.c/X/1/Cache\\n  destroy \\nhdr cache.c/X/1/Cache\\n  destroy \\n' >&2; exit 1",
       "Got EOF while reading convert header."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case replaces the script, and the new resource runs the current one.
    fake_convert(cases[i].script);
    MagickResource const resource(doc);
    EXPECT_EQ(preprocess_error(resource), cases[i].message) << "case " << i;
  }
}

TEST_F(MagickResourceTest, ConvertEndingEarlyFailsTheRead) {
  std::string const doc = write("a.psd", document(1, 4, 3));
  std::vector<unsigned char> band(4 * 3 * 3);
  // convert gives up after part of the image: its message ends the read,
  // whether it arrives during preparation or while rows are read.
  fake_convert(
      "printf 'P6\\n4 3\\n255\\n0123456789'\n"
      "echo \"image_magick_convert: cache resources exhausted \\`x.psd' @ error/cache.c/OpenPixelCache/4083.\" >&2");
  MagickResource const resource(doc);
  try {
    resource.preprocess({});
    read_band(resource, 0, 3, band.data());
    FAIL() << "expected an error";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "image_magick_convert: cache resources exhausted `x.psd'");
  }

  // Without any message, the short image fails only when the read reaches the missing bytes.
  fake_convert("printf 'P6\\n4 3\\n255\\n0123456789'");
  MagickResource const silent(doc);
  silent.preprocess({});
  try {
    read_band(silent, 0, 3, band.data());
    FAIL() << "expected an error";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Convert read hit unexpected EOF.");
  }
}

TEST_F(MagickResourceTest, MissingConvertIsAStartError) {
  MagickResource const resource(write("a.psd", document(1, 4, 3)));
  std::string const message = preprocess_error(resource);
  // With no script installed, the error names the path that was tried.
  EXPECT_NE(message.find(m_dir + "/image_magick_convert"), std::string::npos) << message;
}

// --------------------------------------------------------- with real convert

TEST_F(MagickResourceTest, DocumentMadeByConvertReadsBackPixelExact) {
  // Builds a 37x23 PPM with a pattern. x × 7 stays at most 252 and y × 11 at most 242; the third
  // channel is masked to a byte.
  if (access("/usr/bin/convert", X_OK) != 0) GTEST_SKIP() << "ImageMagick convert is not installed";
  int const width = 37, height = 23;
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      ppm += static_cast<char>(x * 7);
      ppm += static_cast<char>(y * 11);
      ppm += static_cast<char>((x * y) & 0xff);
    }
  std::string const source = write("source.ppm", ppm);
  std::string const doc = m_dir + "/made by convert.psd";
  std::string const command = "/usr/bin/convert '" + source + "' 'psd:" + doc + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);

  // Switches to the real wrapper in the source tree's resources folder.
  MagickResource::set_resources_folder(std::string(VELMORA_SOURCE_DIR) + "/resources");
  MagickResource const resource(doc);
  EXPECT_EQ(resource.cols(), width);
  EXPECT_EQ(resource.rows(), height);
  resource.preprocess({});
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * 3 * height);
  // Reading rows 0..10 and 10..23 separately checks that bands join without a gap. The result must
  // equal the PPM's pixel bytes, which are its last width × height × 3 bytes.
  read_band(resource, 0, 10, rgb.data());
  read_band(resource, 10, height, rgb.data() + width * 3 * 10);
  EXPECT_EQ(std::string(rgb.begin(), rgb.end()), ppm.substr(ppm.size() - rgb.size()));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Debian's own policy refuses images wider than 16K pixels; the policy
// shipped beside the convert wrapper lets such documents through.
TEST_F(MagickResourceTest, ShippedPolicyAllowsDocumentsWiderThanTheSystemPolicy) {
  if (access("/usr/bin/convert", X_OK) != 0) GTEST_SKIP() << "ImageMagick convert is not installed";
  std::string const resources = std::string(VELMORA_SOURCE_DIR) + "/resources";
  std::string const doc = m_dir + "/wide.psd";
  // Writes a 20000x2 document in one solid colour through the shipped wrapper.
  std::string const command = "'" + resources + "/image_magick_convert' -size 20000x2 xc:'rgb(10,20,30)' 'psd:" + doc + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  MagickResource::set_resources_folder(resources);
  MagickResource const resource(doc);
  resource.preprocess({});
  std::vector<unsigned char> rgb(20000 * 3 * 2);
  read_band(resource, 0, 2, rgb.data());
  // The first red sample and the last blue sample must keep the colour exactly.
  EXPECT_EQ(rgb[0], 10);
  EXPECT_EQ(rgb[rgb.size() - 1], 30);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST_F(MagickResourceTest, OpensThroughTheImageLibraryAndReadsWithoutRescaling) {
  // Registering makes DiskImageResource::open choose MagickResource for this ".PSB" file.
  MagickResource::register_file_types();
  std::string const doc = write("a.PSB", document(2, 2, 1));
  // Six bytes in all: 0, 1, 2 for the first pixel and 253, 254, 255 for the second.
  fake_convert("printf 'P6\\n2 1\\n255\\n'; printf '\\000\\001\\002\\375\\376\\377'");
  std::unique_ptr<vw::DiskImageResource> resource = vw::DiskImageResource::open(doc);
  ASSERT_NE(dynamic_cast<MagickResource*>(resource.get()), nullptr);
  EXPECT_EQ(resource->type(), "raw");
  EXPECT_EQ(resource->format(), vw::ImageFormat(2, 1, 1, vw::VW_PIXEL_RGB, vw::VW_CHANNEL_UINT8));
  vw::ProgressCallback progress;
  resource->preprocess(progress);
  // Reading into a float buffer keeps the 0..255 values: byte 1 becomes 1.0 and byte 255 becomes
  // 255.0, with no scaling to 0..1.
  float values[6] = {};
  resource->read(vw::ImageBuffer(values, vw::ImageFormat(2, 1, 1, vw::VW_PIXEL_RGB, vw::VW_CHANNEL_FLOAT32)),
                 vw::BBox2i(0, 0, 2, 1));
  EXPECT_EQ(values[1], 1.0f);
  EXPECT_EQ(values[5], 255.0f);
}

TEST_F(MagickResourceTest, AbortStopsASilentConvert) {
  std::string const doc = write("a.psd", document(1, 4, 3));
  // The script writes nothing and then sleeps.
  fake_convert("exec sleep 30");
  MagickResource const resource(doc);
  vw::ProgressCallback progress;
  // The abort is requested before preprocess starts, and preprocess must throw vw::Aborted even
  // though convert never writes.
  progress.request_abort();
  EXPECT_THROW(resource.preprocess(progress), vw::Aborted);
}

}  // namespace
}  // namespace velmora
