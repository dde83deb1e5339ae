// The stand-in world: one folder (named by KOVA_SIM_ROOT) that holds the drive trees,
// named objects, process exit records and the logs of this simulated Windows machine.
// The layer refuses to touch anything outside it.
#pragma once

#include <string>
#include <string_view>

#include "kova/platform/base.h"

namespace kova::platform {

// The world folder; empty when KOVA_SIM_ROOT is unset or not absolute.
std::string simRoot();

// Why KOVA_SIM_ROOT names no world, in one line that names the variable: unset, relative, or
// a folder not laid out as a world (no "drives/c"); empty when it names one. `worldProblem`
// with `laidOut` false asks only for an absolute path (for what lays a world out).
std::string worldProblem(bool laidOut = true);

// A path inside the world folder ("log/debug.log" → "$ROOT/log/debug.log");
// empty without a world. Parent folders are created on demand by `ensureWorldDir`.
std::string worldPath(std::string_view relative);
bool ensureWorldDir(std::string_view relative);

// Maps a Windows drive path ("C:\Users\x", "c:/a", "\\?\C:\a") to its host path under
// "$ROOT/drives/c/". Separators may be mixed. Refuses (false, with the last error)
// anything else: no world → ERROR_PATH_NOT_FOUND; a relative, UNC or device path →
// ERROR_PATH_NOT_FOUND; a component "." or ".." or a NUL → ERROR_INVALID_NAME.
// Names carry no case, as on NTFS: each component is the entry of that exact name, else the
// one entry whose name differs only in case (compared unit by unit in upper case); what does
// not exist yet is kept as written. A folder holding two entries that differ only in case
// (which no Windows volume holds) → ERROR_INVALID_NAME.
bool mapWindowsPath(std::u16string_view windowsPath, std::string& hostPath);

// The first line of the world's policy file "policy/<name>", without surrounding blanks;
// empty when there is none. Policies describe the machine, as its setup would.
std::string worldPolicy(std::string_view name);

// The stand-in session of this process (KOVA_SIM_SESSION, default 1).
DWORD currentSessionId();

}  // namespace kova::platform

namespace kova::platform {

// Exit records: Linux keeps 8 bits of an exit status, so the layer writes a process's
// full 32-bit exit code to "$ROOT/procs/<pid>.<start ticks>.exit" before it exits.
// Start ticks are field 22 of /proc/<pid>/stat; 0 when the process is gone.
unsigned long long processStartTicks(DWORD processId);
std::string exitRecordPath(DWORD processId, unsigned long long startTicks);

}  // namespace kova::platform
