/*
 * Holds the pieces both command lines share: it tells options from values, prints the stitcher's
 * and the uploader's usage texts to standard error, and gets the upload password from the
 * environment or from one line of input. Each usage text is a null-terminated array of lines that
 * write_lines joins under a "Usage:" header and writes in one call. password_argument reads the
 * line with an EchoOff in scope when the input is the terminal, so the typed password is not shown
 * and echo is restored on every way out.
 */
#include "uploader/CommandLine.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/ProductName.h"
#include "common/StringUtils.h"

// Casting to unsigned char keeps isalpha defined for bytes above 127. Traced: "-" is too short and
// "-5" has a digit second, so both are values, while "--" counts as an option because its second
// character is '-'.
bool is_option(std::string const& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  return arg[1] == '-' || std::isalpha(static_cast<unsigned char>(arg[1]));
}

namespace {

// The first word is lowered and followed by the tail of the second line, then every entry of lines
// up to the null pointer, which each array must end with. One fputs and an fflush put the whole
// text out at once.
void write_lines(std::string const& first_word, const char* second_line_tail,
                 const char* const* lines) {
  std::string text = "Usage:\n" + string_to_lower(first_word) + second_line_tail;
  for (const char* const* line = lines; *line; ++line) text += *line;
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The stitcher's lines after its second. The defaults quoted (50 tiles per
// post, 3 connections, 900 seconds) are the upload engine's.
const char* const k_stitch_lines[] = {
    "\n",
    "Options:\n",
    "--images imagefilename1 imagefilename2 ... imagefilenameN\n",
    "--image-list filename      read list of images from file filename\n",
    "--nrows N                  set # of rows for panorama (see --rowfirst below)\n",
    "--save-as filename.velmora Pre-select savename for panorama\n",
    "--stitch                   start stitching after loading images (requires --images, --nrows)\n",
    "--title 'panorama title'   Title for panorama upload\n",
    "--description 'panorama description'   Description for panorama upload\n",
    "--username username        Username for panorama upload\n",
    "--password password        Password for panorama upload\n",
    "--tags tag1 ... tagN       Add tags for panorama upload\n",
    "--upload-private           If uploading, upload as private\n",
    "--max-tiles-per-post N     Sets batch size for uploads to N tiles; default=50\n",
    "--nconnections N           Sets number of parallel HTTP connections; default=3\n",
    "--timeout T                Sets HTTP timeout to T sec; default=900\n",
    "--draft-composite          Combine images in draft mode\n",
    "--half-size                Build panorama at 50% scale\n",
    "--no-vignette-correction   Turn off vignette correction (default=on)\n",
    "--force-vignette-correction  Do vignette correction without asking questions\n",
    "--vignette-curve C1 C2     Set vignette attenuation coeffs, instead of inferring\n",
    "--large-blend-region       Use larger blending region\n",
    "--mercator-projection      Mercator projection instead of spherical\n",
    "--use-vw-feature-matcher   Use vision workbench feature matcher\n",
    "--robust-matching          Use 'robust' matching algorithm (experimental)\n",
    "--constrain-pan-tilt       Constrain pan/tilt to prevent vertical banding (experimental)\n",
    "--cache-matches            Cache image-to-image matches on disk between runs of the stitcher\n",
    "--max-num-threads N        set maximum number of CPUs to use (default=all)\n",
    "--test-ram-avail           Test how much RAM is available, then quit\n",
    "--stitch-quit              Start stitching as with --stitch, then quit if successful.\n",
    "--stitch-upload            Start stitching as for --stitch, and upload when able.  Requires --title, --username, --password\n",
    "--stitch-upload-quit       Automatically stitch and upload as with --stitch-upload, then quit after upload finished\n",
    "--upload                   Upload velmora panorama (panorama must already be stitched and named on commandline)\n",
    "--upload-quit              Upload velmora panorama, then quit (panorama must already be stitched and named on commandline)\n",
    "--batch-mode               Don't display dialog boxes\n",
    "Flags which affect ordering of pictures in stitch:\n",
    "Select one of --rowfirst or --colfirst:\n",
    "  --colfirst   images complete columns first (default)\n",
    "  --rowfirst   images complete rows first (use --ncols instead of --nrows, see below)\n",
    "Select one of --downward or --upward:\n",
    "  --downward   image capture moves from top to bottom (default)\n",
    "  --upward     image capture moves from bottom to top\n",
    "Select one of --rightward or --leftward\n",
    "  --rightward  image capture moves from left to right (default)\n",
    "  --leftward   image capture moves from right to left\n",
    "\n",
    "There are 8 possible combinations (order of the flags does not matter):\n",
    "\n",
    "--colfirst --downward --rightward       --rowfirst --downward --rightward\n",
    "           1 4 7                                   1 2 3\n",
    "           2 5 8                                   4 5 6\n",
    "           3 6 9                                   7 8 9\n",
    "\n",
    "--colfirst --downward --leftward       --rowfirst --downward --leftward\n",
    "           7 4 1                                   3 2 1\n",
    "           8 5 2                                   6 5 4\n",
    "           9 6 3                                   9 8 7\n",
    "\n",
    "--colfirst --upward --rightward       --rowfirst --upward --rightward\n",
    "           3 6 9                                   7 8 9\n",
    "           2 5 8                                   4 5 6\n",
    "           1 4 7                                   1 2 3\n",
    "\n",
    "--colfirst --upward --leftward       --rowfirst --upward --leftward\n",
    "           9 6 3                                   9 8 7\n",
    "           8 5 2                                   6 5 4\n",
    "           7 4 1                                   3 2 1\n",
    "\n",
    "--ncols N   Set # of cols.  Used instead of --nrows when using --rowfirst\n",
    nullptr,
};

// Ends with a null pointer like the stitcher's list, since write_lines stops only there.
const char* const k_upload_lines[] = {
    "\n",
    "Options:\n",
    "--filename imagefilename\n",
    "--title \"panorama title\"\n",
    "--description \"panorama description\"\n",
    "--tags tag1 tag2 ... tagN\n",
    "--username username\n",
    "--password password\n",
    "--upload-private           Upload as private\n",
    "--max-tiles-per-post N     Sets batch size for uploads to N tiles; default=50\n",
    "--nconnections N           Sets number of parallel HTTP connections; default=3\n",
    "--timeout T                Sets HTTP timeout to T sec; default=900\n",
    "--batch-mode               Don't display non-critical dialog boxes, and quit after upload\n",
    nullptr,
};

}  // namespace

void stitch_usage() {
  write_lines(ProductName::sname(), " [options] [pananoramaname.velmora]\n", k_stitch_lines);
}

// Same layout as stitch_usage, led by the uploader's default name in lower case.
void upload_usage() {
  write_lines(ProductName::default_uname, " [options]\n", k_upload_lines);
}

// A missing variable gives nullopt, but a variable set to "" gives an empty password, so callers
// can tell the two apart. The text is copied into a std::string before returning.
std::optional<std::string> password_from_environment() {
  const char* value = std::getenv(kPasswordVariable);
  if (!value) return std::nullopt;
  return std::string(value);
}

namespace {

// Turns the terminal's echo off for its life, when standard input is one.
class EchoOff {
 public:
  // m_on is true only when standard input is a terminal whose settings could be read, and
  // otherwise the constructor and destructor do nothing. m_saved is declared before m_on, so its
  // zeroing happens before tcgetattr fills it. The other order would wipe the saved settings.
  EchoOff() : m_on(::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &m_saved) == 0) {
    if (!m_on) return;
    termios quiet = m_saved;
    // Only the ECHO bit is cleared, so line input stays on and getline still gets the whole line
    // when Enter is pressed. The prompt goes to standard error and keeps standard output free.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::fputs("Password: ", stderr);
  }
  // Puts back exactly the settings read at construction, then writes the newline that the unechoed
  // Enter did not show.
  ~EchoOff() {
    if (!m_on) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    std::fputs("\n", stderr);
  }
  // A copy would restore the terminal a second time from its own saved settings, so copying is not
  // allowed.
  EchoOff(EchoOff const&) = delete;
  EchoOff& operator=(EchoOff const&) = delete;

 private:
  termios m_saved{};
  bool m_on;
};

}  // namespace

// Any value other than "-" is returned unchanged after the warning, even an empty one.
std::optional<std::string> password_argument(std::string const& value, std::istream& in) {
  if (value != "-") {
    std::fprintf(stderr,
                 "Warning: a password on the command line can be seen by other users of this "
                 "computer; set %s or give \"--password -\" and type it on standard input instead\n",
                 kPasswordVariable);
    return value;
  }
  std::string line;
  {
    // The optional is scoped to this block, so echo comes back before the return below, and also
    // on the nullopt path when no line can be read. Only std::cin gets the prompt and quiet echo,
    // while other streams such as a file are read plainly.
    std::optional<EchoOff> quiet;
    if (&in == &std::cin) quiet.emplace();
    if (!std::getline(in, line)) return std::nullopt;
  }
  // Drops a carriage return left by CRLF input: "secret\r" becomes "secret". An empty line gives
  // an empty password, not nullopt.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
