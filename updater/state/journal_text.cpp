// The journal as JSON and as the file's bytes.
#include "updater/state/transaction_journal.h"

#include "kova/platform/text.h"
#include "updater/state/journal_values.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;
using nlohmann::json;


// Texts that are not valid UTF-16 are written as empty strings.
std::string utf8(const std::u16string& text) {
    // Validity is judged by a round trip: if widening the narrowed bytes does not give back the
    // same text, something was lost on the way and the empty string is used instead.
    std::string bytes = p::narrow(text);
    return p::widen(bytes) == text ? bytes : std::string();
}

}  // namespace

json journalToJson(const TransactionJournal& j) {
    json out = json::object();
    out["schema"] = kJournalSchema;
    out["version"] = j.version;
    // Below version 3 the key is left out altogether rather than written empty.
    if (j.version >= 3) out["transactionId"] = utf8(j.transactionId);
    out["phase"] = utf8(j.phase);
    // Both version objects are copied as they stand, without passing through utf8(), so bad bytes
    // in them surface only when journalText dumps the result.
    out["originalVersions"] = j.originalVersions;
    out["desiredVersions"] = j.desiredVersions;
    out["driverAcceptanceRequired"] = j.driverAcceptanceRequired;
    out["expectedActiveDriverVersion"] = utf8(j.expectedActiveDriverVersion);
    out["originalActiveDriverVersion"] = utf8(j.originalActiveDriverVersion);
    out["expectedActiveDriverDate"] = utf8(j.expectedActiveDriverDate);
    out["originalActiveDriverDate"] = utf8(j.originalActiveDriverDate);
    out["relaunchApp"] = j.relaunchApp;
    json swaps = json::array();
    for (const SwapRecord& s : j.swaps) {
        json entries = json::array();
        for (const SwapEntry& e : s.entries) entries.push_back({{"name", utf8(e.name)}, {"hadOld", e.hadOld}});
        // The entries array is present for either kind, and is empty when the record has none.
        swaps.push_back({{"component", utf8(s.component)},
                         {"kind", s.appEntries ? "app-entries" : "whole-directory"},
                         {"hadOld", s.hadOld},
                         {"driverRebind", s.driverRebind},
                         {"stagedOemInf", utf8(s.stagedOemInf)},
                         {"entries", entries}});
    }
    out["swaps"] = swaps;
    return out;
}

std::string journalText(const TransactionJournal& journal) {
    try {
        // Strict handling makes dump throw on invalid UTF-8 instead of replacing it. A successful
        // result holds at least the braces and the line feed, so an empty string can serve as the
        // failure sign that writeOtaJournal tests for.
        return journalToJson(journal).dump(2, ' ', false, json::error_handler_t::strict) + "\n";
    } catch (const json::exception&) {
        // Invalid UTF-8 inside the copied version objects.
        return std::string();
    }
}

}  // namespace kova::updater
