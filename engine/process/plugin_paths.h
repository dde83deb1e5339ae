// The one rule for loadable plug-in module paths, their display names, and the
// strict conversions between the engine's UTF-8 text and Windows' UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace kova {

bool isCanonicalPluginPath(std::string_view path);
bool pluginPathMatchesFormat(std::string_view format, std::string_view path);
std::string pluginDisplayNameFromPath(std::string_view path, std::string_view fallback);

// Empty on invalid input (and for empty input): callers that must not lose a
// non-empty text treat an empty result of a non-empty input as a failure.
std::string toUtf8(std::u16string_view text);
std::u16string fromUtf8(std::string_view text);

}  // namespace kova
