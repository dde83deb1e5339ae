/*
 * Decides whether a file's signature is valid and comes from an accepted signer: the release
 * signer, Microsoft or the hardware compatibility publisher. Each verify function runs
 * WinVerifyTrust through a TrustCall, judges the leaf and chain found in that call's state, closes
 * the state and logs a refusal with the trust status. Signer and certificate pointers belong to
 * the state, so everything needed from them is read or copied before close(). The check functions
 * judge a signer and leaf handed to them and do not run the trust call themselves, so their caller
 * must have done so.
 */
#include "steam_setup/gate/signature_gate.h"

#include <cstring>

#include "kova/platform/crypt/cert_decode.h"
#include "kova/platform/security/security.h"
#include "steam_setup/gate/build_settings.h"
#include "steam_setup/gate/digest_text.h"
#include "steam_setup/setup_log.h"
#include "updater/trust/signature_gate.h"

namespace kova::steam_setup {
namespace p = kova::platform;
namespace {

constexpr char kOrganization[] = "2.5.4.10";
constexpr char kSerialNumber[] = "2.5.4.5";
constexpr char kEkuExtension[] = "2.5.29.37";
constexpr char kCodeSigning[] = "1.3.6.1.5.5.7.3.3";
constexpr char kPoliciesExtension[] = "2.5.29.32";
constexpr char kEvCodeSigning[] = "2.23.140.1.3";
constexpr char kWhqlUsage[] = "1.3.6.1.4.1.311.10.3.5";
constexpr char16_t kMicrosoft[] = u"Microsoft Corporation";
constexpr char16_t kWhcpSubject[] =
    u"CN=Microsoft Windows Hardware Compatibility Publisher, O=Microsoft Corporation, L=Redmond, S=Washington, C=US";
constexpr p::DWORD kTextUnits = 512;
constexpr p::DWORD kEncoding = p::X509_ASN_ENCODING | p::PKCS_7_ASN_ENCODING;

// Goes through DWORD so that a negative status keeps its 32 bits: -2146762496 prints as 800B0100.
unsigned long hex32(p::LONG status) { return static_cast<unsigned long>(static_cast<p::DWORD>(status)); }

// Empty when the digest cannot be computed. sameSha256Hex refuses an empty text, so a failed
// digest cannot match a pin.
std::u16string digestOf(p::PCCERT_CONTEXT cert) {
    std::u16string digest;
    if (!updater::certificateSha256(cert, digest)) digest.clear();
    return digest;
}

// The trust call with its state, closed again when the scope ends.
class TrustCall {
public:
    // file_ points into path_ and data_ points to file_, so all three must live at the same place
    // until the state is closed; this is one reason the class cannot be copied. Signer and leaf
    // are looked up only after status 0 and stay null otherwise.
    explicit TrustCall(const std::u16string& path) : path_(path) {
        file_ = {sizeof(p::WINTRUST_FILE_INFO), path_.c_str(), nullptr, nullptr};
        data_.cbStruct = sizeof data_;
        data_.dwUIChoice = p::WTD_UI_NONE;
        data_.fdwRevocationChecks = p::WTD_REVOKE_NONE;
        data_.dwUnionChoice = p::WTD_CHOICE_FILE;
        data_.pFile = &file_;
        data_.dwStateAction = p::WTD_STATEACTION_VERIFY;
        // Certificate data is taken from the local cache only, so the check does not wait for the
        // network.
        data_.dwProvFlags = p::WTD_CACHE_ONLY_URL_RETRIEVAL;
        status_ = p::WinVerifyTrust(p::INVALID_HANDLE_VALUE, &p::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data_);
        if (status_ != 0) return;
        p::CRYPT_PROVIDER_DATA* provider = p::WTHelperProvDataFromStateData(data_.hWVTStateData);
        signer_ = p::WTHelperGetProvSignerFromChain(provider, 0, p::FALSE, 0);
        // Element 0 of the chain is the signing certificate itself; its issuer follows at 1.
        p::CRYPT_PROVIDER_CERT* element = p::WTHelperGetProvCertFromChain(signer_, 0);
        leaf_ = element ? element->pCert : nullptr;
    }
    ~TrustCall() { close(); }
    TrustCall(const TrustCall&) = delete;
    TrustCall& operator=(const TrustCall&) = delete;

    // Runs once, whether called directly or by the destructor, and also after a failed
    // verification, since the verify action may leave state behind in that case too. The result of
    // this call is dropped, so status() still gives the verification's result afterwards, while
    // signer() and leaf() must no longer be used.
    void close() {
        if (closed_) return;
        closed_ = true;
        data_.dwStateAction = p::WTD_STATEACTION_CLOSE;
        p::WinVerifyTrust(p::INVALID_HANDLE_VALUE, &p::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data_);
    }
    // Status 0 alone is not enough: the helper lookups can still give null, and the callers read
    // through these pointers.
    bool usable() const { return status_ == 0 && signer_ && leaf_; }
    p::LONG status() const { return status_; }
    p::CRYPT_PROVIDER_SGNR* signer() const { return signer_; }
    p::PCCERT_CONTEXT leaf() const { return leaf_; }

private:
    std::u16string path_;
    p::WINTRUST_FILE_INFO file_{};
    p::WINTRUST_DATA data_{};
    p::LONG status_ = 0;
    p::CRYPT_PROVIDER_SGNR* signer_ = nullptr;
    p::PCCERT_CONTEXT leaf_ = nullptr;
    bool closed_ = false;
};

// Always false, so that callers can end with "accepted || rejected(...)". A logged status of 0
// means that the trust call passed and the refusal came from the signer checks.
bool rejected(const std::u16string& path, p::LONG status) {
    logLine(u"signature gate: REJECTED \"%ls\" (WinVerifyTrust 0x%08lX)", path.c_str(), hex32(status));
    return false;
}

// Decodes one extension value as the structure given; null when it does not decode.
template <class T>
T* decodeExtension(const p::CERT_EXTENSION& extension, p::LPCSTR kind) {
    // T must be the structure that `kind` decodes to, as the cast is unchecked. The memory is
    // allocated by the call and the caller frees it with LocalFree.
    void* decoded = nullptr;
    p::DWORD size = 0;
    if (!p::CryptDecodeObjectEx(kEncoding, kind, extension.Value.pbData, extension.Value.cbData, p::CRYPT_DECODE_ALLOC_FLAG,
                                nullptr, &decoded, &size)) {
        return nullptr;
    }
    return static_cast<T*>(decoded);
}

bool sameOid(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

}  // namespace

// Copies what the signer rules need into plain values that outlive the trust state. A null leaf
// gives an empty identity, and a null signer a chain length of 0; parts that cannot be read stay
// at their defaults, which the release rule then refuses.
SignerIdentity readSignerIdentity(p::CRYPT_PROVIDER_SGNR* signer, p::PCCERT_CONTEXT leaf) {
    SignerIdentity identity;
    if (!leaf) return identity;
    identity.leafDigest = digestOf(leaf);
    const p::CERT_INFO* info = leaf->pCertInfo;
    if (info) {
        void* decoded = nullptr;
        p::DWORD size = 0;
        if (p::CryptDecodeObjectEx(kEncoding, p::X509_NAME, info->Subject.pbData, info->Subject.cbData,
                                   p::CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size)) {
            const auto* name = static_cast<const p::CERT_NAME_INFO*>(decoded);
            // A name is a list of parts that can each hold several attributes. All are kept,
            // repeats included, because hasSingleSubjectAttribute has to see duplicates in order
            // to refuse them.
            for (p::DWORD r = 0; r < name->cRDN; ++r) {
                for (p::DWORD a = 0; a < name->rgRDN[r].cRDNAttr; ++a) {
                    const p::CERT_RDN_ATTR& attribute = name->rgRDN[r].rgRDNAttr[a];
                    char16_t text[kTextUnits] = {};
                    p::CertRDNValueToStrW(attribute.dwValueType, &attribute.Value, text, kTextUnits);
                    identity.subject.push_back({attribute.pszObjId ? attribute.pszObjId : "", text});
                }
            }
            p::LocalFree(decoded);
        }
        for (p::DWORD e = 0; e < info->cExtension; ++e) {
            const p::CERT_EXTENSION& extension = info->rgExtension[e];
            // An extension that does not decode still counts.
            if (sameOid(extension.pszObjId, kEkuExtension)) {
                ++identity.ekuExtensions;
                if (auto* usage = decodeExtension<p::CERT_ENHKEY_USAGE>(extension, p::X509_ENHANCED_KEY_USAGE)) {
                    for (p::DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
                        if (sameOid(usage->rgpszUsageIdentifier[i], kCodeSigning)) identity.codeSigningUsage = true;
                    }
                    p::LocalFree(usage);
                }
            } else if (sameOid(extension.pszObjId, kPoliciesExtension)) {
                ++identity.policiesExtensions;
                if (auto* policies = decodeExtension<p::CERT_POLICIES_INFO>(extension, p::X509_CERT_POLICIES)) {
                    for (p::DWORD i = 0; i < policies->cPolicyInfo; ++i) {
                        if (sameOid(policies->rgPolicyInfo[i].pszPolicyIdentifier, kEvCodeSigning)) identity.evPolicy = true;
                    }
                    p::LocalFree(policies);
                }
            }
        }
    }
    identity.chainLength = signer ? signer->csCertChain : 0;
    // A chain of one has no separate issuer, so issuerDigest stays empty and cannot match the
    // pinned issuer.
    if (identity.chainLength >= 2) {
        p::CRYPT_PROVIDER_CERT* issuer = p::WTHelperGetProvCertFromChain(signer, 1);
        if (issuer && issuer->pCert) identity.issuerDigest = digestOf(issuer->pCert);
    }
    return identity;
}

// The attribute must occur exactly once. With two organization values, one of them the expected
// one, count is 2 and the answer is false wherever the match stands. The comparison is exact,
// letter case included.
bool hasSingleSubjectAttribute(const SignerIdentity& identity, std::string_view objectId, std::u16string_view expected) {
    std::size_t count = 0;
    bool matched = false;
    for (const SubjectAttribute& attribute : identity.subject) {
        if (attribute.objectId != objectId) continue;
        ++count;
        matched = attribute.value == expected;
    }
    return count == 1 && matched;
}

// Two ways to be accepted: the leaf is one of the pinned certificates, or it meets every condition
// of the release identity. A pinned leaf is accepted without a look at its subject, usages or
// issuer.
bool checkEngineSigner(const std::u16string& path, p::CRYPT_PROVIDER_SGNR* signer, p::PCCERT_CONTEXT leaf) {
    const SignerIdentity identity = readSignerIdentity(signer, leaf);
    bool accepted = false;
    for (const char16_t* slot : kPinnedReleaseLeafSha256) {
        // Unused slots are empty strings and are skipped.
        if (slot[0] != 0 && sameSha256Hex(identity.leafDigest, slot)) accepted = true;
    }
    if (!accepted) {
        // The second way lets a renewed certificate pass without a new pin, as long as subject,
        // usages and issuer hold. Exactly one usage and one policies extension are required:
        // identity flags are gathered over all extensions of a kind, so with two of them a flag
        // would not tell which one set it.
        accepted = hasSingleSubjectAttribute(identity, kOrganization, kReleaseSignerOrganization) &&
                   hasSingleSubjectAttribute(identity, kSerialNumber, kReleaseSignerSerialNumber) &&
                   identity.ekuExtensions == 1 && identity.codeSigningUsage && identity.policiesExtensions == 1 &&
                   identity.evPolicy && identity.chainLength >= 2 &&
                   sameSha256Hex(identity.issuerDigest, kPinnedReleaseIssuerSha256);
    }
    logLine(u"release signer %ls \"%ls\" (leaf SHA-256 %ls)", accepted ? u"accepted" : u"refused", path.c_str(),
            identity.leafDigest.c_str());
    return accepted;
}

bool verifyReleaseSigner(const std::u16string& path) {
    TrustCall trust(path);
    const bool accepted = trust.usable() && checkEngineSigner(path, trust.signer(), trust.leaf());
    // Closing before the log line is fine because status() is a kept value, not part of the trust
    // state.
    trust.close();
    return accepted || rejected(path, trust.status());
}

bool verifyMicrosoftSigner(const std::u16string& path) {
    TrustCall trust(path);
    if (!trust.usable()) {
        trust.close();
        return rejected(path, trust.status());
    }
    const SignerIdentity identity = readSignerIdentity(trust.signer(), trust.leaf());
    // Only the organization is compared here; no certificate is pinned, so the chain has to be
    // vouched for by the trust call above.
    const bool accepted = hasSingleSubjectAttribute(identity, kOrganization, kMicrosoft);
    logLine(u"Microsoft signer %ls \"%ls\" (leaf SHA-256 %ls)", accepted ? u"accepted" : u"refused", path.c_str(),
            identity.leafDigest.c_str());
    trust.close();
    return accepted || rejected(path, trust.status());
}

// `signerDigest` may be null, and it is written only on acceptance; after a refusal it still holds
// whatever the caller put there.
bool verifyWhcpSigner(const std::u16string& path, std::u16string* signerDigest) {
    TrustCall trust(path);
    bool accepted = false;
    if (trust.usable()) {
        // Taken before the signer check so that a leaf whose digest cannot be computed is refused
        // instead of being accepted with an empty digest.
        const std::u16string digest = digestOf(trust.leaf());
        if (!digest.empty() && checkWhcpSigner(trust.signer(), trust.leaf())) {
            if (signerDigest) *signerDigest = digest;
            logLine(u"signature gate: WHCP issuing authority accepted \"%ls\" (signer certificate SHA-256 %ls)",
                    path.c_str(), digest.c_str());
            accepted = true;
        }
    }
    trust.close();
    return accepted || rejected(path, trust.status());
}

bool checkWhcpSigner(p::CRYPT_PROVIDER_SGNR* signer, p::PCCERT_CONTEXT leaf) {
    if (!signer || !leaf || !leaf->pCertInfo) return false;
    char16_t subject[kTextUnits] = {};
    // The reverse flag turns the encoded order round, so that a name stored from country to common
    // name reads CN first, as kWhcpSubject is written. Without it the exact comparison would fail.
    p::CertNameToStrW(p::X509_ASN_ENCODING, &leaf->pCertInfo->Subject, p::CERT_X500_NAME_STR | p::CERT_NAME_STR_REVERSE_FLAG,
                      subject, kTextUnits);
    bool whql = false;
    p::DWORD size = 0;
    // The first call asks for the size, the second fills the buffer. The flag limits the answer to
    // the certificate's own extension and leaves out usages set as a property in a certificate
    // store.
    if (p::CertGetEnhancedKeyUsage(leaf, p::CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size) && size > 0) {
        // 64-bit elements give the structure the alignment its pointers need; the size is rounded
        // up, so 50 bytes take 7 elements, or 56 bytes.
        std::vector<std::uint64_t> buffer((size + 7) / 8);
        auto* usage = reinterpret_cast<p::CERT_ENHKEY_USAGE*>(buffer.data());
        if (p::CertGetEnhancedKeyUsage(leaf, p::CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) {
            for (p::DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
                if (sameOid(usage->rgpszUsageIdentifier[i], kWhqlUsage)) whql = true;
            }
        }
    }
    const std::uint32_t chainLength = signer->csCertChain;
    std::u16string issuerDigest;
    std::u16string rootDigest;
    // Leaf, issuer and root, nothing more or less. For any other length both digests stay empty
    // and matchesWhcpIdentity refuses on the length.
    if (chainLength == 3) {
        p::CRYPT_PROVIDER_CERT* issuer = p::WTHelperGetProvCertFromChain(signer, 1);
        p::CRYPT_PROVIDER_CERT* root = p::WTHelperGetProvCertFromChain(signer, 2);
        if (!issuer || !issuer->pCert || !root || !root->pCert) return false;
        issuerDigest = digestOf(issuer->pCert);
        rootDigest = digestOf(root->pCert);
        if (issuerDigest.empty() || rootDigest.empty()) return false;
    }
    return matchesWhcpIdentity(subject, whql, chainLength, issuerDigest, rootDigest);
}

// The rule itself, on plain values without certificate handles. All five conditions must hold: the
// subject matches to the letter, while the digests may differ in case.
bool matchesWhcpIdentity(std::u16string_view subject, bool whqlUsage, std::uint32_t chainLength,
                         std::u16string_view issuerDigest, std::u16string_view rootDigest) {
    return subject == kWhcpSubject && whqlUsage && chainLength == 3 && sameSha256Hex(issuerDigest, kPinnedWhcpIssuerSha256) &&
           sameSha256Hex(rootDigest, kPinnedWhcpRootSha256);
}

}  // namespace kova::steam_setup
