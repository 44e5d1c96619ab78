// Time from asking for a private virtual X display ("--xvfb") to the first
// client connection accepted on it, over a few runs; each run in a child
// process, whose end also stops its server.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/uploader/support/XcbClient.h"
#include "uploader/xvfb.h"

int main() {
  constexpr int kRuns = 7;
  std::vector<double> ms;
  for (int run = 0; run < kRuns; ++run) {
    int report[2];
    if (::pipe(report) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string display = start_xvfb();
      if (!velmora_test::x_client_connects(display)) ::_exit(2);
      const double elapsed =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      (void)!::write(report[1], &elapsed, sizeof elapsed);
      std::exit(0);
    }
    ::close(report[1]);
    double elapsed = 0;
    const bool ok = ::read(report[0], &elapsed, sizeof elapsed) == sizeof elapsed;
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ok) {
      std::printf("virtual display: run %d failed\n", run);
      return 1;
    }
    ms.push_back(elapsed);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("virtual display to first client: median %.0f ms, min %.0f ms, max %.0f ms (%d runs)\n",
              ms[ms.size() / 2], ms.front(), ms.back(), kRuns);
  return 0;
}
