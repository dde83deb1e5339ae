// Appends one line to a log file of the world ("log/<name>").
#pragma once

#include <string>
#include <string_view>

namespace kova::platform::detail {

// One write with O_APPEND, so lines of concurrent processes never interleave.
// False without a world.
bool appendWorldLogLine(std::string_view logName, const std::string& line);

}  // namespace kova::platform::detail
