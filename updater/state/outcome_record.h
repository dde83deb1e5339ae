// The outcome record read back by a later run of the helper, which rewrites it for the same
// plan when it finishes that plan's transaction. The bytes are a file's: judged defensively.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kova::updater {

inline constexpr std::size_t kMaxOutcomeRecordBytes = 65536;

struct OutcomeRecordEntry {
    std::string component;
    std::string version;
    std::string outcome;  // empty when absent or not a text
};
struct OutcomeRecord {
    std::string transactionId;
    std::vector<OutcomeRecordEntry> components;
};

// 1..65536 bytes of one JSON object, nested no deeper than every outside JSON may be, with a "transactionId" text and a
// "components" array whose every entry is an object with "component" and "version" texts.
bool parseOutcomeRecord(std::string_view bytes, OutcomeRecord& out);

}  // namespace kova::updater
