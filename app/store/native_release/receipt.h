// The signed release receipt: a JWS compact serialisation signed with ES384 by one of the
// release authorities compiled into the application, stating which release an installation
// is and the sizes and digests of its four artifacts. Nothing of the payload is read before
// the signature has verified.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kova::native_release {

struct AuthorityRecord {
    std::string keyId;  // base64url of the key's JWK thumbprint (43 characters)
    std::string publicX;  // base64url of the point's X, 48 bytes
    std::string publicY;
    std::string certificateDerSha256;
    std::string certificateSubject;
    std::string publisher;
    std::string validFrom;  // time stamps in the receipt's form
    std::string validUntil;
};

struct ReleaseValues {
    std::vector<AuthorityRecord> authorities;
    std::string requestNonce;
    std::string channel;
    std::string appVersion;
    std::string engineVersion;
    std::string contractSha256;
    // The source repository receipts must name; the build's own setting unless a test says
    // otherwise.
    std::string sourceRepository;
};

struct VerifiedReceipt {
    bool verified = false;
    nlohmann::json payload;
    AuthorityRecord authority;
    std::string appPackageSha256;
    std::uint64_t appPackageBytes = 0;
};

// The build's source repository setting.
const char* compiledSourceRepository();

// Throws a failure word (or the JSON library's parse error); `out` is written only on success.
void verifyReceipt(std::string_view receipt, const ReleaseValues& values, std::uint64_t nowSeconds,
                   VerifiedReceipt& out);

// The P-384 check of r‖s over the signing input against the authority's key.
void verifyReceiptSignature(std::string_view signingInput, const std::string& signature,
                            const AuthorityRecord& authority);

std::string base64UrlDecode(std::string_view text, std::size_t maxBytes);
std::string base64UrlEncode(std::string_view bytes);
std::string hexLower(const std::vector<std::uint8_t>& bytes);
std::string hexLower(std::string_view bytes);

namespace detail {
// Counts payload parses, so that a test can see none happens before the signature verifies.
int payloadParsesForTesting();
}  // namespace detail

}  // namespace kova::native_release
