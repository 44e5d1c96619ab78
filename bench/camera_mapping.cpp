// Per-pixel cost of the mappings the projection passes call for every output
// pixel: spherical pixel -> world ray -> picture pixel (with barrel
// distortion), and picture pixel -> ray (the closed-form inverse of the
// distortion). Runs on 1 thread and on all hardware threads sharing the same
// const models, and counts heap allocations made during the timed loops
// (expected: none). Prints million mappings per second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <vw/Math/Quaternion.h>

#include "velmora-common/Projection.h"
#include "velmora-common/SimpleCameraModel.h"

namespace {
thread_local long t_allocations = 0;  // heap allocations made by this thread
}  // namespace

void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kSide = 1000;  // a kSide x kSide block of output pixels per pass

// Spherical output pixels of a block in front of the camera, through the
// camera to its pixels; returns a checksum so nothing is optimised away.
double forward_block(const SphericalProjection& sphere, const RotatedSimpleCameraModel& camera) {
  double sum = 0;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const vw::Vector2 p = camera.point_to_pixel(sphere.pixel_to_vector(vw::Vector2(7500 + x, 2000 + y)));
      sum += p.x() + p.y();
    }
  }
  return sum;
}

double inverse_block(const RotatedSimpleCameraModel& camera) {
  double sum = 0;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) sum += camera.pixel_to_vector(vw::Vector2(4 * x, 3 * y)).z();
  }
  return sum;
}

struct Result {
  double mappings_per_second = 0;
  long allocations = 0;  // made inside the mapping loops, over all threads
};

template <class Work>
Result run(unsigned threads, Work work) {
  std::vector<double> checksums(threads);
  std::vector<long> allocations(threads);
  std::vector<std::thread> workers;
  workers.reserve(threads);
  const auto start = std::chrono::steady_clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const long before = t_allocations;
      checksums[t] = work();
      allocations[t] = t_allocations - before;
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double checksum = 0;
  Result result;
  for (unsigned t = 0; t < threads; ++t) {
    checksum += checksums[t];
    result.allocations += allocations[t];
  }
  if (checksum == 0.123) std::puts("");  // keeps the work from being optimised away
  result.mappings_per_second = double(threads) * kSide * kSide / seconds;
  return result;
}

}  // namespace

int main() {
  const SphericalProjection sphere(vw::Vector2(16000, 8000));
  RotatedSimpleCameraModel camera;
  camera.pixel_size = vw::Vector2i(4000, 3000);
  camera.center_pixel = vw::Vector2(2000, 1500);
  camera.fl_in_pixels = 3000;
  camera.k1 = -0.08;
  camera.rotation = vw::math::axis_angle_to_quaternion(vw::Vector3(0, 1, 0), 0.3).rotation_matrix();

  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned threads : {1u, all}) {
    const Result forward = run(threads, [&] { return forward_block(sphere, camera); });
    const Result inverse = run(threads, [&] { return inverse_block(camera); });
    std::printf("%2u thread(s): sphere->camera pixel %7.1f M/s, camera pixel->ray %7.1f M/s, "
                "allocations in the loops %ld\n",
                threads, forward.mappings_per_second / 1e6, inverse.mappings_per_second / 1e6,
                forward.allocations + inverse.allocations);
  }
  return 0;
}
