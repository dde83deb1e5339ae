/*
 * Maps the file named by the environment into memory shared with the tests, and counts plug-in
 * calls there with atomic operations. Recording and the crash switch both go through
 * controlBlock() and do nothing without a block.
 */
#include "sim/plugins/dpf/dpf_control_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace kova::sim::test_dpf {

Control* controlBlock() {
    // Runs once per process, so a failed open or mapping also stays null for good.
    static Control* const block = [] () -> Control* {
        const char* path = std::getenv(kControlEnv);
        if (path == nullptr || *path == 0) return nullptr;
        const int fd = ::open(path, O_RDWR);
        if (fd < 0) return nullptr;
        void* p = ::mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<Control*>(p);
    }();
    return block;
}

void recordCall(ClassIndex cls, CallKind kind) {
    Control* c = controlBlock();
    if (c == nullptr) return;
    CallRecord& r = c->record[cls][kind];
    const auto tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
    std::atomic_ref<std::int32_t> first(r.firstThread);
    std::int32_t none = 0;
    // Zero means no call yet. If thread 70 came first, a call from 71 fails the exchange, finds 70
    // in none and counts as another thread's.
    if (!first.compare_exchange_strong(none, tid) && none != tid) {
        std::atomic_ref<std::uint32_t>(r.otherThreadCalls).fetch_add(1);
    }
    std::atomic_ref<std::uint32_t>(r.calls).fetch_add(1);
}

std::uint32_t switchedCrash(ClassIndex cls) {
    Control* c = controlBlock();
    return c == nullptr ? kCrashNone : std::atomic_ref<std::uint32_t>(c->crashIn[cls]).load();
}

namespace {
// A field of a null object: the compiler cannot prove the write undefined and drop it.
volatile std::uintptr_t gNullField = 0x10;
}  // namespace

void crashNow() {
    *reinterpret_cast<volatile int*>(gNullField) = 1;
    // Keeps the noreturn promise should the write not fault.
    std::abort();
}

}  // namespace kova::sim::test_dpf
