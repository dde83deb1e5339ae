// Text that must be well-formed UTF-8 when it reaches a file, whatever it held: JUCE keeps a
// lone surrogate from a page's string as the three bytes of its code point, which no strict
// reader accepts.
#pragma once

#include <string>
#include <string_view>

namespace kova::platform {

// `in` with every ill-formed part (a lone surrogate's bytes, an overlong form, a cut
// sequence) replaced by U+FFFD, one for each maximal ill-formed subpart, as the engine's
// writers and Windows' lenient conversion do.
std::string wellFormedUtf8(std::string_view in);

}  // namespace kova::platform
