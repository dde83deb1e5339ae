// What the handler tests share: the reply texts they compare against.
#pragma once

#include <string>

namespace kova::test {

inline const std::string kOkReply = "{\"ok\":true}";

inline std::string errorReply(const char* text) { return std::string("{\"ok\":false,\"error\":\"") + text + "\"}"; }

}  // namespace kova::test
