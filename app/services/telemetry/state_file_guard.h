// Whether the client may read or replace one of its state files: a drive path with no reparse
// point (link, junction, mount point) on the file or any folder above it, the folders real
// folders, and the file a plain file of exactly one hard link.
#pragma once

#include <string>

bool isSafeStateFile(const std::u16string& windowsPath, bool allowMissing);
