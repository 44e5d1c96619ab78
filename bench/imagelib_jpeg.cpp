// JPEG decode and encode through the image library's JPEG reader and writer,
// on one core: megapixels per second for encoding (quality 90 and 95), whole
// decoding at full scale and at 1/2, 1/4, 1/8 (counted in source pixels),
// and band reads of 256 rows as the single-image intake does. When
// libjpeg-turbo's own tjbench is installed it is run on the same file for
// the raw codec speed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <vw/FileIO.h>
#include <vw/Image.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A picture-like test image: smooth gradients with fine noise, so the
// encoder has detail to work on.
vw::ImageView<vw::PixelRGB<vw::uint8>> test_image(int cols, int rows) {
  vw::ImageView<vw::PixelRGB<vw::uint8>> img(cols, rows);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      auto c = [&](int base) { return vw::uint8(std::clamp(base + noise(rng), 0, 255)); };
      img(x, y) = vw::PixelRGB<vw::uint8>(c(x * 255 / cols), c(y * 255 / rows), c(128 + ((x / 40 + y / 40) % 2) * 60));
    }
  return img;
}

// Runs `body` until at least min_seconds have passed; returns seconds per run.
template <class F>
double time_per_run(F&& body, double min_seconds = 1.0) {
  body();  // warm up (page cache, allocations)
  int runs = 0;
  auto t0 = Clock::now();
  do {
    body();
    ++runs;
  } while (seconds_since(t0) < min_seconds);
  return seconds_since(t0) / runs;
}

}  // namespace

int main() {
  const int cols = 4000, rows = 3000;
  const double mp = cols * double(rows) / 1e6;
  char dir_template[] = "/tmp/velmora-bench-jpeg-XXXXXX";
  if (!::mkdtemp(dir_template)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dir_template;
  const std::string file = dir + "/bench.jpg";
  auto img = test_image(cols, rows);
  std::printf("image: %dx%d RGB (%.1f megapixels), one core\n", cols, rows, mp);

  for (int quality : {90, 95}) {
    double s = time_per_run([&] {
      vw::DiskImageResourceJPEG w(file, vw::image_format_of<vw::PixelRGB<vw::uint8>>(cols, rows), quality);
      vw::write_image(w, img);
    });
    std::printf("encode q%d:            %7.1f MP/s  (%.0f KiB)\n", quality, mp / s,
                std::filesystem::file_size(file) / 1024.0);
  }
  // Decoding into a buffer kept from run to run measures the codec and the
  // library; a fresh buffer per image adds the kernel's cost of first
  // touching its pages (large on virtual machines).
  for (int factor : {1, 2, 4, 8}) {
    vw::ImageView<vw::PixelRGB<vw::uint8>> out;
    double s = time_per_run([&] {
      vw::DiskImageResourceJPEG r(file, factor);
      out.set_size(r.cols(), r.rows());
      r.read(vw::ImageBuffer(out), vw::BBox2i(0, 0, r.cols(), r.rows()));
    });
    std::printf("decode 1/%d:            %7.1f MP/s of source pixels\n", factor, mp / s);
  }
  {
    double s = time_per_run([&] {
      vw::ImageView<vw::PixelRGB<vw::uint8>> out;
      vw::read_image(out, file);
    });
    std::printf("read_image, new buffer: %6.1f MP/s\n", mp / s);
  }
  {
    double s = time_per_run([&] {
      auto r = vw::DiskImageResource::open(file);
      vw::ImageView<vw::PixelRGB<vw::uint8>> band(cols, 256);
      for (int y = 0; y < rows; y += 256) {
        const int h = std::min(256, rows - y);
        if (h != band.rows()) band.set_size(cols, h);
        r->read(vw::ImageBuffer(band), vw::BBox2i(0, y, cols, h));
      }
    });
    std::printf("decode in 256-row bands: %5.1f MP/s\n", mp / s);
  }
  {
    vw::ImageView<vw::PixelRGBA<vw::uint8>> out(cols, rows);
    double s = time_per_run([&] {
      auto r = vw::DiskImageResource::open(file);
      r->read(vw::ImageBuffer(out), vw::BBox2i(0, 0, cols, rows));
    });
    std::printf("decode into RGBA:      %7.1f MP/s\n", mp / s);
  }

  // The codec's own speed, when its benchmark program is installed.
  bool have_tjbench = false;
  for (const char* p : {"/usr/bin/tjbench", "/usr/local/bin/tjbench"})
    if (::access(p, X_OK) == 0) {
      have_tjbench = true;
      std::printf("libjpeg-turbo's %s on the same image (its own figures):\n", p);
      std::fflush(stdout);
      const std::string ppm = dir + "/bench.ppm";
      vw::write_image(ppm, img);
      const std::string cmd = std::string(p) + " '" + ppm + "' 95 -rgb -quiet -benchtime 1 -warmup 0";
      if (std::system(cmd.c_str()) != 0) std::printf("(tjbench failed)\n");
      break;
    }
  if (!have_tjbench) std::printf("tjbench not installed (Debian package libjpeg-turbo-progs): no raw codec figure\n");

  std::filesystem::remove_all(dir);
  return 0;
}
