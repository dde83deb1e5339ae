// The logon task that starts the placed engine for the user signed in to the setup's session,
// with that user's ordinary rights, and its removal when it points into this installation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/system/task_scheduler.h"

namespace kova::steam_setup {

inline constexpr char16_t kEarlyEngineTaskName[] = u"KOVA Audio Engine Early Start";

struct SessionProcess {
    std::u16string exeName;
    std::uint32_t sessionId = 0;
    std::u16string ownerSid;  // empty when the token could not be read
};

// The SID of the one user who owns explorer.exe in the session; empty for none, two different
// users, or a service account.
std::u16string pickSessionUser(const std::vector<SessionProcess>& records, std::uint32_t sessionId);
std::u16string sessionUserSid();
bool connectTaskService(platform::ComPtr<platform::ITaskService>& service, platform::ComPtr<platform::ITaskFolder>& root);
// True when the task was registered (whether or not the immediate run started).
bool registerEarlyEngineTask(const std::u16string& engineFolder, bool runNow);
// The registered task's least-privilege run now, for a setup that registered it without one
// while it held the maintenance marker (the engine would stand down under it). Without a
// registered task nothing is said unless `reportMissing`.
void runEarlyEngineTaskNow(bool reportMissing);
// False only when the scheduler cannot be reached or this install's task cannot be deleted.
bool deleteEarlyEngineTask(const std::u16string& installDir, const std::u16string& engineFolder);

}  // namespace kova::steam_setup
