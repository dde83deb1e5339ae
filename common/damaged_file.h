// A file whose content can never be read is kept beside its name for a person to look at, and
// its name is freed for the next one.
#pragma once

#include <string>

namespace kova {

// Moves `path` to "<path>.bad", or to ".bad.1" .. ".bad.4" when those are taken (the last one
// replaced); the name it now has, or empty when it could not be moved.
std::u16string moveAsideAsDamaged(const std::u16string& path);

}  // namespace kova
