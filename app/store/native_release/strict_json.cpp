/*
 * Parses bounded JSON text under strict rules and reads typed fields out of the result. parse
 * makes two passes, first the door's grammar check and then the library's parse with a callback
 * that watches depth and keys. The field readers build on each other: readSha256Hex and
 * readExpectedString go through readBoundedString, which relies on hasMember. A refusal leaves
 * through fail, so a reader that returns has a checked value.
 */
#include "app/store/native_release/strict_json.h"

#include <regex>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/json/json_door.h"

namespace kova::native_release {

void fail(const char* word) { throw std::runtime_error(word); }

namespace detail {

namespace {

constexpr int kMaxDepth = 16;

}  // namespace

nlohmann::json parse(std::string_view text, std::uint64_t maxBytes, bool requireCanonical) {
    if (text.empty() || text.size() > maxBytes) fail("json_bound");
    // The door reads the grammar first, so nlohmann is handed only what it accepts; an empty
    // 17th container is the callback's to take.
    kova::json::Strictness rules;
    rules.maxNesting = kMaxDepth + 1;
    // A top level that is not an object passes here; requireExactMembers and hasMember turn it
    // away later.
    rules.top = kova::json::TopLevel::Any;
    // The library by itself keeps one value of a repeated key without complaint, which would hide
    // the other.
    rules.refuseRepeatedKeys = true;
    rules.refuseLoneSurrogates = true;
    rules.allowNul = true;
    rules.allowEmptyKeys = true;
    const kova::json::Refusal refusal = kova::json::readJson(text, rules).refusal;
    if (refusal == kova::json::Refusal::Depth) fail("json_depth");
    if (refusal == kova::json::Refusal::RepeatedKey) fail("json_duplicate");
    if (refusal != kova::json::Refusal::None) {
        // The library's own parse error for malformed text.
        [[maybe_unused]] const nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
        // nlohmann skips a byte-order mark and stops at a NUL: neither is the canonical form.
        fail(requireCanonical ? "json_canonical" : "json_syntax");
    }
    // One set of seen keys for each object still open, innermost last. Arrays add none, and in
    // {"a":[{"a":1}]} the inner "a" goes into a set of its own and passes.
    std::vector<std::set<std::string>> keys;
    const nlohmann::json::parser_callback_t callback = [&keys](int depth, nlohmann::json::parse_event_t event,
                                                               nlohmann::json& parsed) {
        // The depth counts the containers already open: the outermost starts at 0, a value inside
        // sixteen has 16 and passes, and one inside a seventeenth has 17 and is refused.
        if (depth > kMaxDepth) fail("json_depth");
        switch (event) {
            case nlohmann::json::parse_event_t::object_start: keys.emplace_back(); break;
            case nlohmann::json::parse_event_t::key:
                if (keys.empty() || !keys.back().insert(parsed.get<std::string>()).second) fail("json_duplicate");
                break;
            case nlohmann::json::parse_event_t::object_end: keys.pop_back(); break;
            default: break;
        }
        // Returning false would drop the element from the result instead of refusing the text.
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback, true, false);
    if (requireCanonical) {
        // Serialising again and comparing bytes catches spaces, needless escapes and key order
        // together. The library sorts keys, so {"b":1,"a":2} comes back as {"a":2,"b":1} and is
        // refused.
        const std::string again = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        if (again != text) fail("json_canonical");
    }
    return value;
}

namespace {

// Compiling a pattern costs more than the P-384 verification a receipt check makes, so the
// check's own patterns are compiled once; matching against a const regex is safe on any thread.
const std::regex* compiledPattern(const std::string& pattern) {
    struct Known {
        const char* text;
        std::regex compiled;
    };
    // Built on the first call; the language makes that initialisation happen once even when
    // threads race to it.
    static const Known known[] = {
#define KOVA_PATTERN(p) {p, std::regex(p, std::regex::ECMAScript)}
        KOVA_PATTERN("[0-9a-f]{64}"),
        KOVA_PATTERN("[0-9a-f]{40}"),
        KOVA_PATTERN("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"),
        KOVA_PATTERN("[A-Za-z0-9][A-Za-z0-9._-]{0,199}"),
        KOVA_PATTERN("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"),
        KOVA_PATTERN("(0|[1-9][0-9]{0,9})(\\.(0|[1-9][0-9]{0,9})){3}"),
        KOVA_PATTERN("(0|[1-9][0-9]{0,9})(\\.(0|[1-9][0-9]{0,9})){2}"),
        KOVA_PATTERN("[A-Za-z0-9_]{1,64}"),
#undef KOVA_PATTERN
    };
    for (const Known& entry : known) {
        // Compared by spelling, so a caller's pattern has to equal the entry character for
        // character to use the compiled one.
        if (pattern == entry.text) return &entry.compiled;
    }
    return nullptr;
}

}  // namespace

bool matchesShape(const std::string& text, const std::string& pattern) {
    if (const std::regex* compiled = compiledPattern(pattern)) return std::regex_match(text, *compiled);
    return std::regex_match(text, std::regex(pattern, std::regex::ECMAScript));
}

bool hasMember(const nlohmann::json& value, const std::string& key) {
    return value.is_object() && value.find(key) != value.end();
}

void requireExactMembers(const nlohmann::json& value, std::initializer_list<const char*> names) {
    // Equal counts plus every name found leave no room for an extra member, as long as the names
    // are distinct. For names a and b, {a,b,c} fails here and {a,c} fails in the loop.
    if (!value.is_object() || value.size() != names.size()) fail("object_schema");
    for (const char* name : names) {
        if (value.find(name) == value.end()) fail("object_field");
    }
}

std::uint64_t readPositiveInteger(const nlohmann::json& object, const std::string& key, std::uint64_t max) {
    if (!hasMember(object, key)) fail("integer_type");
    const nlohmann::json& member = object.at(key);
    // Fractions and exponents are stored as floating point and stop here, even 5.0, as does a
    // literal too large for 64 bits.
    if (!member.is_number_integer()) fail("integer_type");
    // Negative values have to go before the unsigned read below, which would turn -1 into
    // 18446744073709551615. A plain 0 is stored unsigned and is refused by the bound instead.
    if (member.is_number_integer() && !member.is_number_unsigned() && member.get<std::int64_t>() <= 0) {
        fail("integer_positive");
    }
    const auto value = member.get<std::uint64_t>();
    if (value == 0 || value > max) fail("integer_bound");
    return value;
}

std::string readBoundedString(const nlohmann::json& object, const std::string& key, std::size_t maxBytes) {
    if (!hasMember(object, key) || !object.at(key).is_string()) fail("string_type");
    const auto& text = object.at(key).get_ref<const std::string&>();
    if (text.empty() || text.size() > maxBytes || text.find('\0') != std::string::npos) fail("string_bound");
    return text;
}

std::string readExpectedString(const nlohmann::json& object, const std::string& key, const std::string& expected) {
    // An empty expected value never matches, because empty text is refused before the comparison.
    std::string text = readBoundedString(object, key, 512);
    if (text != expected) fail("identity_mismatch");
    return text;
}

bool isSha256Hex(const std::string& text) {
    return matchesShape(text, "[0-9a-f]{64}") && text != std::string(64, '0');
}

std::string readSha256Hex(const nlohmann::json& object, const std::string& key) {
    // A longer text fails with "string_bound"; a shorter or upper-case one gets as far as
    // "sha256_shape".
    std::string text = readBoundedString(object, key, 64);
    if (!isSha256Hex(text)) fail("sha256_shape");
    return text;
}

}  // namespace detail
}  // namespace kova::native_release
