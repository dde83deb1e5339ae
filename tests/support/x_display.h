// An X display of the test's own: an Xvfb started with -displayfd, named in this process's
// DISPLAY while it lives, and xdotool run against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova::test {

class XDisplay {
public:
    // The one display of this test program, started on first use. The layer keeps its
    // connection for the life of the process, so the server stays until the program ends
    // (it is told to stop when the program's main thread goes).
    static XDisplay& shared();

    XDisplay();   // fails the test when Xvfb does not come up
    ~XDisplay();  // stops the server
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool ok() const { return pid_ > 0 && !name_.empty(); }
    const std::string& name() const { return name_; }  // ":N"

    // Runs xdotool with `args` on this display; whether it exited with 0.
    bool xdotool(const std::vector<std::string>& args) const;
    // How many distinct colours a 16 x 16 grid of pixels of `window` shows below its first
    // `skipTop` rows, read back from the server; 0 when the window cannot be read.
    int sampledColours(std::uintptr_t window, int skipTop = 0) const;

private:
    int pid_ = -1;
    std::string name_;
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace kova::test
