/*
 * Turns JSON members into parameter id and value pairs, stopping at the first bad one with the
 * caller's error text.
 */
#include "engine/ipc/param_value_list.h"

#include <string_view>
#include <unordered_set>

#include "engine/ipc/request_fields.h"

namespace kova {

// On false, out still holds the entries added before the refused member; error is written only
// then.
bool collectParamValues(const std::vector<JsonMember>& members, std::size_t limit, const ParamListTexts& texts,
                        std::vector<ParamValueEntry>& out, const char*& error) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(members.size());
    for (const JsonMember& member : members) {
        if (member.key.empty() || member.key.size() > kMaxParamIdBytes) {
            error = texts.invalidId;
            return false;
        }
        if (!seen.insert(member.key).second) {
            error = texts.duplicateId;
            return false;
        }
        float value = 0.0f;
        if (!parseJsonFloat(member.value, value)) {
            error = texts.invalidValue;
            return false;
        }
        // Entries already in out count towards the limit: with limit 2 and an empty out, a third
        // good member is refused.
        if (out.size() >= limit) {
            error = texts.tooMany;
            return false;
        }
        out.push_back({member.key, value});
    }
    return true;
}

}  // namespace kova
