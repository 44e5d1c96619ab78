// Single-image upload of a large JPEG (20000 x 10000 by default) to the
// stand-in service on loopback, through the upload job thread's intake, the
// pyramid, the JPEG encoder and the parallel client. Prints megapixels per
// second and peak memory.
//   bench_upload_jpeg [WIDTH HEIGHT]   (VELMORA_SOURCE_DIR: the source tree)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <vw/Core/ProgressCallback.h>
#include <vw/FileIO/DiskImageResource.h>

#include "PeakMemory.h"
#include "uploader/LibuploadThread.h"
#include "velmora-common/Panorama.h"

namespace fs = std::filesystem;

namespace {

// Written in bands so that making the test image does not set the peak.
void make_jpeg(std::string const& path, int w, int h) {
  vw::ImageFormat format(w, h, 1, vw::VW_PIXEL_RGB, vw::VW_CHANNEL_UINT8);
  auto out = vw::DiskImageResource::create(path, format);
  const int band = 64;
  std::vector<unsigned char> rows(std::size_t(w) * band * 3);
  for (int y0 = 0; y0 < h; y0 += band) {
    const int n = std::min(band, h - y0);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < w; ++x) {
        unsigned char* p = &rows[(std::size_t(y) * w + x) * 3];
        p[0] = static_cast<unsigned char>(x * 7 + y0);
        p[1] = static_cast<unsigned char>((y0 + y) * 3);
        p[2] = static_cast<unsigned char>(x ^ (y0 + y));
      }
    out->write(vw::ImageBuffer(rows.data(), vw::ImageFormat(w, n, 1, vw::VW_PIXEL_RGB, vw::VW_CHANNEL_UINT8)),
               vw::BBox2i(0, y0, w, n));
  }
  out->flush();
}

}  // namespace

int main(int argc, char** argv) {
  const int width = argc > 2 ? std::atoi(argv[1]) : 20000;
  const int height = argc > 2 ? std::atoi(argv[2]) : 10000;
  const fs::path dir = fs::temp_directory_path() / ("bench_upload_jpeg_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string jpeg = (dir / "bench.jpg").string();
  make_jpeg(jpeg, width, height);
  const long rss_before = peak_rss_kib();

  // The stand-in service, stopped by closing its standard input.
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[1]);  // else the service never sees the end of its input
    close(out_pipe[0]);
    // The source tree: VELMORA_SOURCE_DIR, else two levels above build/bench.
    char const* env = std::getenv("VELMORA_SOURCE_DIR");
    const fs::path root = env ? fs::path(env) : fs::read_symlink("/proc/self/exe").parent_path() / "../..";
    const std::string script = (root / "tests/support/standin_server.py").string();
    execl("/usr/bin/python3", "python3", script.c_str(), "--port", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  FILE* from = fdopen(out_pipe[0], "r");
  int port = 0;
  if (!from || std::fscanf(from, "PORT %d", &port) != 1) {
    std::fprintf(stderr, "stand-in service did not start\n");
    return 1;
  }

  LibuploadThread thread;
  thread.m_panorama = std::make_shared<Panorama>();
  thread.m_host = "127.0.0.1:" + std::to_string(port);
  thread.m_username = "bench";
  thread.m_password = "bench";
  thread.m_source_image = jpeg;
  vw::ProgressCallback progress;
  const auto t0 = std::chrono::steady_clock::now();
  thread.run_internal(progress);
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  close(in_pipe[1]);
  waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
  const double mp = double(width) * height / 1e6;
  std::printf("upload_jpeg %dx%d: %.2f s, %.2f megapixels/s, peak memory %.1f MiB (%.1f MiB before)\n",
              width, height, sec, mp / sec, peak_rss_kib() / 1024.0, rss_before / 1024.0);
  return 0;
}
