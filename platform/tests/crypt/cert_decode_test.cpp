// Names, key usages and policies decoded as Windows lays them out, and name values rendered.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/crypt/cert_decode.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"

namespace kova::platform {
namespace {

// C=US (PrintableString); O=Kövä (UTF8String) + E=a@b (IA5String) in one relative name;
// CN=Zé (BMPString).
const std::vector<BYTE> kName = {
    0x30, 0x3f,                                                                     //
    0x31, 0x0b, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x06, 0x13, 0x02, 'U', 'S',   //
    0x31, 0x21,                                                                     //
    0x30, 0x0d, 0x06, 0x03, 0x55, 0x04, 0x0a, 0x0c, 0x06, 'K', 0xc3, 0xb6, 'v', 0xc3, 0xa4,
    0x30, 0x10, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x01, 0x16, 0x03, 'a', '@', 'b',
    0x31, 0x0d, 0x30, 0x0b, 0x06, 0x03, 0x55, 0x04, 0x03, 0x1e, 0x04, 0x00, 'Z', 0x00, 0xe9};
// Serves as valid input and also as refused input: once with a byte appended, and once offered as
// policies.
const std::vector<BYTE> kUsages = {0x30, 0x14, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x03,
                                   0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
const std::vector<BYTE> kPolicies = {0x30, 0x09, 0x30, 0x07, 0x06, 0x05, 0x67, 0x81, 0x0c, 0x01, 0x03};
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Renders one value into a buffer of the given number of UTF-16 units, terminator included. The
// vector has at least one element and starts zeroed, so even 0 units gives a readable, empty
// string. The result is read up to the first NUL, so the call must terminate what it writes.
std::u16string rendered(const CERT_RDN_ATTR& attribute, DWORD units = 512) {
    std::vector<char16_t> text(units ? units : 1);
    CertRDNValueToStrW(attribute.dwValueType, &attribute.Value, text.data(), units);
    return text.data();
}

TEST(CertDecode, NameInEncodedOrderWithEveryStringType) {
    void* block = nullptr;
    DWORD size = 0;
    // With the allocate flag the call makes the block itself and stores its address through the
    // output pointer, which is why the address of the pointer is passed. The names, attributes and
    // strings used below are reached through that one block, so a single LocalFree at the end
    // releases them.
    ASSERT_TRUE(CryptDecodeObjectEx(kEncoding, X509_NAME, kName.data(), static_cast<DWORD>(kName.size()),
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &block, &size));
    const auto* name = static_cast<const CERT_NAME_INFO*>(block);
    // These are ASSERTs because the table below indexes by these counts; going on with fewer
    // entries would read outside the arrays. The middle name holds two attributes, and they must
    // not be split into names of their own.
    ASSERT_EQ(name->cRDN, 3u);
    ASSERT_EQ(name->rgRDN[0].cRDNAttr, 1u);
    ASSERT_EQ(name->rgRDN[1].cRDNAttr, 2u);
    ASSERT_EQ(name->rgRDN[2].cRDNAttr, 1u);
    // The attribute member is a reference into the decoded block, so the table is valid just until
    // LocalFree.
    const struct {
        const CERT_RDN_ATTR& attribute;
        const char* oid;
        DWORD type;
        std::u16string text;
    } expected[] = {
        {name->rgRDN[0].rgRDNAttr[0], "2.5.4.6", CERT_RDN_PRINTABLE_STRING, u"US"},
        {name->rgRDN[1].rgRDNAttr[0], "2.5.4.10", CERT_RDN_UTF8_STRING, u"K\u00f6v\u00e4"},
        {name->rgRDN[1].rgRDNAttr[1], "1.2.840.113549.1.9.1", CERT_RDN_IA5_STRING, u"a@b"},
        {name->rgRDN[2].rgRDNAttr[0], "2.5.4.3", CERT_RDN_BMP_STRING, u"Z\u00e9"},
    };
    // The type is checked as well as the text, because rendering picks the character decoding from
    // it.
    for (const auto& e : expected) {
        EXPECT_STREQ(e.attribute.pszObjId, e.oid);
        EXPECT_EQ(e.attribute.dwValueType, e.type);
        EXPECT_EQ(rendered(e.attribute), e.text) << e.oid;
    }
    // A short buffer keeps what fits and the terminator; no buffer asks for the size.
    EXPECT_EQ(rendered(name->rgRDN[1].rgRDNAttr[0], 3), u"K\u00f6");
    // The size is in UTF-16 units with the terminator: four characters and one make 5, although
    // the value itself is six bytes of UTF-8.
    EXPECT_EQ(CertRDNValueToStrW(CERT_RDN_UTF8_STRING, &name->rgRDN[1].rgRDNAttr[0].Value, nullptr, 0), 5u);
    LocalFree(block);
}

TEST(CertDecode, UsagesAndPolicies) {
    void* block = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObjectEx(kEncoding, X509_ENHANCED_KEY_USAGE, kUsages.data(), static_cast<DWORD>(kUsages.size()),
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &block, &size));
    const auto* usage = static_cast<const CERT_ENHKEY_USAGE*>(block);
    ASSERT_EQ(usage->cUsageIdentifier, 2u);
    EXPECT_STREQ(usage->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.3");
    EXPECT_STREQ(usage->rgpszUsageIdentifier[1], "1.3.6.1.5.5.7.3.1");
    // Freed before the next decode stores a new address in the same variable, which would lose
    // this block.
    LocalFree(block);

    ASSERT_TRUE(CryptDecodeObjectEx(kEncoding, X509_CERT_POLICIES, kPolicies.data(), static_cast<DWORD>(kPolicies.size()),
                                    CRYPT_DECODE_ALLOC_FLAG, nullptr, &block, &size));
    const auto* policies = static_cast<const CERT_POLICIES_INFO*>(block);
    ASSERT_EQ(policies->cPolicyInfo, 1u);
    EXPECT_STREQ(policies->rgPolicyInfo[0].pszPolicyIdentifier, "2.23.140.1.3");
    // A policy without qualifiers is reported with a count of 0 and still appears in the list.
    EXPECT_EQ(policies->rgPolicyInfo[0].cPolicyQualifier, 0u);
    LocalFree(block);
}

TEST(CertDecode, CallersBufferAndRefusals) {
    DWORD size = 0;
    // Without the allocate flag, a null output asks for the size in bytes and still counts as
    // success.
    ASSERT_TRUE(CryptDecodeObjectEx(kEncoding, X509_ENHANCED_KEY_USAGE, kUsages.data(), static_cast<DWORD>(kUsages.size()),
                                    0, nullptr, nullptr, &size));
    // Elements of 64 bits give the alignment that the pointers in the decoded structure need. The
    // division plus one covers any remainder: 20 bytes would give 3 elements, or 24 bytes.
    std::vector<std::uint64_t> buffer(size / 8 + 1);
    // A separate variable, because the call may write to its size argument, and the full size is
    // needed again for the successful decode.
    DWORD shortSize = size - 1;
    EXPECT_FALSE(CryptDecodeObjectEx(kEncoding, X509_ENHANCED_KEY_USAGE, kUsages.data(), static_cast<DWORD>(kUsages.size()),
                                     0, nullptr, buffer.data(), &shortSize));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    ASSERT_TRUE(CryptDecodeObjectEx(kEncoding, X509_ENHANCED_KEY_USAGE, kUsages.data(), static_cast<DWORD>(kUsages.size()),
                                    0, nullptr, buffer.data(), &size));
    // The result lives in the caller's vector, so there is nothing to pass to LocalFree.
    EXPECT_STREQ(reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data())->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.3");

    // The value before the added byte is complete and valid, so this shows that leftover input is
    // refused and not ignored.
    std::vector<BYTE> trailing = kUsages;
    trailing.push_back(0);
    // Among the rows are a valid encoding of one structure offered as another, and no bytes at
    // all. The different kinds of bad input share one error code, so a caller can't tell them
    // apart by it.
    const struct {
        LPCSTR kind;
        std::vector<BYTE> bytes;
    } refused[] = {
        {X509_ENHANCED_KEY_USAGE, {0x05, 0x00}},
        {X509_ENHANCED_KEY_USAGE, trailing},
        {X509_CERT_POLICIES, kUsages},
        {X509_NAME, {0x30, 0x05, 0x31}},
        {X509_NAME, {}},
    };
    for (const auto& r : refused) {
        // Starts null for each row, so the check at the end shows that a refused decode hands out
        // no block that would need freeing.
        void* block = nullptr;
        EXPECT_FALSE(CryptDecodeObjectEx(kEncoding, r.kind, r.bytes.data(), static_cast<DWORD>(r.bytes.size()),
                                         CRYPT_DECODE_ALLOC_FLAG, nullptr, &block, &size));
        EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
        EXPECT_EQ(block, nullptr);
    }
}

}  // namespace
}  // namespace kova::platform
