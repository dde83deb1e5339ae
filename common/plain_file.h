// One rule for a name where a program expects a file it wrote: something other than a plain file
// there (a folder, a link or junction, a pipe, a device) can never be read as that file.
#pragma once

#include <string>

namespace kova {

// Judged on the entry itself, opened for its attributes only: a link's target and a pipe's data
// are never touched. False when nothing is there.
bool holdsNonPlainFile(const std::u16string& path);

}  // namespace kova
