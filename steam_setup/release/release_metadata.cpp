/*
 * Judges the text of a driver's release metadata against values the caller supplies, and builds
 * the marker text from the same kind of version numbers. checkReleaseMetadata goes from the size
 * limit to the strict acceptance test, the parse and then firstFailure, stopping at the first
 * stage that fails. firstFailure applies its rules in a fixed order and returns a literal message,
 * or null when all hold. Its later rules rely on the first, which proves that the members they
 * index are objects.
 */
#include "steam_setup/release/release_metadata.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/json/json_door.h"
#include "steam_setup/gate/digest_text.h"

namespace kova::steam_setup {
namespace {

using json = nlohmann::json;

// A member of a kind the check cannot read.
struct UnexpectedShape {};

// A missing member reads as empty, but one that is not a string makes the library throw, which
// ends as the unexpected shape message.
std::string readString(const json& object, const char* key) { return object.value(key, std::string()); }

// Only an integer number that fits 32 bits is read: the library would take true as 1, 1.9 as 1
// and wrap 4294967297 to 1.
std::int64_t readInt32(const json& object, const char* key) {
    const auto found = object.find(key);
    // Absent reads as 0, which is neither the document version 1 nor the 3 of the two interface
    // constants.
    if (found == object.end()) return 0;
    // Unsigned comes first because the library also counts unsigned values as integers, and
    // reading a huge one as signed would turn it negative. 2147483647 is returned; 2147483648
    // throws.
    if (found->is_number_unsigned()) {
        const std::uint64_t v = found->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) throw UnexpectedShape{};
        return static_cast<std::int64_t>(v);
    }
    if (found->is_number_integer()) {
        const std::int64_t v = found->get<std::int64_t>();
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            throw UnexpectedShape{};
        return v;
    }
    throw UnexpectedShape{};
}

bool hasObject(const json& document, const char* key) {
    const auto found = document.find(key);
    return found != document.end() && found->is_object();
}

// Unlike readString, this gives false for a member of the wrong kind instead of throwing, so the
// rule that asked reports its own message.
bool stringMember(const json& object, const char* key, std::string& out) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

bool digestMember(const json& object, const char* key, const std::u16string& expected) {
    std::string text;
    return stringMember(object, key, text) && sameSha256Hex(asciiWiden(text), expected);
}

const char16_t* firstFailure(const json& document, const ExpectedDriverRelease& expected, std::uint32_t shmVersion,
                             std::uint32_t statusVersion) {
    // A version with a character outside ASCII narrows to the empty text. The rule below refuses
    // an empty one, since a missing releaseVersion also reads as empty and would otherwise match.
    const std::string infVersion = asciiNarrow(expected.infVersion);
    // The object test must stay first, because looking up a member by name with a default throws
    // on any other kind of value.
    if (!document.is_object() || readString(document, "schema") != "com.kova.driver.release" ||
        readInt32(document, "version") != 1 || readString(document, "packageKind") != "attested" || infVersion.empty() ||
        readString(document, "releaseVersion") != infVersion || !hasObject(document, "inf") || !hasObject(document, "abi") ||
        !hasObject(document, "signer") || !hasObject(document, "files")) {
        return u"release metadata identity is invalid";
    }
    // Indexing a constant document by a missing key is undefined behaviour, so this and the later
    // lookups depend on the hasObject tests above.
    const json& inf = document["inf"];
    std::string date;
    std::string version;
    if (!stringMember(inf, "date", date) || !stringMember(inf, "version", version) || version != infVersion ||
        date != asciiNarrow(expected.infDate)) {
        return u"release metadata does not match the INF DriverVer";
    }
    const json& abi = document["abi"];
    const bool abiMatches = readInt32(abi, "shmVersion") == static_cast<std::int64_t>(shmVersion) &&
                            readInt32(abi, "statusSchemaVersion") == static_cast<std::int64_t>(statusVersion);
    const auto capabilities = abi.find("capabilities");
    // The array's size is tested before its first element is read. Exactly one capability is
    // accepted, so an additional one fails even when the known one is present.
    if (!abiMatches || capabilities == abi.end() || !capabilities->is_array() || capabilities->size() != 1 ||
        !(*capabilities)[0].is_string() || (*capabilities)[0].get<std::string>() != "stream-epoch-v1") {
        return u"release metadata ABI is not this build's";
    }
    if (!digestMember(document["signer"], "certificateSha256", expected.imageSignerDigest)) {
        return u"release metadata signer is not the kova_audio.sys signer";
    }
    const json& files = document["files"];
    // With the count fixed at three and each of the three names required below, no other file can
    // be listed.
    if (files.size() != 3) return u"release metadata does not name exactly three files";
    if (!digestMember(files, "kova_audio.inf", expected.infDigest) ||
        !digestMember(files, "kova_audio.sys", expected.imageDigest) ||
        !digestMember(files, "kova_audio.cat", expected.catalogDigest)) {
        return u"release metadata file hash mismatch";
    }
    return nullptr;
}

}  // namespace

// One character outside ASCII empties the whole result instead of being dropped, so a changed text
// cannot pass for a valid one.
std::string asciiNarrow(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        if (c >= 128) return {};
        out += static_cast<char>(c);
    }
    return out;
}

std::u16string asciiWiden(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char c : text) {
        // char may be signed: without the cast a byte such as 0xC3 would be negative and pass as
        // below 128.
        if (static_cast<unsigned char>(c) >= 128) return {};
        out += static_cast<char16_t>(c);
    }
    return out;
}

std::string releaseMarkerText(std::u16string_view infVersion, std::uint32_t shmVersion, std::uint32_t statusVersion) {
    return "KOVA_RELEASE_METADATA;schema=1;driver=" + asciiNarrow(infVersion) + ";shm=" + std::to_string(shmVersion) +
           ";status=" + std::to_string(statusVersion) + ";capabilities=stream-epoch-v1";
}

bool checkReleaseMetadata(std::string_view metadata, const ExpectedDriverRelease& expected, std::uint32_t shmVersion,
                          std::uint32_t statusVersion, std::u16string* error) {
    const char16_t* failure = nullptr;
    json document;
    // Tested before any parsing, so an oversized text costs no work; exactly 1048576 bytes is
    // still accepted.
    if (metadata.empty() || metadata.size() > kReleaseMetadataLimit) {
        failure = u"release metadata is empty or oversized";
    } else if (kova::json::Strictness rules; !kova::json::isAcceptedJson(metadata, rules)) {
        failure = u"release metadata is not JSON";
    } else {
        try {
            // Strict: exceptions on, no comments, nothing but white space after the value.
            document = json::parse(metadata.begin(), metadata.end(), nullptr, true, false);
        } catch (...) {
            failure = u"release metadata is not JSON";
        }
    }
    if (!failure) {
        try {
            // Runs only on a document that parsed. What the readers throw is caught below, apart
            // from the parse, so that wrong kinds and broken JSON give different messages.
            failure = firstFailure(document, expected, shmVersion, statusVersion);
        } catch (...) {
            failure = u"release metadata has an unexpected shape";
        }
    }
    // On success error is left as it was, so only the return value tells the outcome.
    if (failure && error) *error = failure;
    return failure == nullptr;
}

}  // namespace kova::steam_setup
