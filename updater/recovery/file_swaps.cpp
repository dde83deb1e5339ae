/*
 * Puts prepared content from a ".new" folder into the installation by moving it, after moving the
 * old content to a backup. Both swap functions add a record to the journal and write it before the
 * first move, so that recovery knows what was under way. The app goes entry by entry, as planned
 * by planAppEntries, while swapWholeDirectory exchanges a component's directory in one piece.
 */
#include "updater/recovery/file_swaps.h"

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "updater/recovery/file_tree.h"
#include "updater/state/protected_write.h"
#include "updater/frame/test_hooks.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;

namespace {

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only a to z are folded, so other letters must match exactly.
        const auto fold = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::u16string child(std::u16string_view folder, std::u16string_view name) {
    return std::u16string(folder) + u"\\" + std::u16string(name);
}

}  // namespace

bool isAppTopLevelEntry(std::u16string_view name) {
    return equalsIgnoringCase(name, u"KOVA.exe") || equalsIgnoringCase(name, u"kova_updater.exe") ||
           equalsIgnoringCase(name, u"ui");
}

bool planAppEntries(std::u16string_view target, std::u16string_view staging, std::vector<SwapEntry>& entries) {
    std::vector<std::u16string> names;
    if (!listDirectoryNames(staging, names) || names.empty()) {
        logLine(u"app swap: extracted zip is empty");
        return false;
    }
    entries.clear();
    for (const std::u16string& name : names) {
        // The whole list is checked before anything moves, so one foreign name refuses the swap
        // with the installation untouched.
        if (!isAppTopLevelEntry(name)) {
            logLine(u"app swap refused transaction-owned top-level entry \"%s\"", name.c_str());
            return false;
        }
        // Noted before any move; once the new entry is in place, its path exists either way.
        entries.push_back({name, pathExists(child(target, name))});
    }
    return true;
}

bool swapAppEntries(std::u16string_view target, std::u16string_view staging, std::u16string_view backup,
                    const std::vector<SwapEntry>& entries) {
    const std::u16string backupFolder(backup);
    // A leftover backup could hold an earlier swap's old files, and moving into it would mix the
    // two.
    if (pathExists(backupFolder)) {
        logLine(u"app swap refused pre-existing backup \"%s\"", backupFolder.c_str());
        return false;
    }
    if (!ensureDirectoryTree(backupFolder)) {
        logLine(u"app swap: cannot create \"%s\"", backupFolder.c_str());
        return false;
    }
    for (const SwapEntry& entry : entries) {
        const std::u16string live = child(target, entry.name);
        // Old content leaves first to free the name: an existing ui takes two moves, a
        // kova_updater.exe that was not there before takes one. A failed move returns at once and
        // undoes nothing here; the journal record lists the entries for recovery.
        if (entry.hadOld) {
            if (!moveWithRetry(live, child(backupFolder, entry.name))) return false;
            crashPoint("app-swap-old-moved");
        }
        if (!moveWithRetry(child(staging, entry.name), live)) return false;
        crashPoint("app-swap-new-moved");
    }
    return true;
}

bool swapAppComponent(std::u16string_view installDir, TransactionJournal& journal) {
    const std::u16string target = componentTargetPath(installDir, u"app");
    const std::u16string staging = target + u".new";
    SwapRecord record;
    record.component = u"app";
    record.appEntries = true;
    if (!planAppEntries(target, staging, record.entries)) return false;
    journal.swaps.push_back(record);
    // Must succeed before the first move, or a stop midway would leave no record to restore from.
    // The record stays in the in-memory journal even when the write fails.
    if (!writeOtaJournal(installDir, journal)) return false;
    crashPoint("swap-recorded");
    if (!swapAppEntries(target, staging, swapBackupPath(installDir, journal, record), record.entries)) {
        logLine(u"component app failed: content swap; journaled recovery will restore it");
        return false;
    }
    // Reached only after every planned entry has moved out of the staging folder.
    deleteTree(staging);
    return true;
}

bool swapWholeDirectory(std::u16string_view installDir, TransactionJournal& journal, std::u16string_view component) {
    const std::u16string target = componentTargetPath(installDir, component);
    const std::u16string staging = target + u".new";
    SwapRecord record;
    record.component = std::u16string(component);
    // Taken before the moves, so the record tells whether an old directory existed to go back to.
    record.hadOld = pathExists(target);
    journal.swaps.push_back(record);
    if (!writeOtaJournal(installDir, journal)) return false;
    crashPoint("swap-recorded");
    const std::u16string backup = swapBackupPath(installDir, journal, record);
    const auto failed = [&record] {
        logLine(u"component %s failed: directory swap; journaled recovery will restore it", record.component.c_str());
        return false;
    };
    if (pathExists(backup)) {
        logLine(u"swap refused pre-existing backup \"%s\"", backup.c_str());
        return failed();
    }
    if (record.hadOld) {
        if (!moveWithRetry(target, backup)) return failed();
        crashPoint("directory-swap-old-moved");
    }
    if (!moveWithRetry(staging, target)) {
        // Tries to put the old directory back at once; the result is ignored because the swap is
        // reported as failed either way and its journal record remains.
        if (record.hadOld) (void)moveWithRetry(backup, target);
        return failed();
    }
    crashPoint("directory-swap-new-moved");
    return true;
}

}  // namespace kova::updater
