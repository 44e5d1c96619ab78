// A private virtual X display for unattended runs ("--xvfb"): the X virtual
// frame buffer server, Xvfb, started before the GUI application exists.
//
// The server keeps X access control on. A random cookie (16 bytes of
// /dev/urandom) is written with xauth into an authority file in a private
// folder (mkdtemp, mode 0700); the server reads it through "-auth" and this
// process finds it through "XAUTHORITY". Xvfb picks a free display itself and
// reports its number through "-displayfd", so nothing is probed and nothing
// waits a fixed time. Programs are found along "PATH" and run with explicit
// argument vectors, never through a shell.
//
// A small guardian process (in its own session, holding nothing of this
// process but one pipe) owns the server: when this process ends, in any way,
// the pipe closes and the guardian stops the server and removes the authority
// folder; when the server ends first, the guardian removes the folder. The
// server runs without "-terminate": with it, any refused connection (a local
// process without the cookie) ends the display, and the guardian already ends
// it with the program.
#pragma once

#include <string>

// Starts a virtual X display, sets "XAUTHORITY" (overwriting) to its
// authority file and returns the display's name ":N". Call before any thread
// is started. When no server comes up, writes why and "Can't start Xvfb\n" to
// standard error and exits with status 1.
std::string start_xvfb();

namespace internal {

struct XvfbDisplay {
  std::string name;            // ":N"
  std::string authority_file;  // holds the cookie for ":N"
};

// start_xvfb without the exit: throws std::runtime_error saying why no server
// came up (nothing of it is left behind). Does not touch the environment.
XvfbDisplay launch_xvfb();

}  // namespace internal
