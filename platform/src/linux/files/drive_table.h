// The world's drive table: "$ROOT/drives.conf", one drive a line:
//   <letter>: <type> [device=<NT device name>] [guid=<{volume GUID}>] [serial=<number>] [noletter]
// ("noletter": final DOS paths of its files come back as the volume GUID path, as for a
// volume mounted without a drive letter)
// Lines of the older form "<letter>: <type>" read as before; a drive folder the table does
// not name is a fixed disk. Defaults: the device "\Device\HarddiskVolume<n>" (n counts the
// letters from A as 1), a volume GUID made from the letter, the serial from the letter.
#pragma once

#include <string>

#include "kova/platform/base.h"

namespace kova::platform::detail {

struct DriveEntry {
    char letter = 0;         // upper case
    std::string type;        // "fixed", "removable", "remote", "cdrom", or another word
    std::u16string device;   // "\Device\HarddiskVolume3", "\??\C:\Subst", ...
    std::u16string guid;     // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case
    DWORD serial = 0;
    bool letterless = false;
};

// False when the world has no folder for the drive ("$ROOT/drives/<letter>").
bool findDrive(char16_t letter, DriveEntry& entry);

// The drive whose host folder holds `hostPath` (a path below "$ROOT/drives/"); the rest
// of the path after the drive folder (empty or starting with '/') in `rest`.
bool driveOfHostPath(const std::string& hostPath, DriveEntry& entry, std::string& rest);

}  // namespace kova::platform::detail
