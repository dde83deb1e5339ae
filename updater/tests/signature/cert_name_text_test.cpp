// The X.500 texts of certificate names, against strings written from Windows' documented
// rules for CertNameToStr: short names, ", " between relative names, " + " inside one, the
// last relative name first when reversed, and values quoted (inner quotes doubled) when they
// are empty, have a space at an edge or hold , + = " < > # ; or a line break.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include "kova/platform/security/code_trust.h"
#include "kova/platform/text.h"

namespace kova::platform {
namespace {

struct Part {
    const char* type;
    std::string value;
    bool joinPrevious = false;  // another value of the previous relative name
};

// Encodes the parts as a DER name in the order given. Each entry is appended at the end (location
// -1); the set argument 0 opens a new relative name, while -1 puts the entry into the one before
// it. So O followed by a joined OU gives a single relative name with two values.
std::vector<BYTE> nameDer(const std::vector<Part>& parts) {
    X509_NAME* name = X509_NAME_new();
    for (const Part& p : parts) {
        X509_NAME_add_entry_by_txt(name, p.type, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(p.value.data()),
                                   static_cast<int>(p.value.size()), -1, p.joinPrevious ? -1 : 0);
    }
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, so the bytes are copied into
    // the vector before OPENSSL_free releases them.
    const int length = i2d_X509_NAME(name, &der);
    std::vector<BYTE> out(der, der + length);
    OPENSSL_free(der);
    X509_NAME_free(name);
    return out;
}

std::string x500(std::vector<BYTE>& der, DWORD flags) {
    CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
    char16_t text[512];
    const DWORD n = CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR | flags, text, 512);
    // The count includes the terminating zero, so even an empty text gives 1.
    EXPECT_GE(n, 1u);
    return narrow(text);
}

TEST(CertNameText, WindowsX500Strings) {
    const std::vector<Part> microsoft = {{"C", "US"}, {"ST", "Washington"}, {"L", "Redmond"},
                                         {"O", "Microsoft Corporation"}, {"CN", "Microsoft Corporation"}};
    const struct {
        std::vector<Part> parts;
        const char* reversed;
        const char* encodedOrder;
    } cases[] = {
        {microsoft, "CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US",
         "C=US, S=Washington, L=Redmond, O=Microsoft Corporation, CN=Microsoft Corporation"},
        {{{"O", "Contoso, Ltd."}, {"CN", "Signer"}}, "CN=Signer, O=\"Contoso, Ltd.\"", "O=\"Contoso, Ltd.\", CN=Signer"},
        {{{"CN", "Say \"hi\""}}, "CN=\"Say \"\"hi\"\"\"", "CN=\"Say \"\"hi\"\"\""},
        {{{"CN", " leading"}}, "CN=\" leading\"", "CN=\" leading\""},
        {{{"CN", "trailing "}}, "CN=\"trailing \"", "CN=\"trailing \""},
        {{{"CN", "in the middle"}}, "CN=in the middle", "CN=in the middle"},
        {{{"OU", "a+b"}, {"OU", "x=y"}, {"OU", "#1"}, {"OU", "<t>"}, {"OU", "s;t"}},
         "OU=\"s;t\", OU=\"<t>\", OU=\"#1\", OU=\"x=y\", OU=\"a+b\"", "OU=\"a+b\", OU=\"x=y\", OU=\"#1\", OU=\"<t>\", OU=\"s;t\""},
        {{{"CN", "two\nlines"}}, "CN=\"two\nlines\"", "CN=\"two\nlines\""},
        {{{"CN", "back\\slash"}}, "CN=back\\slash", "CN=back\\slash"},
        {{{"emailAddress", "a@example.test"}, {"CN", "Mail"}}, "CN=Mail, E=a@example.test", "E=a@example.test, CN=Mail"},
        {{{"1.2.3.4", "odd"}, {"CN", "x"}}, "CN=x, OID.1.2.3.4=odd", "OID.1.2.3.4=odd, CN=x"},
        {{{"C", "US"}, {"O", "Org"}, {"OU", "Unit", true}}, "O=Org + OU=Unit, C=US", "C=US, O=Org + OU=Unit"},
        {{{"CN", "Ünïcödé"}}, "CN=Ünïcödé", "CN=Ünïcödé"},
    };
    for (const auto& c : cases) {
        // Both directions are read from the same encoded bytes, so any difference between the two
        // texts comes from the reverse flag alone.
        std::vector<BYTE> der = nameDer(c.parts);
        EXPECT_EQ(x500(der, CERT_NAME_STR_REVERSE_FLAG), c.reversed);
        EXPECT_EQ(x500(der, 0), c.encodedOrder);
    }
}

TEST(CertNameText, SizesAndTruncation) {
    std::vector<BYTE> der = nameDer({{"O", "Org"}, {"CN", "Name"}});
    CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
    const DWORD flags = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    // A null buffer of size 0 asks for the needed length: 14 characters and the terminator make
    // 15.
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, flags, nullptr, 0), 15u);  // "CN=Name, O=Org" and the end
    char16_t small[5];
    // Five units hold four characters and the terminator. The text is cut to fit, and the result
    // counts what was written, not the 15 units needed.
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, flags, small, 5), 5u);
    EXPECT_EQ(std::u16string(small), u"CN=N");
    // Damaged bytes give the empty text.
    std::vector<BYTE> damaged(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
    // The outer DER length still promises the whole name, but only the first half of the bytes is
    // there, so decoding cannot succeed.
    CERT_NAME_BLOB half{static_cast<DWORD>(damaged.size()), damaged.data()};
    char16_t text[64];
    // A result of 1 is the terminator alone.
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &half, flags, text, 64), 1u);
    EXPECT_EQ(text[0], 0);
}

}  // namespace
}  // namespace kova::platform
