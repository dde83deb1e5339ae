// The journal reader's checks over bytes already read: pure but for the log and one look at
// the driver backup folder.
#include "updater/state/transaction_journal.h"

#include <set>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "updater/state/journal_values.h"
#include "updater/log/updater_log.h"
#include "kova/json/json_within_nesting.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;
using nlohmann::json;


// The value must already be known to be a string, because get_ref throws on any other type.
std::u16string utf16(const json& value) { return p::widen(value.get_ref<const std::string&>()); }

// Includes the finished "rolled-back", so the rule on rollback targets in parseTransactionJournal
// holds for a concluded rollback as well.
bool isRollbackPhase(const std::u16string& phase) {
    return phase == u"rollback-restoring" || phase == u"rollback-reboot-pending" || phase == u"rollback-finalizing" ||
           phase == u"rolled-back";
}

// Version 1 has its own short list without reboot or rollback phases. "versions-writing" is valid
// only there, and "commit-writing" only from version 2 on.
bool phaseAllowed(std::int32_t version, const std::u16string& phase) {
    if (version == 1) return phase == u"applying" || phase == u"versions-writing" || phase == u"committed";
    return phase == u"applying" || phase == u"forward-reboot-pending" || phase == u"commit-writing" ||
           phase == u"committed" || isRollbackPhase(phase);
}

// Folds A to Z alone, independent of locale: a lookalike such as the Kelvin sign stays as it is
// and can't pass for the "k" of "kova.exe".
char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string lowered(const std::u16string& text) {
    std::u16string out = text;
    for (char16_t& c : out) c = lowerAscii(c);
    return out;
}

// Just three names pass, in any letter case: "UI" is accepted as "ui", while "ui\x" is refused for
// its separator.
bool isAppEntryName(const std::u16string& name) {
    if (name.empty() || name.size() > 255 || name == u"." || name == u"..") return false;
    if (name.find_first_of(u"\\/:") != std::u16string::npos) return false;
    if (name.back() == u'.' || name.back() == u' ') return false;
    const std::u16string low = lowered(name);
    return low == u"kova.exe" || low == u"kova_updater.exe" || low == u"ui";
}

// Logs and returns false, so that a failed check can end the parse in one statement.
bool refuse(const char16_t* message) {
    logLine(u"%s", message);
    return false;
}

// A plain file at the path does not count, nor does a path whose attributes can't be read.
bool folderExists(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// Every name other than engine and driver, "app" included, maps to the install folder itself.
std::u16string componentTargetPath(std::u16string_view installDir, std::u16string_view component) {
    if (component == u"engine") return std::u16string(installDir) + u"\\engine";
    if (component == u"driver") return std::u16string(installDir) + u"\\driver";
    return std::u16string(installDir);
}

// From version 3 on, the backup carries its transaction's id, so backups of different transactions
// don't share a name: "engine" becomes "engine.bak.<id>". Older journals, or an id that fails the
// check, use plain "engine.bak".
std::u16string backupPathFor(std::u16string_view path, std::int32_t journalVersion, std::u16string_view transactionId) {
    if (journalVersion >= 3 && isBackupOwnerId(transactionId)) return std::u16string(path) + u".bak." + std::u16string(transactionId);
    return std::u16string(path) + u".bak";
}

// For the app the suffix lands on the install folder's own path, so its backup is a sibling of
// that folder and not inside it.
std::u16string swapBackupPath(std::u16string_view installDir, const TransactionJournal& journal, const SwapRecord& swap) {
    return backupPathFor(componentTargetPath(installDir, swap.component), journal.version, journal.transactionId);
}

// Fills the journal step by step while checking, and appends to its swaps. The caller must
// therefore pass a fresh journal and ignore its content when the result is false. The version is
// settled first because it decides which phases and fields are required.
bool parseTransactionJournal(std::u16string_view installDir, const std::string& bytes, TransactionJournal& journal) {
    const json doc = kova::json::parseWithinNesting(bytes);
    auto has = [&doc](const char* key) { return doc.contains(key); };
    // The order within each pair matters: indexing a const JSON object with an absent key is
    // undefined, so the presence test must come before the type test. The limit of 3 swaps matches
    // the three known components.
    if (doc.is_discarded() || !doc.is_object() || !has("schema") || !doc["schema"].is_string() ||
        doc["schema"].get_ref<const std::string&>() != kJournalSchema || !has("version") || !doc["version"].is_number_integer() ||
        !has("phase") || !doc["phase"].is_string() || !has("originalVersions") || !doc["originalVersions"].is_object() ||
        !has("desiredVersions") || !doc["desiredVersions"].is_object() || !has("swaps") || !doc["swaps"].is_array() ||
        doc["swaps"].size() > 3) {
        return refuse(u"transaction journal schema is invalid; preserving it");
    }
    const json& versionValue = doc["version"];
    // An unsigned number above 3 becomes 4 before any cast, so a value too large for int64 can't
    // wrap and still fails the range check below.
    const std::int64_t version = versionValue.is_number_unsigned()
                                     ? (versionValue.get<std::uint64_t>() > 3 ? 4 : static_cast<std::int64_t>(versionValue.get<std::uint64_t>()))
                                     : versionValue.get<std::int64_t>();
    if (version < 1 || version > 3) return refuse(u"transaction journal version is unsupported");
    journal.version = static_cast<std::int32_t>(version);
    // Versions 1 and 2 leave the id untouched, which makes their backups use the plain suffix.
    if (journal.version == 3) {
        if (!has("transactionId") || !doc["transactionId"].is_string())
            return refuse(u"transaction journal has no backup-owner identity");
        journal.transactionId = utf16(doc["transactionId"]);
        if (!isBackupOwnerId(journal.transactionId)) return refuse(u"transaction journal backup-owner identity is invalid");
    }
    journal.phase = utf16(doc["phase"]);
    if (!phaseAllowed(journal.version, journal.phase)) return refuse(u"transaction journal phase is invalid");
    journal.originalVersions = doc["originalVersions"];
    journal.desiredVersions = doc["desiredVersions"];
    // Version 1 has none of these fields; its values are derived from the driver swap at the end.
    if (journal.version >= 2) {
        const char* strings[] = {"expectedActiveDriverVersion", "originalActiveDriverVersion", "expectedActiveDriverDate",
                                 "originalActiveDriverDate"};
        bool typed = has("driverAcceptanceRequired") && doc["driverAcceptanceRequired"].is_boolean() &&
                     has("relaunchApp") && doc["relaunchApp"].is_boolean();
        for (const char* key : strings) typed = typed && has(key) && doc[key].is_string();
        if (!typed) return refuse(u"transaction journal activation fields are invalid");
        journal.driverAcceptanceRequired = doc["driverAcceptanceRequired"].get<bool>();
        journal.relaunchApp = doc["relaunchApp"].get<bool>();
        journal.expectedActiveDriverVersion = utf16(doc["expectedActiveDriverVersion"]);
        journal.originalActiveDriverVersion = utf16(doc["originalActiveDriverVersion"]);
        journal.expectedActiveDriverDate = utf16(doc["expectedActiveDriverDate"]);
        journal.originalActiveDriverDate = utf16(doc["originalActiveDriverDate"]);
        const std::u16string* fields[] = {&journal.expectedActiveDriverVersion, &journal.originalActiveDriverVersion,
                                          &journal.expectedActiveDriverDate, &journal.originalActiveDriverDate};
        // The four driver strings stand or fall together. All empty is valid only when no
        // acceptance is required; all set must be well formed. One to three empty strings match
        // neither case and are refused.
        int empty = 0;
        for (const auto* f : fields) empty += f->empty() ? 1 : 0;
        const bool consistent =
            (empty == 4 && !journal.driverAcceptanceRequired) ||
            (empty == 0 && isDottedVersion(journal.expectedActiveDriverVersion) &&
             isDottedVersion(journal.originalActiveDriverVersion) && isDriverVerDate(journal.expectedActiveDriverDate) &&
             isDriverVerDate(journal.originalActiveDriverDate));
        if (!consistent) return refuse(u"transaction journal expected driver version is invalid");
    }
    // Equal version sets would mean that there is nothing to apply or to roll back.
    if (journal.originalVersions == journal.desiredVersions) return refuse(u"transaction journal has no version transition");

    std::set<std::string> components;
    // An empty list passes this loop; each swap present is checked in full before it is appended.
    for (const json& s : doc["swaps"]) {
        if (!s.is_object() || !s.contains("component") || !s["component"].is_string() || !s.contains("kind") ||
            !s["kind"].is_string() || !s.contains("hadOld") || !s["hadOld"].is_boolean() || !s.contains("driverRebind") ||
            !s["driverRebind"].is_boolean() || (s.contains("stagedOemInf") && !s["stagedOemInf"].is_string()) ||
            !s.contains("entries") || !s["entries"].is_array()) {
            return refuse(u"transaction journal swap entry is invalid");
        }
        const std::string& component = s["component"].get_ref<const std::string&>();
        const std::string& kind = s["kind"].get_ref<const std::string&>();
        const bool known = component == "app" || component == "engine" || component == "driver";
        // The app shares its folder with the other components, so it is swapped entry by entry;
        // engine and driver are swapped as whole directories. The insert below also refuses a
        // component named twice.
        const bool kindFits = component == "app" ? kind == "app-entries" : kind == "whole-directory";
        if (!known || !kindFits || !components.insert(component).second)
            return refuse(u"transaction journal component/kind is invalid");
        SwapRecord record;
        record.component = p::widen(component);
        record.appEntries = kind == "app-entries";
        record.hadOld = s["hadOld"].get<bool>();
        record.driverRebind = s["driverRebind"].get<bool>();
        if (s.contains("stagedOemInf")) record.stagedOemInf = utf16(s["stagedOemInf"]);
        // Rebinding and a staged INF name make sense for the driver alone, and a name that is
        // given must also pass isOemInfName.
        if ((record.driverRebind && component != "driver") ||
            (!record.stagedOemInf.empty() && (component != "driver" || !isOemInfName(record.stagedOemInf)))) {
            return false;
        }
        const json& from = journal.originalVersions;
        const json& to = journal.desiredVersions;
        // A swapped component needs a dotted version on both sides, and comparing desired with
        // original must give exactly 1, so an unchanged version is refused. This holds in rollback
        // phases too: the two maps keep their forward direction.
        if (!from.contains(component) || !from[component].is_string() || !to.contains(component) ||
            !to[component].is_string() || !isDottedVersion(utf16(from[component])) ||
            !isDottedVersion(utf16(to[component])) || compareVersions(utf16(to[component]), utf16(from[component])) != 1) {
            return refuse(u"transaction journal desired version is invalid");
        }
        const json& entries = s["entries"];
        // A whole-directory swap must have an empty entry list, while an app swap needs at least
        // one entry.
        if (!record.appEntries) {
            if (!entries.empty()) return false;
        } else {
            if (entries.empty() || entries.size() > 32) return false;
            std::set<std::u16string> seen;
            for (const json& e : entries) {
                if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("hadOld") ||
                    !e["hadOld"].is_boolean()) {
                    return false;
                }
                SwapEntry entry{utf16(e["name"]), e["hadOld"].get<bool>()};
                // Duplicates are compared in lower case, since Windows file names normally ignore
                // case: "UI" after "ui" is refused.
                if (!isAppEntryName(entry.name) || !seen.insert(lowered(entry.name)).second) return false;
                record.entries.push_back(std::move(entry));
            }
        }
        journal.swaps.push_back(std::move(record));
    }

    // Component names are unique by now, so the first driver swap is the only one.
    const SwapRecord* driver = nullptr;
    for (const SwapRecord& s : journal.swaps) {
        if (s.component == u"driver") {
            driver = &s;
            break;
        }
    }
    const bool rebind = driver != nullptr && driver->driverRebind;
    if (journal.version >= 2) {
        // The flag and the swap's rebind mark are stored separately and must agree. The checks
        // below rely on this: a required acceptance implies that driver is not null.
        if (journal.driverAcceptanceRequired != rebind)
            return refuse(u"transaction journal driver acceptance flag disagrees with its durable rebind intent");
        // A rollback waits for the old driver to become active again, so expected and original
        // must be the same version and date.
        if (journal.driverAcceptanceRequired && isRollbackPhase(journal.phase) &&
            (journal.expectedActiveDriverVersion != journal.originalActiveDriverVersion ||
             journal.expectedActiveDriverDate != journal.originalActiveDriverDate)) {
            return refuse(u"rollback journal does not target the original INF DriverVer");
        }
        // After the restart the old driver may have to be restored, so a waiting journal is
        // accepted only if there was an old driver and its backup folder still exists.
        if (journal.driverAcceptanceRequired &&
            (journal.phase == u"forward-reboot-pending" || journal.phase == u"rollback-reboot-pending") &&
            (!driver->hadOld || !folderExists(swapBackupPath(installDir, journal, *driver)))) {
            return refuse(u"reboot-pending journal lost its old driver backup");
        }
    } else {
        // For version 1 the rebind mark stands in for the acceptance flag, and both driver
        // versions are taken from the desired one. The dates are not set here.
        journal.driverAcceptanceRequired = rebind;
        if (rebind && journal.desiredVersions.contains("driver") && journal.desiredVersions["driver"].is_string()) {
            journal.expectedActiveDriverVersion = utf16(journal.desiredVersions["driver"]);
            journal.originalActiveDriverVersion = journal.expectedActiveDriverVersion;
        }
    }
    return true;
}

}  // namespace kova::updater
