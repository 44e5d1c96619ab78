// Diagnostic commands of the command lines: picture read speed, profiling
// loops for an outside profiler, the memory test and the log stress test,
// plus a few self-test routines that no option starts.
//
// The read tests decode one test picture, shipped as a JPEG and a TIFF file in
// the resources folder ("diagnostics/test.jpg", "diagnostics/test.tif"), and
// time each read with a named stopwatch of the global set. Whatever they
// write goes into the scratch folder. All run on the main thread before any
// window exists, except the log stress test's threads.
#pragma once

#include <QThread>

#include <string>

class QApplication;

// The test picture's files.
std::string diagnostics_jpeg_path();
std::string diagnostics_tiff_path();

// The three read tests (throw when the picture cannot be read).
void test_vw_read_image_jpeg();
void test_vw_read_image_tiff();
// Decodes the JPEG test picture with libjpeg itself under "libjpeg read rgb8",
// then writes it, untimed, as "foo2.tif" in the scratch folder.
void test_read_jpeg();
// "--test-image-read-speed": the three read tests, then the stopwatch report
// on standard error. Returns the exit status: 0, or 1 (with the reason on
// standard error) when a test picture is missing or cannot be decoded.
int test_image_read_speed();

// Writes "Press return to start profiling..." and waits for a character on
// standard input.
void profile_start();
// "--profile-vw-read-image-jpeg-rgb8" / "-rgba8": one warm-up read, the pause,
// then 50 timed reads of the JPEG test picture; they print nothing. Return
// the exit status (1 when the picture cannot be read).
int profile_vw_read_image_jpeg_rgb8();
int profile_vw_read_image_jpeg_rgba8();

// "--test-ram-avail": allocates blocks of 1000000 bytes (at most 100000)
// until one fails, frees them and reports how many it got, on standard
// error, in the log and in a box (in batch mode only its batch-dialog
// record). Untouched pages are overcommitted on Linux, so the count says
// more about the address-space limit than about the memory installed; the
// pages are deliberately not touched, which would invite the out-of-memory
// killer. Returns the exit status, 0.
int test_ram_avail();

// "--excessive-log": the log goes to "vw_log" in the working folder (emptied
// first), "Starting..." is logged, two LogThreads and the main thread then log
// for ever. Never returns.
[[noreturn]] void excessive_log();

// Logs resource statistics lines for ever.
class LogThread : public QThread {
protected:
  void run() override;
};

// Self-tests without callers, kept for debugging sessions.
// argv[1]: written to standard error, with whether it can be opened.
void test_utf8(char** argv);
// The application's first argument and argv[1] through QString and back.
void test_qstring(QApplication& app, char** argv);
// The shooting order of a few file names that need every rule of the
// comparator, on standard error.
void test_image_compare();
// Reads "foo.foo" and "corrupt.jpg" below `folder`, reporting the exceptions.
void test_exceptions(const std::string& folder);
// A 10001 x 10001 black picture with red lines every 1000 pixels, written as
// "calibrate.png" in the working folder.
void output_calibration_image();
// Opens the pictures "image<N>.tif" (N from 0) below `folder` as disk-backed
// RGBA views and writes them back as "image<N>B.tif" in the scratch folder.
void disk_image_view_bug(const std::string& folder);
// Opens "image1.tif" below `folder` as a disk-backed view and writes a copy
// as "image1.png" in the scratch folder.
void disk_image_view_bug_2(const std::string& folder);
