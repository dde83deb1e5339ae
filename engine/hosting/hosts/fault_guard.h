// Fault guards around calls into plug-in, instrument or graph-build code on control threads.
#pragma once

#include <cstdint>
#include <functional>

#include "kova/platform/faults/guarded_call.h"

namespace kova {

// First step of every fault guard around plug-in, instrument or graph-build code: after a
// stack overflow (0xC00000FD) it re-arms the thread's overflow guard, and ends the process
// at once when that is impossible, since a second overflow could not be survived. Any
// other code returns at once; the caller logs its own line.
void handleStructuredFault(std::uint32_t exceptionCode);

// How many faults and escaped C++ exceptions (0xE06D7363) the guards of this process have
// caught, and the code of the latest: by them a probe child tells a module that crashed while
// it was described (the guard kept the child alive) from one that declined.
struct CaughtFaults {
    std::uint64_t count = 0;
    std::uint32_t lastCode = 0;
};
CaughtFaults caughtFaults() noexcept;

// How a guarded piece of control-side work ended.
struct GuardedOutcome {
    bool completed = false;        // returned normally
    bool faulted = false;          // a hardware fault (code below), already handed to handleStructuredFault
    bool threw = false;            // a C++ exception
    std::uint32_t exceptionCode = 0;
};
// Runs `work` under a fault guard and a catch-all. Not for the render thread. A fault
// leaves `work` by a jump: objects it made are not destroyed (see guarded_call.h).
GuardedOutcome runGuarded(const std::function<void()>& work);

// The render thread's guard around one call into plug-in code: no lock, no allocation, no
// system call unless it faults. Answers 0 when `work` returned; otherwise the fault's code
// (0xE06D7363 for a C++ exception), already handed to handleStructuredFault. The thread must
// have asked for its stack guarantee first.
template <class F>
std::uint32_t renderGuarded(F&& work) noexcept {
    const std::uint32_t code = platform::realtimeGuardedCall(work);
    if (code != 0) handleStructuredFault(code);
    return code;
}

// Asks for a stack guarantee for the calling thread (threads that call plug-in code); a
// refusal is logged with `threadName`.
void requestPluginStackGuarantee(const char* threadName);

}  // namespace kova
