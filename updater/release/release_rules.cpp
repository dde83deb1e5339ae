/*
 * Judges versions, channels, digests and release answers from their text alone, and builds the
 * request path. checkReleaseAnswer first requires the right shape, then compares the fields with
 * the plan and writes the size last, so a broken answer (Malformed) can be told from one that
 * disagrees with the plan (Mismatch). No function here keeps state.
 */
#include "updater/release/release_rules.h"

#include <nlohmann/json.hpp>

#include "updater/trust/install_paths.h"
#include "updater/state/journal_values.h"
#include "updater/text/utf8_text.h"
#include "kova/json/json_within_nesting.h"

namespace kova::updater {

using json = nlohmann::json;

bool parseVersion(std::u16string_view text, std::array<std::uint32_t, 4>& parts) {
    parts = {0, 0, 0, 0};
    // Has to come before the loop, which subtracts '0' from whatever is not a dot and advances the
    // index at each dot without a bound of its own.
    if (!isDottedVersion(text)) return false;
    std::size_t index = 0;
    std::uint64_t value = 0;
    for (char16_t c : text) {
        if (c == u'.') {
            parts[index++] = static_cast<std::uint32_t>(value);
            value = 0;
            continue;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    // The last part has no dot after it and is stored here: "1.10" puts 1 in parts[0] at the dot
    // and 10 in parts[1] now, giving {1, 10, 0, 0}.
    parts[index] = static_cast<std::uint32_t>(value);
    return true;
}

bool isValidChannel(std::u16string_view text) {
    if (text.empty() || text.size() > 32) return false;
    for (char16_t c : text) {
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_')) return false;
    }
    return true;
}

bool isSha256Hex(std::u16string_view text) {
    if (text.size() != 64) return false;
    for (char16_t c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return false;
    }
    return true;
}

std::u16string releaseRequestPath(std::u16string_view component, std::u16string_view version,
                                  std::u16string_view channel) {
    std::u16string path = u"/v1/update/verify/";
    path.append(component).append(u"/").append(version).append(u"?channel=").append(channel);
    // The protocol number is written as a single character, '0' + 3, which works for 0 to 9 only.
    path.append(u"&updaterProtocol=").append(1, static_cast<char16_t>(u'0' + kUpdaterProtocol));
    return path;
}

ReleaseAnswer checkReleaseAnswer(std::string_view body, std::u16string_view component, std::u16string_view version,
                                 std::u16string_view channel, std::u16string_view sha256, std::uint64_t& size) {
    const json root = kova::json::parseWithinNesting(body);
    if (root.is_discarded() || !root.is_object()) return ReleaseAnswer::Malformed;
    // A missing key and a value that is not a string are the same failure to the caller.
    const auto text = [&root](const char* key, std::u16string& out) {
        const auto found = root.find(key);
        if (found == root.end() || !found->is_string()) return false;
        out = wideFromUtf8(found->get_ref<const std::string&>());
        return true;
    };
    std::u16string answeredComponent, answeredVersion, answeredChannel, answeredSha;
    const auto sizeField = root.find("size");
    // is_number_integer is false for a fraction, so a size of 1.5 is Malformed, while the integers
    // 0 and -5 go on and end as Mismatch.
    if (!text("component", answeredComponent) || !text("version", answeredVersion) ||
        !text("channel", answeredChannel) || !text("sha256", answeredSha) || sizeField == root.end() ||
        !sizeField->is_number_integer()) {
        return ReleaseAnswer::Malformed;
    }
    if (!equalsIgnoringCase(answeredComponent, component) || answeredVersion != version ||
        answeredChannel != channel || !equalsIgnoringCase(answeredSha, sha256) || !isSha256Hex(answeredSha)) {
        return ReleaseAnswer::Mismatch;
    }
    std::uint64_t answeredSize = 0;
    // The parser keeps non-negative integers as unsigned and negative ones as signed, so a
    // negative size is refused below before the cast could turn it into a huge one.
    if (sizeField->is_number_unsigned()) {
        answeredSize = sizeField->get<std::uint64_t>();
    } else {
        const std::int64_t value = sizeField->get<std::int64_t>();
        if (value < 1) return ReleaseAnswer::Mismatch;
        answeredSize = static_cast<std::uint64_t>(value);
    }
    if (answeredSize < 1 || answeredSize > kMaxAuthorizedArchiveBytes) return ReleaseAnswer::Mismatch;
    size = answeredSize;
    return ReleaseAnswer::Matches;
}

}  // namespace kova::updater
