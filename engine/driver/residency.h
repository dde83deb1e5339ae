// Keeps what the real-time path touches in physical memory: raises the process's
// working-set minimum by what it locks plus a headroom, locks page-aligned regions, and
// unlocks them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/driver/resident_region.h"

namespace kova {

struct ResidencyResult {
    std::uint64_t lockedBytes = 0;
    std::uint64_t refusedBytes = 0;
    std::uint32_t error = 0;  // first Win32 error met
};

struct ResidencySet {
    std::vector<ResidentRegion> requested;  // filled by the owner
    std::vector<ResidentRegion> locked;     // page-aligned, what is locked now

    // Unlocks what is locked, then locks `requested` afresh.
    ResidencyResult lock();
    void unlockAll();
};

struct ImageResidency {
    const void* imageBase = nullptr;
    const void* imageEnd = nullptr;
    std::uint64_t excludedBytes = 0;
    std::uint64_t lockedBytes = 0;
    std::uint64_t refusedBytes = 0;
    std::uint32_t error = 0;
    std::vector<ResidentRegion> regions;  // a record only: the image stays locked
};

struct StackResidency {
    ResidentRegion region;
    std::uint64_t lockedBytes = 0;
    std::uint64_t refusedBytes = 0;
    std::uint32_t error = 0;
};

constexpr std::uint64_t kWorkingSetHeadroomBytes = 2097152;
constexpr std::size_t kMinimumFreeStackBytes = 589824;

std::size_t residencyPageSize();

// Guards the working-set baseline, the reservation and every working-set change.
std::mutex& residencyLock();

// Applies the current reservation to the working-set minimum. Callers hold residencyLock.
bool growWorkingSetFor(std::uint32_t* error);
void releaseWorkingSetReservation(std::uint64_t bytes);

std::vector<ResidentRegion> normalizeResidentRegions(const std::vector<ResidentRegion>& regions);
ResidencyResult lockResidentRegions(const std::vector<ResidentRegion>& regions, std::vector<ResidentRegion>& lockedOut);
void unlockResidentRegion(const ResidentRegion& region);

// Locks an image's loadable parts minus the whole pages of `exclusions`. A PE image (an
// "MZ" header) is walked by its section table; any other module must be a loaded ELF
// image, which is walked by its loadable segments.
ImageResidency lockEngineImage(const void* module, const std::vector<ResidentRegion>& exclusions);

// Commits the next 64 KiB of stack below the caller; reports its lowest address.
void touchStackPages(std::uintptr_t* deepest);
StackResidency lockCurrentThreadStack();

// Diagnostics: the bytes currently reserved through this library, and the baseline
// working-set minimum (0 before the first adjustment).
std::uint64_t residencyReservedBytes();
std::size_t residencyBaselineMinimum();

}  // namespace kova
