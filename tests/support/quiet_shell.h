// Shell commands of the test fixtures that build installations: run quietly, judged by
// their exit status.
#pragma once

#include <cstdlib>
#include <string>

namespace kova::test {

// Paths of the build and temporary trees hold no single quote.
inline std::string singleQuoted(const std::string& text) { return "'" + text + "'"; }

inline bool quietShell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace kova::test
