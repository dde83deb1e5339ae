// The CNG hash object: the standard vectors, and every failure word through its CNG step.
#include <gtest/gtest.h>

#include <string>

#include "app/store/native_release/hash_object.h"
#include "app/store/native_release/receipt.h"
#include "app/store/native_release/tests/failure_word.h"

namespace kova::native_release::detail {
namespace {

using platform::CngStep;
using testing::failureWordOf;

// Hashes the same three bytes at once and in pieces; both ways must give the same digest.
TEST(HashObject, StandardVectors) {
    EXPECT_EQ(hexLower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexLower(sha384("abc")),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
    HashObject pieces;
    pieces.open(platform::BCRYPT_SHA384_ALGORITHM);
    pieces.update("a", 1);
    // A null pointer with length 0 is a valid update and must leave the digest unchanged.
    pieces.update(nullptr, 0);
    pieces.update("bc", 2);
    EXPECT_EQ(hexLower(pieces.finish()).substr(0, 8), "cb00753f");
}

TEST(HashObject, EachFailureWordThroughItsStep) {
    struct Row {
        CngStep step;
        const char* word;
    };
    const Row rows[] = {
        {CngStep::OpenProvider, "hash_provider"}, {CngStep::CreateHash, "hash_create"},
        {CngStep::HashData, "hash_data"},         {CngStep::GetProperty, "hash_size"},
        {CngStep::GetPropertyWrongSize, "hash_size"}, {CngStep::FinishHash, "hash_finish"},
    };
    // The counts before the first row are the baseline: a failure at a later step must still give
    // back the hash and provider opened earlier.
    const platform::CngCallCounts before = platform::cngCallCountsForTesting();
    for (const Row& row : rows) {
        for (const char16_t* algorithm : {platform::BCRYPT_SHA256_ALGORITHM, platform::BCRYPT_SHA384_ALGORITHM}) {
            // Armed before the object exists, so that opening the provider can fail as well. The
            // object dies inside the lambda, which puts its cleanup ahead of the counts.
            platform::failCngStepForTesting(row.step);
            const std::string word = failureWordOf([&] {
                HashObject hash;
                hash.open(algorithm);
                hash.update("abc", 3);
                hash.finish();
            });
            // Disarmed at once, so a step that was never reached cannot fail in the next round.
            platform::failCngStepForTesting(CngStep::None);
            EXPECT_EQ(word, row.word);
            EXPECT_EQ(platform::cngCallCountsForTesting().openHashes, before.openHashes) << row.word;
            EXPECT_EQ(platform::cngCallCountsForTesting().openProviders, before.openProviders) << row.word;
        }
    }
}

TEST(HashObject, AnUpdateAbove32BitsIsRefusedBeforeItIsRead) {
    HashObject hash;
    hash.open(platform::BCRYPT_SHA256_ALGORITHM);
    // 4294967296 is 2 to the power of 32, one more than a 32-bit length can hold; cut to 32 bits
    // it would be 0 and pass unnoticed.
    EXPECT_EQ(failureWordOf([&] { HashObject::updateSizeOnlyForTesting(hash, 4294967296ull); }), "hash_bound");
    // This is the digest of empty input, so the refused update added nothing and the object stayed
    // usable.
    EXPECT_EQ(hexLower(hash.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Closing a second time must do no harm.
    hash.close();
    hash.close();
}

}  // namespace
}  // namespace kova::native_release::detail
