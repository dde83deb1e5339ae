/*
 * Parses the driver release manifest and sorts it into one of four verdicts, going from JSON form
 * over identity to ABI and signing members. Later steps depend on earlier ones, since the sections
 * are accessed only after they were found to be objects. The caller's ReleaseManifest is filled at
 * the very end, so a refused manifest leaves it empty. Digests are copied as text here and
 * compared later through hexDigestEquals.
 */
#include "updater/driver/release_manifest.h"

#include <cwctype>
#include <nlohmann/json.hpp>

#include "kova/platform/text.h"
#include "kova/json/json_within_nesting.h"

namespace kova::updater {
namespace {

using json = nlohmann::json;

// Keeping a missing member apart from one of the wrong type lets the caller answer malformed for
// the latter, while a missing one falls through as an empty text or 0 and fails the value checks.
enum class Read { ok, absent, wrongType };

Read readText(const json& object, const char* name, std::string& out) {
    out.clear();
    const auto it = object.find(name);
    if (it == object.end()) return Read::absent;
    if (!it->is_string()) return Read::wrongType;
    out = it->get<std::string>();
    return Read::ok;
}

// A number read as an integer (a fraction is cut, as an integer read of it would).
Read readInteger(const json& object, const char* name, long long& out) {
    out = 0;
    const auto it = object.find(name);
    if (it == object.end()) return Read::absent;
    if (it->is_number_integer()) {
        out = it->get<long long>();
    } else if (it->is_number_float()) {
        const double value = it->get<double>();
        // Converting a double outside the range of long long is undefined behaviour, so such
        // values are refused first. The negated form would refuse a NaN too. Within the range 3.7
        // is read as 3.
        if (!(value > -9.2e18 && value < 9.2e18)) return Read::wrongType;
        out = static_cast<long long>(value);
    } else {
        return Read::wrongType;
    }
    return Read::ok;
}

bool isObjectMember(const json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_object();
}

bool isHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

}  // namespace

bool hexDigestEquals(std::u16string_view a, std::u16string_view b) {
    if (a.size() != 64 || b.size() != 64) return false;
    unsigned nonDigits = 0;
    unsigned differences = 0;
    for (std::size_t i = 0; i < 64; ++i) {
        // Results are gathered with OR instead of returning early, so all 64 positions are
        // visited. The digit check is separate because two equal texts of 64 times "z" show no
        // difference and must still be refused. "a" against "A" gives 0, "a" against "b" gives
        // 0x41 ^ 0x42 = 3.
        nonDigits |= static_cast<unsigned>(!isHexDigit(a[i])) | static_cast<unsigned>(!isHexDigit(b[i]));
        differences |= static_cast<unsigned>(std::towupper(a[i]) ^ std::towupper(b[i]));
    }
    return nonDigits == 0 && differences == 0;
}

ManifestVerdict readReleaseManifest(std::string_view bytes, std::u16string_view planVersion, ReleaseManifest& out) {
    out = ReleaseManifest{};
    const json root = kova::json::parseWithinNesting(bytes);
    if (root.is_discarded()) return ManifestVerdict::malformed;
    if (!root.is_object()) return ManifestVerdict::identityInvalid;

    std::string schema, releaseVersion, packageKind;
    long long version = 0;
    // Types are judged before values: "version": "1" is malformed, while "version": 2 goes on and
    // becomes identityInvalid.
    if (readText(root, "schema", schema) == Read::wrongType || readInteger(root, "version", version) == Read::wrongType ||
        readText(root, "releaseVersion", releaseVersion) == Read::wrongType ||
        readText(root, "packageKind", packageKind) == Read::wrongType) {
        return ManifestVerdict::malformed;
    }
    std::string plan;
    // A plan version that cannot be converted ends up empty and is refused below. Without that
    // check it would equal a missing releaseVersion, which is also empty.
    if (!platform::utf16ToUtf8(planVersion, plan)) plan.clear();
    if (schema != "com.kova.driver.release" || version != 1 || plan.empty() || releaseVersion != plan ||
        packageKind != "attested" || !isObjectMember(root, "inf") || !isObjectMember(root, "abi") ||
        !isObjectMember(root, "signer") || !isObjectMember(root, "files")) {
        return ManifestVerdict::identityInvalid;
    }

    // On a const json, operator[] requires the key to exist, which the isObjectMember checks above
    // have established.
    const json& inf = root["inf"];
    const json& abi = root["abi"];
    const json& signer = root["signer"];
    const json& files = root["files"];
    long long shm = 0, status = 0;
    if (readInteger(abi, "shmVersion", shm) == Read::wrongType ||
        readInteger(abi, "statusSchemaVersion", status) == Read::wrongType) {
        return ManifestVerdict::malformed;
    }
    std::string infDate, infVersion, signerDigest;
    const auto capabilities = abi.find("capabilities");
    const bool capabilitiesValid = capabilities != abi.end() && capabilities->is_array() && capabilities->size() == 1 &&
                                   (*capabilities)[0].is_string() &&
                                   (*capabilities)[0].get<std::string>() == "stream-epoch-v1";
    // In this group a wrong type gives abiInvalid, not malformed, because the texts must be read
    // as ok and the capabilities are checked as a whole.
    if (readText(inf, "date", infDate) != Read::ok || readText(inf, "version", infVersion) != Read::ok || shm != 3 ||
        status != 3 || !capabilitiesValid || readText(signer, "certificateSha256", signerDigest) != Read::ok ||
        files.size() != 3) {
        return ManifestVerdict::abiInvalid;
    }
    out.infDate = platform::widen(infDate);
    out.infVersion = platform::widen(infVersion);
    out.signerSha256 = platform::widen(signerDigest);
    for (const auto& [name, value] : files.items()) {
        // A member that is not a string is skipped although it counted towards the three. Such a
        // manifest is accepted with two digests, and checkDriverReleaseMetadata then refuses it
        // for the missing name.
        if (value.is_string()) out.fileDigests[name] = platform::widen(value.get<std::string>());
    }
    return ManifestVerdict::accepted;
}

}  // namespace kova::updater
