// What the project's misbehaving plug-in modules do instead of their work, shared by the
// VST3 and the CLAP one: the ways a real module takes its host's process down or hogs it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kova::sim::misbehaving {

enum class Act : std::uint32_t {
    None = 0,
    Segfault = 1,
    Throw = 2,
    Hang = 3,
    Abort = 4,
    Print = 5,         // 10 MB to each standard stream, then carries on
    Allocate = 6,      // touches 3 GiB, then carries on
    ForkChildren = 7,  // 5 sleeping children, each fork's errno recorded; then carries on
    Grandchild = 8,    // a child that leaves a sleeping grandchild and ends; then carries on
};

constexpr std::uint32_t kForks = 5;

// What the acts that carry on leave for the test to read.
struct ActReport {
    std::int32_t forkErrors[kForks];  // 0 for a fork that worked
    std::uint32_t forksTried;
    std::uint32_t grandchildPid;
};

[[noreturn]] inline void sleepForever() {
    for (;;) ::sleep(1);
}

inline void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

inline void print10Megabytes() {
    static char line[4096];
    std::memset(line, 'x', sizeof line);
    line[sizeof line - 1] = '\n';
    for (int fd : {1, 2})
        for (std::size_t written = 0; written < 10'000'000; written += sizeof line) writeAll(fd, line, sizeof line);
}

inline void touch3Gibibytes() {
    const std::size_t size = std::size_t{3} << 30;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    auto* bytes = static_cast<volatile char*>(p);
    for (std::size_t i = 0; i < size; i += 4096) bytes[i] = 1;
    ::munmap(p, size);
}

inline void forkChildren(ActReport& report) {
    for (std::uint32_t i = 0; i < kForks; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) sleepForever();
        __atomic_store_n(&report.forkErrors[i], pid < 0 ? errno : 0, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&report.forksTried, 1u, __ATOMIC_SEQ_CST);
    }
}

inline void leaveGrandchild(ActReport& report) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) sleepForever();
        const std::uint32_t pid = grandchild > 0 ? static_cast<std::uint32_t>(grandchild) : 0;
        writeAll(pipeFds[1], reinterpret_cast<const char*>(&pid), sizeof pid);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::uint32_t pid = 0;
    if (child > 0 && ::read(pipeFds[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid))
        __atomic_store_n(&report.grandchildPid, pid, __ATOMIC_SEQ_CST);
    ::close(pipeFds[0]);
}

// Does `act`; returns only for the acts that carry on.
inline void perform(Act act, ActReport& report) {
    switch (act) {
        case Act::None: return;
        case Act::Segfault: *reinterpret_cast<volatile int*>(std::uintptr_t{16}) = 1; return;
        case Act::Throw: throw std::runtime_error("misbehaving plug-in threw");
        case Act::Hang: sleepForever();
        case Act::Abort: std::abort();
        case Act::Print: print10Megabytes(); return;
        case Act::Allocate: touch3Gibibytes(); return;
        case Act::ForkChildren: forkChildren(report); return;
        case Act::Grandchild: leaveGrandchild(report); return;
    }
}

}  // namespace kova::sim::misbehaving
