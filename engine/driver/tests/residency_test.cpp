/*
 * Checks how memory regions are widened to pages, locked, counted and released, for plain regions,
 * a PE image, the running program and a thread's stack. Cases that depend on the process-wide
 * totals do their work in a forked child and return a line of text, which the parent compares with
 * the expected one. Some also read the kernel's own record of locked pages, so that the module's
 * counts are not the only evidence. A reservation made in the test process itself must be given
 * back, or children forked later inherit shifted totals.
 */
#include "engine/driver/residency.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/processes/memory.h"

namespace kova {
namespace {

using namespace platform;

// The working-set accounting is process-wide; each case runs in a fresh child process
// and reports what it saw as text.
std::string runIsolated(const std::function<std::string()>& body) {
    // Carries the report from child to parent. A child that dies before writing leaves an empty
    // string, which no expected report matches.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // A failed test assertion in here would be recorded only in the child and lost, so body
        // returns what it saw. _exit then skips the exit handlers and the buffered output copied
        // from the parent.
        const std::string out = body();
        [[maybe_unused]] ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has to close its own copy of the write end first: read reports the end of the
    // data only when no writer is left.
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe would not
    // exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

SIZE_T workingSetMinimum() {
    SIZE_T minimum = 0, maximum = 0;
    DWORD flags = 0;
    GetProcessWorkingSetSizeEx(GetCurrentProcess(), &minimum, &maximum, &flags);
    return minimum;
}

// Takes CAP_IPC_LOCK away and caps locked memory, so the limit binds as for a user.
bool limitLockedMemory(rlim_t bytes) {
    // Version 3 of the capability calls uses two 32-bit halves, hence the array of two; pid 0
    // means the caller.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // CAP_IPC_LOCK lies in the first half. The effective set must stay within the permitted one,
    // so both lose it. The process cannot simply take it back, so this belongs in a forked child.
    data[0].effective &= ~(1u << CAP_IPC_LOCK);
    data[0].permitted &= ~(1u << CAP_IPC_LOCK);
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_MEMLOCK, &limit) == 0;
}

struct Pages {
    explicit Pages(std::size_t count) : bytes(count * residencyPageSize()) {
        base = static_cast<std::uint8_t*>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~Pages() { ::munmap(base, bytes); }
    std::uint8_t* page(std::size_t i) const { return base + i * residencyPageSize(); }
    std::uint8_t* base;
    std::size_t bytes;
};

TEST(Residency, NormalizingWidensToPagesAndMergesTouchingRegions) {
    const std::size_t page = residencyPageSize();
    Pages pages(8);
    const std::vector<ResidentRegion> in = {
        {pages.page(0) + 10, 20},        // two regions inside page 0
        {pages.page(0) + 100, 50},
        {pages.page(3) + 1, page},       // pages 3 and 4
        {pages.page(2), page},           // page 2 touches page 3
        {nullptr, 100},                  // ignored
        {pages.page(6), 0},              // ignored
        {pages.page(7), 1},
    };
    const auto out = normalizeResidentRegions(in);
    // Page 0 comes from two fragments, pages 2 to 4 from two entries given in reverse order, and
    // page 7 stands alone. A page-sized region that starts one byte into page 3 touches two pages.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].base, pages.page(0));
    EXPECT_EQ(out[0].bytes, page);
    EXPECT_EQ(out[1].base, pages.page(2));
    EXPECT_EQ(out[1].bytes, 3 * page);
    EXPECT_EQ(out[2].base, pages.page(7));
    EXPECT_EQ(out[2].bytes, page);
}

TEST(Residency, WorkingSetMinimumFollowsTheLockedBytesAndReturnsToBaseline) {
    const std::string report = runIsolated([] {
        std::ostringstream out;
        const std::size_t page = residencyPageSize();
        const SIZE_T before = workingSetMinimum();
        Pages pages(4);
        ResidencySet set;
        set.requested = {{pages.page(0) + 8, 16}, {pages.page(0) + 64, 16}, {pages.page(2), 2 * page}};
        const ResidencyResult r = set.lock();
        out << "locked=" << r.lockedBytes << " refused=" << r.refusedBytes << " error=" << r.error
            << " regions=" << set.locked.size() << " min=" << (workingSetMinimum() - before) << ";";
        // The second call reports the same total but must not reserve it twice: reserved stays at
        // 3 pages.
        const ResidencyResult again = set.lock();  // the same memory again
        out << "again=" << again.lockedBytes << " reserved=" << residencyReservedBytes() << ";";
        set.unlockAll();
        out << "after=" << (workingSetMinimum() == residencyBaselineMinimum() && before == residencyBaselineMinimum())
            << " reserved=" << residencyReservedBytes() << " requested=" << set.requested.size();
        return out.str();
    });
    const std::size_t page = residencyPageSize();
    std::ostringstream want;
    // The minimum rises by a fixed 2097152 bytes plus the locked ones: with 4096-byte pages,
    // 2097152 + 12288 = 2109440.
    want << "locked=" << 3 * page << " refused=0 error=0 regions=2 min=" << (2097152 + 3 * page) << ";"
         << "again=" << 3 * page << " reserved=" << 3 * page << ";"
         << "after=1 reserved=0 requested=0";
    EXPECT_EQ(report, want.str());
}

// Pages the kernel holds locked in [base, base + bytes), from this process's memory map.
std::size_t kernelLockedKb(const void* base, std::size_t bytes) {
    // Adds up the Locked values of the mappings that overlap the range, each in full. This works
    // for the ranges used here because the kernel splits a mapping where locked and unlocked pages
    // meet.
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    const auto end = start + bytes;
    bool inside = false;
    std::size_t kb = 0;
    while (std::getline(maps, line)) {
        std::uintptr_t from = 0, to = 0;
        // A line that opens a mapping has its first colon after the first space, in the device
        // number; a field line such as "Locked: 12 kB" has it before.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
            inside = from < end && to > start;
            continue;
        }
        std::size_t value = 0;
        if (inside && std::sscanf(line.c_str(), "Locked: %zu kB", &value) == 1) kb += value;
    }
    return kb;
}

// Moves the request from pages 0-2 to pages 2-4. Only page 2 is in both, so 0 and 1 are released,
// 3 and 4 are added, and three pages stay reserved, not six.
TEST(Residency, RelockingKeepsWhatStaysWantedAndUnlocksOnlyWhatLeft) {
    const std::string report = runIsolated([] {
        std::ostringstream out;
        const std::size_t page = residencyPageSize();
        Pages pages(6);
        ResidencySet set;
        set.requested = {{pages.page(0), 3 * page}};
        set.lock();
        set.requested = {{pages.page(2), 3 * page}};
        const ResidencyResult r = set.lock();
        const std::size_t kb = page / 1024;
        // VirtualUnlock fails on pages that are not locked, so its failure here shows that pages 0
        // and 1 were let go.
        out << "locked=" << r.lockedBytes / page << " first-two-unlocked=" << !VirtualUnlock(pages.page(0), 2 * page)
            << " kernel-left=" << kernelLockedKb(pages.page(0), 2 * page) / kb
            << " kernel-kept=" << kernelLockedKb(pages.page(2), 3 * page) / kb
            << " reserved=" << residencyReservedBytes() / page << ";";
        set.unlockAll();
        out << "kernel-after=" << kernelLockedKb(pages.base, pages.bytes);
        return out.str();
    });
    EXPECT_EQ(report, "locked=3 first-two-unlocked=1 kernel-left=0 kernel-kept=3 reserved=3;kernel-after=0");
}

// The set is not told that its mapping has gone. If lock() relied on its list of locked regions
// alone, it would skip the new mapping, because the address and size are the same.
TEST(Residency, APageFreedAndMappedAgainAtTheSameAddressIsLockedAgain) {
    const std::string report = runIsolated([] {
        std::ostringstream out;
        const std::size_t page = residencyPageSize();
        void* base = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ResidencySet set;
        set.requested = {{base, 2 * page}};
        set.lock();
        ::munmap(base, 2 * page);  // the kernel's lock goes with the mapping
        // MAP_FIXED_NOREPLACE asks for this very address without displacing another mapping;
        // same=1 confirms that it was granted, without which the case tests nothing.
        void* again = ::mmap(base, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        out << "same=" << (again == base) << " before=" << kernelLockedKb(base, 2 * page) / (page / 1024);
        set.requested = {{base, 2 * page}};
        set.lock();
        out << " after=" << kernelLockedKb(base, 2 * page) / (page / 1024);
        set.unlockAll();
        ::munmap(base, 2 * page);
        return out.str();
    });
    EXPECT_EQ(report, "same=1 before=0 after=2");
}

// With a limit of 16 pages the single page fits and the 256 do not. The refusal must leave the
// first lock in place and return its own reservation: one page stays counted, not 257.
TEST(Residency, RefusedLocksAreCountedAndGiveTheirReservationBack) {
    const std::string report = runIsolated([] {
        std::ostringstream out;
        const std::size_t page = residencyPageSize();
        if (!limitLockedMemory(16 * page)) return std::string("cannot limit locked memory");
        Pages small(3);    // the middle page only, so that it never touches the large region
        Pages large(256);  // far above the limit
        ResidencySet set;
        set.requested = {{small.page(1), page}, {large.base, large.bytes}};
        const SIZE_T before = workingSetMinimum();
        const ResidencyResult r = set.lock();
        out << "locked=" << r.lockedBytes << " refused=" << r.refusedBytes << " error=" << r.error
            << " regions=" << set.locked.size() << " first=" << (!set.locked.empty() && set.locked[0].base == small.page(1))
            << " reserved=" << residencyReservedBytes() << " min=" << (workingSetMinimum() - before);
        return out.str();
    });
    const std::size_t page = residencyPageSize();
    std::ostringstream want;
    want << "locked=" << page << " refused=" << 256 * page << " error=" << ERROR_WORKING_SET_QUOTA
         << " regions=1 first=1 reserved=" << page << " min=" << (2097152 + page);
    EXPECT_EQ(report, want.str());
}

// Page 1 is left unlocked between two locked ones, so unlocking the whole range fails, and
// unlockResidentRegion must go page by page and pass over the gap.
TEST(Residency, UnlockFallsBackToSinglePagesWhenTheRegionIsNotWhollyLocked) {
    Pages pages(3);
    const std::size_t page = residencyPageSize();
    ASSERT_TRUE(VirtualLock(pages.page(0), page));
    ASSERT_TRUE(VirtualLock(pages.page(2), page));
    EXPECT_FALSE(VirtualUnlock(pages.base, 3 * page));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    unlockResidentRegion({pages.base, 3 * page});
    EXPECT_FALSE(VirtualUnlock(pages.page(0), page));  // already unlocked by the fallback
    EXPECT_FALSE(VirtualUnlock(pages.page(2), page));
}

// A PE image in a buffer: headers, .text, .rdata (with an excluded table), .rsrc and a
// discardable .reloc.
class SyntheticPe {
public:
    SyntheticPe() {
        const std::size_t page = residencyPageSize();
        // The buffer has 8 pages while SizeOfImage says 7, so the expected end=7 can only come
        // from the header.
        bytes = 8 * page;
        image = static_cast<std::uint8_t*>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        image[0] = 'M';
        image[1] = 'Z';
        put32(0x3C, 0x80);
        std::memcpy(image + 0x80, "PE\0\0", 4);
        put16(0x80 + 6, 4);                    // sections
        put16(0x80 + 20, 0xF0);                // optional header size (PE32+)
        put32(0x80 + 24 + 56, static_cast<std::uint32_t>(7 * page));  // SizeOfImage
        const std::size_t table = 0x80 + 24 + 0xF0;
        // Section headers are 40 bytes each and start at 0x188. This section is 100 bytes short of
        // a page and still takes up page 1 whole.
        section(table + 0 * 40, ".text", page, page - 100, page, 0x60000020);
        // Raw size 0 with three virtual pages: the extent must come from the virtual size, giving
        // pages 2 to 4, which adjoin .text.
        section(table + 1 * 40, ".rdata", 2 * page, 3 * page, 0, 0x40000040);
        section(table + 2 * 40, ".rsrc", 5 * page, page, page, 0x40000040);
        // The flags differ from those of .rsrc by 0x02000000, the PE mark for a discardable
        // section.
        section(table + 3 * 40, ".reloc", 6 * page, page, page, 0x42000040);
    }
    ~SyntheticPe() { ::munmap(image, bytes); }

    void put16(std::size_t at, std::uint16_t v) { std::memcpy(image + at, &v, 2); }
    void put32(std::size_t at, std::uint32_t v) { std::memcpy(image + at, &v, 4); }
    // The name field has 8 bytes; a longer name would run into the virtual size. Unused bytes are
    // already zero in the fresh mapping.
    void section(std::size_t at, const char* name, std::size_t rva, std::size_t virtualSize, std::size_t rawSize,
                 std::uint32_t characteristics) {
        std::memcpy(image + at, name, std::strlen(name));
        put32(at + 8, static_cast<std::uint32_t>(virtualSize));
        put32(at + 12, static_cast<std::uint32_t>(rva));
        put32(at + 16, static_cast<std::uint32_t>(rawSize));
        put32(at + 36, characteristics);
    }

    std::uint8_t* image;
    std::size_t bytes;
};

TEST(Residency, PeImageSkipsResourcesAndDiscardableSectionsAndCarvesExclusions) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::size_t>> exclusions;  // offset, bytes (in page units * 16 for sub-page)
        std::uint64_t excludedPages;
        std::size_t regions;
        std::uint64_t lockedPages;
    };
    const std::size_t page = residencyPageSize();
    // Only whole pages inside an exclusion are carved out. 100 bytes within page 3 free none, and
    // a page-long exclusion starting 8 bytes into page 2 covers neither 2 nor 3. Excluding page 3
    // splits pages 1-4 into 1-2 and 4. Four pages from page 4 on meet the lockable range only in
    // page 4, so one page counts as excluded.
    const Case cases[] = {
        {"no exclusion", {}, 0, 1, 4},                          // .text + .rdata: pages 1..4
        {"sub-page exclusion", {{3 * page + 16, 100}}, 0, 1, 4},
        {"exclusion covering no whole page", {{2 * page + 8, page}}, 0, 1, 4},
        {"one page of .rdata", {{3 * page, page}}, 1, 2, 3},
        {"exclusion reaching past .rdata", {{4 * page, 4 * page}}, 1, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string report = runIsolated([&] {
            SyntheticPe pe;
            std::vector<ResidentRegion> exclusions;
            for (const auto& [offset, size] : c.exclusions) exclusions.push_back({pe.image + offset, size});
            const ImageResidency r = lockEngineImage(pe.image, exclusions);
            std::ostringstream out;
            out << "end=" << static_cast<std::size_t>(static_cast<const std::uint8_t*>(r.imageEnd) - pe.image) / page
                << " excluded=" << r.excludedBytes / page << " regions=" << r.regions.size()
                << " locked=" << r.lockedBytes / page << " refused=" << r.refusedBytes
                << " start=" << (r.regions.empty() ? 0 : static_cast<std::size_t>(static_cast<const std::uint8_t*>(r.regions[0].base) - pe.image) / page);
            return out.str();
        });
        std::ostringstream want;
        want << "end=7 excluded=" << c.excludedPages << " regions=" << c.regions << " locked=" << c.lockedPages
             << " refused=0 start=1";
        EXPECT_EQ(report, want.str());
    }
}

TEST(Residency, NotAnImageLocksNothing) {
    std::vector<std::uint8_t> junk(4096, 0);
    junk[0] = 'M';
    junk[1] = 'Z';  // but no PE signature
    // The zero at 0x3C, where a PE file keeps its signature's offset, points back to the 'MZ' at
    // offset 0.
    const ImageResidency r = lockEngineImage(junk.data(), {});
    EXPECT_EQ(r.lockedBytes, 0u);
    EXPECT_TRUE(r.regions.empty());
    EXPECT_EQ(lockEngineImage(nullptr, {}).lockedBytes, 0u);
    junk[0] = 0;
    EXPECT_EQ(lockEngineImage(junk.data(), {}).imageBase, nullptr);  // not a loaded image either
}

// Its address stands for the program's writable data, as that of runIsolated does for its code;
// the two lie in separate segments.
int imageMarker = 0;

TEST(Residency, LoadedProgramImageIsLockedSegmentBySegment) {
    const std::string report = runIsolated([] {
        const void* base = loadedImageBase(&imageMarker);
        if (!base) return std::string("no image");
        const ImageResidency r = lockEngineImage(base, {});
        const auto holds = [&](const void* p) {
            for (const ResidentRegion& region : r.regions) {
                const auto* b = static_cast<const std::uint8_t*>(region.base);
                if (p >= region.base && static_cast<const std::uint8_t*>(p) < b + region.bytes) return true;
            }
            return false;
        };
        std::ostringstream out;
        out << "base=" << (r.imageBase == base) << " locked=" << (r.lockedBytes > 0) << " refused=" << r.refusedBytes
            << " data=" << holds(&imageMarker) << " code=" << holds(reinterpret_cast<const void*>(&runIsolated));
        return out.str();
    });
    EXPECT_EQ(report, "base=1 locked=1 refused=0 data=1 code=1");
}

void* stackReport(void* out) {
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    char here = 0;
    // The address of a local marks the current depth. The stack grows down, so its distance from
    // low is what is still free.
    const bool room = reinterpret_cast<ULONG_PTR>(&here) - low >= kMinimumFreeStackBytes;
    const StackResidency r = lockCurrentThreadStack();
    auto* text = static_cast<std::string*>(out);
    std::ostringstream s;
    const auto* base = static_cast<const char*>(r.region.base);
    // bytes=1 also appears when nothing was locked, since 0 equals 0.
    s << "room=" << room << " locked=" << (r.lockedBytes > 0) << " bytes=" << (r.lockedBytes == r.region.bytes)
      << " below=" << (r.region.base != nullptr && base < &here) << " reach=" << (r.region.bytes >= 65536);
    *text = s.str();
    // Unlocking and returning the reservation are separate steps, and both are needed because this
    // thread runs in the test process itself. With nothing locked the base is null and the amount
    // is 0.
    if (r.region.base) unlockResidentRegion(r.region);
    releaseWorkingSetReservation(r.lockedBytes);
    return nullptr;
}

std::string stackReportOnThread(std::size_t stackBytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    std::string text;
    pthread_t thread;
    if (pthread_create(&thread, &attr, stackReport, &text) != 0) return "no thread";
    // The thread writes into text on this frame, so it must have ended before text is read or
    // destroyed.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return text;
}

TEST(Residency, RenderStackIsLockedOnlyWithEnoughRoomBelowTheFrame) {
    // The two stack sizes must lie on either side of kMinimumFreeStackBytes; changing that
    // constant may call for other sizes here.
    EXPECT_EQ(stackReportOnThread(2 * 1024 * 1024), "room=1 locked=1 bytes=1 below=1 reach=1");
    const std::string small = stackReportOnThread(256 * 1024);
    if (small.rfind("room=1", 0) == 0) GTEST_SKIP() << "the sanitizer runtime enlarged the thread's stack";
    EXPECT_EQ(small, "room=0 locked=0 bytes=1 below=0 reach=0");
}

}  // namespace
}  // namespace kova
