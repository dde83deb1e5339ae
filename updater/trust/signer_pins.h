// The signer certificates the update helper trusts, as SHA-256 digests of their DER form (64
// upper-case hexadecimal digits). The test build takes them from the test PKI's certificates
// (signing_pins.h, generated with them, included by signer_pins.cpp alone); an empty slot
// never matches.
#pragma once

namespace kova::updater {

// The release authority's signer: every image of the product but the driver and the runtimes.
extern const char16_t kReleaseSignerCertSha256[];
extern const char16_t* const kReleaseSignerPins[2];
extern const char16_t* const kOnnxRuntimePins[2];
extern const char16_t* const kDirectMlPins[2];
// The hardware publisher's chain, and Microsoft's code-signing chain for the runtimes.
extern const char16_t kWhcpIntermediateSha256[];
extern const char16_t kWhcpRootSha256[];
extern const char16_t kMicrosoftRootSha256[];
extern const char16_t* const kMicrosoftIntermediateSha256[2];

}  // namespace kova::updater
