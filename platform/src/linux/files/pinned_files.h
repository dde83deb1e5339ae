// Files this process holds open for reading without sharing write or delete (a pin): a
// program started from such a file runs the pinned inode, whatever its name leads to by then.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace kova::platform::detail {

class FileObject;

// `hostPath`: the name the pin was opened by.
void notePinnedFile(const std::shared_ptr<FileObject>& file, const std::string& hostPath);
// A new close-on-exec descriptor of a live pin opened by that name, or -1. The pin is found
// by its name, not by what the name leads to now: a file put in its place is not the pin.
int duplicatePinnedFile(const std::string& hostPath);

}  // namespace kova::platform::detail
