// Registry values read as JUCE's registry functions give them: a REG_SZ as its text, a
// REG_DWORD as its decimal text, any other type as empty text; nothing for a value (or key)
// that does not exist. The default view of this 64-bit program.
#pragma once

#include <optional>
#include <string>

#include "kova/platform/registry.h"

namespace kova::steam {

std::optional<std::u16string> readRegistryText(platform::HKEY root, const char16_t* keyPath, const char16_t* valueName);

}  // namespace kova::steam
