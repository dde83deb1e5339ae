// The process-wide count of running voice-changer recovery threads. The engine's
// teardown waits for it to reach 0 (at most 3 s), so that no such thread touches the
// engine while it is destroyed. Header-only so that the voice changer can use it from any
// library.
#pragma once

#include <atomic>
#include <cstdint>

namespace kova {

inline std::atomic<std::int32_t> activeRvcRecoveryThreads{0};

// Counts the current thread as a recovery thread for its lifetime.
class RvcRecoveryThreadScope {
public:
    RvcRecoveryThreadScope() { activeRvcRecoveryThreads.fetch_add(1, std::memory_order_acq_rel); }
    ~RvcRecoveryThreadScope() { activeRvcRecoveryThreads.fetch_sub(1, std::memory_order_acq_rel); }
    RvcRecoveryThreadScope(const RvcRecoveryThreadScope&) = delete;
    RvcRecoveryThreadScope& operator=(const RvcRecoveryThreadScope&) = delete;
};

}  // namespace kova
