/*
 * Implements the CNG calls for SHA-256 and SHA-384 hashing and for checking ECDSA P-384 signatures
 * on top of OpenSSL. A provider is opened first; it yields hashes, which take data and then give
 * their digest, or public keys, which verify a signature. Each object handed out is listed in a
 * set for its kind, and calls look the handle up there before they touch it. Hashes and keys hold
 * their own OpenSSL objects and no link to the provider, so it can be closed first. Test hooks
 * make a chosen step fail and report open handles and verify calls.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "kova/platform/security/crypto.h"

namespace kova::platform {

namespace {

constexpr std::uint32_t kProviderMagic = 0x50524f56u;
constexpr std::uint32_t kHashMagic = 0x48415348u;
constexpr std::uint32_t kKeyMagic = 0x4b455931u;
constexpr ULONG kP384Bytes = 48;

enum class Algorithm { Sha256, Sha384, EcdsaP384 };

struct Provider {
    std::uint32_t magic = kProviderMagic;
    Algorithm algorithm = Algorithm::Sha256;
};

// Lives in the caller's hash object buffer, as CNG keeps its state there, or on the heap when
// the caller passes none.
struct HashState {
    std::uint32_t magic = kHashMagic;
    bool owned = false;
    ULONG digestBytes = 0;
    EVP_MD_CTX* context = nullptr;
};

struct Key {
    std::uint32_t magic = kKeyMagic;
    EVP_PKEY* key = nullptr;
};

// Per thread, so a test's injected failure does not reach calls made on other threads; verifyCalls
// counts across all of them.
thread_local CngStep failingStep = CngStep::None;
std::atomic<int> verifyCalls{0};

bool failing(CngStep step) { return failingStep == step; }

// Stops at the first difference or at the end of a. With AB against ABC the final compare sets the
// terminator against C, so a mere prefix does not match.
bool sameText(LPCWSTR a, const char16_t* b) {
    if (a == nullptr) return false;
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Open handles of each kind, so that a closed or made-up handle is refused without being read.
std::mutex handlesMutex;
std::unordered_set<const void*>& openProviders() {
    static std::unordered_set<const void*> handles;
    return handles;
}
std::unordered_set<const void*>& openHashes() {
    static std::unordered_set<const void*> handles;
    return handles;
}
std::unordered_set<const void*>& openKeys() {
    static std::unordered_set<const void*> handles;
    return handles;
}

// Listing may need memory. The exception is turned into false here so that the callers can undo
// their work and return STATUS_NO_MEMORY.
bool remember(std::unordered_set<const void*>& set, const void* handle) {
    try {
        std::lock_guard<std::mutex> guard(handlesMutex);
        set.insert(handle);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The erase also tells who removed the entry: when two threads close one handle, just one gets
// true and goes on to free it.
bool forget(std::unordered_set<const void*>& set, const void* handle) {
    std::lock_guard<std::mutex> guard(handlesMutex);
    return set.erase(handle) != 0;
}

bool isOpen(std::unordered_set<const void*>& set, const void* handle) {
    std::lock_guard<std::mutex> guard(handlesMutex);
    return set.count(handle) != 0;
}

Provider* asProvider(BCRYPT_ALG_HANDLE handle) {
    if (!isOpen(openProviders(), handle)) return nullptr;
    auto* provider = static_cast<Provider*>(handle);
    return provider->magic == kProviderMagic ? provider : nullptr;
}

// The set is asked first, because reading magic through an unknown pointer could fault. The magic
// test then catches a hash buffer whose start the caller has overwritten since.
HashState* asHash(BCRYPT_HASH_HANDLE handle) {
    if (!isOpen(openHashes(), handle)) return nullptr;
    auto* state = static_cast<HashState*>(handle);
    return state->magic == kHashMagic ? state : nullptr;
}

Key* asKey(BCRYPT_KEY_HANDLE handle) {
    if (!isOpen(openKeys(), handle)) return nullptr;
    auto* key = static_cast<Key*>(handle);
    return key->magic == kKeyMagic ? key : nullptr;
}

ULONG digestLength(Algorithm algorithm) { return algorithm == Algorithm::Sha384 ? 48 : 32; }

// An EC public key on P-384 from the uncompressed point; null when the point is not one.
EVP_PKEY* p384PublicKey(const BYTE* x, const BYTE* y) {
    // The encoding is one marker byte, 0x04 for an uncompressed point, then x and y: 1 + 48 + 48 =
    // 97 bytes.
    unsigned char point[1 + 2 * kP384Bytes];
    point[0] = 0x04;
    std::memcpy(point + 1, x, kP384Bytes);
    std::memcpy(point + 1 + kP384Bytes, y, kP384Bytes);
    EVP_PKEY* key = nullptr;
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    // A failing step skips the rest and key stays null; the free calls at the end accept null, so
    // one cleanup serves success and failure.
    if (builder != nullptr && context != nullptr &&
        OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "P-384", 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr && EVP_PKEY_fromdata_init(context) == 1 &&
        EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        // A key that fails the public check, or that cannot be checked for want of a context, is
        // dropped, so callers get only keys that passed.
        if (check == nullptr || EVP_PKEY_public_check(check) != 1) {
            EVP_PKEY_free(key);
            key = nullptr;
        }
        EVP_PKEY_CTX_free(check);
    }
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    return key;
}

}  // namespace

void failCngStepForTesting(CngStep step) { failingStep = step; }

CngCallCounts cngCallCountsForTesting() {
    std::lock_guard<std::mutex> guard(handlesMutex);
    // The first three numbers are handles open now, not calls made so far, so a test can spot a
    // handle left open. The reset clears only the fourth.
    return CngCallCounts{static_cast<int>(openProviders().size()), static_cast<int>(openHashes().size()),
                         static_cast<int>(openKeys().size()), verifyCalls.load()};
}

void resetCngCallCountsForTesting() { verifyCalls = 0; }

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId, LPCWSTR implementation,
                                     ULONG flags) {
    if (algorithm == nullptr || implementation != nullptr || flags != 0) return STATUS_INVALID_PARAMETER;
    *algorithm = nullptr;
    Algorithm kind;
    if (sameText(algorithmId, BCRYPT_SHA256_ALGORITHM)) kind = Algorithm::Sha256;
    else if (sameText(algorithmId, BCRYPT_SHA384_ALGORITHM)) kind = Algorithm::Sha384;
    else if (sameText(algorithmId, BCRYPT_ECDSA_P384_ALGORITHM)) kind = Algorithm::EcdsaP384;
    else return STATUS_NOT_FOUND;
    // Injected failures come after the argument checks, so a bad request keeps its own error code.
    if (failing(CngStep::OpenProvider)) return STATUS_UNSUCCESSFUL;
    if (kind == Algorithm::EcdsaP384 && failing(CngStep::OpenSignatureProvider)) return STATUS_UNSUCCESSFUL;
    auto* provider = new (std::nothrow) Provider;
    if (provider == nullptr) return STATUS_NO_MEMORY;
    provider->algorithm = kind;
    if (!remember(openProviders(), provider)) {
        delete provider;
        return STATUS_NO_MEMORY;
    }
    *algorithm = provider;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, BYTE* output, ULONG outputSize, ULONG* resultSize,
                           ULONG flags) {
    Provider* provider = asProvider(object);
    if (provider == nullptr) return STATUS_INVALID_HANDLE;
    if (resultSize == nullptr || flags != 0) return STATUS_INVALID_PARAMETER;
    ULONG value;
    if (sameText(property, BCRYPT_OBJECT_LENGTH) && provider->algorithm != Algorithm::EcdsaP384) {
        // This is the least buffer size BCryptCreateHash accepts, so callers have to size their
        // hash object by it.
        value = sizeof(HashState);
    } else if (sameText(property, BCRYPT_HASH_LENGTH) && provider->algorithm != Algorithm::EcdsaP384) {
        value = digestLength(provider->algorithm);
    } else {
        return STATUS_NOT_FOUND;
    }
    if (failing(CngStep::GetProperty)) return STATUS_UNSUCCESSFUL;
    // Reports success with a size of 2 and leaves output untouched, so a test can see whether the
    // caller checks the size.
    if (failing(CngStep::GetPropertyWrongSize)) {
        *resultSize = 2;
        return STATUS_SUCCESS;
    }
    *resultSize = sizeof(ULONG);
    if (output == nullptr) return STATUS_SUCCESS;
    if (outputSize < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(output, &value, sizeof value);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, BYTE* hashObject,
                          ULONG hashObjectSize, BYTE* secret, ULONG secretSize, ULONG flags) {
    Provider* provider = asProvider(algorithm);
    if (provider == nullptr) return STATUS_INVALID_HANDLE;
    // The heap is used only when pointer and size are both empty; a null pointer with a size, or a
    // buffer without enough room, is refused below.
    const bool ownBuffer = hashObject == nullptr && hashObjectSize == 0;
    if (hash == nullptr || provider->algorithm == Algorithm::EcdsaP384 || secret != nullptr || secretSize != 0 ||
        flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!ownBuffer && (hashObject == nullptr || hashObjectSize < sizeof(HashState) ||
                       reinterpret_cast<std::uintptr_t>(hashObject) % alignof(HashState) != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    *hash = nullptr;
    if (failing(CngStep::CreateHash)) return STATUS_UNSUCCESSFUL;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return STATUS_NO_MEMORY;
    const EVP_MD* digest = provider->algorithm == Algorithm::Sha384 ? EVP_sha384() : EVP_sha256();
    if (EVP_DigestInit_ex(context, digest, nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return STATUS_UNSUCCESSFUL;
    }
    HashState* state = ownBuffer ? new (std::nothrow) HashState : new (hashObject) HashState;
    if (state == nullptr) {
        EVP_MD_CTX_free(context);
        return STATUS_NO_MEMORY;
    }
    state->owned = ownBuffer;
    state->digestBytes = digestLength(provider->algorithm);
    state->context = context;
    if (!remember(openHashes(), state)) {
        EVP_MD_CTX_free(context);
        // An object in the caller's buffer was not allocated here and must not be deleted;
        // clearing magic marks it dead instead.
        if (ownBuffer) delete state;
        else state->magic = 0;
        return STATUS_NO_MEMORY;
    }
    *hash = state;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const BYTE* input, ULONG inputSize, ULONG flags) {
    HashState* state = asHash(hash);
    if (state == nullptr) return STATUS_INVALID_HANDLE;
    if ((input == nullptr && inputSize != 0) || flags != 0) return STATUS_INVALID_PARAMETER;
    if (failing(CngStep::HashData)) return STATUS_UNSUCCESSFUL;
    if (inputSize == 0) return STATUS_SUCCESS;
    return EVP_DigestUpdate(state->context, input, inputSize) == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, BYTE* output, ULONG outputSize, ULONG flags) {
    HashState* state = asHash(hash);
    if (state == nullptr) return STATUS_INVALID_HANDLE;
    // The size has to match exactly, 32 or 48: a larger buffer is refused too. The handle stays
    // open afterwards and still needs BCryptDestroyHash.
    if (output == nullptr || outputSize != state->digestBytes || flags != 0) return STATUS_INVALID_PARAMETER;
    if (failing(CngStep::FinishHash)) return STATUS_UNSUCCESSFUL;
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(state->context, output, &written) != 1 || written != state->digestBytes) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
    HashState* state = asHash(hash);
    if (state == nullptr || !forget(openHashes(), state)) return STATUS_INVALID_HANDLE;
    // By now the handle is delisted, so later calls refuse it. The OpenSSL context is on the heap
    // even when the state is in the caller's buffer, and has to be freed in both cases.
    EVP_MD_CTX_free(state->context);
    state->context = nullptr;
    state->magic = 0;
    if (state->owned) delete state;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
    Provider* provider = asProvider(algorithm);
    if (provider == nullptr) return STATUS_INVALID_HANDLE;
    if (flags != 0) return STATUS_INVALID_PARAMETER;
    if (!forget(openProviders(), provider)) return STATUS_INVALID_HANDLE;
    delete provider;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE importKey, LPCWSTR blobType,
                             BCRYPT_KEY_HANDLE* key, const BYTE* input, ULONG inputSize, ULONG flags) {
    Provider* provider = asProvider(algorithm);
    if (provider == nullptr) return STATUS_INVALID_HANDLE;
    if (key == nullptr || importKey != nullptr || flags != 0 || input == nullptr ||
        provider->algorithm != Algorithm::EcdsaP384) {
        return STATUS_INVALID_PARAMETER;
    }
    *key = nullptr;
    if (!sameText(blobType, BCRYPT_ECCPUBLIC_BLOB)) return STATUS_NOT_FOUND;
    BCRYPT_ECCKEY_BLOB header;
    // The blob is the header followed by x and y, 96 bytes together, with nothing after them.
    if (inputSize != sizeof header + 2 * kP384Bytes) return STATUS_INVALID_PARAMETER;
    std::memcpy(&header, input, sizeof header);
    if (header.dwMagic != BCRYPT_ECDSA_PUBLIC_P384_MAGIC || header.cbKey != kP384Bytes) {
        return STATUS_INVALID_PARAMETER;
    }
    if (failing(CngStep::ImportKeyPair)) return STATUS_UNSUCCESSFUL;
    EVP_PKEY* publicKey = p384PublicKey(input + sizeof header, input + sizeof header + kP384Bytes);
    if (publicKey == nullptr) return STATUS_INVALID_PARAMETER;
    auto* handle = new (std::nothrow) Key;
    if (handle == nullptr || !remember(openKeys(), handle)) {
        // One cleanup for both failures: deleting null does nothing, and the key object is not yet
        // stored in the handle, so it is freed separately.
        delete handle;
        EVP_PKEY_free(publicKey);
        return STATUS_NO_MEMORY;
    }
    handle->key = publicKey;
    *key = handle;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE key, void* paddingInfo, const BYTE* hash, ULONG hashSize,
                               const BYTE* signature, ULONG signatureSize, ULONG flags) {
    Key* handle = asKey(key);
    if (handle == nullptr) return STATUS_INVALID_HANDLE;
    ++verifyCalls;
    if (paddingInfo != nullptr || flags != 0 || hash == nullptr || hashSize == 0 || hashSize > 64 ||
        signature == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (signatureSize != 2 * kP384Bytes) return STATUS_INVALID_SIGNATURE;
    if (failing(CngStep::VerifySignature)) return STATUS_UNSUCCESSFUL;
    // CNG takes r and s side by side; OpenSSL takes the DER sequence of the two integers.
    ECDSA_SIG* parts = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(signature, kP384Bytes, nullptr);
    BIGNUM* s = BN_bin2bn(signature + kP384Bytes, kP384Bytes, nullptr);
    // Once ECDSA_SIG_set0 succeeds, parts owns r and s, and freeing parts frees them; until then
    // each is freed by itself.
    if (parts == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(parts, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(parts);
        return STATUS_NO_MEMORY;
    }
    unsigned char* der = nullptr;
    // DER integers vary in length: leading zero bytes are dropped, and a 48-byte r starting with
    // 0x80 takes 49 bytes to stay positive. The size therefore comes from the encoder.
    const int derSize = i2d_ECDSA_SIG(parts, &der);
    ECDSA_SIG_free(parts);
    if (derSize <= 0) return STATUS_NO_MEMORY;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, handle->key, nullptr);
    // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative value for an error.
    // With -1 as the start, a result other than 1 ends as STATUS_INVALID_SIGNATURE, also when no
    // context could be made.
    int verdict = -1;
    if (context != nullptr && EVP_PKEY_verify_init(context) == 1) {
        verdict = EVP_PKEY_verify(context, der, static_cast<std::size_t>(derSize), hash, hashSize);
    }
    EVP_PKEY_CTX_free(context);
    OPENSSL_free(der);
    return verdict == 1 ? STATUS_SUCCESS : STATUS_INVALID_SIGNATURE;
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key) {
    Key* handle = asKey(key);
    if (handle == nullptr || !forget(openKeys(), handle)) return STATUS_INVALID_HANDLE;
    EVP_PKEY_free(handle->key);
    handle->magic = 0;
    delete handle;
    return STATUS_SUCCESS;
}

}  // namespace kova::platform
