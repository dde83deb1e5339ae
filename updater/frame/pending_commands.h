// The command handlers that are still to be written: each logs "<command> is not built yet"
// and fails, so that the frame's refusals, start and exit lines already hold.
#pragma once

#include <string>
#include <string_view>

#include "kova/platform/base.h"

namespace kova::updater {

int recoverInstaller(std::u16string_view installDir, std::u16string_view expectedVersion,
                     std::u16string_view expectedDate, bool relocated, std::u16string_view relocationDir,
                     platform::DWORD parentPid, bool driverCheck);
bool checkSetupJournalAuthority(std::u16string_view installDir);
bool protectSetupJournal(std::u16string_view installDir);
int runMaintenanceCommand(std::u16string_view command, int argc, platform::LPWSTR* argv);

}  // namespace kova::updater
