// The signature gate: an executable image is trusted only when its signature is valid and its
// signer is the one its name calls for (the driver: the hardware publisher's chain; the
// machine-learning runtimes: their pins or Microsoft's pinned chain; everything else: the
// release signer's pin). Rejections are logged with the status, publisher and signer digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kova/platform/security/code_trust.h"

namespace kova::updater {

struct SignerChain {
    std::u16string subject;              // X.500 text, common name first
    std::vector<std::string> keyUsages;  // the enhanced key usage extension's identifiers
    std::uint32_t chainLength = 0;
    std::u16string intermediateSha256;  // chain certificate 1, only for a chain of 3
    std::u16string rootSha256;          // chain certificate 2, only for a chain of 3
};

inline constexpr char kWhcpUsage[] = "1.3.6.1.4.1.311.10.3.5";
inline constexpr char kMicrosoftCodeUsage[] = "1.3.6.1.4.1.311.76.8.1";
inline constexpr char kCodeSigningUsage[] = "1.3.6.1.5.5.7.3.3";

// 0 own release, 1 hardware publisher, 2 runtime library, 3 machine-learning library.
std::uint32_t trustPolicyForFile(std::u16string_view path);

// Both exactly 64 hexadecimal digits and equal ignoring case.
bool digestMatches(std::u16string_view digest, std::u16string_view pin);

bool certificateSha256(platform::PCCERT_CONTEXT cert, std::u16string& out);
bool readSignerChain(platform::CRYPT_PROVIDER_SGNR* signer, platform::PCCERT_CONTEXT signerCert, SignerChain& out);
bool matchesWhcpChain(std::u16string_view subject, bool hasDriverUsage, std::uint32_t chainLength,
                      std::u16string_view intermediateSha256, std::u16string_view rootSha256);
bool checkWhcpSigner(platform::CRYPT_PROVIDER_SGNR* signer, platform::PCCERT_CONTEXT signerCert);
bool checkMicrosoftSigner(platform::CRYPT_PROVIDER_SGNR* signer, platform::PCCERT_CONTEXT signerCert);

// On success `signerSha256` (may be null) receives the signer certificate's digest.
bool verifySignature(std::u16string_view path, std::u16string* signerSha256 = nullptr);
// Every ".exe", ".dll" and ".sys" below the folder must pass verifySignature.
bool signatureGate(std::u16string_view folder);

}  // namespace kova::updater
