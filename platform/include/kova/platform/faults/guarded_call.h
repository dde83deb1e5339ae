// Structured-fault guards for control threads: a hardware fault (access violation,
// stack overflow, illegal instruction, arithmetic trap) raised inside a guarded call
// returns control to the guard with its exception code instead of ending the process,
// as a __try/__except block does on Windows.
//
// Limits, since the fault is left by a jump and not by unwinding: nothing between the
// faulting instruction and the guard is destroyed or released. Keep owning locals, locks
// and half-built containers outside the guarded function, or accept that a fault leaks
// them. Faults nobody guards still reach the last-resort crash filter (faults.h).
#pragma once

#include <type_traits>
#include <utility>

#include "kova/platform/base.h"
#include "kova/platform/faults/faults.h"

namespace kova::platform {

// Runs fn(context) under a guard of the calling thread. 0 when fn returned; otherwise the
// exception code of the fault that ended it (EXCEPTION_ACCESS_VIOLATION,
// EXCEPTION_STACK_OVERFLOW, ...). Guards nest: the innermost one takes the fault. C++
// exceptions are not faults: they leave the guard unchanged, as they left fn.
DWORD callGuarded(void (*fn)(void*), void* context);

// The same for any callable.
template <class F>
DWORD guardedCall(F&& fn) {
    using Fn = std::remove_reference_t<F>;
    return callGuarded([](void* p) { (*static_cast<Fn*>(p))(); }, const_cast<void*>(static_cast<const void*>(&fn)));
}

// Code a guard reports for a C++ exception that left the guarded function, as MSVC's
// exception code for C++ throws.
constexpr DWORD EXCEPTION_CPP_THROW = 0xE06D7363u;

// The guard for real-time threads: saves no signal mask (no system call per call; the
// fault path unblocks the signal itself), allocates nothing, and reports a C++ exception
// that left fn as EXCEPTION_CPP_THROW instead of letting it pass. The thread must have
// been set up beforehand (SetThreadStackGuarantee), so the call does no first-use work.
DWORD callGuardedRealtime(void (*fn)(void*), void* context) noexcept;

template <class F>
DWORD realtimeGuardedCall(F&& fn) noexcept {
    using Fn = std::remove_reference_t<F>;
    return callGuardedRealtime([](void* p) { (*static_cast<Fn*>(p))(); },
                               const_cast<void*>(static_cast<const void*>(&fn)));
}

// What an unwinding guard's fault handler throws. Code that catches everything (catch (...))
// inside an unwinding guard also catches faults; catch this type first to let them pass.
struct UnwoundFault {
    DWORD code;
};

// Like callGuarded, but the fault leaves fn by unwinding, so the destructors of the frames
// between the fault and the guard run (locks are released, memory freed). The frames must
// have been compiled with -fnon-call-exceptions; a frame that holds live objects at a
// faulting instruction compiled without it ends the process (std::terminate) instead. A
// stack overflow ends the process at once (RaiseFailFastException): the cleanups would run
// on the exhausted stack.
DWORD callGuardedUnwinding(void (*fn)(void*), void* context);

template <class F>
DWORD unwindingGuardedCall(F&& fn) {
    using Fn = std::remove_reference_t<F>;
    return callGuardedUnwinding([](void* p) { (*static_cast<Fn*>(p))(); },
                                const_cast<void*>(static_cast<const void*>(&fn)));
}

// Reserves at least *stackSizeInBytes of stack for the fault handler of the calling thread,
// so that it can run after the thread's own stack overflowed; *stackSizeInBytes receives
// the previous guarantee. It also does the guards' first-use work for the thread. Null → FALSE, 87; no memory for it → FALSE, 8.
BOOL SetThreadStackGuarantee(ULONG* stackSizeInBytes);

// After a stack overflow: makes sure the thread would catch another one. The stack's guard
// pages stay in place here, so what is checked is that the handler still has its reserved
// stack. Non-zero on success, 0 when the thread cannot take another overflow.
int _resetstkoflw();

}  // namespace kova::platform
