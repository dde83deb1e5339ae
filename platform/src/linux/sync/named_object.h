// Named kernel objects ("Global\X", "Local\X") as files of the world's object folders.
// As on Windows an object exists only while some process holds a handle to it: every
// handle keeps an open file description with a read lock on a presence byte, which the
// kernel drops when the holder closes it or dies. Creation and opening are serialised
// by a write lock on a guard byte, so "exists" is decided without races.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "kova/platform/base.h"

namespace kova::platform::detail {

// The file of a named object: "Global\X" → "$ROOT/objects/global/<X>", "Local\X" or a
// name without prefix → "$ROOT/objects/session-<id>/<X>" (X escaped to a safe file name;
// case is kept, names are case-sensitive). Creates the folder. False with the last
// error: no world or a further '\' in X → ERROR_PATH_NOT_FOUND; empty X →
// ERROR_INVALID_NAME; more than 260 units → ERROR_FILENAME_EXCED_RANGE.
bool namedObjectPath(std::u16string_view name, std::string& path);

// Opens the object file holding the guard lock. `setup(fd, existed)` runs under the
// guard: it initialises a new object (existed false) or checks an existing one, and
// returns false with the last error set to refuse. With `create` false a missing or
// unheld object fails with ERROR_FILE_NOT_FOUND. On success `fd` holds the presence
// lock (close it to release the handle's share of the object).
// fcntl open-file-description lock of one byte (F_OFD_SETLK or F_OFD_SETLKW, EINTR retried).
bool lockObjectByte(int fd, int command, short type, off_t offset);

bool openNamedObject(const std::string& path, bool create, const std::function<bool(int fd, bool existed)>& setup,
                     int& fd, bool& existed);

}  // namespace kova::platform::detail
