/*
 * Turns the string macros of the generated settings header into UTF-16 constants: the empty u"" in
 * front of each joins with the literal after it, which gives the whole text the char16_t type the
 * header declares.
 */
#include "steam_setup/gate/build_settings.h"

#include "store_signing_settings.h"

namespace kova::steam_setup {

const char16_t kReleaseSignerOrganization[] = u"" KOVA_STORE_RELEASE_ORGANISATION;
const char16_t kReleaseSignerSerialNumber[] = u"" KOVA_STORE_RELEASE_SERIAL_NUMBER;
const char16_t* const kPinnedReleaseLeafSha256[2] = {u"" KOVA_STORE_PINNED_RELEASE_LEAF, u""};
const char16_t kPinnedReleaseIssuerSha256[] = u"" KOVA_STORE_PINNED_RELEASE_ISSUER;
const char16_t kPinnedWhcpIssuerSha256[] = u"" KOVA_STORE_PINNED_WHCP_ISSUER;
const char16_t kPinnedWhcpRootSha256[] = u"" KOVA_STORE_PINNED_WHCP_ROOT;
const char16_t kReleaseEngineVersion[] = u"" KOVA_STORE_ENGINE_VERSION;
const char16_t kPinnedModelSha256[] = u"" KOVA_STORE_MODEL_SHA256;

}  // namespace kova::steam_setup
