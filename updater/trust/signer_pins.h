// The signer certificates the update helper trusts, as SHA-256 digests of their DER form (64
// upper-case hexadecimal digits). The test build takes them from the test PKI's certificates
// (signing_pins.h, generated with them); an empty slot never matches.
#pragma once

#include "signing_pins.h"

namespace kova::updater {

// The release authority's signer: every image of the product but the driver and the runtimes.
inline constexpr char16_t kReleaseSignerCertSha256[] = u"" KOVA_PIN_RELEASE_SIGNER;
inline constexpr const char16_t* kReleaseSignerPins[2] = {kReleaseSignerCertSha256, u""};
inline constexpr const char16_t* kOnnxRuntimePins[2] = {u"" KOVA_PIN_ONNXRUNTIME, u""};
inline constexpr const char16_t* kDirectMlPins[2] = {u"" KOVA_PIN_DIRECTML, u""};
// The hardware publisher's chain, and Microsoft's code-signing chain for the runtimes.
inline constexpr char16_t kWhcpIntermediateSha256[] = u"" KOVA_PIN_WHCP_INTERMEDIATE;
inline constexpr char16_t kWhcpRootSha256[] = u"" KOVA_PIN_WHCP_ROOT;
inline constexpr char16_t kMicrosoftRootSha256[] = u"" KOVA_PIN_MICROSOFT_ROOT;
inline constexpr const char16_t* kMicrosoftIntermediateSha256[2] = {u"" KOVA_PIN_MICROSOFT_INTERMEDIATE_1,
                                                                    u"" KOVA_PIN_MICROSOFT_INTERMEDIATE_2};

}  // namespace kova::updater
