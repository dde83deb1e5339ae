// The key two spellings of one plug-in path share: ASCII letters folded to lower case and
// forward slashes to backslashes, as Windows paths compare.
#pragma once

#include <string>

namespace kova {

inline std::string pluginPathKey(const std::string& path) {
    std::string folded = path;
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        else if (c == '/') c = '\\';
    }
    return folded;
}

}  // namespace kova
