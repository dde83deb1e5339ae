/*
 * Provides the CNG calls for SHA-256 on top of OpenSSL's digest interface. A caller opens a
 * provider, asks how large a hash object must be, creates a hash inside its own buffer, feeds
 * data, finishes and destroys the hash, then closes the provider. Open providers are kept in a
 * locked set, while a hash is known by a tag in the caller's buffer. A per-thread setting can make
 * a chosen step fail on purpose.
 */
#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "kova/platform/crypto.h"

namespace kova::platform {

namespace {

constexpr std::uint32_t kProviderMagic = 0x50524f56u;
constexpr std::uint32_t kHashMagic = 0x48415348u;
constexpr ULONG kDigestBytes = 32;

struct Provider {
    std::uint32_t magic = kProviderMagic;
};

// Lives in the caller's hash object buffer, as CNG keeps its state there.
struct HashState {
    std::uint32_t magic = kHashMagic;
    // Owned by the state: BCryptCreateHash allocates it and BCryptDestroyHash frees it, so
    // dropping the buffer without destroying the hash leaks it.
    EVP_MD_CTX* context = nullptr;
};

// Being thread-local, a forced failure affects only the thread that asked for it, and it stays
// until that thread sets another step.
thread_local CngStep failingStep = CngStep::None;

bool failing(CngStep step) { return failingStep == step; }

// The loop stops at the first difference or at the end of a; comparing the stopping units then
// rejects a mere prefix, as its terminator differs.
bool sameText(LPCWSTR a, const char16_t* b) {
    if (a == nullptr) return false;
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Open providers, so that a closed or made-up handle is refused without being read.
std::mutex providersMutex;
// Callers must hold providersMutex while they use the returned set.
std::unordered_set<const void*>& openProviders() {
    static std::unordered_set<const void*> providers;
    return providers;
}

// Membership is tested before the cast, so the tag is read only from an object that was found
// registered.
Provider* asProvider(BCRYPT_ALG_HANDLE handle) {
    std::lock_guard<std::mutex> guard(providersMutex);
    if (openProviders().count(handle) == 0) return nullptr;
    auto* provider = static_cast<Provider*>(handle);
    return provider->magic == kProviderMagic ? provider : nullptr;
}

HashState* asHash(BCRYPT_HASH_HANDLE handle) {
    auto* state = static_cast<HashState*>(handle);
    return state != nullptr && state->magic == kHashMagic ? state : nullptr;
}

}  // namespace

void failCngStepForTesting(CngStep step) { failingStep = step; }

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId, LPCWSTR implementation,
                                     ULONG flags) {
    if (algorithm == nullptr || implementation != nullptr || flags != 0) return STATUS_INVALID_PARAMETER;
    *algorithm = nullptr;
    if (!sameText(algorithmId, BCRYPT_SHA256_ALGORITHM)) return STATUS_NOT_FOUND;
    if (failing(CngStep::OpenProvider)) return STATUS_UNSUCCESSFUL;
    auto* provider = new (std::nothrow) Provider;
    if (provider == nullptr) return STATUS_NO_MEMORY;
    try {
        std::lock_guard<std::mutex> guard(providersMutex);
        openProviders().insert(provider);
    } catch (const std::bad_alloc&) {
        // The set may fail to grow; the exception must not leave a call that reports by status,
        // and the unregistered provider would leak.
        delete provider;
        return STATUS_NO_MEMORY;
    }
    *algorithm = provider;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, BYTE* output, ULONG outputSize, ULONG* resultSize,
                           ULONG flags) {
    if (asProvider(object) == nullptr) return STATUS_INVALID_HANDLE;
    if (resultSize == nullptr || flags != 0) return STATUS_INVALID_PARAMETER;
    if (!sameText(property, BCRYPT_OBJECT_LENGTH)) return STATUS_NOT_FOUND;
    if (failing(CngStep::GetProperty)) return STATUS_UNSUCCESSFUL;
    // Success is reported with a size of 2, which differs from sizeof(ULONG), and output stays
    // unwritten, so callers that check the size can be exercised.
    if (failing(CngStep::GetPropertyWrongSize)) {
        *resultSize = 2;
        return STATUS_SUCCESS;
    }
    *resultSize = sizeof(ULONG);
    if (output == nullptr) return STATUS_SUCCESS;
    if (outputSize < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG length = sizeof(HashState);
    std::memcpy(output, &length, sizeof length);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, BYTE* hashObject,
                          ULONG hashObjectSize, BYTE* secret, ULONG secretSize, ULONG flags) {
    if (asProvider(algorithm) == nullptr) return STATUS_INVALID_HANDLE;
    // The state is constructed in place, so the buffer must be large enough and aligned for
    // HashState; it must also stay put until the hash is destroyed.
    if (hash == nullptr || hashObject == nullptr || hashObjectSize < sizeof(HashState) || secret != nullptr ||
        secretSize != 0 || flags != 0 || reinterpret_cast<std::uintptr_t>(hashObject) % alignof(HashState) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *hash = nullptr;
    if (failing(CngStep::CreateHash)) return STATUS_UNSUCCESSFUL;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return STATUS_NO_MEMORY;
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return STATUS_UNSUCCESSFUL;
    }
    // Construction waits until OpenSSL is ready, so a failed create leaves the caller's buffer
    // untouched.
    auto* state = new (hashObject) HashState;
    state->context = context;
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
    if (output == nullptr || outputSize != kDigestBytes || flags != 0) return STATUS_INVALID_PARAMETER;
    if (failing(CngStep::FinishHash)) return STATUS_UNSUCCESSFUL;
    unsigned int written = 0;
    // EVP_DigestFinal_ex ends the context: no more data may be added, and only destroying the hash
    // remains.
    if (EVP_DigestFinal_ex(state->context, output, &written) != 1 || written != kDigestBytes) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
    HashState* state = asHash(hash);
    if (state == nullptr) return STATUS_INVALID_HANDLE;
    EVP_MD_CTX_free(state->context);
    // The state stays in the caller's buffer with its tag cleared, so a second destroy of
    // the same handle is refused rather than freeing the context twice.
    state->context = nullptr;
    state->magic = 0;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
    Provider* provider = asProvider(algorithm);
    if (provider == nullptr) return STATUS_INVALID_HANDLE;
    if (flags != 0) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> guard(providersMutex);
        // Two threads may both pass asProvider; erase succeeds for just one, so only that one
        // deletes.
        if (openProviders().erase(provider) == 0) return STATUS_INVALID_HANDLE;
    }
    delete provider;
    return STATUS_SUCCESS;
}

}  // namespace kova::platform
