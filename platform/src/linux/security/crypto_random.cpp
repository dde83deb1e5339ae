#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "kova/platform/security/crypto.h"

namespace kova::platform {

namespace {
std::atomic<bool> generatorFails{false};
}  // namespace

void failRandomGeneratorForTesting(bool fail) { generatorFails.store(fail); }

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, BYTE* buffer, ULONG size, ULONG flags) {
    if ((flags & ~BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return STATUS_INVALID_PARAMETER;
    if ((flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) {
        // No algorithm providers exist in this layer, so no handle can be valid.
        return STATUS_INVALID_HANDLE;
    }
    if (algorithm != nullptr) return STATUS_INVALID_PARAMETER;
    if (generatorFails.load()) return STATUS_UNSUCCESSFUL;
    if (size == 0) return STATUS_SUCCESS;
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;

    std::size_t done = 0;
    while (done < size) {
        // Large requests may come back short; EINTR only interrupts a blocking first read.
        ssize_t got = ::getrandom(buffer + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return STATUS_UNSUCCESSFUL;
        }
        if (got == 0) return STATUS_UNSUCCESSFUL;
        done += static_cast<std::size_t>(got);
    }
    return STATUS_SUCCESS;
}

}  // namespace kova::platform
