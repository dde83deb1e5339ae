#include "updater/state/outcome_record.h"

#include <nlohmann/json.hpp>

namespace kova::updater {

bool parseOutcomeRecord(std::string_view bytes, OutcomeRecord& out) {
    out = OutcomeRecord{};
    if (bytes.empty() || bytes.size() > kMaxOutcomeRecordBytes) return false;
    // The parser keeps its own stack; values deeper than the bound are dropped as they come,
    // so nothing built from them recurses later.
    bool tooDeep = false;
    const nlohmann::json::parser_callback_t bound = [&tooDeep](int depth, nlohmann::json::parse_event_t,
                                                               nlohmann::json&) {
        if (depth > kOutcomeRecordNesting) tooDeep = true;
        return !tooDeep;
    };
    const nlohmann::json root = nlohmann::json::parse(bytes.begin(), bytes.end(), bound, false);
    if (tooDeep || root.is_discarded() || !root.is_object()) return false;
    const auto id = root.find("transactionId");
    const auto components = root.find("components");
    if (id == root.end() || !id->is_string() || components == root.end() || !components->is_array()) return false;
    OutcomeRecord record;
    record.transactionId = id->get<std::string>();
    for (const nlohmann::json& entry : *components) {
        if (!entry.is_object()) return false;
        const auto component = entry.find("component");
        const auto version = entry.find("version");
        if (component == entry.end() || !component->is_string() || version == entry.end() || !version->is_string())
            return false;
        record.components.push_back({component->get<std::string>(), version->get<std::string>()});
    }
    out = std::move(record);
    return true;
}

}  // namespace kova::updater
