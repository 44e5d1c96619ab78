// Product identity: which product and which build is running, the texts built
// from them (version, product lines, HTTP user agent, platform) and the
// statistics lines about the machine and the process.
//
// One program serves two products, the stitcher (short name "Stitch") and the
// uploader ("Upload"). The version numbers are process-wide so that start-up
// can replace them ("--set-version") before any text is built; every text
// formats them at the time of the call.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace ProductName {

enum Product { stitcher = 0, uploader = 1 };

// The stitcher's default short name and the uploader's (fixed) short name.
extern const char* const default_sname;
extern const char* const default_uname;

// "%d.%d.%04d" of the version numbers: "1.3.0026".
std::string version();
// The stitcher's short name: what the installed reader returns (the settings
// value "stitcherSname"), or default_sname while none is installed.
std::string sname();
// Installs the reader behind sname() (an empty function removes it), so the
// settings can supply the name without changing any caller of sname().
void set_sname_reader(std::function<std::string()> reader);
// "Velmora " + ("Upload" for the uploader, else "Stitch") + " version " +
// version() + " (" + platform() + ")".
std::string vpvname_for_notes(Product product);
// "Velmora Upload version " + version().
std::string vuvname();
// "Velmora Upload " + version(): the uploader window's title.
std::string vuvname_short();
// "Version <v>", "Built <date>", "(source <revision>)", each followed by
// "<br>\n" when html, else "\n".
std::string version_with_build_info(bool html);

}  // namespace ProductName

// The version, replaceable once by start-up before any text is built.
extern int version_major;
extern int version_minor;
extern int version_build;
extern std::string version_build_date;
extern std::string version_git;

// Set by start-up when the running product is the uploader.
extern bool is_uploader;

// The HTTP user agent of every client: uploader_user_agent() when is_uploader
// is set, otherwise stitcher_user_agent().
std::string user_agent();
// "VelmoraUploader/" + version().
std::string uploader_user_agent();
// "VelmoraStitcher/" + version().
std::string stitcher_user_agent();
// The platform name written into project files and product lines: "Linux".
std::string platform();

// "<memory> MB RAM, <n> CPUs" (memory with "%g"), with " but using at most
// <global::max_num_threads>" when that is set and differs from the processors.
std::string computer_stats();
std::string computer_stats(std::uint64_t total_kilobytes, int processors);

// Writes "[Time YYYYMMDD-HHMMSS, RAM usage <r> MB, peak <p> MB(, <label>)]" at
// level 0; label may be null. The peak is the highest resident size seen by
// any call, kept as an atomic maximum, so concurrent calls never lose it.
void log_stats(const char* label);

namespace internal {
// The statistics line for the given local time and resident/peak sizes in KiB.
std::string stats_line(const std::tm& local, int resident_kilobytes, int peak_kilobytes,
                       const char* label);
// Raises the stored peak to resident_kilobytes if higher; returns the peak.
int update_peak_kilobytes(int resident_kilobytes);
}  // namespace internal
