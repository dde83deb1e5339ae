// The verification state WinVerifyTrust leaves for the WTHelper accessors, and the signer's
// key usages and digests, over the test PKI's hardware-publisher chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/platform/security/code_trust.h"
#include "kova/platform/text.h"
#include "updater/trust/signature_gate.h"
#include "updater/tests/signature/signature_support.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;
using signature_test::SignatureWorldTest;

struct Verification {
    p::WINTRUST_FILE_INFO file{};
    p::WINTRUST_DATA data{};
    std::u16string path;

    explicit Verification(std::u16string filePath) : path(std::move(filePath)) {
        file = {sizeof file, path.c_str(), nullptr, nullptr};
        data.cbStruct = sizeof data;
        data.dwUIChoice = p::WTD_UI_NONE;
        data.dwUnionChoice = p::WTD_CHOICE_FILE;
        data.pFile = &file;
        data.dwStateAction = p::WTD_STATEACTION_VERIFY;
        data.dwProvFlags = p::WTD_CACHE_ONLY_URL_RETRIEVAL;
    }
    p::LONG verify() { return p::WinVerifyTrust(p::INVALID_HANDLE_VALUE, &p::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data); }
    // Reuses the same data, since the state handle that verify stored there is what the close
    // action releases. Only the action changes.
    void close() {
        data.dwStateAction = p::WTD_STATEACTION_CLOSE;
        EXPECT_EQ(p::WinVerifyTrust(p::INVALID_HANDLE_VALUE, &p::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data), 0);
    }
};

// Lists the key usage identifiers in the certificate's extension. On success error is 0; when the
// size query fails, the list is empty and error holds the last error, which lets a caller tell a
// missing extension from other failures.
std::vector<std::string> usagesOf(p::PCCERT_CONTEXT cert, p::DWORD& error) {
    p::DWORD size = 0;
    error = 0;
    if (!p::CertGetEnhancedKeyUsage(cert, p::CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size)) {
        error = p::GetLastError();
        return {};
    }
    // Words of 64 bits give the alignment that a structure with pointers needs. Dividing and
    // adding one never rounds below the byte size: 50 bytes become 7 words, or 56 bytes.
    std::vector<std::uint64_t> buffer(size / 8 + 1);
    auto* usage = reinterpret_cast<p::CERT_ENHKEY_USAGE*>(buffer.data());
    // A buffer one byte short must be refused with ERROR_MORE_DATA. The separate variable keeps
    // size intact for the call that should succeed.
    p::DWORD small = size - 1;
    EXPECT_FALSE(p::CertGetEnhancedKeyUsage(cert, p::CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &small));
    EXPECT_EQ(p::GetLastError(), p::ERROR_MORE_DATA);
    EXPECT_TRUE(p::CertGetEnhancedKeyUsage(cert, p::CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size));
    std::vector<std::string> out;
    // The identifiers are copied into strings because the usage structure lives in the local
    // buffer, which is gone after the return.
    for (p::DWORD i = 0; i < usage->cUsageIdentifier; ++i) out.emplace_back(usage->rgpszUsageIdentifier[i]);
    return out;
}

TEST_F(SignatureWorldTest, TheHardwarePublisherChainAsTheAccessorsGiveIt) {
    place(signature_test::fixture("hwp", "kova_audio.sys"), "C:\\pkg\\kova_audio.sys");
    Verification v(u"C:\\pkg\\kova_audio.sys");
    ASSERT_EQ(v.verify(), 0);
    p::CRYPT_PROVIDER_DATA* data = p::WTHelperProvDataFromStateData(v.data.hWVTStateData);
    ASSERT_NE(data, nullptr);
    // The file has one signer, so index 1 is already past the end and gives null.
    EXPECT_EQ(p::WTHelperGetProvSignerFromChain(data, 1, p::FALSE, 0), nullptr);
    EXPECT_EQ(p::WTHelperGetProvSignerFromChain(data, 0, p::TRUE, 0), nullptr);  // no counter-signers
    p::CRYPT_PROVIDER_SGNR* signer = p::WTHelperGetProvSignerFromChain(data, 0, p::FALSE, 0);
    ASSERT_NE(signer, nullptr);
    // Three certificates mean valid indexes 0 to 2, so index 3 below is the first that must give
    // null. The loop after it relies on this count before it dereferences each entry.
    ASSERT_EQ(signer->csCertChain, 3u);
    EXPECT_EQ(p::WTHelperGetProvCertFromChain(signer, 3), nullptr);
    // Leaf first, the trusted root last, each digest the openssl program's.
    const char* names[] = {"hwp", "hwp-int", "hwp-root"};
    for (p::DWORD i = 0; i < 3; ++i) {
        std::u16string digest;
        ASSERT_TRUE(certificateSha256(p::WTHelperGetProvCertFromChain(signer, i)->pCert, digest));
        EXPECT_EQ(p::narrow(digest), signature_test::certDigest(names[i])) << names[i];
    }
    p::PCCERT_CONTEXT leaf = p::WTHelperGetProvCertFromChain(signer, 0)->pCert;
    p::DWORD error = 0;
    EXPECT_EQ(usagesOf(leaf, error), (std::vector<std::string>{kWhcpUsage, kCodeSigningUsage}));
    // The returned list is of no interest here; the call is made for the error it leaves.
    usagesOf(p::WTHelperGetProvCertFromChain(signer, 1)->pCert, error);
    EXPECT_EQ(error, p::CRYPT_E_NOT_FOUND);  // the intermediate has no usage extension
    char16_t name[256];
    // The name has 50 characters, and the count includes the terminator.
    EXPECT_EQ(p::CertGetNameStringW(leaf, p::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256), 51u);
    EXPECT_EQ(std::u16string(name), u"Microsoft Windows Hardware Compatibility Publisher");
    SignerChain chain;
    ASSERT_TRUE(readSignerChain(signer, leaf, chain));
    EXPECT_EQ(chain.subject,
              u"CN=Microsoft Windows Hardware Compatibility Publisher, O=Microsoft Corporation, L=Redmond, S=Washington, C=US");
    EXPECT_TRUE(checkWhcpSigner(signer, leaf));
    // The subject's organization is Microsoft Corporation, yet this signer passes only the WHCP
    // check. The two policies do not stand in for each other.
    EXPECT_FALSE(checkMicrosoftSigner(signer, leaf));

    // The handle is copied first because closing sets the field to null. The copy then shows that
    // the old state is no longer recognised.
    const p::HANDLE state = v.data.hWVTStateData;
    v.close();
    EXPECT_EQ(v.data.hWVTStateData, nullptr);
    EXPECT_EQ(p::WTHelperProvDataFromStateData(state), nullptr);  // released
}

// Feeds the chain rule with plain values, so no signed file is needed. The first row is the
// accepted chain, and the rows after it change one aspect at a time: digest case, usage, length,
// swapped digests, a missing root, and the subject's case or a trailing space.
TEST_F(SignatureWorldTest, WhcpChainRules) {
    const std::u16string subject =
        u"CN=Microsoft Windows Hardware Compatibility Publisher, O=Microsoft Corporation, L=Redmond, S=Washington, C=US";
    const std::u16string intermediate = p::widen(signature_test::certDigest("hwp-int"));
    const std::u16string root = p::widen(signature_test::certDigest("hwp-root"));
    std::u16string lowerRoot = root;
    // Adding 32 turns ASCII A to F into a to f; digits stay as they are.
    for (char16_t& c : lowerRoot) c = c >= u'A' && c <= u'F' ? static_cast<char16_t>(c + 32) : c;
    const struct {
        std::u16string subject;
        bool usage;
        std::uint32_t length;
        std::u16string intermediate;
        std::u16string root;
        bool matches;
    } cases[] = {
        {subject, true, 3, intermediate, root, true},
        {subject, true, 3, intermediate, lowerRoot, true},
        {subject, false, 3, intermediate, root, false},
        {subject, true, 4, intermediate, root, false},
        {subject, true, 3, root, intermediate, false},
        {subject, true, 3, intermediate, u"", false},
        {u"CN=microsoft windows hardware compatibility publisher, O=Microsoft Corporation, L=Redmond, S=Washington, C=US",
         true, 3, intermediate, root, false},  // the subject is compared with its case
        {subject + u" ", true, 3, intermediate, root, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchesWhcpChain(c.subject, c.usage, c.length, c.intermediate, c.root), c.matches)
            << p::narrow(c.subject) << " " << c.usage << " " << c.length;
    }
}

TEST(CodeTrust, Refusals) {
    p::WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    // Any identifier other than the generic verify action will do here; the provider lookup must
    // fail before the data matters.
    const p::GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(p::WinVerifyTrust(nullptr, &other, &data), p::TRUST_E_PROVIDER_UNKNOWN);
    EXPECT_EQ(p::WinVerifyTrust(nullptr, &p::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data),
              static_cast<p::LONG>(p::HRESULT_FROM_WIN32(p::ERROR_INVALID_PARAMETER)));  // no file
    EXPECT_EQ(p::WTHelperProvDataFromStateData(&data), nullptr);  // not a state
    p::BYTE hash[32];
    // One byte less than a SHA-256 digest needs. The call must fail and write the required 32 back
    // into size.
    p::DWORD size = 31;
    EXPECT_FALSE(p::CryptHashCertificate2(u"SHA256", 0, nullptr, hash, 1, hash, &size));
    EXPECT_EQ(size, 32u);
    // By now size is 32, more than the 16 bytes of an MD5 digest, so this refusal is about the
    // algorithm and not the room.
    EXPECT_FALSE(p::CryptHashCertificate2(u"MD5", 0, nullptr, hash, 1, hash, &size));
}

}  // namespace
}  // namespace kova::updater
