/*
 * Turns the members of a "params" object into id and value pairs, stopping at the first bad one.
 * Both public overloads forward to one template, so owned and viewed JSON members obey the same
 * rules.
 */
#include "engine/ipc/chain_handlers/param_value_list.h"

#include <algorithm>
#include <string_view>

#include "engine/ipc/requests/request_fields.h"
#include "engine/process/persistence/string_view_index.h"

namespace kova {

namespace {

// Per member the id, its uniqueness, the value and the limit are checked in that order. With a
// limit of 2, a third member with a bad value is refused for the value, not for the count.
template <typename Member>
bool collectValues(const std::vector<Member>& members, std::size_t limit, const ParamListTexts& texts,
                   std::vector<ParamValueEntry>& out, const char*& error) {
    // Past `limit` entries the list is refused, so the index never needs more.
    StringViewIndex seen(std::min(members.size(), limit + 1));
    out.reserve(out.size() + std::min(members.size(), limit));
    for (const Member& member : members) {
        if (member.key.empty() || member.key.size() > kMaxParamIdBytes) {
            error = texts.invalidId;
            return false;
        }
        if (!seen.insert(member.key)) {
            error = texts.duplicateId;
            return false;
        }
        float value = 0.0f;
        if (!parseJsonFloat(member.value, value)) {
            error = texts.invalidValue;
            return false;
        }
        // Entries the caller already had in `out` count towards the limit.
        if (out.size() >= limit) {
            error = texts.tooMany;
            return false;
        }
        // The key is copied, so the entry does not depend on the request text.
        out.push_back({std::string(member.key), value});
    }
    return true;
}

}  // namespace

bool collectParamValues(const std::vector<JsonMember>& members, std::size_t limit, const ParamListTexts& texts,
                        std::vector<ParamValueEntry>& out, const char*& error) {
    return collectValues(members, limit, texts, out, error);
}

bool collectParamValues(const std::vector<JsonMemberView>& members, std::size_t limit, const ParamListTexts& texts,
                        std::vector<ParamValueEntry>& out, const char*& error) {
    return collectValues(members, limit, texts, out, error);
}

}  // namespace kova
