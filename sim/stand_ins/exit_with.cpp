// exit_with <code> [terminate|exit|return|crash|abort|illegal|divide|failfast|wait]
// Ends with a chosen exit code the way the named call ends a process, so tests can see
// what a parent reads back. "crash" writes to a bad address, "abort" calls abort,
// "illegal" runs an invalid instruction, "divide" divides by zero, and "wait" prints
// "ready" and waits to be ended from outside; these have a crash filter that prints
// "filter ran 0x<code> in-program=<1 when the faulting instruction is in this program>".
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kova/platform/faults/faults.h"
#include "kova/platform/processes/process.h"

namespace {

using namespace kova::platform;

LONG printingFilter(EXCEPTION_POINTERS* pointers) {
    Dl_info info{};
    bool inProgram = ::dladdr(pointers->ExceptionRecord->ExceptionAddress, &info) != 0 &&
                     info.dli_fbase == GetModuleHandleW(nullptr);
    char line[64];
    int n = std::snprintf(line, sizeof line, "filter ran 0x%08X in-program=%d\n",
                          static_cast<unsigned>(pointers->ExceptionRecord->ExceptionCode), inProgram ? 1 : 0);
    if (n > 0) {
        [[maybe_unused]] ssize_t written = ::write(1, line, static_cast<std::size_t>(n));
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// Not null, so no sanitizer stops the access before the hardware does.
volatile std::uintptr_t badAddress = 0x10;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: exit_with <code> [mode]\n");
        return 2;
    }
    auto code = static_cast<UINT>(std::strtoul(argv[1], nullptr, 0));
    const char* mode = argc > 2 ? argv[2] : "terminate";
    if (std::strcmp(mode, "terminate") == 0) {
        TerminateProcess(GetCurrentProcess(), code);
        return 3;  // not reached
    }
    if (std::strcmp(mode, "exit") == 0) ExitProcess(code);
    if (std::strcmp(mode, "return") == 0) return static_cast<int>(code);
    if (std::strcmp(mode, "failfast") == 0) RaiseFailFastException(nullptr, nullptr, 0);
    SetUnhandledExceptionFilter(printingFilter);
    if (std::strcmp(mode, "crash") == 0) {
        *reinterpret_cast<volatile int*>(badAddress) = 1;
        return 4;  // not reached
    }
    if (std::strcmp(mode, "abort") == 0) std::abort();
    if (std::strcmp(mode, "illegal") == 0) __builtin_trap();
    if (std::strcmp(mode, "divide") == 0) {
#if defined(__x86_64__)
        // In assembly: the compiler and the sanitizers would treat a C++ division by zero
        // as undefined instead of letting the processor fault.
        asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
#endif
        return 4;  // not reached on x86-64
    }
    if (std::strcmp(mode, "wait") == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    std::fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
}
