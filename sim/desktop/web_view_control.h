// Client of the web view host's test control socket: one JSON request line, one JSON
// answer line.
#pragma once

#include <string>

namespace kova::sim {

// The answer line without its newline, or "" when the host does not answer in time.
std::string webViewControl(const std::string& socketPath, const std::string& requestJson, int timeoutMs = 30000);

}  // namespace kova::sim
