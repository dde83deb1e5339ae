// C++ file streams on wide Windows paths of the world (an MSVC extension on Windows).
#pragma once

#include <fstream>

#include "kova/platform/base.h"

namespace kova::platform {

// False (the stream left closed) when the path does not map into the world, or with
// ERROR_ACCESS_DENIED when it names no regular file (a FIFO, socket or device, which
// Windows has not: the open would block or read what no file holds).
bool openFileStream(std::ifstream& stream, LPCWSTR path, std::ios::openmode mode = std::ios::in);
bool openFileStream(std::ofstream& stream, LPCWSTR path, std::ios::openmode mode = std::ios::out);

}  // namespace kova::platform
