/*
 * Runs work under both a structured-fault guard and a C++ catch-all, so the outcome reports a
 * fault, an exception or completion, and a stack overflow gets its guard page back before the
 * thread goes on.
 */
#include "engine/hosting/fault_guard.h"

#include "engine/process/engine_log.h"
#include "kova/platform/faults.h"
#include "kova/platform/guarded_call.h"
#include "kova/platform/process.h"

namespace kova {

namespace p = kova::platform;

void handleStructuredFault(std::uint32_t exceptionCode) {
    if (exceptionCode != p::EXCEPTION_STACK_OVERFLOW) return;
    // Without a restored guard page, a second overflow on this thread could not be caught, so the
    // process ends here.
    if (p::_resetstkoflw() == 0) p::RaiseFailFastException(nullptr, nullptr, 0);
}

GuardedOutcome runGuarded(const std::function<void()>& work) {
    GuardedOutcome outcome;
    try {
        const p::DWORD code = p::guardedCall([&] {
            // An empty function does nothing and counts as completed.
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
    }
    return outcome;
}

void requestPluginStackGuarantee(const char* threadName) {
    // The guarantee covers only the calling thread, so each thread that needs it must make this
    // call itself.
    p::ULONG size = 65536;
    if (!p::SetThreadStackGuarantee(&size)) {
        logNarrow(
            "[Engine] %s: stack guarantee unavailable (%lu); a plug-in stack overflow would leave no room to restore "
            "the guard page\n",
            threadName, p::GetLastError());
    }
}

}  // namespace kova
