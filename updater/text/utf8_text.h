// UTF-8 from files and archives as wide text, strictly: ill-formed bytes give an empty text,
// which then fails whatever check the text feeds.
#pragma once

#include <string>
#include <string_view>

namespace kova::updater {

std::u16string wideFromUtf8(std::string_view bytes);
std::string utf8FromWide(std::u16string_view text);

}  // namespace kova::updater
