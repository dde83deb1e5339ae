/*
 * Appends debug text to a shared log in the world's folder, one line per call, prefixed with the
 * process id.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "kova/platform/processes/session.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "world/log_append.h"

namespace kova::platform {

namespace detail {

bool appendWorldLogLine(std::string_view logName, const std::string& line) {
    if (!ensureWorldDir("log")) return false;
    std::string path = worldPath("log/" + std::string(logName));
    // Append mode and a single write keep lines of several processes from overwriting each other;
    // a short write counts as failure.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
    return n == static_cast<ssize_t>(line.size());
}

}  // namespace detail

void OutputDebugStringW(LPCWSTR text) {
    if (!text || simRoot().empty()) return;
    std::string line = narrow(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Trailing breaks are already gone; inner ones become spaces, so "a\nb\n" is logged as "a b".
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    detail::appendWorldLogLine("debug.log", std::to_string(::getpid()) + " " + line + "\n");
}

}  // namespace kova::platform
