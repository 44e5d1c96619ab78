// velmora-upload: uploads one image (any readable format, Photoshop RAW named
// like pano_4000x2000.raw, PSD or PSB) or the tile pyramid of a stitched
// project (a ".velmora" file whose stitch has finished) to a panorama service
// host through the upload job thread, without windows. Runs in batch mode:
// nothing is asked; what a window would ask becomes the error.
//
//   velmora-upload --host HOST --user NAME [options] IMAGE|PROJECT.velmora
//
// The password is read from the environment variable VELMORA_UPLOAD_PASSWORD,
// or from the first line of standard input, never from the command line
// (where every user of the machine could read it).
#include <QCoreApplication>
#include <QObject>

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <vw/Core/Log.h>

#include "common/Global.h"
#include "libupload/Log.h"
#include "uploader/LibuploadThread.h"
#include "velmora-common/Panorama.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

void usage() {
  std::cerr
      << "usage: velmora-upload --host HOST --user NAME [options] IMAGE|PROJECT.velmora\n"
         "  --name TEXT                title (default \"New Velmora\")\n"
         "  --description TEXT         description\n"
         "  --tags TEXT                tags\n"
         "  --private                  make the panorama private\n"
         "  --connections N            parallel connections (3)\n"
         "  --tiles-per-post N         tiles per batch (50)\n"
         "  --timeout SECONDS          transfer timeout (900)\n"
         "  --band-tiles N             band width in tiles, 1 to 1048576 (2048; images only)\n"
         "  --proxy HOST:PORT          HTTP proxy\n"
         "  --resume-upload ID X Y     resume panorama ID at pixel column X, row Y (images only);\n"
         "                             X is the left column of a band: 0 or a multiple of the\n"
         "                             band width in pixels (256 x the band tiles), as the log's\n"
         "                             \"band_x=X y=Y\" lines show it\n"
         "  --verbose                  upload log at level 20\n"
         "The password comes from VELMORA_UPLOAD_PASSWORD or the first line of standard input.\n"
         "The viewing address is the last line of standard output; progress and messages go to\n"
         "standard error.\n";
}

bool to_int(char const* text, int& value) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 1000000000) return false;
  value = static_cast<int>(v);
  return true;
}

bool is_project_file(std::string const& path) {
  static std::string const suffix = ".velmora";
  return path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Why the project's stitch did not finish, or nothing when it did. A
// finished stitch records the blended area, whose pyramid "r.info" describes
// at 2^k times its size, and its pass-2 notes end the timing with "Total
// time"; a stitch stopped early (or whose last save failed) leaves no such
// notes, and one replaced by a later stitch leaves a pyramid of another area.
std::string unfinished_stitch(VelmoraStitcher const& stitcher) {
  const std::string notes = stitcher.get_notes();
  if (notes.find("Total time ") == std::string::npos ||
      notes.find("Final image refinement in progress.") != std::string::npos)
    return notes.empty() ? "the project has no stitcher notes" : "its notes do not say it finished";
  const vw::BBox2i area = stitcher.m_composite_bbox_proj;
  if (area.empty()) return "the project records no blended area";
  const vw::BBox2i tiles = stitcher.m_quadtree_info.m_bounding_box;
  for (int k = 0; k <= 16; ++k)
    if (tiles.min() == area.min() * (1 << k) && tiles.max() == area.max() * (1 << k)) return "";
  return "its tiles do not belong to the stitch the project records";
}

// What is wrong with a tile file, or nothing.
std::string damaged_tile(QuadTreeInfo const& pyramid, int x, int y, int level) {
  const std::string filename = pyramid.compute_tile_filename(x, y, level);
  std::ifstream in(filename, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return "cannot read the tile " + filename;
  try {
    check_tile_bytes(filename, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
                     pyramid.m_suffix, pyramid.m_tile_size);
  } catch (std::exception const& e) {
    return e.what();
  }
  return "";
}

// Messages meant for a window, as plain text for the terminal.
std::string plain_text(std::string text) {
  for (std::size_t at; (at = text.find("<br>")) != std::string::npos;) text.replace(at, 4, "\n");
  return text;
}

// The terminal's sentence for how an upload ended early.
std::string failure_text(std::string const& text, std::string const& user, std::string const& host) {
  if (text == "exception")
    return "the upload stopped on an unexpected internal error (its details are in the messages above)";
  // The library's login text speaks of the window's user name field.
  if (text.rfind("Error logging in to server as ", 0) == 0)
    return "could not log in to " + host + " as " + user +
           ": check the internet connection, the host (--host) and the user name (--user)";
  return plain_text(text);
}

// Opens a stitched project and fills the upload record from it, as the
// stitcher window does; the project must hold its whole tile pyramid.
// Returns the stitcher, or null after printing why it cannot be uploaded.
std::shared_ptr<VelmoraStitcher> open_stitched_project(std::string const& path, Panorama& panorama) {
  auto stitcher = std::make_shared<VelmoraStitcher>();
  try {
    stitcher->open_project_file(path);
  } catch (std::exception const& e) {
    std::cerr << "velmora-upload: " << e.what() << "\n";
    return nullptr;
  }
  QuadTreeInfo const& pyramid = stitcher->m_quadtree_info;
  if (!stitcher->m_tile_status_set || pyramid.m_nlevels < 1) {
    std::cerr << "velmora-upload: " << path << " has no finished stitch to upload (no tile pyramid in "
              << stitcher->blended_quadtree_directory() << ")\n";
    return nullptr;
  }
  std::vector<std::string> missing;
  if (!pyramid.all_tiles_exist(missing)) {
    // Counted first: the count logs, into the same standard error.
    const int total = pyramid.count_tiles();
    std::cerr << "velmora-upload: the stitch of " << path << " is not complete: " << missing.size()
              << " of its " << total << " tiles are missing, the first being " << missing.front() << "\n";
    return nullptr;
  }
  if (std::string const why = unfinished_stitch(*stitcher); !why.empty()) {
    std::cerr << "velmora-upload: the stitch of " << path << " did not finish (" << why
              << "): stitch it again before uploading it\n";
    return nullptr;
  }
  // Every tile is checked before the panorama exists on the service, so a
  // damaged pyramid leaves nothing behind there.
  for (int level = 0; level < pyramid.m_nlevels; ++level) {
    const vw::Vector2i valid = pyramid.valid_tiles_at_level(level);
    for (int y = 0; y < valid.y(); ++y)
      for (int x = 0; x < valid.x(); ++x)
        if (std::string const why = damaged_tile(pyramid, x, y, level); !why.empty()) {
          std::cerr << "velmora-upload: " << why << "\n";
          return nullptr;
        }
  }
  panorama.set_from_stitcher(*stitcher);
  return stitcher;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Standard output carries the result alone; the log goes to standard error.
  vw::set_output_stream(std::cerr);
  global::batch_mode = true;
  curl_global_init(CURL_GLOBAL_ALL);

  auto panorama = std::make_shared<Panorama>();
  std::string host, user, image;
  bool verbose = false;
  auto thread = std::make_unique<LibuploadThread>();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto need = [&](int n) {
      if (i + n >= argc) {
        std::cerr << "velmora-upload: " << arg << " needs " << n << " value(s)\n";
        std::exit(2);
      }
    };
    auto need_int = [&](int& field) {
      need(1);
      if (!to_int(argv[++i], field)) {
        std::cerr << "velmora-upload: " << arg << ": not a number: " << argv[i] << "\n";
        std::exit(2);
      }
    };
    if (arg == "--host") { need(1); host = argv[++i]; }
    else if (arg == "--user") { need(1); user = argv[++i]; }
    else if (arg == "--name") { need(1); panorama->m_name = argv[++i]; }
    else if (arg == "--description") { need(1); panorama->m_description = argv[++i]; }
    else if (arg == "--tags") { need(1); panorama->m_tags = argv[++i]; }
    else if (arg == "--private") panorama->m_is_private = true;
    else if (arg == "--connections") need_int(thread->m_nconnections);
    else if (arg == "--tiles-per-post") need_int(thread->m_max_tiles_per_post);
    else if (arg == "--timeout") need_int(thread->m_timeout);
    else if (arg == "--band-tiles") {
      need_int(thread->m_upload_band_size_tiles);
      if (thread->m_upload_band_size_tiles < 1 ||
          thread->m_upload_band_size_tiles > LibuploadThread::kMaxBandSizeTiles) {
        std::cerr << "velmora-upload: --band-tiles must be from 1 to " << LibuploadThread::kMaxBandSizeTiles
                  << "\n";
        return 2;
      }
    }
    else if (arg == "--proxy") {
      need(1);
      const std::string proxy = argv[++i];
      const auto colon = proxy.rfind(':');
      thread->m_proxy_server = proxy.substr(0, colon);
      if (colon != std::string::npos && !to_int(proxy.c_str() + colon + 1, thread->m_proxy_port)) {
        std::cerr << "velmora-upload: --proxy: bad port in " << proxy << "\n";
        return 2;
      }
    } else if (arg == "--resume-upload") {
      int id = 0, x = 0, y = 0;
      need(3);
      if (!to_int(argv[i + 1], id) || !to_int(argv[i + 2], x) || !to_int(argv[i + 3], y)) {
        std::cerr << "velmora-upload: --resume-upload needs three numbers: ID X Y\n";
        return 2;
      }
      i += 3;
      thread->set_resume(id, x, y);
    } else if (arg == "--verbose") verbose = true;
    else if (arg == "--help" || arg == "-h") { usage(); return 0; }
    else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "velmora-upload: unknown option " << arg << "\n";
      usage();
      return 2;
    } else if (image.empty()) image = arg;
    else {
      std::cerr << "velmora-upload: only one image can be uploaded at a time\n";
      return 2;
    }
  }
  if (host.empty() || user.empty() || image.empty() || thread->m_nconnections < 1 ||
      thread->m_max_tiles_per_post < 1 || thread->m_upload_band_size_tiles < 1) {
    usage();
    return 2;
  }
  std::shared_ptr<VelmoraStitcher> stitcher;
  if (is_project_file(image)) {
    if (thread->m_resume) {
      std::cerr << "velmora-upload: --resume-upload applies to single images only\n";
      return 2;
    }
    stitcher = open_stitched_project(image, *panorama);
    if (!stitcher) return 1;
    // Every tile of a finished stitch is there: the schedule hands them out
    // at once.
    thread->m_tile_status_set = stitcher->m_tile_status_set;
  }

  std::string password;
  if (char const* env = std::getenv("VELMORA_UPLOAD_PASSWORD")) password = env;
  else std::getline(std::cin, password);

  velmora::set_vlog_level(verbose ? 20 : 0);
  velmora::set_vlog_output_stream(std::cerr);

  int status = 1;
  QObject::connect(thread.get(), &LibuploadThread::thread_send_message, &app,
                   [](QString const& text) { std::cerr << text.toStdString() << "\n"; });
  QObject::connect(thread.get(), &QWorkerThread::progress, &app,
                   [](int value) { std::cerr << "progress " << value << "%\n"; });
  QObject::connect(thread.get(), &QWorkerThread::finished, &app, [&] {
    const std::string url = thread->get_viewing_url();
    if (url.empty())
      std::cout << "The panorama is finished on " << host << " (id " << thread->get_finished_velmora_id()
                << "), but its viewing address could not be fetched." << std::endl;
    else
      std::cout << url << std::endl;
    status = 0;
  });
  QObject::connect(thread.get(), &QWorkerThread::aborted, &app, [&](QString const& text) {
    if (text.isEmpty())
      std::cerr << "velmora-upload: the upload was cancelled\n";
    else
      std::cerr << "velmora-upload: " << failure_text(text.toStdString(), user, host) << "\n";
    status = 1;
  });
  // The thread's end stops the event loop, after every queued signal of it.
  QObject::connect(thread.get(), &QThread::finished, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);

  thread->start(panorama, stitcher, user, password, host, stitcher ? std::string() : image);
  // Not started: start has already reported why.
  if (thread->isRunning() || thread->isFinished()) app.exec();
  thread->wait();
  thread.reset();
  curl_global_cleanup();
  return status;
}
