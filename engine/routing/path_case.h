// Windows finds a file whatever the case of its name; the stand-in's file system does not.
// The catalogue looks paths from outside (shortcut targets, uninstall entries, icon requests)
// up through this.
#pragma once

#include <string>

#include "kova/platform/base.h"

namespace kova {

// The path's attributes, compared without regard to the ASCII case of its components;
// INVALID_FILE_ATTRIBUTES when nothing is there. `spelling`, when given, receives the path as
// its folders spell it.
platform::DWORD attributesIgnoringCase(const std::u16string& path, std::u16string* spelling = nullptr);

}  // namespace kova
