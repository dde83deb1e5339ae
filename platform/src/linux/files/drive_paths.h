// Host paths of the world's drives back to Windows paths.
#pragma once

#include <string>

namespace kova::platform::detail {

// "$ROOT/drives/c/a/b" → "C:\a\b"; false outside the drives.
bool windowsPathOfHost(const std::string& host, std::u16string& out);

// Whether the world marks this incarnation of the process protected.
bool isProtectedProcess(unsigned long processId);

}  // namespace kova::platform::detail
