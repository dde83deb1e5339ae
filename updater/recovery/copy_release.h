// The helper copy a run executes from, once nothing needs it: a clearing that removes the task
// and values of a recovery copy cannot delete the copy that is running, and a relocation copy
// lives only as long as its run. Both go at the next restart under names never used again, and
// a copy that a kill left behind is swept by the next run.
#pragma once

#include <string>
#include <string_view>

namespace kova::updater {

// After a clearing of `mask` for the installation: a running relocation copy is queued for
// deletion at the next restart now; a running recovery copy of a cleared kind is released.
void releaseRunningCopies(std::u16string_view installDir, unsigned mask);
// An arming that staged its copy in `folder`: when that is the running copy, it is needed again.
void keepRunningCopy(std::u16string_view folder);
// At exit, `folder` being the running program's: a released recovery copy is moved into a fresh
// staging folder, its own folder removed and the moved copy queued for deletion at the next
// restart; any other relocation folder is queued (once). A recovery copy still needed stays.
void releaseRelocationDirAtExit(std::u16string_view folder);
// A task of the kind for the installation, or one of its RunOnce values, exists.
bool isRecoveryArmed(unsigned kind, std::u16string_view installDir);

}  // namespace kova::updater
