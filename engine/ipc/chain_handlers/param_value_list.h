// The "params" objects of the bulk restore commands: parameter id (the key exactly as
// written, escapes kept) to number, checked member by member in request order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/process/persistence/json.h"

namespace kova {

struct ParamValueEntry {
    std::string id;
    float value = 0.0f;
};

// The refusal texts of one command, in the order the checks run.
struct ParamListTexts {
    const char* invalidId;
    const char* duplicateId;
    const char* invalidValue;
    const char* tooMany;
};

inline constexpr std::size_t kMaxParamIdBytes = 1024;

// Appends one entry per member: ids of 1 to 1024 bytes, none repeated byte for byte as
// written, values that convert completely to finite floats, at most `limit` entries. The
// first failing member names the refusal in `error`; `out` is then left incomplete.
bool collectParamValues(const std::vector<JsonMember>& members, std::size_t limit, const ParamListTexts& texts,
                        std::vector<ParamValueEntry>& out, const char*& error);
bool collectParamValues(const std::vector<JsonMemberView>& members, std::size_t limit, const ParamListTexts& texts,
                        std::vector<ParamValueEntry>& out, const char*& error);

}  // namespace kova
