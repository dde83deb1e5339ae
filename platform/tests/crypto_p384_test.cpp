// SHA-384, the hash without a caller's object buffer, and the refusals of the P-384 key and
// signature calls (valid signatures are checked against independently made receipts).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kova/platform/security/crypto.h"
#include "tests/support/hex_text.h"

namespace kova::platform {
namespace {

std::string hex(const BYTE* bytes, std::size_t count) { return test::hexText(bytes, count); }

TEST(CngSha384, DigestLengthAndTheStandardVectorWithoutAnObjectBuffer) {
    // A snapshot to compare against, so the checks measure what this test opens and closes and
    // don't rely on the counts starting at zero.
    const CngCallCounts before = cngCallCountsForTesting();
    BCRYPT_ALG_HANDLE provider = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA384_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    ULONG length = 0;
    ULONG written = 0;
    ASSERT_EQ(BCryptGetProperty(provider, BCRYPT_HASH_LENGTH, reinterpret_cast<BYTE*>(&length), sizeof length,
                                &written, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(length, 48u);
    BCRYPT_HASH_HANDLE hash = nullptr;
    // A null buffer with length 0 is valid, unlike a buffer that is too small, which is refused.
    // The caller then has no memory to keep alive for the hash.
    ASSERT_EQ(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(cngCallCountsForTesting().openHashes, before.openHashes + 1);
    const BYTE abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(BCryptHashData(hash, abc, 3, 0), STATUS_SUCCESS);
    BYTE digest[48];
    // 32 bytes would suit SHA-256 but not this algorithm. As the next call shows, the hash can
    // still be finished after the refusal.
    EXPECT_EQ(BCryptFinishHash(hash, digest, 32, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptFinishHash(hash, digest, 48, 0), STATUS_SUCCESS);
    EXPECT_EQ(hex(digest, 48),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_SUCCESS);
    // Back to the starting value, so the destroy lowered the count once and the refused second
    // destroy didn't lower it again.
    EXPECT_EQ(cngCallCountsForTesting().openHashes, before.openHashes);
    EXPECT_EQ(cngCallCountsForTesting().openProviders, before.openProviders);
}

TEST(CngSha384, Sha256ReportsItsOwnDigestLength) {
    BCRYPT_ALG_HANDLE provider = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    ULONG length = 0;
    ULONG written = 0;
    ASSERT_EQ(BCryptGetProperty(provider, BCRYPT_HASH_LENGTH, reinterpret_cast<BYTE*>(&length), sizeof length,
                                &written, 0),
              STATUS_SUCCESS);
    // The length follows the algorithm the provider was opened with: 256 bits are 32 bytes here,
    // against 48 for SHA-384.
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_SUCCESS);
}

// The generator point of P-384: a valid public key.
std::vector<BYTE> generatorBlob() {
    const char* x = "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7";
    const char* y = "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f";
    // The blob is an 8-byte header, the magic and the 48-byte length of one coordinate, followed
    // by X and then Y with the highest byte first. That makes 8 + 48 + 48 = 104 bytes, the size
    // the import calls pass.
    std::vector<BYTE> blob(8);
    const ULONG header[2] = {BCRYPT_ECDSA_PUBLIC_P384_MAGIC, 48};
    std::memcpy(blob.data(), header, sizeof header);
    for (const char* text : {x, y}) {
        // Two hex digits make one byte, so 96 digits give 48 bytes; the first pair, "aa", becomes
        // 170.
        for (int i = 0; i < 96; i += 2) blob.push_back(static_cast<BYTE>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    }
    return blob;
}

TEST(CngP384, KeyImportRefusals) {
    BCRYPT_ALG_HANDLE provider = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&provider, BCRYPT_ECDSA_P384_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The provider was opened for signatures, so it can't create a hash.
    EXPECT_EQ(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
    const std::vector<BYTE> good = generatorBlob();
    BCRYPT_KEY_HANDLE key = nullptr;
    std::vector<BYTE> wrongMagic = good;
    // Flipping one bit in the first byte changes the magic and leaves the point itself valid.
    wrongMagic[0] ^= 1;
    std::vector<BYTE> offCurve = good;
    // Changes the last byte of Y from 5f to 5e. For a given X the curve has just two Y values, Y
    // and its negative, so the new point is off the curve even though the blob has the right form.
    offCurve.back() ^= 1;
    EXPECT_EQ(BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, wrongMagic.data(), 104, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, offCurve.data(), 104, 0),
              STATUS_INVALID_PARAMETER);
    // The bytes are good, but the stated length is one short of the 104 that the header implies.
    EXPECT_EQ(BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, good.data(), 103, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptImportKeyPair(provider, nullptr, u"ECCPRIVATEBLOB", &key, good.data(), 104, 0), STATUS_NOT_FOUND);
    // The blob is valid and the same call succeeds once the hook is off, so this failure comes
    // from the hook. Its status differs from the one for a malformed key.
    failCngStepForTesting(CngStep::ImportKeyPair);
    EXPECT_EQ(BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, good.data(), 104, 0),
              STATUS_UNSUCCESSFUL);
    failCngStepForTesting(CngStep::None);
    ASSERT_EQ(BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, good.data(), 104, 0),
              STATUS_SUCCESS);
    // Reset after the imports, so the count checked below covers just the verify calls that
    // follow.
    resetCngCallCountsForTesting();
    BYTE digest[48] = {1};
    BYTE signature[96] = {};
    // A signature is two 48-byte numbers with the highest byte first, so setting bytes 47 and 95
    // makes both equal 1. Both are in the allowed range, which leaves it to the signature check
    // itself to reject them.
    signature[47] = 1;
    signature[95] = 1;
    EXPECT_EQ(BCryptVerifySignature(key, nullptr, digest, 48, signature, 96, 0), STATUS_INVALID_SIGNATURE);
    // A signature one byte short gets the same status as one that doesn't match, so a caller needs
    // no separate case for it.
    EXPECT_EQ(BCryptVerifySignature(key, nullptr, digest, 48, signature, 95, 0), STATUS_INVALID_SIGNATURE);
    failCngStepForTesting(CngStep::VerifySignature);
    EXPECT_EQ(BCryptVerifySignature(key, nullptr, digest, 48, signature, 96, 0), STATUS_UNSUCCESSFUL);
    failCngStepForTesting(CngStep::None);
    // Counts attempts and not successes: the mismatch, the short signature and the call failed by
    // the hook.
    EXPECT_EQ(cngCallCountsForTesting().verifyCalls, 3);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_INVALID_HANDLE);
    // A destroyed key is refused as a handle before the signature matters, so the status differs
    // from that of a bad signature.
    EXPECT_EQ(BCryptVerifySignature(key, nullptr, digest, 48, signature, 96, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_SUCCESS);
}

}  // namespace
}  // namespace kova::platform
