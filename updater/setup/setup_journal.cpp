/*
 * Derives each path of Setup's journal from the installation folder, and loads, writes and checks
 * the journal there. A load refuses a missing or redirected backup folder first and then hands the
 * raw bytes to the strict reader, so a caller gets a fully validated journal or false. The two
 * folder queries settle a failed listing in opposite ways, each towards caution: one reports
 * recovery state, the other denies that the scratch is free of changes.
 */
#include "updater/setup/setup_journal.h"

#include <vector>

#include "common/maintenance_lease.h"
#include "kova/platform/files/file_system.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/log/updater_log.h"
#include "updater/recovery/file_tree.h"
#include "updater/state/protected_write.h"
#include "updater/trust/install_paths.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;
namespace pi = kova::privileged_input;


bool isFolder(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::u16string setupBackupDirPath(std::u16string_view installDir) {
    return std::u16string(installDir) + u"\\.kova-setup-backup";
}
std::u16string setupJournalPath(std::u16string_view installDir) {
    return setupBackupDirPath(installDir) + u"\\.transaction.json";
}
std::u16string setupJournalTempPath(std::u16string_view installDir) { return setupJournalPath(installDir) + u".tmp"; }
std::u16string setupHelperDirPath(std::u16string_view installDir) {
    return std::u16string(installDir) + u"\\.kova-setup-maintenance";
}

bool loadSetupJournal(std::u16string_view installDir, SetupJournal& journal) {
    const std::u16string backup = setupBackupDirPath(installDir);
    const p::DWORD attributes = p::GetFileAttributesW(backup.c_str());
    // A reparse point is refused because a junction here would make the journal path lead into
    // some other folder.
    if (attributes == p::INVALID_FILE_ATTRIBUTES || (attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        logLine(u"setup recovery backup is missing or redirected");
        return false;
    }
    std::vector<std::uint8_t> bytes;
    if (!pi::readFileByPath(setupJournalPath(installDir), bytes)) return false;
    return readSetupJournal(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), journal);
}

bool writeSetupJournal(std::u16string_view installDir, const SetupJournal& journal) {
    return atomicWriteProtected(setupJournalPath(installDir), setupJournalText(journal), kSetupJournalSddl);
}

bool verifyProtectedSetupJournal(std::u16string_view installDir) {
    // Access comes before content: a journal that others could write is refused without being
    // parsed. The parsed values are dropped, since only their validity matters here.
    if (checkAdminOnlyWritable(setupJournalPath(installDir)) != AclVerdict::Trusted) return false;
    SetupJournal journal;
    return loadSetupJournal(installDir, journal);
}

bool hasSetupRecoveryState(std::u16string_view installDir) {
    if (pathExists(setupJournalPath(installDir)) || pathExists(setupJournalTempPath(installDir))) return true;
    const std::u16string backup = setupBackupDirPath(installDir);
    if (!isFolder(backup)) return false;
    std::vector<std::u16string> names;
    // A folder that cannot be listed is not proven empty, so it counts as state.
    if (!listDirectoryNames(backup, names)) return true;
    return !names.empty();
}

// True only if the backup holds nothing but the temporary journal and none of the four state files
// exists in the installation. Even a final journal beside the temporary one makes it false.
bool isSetupScratchMutationFree(std::u16string_view installDir) {
    std::vector<std::u16string> names;
    if (!listDirectoryNames(setupBackupDirPath(installDir), names)) return false;
    for (const std::u16string& name : names) {
        if (!equalsIgnoringCase(name, u".transaction.json.tmp")) return false;
    }
    const std::u16string root(installDir);
    for (const char16_t* leaf : {u"\\.kova-driver-activation-state", u"\\.kova-driver-rollback-state",
                                 u"\\.kova-driver-reboot-required", u"\\.kova-update-transaction.json"}) {
        if (pathExists(root + leaf)) return false;
    }
    return true;
}

}  // namespace kova::updater
