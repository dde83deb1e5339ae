// The engine's retry rule for file operations that meet another program's handle: access
// denied, sharing or lock violations are tried up to 32 times, yielding the processor
// after each of the first four failures and sleeping 1 ms after later ones.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/clock.h"

namespace kova {

inline bool isSharingError(platform::DWORD code) {
    return code == platform::ERROR_ACCESS_DENIED || code == platform::ERROR_SHARING_VIOLATION ||
           code == platform::ERROR_LOCK_VIOLATION;
}

// Runs `attempt` (returning true on success) until it succeeds, fails with another error or
// the attempts run out; the last error is left as the operation set it.
template <typename Attempt>
bool retryOnSharing(Attempt&& attempt) {
    constexpr int kAttempts = 32;
    constexpr int kYieldingRetries = 4;
    for (int tries = 1;; ++tries) {
        if (attempt()) return true;
        const platform::DWORD code = platform::GetLastError();
        if (!isSharingError(code) || tries == kAttempts) {
            platform::SetLastError(code);
            return false;
        }
        if (tries <= kYieldingRetries) {
            platform::SwitchToThread();
        } else {
            platform::Sleep(1);
        }
        platform::SetLastError(code);
    }
}

}  // namespace kova
