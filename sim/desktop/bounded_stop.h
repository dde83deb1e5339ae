// Ends a program the desktop started (Xvfb, a window manager) without waiting for ever: a
// program that ignores its signal is killed after the bound, and the stop says so on stderr.
#pragma once

#include <sys/types.h>

namespace kova::sim {

// Sends `signal`, waits up to `boundMs` for `pid` to end, then kills and reaps it. Whether it
// ended by itself.
bool stopWithin(pid_t pid, int signal, int boundMs, const char* what);

}  // namespace kova::sim
