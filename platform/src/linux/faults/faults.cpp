#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "faults/crash_dump_writer.h"
#include "processes/exit_record.h"
#include "faults/faults_internal.h"
#include "kova/platform/faults/faults.h"

namespace kova::platform {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kCrashStackBytes = 64 * 1024;

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> gFilter{nullptr};
// Thread id of the thread handling a crash, and the code it reported.
std::atomic<long> gCrashingThread{0};
std::atomic<DWORD> gCrashCode{0};

DWORD exceptionCodeFor(int signal, int code) {
    if (signal == SIGFPE) {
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
    return detail::exitCodeForSignal(signal);
}

// Ends the process by `signal` with its default action, as Windows ends a process
// after an unhandled exception. No core dump: Windows writes none by default, and one
// would delay the end.
[[noreturn]] void dieBy(int signal) {
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
    sigset_t unblock;
    ::sigemptyset(&unblock);
    ::sigaddset(&unblock, signal);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::_exit(128 + signal);
}

void crashHandler(int signal, siginfo_t* info, void* rawContext) {
    detail::resumeGuardedFault(signal, info, rawContext);
    long self = static_cast<long>(::syscall(SYS_gettid));
    long expected = 0;
    if (!gCrashingThread.compare_exchange_strong(expected, self)) {
        if (expected == self) {
            // A fault inside the filter: finish with the first fault's code.
            detail::writeOwnExitRecord(gCrashCode.load());
            dieBy(signal);
        }
        // Another thread is reporting its crash and will end the process.
        timespec pauseTime{0, 10'000'000};
        for (int i = 0; i < 500; ++i) ::nanosleep(&pauseTime, nullptr);
        dieBy(signal);
    }
    EXCEPTION_RECORD record{};
    record.ExceptionCode = exceptionCodeFor(signal, info ? info->si_code : 0);
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    CONTEXT context{};
#if defined(__x86_64__)
    if (rawContext) {
        const auto* uc = static_cast<const ucontext_t*>(rawContext);
        context.Rip = static_cast<ULONG_PTR>(uc->uc_mcontext.gregs[REG_RIP]);
        context.Rsp = static_cast<ULONG_PTR>(uc->uc_mcontext.gregs[REG_RSP]);
        if (signal == SIGSEGV || signal == SIGBUS) {
            // Page-fault error code bit 1: the access was a write.
            record.ExceptionInformation[0] = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? 1u : 0u;
        }
    }
#else
    (void)rawContext;
#endif
    record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
    if ((signal == SIGSEGV || signal == SIGBUS) && info) {
        record.NumberParameters = 2;
        record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
    }
    gCrashCode.store(record.ExceptionCode);
    if (LPTOP_LEVEL_EXCEPTION_FILTER filter = gFilter.load()) {
        EXCEPTION_POINTERS pointers{&record, &context};
        // Every answer ends the process: execution cannot resume after these faults.
        filter(&pointers);
    }
    detail::writeCrashDump(record.ExceptionCode);
    detail::writeOwnExitRecord(record.ExceptionCode);
    dieBy(signal);
}

std::once_flag gInstallOnce;

}  // namespace

namespace detail {

void installCrashHandler() {
    std::call_once(gInstallOnce, [] {
        GetModuleHandleW(nullptr);  // computed now: the handler must not take loader locks
        detail::prepareCrashDump();
        ensureCrashStackForThisThread();
        struct sigaction action {};
        action.sa_sigaction = crashHandler;
        // SA_NODEFER: a fault inside the filter re-enters the handler, which then ends the
        // process with the first fault's code instead of being killed by the kernel.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        ::sigemptyset(&action.sa_mask);
        for (int s : kFaultSignals) ::sigaction(s, &action, nullptr);
    });
}

}  // namespace detail

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    detail::installCrashHandler();
    return gFilter.exchange(filter);
}

void ensureCrashStackForThisThread() {
    thread_local bool done = false;
    if (done) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= kCrashStackBytes) {
        done = true;
        return;
    }
    // Kept for the thread's lifetime (and leaked after it, one small mapping per thread).
    void* stack = ::mmap(nullptr, kCrashStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return;
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = kCrashStackBytes;
    if (::sigaltstack(&alternate, nullptr) != 0) {
        ::munmap(stack, kCrashStackBytes);
        return;
    }
    done = true;
}

}  // namespace kova::platform
