// velmora: the stitcher and uploader application.
#include <cstdio>

int main() {
  std::fprintf(stderr, "velmora: the application windows are not built yet; "
                       "use velmora-stitch for command-line stitching\n");
  return 1;
}
