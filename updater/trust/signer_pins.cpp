// The pins' values, from the build's signing_pins.h. They differ in every test build (its keys
// are made with it): only this file includes them, so that the files that check signers compile
// to the same objects in a clone in another folder.
#include "updater/trust/signer_pins.h"

#include "signing_pins.h"

namespace kova::updater {

const char16_t kReleaseSignerCertSha256[] = u"" KOVA_PIN_RELEASE_SIGNER;
const char16_t* const kReleaseSignerPins[2] = {kReleaseSignerCertSha256, u""};
const char16_t* const kOnnxRuntimePins[2] = {u"" KOVA_PIN_ONNXRUNTIME, u""};
const char16_t* const kDirectMlPins[2] = {u"" KOVA_PIN_DIRECTML, u""};
const char16_t kWhcpIntermediateSha256[] = u"" KOVA_PIN_WHCP_INTERMEDIATE;
const char16_t kWhcpRootSha256[] = u"" KOVA_PIN_WHCP_ROOT;
const char16_t kMicrosoftRootSha256[] = u"" KOVA_PIN_MICROSOFT_ROOT;
const char16_t* const kMicrosoftIntermediateSha256[2] = {u"" KOVA_PIN_MICROSOFT_INTERMEDIATE_1,
                                                         u"" KOVA_PIN_MICROSOFT_INTERMEDIATE_2};

}  // namespace kova::updater
