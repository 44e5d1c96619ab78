// Speed of the SIFT detector on a 1000-pixel-wide picture: keypoints and
// megapixels per second, best of several runs.
//
// Usage: bench_sift [picture.pgm]
//   Without an argument a synthetic 1000 x 750 picture (random blobs and
//   edges, fixed seed) is used; a binary 8-bit PGM (P5) is halved with a
//   2 x 2 mean until it is at most 1000 pixels wide.
// When /usr/bin/python3 can import cv2, OpenCV's SIFT is timed on the same
// picture and printed beside it, for reference only.

#include "lowe-sift/key_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// posix_spawn is handed this process's environment for each child.
extern char** environ;

namespace {

// Row-major grey values: the pixel at (r, c) is pixels[r * cols + c].
struct Picture {
  int rows = 0, cols = 0;
  std::vector<float> pixels;  // [0, 1]
};

// A 0.4 grey field carries 1500 Gaussian blobs of random sign and height up to ±0.3. Their widths
// run from 1 to 13 and lean small because two uniforms are multiplied. Seed 1 makes the picture
// the same on every run.
Picture synthetic_picture() {
  Picture p;
  p.rows = 750;
  p.cols = 1000;
  p.pixels.assign(size_t(p.rows) * p.cols, 0.4f);
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < 1500; ++i) {
    const double r0 = u(rng) * p.rows, c0 = u(rng) * p.cols, s = 1.0 + 12.0 * u(rng) * u(rng);
    const double a = (u(rng) - 0.5) * 0.6;
    // The window reaches about 3 widths out: s = 2 gives rad 7, rows r0 − 7 up to r0 + 6, clipped
    // to the picture.
    const int rad = int(3 * s) + 1;
    for (int r = std::max(0, int(r0) - rad); r < std::min(p.rows, int(r0) + rad); ++r)
      for (int c = std::max(0, int(c0) - rad); c < std::min(p.cols, int(c0) + rad); ++c) {
        const double d2 = (r - r0) * (r - r0) + (c - c0) * (c - c0);
        // Overlapping blobs add up, and values may leave [0, 1] until the clamp at 741.
        p.pixels[size_t(r) * p.cols + c] += float(a * std::exp(-d2 / (2 * s * s)));
      }
  }
  for (float& v : p.pixels) v = std::clamp(v + float(u(rng) * 0.02), 0.0f, 1.0f);
  return p;
}

bool read_pgm(const std::string& path, Picture& p) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  if (!(in >> magic >> p.cols >> p.rows >> maxval) || magic != "P5" || maxval <= 0 ||
      maxval > 255 || p.cols <= 0 || p.rows <= 0) {
    std::fprintf(stderr, "bench_sift: %s is not a binary 8-bit PGM picture\n", path.c_str());
    return false;
  }
  // Skips the single whitespace byte that separates the maxval from the pixel bytes.
  in.get();
  std::vector<unsigned char> bytes(size_t(p.rows) * p.cols);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) {
    std::fprintf(stderr, "bench_sift: %s is truncated\n", path.c_str());
    return false;
  }
  p.pixels.resize(bytes.size());
  // Scales by maxval: with maxval 255, byte 51 becomes 0.2.
  for (size_t i = 0; i < bytes.size(); ++i) p.pixels[i] = float(bytes[i]) / float(maxval);
  // Halves until at most 1000 wide: 4000 x 3000 → 2000 x 1500 → 1000 x 750. Integer division drops
  // an odd last row or column.
  while (p.cols > 1000) {
    Picture h;
    h.rows = p.rows / 2;
    h.cols = p.cols / 2;
    h.pixels.resize(size_t(h.rows) * h.cols);
    for (int r = 0; r < h.rows; ++r)
      for (int c = 0; c < h.cols; ++c) {
        const float* a = &p.pixels[size_t(2 * r) * p.cols + 2 * c];
        const float* b = a + p.cols;
        h.pixels[size_t(r) * h.cols + c] = (a[0] + a[1] + b[0] + b[1]) * 0.25f;
      }
    p = std::move(h);
  }
  return true;
}

// Writes the picture as PGM for the OpenCV reference; returns false on failure.
bool write_pgm(const std::string& path, const Picture& p) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << p.cols << " " << p.rows << "\n255\n";
  // Maps back to bytes with rounding: 0.2 becomes 51.
  for (float v : p.pixels) out.put(char(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)));
  return bool(out);
}

// Runs argv[0] as a path, with no PATH search, and optionally sends its stdout and stderr to
// /dev/null. Returns the child's exit code, or −1 if the spawn or wait fails or the child does not
// exit normally.
int run_child(std::vector<std::string> args, bool quiet) {
  std::vector<char*> argv;
  // The argv pointers point into args, which lives until this function returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void opencv_reference(const Picture& p) {
  const char* python = "/usr/bin/python3";
  // The cv2 probe runs quietly, so a failed import prints only the line below.
  if (access(python, X_OK) != 0 || run_child({python, "-c", "import cv2"}, true) != 0) {
    std::printf("OpenCV SIFT: not available (python3-opencv not installed)\n");
    return;
  }
  char dir[] = "/tmp/bench_sift.XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  const std::string pgm = std::string(dir) + "/picture.pgm";
  if (write_pgm(pgm, p)) {
    static const char* script =
        "import sys, time, cv2\n"
        "img = cv2.imread(sys.argv[1], cv2.IMREAD_GRAYSCALE)\n"
        "sift = cv2.SIFT_create()\n"
        "best = None\n"
        "for _ in range(5):\n"
        "    t = time.perf_counter(); k = sift.detectAndCompute(img, None)[0]\n"
        "    t = time.perf_counter() - t; best = t if best is None or t < best else best\n"
        "mp = img.shape[0] * img.shape[1] / 1e6\n"
        "print('OpenCV SIFT: %d keypoints in %.1f ms: %.0f keypoints/s, %.2f megapixels/s'"
        " % (len(k), best * 1e3, len(k) / best, mp / best))\n";
    // The child writes to the same stdout, so buffered lines are flushed first to keep the order.
    std::fflush(stdout);
    run_child({python, "-c", script, pgm}, false);
  }
  std::remove(pgm.c_str());
  rmdir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  Picture p;
  if (argc > 1) {
    if (!read_pgm(argv[1], p)) return 1;
  } else {
    p = synthetic_picture();
  }
  // These row pointers borrow p.pixels, so p must not be resized while image is in use.
  std::vector<float*> rows(size_t(p.rows));
  for (int r = 0; r < p.rows; ++r) rows[r] = p.pixels.data() + size_t(r) * p.cols;
  LoweImageSt image{p.rows, p.cols, rows.data()};

  double best = 1e30;
  size_t count = 0;
  // 64-bit FNV-1a offset basis; 1099511628211 at 860 is its prime.
  uint64_t checksum = 1469598103934665603ull;  // FNV-1a over every result byte
  for (int run = 0; run < 5; ++run) {
    std::vector<KeypointSt> keys;
    const auto t0 = std::chrono::steady_clock::now();
    getKeypointsFromLoweImage(keys, &image, 0);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, t);
    count = keys.size();
    // Reset for every run, so the printed checksum covers only the last run's keypoints.
    checksum = 1469598103934665603ull;
    auto mix = [&](const void* data, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        checksum ^= static_cast<const unsigned char*>(data)[i];
        checksum *= 1099511628211ull;
      }
    };
    for (KeypointSt& k : keys) {
      mix(&k.row, sizeof(float));
      mix(&k.col, sizeof(float));
      mix(&k.scale, sizeof(float));
      mix(&k.ori, sizeof(float));
      mix(k.descriptor, DescriptorLength);
      // Each descriptor is released right after it is hashed, once per keypoint in every run.
      std::free(k.descriptor);
    }
  }
  // The synthetic 1000 x 750 picture gives 0.75 megapixels.
  const double mp = double(p.rows) * p.cols / 1e6;
  std::printf("picture: %dx%d (%s)\n", p.cols, p.rows, argc > 1 ? argv[1] : "synthetic");
  std::printf("Velmora SIFT: %zu keypoints in %.1f ms: %.0f keypoints/s, %.2f megapixels/s\n",
              count, best * 1e3, double(count) / best, mp / best);
  // Changes meant only for speed must leave this unchanged.
  std::printf("result checksum: %016llx\n", static_cast<unsigned long long>(checksum));
  // The reference runs after all timed runs, so it never competes with them.
  opencv_reference(p);
  return 0;
}
