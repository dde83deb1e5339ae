/*
 * Works out which page-aligned address ranges to keep in memory and locks them with VirtualLock,
 * after raising the process's working-set minimum to make room. Image walks, stack probing and
 * owner-filled sets all end in lockResidentRegions, which reserves bytes, locks region by region
 * and gives back what was refused. The reservation and baseline are one process-wide state behind
 * one mutex, so separate sets add up rather than overwrite each other. Releasing goes the other
 * way: pages are unlocked first, then their bytes leave the reservation and the minimum is set
 * again.
 */
#include "engine/driver/residency.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "kova/platform/base.h"
#include "kova/platform/processes/memory.h"

namespace kova {

namespace {

using platform::DWORD;
using platform::SIZE_T;

// Process-wide bookkeeping for the working-set minimum. Its fields are read and written with the
// mutex held.
struct Accounting {
    std::mutex lock;
    // Set on the first successful query, so that a minimum this code has since raised is not
    // mistaken for the original one.
    bool haveBaseline = false;
    SIZE_T baselineMinimum = 0;
    // Sum over all callers of the bytes being locked or held locked, excluding the headroom.
    std::uint64_t reservedBytes = 0;
};

Accounting& accounting() {
    static Accounting* instance = new Accounting();  // the image lock lives as long as the process
    return *instance;
}

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
const void* pointer(std::uintptr_t a) { return reinterpret_cast<const void*>(a); }

// The mask works because a page size is a power of two: with 4096-byte pages, 0x1234 goes down to
// 0x1000 and up to 0x2000, while 0x2000 stays put both ways.
std::uintptr_t pageDown(std::uintptr_t a) { return a & ~(static_cast<std::uintptr_t>(residencyPageSize()) - 1); }
std::uintptr_t pageUp(std::uintptr_t a) {
    const std::uintptr_t page = residencyPageSize();
    return (a + page - 1) & ~(page - 1);
}

struct Span {
    std::uintptr_t start;
    std::uintptr_t end;
};

// Exclusions shrunk inward to whole pages, the empty ones dropped, sorted.
std::vector<Span> wholePageExclusions(const std::vector<ResidentRegion>& exclusions) {
    std::vector<Span> spans;
    for (const ResidentRegion& ex : exclusions) {
        if (!ex.base || ex.bytes == 0) continue;
        // Shrinking inward keeps a page locked when it is only partly excluded. With 4 KiB pages,
        // [0x1800, 0x4200) becomes [0x2000, 0x4000), while [0x1100, 0x1900) gives start 0x2000 and
        // end 0x1000 and is dropped.
        const std::uintptr_t start = pageUp(address(ex.base));
        const std::uintptr_t end = pageDown(address(ex.base) + ex.bytes);
        if (end > start) spans.push_back({start, end});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    return spans;
}

// Adds [start, end) minus the exclusions to `regions`.
void carve(std::uintptr_t start, std::uintptr_t end, const std::vector<Span>& exclusions,
           std::vector<ResidentRegion>& regions, std::uint64_t& excludedBytes) {
    // Needs the exclusions sorted by start, because `start` only moves forward. For [0x1000,
    // 0x9000) with [0x3000, 0x5000) excluded, it adds 0x2000 bytes at 0x1000, counts 0x2000
    // excluded bytes, and the code after the loop adds 0x4000 bytes at 0x5000.
    for (const Span& ex : exclusions) {
        if (ex.end <= start || ex.start >= end) continue;
        if (ex.start > start) regions.push_back({pointer(start), ex.start - start});
        // Measured from the advanced `start`, so exclusions that overlap each other are not
        // counted twice within one call.
        excludedBytes += std::min(end, ex.end) - std::max(start, ex.start);
        start = std::min(end, ex.end);
        if (start >= end) return;
    }
    if (end > start) regions.push_back({pointer(start), end - start});
}

template <class T>
T readAt(const std::uint8_t* base, std::size_t offset) {
    // Copying the bytes allows header fields at unaligned offsets, which a cast pointer would not.
    T value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

constexpr std::uint32_t kScnMemDiscardable = 0x02000000;

// The section walk of a PE image mapped at `module`.
bool peRegions(const std::uint8_t* module, const std::vector<Span>& exclusions, ImageResidency& result,
               std::vector<ResidentRegion>& regions) {
    if (module[0] != 'M' || module[1] != 'Z') return false;
    const std::uint32_t peOffset = readAt<std::uint32_t>(module, 0x3C);
    const std::uint8_t* pe = module + peOffset;
    if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return false;
    const std::uint16_t sectionCount = readAt<std::uint16_t>(pe, 6);
    const std::uint16_t optionalSize = readAt<std::uint16_t>(pe, 20);
    const std::uint8_t* optional = pe + 24;
    const std::uint32_t sizeOfImage = readAt<std::uint32_t>(optional, 56);
    const std::uintptr_t base = address(module);
    const std::uintptr_t imageEnd = base + sizeOfImage;
    result.imageBase = module;
    result.imageEnd = pointer(imageEnd);
    // The optional header varies in size, so the section table is found through the size stored in
    // the file header.
    const std::uint8_t* sections = optional + optionalSize;
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        const std::uint8_t* section = sections + static_cast<std::size_t>(i) * 40;
        // Section names fill up to eight bytes without a terminator; the ninth zero byte makes
        // strcmp valid.
        char name[9] = {};
        std::memcpy(name, section, 8);
        const auto virtualSize = readAt<std::uint32_t>(section, 8);
        const auto virtualAddress = readAt<std::uint32_t>(section, 12);
        const auto rawSize = readAt<std::uint32_t>(section, 16);
        const auto characteristics = readAt<std::uint32_t>(section, 36);
        // Discardable sections and resources stay pageable and are not counted in excludedBytes,
        // which covers only the caller's exclusions.
        if ((characteristics & kScnMemDiscardable) != 0 || std::strcmp(name, ".rsrc") == 0) continue;
        // Either size may be the larger one: the raw size is padded to the file alignment, and the
        // virtual size includes zero-filled data.
        const std::uint32_t size = std::max(virtualSize, rawSize);
        if (size == 0) continue;
        const std::uintptr_t start = pageDown(base + virtualAddress);
        // Rounding up must not run past the mapped image, so the end is clipped to it.
        const std::uintptr_t end = std::min(pageUp(base + virtualAddress + size), imageEnd);
        if (end <= start) continue;
        carve(start, end, exclusions, regions, result.excludedBytes);
    }
    return true;
}

// The loadable segments of an ELF image that the loader mapped at `module`.
bool elfRegions(const void* module, const std::vector<Span>& exclusions, ImageResidency& result,
                std::vector<ResidentRegion>& regions) {
    platform::LoadedImageLayout layout;
    if (!platform::queryLoadedImage(module, layout)) return false;
    result.imageBase = layout.base;
    result.imageEnd = layout.end;
    // Rounded up so that the clip below does not cut off the last segment's partly used final
    // page.
    const std::uintptr_t imageEnd = pageUp(address(layout.end));
    for (const platform::ImageSegment& segment : layout.segments) {
        if (segment.bytes == 0) continue;
        const std::uintptr_t start = pageDown(address(segment.base));
        const std::uintptr_t end = std::min(pageUp(address(segment.base) + segment.bytes), imageEnd);
        if (end <= start) continue;
        carve(start, end, exclusions, regions, result.excludedBytes);
    }
    return true;
}

}  // namespace

std::size_t residencyPageSize() {
    // Queried once and cached. The 4096 fallback keeps the page masks valid if the system reports
    // zero.
    static const std::size_t size = [] {
        platform::SYSTEM_INFO info{};
        platform::GetSystemInfo(&info);
        return info.dwPageSize ? static_cast<std::size_t>(info.dwPageSize) : std::size_t{4096};
    }();
    return size;
}

std::mutex& residencyLock() { return accounting().lock; }

// Sets the minimum to match the reservation, so it lowers it as well as raising it. It takes no
// lock itself, since the mutex is not recursive and the callers here already hold it. On failure
// it returns false and stores the error only if the pointer is non-null.
bool growWorkingSetFor(std::uint32_t* error) {
    Accounting& a = accounting();
    SIZE_T minimum = 0;
    SIZE_T maximum = 0;
    DWORD flags = 0;
    if (!platform::GetProcessWorkingSetSizeEx(platform::GetCurrentProcess(), &minimum, &maximum, &flags)) {
        if (error) *error = platform::GetLastError();
        return false;
    }
    if (!a.haveBaseline) {
        a.baselineMinimum = minimum;
        a.haveBaseline = true;
    }
    // With a baseline of 204800 bytes and 1048576 reserved, the target is 204800 + 2097152 +
    // 1048576 = 3350528. With nothing reserved the headroom goes too and the minimum returns to
    // the baseline.
    const SIZE_T target = a.reservedBytes == 0
                              ? a.baselineMinimum
                              : a.baselineMinimum + static_cast<SIZE_T>(kWorkingSetHeadroomBytes + a.reservedBytes);
    if (minimum == target) return true;
    // The maximum may not be below the minimum, so it is raised when needed; it is never lowered
    // here.
    const SIZE_T newMaximum = std::max(maximum, target);
    if (!platform::SetProcessWorkingSetSizeEx(platform::GetCurrentProcess(), target, newMaximum,
                                              platform::QUOTA_LIMITS_HARDWS_MIN_DISABLE |
                                                  platform::QUOTA_LIMITS_HARDWS_MAX_DISABLE)) {
        if (error) *error = platform::GetLastError();
        return false;
    }
    return true;
}

// Takes the mutex itself, so it must not be called while holding residencyLock.
void releaseWorkingSetReservation(std::uint64_t bytes) {
    if (bytes == 0) return;
    Accounting& a = accounting();
    std::lock_guard guard(a.lock);
    // Clamped at zero because the unsigned subtraction would otherwise wrap to a huge reservation.
    a.reservedBytes = bytes > a.reservedBytes ? 0 : a.reservedBytes - bytes;
    growWorkingSetFor(nullptr);
}

std::vector<ResidentRegion> normalizeResidentRegions(const std::vector<ResidentRegion>& regions) {
    std::vector<Span> spans;
    spans.reserve(regions.size());
    for (const ResidentRegion& r : regions) {
        if (!r.base || r.bytes == 0) continue;
        // Rounds outward, the opposite of the exclusions, so that each page a region touches is
        // covered: 0x20 bytes at 0x1010 become [0x1000, 0x2000).
        spans.push_back({pageDown(address(r.base)), pageUp(address(r.base) + r.bytes)});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    std::vector<ResidentRegion> merged;
    std::size_t i = 0;
    while (i < spans.size()) {
        Span run = spans[i++];
        // Spans that merely touch are joined as well: [0x1000, 0x3000) and [0x3000, 0x4000) become
        // 0x3000 bytes at 0x1000. The result is sorted and disjoint, which uncoveredParts relies
        // on, and no page is counted twice.
        while (i < spans.size() && spans[i].start <= run.end) {
            run.end = std::max(run.end, spans[i].end);
            ++i;
        }
        merged.push_back({pointer(run.start), run.end - run.start});
    }
    return merged;
}

// Expects normalized regions, and appends those that were locked to `lockedOut` without clearing
// it. A refused region does not stop the others.
ResidencyResult lockResidentRegions(const std::vector<ResidentRegion>& regions,
                                    std::vector<ResidentRegion>& lockedOut) {
    ResidencyResult result;
    std::uint64_t total = 0;
    for (const ResidentRegion& r : regions) total += r.bytes;

    Accounting& a = accounting();
    bool grew = true;
    std::uint32_t growError = 0;
    {
        // The reservation must grow before the first VirtualLock, because Windows limits the
        // locked pages by the working-set minimum. The mutex is not held during the lock calls
        // themselves.
        std::lock_guard guard(a.lock);
        a.reservedBytes += total;
        grew = growWorkingSetFor(&growError);
    }
    for (const ResidentRegion& r : regions) {
        if (platform::VirtualLock(const_cast<void*>(r.base), r.bytes)) {
            lockedOut.push_back(r);
            result.lockedBytes += r.bytes;
        } else {
            // Only the first refusal sets the error, and it is read before another platform call
            // can replace it.
            if (result.refusedBytes == 0 && result.error == 0) result.error = platform::GetLastError();
            result.refusedBytes += r.bytes;
        }
    }
    // A failed raise matters only if a region was then refused without an error code of its own;
    // if everything locked, it goes unreported.
    if (!grew && result.error == 0 && result.refusedBytes != 0) result.error = growError;
    {
        std::lock_guard guard(a.lock);
        // Leaves just the locked bytes reserved: of 40960 bytes with 8192 refused, 32768 remain.
        a.reservedBytes = result.refusedBytes > a.reservedBytes ? 0 : a.reservedBytes - result.refusedBytes;
        if (result.refusedBytes != 0) growWorkingSetFor(nullptr);
    }
    return result;
}

void unlockResidentRegion(const ResidentRegion& region) {
    if (!region.base || region.bytes == 0) return;
    // VirtualUnlock fails for a whole range if one page in it is not locked, so the loop below
    // retries page by page and ignores the single failures.
    if (platform::VirtualUnlock(const_cast<void*>(region.base), region.bytes)) return;
    const std::size_t page = residencyPageSize();
    const std::uintptr_t end = address(region.base) + region.bytes;
    for (std::uintptr_t p = pageDown(address(region.base)); p < end; p += page) {
        platform::VirtualUnlock(reinterpret_cast<void*>(p), page);
    }
}

namespace {

// The parts of `region` that no region of `kept` (sorted, disjoint) covers.
std::vector<ResidentRegion> uncoveredParts(const ResidentRegion& region, const std::vector<ResidentRegion>& kept) {
    std::vector<ResidentRegion> parts;
    std::uintptr_t from = address(region.base);
    const std::uintptr_t end = from + region.bytes;
    for (const ResidentRegion& k : kept) {
        const std::uintptr_t kStart = address(k.base);
        const std::uintptr_t kEnd = kStart + k.bytes;
        if (kEnd <= from) continue;
        // Later kept regions start even higher because the list is sorted. For [0x1000, 0x5000)
        // with [0x2000, 0x3000) kept, the parts are [0x1000, 0x2000) and [0x3000, 0x5000).
        if (kStart >= end) break;
        if (kStart > from) parts.push_back({pointer(from), kStart - from});
        from = std::max(from, kEnd);
        if (from >= end) break;
    }
    if (from < end) parts.push_back({pointer(from), end - from});
    return parts;
}

}  // namespace

ResidencyResult ResidencySet::lock() {
    const std::vector<ResidentRegion> wanted = normalizeResidentRegions(requested);
    // Pages that stay wanted keep their lock: unlocking and locking them again is most of what
    // a graph rebuild costs. They are locked again all the same, which is cheap for locked
    // pages and locks anew any page freed and mapped again since.
    std::uint64_t released = 0;
    for (const ResidentRegion& r : locked) {
        for (const ResidentRegion& gone : uncoveredParts(r, wanted)) unlockResidentRegion(gone);
        // Counts the full region, including pages that keep their lock, because
        // lockResidentRegions reserves all of `wanted` again. Counting only the unlocked parts
        // would make the reservation grow with each call.
        released += r.bytes;
    }
    locked.clear();
    releaseWorkingSetReservation(released);
    return lockResidentRegions(wanted, locked);
}

void ResidencySet::unlockAll() {
    std::uint64_t released = 0;
    for (const ResidentRegion& r : locked) {
        unlockResidentRegion(r);
        released += r.bytes;
    }
    locked.clear();
    // The request list goes too, so a later lock() locks nothing until the owner fills it again.
    requested.clear();
    releaseWorkingSetReservation(released);
}

ImageResidency lockEngineImage(const void* module, const std::vector<ResidentRegion>& exclusions) {
    ImageResidency result;
    if (!module) return result;
    const std::vector<Span> spans = wholePageExclusions(exclusions);
    std::vector<ResidentRegion> regions;
    const auto* bytes = static_cast<const std::uint8_t*>(module);
    const bool walked = (bytes[0] == 'M' && bytes[1] == 'Z') ? peRegions(bytes, spans, result, regions)
                                                              : elfRegions(module, spans, result, regions);
    if (!walked) return ImageResidency{};
    // Normalizing joins neighbouring sections and makes a page shared by two segments lock and
    // count once.
    const ResidencyResult locked = lockResidentRegions(normalizeResidentRegions(regions), result.regions);
    result.lockedBytes = locked.lockedBytes;
    result.refusedBytes = locked.refusedBytes;
    result.error = locked.error;
    return result;
}

// Must not be inlined: the block has to sit in a frame of its own below the caller's.
__attribute__((noinline)) void touchStackPages(std::uintptr_t* deepest) {
    volatile std::uint8_t block[65536];
    // Writes run from high to low addresses because a Windows stack grows through a guard page,
    // one page at a time. They hit offsets 65535, 61439 and so on down to 4095, and block[0] then
    // reaches the lowest page when the block is not page-aligned.
    for (std::size_t offset = sizeof block; offset >= 4096; offset -= 4096) block[offset - 1] = 0;
    block[0] = 0;
    if (deepest) *deepest = reinterpret_cast<std::uintptr_t>(&block[0]);
}

StackResidency lockCurrentThreadStack() {
    StackResidency result;
    platform::ULONG_PTR low = 0;
    platform::ULONG_PTR high = 0;
    platform::GetCurrentThreadStackLimits(&low, &high);
    const std::uintptr_t frame = address(__builtin_frame_address(0));
    // Does nothing when too little stack is left below this frame; the result then has a null
    // region and no error.
    if (low == 0 || frame <= low || frame - low < kMinimumFreeStackBytes) return result;
    std::uintptr_t deepest = 0;
    touchStackPages(&deepest);
    const std::uintptr_t start = pageDown(deepest);
    // Covers the touched block up to the page holding this frame; pages of callers higher up are
    // not included.
    const std::uintptr_t end = pageUp(frame);
    if (end <= start) return result;
    std::vector<ResidentRegion> locked;
    const ResidencyResult r = lockResidentRegions({ResidentRegion{pointer(start), end - start}}, locked);
    // One region was passed, so the list holds it or is empty. After a refusal the region stays
    // null, which unlockResidentRegion ignores.
    if (!locked.empty()) result.region = locked.front();
    result.lockedBytes = r.lockedBytes;
    result.refusedBytes = r.refusedBytes;
    result.error = r.error;
    return result;
}

std::uint64_t residencyReservedBytes() {
    Accounting& a = accounting();
    std::lock_guard guard(a.lock);
    return a.reservedBytes;
}

std::size_t residencyBaselineMinimum() {
    Accounting& a = accounting();
    std::lock_guard guard(a.lock);
    return a.haveBaseline ? a.baselineMinimum : 0;
}

}  // namespace kova
