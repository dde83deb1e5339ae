// The release proof's costs, to be read as ratios within one run: a whole receipt check
// against one bare P-384 verification (aim: at most 3x), the pattern checks' share of it, and
// the strict canonical parse of a 24 KB payload against a plain parse (aim: at most 3x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/store/native_release/hash_object.h"
#include "app/store/native_release/receipt.h"
#include "app/store/native_release/strict_json.h"
#include "tests/support/build_paths.h"

namespace {

using namespace kova::native_release;
using namespace kova::platform;

// Opened as binary so that the bytes arrive unchanged, which a signed receipt needs. A file that
// cannot be opened gives an empty string.
std::string fixture(const std::string& name) {
    std::ifstream in(kova::test::buildTreeDir() + "/sim/release_proof/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parsed once and kept, so later calls cost only the lookup; malformed JSON throws on the first
// call.
const nlohmann::json& proof() {
    static const nlohmann::json document = nlohmann::json::parse(fixture("release_proof.json"));
    return document;
}

// Builds the expected values the receipt is checked against from the fixture's own document; at()
// throws if a key is missing, so an incomplete fixture cannot pass as empty values.
ReleaseValues values() {
    const nlohmann::json& a = proof().at("authority");
    const nlohmann::json& v = proof().at("values");
    ReleaseValues out;
    // The record is filled by position, so this order must follow the order of AuthorityRecord's
    // fields.
    out.authorities.push_back(AuthorityRecord{a.at("keyId"), a.at("publicX"), a.at("publicY"),
                                              a.at("certificateDerSha256"), a.at("certificateSubject"),
                                              a.at("publisher"), a.at("validFrom"), a.at("validUntil")});
    out.requestNonce = v.at("requestNonce");
    out.channel = v.at("channel");
    out.appVersion = v.at("appVersion");
    out.engineVersion = v.at("engineVersion");
    out.contractSha256 = v.at("contractSha256");
    out.sourceRepository = v.at("sourceRepository");
    return out;
}

void BM_VerifyReceipt(benchmark::State& state) {
    const std::string receipt = fixture("full.jws");
    const ReleaseValues release = values();
    // The time comes from the fixture and not from the clock, so the result does not depend on the
    // day the benchmark runs.
    const std::uint64_t now = proof().at("now");
    for (auto _ : state) {
        VerifiedReceipt out;
        verifyReceipt(receipt, release, now, out);
        benchmark::DoNotOptimize(out.verified);
    }
    state.counters["bytes"] = static_cast<double>(receipt.size());
}
BENCHMARK(BM_VerifyReceipt)->Unit(benchmark::kMicrosecond);

// Provider, key import, SHA-384 of the signing input and the verification, nothing else.
void BM_BareP384Verification(benchmark::State& state) {
    const std::string receipt = fixture("full.jws");
    // A compact JWS is header.payload.signature, so the last dot ends the signed text, which keeps
    // the first dot. The signature decodes to 96 bytes, 48 each for r and s.
    const std::size_t last = receipt.rfind('.');
    const std::string signingInput = receipt.substr(0, last);
    const std::string signature = base64UrlDecode(receipt.substr(last + 1), 96);
    const nlohmann::json& a = proof().at("authority");
    const std::string x = base64UrlDecode(a.at("publicX").get<std::string>(), 48);
    const std::string y = base64UrlDecode(a.at("publicY").get<std::string>(), 48);
    // The layout CNG expects for a P-384 public key: the 8-byte header, X at bytes 8 to 55 and Y
    // at 56 to 103, 104 bytes in all.
    BYTE blob[8 + 96];
    const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P384_MAGIC, 48};
    std::memcpy(blob, &header, 8);
    std::memcpy(blob + 8, x.data(), 48);
    std::memcpy(blob + 56, y.data(), 48);
    for (auto _ : state) {
        // Opened and released inside the loop, so that their cost is part of the baseline.
        BCRYPT_ALG_HANDLE provider = nullptr;
        BCRYPT_KEY_HANDLE key = nullptr;
        BCryptOpenAlgorithmProvider(&provider, BCRYPT_ECDSA_P384_ALGORITHM, nullptr, 0);
        BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob, sizeof blob, 0);
        const std::vector<std::uint8_t> digest = detail::sha384(signingInput);
        const NTSTATUS status = BCryptVerifySignature(key, nullptr, digest.data(), 48,
                                                      reinterpret_cast<const BYTE*>(signature.data()), 96, 0);
        // A failing verification could take a different time, so it is reported. The call does not
        // leave the loop body, and the handles below are still released.
        if (status != STATUS_SUCCESS) state.SkipWithError("the fixture's signature did not verify");
        BCryptDestroyKey(key);
        BCryptCloseAlgorithmProvider(provider, 0);
    }
}
BENCHMARK(BM_BareP384Verification)->Unit(benchmark::kMicrosecond);

// The pattern checks one receipt check makes, for their share of it.
void BM_ReceiptPatternChecks(benchmark::State& state) {
    // The letter a is a hex digit, so all 64 characters have to be matched before the pattern
    // succeeds.
    const std::string sha(64, 'a');
    for (auto _ : state) {
        int matched = 0;
        for (int i = 0; i < 13; ++i) matched += detail::matchesShape(sha, "[0-9a-f]{64}");
        matched += detail::matchesShape("3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c",
                                        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
        for (int i = 0; i < 2; ++i) matched += detail::matchesShape(std::string(40, 'b'), "[0-9a-f]{40}");
        for (int i = 0; i < 4; ++i) {
            matched += detail::matchesShape("2026-06-01T12:00:00.000Z",
                                            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
            // One leading character and up to 199 more, so names of 1 to 200 characters match;
            // engine.zip uses 1 + 9.
            matched += detail::matchesShape("engine.zip", "[A-Za-z0-9][A-Za-z0-9._-]{0,199}");
        }
        // The first number stands alone and the group repeats for the rest: 0, then .1 and .9. The
        // next pattern repeats it three times for a four-part version.
        matched += detail::matchesShape("0.1.9", "(0|[1-9][0-9]{0,9})(\\.(0|[1-9][0-9]{0,9})){2}") * 2;
        matched += detail::matchesShape("10.0.1.5", "(0|[1-9][0-9]{0,9})(\\.(0|[1-9][0-9]{0,9})){3}");
        // Using the sum keeps the compiler from dropping the checks whose results go into it.
        benchmark::DoNotOptimize(matched);
    }
}
BENCHMARK(BM_ReceiptPatternChecks)->Unit(benchmark::kMicrosecond);

std::string canonicalPayloadOf24k() {
    nlohmann::json items = nlohmann::json::array();
    nlohmann::json document = {{"schema", "kova.native-release-receipt.v2"}};
    // Stops at 24376 bytes or more. An entry adds about 124 bytes by then, so the text ends below
    // the 24576 that the strict parse is given as its limit.
    for (int i = 0; document.dump().size() < 24 * 1024 - 200; ++i) {
        document["items"].push_back({{"bytes", 52428800 + i},
                                     {"file_name", "member-" + std::to_string(i) + ".bin"},
                                     {"sha256", std::string(64, static_cast<char>('a' + i % 6))}});
    }
    // dump() writes the keys sorted and without spaces, the compact form the canonical parse is
    // measured on.
    return document.dump();
}

void BM_StrictCanonicalParse24k(benchmark::State& state) {
    const std::string text = canonicalPayloadOf24k();
    for (auto _ : state) benchmark::DoNotOptimize(detail::parse(text, 24576, true));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StrictCanonicalParse24k)->Unit(benchmark::kMicrosecond);

void BM_PlainParse24k(benchmark::State& state) {
    // The builder has no varying input, so both parses get identical bytes and their times can be
    // compared.
    const std::string text = canonicalPayloadOf24k();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PlainParse24k)->Unit(benchmark::kMicrosecond);

}  // namespace
