// The helper copy a run executes from, once nothing needs it: a clearing that removes the task
// and values of a recovery copy retires the running copy at once, and a relocation copy lives
// only as long as its run. Both go at the next restart under names never used again, so that no
// kill between the clearing and the exit leaves one behind.
#pragma once

#include <string>
#include <string_view>

namespace kova::updater {

// In a clearing of `mask` for the installation, once its tasks are gone and before its RunOnce
// values go: a running relocation copy is queued for deletion at the next restart; a running
// recovery copy of a cleared kind is moved into a fresh staging folder queued for the restart
// and its own folder removed (a value left by a kill then names nothing, which the shell drops).
void releaseRunningCopies(std::u16string_view installDir, unsigned mask);
// The program this process runs: where a retired recovery copy was moved to, else its own path.
std::u16string runningProgramPath();
// An arming that staged its copy in `folder`: when that is the running copy's, it is needed again.
void keepRunningCopy(std::u16string_view folder);
// At exit, `folder` being the one the run was started from: a released recovery copy that could
// not be moved at its clearing is moved now; any other relocation folder is queued (once). A
// recovery copy still needed, or armed again, stays.
void releaseRelocationDirAtExit(std::u16string_view folder);
// The recovery folder this process ran from and retired at a clearing.
bool retiredFrom(std::u16string_view folder);
// A task of the kind for the installation, or one of its RunOnce values, exists.
bool isRecoveryArmed(unsigned kind, std::u16string_view installDir);

}  // namespace kova::updater
