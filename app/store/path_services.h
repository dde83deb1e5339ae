// Path services the desktop shell and the store edition share: an open object's final path,
// and the two path rules the store's checks use.
#pragma once

#include <string>
#include <string_view>

#include "kova/platform/base.h"

// The final "\\?\C:\..." path of an open handle (flags 0); empty on failure or at 32768 units
// or more. The handle is neither opened nor closed.
std::u16string getFinalPathByHandle(kova::platform::HANDLE handle);

// A drive letter with ":" and a separator, or a path with a root name of its own (a UNC server
// name, "\\?\" or "\\.\").
bool pathIsAbsolute(std::u16string_view path);

// The path without its last element and the separators before it; the root stays, and a path
// that is only a root is unchanged.
std::u16string pathParentPath(std::u16string_view path);
