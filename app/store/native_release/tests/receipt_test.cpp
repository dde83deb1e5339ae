// The signed receipt against the generated fixtures: the valid receipt, one row per refusal,
// the order of the checks, and the codec helpers.
#include <gtest/gtest.h>

#include <string>

#include "app/store/native_release/receipt.h"
#include "app/store/native_release/strict_json.h"
#include "app/store/native_release/tests/failure_word.h"
#include "app/store/native_release/tests/release_proof_fixtures.h"

namespace kova::native_release {
namespace {

using testing::failureWordOf;
using testing::fixtureText;
using testing::proof;

AuthorityRecord authorityFrom(const nlohmann::json& a) {
    return AuthorityRecord{a.at("keyId"),     a.at("publicX"),           a.at("publicY"),
                           a.at("certificateDerSha256"), a.at("certificateSubject"), a.at("publisher"),
                           a.at("validFrom"), a.at("validUntil")};
}

// The signing authority goes in at index 1, behind another record, so the valid receipt verifies
// only if the lookup gets past the first entry. valuesFor edits index 1 and relies on this order.
ReleaseValues releaseValues() {
    const nlohmann::json& v = proof().at("values");
    ReleaseValues values;
    values.authorities = {authorityFrom(proof().at("other_authority")), authorityFrom(proof().at("authority"))};
    values.requestNonce = v.at("requestNonce");
    values.channel = v.at("channel");
    values.appVersion = v.at("appVersion");
    values.engineVersion = v.at("engineVersion");
    values.contractSha256 = v.at("contractSha256");
    values.sourceRepository = v.at("sourceRepository");
    return values;
}

// A row's changes to the compiled side: the signing authority's fields, or the values.
ReleaseValues valuesFor(const nlohmann::json& row) {
    ReleaseValues values = releaseValues();
    // This reference points into the vector, so it may be used only before the "values" block
    // below, where clear, resize or assignment can invalidate it.
    AuthorityRecord& authority = values.authorities[1];
    if (row.contains("authority")) {
        for (const auto& [key, value] : row.at("authority").items()) {
            const std::string text = value;
            // An unknown key is reported as a test failure instead of being skipped, since a
            // skipped change would leave the row testing the unchanged values.
            if (key == "keyId") authority.keyId = text;
            else if (key == "publicX") authority.publicX = text;
            else if (key == "publicY") authority.publicY = text;
            else if (key == "validFrom") authority.validFrom = text;
            else if (key == "validUntil") authority.validUntil = text;
            else ADD_FAILURE() << "unknown authority change " << key;
        }
    }
    if (row.contains("values")) {
        for (const auto& [key, value] : row.at("values").items()) {
            if (key == "authorities") {
                const int count = value;
                // A count of 0 empties the list. A count of 4 grows the two records to four by
                // copying the signing one into indexes 2 and 3, then renames the copies so that no
                // key ID repeats because of the copying. Any other count gives two identical
                // signing records, whatever the number. The authority changes above are already
                // applied, so the copies carry them.
                if (count == 0) values.authorities.clear();
                else if (count == 4) values.authorities.resize(4, values.authorities[1]), values.authorities[2].keyId = "c", values.authorities[3].keyId = "d";
                else values.authorities = {values.authorities[1], values.authorities[1]};
            } else if (key == "requestNonce") {
                values.requestNonce = value;
            } else if (key == "channel") {
                values.channel = value;
            } else if (key == "engineVersion") {
                values.engineVersion = value;
            } else {
                ADD_FAILURE() << "unknown values change " << key;
            }
        }
    }
    return values;
}

TEST(Receipt, TheGeneratedReceiptVerifiesAndFillsTheResult) {
    VerifiedReceipt out;
    verifyReceipt(fixtureText("full.jws"), releaseValues(), proof().at("now"), out);
    EXPECT_TRUE(out.verified);
    // The app package is the second artifact of the payload, and its digest and size are the ones
    // copied into the result.
    const nlohmann::json& app = proof().at("payload").at("artifacts").at(1);
    EXPECT_EQ(out.appPackageSha256, app.at("sha256").get<std::string>());
    EXPECT_EQ(out.appPackageBytes, app.at("bytes").get<std::uint64_t>());
    EXPECT_EQ(out.authority.keyId, proof().at("authority").at("keyId").get<std::string>());
    EXPECT_EQ(out.payload, proof().at("payload"));
    EXPECT_EQ(out.payload.at("release").at("app_version"), proof().at("values").at("appVersion"));
}

TEST(Receipt, EveryGeneratedRow) {
    const nlohmann::json rows = nlohmann::json::parse(fixtureText("receipt_rows.json"));
    // An empty or cut-off fixture would let the loop pass without testing much, so the row count
    // is checked first.
    ASSERT_GT(rows.size(), 80u);
    // Taken once before the loop, so a handle left open by one row also fails the rows after it.
    // The first name reported is the row to look at.
    const platform::CngCallCounts before = platform::cngCallCountsForTesting();
    for (const nlohmann::json& row : rows) {
        const std::string name = row.at("name");
        const ReleaseValues values = valuesFor(row);
        VerifiedReceipt out;
        // A marker value: a refused receipt must leave the result as it was, not cleared or half
        // filled.
        out.appPackageSha256 = "untouched";
        const std::string word =
            failureWordOf([&] { verifyReceipt(row.at("receipt").get<std::string>(), values, row.at("now"), out); });
        EXPECT_EQ(word, row.at("word").get<std::string>()) << name;
        // An empty word means that verifyReceipt raised no failure, so the result must then be
        // marked verified.
        if (word.empty()) {
            EXPECT_TRUE(out.verified) << name;
        } else {
            EXPECT_FALSE(out.verified) << name;
            EXPECT_EQ(out.appPackageSha256, "untouched") << name;
            EXPECT_EQ(out.appPackageBytes, 0u) << name;
        }
        // Compared after refusals as well as successes, because an early exit is where a provider,
        // hash or key handle could stay open.
        const platform::CngCallCounts after = platform::cngCallCountsForTesting();
        EXPECT_EQ(after.openProviders, before.openProviders) << name;
        EXPECT_EQ(after.openHashes, before.openHashes) << name;
        EXPECT_EQ(after.openKeys, before.openKeys) << name;
    }
}

// Looks a receipt up by its row name. A missing name records a failure and returns an empty
// string, so the caller still runs and may report a second, misleading word.
std::string rowReceipt(const std::string& name) {
    const nlohmann::json rows = nlohmann::json::parse(fixtureText("receipt_rows.json"));
    for (const nlohmann::json& row : rows) {
        if (row.at("name") == name) return row.at("receipt");
    }
    ADD_FAILURE() << "no row " << name;
    return "";
}

TEST(Receipt, NothingOfThePayloadIsReadBeforeTheSignatureVerifies) {
    VerifiedReceipt out;
    // The counter is compared with its own earlier value, not with zero, because other tests in
    // the same process parse payloads too.
    const int parses = detail::payloadParsesForTesting();
    EXPECT_EQ(failureWordOf([&] {
                  verifyReceipt(rowReceipt("a payload byte changed"), releaseValues(), proof().at("now"), out);
              }),
              "receipt_signature");
    EXPECT_EQ(detail::payloadParsesForTesting(), parses);
    // A payload that is not even JSON fails on its signature, not on its text.
    const std::string valid = fixtureText("full.jws");
    const std::size_t first = valid.find('.');
    // Keeps the header with its dot and the signature with its dot, and swaps only the middle
    // part. The new part is well-formed base64url holding broken JSON, so a reader that parsed too
    // early would raise a JSON error or move the counter.
    const std::string garbage = valid.substr(0, first + 1) + base64UrlEncode("{\"a\":") + valid.substr(valid.rfind('.'));
    EXPECT_EQ(failureWordOf([&] { verifyReceipt(garbage, releaseValues(), proof().at("now"), out); }),
              "receipt_signature");
    EXPECT_EQ(detail::payloadParsesForTesting(), parses);
}

TEST(Receipt, AThumbprintMismatchMakesNoSignatureCall) {
    VerifiedReceipt out;
    ReleaseValues values = releaseValues();
    const std::string mismatched(43, 'A');
    // Changes the compiled key ID of the signing authority only; its public coordinates stay, so
    // the ID no longer belongs to the key.
    values.authorities[1].keyId = mismatched;
    // The counters are reset here so that verifyCalls can be compared with 0. Tests that compare
    // handle counts take their own baseline and are not disturbed.
    platform::resetCngCallCountsForTesting();
    EXPECT_EQ(failureWordOf([&] {
                  verifyReceipt(rowReceipt("a thumbprint mismatch"), values, proof().at("now"), out);
              }),
              "key_thumbprint");
    EXPECT_EQ(platform::cngCallCountsForTesting().verifyCalls, 0);
}

TEST(Receipt, ProviderAndKeyFailuresAreReleased) {
    struct Row {
        platform::CngStep step;
        const char* word;
    };
    // Each row makes one CNG step fail. Provider and hash failures keep words of their own, while
    // a failed key import and a failed verification both come out as receipt_signature.
    const Row rows[] = {{platform::CngStep::OpenSignatureProvider, "P384_provider"},
                        {platform::CngStep::OpenProvider, "hash_provider"},
                        {platform::CngStep::FinishHash, "hash_finish"},
                        {platform::CngStep::ImportKeyPair, "receipt_signature"},
                        {platform::CngStep::VerifySignature, "receipt_signature"}};
    const platform::CngCallCounts before = platform::cngCallCountsForTesting();
    for (const Row& row : rows) {
        VerifiedReceipt out;
        platform::failCngStepForTesting(row.step);
        const std::string word =
            failureWordOf([&] { verifyReceipt(fixtureText("full.jws"), releaseValues(), proof().at("now"), out); });
        // Disarmed straight after the call and before any check, so the forced failure cannot
        // reach the next row or another test.
        platform::failCngStepForTesting(platform::CngStep::None);
        EXPECT_EQ(word, row.word);
        EXPECT_EQ(platform::cngCallCountsForTesting().openKeys, before.openKeys);
        EXPECT_EQ(platform::cngCallCountsForTesting().openProviders, before.openProviders);
    }
}

TEST(Receipt, GeneratedDocumentsAreCanonical) {
    for (const char* member : {"header", "payload"}) {
        // dump() writes sorted keys and no spaces, which is the form that parse demands when its
        // last argument is true.
        const std::string text = proof().at(member).dump();
        EXPECT_EQ(failureWordOf([&] { detail::parse(text, 24576, true); }), "") << member;
    }
    const std::string valid = fixtureText("full.jws");
    const std::size_t first = valid.find('.');
    const std::size_t last = valid.rfind('.');
    EXPECT_EQ(failureWordOf([&] { detail::parse(base64UrlDecode(valid.substr(0, first), 4096), 4096, true); }), "");
    // The payload lies between the two dots, and the length leaves both out: with dots at 2 and 6
    // it is 6 - 2 - 1 = 3 characters, starting at 3.
    EXPECT_EQ(failureWordOf([&] {
                  detail::parse(base64UrlDecode(valid.substr(first + 1, last - first - 1), 24576), 24576, true);
              }),
              "");
}

TEST(Receipt, Base64Url) {
    EXPECT_EQ(base64UrlEncode(""), "");
    // The bits of fb ff split into 62, 63 and 60, which gives both characters peculiar to the URL
    // alphabet, then 8.
    EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
    EXPECT_EQ(base64UrlEncode("abcd"), "YWJjZA");
    EXPECT_EQ(base64UrlDecode("YWJjZA", 4), "abcd");
    EXPECT_EQ(base64UrlDecode("-_8", 2), "\xfb\xff");
    // Not the mirror of encoding: an empty string encodes to an empty string, but decoding one is
    // refused.
    EXPECT_EQ(failureWordOf([] { base64UrlDecode("", 4); }), "base64_bound");
    // Five characters leave one over after a group of four, and its six bits cannot hold a byte.
    EXPECT_EQ(failureWordOf([] { base64UrlDecode("YWJjZ", 4); }), "base64_bound");
    // Six characters decode to four bytes, one more than the limit of 3.
    EXPECT_EQ(failureWordOf([] { base64UrlDecode("YWJjZA", 3); }), "base64_bound");
    // The last character carries four unused bits that must be zero. B sets one of them, so
    // without this check two texts would decode to "abcd".
    EXPECT_EQ(failureWordOf([] { base64UrlDecode("YWJjZB", 4); }), "base64_canonical");
    EXPECT_EQ(failureWordOf([] { base64UrlDecode("YWJjZA==", 4); }), "base64_character");
    EXPECT_EQ(failureWordOf([] { base64UrlDecode("+/8", 4); }), "base64_character");
    // The length is given because the literal starts with a zero byte, which would otherwise end
    // the string at once.
    EXPECT_EQ(hexLower(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

}  // namespace
}  // namespace kova::native_release
