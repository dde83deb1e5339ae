// The three signature gates of the files the setup takes from the store's depot: the trust
// call, then the rule of the file's kind over the signer and its chain. Each refusal ends
// with the REJECTED line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kova/platform/security/code_trust.h"

namespace kova::steam_setup {

struct SubjectAttribute {
    std::string objectId;   // dotted, empty when the certificate gives none
    std::u16string value;   // as CertRDNValueToStrW renders it, at most 511 characters
};

struct SignerIdentity {
    std::u16string leafDigest;                // empty when it cannot be made
    std::vector<SubjectAttribute> subject;    // in the encoded name's order
    std::uint64_t ekuExtensions = 0;
    bool codeSigningUsage = false;
    std::uint64_t policiesExtensions = 0;
    bool evPolicy = false;
    std::uint32_t chainLength = 0;
    std::u16string issuerDigest;              // of chain element 1; empty without one
};

bool verifyReleaseSigner(const std::u16string& path);
bool verifyMicrosoftSigner(const std::u16string& path);
// On acceptance the leaf's certificate digest goes to `signerDigest` when one is given.
bool verifyWhcpSigner(const std::u16string& path, std::u16string* signerDigest = nullptr);

bool checkEngineSigner(const std::u16string& path, platform::CRYPT_PROVIDER_SGNR* signer, platform::PCCERT_CONTEXT leaf);
SignerIdentity readSignerIdentity(platform::CRYPT_PROVIDER_SGNR* signer, platform::PCCERT_CONTEXT leaf);
bool hasSingleSubjectAttribute(const SignerIdentity& identity, std::string_view objectId, std::u16string_view expected);
bool checkWhcpSigner(platform::CRYPT_PROVIDER_SGNR* signer, platform::PCCERT_CONTEXT leaf);
bool matchesWhcpIdentity(std::u16string_view subject, bool whqlUsage, std::uint32_t chainLength,
                         std::u16string_view issuerDigest, std::u16string_view rootDigest);

}  // namespace kova::steam_setup
