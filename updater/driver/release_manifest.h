// The driver release manifest kova_driver_release.json, read from its bytes: identity, ABI and
// signing members, before any of the package's files is looked at.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kova::updater {

inline constexpr std::size_t kReleaseManifestLimit = 1048576;

enum class ManifestVerdict {
    accepted,
    malformed,        // not JSON, or a member of a fixed type has another type
    identityInvalid,  // schema, version, releaseVersion, packageKind or a section object
    abiInvalid,       // inf strings, ABI numbers, capabilities, signer digest text, file count
};

struct ReleaseManifest {
    std::u16string infDate;
    std::u16string infVersion;
    std::u16string signerSha256;
    // The members of "files" that are strings, by name as written.
    std::map<std::string, std::u16string> fileDigests;
};

// `planVersion` is the driver component's version of the update plan.
ManifestVerdict readReleaseManifest(std::string_view bytes, std::u16string_view planVersion, ReleaseManifest& out);

// Both exactly 64 hexadecimal digits and equal without regard to case; every position is
// compared whatever the first difference.
bool hexDigestEquals(std::u16string_view a, std::u16string_view b);

}  // namespace kova::updater
