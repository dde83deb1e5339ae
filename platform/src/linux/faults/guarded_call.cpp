#include "kova/platform/faults/guarded_call.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

#include "faults/faults_internal.h"
#include "kova/platform/processes/memory.h"
#include "kova/platform/processes/process.h"

namespace kova::platform {

namespace {

// Faults closer than this below the stack's lowest address count as a stack overflow: a
// frame larger than the guard page may land anywhere in the gap under the stack.
constexpr std::uintptr_t kOverflowReach = 1u << 20;

struct GuardFrame {
    sigjmp_buf jump;
    GuardFrame* outer = nullptr;
    volatile DWORD code = 0;
    bool unwinds = false;    // leave by throwing UnwoundFault instead of jumping
    bool savedMask = true;   // the signal mask was saved, so leaving restores it
};

struct ThreadGuardState {
    GuardFrame* innermost = nullptr;
    std::uintptr_t stackLow = 0;
    std::uintptr_t stackHigh = 0;
    bool limitsKnown = false;
    // The handler, the crash stack and the limits are in place: later guards skip the checks.
    bool prepared = false;
    std::size_t guarantee = 0;  // bytes of the alternate stack this layer gave the thread
};

// Touched first outside any signal handler, so the handler never allocates it.
thread_local ThreadGuardState tState;

DWORD codeForFpe(int code) {
    switch (code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTINV: return EXCEPTION_FLT_INVALID_OPERATION;
        default: return EXCEPTION_INT_DIVIDE_BY_ZERO;
    }
}

bool nearStackBottom(std::uintptr_t address, const ThreadGuardState& state) {
    if (!state.limitsKnown || address == 0) return false;
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t lowest = state.stackLow > kOverflowReach ? state.stackLow - kOverflowReach : 0;
    return address >= lowest && address < state.stackLow + page;
}

std::size_t currentAlternateStackBytes() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return 0;
    return current.ss_size;
}

// The handler, the thread's crash stack and its stack limits, before a guard is entered.
// Every guarded call comes here, real-time ones included: once all is in place, only a flag
// is read.
ThreadGuardState& preparedGuardState() {
    ThreadGuardState& state = tState;
    if (state.prepared) return state;
    detail::installCrashHandler();
    ensureCrashStackForThisThread();
    if (!state.limitsKnown) {
        ULONG_PTR low = 0;
        ULONG_PTR high = 0;
        GetCurrentThreadStackLimits(&low, &high);
        state.stackLow = low;
        state.stackHigh = high;
        state.limitsKnown = low != 0 && high > low;
    }
    // A crash stack that could not be mapped is tried again by the next guard.
    state.prepared = state.limitsKnown && currentAlternateStackBytes() != 0;
    return state;
}

}  // namespace

namespace detail {

void resumeGuardedFault(int signal, siginfo_t* info, void* rawContext) {
    // Only faults the thread raised itself: a signal sent by kill or raise is no fault.
    if (info == nullptr || info->si_code <= 0) return;
    if (signal != SIGSEGV && signal != SIGBUS && signal != SIGILL && signal != SIGFPE) return;
    ThreadGuardState& state = tState;
    GuardFrame* frame = state.innermost;
    if (frame == nullptr) return;

    DWORD code = EXCEPTION_ACCESS_VIOLATION;
    if (signal == SIGILL) {
        code = EXCEPTION_ILLEGAL_INSTRUCTION;
    } else if (signal == SIGFPE) {
        code = codeForFpe(info->si_code);
    } else {
        std::uintptr_t stackPointer = 0;
#if defined(__x86_64__)
        if (rawContext != nullptr) {
            stackPointer = static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(rawContext)->uc_mcontext.gregs[REG_RSP]);
        }
#else
        (void)rawContext;
#endif
        if (nearStackBottom(reinterpret_cast<std::uintptr_t>(info->si_addr), state) ||
            nearStackBottom(stackPointer, state)) {
            code = EXCEPTION_STACK_OVERFLOW;
        }
    }
    if (frame->unwinds) {
        // The cleanups of the overflowed frames would run on the exhausted stack and fault
        // again in the middle of the unwind.
        if (code == EXCEPTION_STACK_OVERFLOW) RaiseFailFastException(nullptr, nullptr, 0);
        // The guard's catch makes the outer guard the innermost again.
        throw UnwoundFault{code};
    }
    frame->code = code;
    state.innermost = frame->outer;
    if (!frame->savedMask) {
        // The jump restores no mask: a signal the kernel blocked for the handler stays
        // blocked unless it is released here.
        sigset_t raised;
        ::sigemptyset(&raised);
        ::sigaddset(&raised, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &raised, nullptr);
    }
    siglongjmp(frame->jump, 1);
}

}  // namespace detail

DWORD callGuarded(void (*fn)(void*), void* context) {
    if (fn == nullptr) return 0;
    ThreadGuardState& state = preparedGuardState();

    GuardFrame frame;
    frame.outer = state.innermost;
    // The mask is not saved, so that a guarded call makes no system call; the handler
    // releases the signal it ran with before it jumps back.
    frame.savedMask = false;
    if (sigsetjmp(frame.jump, 0) != 0) {
        // The handler already made the outer guard the innermost again.
        return frame.code;
    }
    state.innermost = &frame;
    // No object with a destructor lives in this frame: the jump back must not skip one.
    try {
        fn(context);
    } catch (...) {
        state.innermost = frame.outer;
        throw;
    }
    state.innermost = frame.outer;
    return 0;
}

DWORD callGuardedRealtime(void (*fn)(void*), void* context) noexcept {
    if (fn == nullptr) return 0;
    ThreadGuardState& state = preparedGuardState();

    GuardFrame frame;
    frame.outer = state.innermost;
    frame.savedMask = false;
    if (sigsetjmp(frame.jump, 0) != 0) return frame.code;
    state.innermost = &frame;
    try {
        fn(context);
    } catch (...) {
        state.innermost = frame.outer;
        return EXCEPTION_CPP_THROW;
    }
    state.innermost = frame.outer;
    return 0;
}

DWORD callGuardedUnwinding(void (*fn)(void*), void* context) {
    if (fn == nullptr) return 0;
    ThreadGuardState& state = preparedGuardState();

    GuardFrame frame;
    frame.outer = state.innermost;
    frame.unwinds = true;
    state.innermost = &frame;
    try {
        fn(context);
    } catch (const UnwoundFault& fault) {
        state.innermost = frame.outer;
        return fault.code;
    } catch (...) {
        state.innermost = frame.outer;
        throw;
    }
    state.innermost = frame.outer;
    return 0;
}

BOOL SetThreadStackGuarantee(ULONG* stackSizeInBytes) {
    if (stackSizeInBytes == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ThreadGuardState& state = preparedGuardState();
    const std::size_t current = currentAlternateStackBytes();
    const ULONG previous = static_cast<ULONG>(state.guarantee);
    const std::size_t wanted = *stackSizeInBytes;
    if (wanted > current) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t bytes = (wanted + page - 1) / page * page;
        // Kept for the thread's lifetime, as the crash stack is.
        void* stack = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stack == MAP_FAILED) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        stack_t alternate{};
        alternate.ss_sp = stack;
        alternate.ss_size = bytes;
        if (::sigaltstack(&alternate, nullptr) != 0) {
            ::munmap(stack, bytes);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
    }
    if (wanted > state.guarantee) state.guarantee = wanted;
    *stackSizeInBytes = previous;
    return TRUE;
}

int _resetstkoflw() {
    // The handler ran on the alternate stack and left the thread's guard pages untouched;
    // another overflow is survivable as long as that stack is still in place.
    const std::size_t needed = tState.guarantee != 0 ? tState.guarantee : static_cast<std::size_t>(MINSIGSTKSZ);
    return currentAlternateStackBytes() >= needed ? 1 : 0;
}

}  // namespace kova::platform
