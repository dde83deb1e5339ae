/*
 * Checks a three-part signed receipt and turns it into a VerifiedReceipt. verifyReceipt() splits
 * and decodes the text, picks the compiled authority named in the header, and has
 * verifyReceiptSignature() check the signature; only then is the payload parsed and compared field
 * by field with the compiled values. The base64url and hex helpers serve both steps. Every refusal
 * throws a failure word, and the result is handed out only after the last check.
 */
#include "app/store/native_release/receipt.h"

#include <atomic>
#include <cstring>

#include "app/store/native_release/fields.h"
#include "app/store/native_release/hash_object.h"
#include "app/store/native_release/strict_json.h"
#include "kova/platform/security/crypto.h"

namespace kova::native_release {

namespace {

using namespace kova::platform;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// 2^53 - 1, the largest integer up to which a double holds every whole number exactly.
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ull;
constexpr std::uint64_t kMaxAppPackageBytes = 2147483648ull;
constexpr std::uint64_t kLastSecond = 253402300799ull;  // 9999-12-31T23:59:59Z
const char* const kRoles[] = {"installer", "app_package", "engine_package", "driver_package"};

std::atomic<int> payloadParses{0};

// The reverse of kAlphabet. Padding "=" and the "+" and "/" of ordinary base64 give -1 and are
// refused by the decoder.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Releases the provider and the key on every path.
struct SignatureHandles {
    BCRYPT_ALG_HANDLE provider = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    // The key goes before the provider it was imported through.
    ~SignatureHandles() {
        if (key != nullptr) BCryptDestroyKey(key);
        if (provider != nullptr) BCryptCloseAlgorithmProvider(provider, 0);
    }
};

struct Artifact {
    std::string sha256;
    std::uint64_t bytes = 0;
};

}  // namespace

namespace detail {
int payloadParsesForTesting() { return payloadParses.load(); }
}  // namespace detail

std::string base64UrlEncode(std::string_view bytes) {
    std::string out;
    // Rounds 4n/3 up, as there is no padding: 1 byte needs 2 characters, 2 need 3, and 3 need 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        bits = (bits << 8) | c;
        count += 8;
        // Bits already written stay in the upper part of bits and are masked off with 63. The byte
        // 0x4D gives 19, "T", and leaves two bits over.
        while (count >= 6) {
            count -= 6;
            out.push_back(kAlphabet[(bits >> count) & 63]);
        }
    }
    // Fills the leftover bits with zeros on the right. For 0x4D the remaining 01 becomes 010000,
    // 16, so the text is "TQ".
    if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
    return out;
}

std::string base64UrlDecode(std::string_view text, std::size_t maxBytes) {
    // A remainder of 1 cannot occur, since one character carries only 6 bits. The 2 * maxBytes
    // test is a coarse early stop; the exact limit is kept in the loop.
    if (text.empty() || text.size() > 2 * maxBytes || text.size() % 4 == 1) fail("base64_bound");
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int value = sextet(c);
        if (value < 0) fail("base64_character");
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
            if (out.size() > maxBytes) fail("base64_bound");
        }
    }
    // Encoding again refuses texts with stray trailing bits. "TR" decodes to the same byte as "TQ"
    // but encodes back to "TQ", so one byte string has just one accepted spelling.
    if (base64UrlEncode(out) != text) fail("base64_canonical");
    return out;
}

std::string hexLower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string hexLower(const std::vector<std::uint8_t>& bytes) {
    return hexLower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void verifyReceiptSignature(std::string_view signingInput, const std::string& signature,
                            const AuthorityRecord& authority) {
    const std::string x = base64UrlDecode(authority.publicX, 48);
    const std::string y = base64UrlDecode(authority.publicY, 48);
    // The decoder only sets an upper limit, so exact lengths are checked here; the fixed-size
    // copies and the 96 passed to CNG depend on them.
    if (x.size() != 48 || y.size() != 48 || signature.size() != 96) fail("P384_shape");

    // A JWK thumbprint is taken over the members in alphabetical order without spaces.
    // ordered_json keeps insertion order, so these four assignments must stay in this sequence.
    nlohmann::ordered_json jwk;
    jwk["crv"] = "P-384";
    jwk["kty"] = "EC";
    jwk["x"] = authority.publicX;
    jwk["y"] = authority.publicY;
    const std::vector<std::uint8_t> thumbprint = detail::sha256(jwk.dump());
    // Shows that the compiled key id belongs to the compiled coordinates, so a record with a
    // mistyped key is refused before it is used.
    if (base64UrlEncode(std::string_view(reinterpret_cast<const char*>(thumbprint.data()), thumbprint.size())) !=
        authority.keyId) {
        fail("key_thumbprint");
    }

    SignatureHandles handles;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handles.provider, BCRYPT_ECDSA_P384_ALGORITHM, nullptr, 0))) {
        handles.provider = nullptr;
        fail("P384_provider");
    }
    // CNG's public key layout: an 8-byte header with magic and coordinate length, then X and Y at
    // 48 bytes each, 104 in all.
    BYTE blob[sizeof(BCRYPT_ECCKEY_BLOB) + 96];
    const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P384_MAGIC, 48};
    std::memcpy(blob, &header, sizeof header);
    std::memcpy(blob + sizeof header, x.data(), 48);
    std::memcpy(blob + sizeof header + 48, y.data(), 48);
    if (!BCRYPT_SUCCESS(BCryptImportKeyPair(handles.provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &handles.key, blob,
                                            sizeof blob, 0))) {
        handles.key = nullptr;
        fail("receipt_signature");
    }
    // The digest covers the encoded text as received, so no JSON has to be rebuilt for the check.
    const std::vector<std::uint8_t> digest = detail::sha384(std::string(signingInput));
    // The signature is r followed by s, 48 bytes each, which is the form CNG expects, so no
    // conversion is needed.
    if (!BCRYPT_SUCCESS(BCryptVerifySignature(handles.key, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                              reinterpret_cast<const BYTE*>(signature.data()), 96, 0))) {
        fail("receipt_signature");
    }
}

void verifyReceipt(std::string_view receipt, const ReleaseValues& values, std::uint64_t nowSeconds,
                   VerifiedReceipt& out) {
    using namespace detail;
    if (receipt.size() < 128 || receipt.size() > 32768) fail("receipt_bound");
    const std::size_t firstDot = receipt.find('.');
    const std::size_t lastDot = receipt.rfind('.');
    // Demands at least two dots. A third one would end up inside the payload segment, where the
    // decoder refuses it as a character outside the alphabet.
    if (firstDot == std::string_view::npos || firstDot == lastDot) fail("receipt_segments");
    const std::string headerText = base64UrlDecode(receipt.substr(0, firstDot), 4096);
    const std::string payloadText = base64UrlDecode(receipt.substr(firstDot + 1, lastDot - firstDot - 1), 24576);
    const std::string signature = base64UrlDecode(receipt.substr(lastDot + 1), 96);

    const nlohmann::json header = parse(headerText, 4096, true);
    requireExactMembers(header, {"alg", "kid", "typ"});
    if (readBoundedString(header, "alg", 512) != "ES384") fail("identity_mismatch");
    if (readBoundedString(header, "typ", 512) != "kova-native-release-receipt+jws") fail("identity_mismatch");
    // 43 characters is the base64url length of a 32-byte digest, the form a key id has.
    const std::string kid = readBoundedString(header, "kid", 43);

    if (values.authorities.empty() || values.authorities.size() > 3) fail("compiled_authority_missing");
    for (std::size_t i = 0; i < values.authorities.size(); ++i) {
        for (std::size_t j = i + 1; j < values.authorities.size(); ++j) {
            // The lookup below keeps the last match, so with two equal key ids the choice would
            // depend on the order of the list.
            if (values.authorities[i].keyId == values.authorities[j].keyId) fail("duplicate_authority");
        }
    }
    const AuthorityRecord* authority = nullptr;
    for (const AuthorityRecord& candidate : values.authorities) {
        if (candidate.keyId == kid) authority = &candidate;
    }
    if (authority == nullptr) fail("unknown_authority");

    // Everything before the last dot is what was signed. Up to this call the payload has been
    // decoded but not interpreted.
    verifyReceiptSignature(receipt.substr(0, lastDot), signature, *authority);

    // Counts only payloads whose signature held, so it stays unchanged when a receipt is refused
    // earlier.
    ++payloadParses;
    nlohmann::json payload = parse(payloadText, 24576, true);
    requireExactMembers(payload, {"schema", "receipt_id", "request_nonce", "issued_at", "expires_at", "source",
                                  "release", "artifacts", "signing", "contract_sha256"});
    if (readBoundedString(payload, "schema", 512) != "kova.native-release-receipt.v2") fail("identity_mismatch");
    if (!matchesShape(readBoundedString(payload, "receipt_id", 36),
                      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")) {
        fail("receipt_uuid");
    }
    // Checks the compiled nonce itself, so a build without a real one is refused even if the
    // receipt carries the same value.
    if (!matchesShape(values.requestNonce, "[0-9a-f]{64}") || values.requestNonce == std::string(64, '0')) {
        fail("compiled_nonce_missing");
    }
    readExpectedString(payload, "request_nonce", values.requestNonce);
    readExpectedString(payload, "contract_sha256", values.contractSha256);

    // These four are in milliseconds, while nowSeconds is in seconds.
    const std::uint64_t issued = parseTimestamp(readBoundedString(payload, "issued_at", 512));
    const std::uint64_t expires = parseTimestamp(readBoundedString(payload, "expires_at", 512));
    const std::uint64_t from = parseTimestamp(authority->validFrom);
    const std::uint64_t until = parseTimestamp(authority->validUntil);
    // The first test keeps the subtraction from wrapping. A receipt may last one hour at most:
    // 3600000 passes, 3600001 does not.
    if (expires <= issued || expires - issued > 3600000) fail("receipt_interval");
    // A receipt may be issued up to five minutes before the authority's window opens, but must be
    // issued before it closes and expire no later than that.
    if (from >= until || issued + 300000 < from || issued >= until || expires > until) fail("authority_interval");
    // Bounding nowSeconds first keeps the multiplication within 64 bits. The issue time may lie
    // 300 seconds ahead: at second 1000 the latest accepted one is 1300000 ms.
    if (nowSeconds > kLastSecond || issued > (nowSeconds + 300) * 1000) fail("future_receipt");

    const nlohmann::json& source = payload.at("source");
    requireExactMembers(source, {"repository", "commit_sha", "tree_sha", "native_inventory_sha256",
                                 "build_control_sha256"});
    if (readBoundedString(source, "repository", 512) != values.sourceRepository) fail("identity_mismatch");
    for (const char* key : {"commit_sha", "tree_sha"}) {
        const std::string sha = readBoundedString(source, key, 40);
        if (!matchesShape(sha, "[0-9a-f]{40}") || sha == std::string(40, '0')) fail("source_sha");
    }
    readSha256Hex(source, "native_inventory_sha256");
    readSha256Hex(source, "build_control_sha256");

    const nlohmann::json& release = payload.at("release");
    requireExactMembers(release, {"channel", "app_version", "engine_version", "driver_version", "publisher"});
    if (values.channel != "stable" && values.channel != "beta") fail("compiled_channel_missing");
    readExpectedString(release, "channel", values.channel);
    // Whatever the validator objects to in the compiled versions is reported under the one word
    // "atomic_version".
    try {
        validateVersion(values.appVersion, false);
        validateVersion(values.engineVersion, false);
    } catch (const std::runtime_error&) {
        fail("atomic_version");
    }
    if (values.appVersion != values.engineVersion) fail("atomic_version");
    readExpectedString(release, "app_version", values.appVersion);
    readExpectedString(release, "engine_version", values.engineVersion);
    // Called for its checks alone; the build number it returns is not needed here.
    driverBuildFromVersion(readBoundedString(release, "driver_version", 512));
    readExpectedString(release, "publisher", authority->publisher);

    const nlohmann::json& signing = payload.at("signing");
    requireExactMembers(signing, {"certificate_der_sha256", "certificate_subject", "timestamp_receipt_sha256",
                                  "release_authority_sha256"});
    readExpectedString(signing, "certificate_der_sha256", authority->certificateDerSha256);
    // The value already equals the compiled one, so this also refuses a compiled digest of the
    // wrong shape.
    readSha256Hex(signing, "certificate_der_sha256");
    readExpectedString(signing, "certificate_subject", authority->certificateSubject);
    readSha256Hex(signing, "timestamp_receipt_sha256");
    // The payload writes the key id's bytes in hex while the header has them in base64url, so the
    // compiled id is converted before comparing.
    readExpectedString(signing, "release_authority_sha256", hexLower(base64UrlDecode(authority->keyId, 32)));

    const nlohmann::json& artifacts = payload.at("artifacts");
    if (!artifacts.is_array() || artifacts.size() != 4) fail("artifact_count");
    std::vector<std::string> names;
    Artifact appPackage;
    for (std::size_t i = 0; i < 4; ++i) {
        const nlohmann::json& artifact = artifacts[i];
        requireExactMembers(artifact, {"role", "file_name", "bytes", "sha256", "signature_receipt_sha256"});
        // The artifacts must come in the order of kRoles, so position and role mean the same thing
        // below.
        if (readBoundedString(artifact, "role", 512) != kRoles[i]) fail("identity_mismatch");
        std::string name = readBoundedString(artifact, "file_name", 200);
        if (!matchesShape(name, "[A-Za-z0-9][A-Za-z0-9._-]{0,199}")) fail("artifact_name");
        for (const std::string& earlier : names) {
            if (earlier == name) fail("artifact_name");
        }
        names.push_back(std::move(name));
        const std::uint64_t bytes = readPositiveInteger(artifact, "bytes", kMaxSafeInteger);
        std::string sha = readSha256Hex(artifact, "sha256");
        if (!isSha256Hex(readBoundedString(artifact, "signature_receipt_sha256", 64))) fail("sha256_shape");
        // Index 1 is "app_package" in kRoles; only its size and digest are carried into the
        // result.
        if (i == 1) {
            if (bytes > kMaxAppPackageBytes) fail("app_package_bound");
            appPackage = Artifact{std::move(sha), bytes};
        }
    }

    VerifiedReceipt verified;
    // Moved only now because source, release, signing and artifacts are references into payload
    // and must not be used afterwards. The authority is copied, so the result does not depend on
    // the lifetime of values.
    verified.payload = std::move(payload);
    verified.authority = *authority;
    verified.appPackageSha256 = std::move(appPackage.sha256);
    verified.appPackageBytes = appPackage.bytes;
    verified.verified = true;
    out = std::move(verified);
}

}  // namespace kova::native_release
