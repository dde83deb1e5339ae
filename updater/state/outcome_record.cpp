/*
 * Turns the bytes of an outcome record into an OutcomeRecord, testing the type of each JSON value
 * before reading it and handing over the result only when all entries have passed.
 */
#include "updater/state/outcome_record.h"

#include <nlohmann/json.hpp>

#include "kova/json/json_within_nesting.h"

namespace kova::updater {

bool parseOutcomeRecord(std::string_view bytes, OutcomeRecord& out) {
    // Cleared first, so a refusal leaves an empty record and not the caller's earlier one.
    out = OutcomeRecord{};
    if (bytes.empty() || bytes.size() > kMaxOutcomeRecordBytes) return false;
    const nlohmann::json root = kova::json::parseWithinNesting(bytes);
    if (root.is_discarded() || !root.is_object()) return false;
    const auto id = root.find("transactionId");
    const auto components = root.find("components");
    if (id == root.end() || !id->is_string() || components == root.end() || !components->is_array()) return false;
    // Built aside, so that a bad entry late in the array leaves no half-filled list in `out`.
    OutcomeRecord record;
    record.transactionId = id->get<std::string>();
    for (const nlohmann::json& entry : *components) {
        if (!entry.is_object()) return false;
        const auto component = entry.find("component");
        const auto version = entry.find("version");
        if (component == entry.end() || !component->is_string() || version == entry.end() || !version->is_string())
            return false;
        // The outcome alone is optional: a missing one, or a number in its place, becomes an empty
        // string and the entry is still accepted.
        const auto outcome = entry.find("outcome");
        record.components.push_back({component->get<std::string>(), version->get<std::string>(),
                                     outcome != entry.end() && outcome->is_string() ? outcome->get<std::string>() : std::string()});
    }
    out = std::move(record);
    return true;
}

}  // namespace kova::updater
