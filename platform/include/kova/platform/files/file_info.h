// File copies; a file's standard attribute information comes with file_attributes.h.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/files/file_attributes.h"

namespace kova::platform {

// Copies a file's content to `newFileName` (created; with failIfExists an existing target
// gives ERROR_FILE_EXISTS). The source is opened sharing read and delete, so a holder that
// refuses reading gives ERROR_SHARING_VIOLATION. A failed copy removes the partial target. The
// copy carries what its folder passes on to new files, as on NTFS, not the source's descriptor.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);

}  // namespace kova::platform
