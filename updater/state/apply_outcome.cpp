/*
 * Keeps a small JSON record in the install folder that says how each planned component fared. A
 * not-attempted record is written without a transaction id, writeApplyOutcome writes results under
 * the journal's id, and recordConcludedOutcome reads the file back to settle it once the journal
 * reaches a final phase. Writers build the text first and publish it through writeFileAtomic; an
 * empty text means the record could not be encoded and counts as a failed write.
 */
#include "updater/state/apply_outcome.h"

#include <nlohmann/json.hpp>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/state/atomic_file.h"
#include "updater/state/outcome_record.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;

namespace {

// The record names this transaction, or is the record written before it for its plan: every
// component one that the journal means to bring to exactly that version.
bool belongsTo(const OutcomeRecord& record, const TransactionJournal& journal) {
    // A set id decides alone, match or not. Only an empty one, as in a not-attempted record, goes
    // on to the comparison with the plan.
    if (!record.transactionId.empty()) return record.transactionId == p::narrow(journal.transactionId);
    if (record.components.empty() || !journal.desiredVersions.is_object()) return false;
    // The record may name fewer components than the journal, but none at another version: engine
    // 2.1.0 matches desired versions app 3.0.0 and engine 2.1.0, while engine 2.0.9 does not.
    for (const OutcomeRecordEntry& entry : record.components) {
        if (entry.component != "app" && entry.component != "engine" && entry.component != "driver") return false;
        const auto desired = journal.desiredVersions.find(entry.component);
        if (desired == journal.desiredVersions.end() || !desired->is_string() || desired->get<std::string>() != entry.version)
            return false;
    }
    return true;
}

}  // namespace

std::u16string applyOutcomePath(std::u16string_view installDir) {
    return std::u16string(installDir) + u"\\.kova-apply-outcome.json";
}

// The order of the tests matters: a commit outranks both flags, and a busy device outranks a
// pending restart for the driver alone. Uncommitted with both flags set, the driver is "deferred"
// and the engine "pending".
std::string componentOutcome(const PlannedComponent& component, bool committed, bool rebootPending, bool deviceBusy) {
    if (committed) return "applied";
    if (component.component == u"driver" && deviceBusy) return "deferred";
    if (rebootPending) return "pending";
    return "failed";
}

std::string applyOutcomeText(std::u16string_view transactionId, const std::vector<PlannedComponent>& components,
                             const std::vector<std::string>& outcomes, std::string_view notAttemptedReason) {
    nlohmann::json entries = nlohmann::json::array();
    // Stops at the shorter of the two lists, so a component without an outcome word is left out of
    // the record.
    for (std::size_t i = 0; i < components.size() && i < outcomes.size(); ++i) {
        nlohmann::json entry = nlohmann::json::object();
        entry["component"] = p::narrow(components[i].component);
        entry["outcome"] = outcomes[i];
        if (outcomes[i] == "deferred") entry["reason"] = "device-busy";
        if (outcomes[i] == "not-attempted" && !notAttemptedReason.empty()) entry["reason"] = std::string(notAttemptedReason);
        entry["version"] = p::narrow(components[i].version);
        entries.push_back(std::move(entry));
    }
    nlohmann::json record = nlohmann::json::object();
    record["components"] = std::move(entries);
    record["transactionId"] = p::narrow(std::u16string(transactionId));
    // The strict handler throws on a string that is not valid UTF-8; the empty result tells the
    // callers that there is nothing to write.
    try {
        return record.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

void writeNotAttemptedOutcome(std::u16string_view installDir, const std::vector<PlannedComponent>& components,
                              std::string_view reason) {
    const std::u16string path = applyOutcomePath(installDir);
    const std::string text =
        applyOutcomeText(u"", components, std::vector<std::string>(components.size(), "not-attempted"), reason);
    if (!text.empty() && writeFileAtomic(path, text)) return;
    // A failed atomic write leaves the former file in place, and that file would describe an
    // earlier run, so it has to go.
    p::DeleteFileW(path.c_str());
    logLine(u"not-attempted outcome record could not be written");
}

bool outcomeNamesATransaction(std::u16string_view installDir) {
    std::vector<std::uint8_t> bytes;
    // A record that is absent, unreadable or unparsable counts as naming no transaction.
    if (!privileged_input::readFileByPath(applyOutcomePath(installDir), bytes)) return false;
    OutcomeRecord record;
    return parseOutcomeRecord(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), record) &&
           !record.transactionId.empty();
}

bool writeApplyOutcome(std::u16string_view installDir, const TransactionJournal& journal,
                       const std::vector<PlannedComponent>& components, bool committed, bool rebootPending,
                       bool deviceBusy) {
    std::vector<std::string> outcomes;
    for (const PlannedComponent& c : components) outcomes.push_back(componentOutcome(c, committed, rebootPending, deviceBusy));
    const std::string text = applyOutcomeText(journal.transactionId, components, outcomes);
    if (!text.empty() && writeFileAtomic(applyOutcomePath(installDir), text)) return true;
    logLine(u"apply outcome record could not be written; the app will fall back to versions.json comparison alone");
    return false;
}

void recordConcludedOutcome(std::u16string_view installDir, const TransactionJournal& journal) {
    const bool committed = journal.phase == u"committed";
    // Any other phase is still under way, so the record keeps its present words.
    if (!committed && journal.phase != u"rolled-back") return;
    std::vector<std::uint8_t> bytes;
    if (!privileged_input::readFileByPath(applyOutcomePath(installDir), bytes)) return;
    OutcomeRecord record;
    if (!parseOutcomeRecord(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), record) ||
        !belongsTo(record, journal))
        return;
    std::vector<PlannedComponent> components;
    // A driver deferred for its busy device stays deferred: the rollback does not make it untrue.
    bool deviceBusy = false;
    // The components come from the record, not from the journal's swaps, so a planned component
    // that was never swapped gets its final word too.
    for (const OutcomeRecordEntry& entry : record.components) {
        components.push_back({p::widen(entry.component), p::widen(entry.version)});
        deviceBusy = deviceBusy || (entry.component == "driver" && entry.outcome == "deferred");
    }
    // No restart is pending in a final phase, so "pending" can't be written here. The rewrite
    // carries the journal's id, and repeating the call gives the same record.
    writeApplyOutcome(installDir, journal, components, committed, false, deviceBusy);
}

}  // namespace kova::updater
