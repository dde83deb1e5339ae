/*
 * Builds the text identity of a VST3 class and decides whether a requested text names that class.
 * Classes with at least one numeric id get the pair form; those with neither fall back to a hash
 * of vendor and name. Matching tries the exact identity first, then the looser id forms, so a name
 * identity can match only exactly.
 */
#include "engine/hosting/scan/vst3_class_uid.h"
#include "engine/hosting/scan/plugin_files.h"

#include <cstdio>
#include <optional>
#include <string_view>

namespace kova {

namespace {

constexpr std::uint64_t kNameHashStart = 0x14650fb0739d0383ull;

std::uint64_t hashBytes(std::uint64_t h, std::string_view bytes) {
    for (const char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        // Folds ASCII letters only; the bytes of multi-byte UTF-8 characters enter the hash
        // unchanged.
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        h = (h ^ b) * kFnvPrime;
    }
    return h;
}

// Eight hexadecimal digits of either case; nothing for any other text.
std::optional<std::uint32_t> parseHex8(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        value = (value << 4) | digit;
    }
    return value;
}

}  // namespace

std::string hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

std::uint64_t vst3NameHash(const std::string& vendor, const std::string& name) {
    std::uint64_t h = hashBytes(kNameHashStart, vendor);
    // The step for the zero byte: the XOR changes nothing but the multiplication does, so "ab" +
    // "c" and "a" + "bc" feed different sequences.
    h = (h ^ 0u) * kFnvPrime;
    return hashBytes(h, name);
}

std::string vst3NameIdentity(std::uint64_t hash) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("vst3:name:") + text;
}

std::string vst3ClassUid(const Vst3ClassIds& ids) {
    if (ids.uniqueId == 0 && ids.deprecatedUid == 0) return vst3NameIdentity(vst3NameHash(ids.vendor, ids.name));
    return "vst3:juce:" + hex8(ids.uniqueId) + ":" + hex8(ids.deprecatedUid);
}

bool matchesVst3ClassUid(const Vst3ClassIds& ids, const std::string& requested) {
    if (requested == vst3ClassUid(ids)) return true;
    const std::string_view uid(requested);
    const auto isId = [&ids](std::uint32_t v) { return v == ids.uniqueId || v == ids.deprecatedUid; };
    // 10 prefix characters + 8 digits + ':' + 8 digits = 27, with the second colon at index 18.
    if (uid.size() == 27 && uid.starts_with("vst3:juce:") && uid[18] == ':') {
        const auto a = parseHex8(uid.substr(10, 8));
        const auto b = parseHex8(uid.substr(19, 8));
        if (a && b) {
            // A zero half means "not given". With ids 5 and 0, "00000000:00000005" matches through
            // its second half, while a pair of two zeros matches nothing.
            if (*a == 0) return *b != 0 && isId(*b);
            return isId(*a) && (*b == 0 || isId(*b));
        }
    }
    std::string_view rest;
    // Both prefixes are treated alike: the number may equal either id.
    if (uid.starts_with("vst3:uid:")) rest = uid.substr(9);
    else if (uid.starts_with("vst3:deprecated:")) rest = uid.substr(16);
    else return false;
    const auto x = parseHex8(rest);
    if (!x) return false;
    // The zero tests keep "00000000" from matching a class that merely lacks one id.
    return (ids.uniqueId != 0 && *x == ids.uniqueId) || (ids.deprecatedUid != 0 && *x == ids.deprecatedUid);
}

}  // namespace kova
