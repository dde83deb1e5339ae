// The pipe's UTF-8 / UTF-16 bridges: never fail; invalid input yields replacement characters.
#pragma once

#include <string>
#include <string_view>

namespace kova {

std::u16string utf8ToWide(std::string_view text);
std::string wideToUtf8(std::u16string_view text);

}  // namespace kova
