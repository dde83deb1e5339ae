/*
 * Answers installer recovery, setup journal and maintenance requests with failure results;
 * notBuiltYet logs the command's name and returns 2, which the handlers with an int result pass
 * on.
 */
#include "updater/frame/pending_commands.h"

#include <string>

#include "updater/log/updater_log.h"

namespace kova::updater {
namespace {

int notBuiltYet(const char16_t* command) {
    logLine(u"%s is not built yet", command);
    return 2;
}

}  // namespace

int recoverInstaller(std::u16string_view, std::u16string_view, std::u16string_view, bool, std::u16string_view,
                     platform::DWORD, bool driverCheck) {
    return notBuiltYet(driverCheck ? u"recover-installer-driver" : u"recover-installer");
}

// The 2 is never equal to 0, so this logs the command and answers false.
bool checkSetupJournalAuthority(std::u16string_view) { return notBuiltYet(u"protect-setup-journal") == 0; }
bool protectSetupJournal(std::u16string_view) { return false; }

int runMaintenanceCommand(std::u16string_view command, int, platform::LPWSTR*) {
    return notBuiltYet(std::u16string(command).c_str());
}


}  // namespace kova::updater
