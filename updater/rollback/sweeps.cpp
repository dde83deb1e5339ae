/*
 * Clears what interrupted or finished updates leave in the install folder and beside it. Staging
 * folders and legacy backups go through sweepResidue, which tries a delete, then a rename into the
 * residue folder, then a delete at the next boot. sweepStaleArtifacts empties that residue folder
 * on a later run and also removes torn temporaries, staging copies whose process has ended and an
 * unneeded recovery copy. Nothing is remembered in memory between calls: the decisions rest on
 * names, on what exists on disk, on running processes and on whether recovery is armed.
 */
#include "updater/rollback/sweeps.h"

#include <vector>

#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/text.h"
#include "common/maintenance_lease.h"
#include "updater/recovery/file_tree.h"
#include "updater/trust/install_paths.h"
#include "updater/recovery/copy_release.h"
#include "updater/recovery/recovery_names.h"
#include "updater/recovery/recovery_tasks.h"
#include "updater/state/transaction_journal.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;

namespace {

// Empty text is refused, so a name that stops right after its marker, such as "x.tmp.", is not
// taken for a torn temporary.
bool allDigits(std::u16string_view text) {
    if (text.empty()) return false;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}

// "<name>.tmp.<digits>": the temporary of a protected write that a kill tore.
bool isTornTemporary(std::u16string_view name) {
    // 5 is the length of ".tmp.". The first occurrence decides: "a.tmp.1.tmp.2" leaves "1.tmp.2",
    // which is not all digits, so that file stays.
    if (name.size() < 5) return false;
    const std::size_t at = name.find(u".tmp.");
    return at != std::u16string_view::npos && allDigits(name.substr(at + 5));
}

// ".kova-update-<pid>-...": the process id of a helper's staging copy, or 0.
p::DWORD stagingOwner(std::u16string_view name) {
    constexpr std::u16string_view prefix = u".kova-update-";
    if (name.substr(0, prefix.size()) != prefix) return 0;
    // The search starts behind the prefix because the prefix has dashes of its own. In
    // ".kova-update-1234-ab" the prefix takes 13 characters, the dash is found at index 17 and
    // "1234" lies between.
    const std::size_t dash = name.find(u'-', prefix.size());
    if (dash == std::u16string_view::npos) return 0;
    const std::u16string_view digits = name.substr(prefix.size(), dash - prefix.size());
    // Ten digits are enough for 4294967295, the largest process id, and keep the sum below far
    // from overflowing 64 bits. A ten-digit value above that limit, such as 9999999999, is turned
    // into 0 at the end.
    if (!allDigits(digits) || digits.size() > 10) return 0;
    unsigned long long value = 0;
    for (char16_t c : digits) value = value * 10 + static_cast<unsigned>(c - u'0');
    return value > 0xFFFFFFFFull ? 0 : static_cast<p::DWORD>(value);
}

// Answers true only on proof that the process ended, since the caller deletes the folder on that
// answer. An id that Windows has given to another process reads as running, so the folder is kept.
bool ownerIsGone(p::DWORD pid) {
    p::HANDLE process = p::OpenProcess(p::SYNCHRONIZE | p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, pid);
    // Windows reports an invalid parameter when no process has this id. Another error, such as
    // access denied, can come from a living process and counts as running.
    if (process == nullptr) return p::GetLastError() == p::ERROR_INVALID_PARAMETER;
    // An ended process can still be opened while someone holds a handle to it, so opening proves
    // nothing; the zero timeout asks for its state without blocking.
    const bool ended = p::WaitForSingleObject(process, 0) == p::WAIT_OBJECT_0;
    p::CloseHandle(process);
    return ended;
}

}  // namespace

std::u16string residueFolderPath(std::u16string_view installDir) {
    return std::u16string(installDir) + u"\\.kova-residue";
}

void sweepResidue(std::u16string_view installDir, std::u16string_view path) {
    const std::u16string target(path);
    if (!pathExists(target)) return;
    deleteTree(target);
    // Success is judged by looking at the path again, so a partly deleted tree goes on to the next
    // step.
    if (!pathExists(target)) return;
    const std::u16string residue = residueFolderPath(installDir);
    if (ensureDirectoryTree(residue)) {
        // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole text
        // becomes the leaf.
        std::u16string leaf = target.substr(target.find_last_of(u"\\/") + 1);
        for (char16_t& c : leaf) {
            if (c == u':' || c == u'*' || c == u'?') c = u'_';
        }
        // The tick count keeps leftovers of the same name apart: "engine.bak" becomes something
        // like "engine.bak-81234567".
        const std::u16string aside =
            residue + u"\\" + leaf + u"-" + p::widen(std::to_string(static_cast<unsigned long long>(p::GetTickCount64())));
        // With no flags the move neither replaces an existing target nor copies to another volume.
        // Once it succeeds the original path is free, even if the moved tree has to wait for a
        // reboot.
        if (p::MoveFileExW(target.c_str(), aside.c_str(), 0)) {
            logLine(u"residue \"%s\" is in use; moved aside to \"%s\"", target.c_str(), aside.c_str());
            deleteTree(aside);
            if (pathExists(aside)) queueDeleteAtReboot(aside);
            return;
        }
    }
    logLine(u"residue \"%s\" could not be deleted or moved aside; queued for removal at the next boot", target.c_str());
    queueDeleteAtReboot(target);
}

// The app is staged beside the install folder ("KOVA.new"), the engine and the driver inside it.
void sweepNewStagingDirs(std::u16string_view installDir) {
    const std::u16string install(installDir);
    for (const std::u16string& staging : {install + u".new", install + u"\\engine.new", install + u"\\driver.new"}) {
        sweepResidue(installDir, staging);
    }
}

bool sweepOrphanBackups(std::u16string_view installDir) {
    const std::u16string install(installDir);
    bool clean = true;
    for (const std::u16string& backup : {install + u".bak", install + u"\\engine.bak", install + u"\\driver.bak"}) {
        if (!pathExists(backup)) continue;
        logLine(u"discarding orphaned backup \"%s\": no journal references it, so nothing can roll back to it",
                backup.c_str());
        sweepResidue(installDir, backup);
        // Only the backup's own path counts: one that was moved aside still gives true, because
        // nothing can be mistaken for a backup there any more.
        if (pathExists(backup)) {
            logLine(u"orphaned legacy backup alias is still present; refusing until reboot rather than letting any "
                    u"transaction infer ownership of stale bytes");
            clean = false;
        }
    }
    return clean;
}

void sweepStaleArtifacts(std::u16string_view installDir) {
    const std::u16string install(installDir);
    const std::u16string residue = residueFolderPath(installDir);
    if (pathExists(residue)) {
        deleteTree(residue);
        if (pathExists(residue)) logLine(u"residue from an earlier run is still in use; retrying next time");
    }
    std::vector<std::u16string> names;
    if (listDirectoryNames(install, names)) {
        for (const std::u16string& name : names) {
            if (!isTornTemporary(name)) continue;
            const std::u16string path = install + u"\\" + name;
            // DeleteFileW refuses read-only files, so the attributes are reset first.
            p::SetFileAttributesW(path.c_str(), p::FILE_ATTRIBUTE_NORMAL);
            if (p::DeleteFileW(path.c_str())) logLine(u"swept a torn temporary write \"%s\"", name.c_str());
        }
    }
    const std::size_t slash = install.find_last_of(u"\\/");
    if (slash == std::u16string::npos) return;
    const std::u16string parent = install.substr(0, slash);
    names.clear();
    // Unlike a failed listing of the install folder, which skips one step, a failure here also
    // skips the recovery copy check below.
    if (!listDirectoryNames(parent, names)) return;
    const p::DWORD self = p::GetCurrentProcessId();
    // A relocated run goes by its starter's id, which has ended by now: its own folder is never swept.
    const std::u16string running = parentDirectory(currentExecutablePath());
    for (const std::u16string& name : names) {
        const p::DWORD owner = stagingOwner(name);
        if (owner == 0 || owner == 4 || owner == self || !ownerIsGone(owner)) continue;
        const std::u16string path = parent + u"\\" + name;
        if (equalsIgnoringCase(path, running)) continue;
        deleteTree(path);
        if (!pathExists(path)) logLine(u"swept abandoned staging directory \"%s\"", path.c_str());
    }
    // An update recovery copy that no task or value runs and no unfinished update needs: what a
    // kill left between the clearing and the end of the run that cleared it.
    const std::u16string recoveryCopy = parent + u"\\" + recoveryCopyFolderName(recoveryKindIndex(kRecoveryUpdate), install);
    // The length test guards against an empty folder name: the path would then be the parent plus
    // a backslash, and deleteTree would take the parent folder itself. A journal, a maintenance
    // marker or an armed recovery each mean that the copy may still be needed.
    if (recoveryCopy.size() > parent.size() + 1 && !equalsIgnoringCase(recoveryCopy, running) && pathExists(recoveryCopy) &&
        !pathExists(otaJournalPath(install)) && !pathExists(maintenanceMarkerPath(install)) &&
        !isRecoveryArmed(kRecoveryUpdate, install)) {
        // Never queued for the restart: the next arming takes this name again.
        deleteTree(recoveryCopy);
        if (!pathExists(recoveryCopy)) logLine(u"swept an unarmed recovery copy \"%s\"", recoveryCopy.c_str());
    }
}

}  // namespace kova::updater
