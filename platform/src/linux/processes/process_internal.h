// Layer-internal process handles, for the code that starts processes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kova/platform/processes/process_create.h"

#include "sync/waitable.h"

namespace kova::platform::detail {

// A handle to a process: takes ownership of `pidfd`. `startTicks` identifies this
// incarnation of the pid (field 22 of /proc/<pid>/stat) and names its exit record.
// `reapOnClose`: our own child, reaped when the handle closes after it has ended.
HANDLE makeProcessHandle(int pidfd, DWORD processId, unsigned long long startTicks, DWORD access,
                         bool reapOnClose = false);

// True when the process belongs to a job whose memory limit has made the kernel kill one of
// its members: what a SIGKILL without an exit record then means.
bool killedAtJobMemoryLimit(DWORD processId);

// For a job that limits its processes: when the suspended child `processId` (started by
// CreateProcessW and not yet resumed) is resumed, it puts itself under the process-creation
// filter and `sink` receives the filter's listener. False for any other process.
bool limitProcessCreation(DWORD processId, std::function<void(int listener)> sink);

// The one-shot wait failure knob (ProcessCallFault::ProcessWait); sets the last error.
bool takeProcessWaitFault();

// CreateProcessW as the elevation prompt's child: the caller's token record with "elevated"
// added, its session, and `variables` ("NAME=value") added to the caller's environment.
BOOL createElevatedProcess(LPCWSTR applicationName, LPWSTR commandLine, DWORD creationFlags,
                           LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                           PROCESS_INFORMATION* processInformation, const std::vector<std::string>& variables);

// The waitable behind GetCurrentProcess(): never signalled while this code runs.
std::shared_ptr<Waitable> currentProcessWaitable();

}  // namespace kova::platform::detail
