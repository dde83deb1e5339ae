// Any bytes as a signed image: the PE Authenticode reader, the ELF trailer reader and the
// catalogue reader with a trust store (KOVA_FUZZ_TRUST_ROOTS names a PEM file of roots; without
// it nothing is trusted). A file that passes must come with its chain.
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "security/code_signature.h"

namespace {

X509_STORE* roots() {
    static X509_STORE* store = [] {
        X509_STORE* s = X509_STORE_new();
        if (const char* path = std::getenv("KOVA_FUZZ_TRUST_ROOTS")) {
            if (BIO* bio = BIO_new_file(path, "r")) {
                while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                    X509_STORE_add_cert(s, cert);
                    X509_free(cert);
                }
                BIO_free(bio);
            }
        }
        return s;
    }();
    return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto check = kova::platform::detail::checkCodeSignature(data, size, roots());
    if (check.status == 0 && check.chain.empty()) std::abort();
    if (check.status != 0 && !check.chain.empty()) std::abort();
    return 0;
}
