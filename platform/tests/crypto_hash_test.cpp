// Conformance of the CNG hash calls the engine uses: the SHA-256 call sequence, its
// refusals, and the failure hook.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kova/platform/security/crypto.h"
#include "tests/support/hex_text.h"

namespace kova::platform {
namespace {

std::string hex(const BYTE* bytes, std::size_t count) { return test::hexText(bytes, count); }

TEST(CngHash, Sha256OfPiecesMatchesTheStandardVector) {
    BCRYPT_ALG_HANDLE provider = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    ULONG objectLength = 0;
    ULONG written = 0;
    ASSERT_EQ(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<BYTE*>(&objectLength),
                                sizeof objectLength, &written, 0),
              STATUS_SUCCESS);
    // The property is a 32-bit number, so the count written must be its 4 bytes.
    EXPECT_EQ(written, 4u);
    ASSERT_GT(objectLength, 0u);
    // The length is in bytes and is rounded up to whole 64-bit elements, which also aligns the
    // buffer: 326 bytes would need 333 / 8 = 41 elements, or 328 bytes. The hash works inside this
    // memory, so the vector must outlive the hash handle.
    std::vector<std::uint64_t> object((objectLength + 7) / 8);
    BCRYPT_HASH_HANDLE hash = nullptr;
    ASSERT_EQ(BCryptCreateHash(provider, &hash, reinterpret_cast<BYTE*>(object.data()), objectLength, nullptr, 0, 0),
              STATUS_SUCCESS);
    const BYTE a[] = {'a'};
    const BYTE bc[] = {'b', 'c'};
    // "abc" is fed as "a", nothing and "bc". The digest must equal that of "abc" in one piece, so
    // piece boundaries don't matter, and a null pointer with length 0 is accepted and changes
    // nothing.
    EXPECT_EQ(BCryptHashData(hash, a, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptHashData(hash, nullptr, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptHashData(hash, bc, 2, 0), STATUS_SUCCESS);
    BYTE digest[32];
    // The output size must match the digest exactly. The refusal mustn't use up the hash, since
    // the next call finishes the same one.
    EXPECT_EQ(BCryptFinishHash(hash, digest, 31, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptFinishHash(hash, digest, 32, 0), STATUS_SUCCESS);
    EXPECT_EQ(hex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    // A destroyed handle is recognised and reported, so a double release shows up as an error.
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_SUCCESS);
}

TEST(CngHash, Refusals) {
    BCRYPT_ALG_HANDLE provider = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&provider, u"MD5", nullptr, 0), STATUS_NOT_FOUND);
    EXPECT_EQ(BCryptOpenAlgorithmProvider(nullptr, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    ULONG written = 0;
    // Two bytes are fewer than the 4 the length property needs.
    BYTE small[2];
    EXPECT_EQ(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, small, sizeof small, &written, 0),
              STATUS_BUFFER_TOO_SMALL);
    // The same small buffer is passed, yet the unknown name is what gets reported.
    EXPECT_EQ(BCryptGetProperty(provider, u"KeyLength", small, sizeof small, &written, 0), STATUS_NOT_FOUND);
    EXPECT_EQ(BCryptGetProperty(nullptr, BCRYPT_OBJECT_LENGTH, small, sizeof small, &written, 0),
              STATUS_INVALID_HANDLE);
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::uint64_t tiny = 0;
    // One byte can't hold the hash object. No hash comes out of the refused call, so there's
    // nothing to destroy before the provider is closed.
    EXPECT_EQ(BCryptCreateHash(provider, &hash, reinterpret_cast<BYTE*>(&tiny), 1, nullptr, 0, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptHashData(nullptr, small, 1, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_INVALID_HANDLE);
}

TEST(CngHash, TheFailureHookFailsOneStepOnThisThread) {
    // Selects the one step that fails. The arguments of the open below are valid, so its failure
    // can come only from the hook.
    failCngStepForTesting(CngStep::OpenProvider);
    BCRYPT_ALG_HANDLE provider = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_UNSUCCESSFUL);
    // Choosing another step replaces the first one, which is why the open that has just failed now
    // succeeds.
    failCngStepForTesting(CngStep::GetPropertyWrongSize);
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    ULONG length = 0;
    ULONG written = 0;
    EXPECT_EQ(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<BYTE*>(&length), sizeof length,
                                &written, 0),
              STATUS_SUCCESS);
    // This step fails without a bad status: the call reports success but 2 bytes instead of 4. A
    // caller that checks the status alone would miss it, so the count has to be compared too.
    EXPECT_EQ(written, 2u);
    // Switches the hook off, so the choice doesn't reach later tests on this thread.
    failCngStepForTesting(CngStep::None);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_SUCCESS);
}

}  // namespace
}  // namespace kova::platform
