// velmora: the stitcher and the uploader, one program.
#include "uploader/Startup.h"

int main(int argc, char** argv) { return run_velmora(argc, argv); }
