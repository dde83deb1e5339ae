// Whether a file is the program a live process runs: Windows keeps such an image in use, so it
// can be neither deleted nor written while the process lives.
#pragma once

#include <string>

namespace kova::platform::detail {

// The kernel's own answer: an image being executed cannot be opened for writing (ETXTBSY).
bool isRunningImage(const std::string& hostPath);

}  // namespace kova::platform::detail
