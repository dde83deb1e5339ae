/*
 * Opens standard file streams on Windows paths by resolving them first, so a path that does not
 * resolve leaves the stream untouched.
 */
#include "kova/platform/file_streams.h"

#include <string>

#include "file_system_internal.h"

namespace kova::platform {

bool openFileStream(std::ifstream& stream, LPCWSTR path, std::ios::openmode mode) {
    std::string host;
    if (!detail::resolvePath(path, host)) return false;
    stream.open(host, mode | std::ios::in);
    return stream.is_open();
}

bool openFileStream(std::ofstream& stream, LPCWSTR path, std::ios::openmode mode) {
    std::string host;
    if (!detail::resolvePath(path, host)) return false;
    // With neither app nor in given in mode, this empties an existing file.
    stream.open(host, mode | std::ios::out);
    return stream.is_open();
}

}  // namespace kova::platform
