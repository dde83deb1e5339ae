/*
 * Catches faults and C++ exceptions around control-side work, and keeps a process-wide count and
 * latest code for both this guard and the render thread's. Fault codes pass through
 * handleStructuredFault, which records them and repairs the stack guard; exceptions caught here
 * are recorded directly.
 */
#include "engine/hosting/hosts/fault_guard.h"

#include <atomic>

#include "engine/process/engine_log.h"
#include "kova/platform/faults/faults.h"
#include "kova/platform/faults/guarded_call.h"
#include "kova/platform/processes/process.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr std::uint32_t kEscapedCxxExceptionCode = 0xE06D7363u;

// Lock-free: the render thread's guard records here too.
std::atomic<std::uint64_t> caughtCount{0};
std::atomic<std::uint32_t> lastCaughtCode{0};

// The code is stored before the count rises, and caughtFaults reads them in the opposite order, so
// a reader that sees a new count also sees its code or a later one.
void recordCaughtFault(std::uint32_t code) noexcept {
    lastCaughtCode.store(code, std::memory_order_release);
    caughtCount.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

CaughtFaults caughtFaults() noexcept {
    CaughtFaults faults;
    faults.count = caughtCount.load(std::memory_order_acquire);
    faults.lastCode = lastCaughtCode.load(std::memory_order_acquire);
    return faults;
}

void handleStructuredFault(std::uint32_t exceptionCode) {
    if (exceptionCode != 0) recordCaughtFault(exceptionCode);
    if (exceptionCode != p::EXCEPTION_STACK_OVERFLOW) return;
    // _resetstkoflw answers 0 when it could not restore the guard page.
    if (p::_resetstkoflw() == 0) p::RaiseFailFastException(nullptr, nullptr, 0);
}

GuardedOutcome runGuarded(const std::function<void()>& work) {
    GuardedOutcome outcome;
    try {
        // An empty function counts as completed work.
        const p::DWORD code = p::guardedCall([&] {
            if (work) work();
        });
        if (code != 0) {
            outcome.faulted = true;
            outcome.exceptionCode = code;
            handleStructuredFault(code);
        } else {
            outcome.completed = true;
        }
    } catch (...) {
        outcome.threw = true;
        recordCaughtFault(kEscapedCxxExceptionCode);
    }
    return outcome;
}

void requestPluginStackGuarantee(const char* threadName) {
    // The size is in bytes, and the call writes the previous guarantee back into it.
    p::ULONG size = 65536;
    if (!p::SetThreadStackGuarantee(&size)) {
        logNarrow(
            "[Engine] %s: stack guarantee unavailable (%lu); a plug-in stack overflow would leave no room to restore "
            "the guard page\n",
            threadName, p::GetLastError());
    }
}

}  // namespace kova
