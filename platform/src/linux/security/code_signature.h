// The signature readers behind WinVerifyTrust: Authenticode in PE files and the trailer of
// this platform's programs. Pure functions over the file's bytes and a trust store, so that
// the fuzzer runs them as the layer does.
#pragma once

#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kova/platform/base.h"

namespace kova::platform::detail {

struct SignatureCheck {
    LONG status = 0;
    // The signer's chain as DER certificates, leaf first and the trusted root last; filled
    // only when the status is 0.
    std::vector<std::vector<std::uint8_t>> chain;
};

// `roots` may be null (nothing trusted); `intermediates`, when given, join the certificates a
// signature carries for building its chain. Every offset and length comes from outside.
// Besides PE and ELF files, a catalogue (a DER CMS SignedData whose content is a certificate
// trust list, 1.3.6.1.4.1.311.10.1) is verified over its own content.
SignatureCheck checkCodeSignature(const std::uint8_t* data, std::size_t size, X509_STORE* roots,
                                  STACK_OF(X509)* intermediates = nullptr);

}  // namespace kova::platform::detail
