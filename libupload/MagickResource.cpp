// PSD/PSB header and layer records read directly; pixels through convert.
#include "libupload/MagickResource.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "libupload/AbortHandler.h"
#include "libupload/ChildProcess.h"
#include "libupload/Exception.h"
#include "libupload/Utils.h"
#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Image/ImageResource.h>

namespace velmora {

using internal::ChildProcess;

namespace {

// 2^30 bytes. It is passed to convert as the limit for its area, memory and map resources, and it
// is the threshold below which get_disk_space_required_bytes reports 0.
constexpr std::int64_t one_gib = 1073741824;
// Largest width or height accepted for a version 1 (PSD) file; read_psb_file_header rejects a
// canvas with either side above it.
constexpr int psd_max_side = 30000;
// Largest side for a version 2 (PSB) file. Times 16 (4,800,000), it also caps a layer's width and
// height.
constexpr int psb_max_side = 300000;
// How often a silent convert is interrupted to see whether the user stopped.
constexpr int abort_poll_ms = 250;
// Caps how much of convert's stderr is kept as error text. Four times this (65536 bytes) is the
// most unterminated stderr text buffered before it is cut.
constexpr std::size_t max_error_text = 16384;

// Function-local static shared by every MagickResource. It stays empty until set_resources_folder,
// and start_convert_process refuses to run while it is empty.
std::string& resources_folder() {
  static std::string folder;
  return folder;
}

// Moves skip bytes forward (when not 0), then reads exactly n bytes.
void read_chars(int nbytes, std::FILE* file, long skip, char* buf) {
  // The seek is relative to the current position. A failed seek or a short read throws
  // std::runtime_error, which callers turn into an Exception with their own context message.
  if (skip != 0 && std::fseek(file, skip, SEEK_CUR) != 0) throw std::runtime_error("seek error");
  if (std::fread(buf, 1, static_cast<std::size_t>(nbytes), file) != static_cast<std::size_t>(nbytes))
    throw std::runtime_error("fread error");
}

// A big-endian unsigned number of n bytes (n <= 8).
std::uint64_t read_be(std::FILE* file, int nbytes, long skip = 0) {
  // Holds at most 8 bytes, so callers pass nbytes of 1, 2, 4 or 8.
  unsigned char buf[8];
  read_chars(nbytes, file, skip, reinterpret_cast<char*>(buf));
  std::uint64_t value = 0;
  // Most significant byte first: the bytes 00 00 01 2C give 300.
  for (int i = 0; i < nbytes; ++i) value = value << 8 | buf[i];
  return value;
}

// Reinterprets the 4 bytes as two's complement, so FF FF FF FE gives -2. Layer rectangles may have
// negative coordinates.
std::int32_t read_be_s32(std::FILE* file) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(read_be(file, 4)));
}

void skip_bytes(std::FILE* file, std::uint64_t n) {
  // A count too large for long throws instead of becoming a negative offset. A count of 0 performs
  // no seek.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ||
      (n != 0 && std::fseek(file, static_cast<long>(n), SEEK_CUR) != 0))
    throw std::runtime_error("seek error");
}

// Parses the integer that starts at start and ends at the delimiter; sets
// *end to the delimiter's position. Returns -1 (end = npos) when there is none.
int get_integer_token(std::string const& s, unsigned long start, char delimiter,
                      unsigned long* end) {
  // Example: s = "1200x1+0+5]", start 0, delimiter 'x' gives stop 4, value 1200 and *end 4. An
  // empty token or trailing non-digits ("12a") gives -1 with *end = npos. A signed value such as
  // "-3" parses, so callers also test for a negative result.
  unsigned long const stop = s.find(delimiter, start);
  int value = -1;
  if (stop == std::string::npos || stop == start ||
      std::from_chars(s.data() + start, s.data() + stop, value).ptr != s.data() + stop) {
    *end = std::string::npos;
    return -1;
  }
  *end = stop;
  return value;
}

// convert's own error line: its text before the source location, trimmed.
std::string convert_message(std::string const& line) {
  // With no '@', find returns npos and the whole line is kept. "convert: bad file @ error/x.c/f"
  // becomes "convert: bad file".
  std::string text = line.substr(0, line.find('@'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

}  // namespace

// ------------------------------------------------------------ PsbProgressMeter

PsbProgressMeter::~PsbProgressMeter() {
  // The summary only matters once read_disk_cache_messages has installed a callback. A meter that
  // never saw a callback stays silent.
  if (!m_cb_ever_set) return;
  // vw_out may throw, and no exception may leave a destructor.
  try {
    // One line per registered width: its cost, the row messages received against those expected,
    // and their ratio (0 when none were expected).
    for (auto const& [nx, info] : m_layers)
      vw::vw_out(vw::DebugMessage, "console") << string_printf("~PsbProgressMeter: nx=%d cost=%lld nmessages=%d/%d=%.2f", nx,
                                     static_cast<long long>(info.m_cost), info.m_nmessages,
                                     info.m_nmessages_expected,
                                     info.m_nmessages_expected > 0
                                         ? double(info.m_nmessages) / info.m_nmessages_expected
                                         : 0.0)
                    << std::endl;
    // Counts row events whose width matched no registered layer.
    vw::vw_out(vw::DebugMessage, "console") << string_printf("~PsbProgressMeter: nbad_width=%d", m_nbad_width) << std::endl;
  } catch (...) {
    // A summary line is not worth an exception out of a destructor.
  }
}

// Entries are keyed by width, so layers of equal width merge their cost and expected counts. d
// thins tall layers: ny = 1000 gives d = 10 and 100 * factor expected messages, while ny = 150
// gives ny / 100 = 1 < 2, so d = 1 and 150 * factor. The header code passes 12 for the canvas and
// 9 for each layer.
void PsbProgressMeter::add_layer(int nx, int ny, int factor) {
  PsbProgressInfo& info = m_layers[nx];
  info.m_cost += static_cast<std::int64_t>(nx) * ny;
  int const d = ny / 100 >= 2 ? ny / 100 : 1;
  info.m_nmessages_expected += (ny / d) * factor;
}

// A row event of an unregistered width only bumps m_nbad_width and reports nothing. Otherwise the
// callback is required, so set_callback must come first.
void PsbProgressMeter::cache_message(int nx) {
  auto found = m_layers.find(nx);
  if (found == m_layers.end()) {
    ++m_nbad_width;
    return;
  }
  ++found->second.m_nmessages;
  VELMORA_ASSERT(m_cb && "m_cb");
  m_cb(calc_progress());
}

// Cost-weighted mean of per-width ratios, each capped at 1. With costs 100 at ratio 0.5 and 300 at
// ratio 1.2, the result is (50 + 300) / 400 = 0.875. With no entries it returns 0.
float PsbProgressMeter::calc_progress() const {
  double done = 0, total = 0;
  for (auto const& [nx, info] : m_layers) {
    double r = info.m_nmessages_expected > 0
                   ? double(info.m_nmessages) / info.m_nmessages_expected
                   : 0.0;
    done += static_cast<double>(info.m_cost) * std::min(r, 1.0);
    total += static_cast<double>(info.m_cost);
  }
  return total > 0 ? static_cast<float>(done / total) : 0.0f;
}

// m_cb_ever_set is never cleared, which lets the destructor print its summary.
void PsbProgressMeter::set_callback(Callback cb) {
  m_cb = std::move(cb);
  m_cb_ever_set = true;
}

// -------------------------------------------------------------- MagickResource

void MagickResource::set_resources_folder(std::string const& folder) {
  // Stored in the shared static, from which start_convert_process builds the program path.
  resources_folder() = folder;
}

std::string MagickResource::get_resources_folder() { return resources_folder(); }

// Both extensions map to the same open and create constructors.
void MagickResource::register_file_types() {
  for (char const* extension : {"psd", "psb"})
    vw::DiskImageResource::register_file_type(extension, "raw", &MagickResource::construct_open,
                                              &MagickResource::construct_create);
}

// The absolute path is fixed against the working directory at construction. Reading the header
// here means a bad file throws from the constructor, and the format, layer count and crop flag are
// set before any other call.
MagickResource::MagickResource(std::string const& filename)
    : vw::DiskImageResource(filename),
      m_source_filename(filename),
      m_absolute_path(std::filesystem::absolute(filename).string()) {
  read_psb_file_header();
}

// Only logs counters; the catch-all keeps exceptions out of the destructor.
MagickResource::~MagickResource() {
  try {
    vw::vw_out(vw::DebugMessage, "console") << string_printf("~MagickResource: nother_messages=%d nstderr_messages_during_read=%d",
                                   m_nother_messages, m_nstderr_messages_during_read)
                  << std::endl;
  } catch (...) {
  }
}

// The unique_ptr closes the file on every exit, including each throw below.
void MagickResource::read_psb_file_header() {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(std::fopen(m_source_filename.c_str(), "rb"),
                                                         std::fclose);
  std::FILE* file = owned.get();
  if (file == nullptr) throw Exception("Failed to open PSB/PSD file.");

  char signature[4];
  try {
    read_chars(4, file, 0, signature);
  } catch (std::runtime_error const&) {
    throw Exception("Error reading PSB/PSD file signature.");
  }
  // A literal four-character signature; anything else is refused before further parsing.
  if (std::string(signature, 4) != "8BPS") {
    // Shown to the user: bytes that are not printable text appear as '?'.
    std::string shown(signature, 4);
    // Non-printable bytes become '?' so the message stays readable text.
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    throw Exception("PSB/PSD file has bad signature (" + shown + ").");
  }

  // Field order: 2-byte version, then after skipping 6 bytes the 2-byte channel count, 4-byte
  // height, 4-byte width, 2-byte depth and 2-byte colour mode.
  int version = 0, nchannels = 0, depth = 0, color_mode = 0;
  std::uint64_t height = 0, width = 0;
  try {
    version = static_cast<int>(read_be(file, 2));
    nchannels = static_cast<int>(read_be(file, 2, 6));
    height = read_be(file, 4);
    width = read_be(file, 4);
    depth = static_cast<int>(read_be(file, 2));
    color_mode = static_cast<int>(read_be(file, 2));
  } catch (std::runtime_error const&) {
    throw Exception("PSB/PSD file has bad header.");
  }
  vw::vw_out(vw::DebugMessage, "console") << string_printf("read_psb_file_header: version=%d nchannels=%d depth=%d color_mode=%d",
                                 version, nchannels, depth, color_mode)
                << std::endl;
  // Version 2 marks PSB. m_is_psb later selects the side limit, the width of the layer-section
  // length field and convert's input prefix.
  if (version != 1 && version != 2) throw Exception("Bad PSB/PSD version number.");
  m_is_psb = version == 2;
  std::uint64_t const max_side = m_is_psb ? psb_max_side : psd_max_side;
  // Both sides must lie in 1..max_side: a 40000x10 file fails as PSD but passes as PSB.
  if (width < 1 || height < 1 || width > max_side || height > max_side)
    throw Exception("Illegal image size: " + std::to_string(width) + "x" + std::to_string(height) +
                    " pixels.");
  // The resource always presents 8-bit RGB in one plane, whatever depth the header gives. The real
  // depth is checked later through the PPM maxval.
  m_format = vw::ImageFormat(static_cast<int>(width), static_cast<int>(height), 1, vw::VW_PIXEL_RGB,
                             vw::VW_CHANNEL_UINT8);
  // The whole canvas is registered with the meter, with factor 12.
  m_meter.add_layer(cols(), rows(), 12);

  // The layer-and-mask section length takes 8 bytes in PSB and 4 in PSD.
  int const length_bytes = m_is_psb ? 8 : 4;
  // The colour data and image resource sections are skipped by their stated lengths.
  std::uint64_t color_data_length = 0, resource_length = 0, layer_and_mask_length = 0;
  try {
    color_data_length = read_be(file, 4);
    skip_bytes(file, color_data_length);
    resource_length = read_be(file, 4);
  } catch (std::runtime_error const&) {
    throw Exception("Error reading PSB/PSD color data or resource.");
  }
  try {
    skip_bytes(file, resource_length);
    layer_and_mask_length = read_be(file, length_bytes);
  } catch (std::runtime_error const&) {
    throw Exception("Error reading PSB/PSD layer length.");
  }
  vw::vw_out(vw::DebugMessage, "console") << string_printf(
                       "read_psb_file_header: color_data_length=%u resource_length=%u "
                       "layer_and_mask_length=%llu",
                       static_cast<unsigned>(color_data_length), static_cast<unsigned>(resource_length),
                       static_cast<unsigned long long>(layer_and_mask_length))
                << std::endl;

  // Reset first, so a file whose layer section is empty reports 0 layers and no crop.
  m_nlayers = 0;
  m_npixels_in_layers = 0;
  m_crop = false;
  if (layer_and_mask_length != 0) {
    int count = 0;
    try {
      // The skip passes over the layer info length field. The count is read as signed 16-bit, and
      // its absolute value is the number of layers.
      count = static_cast<std::int16_t>(read_be(file, 2, length_bytes));
    } catch (std::runtime_error const&) {
      throw Exception("Error reading PSB/PSD layer count.");
    }
    m_nlayers = std::abs(count);
    for (int i = 0; i < m_nlayers; ++i) {
      std::int64_t top = 0, left = 0, bottom = 0, right = 0;
      try {
        top = read_be_s32(file);
        left = read_be_s32(file);
        bottom = read_be_s32(file);
        right = read_be_s32(file);
      } catch (std::runtime_error const&) {
        throw Exception("Error reading PSB/PSD layer size.");
      }
      // Example: left 10, right 110 gives width 100.
      std::int64_t const layer_width = right - left, layer_height = bottom - top;
      if (layer_width < 1 || layer_height < 1) {
        vw::vw_out(vw::DebugMessage, "console") << string_printf("read_psb_file_header: layer %d: %lldx%lld{%lld,%lld,%lld,%lld}", i,
                                       static_cast<long long>(layer_width),
                                       static_cast<long long>(layer_height),
                                       static_cast<long long>(left), static_cast<long long>(top),
                                       static_cast<long long>(right), static_cast<long long>(bottom))
                      << std::endl;
        // A layer whose rectangle is exactly empty gets the more specific message.
        if (right == left && bottom == top)
          throw Exception(
              "Invalid 0x0 pixel layer size in PSB/PSD.\nNote: Upload cannot handle Photoshop "
              "adjustment layers.  Flatten before upload.");
        throw Exception("Invalid layer size in PSB/PSD.");
      }
      // Sides beyond an int cannot be a real layer (and would overflow below).
      if (layer_width > psb_max_side * 16 || layer_height > psb_max_side * 16)
        throw Exception("Invalid layer size in PSB/PSD.");
      // Any layer reaching outside the canvas makes convert_arguments add a crop to the canvas
      // size, so the flattened output matches the header's dimensions.
      if (top < 0 || left < 0 || right > cols() || bottom > rows()) m_crop = true;
      // The summed layer area feeds the disk-space estimate.
      m_npixels_in_layers += layer_width * layer_height;
      m_meter.add_layer(static_cast<int>(layer_width), static_cast<int>(layer_height), 9);

      try {
        int const channels = static_cast<int>(read_be(file, 2));
        // Skips channels * 10 (PSB) or * 6 (PSD) bytes plus 12 to reach the extra-data length.
        // Four PSD channels skip 36 bytes.
        std::uint64_t const extra = read_be(file, 4, channels * (m_is_psb ? 10 : 6) + 12);
        std::uint64_t const mask = read_be(file, 4);
        skip_bytes(file, mask);
        std::uint64_t const ranges = read_be(file, 4);
        skip_bytes(file, ranges);
        // One byte, so at most 255, which fits in name together with its terminator.
        int const name_length = static_cast<int>(read_be(file, 1));
        char name[256];
        if (name_length > 0) read_chars(name_length, file, 0, name);
        name[name_length] = '\0';
        // The rest of the extra data: name padding and additional layer info.
        std::int64_t const rest = static_cast<std::int64_t>(extra) - static_cast<std::int64_t>(mask) -
                                  static_cast<std::int64_t>(ranges) - name_length - 9;
        // A negative rest means the stated lengths contradict each other; it surfaces as the
        // layer-records Exception below.
        if (rest < 0) throw std::runtime_error("extra data too short");
        skip_bytes(file, static_cast<std::uint64_t>(rest));
        vw::vw_out(vw::DebugMessage, "console") << string_printf(
                             "read_psb_file_header: layer %d (%s): nchannel=%d %dx%d{%d,%d,%d,%d} "
                             "extra_data_length=%u layer_mask_length=%u "
                             "layer_blending_ranges_length=%u",
                             i, name, channels, static_cast<int>(layer_width),
                             static_cast<int>(layer_height), static_cast<int>(left),
                             static_cast<int>(top), static_cast<int>(right), static_cast<int>(bottom),
                             static_cast<unsigned>(extra), static_cast<unsigned>(mask),
                             static_cast<unsigned>(ranges))
                      << std::endl;
        // Only mask lengths 0, 20 and 36 are accepted.
        if (mask != 0 && mask != 20 && mask != 36) throw std::runtime_error("layer mask length");
      } catch (std::runtime_error const&) {
        throw Exception("Error reading PSB/PSD layer records.");
      }
    }
  }
  vw::vw_out(vw::DebugMessage, "console") << string_printf(
                       "read_psb_file_header: filename=(%s) %s file, width=%d height=%d nlayers=%d "
                       "npixels_in_layers=%llu",
                       m_source_filename.c_str(), m_is_psb ? "PSB" : "PSD", cols(), rows(),
                       m_nlayers, static_cast<unsigned long long>(m_npixels_in_layers))
                << std::endl;
}

// The list starts with the program name as argv[0]. "-debug cache" makes convert write cache
// events on stderr, which handle_stderr parses for progress. Output is PPM on stdout.
std::vector<std::string> MagickResource::convert_arguments() const {
  std::string const limit = std::to_string(one_gib);
  std::vector<std::string> args = {m_program_name, "-limit", "area", limit, "-limit", "memory",
                                   limit, "-limit", "map", limit, "-debug", "cache", "-flatten",
                                   "-depth", "8"};
  if (m_crop) {
    args.push_back("-crop");
    // Example: a 5000x3000 canvas adds "-crop 5000x3000".
    args.push_back(string_printf("%dx%d", cols(), rows()));
  }
  // One argument with an explicit format and an absolute path, so that no
  // file name can be read as another of convert's input syntaxes.
  args.push_back((m_is_psb ? "psb:" : "psd:") + m_absolute_path);
  args.push_back("ppm:-");
  return args;
}

// The program runs from the resources folder; the joined argument string is only for the log line.
void MagickResource::start_convert_process() const {
  if (get_resources_folder().empty())
    throw Exception("Cannot run ImageMagick convert: the resources folder is not known.");
  std::string const program_path = get_resources_folder() + "/" + m_program_name;
  std::vector<std::string> const args = convert_arguments();
  std::string joined;
  for (auto const& a : args) joined += (joined.empty() ? "" : " ") + a;
  vw::vw_out(vw::DebugMessage, "console") << string_printf("\nMagickResource::start_convert_process program_path=(%s) args=(%s)",
                                 program_path.c_str(), joined.c_str())
                << std::endl;
  // The child gets our environment without the library paths that point at
  // the program's own libraries; ours stays untouched (threads may read it).
  std::vector<std::string> const env =
      ChildProcess::environment_without({"DYLD_LIBRARY_PATH", "LD_LIBRARY_PATH"});
  try {
    // m_convert_process is assigned inside a const method. Launch failures become Exception.
    m_convert_process = std::make_shared<ChildProcess>(program_path, args, env);
  } catch (std::runtime_error const& e) {
    throw Exception(e.what());
  }
}

// Returns false only when the destroy count reaches m_nlayers + 2; with 3 layers, that is the
// fifth destroy. False tells read_disk_cache_messages that preprocessing is over.
bool MagickResource::parse_disk_cache_pair(std::string const& /*line1*/,
                                           std::string const& line2) const {
  if (line2.compare(0, 2, "  ") != 0) {
    ++m_nother_messages;
    return true;
  }
  std::size_t const blank = line2.find(' ', 2);
  std::string const word = line2.substr(2, blank == std::string::npos ? std::string::npos : blank - 2);
  if (word == "destroy") {
    ++m_ndestroy_messages;
    return m_ndestroy_messages != m_nlayers + 2;
  }
  // A word with '/' or a line without a second blank is a row event.
  if (blank == std::string::npos || word.find('/') != std::string::npos) {
    // A row event: ".../file[WxH+X+Y]" with height 1.
    std::size_t const open = line2.rfind('[');
    if (open == std::string::npos) return true;
    unsigned long end = 0;
    // Each step parses only if the previous one set end. "[1200x1+0+37]" gives width 1200, height
    // 1, x 0 and y 37, and end must land on the last ']'.
    int const width = get_integer_token(line2, open + 1, 'x', &end);
    int const height = end == std::string::npos ? -1 : get_integer_token(line2, end + 1, '+', &end);
    int const x = end == std::string::npos ? -1 : get_integer_token(line2, end + 1, '+', &end);
    int const y = end == std::string::npos ? -1 : get_integer_token(line2, end + 1, ']', &end);
    // Only single-row regions count as progress.
    if (width >= 0 && height == 1 && x >= 0 && y >= 0 && end == line2.rfind(']')) {
      m_meter.cache_message(width);
    } else {
      // Another convert version's event: counted, never fatal.
      ++m_nother_messages;
    }
    return true;
  }
  ++m_nother_messages;
  return true;
}

// A zero-length read is taken as the end of stderr, which also releases a final unterminated line.
// parse enables cache-event parsing, and the return value is false once parse_disk_cache_pair
// signals the end.
bool MagickResource::handle_stderr(bool parse) const {
  char buf[1024];
  std::size_t const n = m_convert_process->read(ChildProcess::STDERR, buf, sizeof buf);
  m_stderr_text.append(buf, n);
  bool const at_end = n == 0;
  bool keep_going = true;
  std::size_t start = 0;
  while (keep_going) {
    std::size_t const newline = m_stderr_text.find('\n', start);
    // A partial line waits for more data unless the stream has ended.
    if (newline == std::string::npos && !(at_end && start < m_stderr_text.size())) break;
    std::size_t const stop = newline == std::string::npos ? m_stderr_text.size() : newline;
    std::string line = m_stderr_text.substr(start, stop - start);
    // With no newline, start reaches the end of the text, and the next pass breaks.
    start = stop + (newline == std::string::npos ? 0 : 1);
    // Drops the CR of a CRLF line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();

    if (line.compare(0, 2, "  ") == 0) {
      // Second line of a cache event.
      if (parse) keep_going = parse_disk_cache_pair(m_pending_line1, line);
      m_pending_line1.clear();
    } else if (line.compare(0, m_program_name.size() + 1, m_program_name + ":") == 0) {
      if (line.find("@ warning/") != std::string::npos) {
        vw::vw_out(vw::DebugMessage, "console") << "MagickResource: convert warning: " << line << std::endl;
      } else {
        throw Exception(convert_message(line));
      }
    } else if (line.find(" cache.c/") != std::string::npos) {
      m_pending_line1 = line;  // first line of a cache event
    } else if (!line.empty()) {
      ++m_nother_messages;
      // Kept for the error message; a chatty convert cannot fill memory.
      if (m_convert_errors.size() < max_error_text) m_convert_errors += line + "\n";
    }
  }
  // Consumed lines are dropped; a partial line stays for the next call.
  m_stderr_text.erase(0, start);
  // More than 65536 bytes without a newline are saved as error text (up to the cap) and discarded.
  if (m_stderr_text.size() > 4 * max_error_text) {
    // No line end in sight: keep the start of it as error text.
    if (m_convert_errors.size() < max_error_text)
      m_convert_errors += m_stderr_text.substr(0, max_error_text) + "\n";
    m_stderr_text.clear();
  }
  return keep_going;
}

// Collected stderr text beats the fallback. Both paths throw, so callers never continue past it.
void MagickResource::fail_with_convert_errors(std::string const& fallback) const {
  if (!m_convert_errors.empty()) throw Exception("Error running ImageMagick convert.\n\n" + m_convert_errors);
  throw Exception(fallback);
}

// The meter must not have counted any cache messages yet. A wait times out every 250 ms, so an
// abort request is noticed. The loop returns when pixel data appears on stdout or when the destroy
// count ends preprocessing. ENDED never falls through, because fail_with_convert_errors always
// throws.
void MagickResource::read_disk_cache_messages(MagickProgress const& progress) const {
  VELMORA_ASSERT(m_meter.calc_progress() == 0.0f && "m_meter.calc_progress() == 0");
  m_meter.set_callback(progress.report_progress);
  m_ndestroy_messages = 0;
  for (;;) {
    switch (m_convert_process->wait(abort_poll_ms)) {
      case ChildProcess::TIMED_OUT:
        progress.abort_if_requested();
        break;
      case ChildProcess::ENDED:
        fail_with_convert_errors("MagickResource: got EOF during preprocessing");
      case ChildProcess::READY_STDOUT:
        vw::vw_out(vw::DebugMessage, "console") << "got stdout during preprocessing" << std::endl;
        return;
      case ChildProcess::READY_STDERR:
        if (!handle_stderr(true)) return;
        break;
    }
  }
}

// Reads stdout one byte at a time while draining stderr without parsing. One space or newline ends
// a token and is consumed. There is no abort check in this loop.
std::string MagickResource::read_token() const {
  std::string token;
  for (;;) {
    switch (m_convert_process->wait(-1)) {
      case ChildProcess::TIMED_OUT:
        break;
      case ChildProcess::ENDED:
        fail_with_convert_errors("Got EOF while reading convert header.");
      case ChildProcess::READY_STDERR:
        handle_stderr(false);
        break;
      case ChildProcess::READY_STDOUT: {
        char c = 0;
        // On empty stdout, stderr is drained to its end before throwing, so convert's message is
        // preferred.
        if (m_convert_process->read(ChildProcess::STDOUT, &c, 1) == 0) {
          vw::vw_out(vw::DebugMessage, "console") << "No output from convert process" << std::endl;
          // Let convert's own complaint, if any, arrive first.
          while (!m_convert_process->ended(ChildProcess::STDERR)) handle_stderr(false);
          fail_with_convert_errors("No output from convert.");
        }
        if (c == ' ' || c == '\n') return token;
        token += c;
        // A header token is short; anything else is not a PPM header.
        if (token.size() > 32) return token;
        break;
      }
    }
  }
}

// Allowed once per object, since the process must not exist yet. Order: start convert, follow
// cache events for progress, report 1.0, then read the four PPM header tokens. Afterwards stdout
// stands at the first pixel byte.
void MagickResource::preprocess(MagickProgress const& progress) const {
  VELMORA_ASSERT(!m_convert_process && "!m_convert_process");
  vw::vw_out(vw::DebugMessage, "console") << "MagickResource::preprocess" << std::endl;
  start_convert_process();
  read_disk_cache_messages(progress);
  progress.report_progress(1.0);

  vw::vw_out(vw::DebugMessage, "console") << "reading PPM header" << std::endl;
  std::string const magic_no = read_token();
  std::string const width = read_token();
  std::string const height = read_token();
  std::string const maxval = read_token();
  vw::vw_out(vw::DebugMessage, "console") << string_printf("magic_no=(%s) width=(%s) height=(%s) maxval=(%s)", magic_no.c_str(),
                                 width.c_str(), height.c_str(), maxval.c_str())
                << std::endl;
  if (magic_no != "P6") throw Exception("Convert yielded output that is not a PPM file.");
  // Maxval 65535 means 16 bits per channel.
  if (maxval == "65535")
    throw Exception("File has 16 bits per channel.  Convert your PSB/PSD to 8 bits per channel and retry.");
  if (maxval != "255")
    throw Exception("File has channels with maxval=" + maxval +
                    ".  Convert your PSB/PSD to 8 bits per channel and retry.");
  // The whole string must parse; otherwise -1, which fails the size comparison.
  auto to_int = [](std::string const& s) {
    int v = -1;
    if (std::from_chars(s.data(), s.data() + s.size(), v).ptr != s.data() + s.size()) v = -1;
    return v;
  };
  int const convert_width = to_int(width), convert_height = to_int(height);
  if (convert_width != cols() || convert_height != rows())
    throw Exception(string_printf(
        "Convert says image size is %dx%d, but PSB/PSD file says image size is %dx%d.",
        convert_width, convert_height, cols(), rows()));
}

// The lambdas hold cb by reference and are used only within this call.
void MagickResource::preprocess(vw::ProgressCallback& cb) const {
  MagickProgress progress;
  progress.report_progress = [&cb](double p) { cb.report_progress(p); };
  progress.abort_if_requested = [&cb] { cb.abort_if_requested(); };
  preprocess(progress);
}

// The pipe cannot seek, so requests must be consecutive full-width bands starting at m_y_current.
// A 1000-column, 64-row band needs 192000 interleaved RGB bytes.
void MagickResource::read(vw::ImageBuffer const& dest, vw::BBox2i const& bbox) const {
  // The stream only goes forward, in full-width bands: the caller asks so.
  VELMORA_ASSERT(bbox.min().y() == m_y_current && "bbox.min().y() == m_y_current");
  VELMORA_ASSERT(bbox.min().x() == 0 && bbox.max().x() == cols() && "full-width band");
  VELMORA_ASSERT(bbox.max().y() <= rows() && "bbox.max().y() <= rows()");
  check_box(bbox, "Reading");
  if (dest.cols() != bbox.width() || dest.rows() != bbox.height())
    throw Exception(string_printf("Reading %s: buffer of %dx%d for a band of %dx%d", m_source_filename.c_str(),
                                  dest.cols(), dest.rows(), bbox.width(), bbox.height()));
  std::vector<vw::uint8> band(static_cast<std::size_t>(cols()) * 3 * bbox.height());
  read_rows(band.data(), bbox.min().y(), bbox.height());
  vw::ImageBuffer const src(band.data(), vw::ImageFormat(cols(), bbox.height(), 1, vw::VW_PIXEL_RGB,
                                                         vw::VW_CHANNEL_UINT8));
  // The copy of dest has its planes set to 1 before conversion.
  vw::ImageBuffer plane = dest;
  plane.format.planes = 1;
  vw::convert(plane, src, false);
}

// Partial reads accumulate until all count * cols * 3 bytes arrive. m_y_current advances only
// after the full band, and the next read asserts against it.
void MagickResource::read_rows(vw::uint8* buffer, vw::int32 y, vw::int32 count) const {
  VELMORA_ASSERT(m_convert_process && "m_convert_process");
  VELMORA_ASSERT(y == m_y_current && "bbox.min().y() == m_y_current");
  VELMORA_ASSERT(count >= 0 && y + count <= rows() && "bbox.max().y() <= rows()");
  std::size_t const need = static_cast<std::size_t>(cols()) * 3 * static_cast<std::size_t>(count);
  std::size_t got = 0;
  while (got < need) {
    switch (m_convert_process->wait(-1)) {
      case ChildProcess::TIMED_OUT:
        break;
      case ChildProcess::ENDED:
        fail_with_convert_errors("Convert read hit unexpected EOF.");
      case ChildProcess::READY_STDERR:
        ++m_nstderr_messages_during_read;
        handle_stderr(false);
        break;
      case ChildProcess::READY_STDOUT:
        got += m_convert_process->read(ChildProcess::STDOUT, reinterpret_cast<char*>(buffer) + got,
                                       need - got);
        break;
    }
  }
  m_y_current = y + count;
}

// Estimates 4 bytes per pixel for twice the canvas plus all layer pixels. 20000x20000 without
// layers gives 3.2e9 bytes and is returned, while 10000x10000 gives 8e8, not above one GiB, so 0.
std::int64_t MagickResource::get_disk_space_required_bytes() const {
  std::int64_t const nbytes =
      4 * (2 * static_cast<std::int64_t>(cols()) * rows() + m_npixels_in_layers);
  vw::vw_out(vw::DebugMessage, "console") << "MagickResource::get_disk_space_required_bytes: nbytes="
                << static_cast<double>(nbytes) / 1048576.0 << "MB" << std::endl;
  return nbytes > one_gib ? nbytes : 0;
}

// MAGICK_TMPDIR is used whenever set, even if empty, and is also echoed to stdout. TMPDIR is used
// only when non-empty.
std::string MagickResource::file_system_containing_disk_cache() {
  // Where ImageMagick puts its disk cache on Linux: MAGICK_TMPDIR, else
  // TMPDIR, else /tmp.
  if (char const* value = std::getenv("MAGICK_TMPDIR")) {
    vw::vw_out(vw::DebugMessage, "console") << "MAGICK_TMPDIR=(" << value << ")" << std::endl;
    std::cout << "MAGICK_TMPDIR=" << value << std::endl;
    return value;
  }
  if (char const* value = std::getenv("TMPDIR"); value != nullptr && *value != '\0') return value;
  return "/tmp";
}

}  // namespace velmora
