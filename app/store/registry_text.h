// Registry values read as JUCE's registry functions give them: a REG_SZ (or an unexpanded
// REG_EXPAND_SZ) as its text up to its first NUL, a REG_DWORD as its unsigned decimal text,
// any other type as empty text; nothing for a value (or key) that does not exist. The default
// view of this 64-bit program.
#pragma once

#include <optional>
#include <string>

#include "kova/platform/registry/registry.h"

namespace kova::steam {

std::optional<std::u16string> readRegistryText(platform::HKEY root, const char16_t* keyPath, const char16_t* valueName);
// The same on a key the caller holds open with KEY_QUERY_VALUE.
std::optional<std::u16string> readRegistryText(platform::HKEY key, const char16_t* valueName);

}  // namespace kova::steam
