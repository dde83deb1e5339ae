// The store setup's release settings, fixed when the program is built. The test build takes
// them from the test PKI (store_signing_settings.h, generated with its certificates).
#pragma once

#include "store_signing_settings.h"

namespace kova::steam_setup {

inline constexpr char16_t kReleaseSignerOrganization[] = u"" KOVA_STORE_RELEASE_ORGANISATION;
inline constexpr char16_t kReleaseSignerSerialNumber[] = u"" KOVA_STORE_RELEASE_SERIAL_NUMBER;
// An empty slot never matches.
inline constexpr const char16_t* kPinnedReleaseLeafSha256[2] = {u"" KOVA_STORE_PINNED_RELEASE_LEAF, u""};
inline constexpr char16_t kPinnedReleaseIssuerSha256[] = u"" KOVA_STORE_PINNED_RELEASE_ISSUER;
inline constexpr char16_t kPinnedWhcpIssuerSha256[] = u"" KOVA_STORE_PINNED_WHCP_ISSUER;
inline constexpr char16_t kPinnedWhcpRootSha256[] = u"" KOVA_STORE_PINNED_WHCP_ROOT;
inline constexpr char16_t kReleaseEngineVersion[] = u"" KOVA_STORE_ENGINE_VERSION;
inline constexpr char16_t kPinnedModelSha256[] = u"" KOVA_STORE_MODEL_SHA256;
// The website edition's installer product identifier, the name of its uninstall key with "_is1".
inline constexpr char16_t kWebsiteEditionProductId[] = u"{4B4F5641-5550-4441-5445-520000000001}";

}  // namespace kova::steam_setup
