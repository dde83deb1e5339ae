/*
 * Checks the Authenticode signature of executable images and then the identity of the signer.
 * signatureGate walks a folder depth first and hands each image to verifySignature, which has
 * WinVerifyTrust judge the file, picks a policy from the file's name, and compares the signer
 * certificate's SHA-256 with that policy's pins or its chain with a pinned one. readSignerChain
 * gathers the facts about a chain; the two signer checks built on it compare them. The first
 * failure ends the walk with false.
 */
#include "updater/trust/signature_gate.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/trust/signer_pins.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace p = kova::platform;
namespace {

constexpr char16_t kWhcpSubject[] =
    u"CN=Microsoft Windows Hardware Compatibility Publisher, O=Microsoft Corporation, L=Redmond, S=Washington, C=US";
constexpr char16_t kMicrosoftSubject[] =
    u"CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US";
constexpr p::DWORD kSubjectUnits = 512;
constexpr p::DWORD kPublisherUnits = 256;

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool isHex64(std::u16string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char16_t c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
           });
}

bool hasUsage(const SignerChain& chain, const char* usage) {
    return std::find(chain.keyUsages.begin(), chain.keyUsages.end(), usage) != chain.keyUsages.end();
}

bool matchesPinList(std::u16string_view digest, const char16_t* const (&pins)[2]) {
    return digestMatches(digest, pins[0]) || digestMatches(digest, pins[1]);
}

// Texts after the last full stop that make a file an executable image.
bool isExecutableImageName(std::u16string_view name) {
    // "a.dll.bak" gives ".bak" and is no image, "a.bak.dll" gives ".dll" and is one; a name
    // without a full stop is not an image.
    const std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos) return false;
    const std::u16string_view ext = name.substr(dot);
    return equalsIgnoringCase(ext, u".exe") || equalsIgnoringCase(ext, u".dll") || equalsIgnoringCase(ext, u".sys");
}

}  // namespace

// The name selects which signer is demanded and grants nothing by itself. A name that is not
// recognised gets 0, so it needs a release signer pin.
std::uint32_t trustPolicyForFile(std::u16string_view path) {
    const std::u16string leaf = privileged_input::leafName(path);
    if (equalsIgnoringCase(leaf, u"kova_audio.sys")) return 1;
    if (equalsIgnoringCase(leaf, u"DirectML.dll")) return 3;
    const std::u16string_view prefix = u"onnxruntime";
    if (leaf.size() >= prefix.size() && equalsIgnoringCase(std::u16string_view(leaf).substr(0, prefix.size()), prefix)) {
        // "onnxruntime_x.dll" gives 2, while "onnxruntime.exe" gives 0 and so needs the release
        // signer.
        return leaf.size() > 4 && equalsIgnoringCase(std::u16string_view(leaf).substr(leaf.size() - 4), u".dll") ? 2 : 0;
    }
    return 0;
}

bool digestMatches(std::u16string_view digest, std::u16string_view pin) {
    // Refusing anything but 64 digits first keeps the loop below in range and stops two empty
    // texts from comparing equal.
    if (!isHex64(digest) || !isHex64(pin)) return false;
    // Every position is compared, whatever the first difference.
    unsigned differences = 0;
    for (std::size_t i = 0; i < 64; ++i) differences |= static_cast<unsigned>(lower(digest[i]) ^ lower(pin[i]));
    return differences == 0;
}

bool certificateSha256(p::PCCERT_CONTEXT cert, std::u16string& out) {
    if (!cert) return false;
    p::BYTE hash[64];
    p::DWORD size = sizeof hash;
    // The hash covers the whole encoded certificate, so a renewed certificate has another digest
    // even with the same key. The buffer has room for 64 bytes, but a size other than 32 is
    // refused.
    if (!p::CryptHashCertificate2(u"SHA256", 0, nullptr, cert->pbCertEncoded, cert->cbCertEncoded, hash, &size) ||
        size != 32) {
        return false;
    }
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    out.clear();
    for (p::DWORD i = 0; i < size; ++i) {
        out += kDigits[hash[i] >> 4];
        out += kDigits[hash[i] & 15];
    }
    return true;
}

bool readSignerChain(p::CRYPT_PROVIDER_SGNR* signer, p::PCCERT_CONTEXT signerCert, SignerChain& out) {
    out = SignerChain{};
    if (!signer || !signerCert || !signerCert->pCertInfo) return false;
    char16_t subject[kSubjectUnits] = {};
    // The reversed X.500 order puts the common name first, as in the subject constants. Those are
    // compared exactly, case and spacing included, so changing these flags would break both signer
    // checks.
    p::CertNameToStrW(p::X509_ASN_ENCODING, &signerCert->pCertInfo->Subject,
                      p::CERT_X500_NAME_STR | p::CERT_NAME_STR_REVERSE_FLAG, subject, kSubjectUnits);
    out.subject = subject;
    p::DWORD size = 0;
    // The first call asks for the size alone, the second fills the buffer. A certificate without
    // the extension leaves keyUsages empty, and the usage checks then fail.
    if (p::CertGetEnhancedKeyUsage(signerCert, p::CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size) && size > 0) {
        // Units of 64 bits align the buffer for the pointers inside the structure; a size of 20
        // bytes becomes (20 + 7) / 8 = 3 units.
        std::vector<std::uint64_t> buffer((size + 7) / 8);
        auto* usage = reinterpret_cast<p::CERT_ENHKEY_USAGE*>(buffer.data());
        if (p::CertGetEnhancedKeyUsage(signerCert, p::CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) {
            for (p::DWORD i = 0; i < usage->cUsageIdentifier; ++i) out.keyUsages.emplace_back(usage->rgpszUsageIdentifier[i]);
        }
    }
    out.chainLength = signer->csCertChain;
    // Returns true with both digests empty; the callers refuse such a chain by its length. In a
    // chain of 3, element 0 is the signer's certificate, 1 the intermediate and 2 the root.
    if (out.chainLength != 3) return true;
    p::CRYPT_PROVIDER_CERT* intermediate = p::WTHelperGetProvCertFromChain(signer, 1);
    p::CRYPT_PROVIDER_CERT* root = p::WTHelperGetProvCertFromChain(signer, 2);
    if (!intermediate || !intermediate->pCert || !root || !root->pCert) return false;
    return certificateSha256(intermediate->pCert, out.intermediateSha256) &&
           certificateSha256(root->pCert, out.rootSha256);
}

bool matchesWhcpChain(std::u16string_view subject, bool hasDriverUsage, std::uint32_t chainLength,
                      std::u16string_view intermediateSha256, std::u16string_view rootSha256) {
    return subject == kWhcpSubject && hasDriverUsage && chainLength == 3 &&
           digestMatches(intermediateSha256, kWhcpIntermediateSha256) && digestMatches(rootSha256, kWhcpRootSha256);
}

bool checkWhcpSigner(p::CRYPT_PROVIDER_SGNR* signer, p::PCCERT_CONTEXT signerCert) {
    SignerChain chain;
    if (!readSignerChain(signer, signerCert, chain)) return false;
    return matchesWhcpChain(chain.subject, hasUsage(chain, kWhcpUsage), chain.chainLength, chain.intermediateSha256,
                            chain.rootSha256);
}

bool checkMicrosoftSigner(p::CRYPT_PROVIDER_SGNR* signer, p::PCCERT_CONTEXT signerCert) {
    SignerChain chain;
    if (!readSignerChain(signer, signerCert, chain)) return false;
    // The intermediate may match either of two pins, the root has one. The signer's own
    // certificate is not pinned here, so another one from the same chain passes if its subject and
    // usages fit.
    return hasUsage(chain, kMicrosoftCodeUsage) && hasUsage(chain, kCodeSigningUsage) &&
           chain.subject == kMicrosoftSubject && chain.chainLength == 3 &&
           digestMatches(chain.rootSha256, kMicrosoftRootSha256) &&
           matchesPinList(chain.intermediateSha256, kMicrosoftIntermediateSha256);
}

bool verifySignature(std::u16string_view path, std::u16string* signerSha256) {
    // The copy gives the system calls a terminated string, which a string_view does not promise.
    // It must outlive both WinVerifyTrust calls, because fileInfo points into it.
    const std::u16string file(path);
    p::WINTRUST_FILE_INFO fileInfo{sizeof(p::WINTRUST_FILE_INFO), file.c_str(), nullptr, nullptr};
    p::WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = p::WTD_UI_NONE;
    data.fdwRevocationChecks = p::WTD_REVOKE_NONE;
    data.dwUnionChoice = p::WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = p::WTD_STATEACTION_VERIFY;
    // Keeps URL retrieval to the local cache, so that verification does not wait for the network.
    data.dwProvFlags = p::WTD_CACHE_ONLY_URL_RETRIEVAL;
    const p::LONG status = p::WinVerifyTrust(p::INVALID_HANDLE_VALUE, &p::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);

    std::u16string publisher;
    std::u16string digest;
    bool accepted = false;
    const std::uint32_t policy = trustPolicyForFile(path);
    if (status == 0) {
        p::CRYPT_PROVIDER_DATA* provider = p::WTHelperProvDataFromStateData(data.hWVTStateData);
        p::CRYPT_PROVIDER_SGNR* signer = p::WTHelperGetProvSignerFromChain(provider, 0, p::FALSE, 0);
        p::CRYPT_PROVIDER_CERT* cert = p::WTHelperGetProvCertFromChain(signer, 0);
        if (cert && cert->pCert) {
            char16_t name[kPublisherUnits] = {};
            p::CertGetNameStringW(cert->pCert, p::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, kPublisherUnits);
            publisher = name;
            if (certificateSha256(cert->pCert, digest)) {
                if (policy == 1) {
                    accepted = checkWhcpSigner(signer, cert->pCert);
                } else {
                    // For policies 2 and 3 a matching pin is enough, and Microsoft's chain is
                    // tried only when no pin matches; policy 0 has its pins alone.
                    const auto& pins = policy == 2 ? kOnnxRuntimePins : policy == 3 ? kDirectMlPins : kReleaseSignerPins;
                    accepted = matchesPinList(digest, pins) ||
                               ((policy == 2 || policy == 3) && checkMicrosoftSigner(signer, cert->pCert));
                }
            }
        }
    }
    // Releases the state the verify call set up, also when verification failed. provider, signer
    // and cert belong to that state, so they must not be used from here on; publisher and digest
    // are copies and stay usable for the log.
    data.dwStateAction = p::WTD_STATEACTION_CLOSE;
    p::WinVerifyTrust(p::INVALID_HANDLE_VALUE, &p::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);

    if (!accepted) {
        logLine(u"signature gate: REJECTED \"%s\" (WinVerifyTrust 0x%08lX, publisher \"%s\", signer certificate SHA-256 \"%s\")",
                file.c_str(), static_cast<unsigned long>(static_cast<p::DWORD>(status)), publisher.c_str(), digest.c_str());
        return false;
    }
    if (policy == 1) {
        logLine(u"signature gate: WHCP issuing authority accepted \"%s\" (signer certificate SHA-256 \"%s\")", file.c_str(),
                digest.c_str());
    }
    if (signerSha256) *signerSha256 = digest;
    return true;
}

bool signatureGate(std::u16string_view folder) {
    const std::u16string base(folder);
    const std::u16string pattern = base + u"\\*";
    p::WIN32_FIND_DATAW found{};
    p::HANDLE find = p::FindFirstFileW(pattern.c_str(), &found);
    if (find == p::INVALID_HANDLE_VALUE) return false;
    // The listing's attributes are the entry's own, as GetFileAttributesW reports them: no
    // second query a file.
    std::vector<std::pair<std::u16string, p::DWORD>> entries;
    do {
        const std::u16string name = found.cFileName;
        if (name != u"." && name != u"..") entries.emplace_back(name, found.dwFileAttributes);
    } while (p::FindNextFileW(find, &found));
    // FindNextFileW also returns false on an error; this code alone means the listing is complete.
    // It has to be read before FindClose, which may change the last error.
    const bool listed = p::GetLastError() == p::ERROR_NO_MORE_FILES;
    p::FindClose(find);
    if (!listed) return false;
    for (const auto& [name, attributes] : entries) {
        const std::u16string path = base + u"\\" + name;
        if (attributes & p::FILE_ATTRIBUTE_DIRECTORY) {
            // A folder that is a link or junction is refused instead of entered, since its target
            // could lie outside the tree or lead back into it.
            if (attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) {
                logLine(u"signature gate: unexpected reparse point \"%s\"", path.c_str());
                return false;
            }
            if (!signatureGate(path)) return false;
            continue;
        }
        // Other files are passed over, so a folder without images gives true.
        if (isExecutableImageName(name) && !verifySignature(path)) return false;
    }
    return true;
}

}  // namespace kova::updater
