// The store setup's release settings, fixed when the program is built. The test build takes
// them from the test PKI (store_signing_settings.h, generated with its certificates, included
// by build_settings.cpp alone so that the files that use them compile to the same objects in a
// clone in another folder).
#pragma once

namespace kova::steam_setup {

extern const char16_t kReleaseSignerOrganization[];
extern const char16_t kReleaseSignerSerialNumber[];
// An empty slot never matches.
extern const char16_t* const kPinnedReleaseLeafSha256[2];
extern const char16_t kPinnedReleaseIssuerSha256[];
extern const char16_t kPinnedWhcpIssuerSha256[];
extern const char16_t kPinnedWhcpRootSha256[];
extern const char16_t kReleaseEngineVersion[];
extern const char16_t kPinnedModelSha256[];
// The website edition's installer product identifier, the name of its uninstall key with "_is1".
inline constexpr char16_t kWebsiteEditionProductId[] = u"{4B4F5641-5550-4441-5445-520000000001}";

}  // namespace kova::steam_setup
