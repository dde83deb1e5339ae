// The text side of the maintenance readers: a minimal scanner for top-level members and
// the lease and journal rules built on it. No platform calls, so it can be fuzzed alone.
#include <cstdint>
#include <string>

#include "common/maintenance_lease.h"

namespace kova {

namespace {

// 1 to 20 decimal digits whose value fits 64 bits.
bool parseDecimal(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v cannot wrap: for a last digit of 5 the limit is
        // 1844674407370955161, which admits 18446744073709551615, while a last digit of 6 lowers
        // it to 1844674407370955160 and the next number is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Walks the text once, tracking nesting depth and string state, and stops at the first match for
// the quoted key; what follows that match decides the result, with no second search. On false,
// value is empty.
bool extractLeaseField(const std::string& text, const std::string& key, std::string& value) {
    value.clear();
    const std::string needle = "\"" + key + "\"";
    int depth = 0;
    bool inString = false;
    std::size_t at = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped character, so that \" inside a string does not end it.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == '"') {
            // Depth 1 is the outermost object: in {"a":{"mode":"x"},"mode":"apply"} the inner mode
            // sits at depth 2 and is passed over, giving apply. The quotes in needle keep mode
            // from matching modes.
            if (depth == 1 && text.compare(i, needle.size(), needle) == 0) {
                at = i + needle.size();
                break;
            }
            inString = true;
        }
    }
    if (at == std::string::npos) return false;
    while (at < text.size() && isBlank(text[at])) ++at;
    if (at >= text.size() || text[at] != ':') return false;
    ++at;
    while (at < text.size() && isBlank(text[at])) ++at;
    if (at >= text.size()) return false;
    if (text[at] == '"') {
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                value = text.substr(at + 1, i - at - 1);
                return true;
            }
        }
        return false;
    }
    // A bare value runs to a comma, closing brace or line end and loses its trailing blanks:
    // "version": 2 } yields 2.
    std::size_t end = at;
    while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != '\r' && text[end] != '\n') ++end;
    while (end > at && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (end == at) return false;
    value = text.substr(at, end - at);
    return true;
}

// A quoted number passes like a bare one, since extractLeaseField drops the quotes. On false, mode
// and ownerPid may already be filled, so valid, set last, is the field to test.
bool parseMaintenanceLease(const std::string& text, MaintenanceLease& lease) {
    lease = MaintenanceLease{};
    std::string field;
    std::uint64_t number = 0;
    if (!extractLeaseField(text, "schema", field) || field != "com.kova.maintenance") return false;
    if (!extractLeaseField(text, "version", field) || !parseDecimal(field, number) || number == 0) return false;
    if (!extractLeaseField(text, "mode", field)) return false;
    LeaseMode mode = LeaseMode::Unknown;
    if (field == "apply") {
        mode = LeaseMode::Apply;
    } else if (field == "installer") {
        mode = LeaseMode::Installer;
    } else {
        return false;
    }
    lease.mode = mode;
    // The bound keeps the cast below from truncating: 4294967297 would become 1.
    if (!extractLeaseField(text, "ownerPid", field) || !parseDecimal(field, number) || number > 0xFFFFFFFFull)
        return false;
    lease.ownerPid = static_cast<std::uint32_t>(number);
    // A missing time stays 0, but one that is present and not a number rejects the whole lease.
    if (extractLeaseField(text, "ownerStartTime", field)) {
        if (!parseDecimal(field, number)) return false;
        lease.ownerStartTime = number;
    }
    if (extractLeaseField(text, "createdAt", field)) {
        if (!parseDecimal(field, number)) return false;
        lease.createdAt = number;
    }
    lease.valid = true;
    return true;
}

// A missing or unknown field answers false, which readUpdateTransaction turns into needing
// attention.
bool parseUpdateTransaction(const std::string& text) {
    std::string field;
    std::uint64_t version = 0;
    if (!extractLeaseField(text, "schema", field) || field != "com.kova.updater.transaction") return false;
    if (!extractLeaseField(text, "version", field) || !parseDecimal(field, version) || version < 2) return false;
    if (!extractLeaseField(text, "phase", field)) return false;
    return field == "committed" || field == "rolled-back";
}

}  // namespace kova
