// Hostile text through the maintenance lease and journal readers; a lease that parses is
// written back in canonical form and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/maintenance_lease.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Every mode but Apply becomes "installer", so the caller rules out Unknown first.
const char* modeText(kova::LeaseMode mode) { return mode == kova::LeaseMode::Apply ? "apply" : "installer"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kova::MaintenanceLease lease;
    const bool parsed = kova::parseMaintenanceLease(text, lease);
    // The return value and the lease's own valid flag must agree, on refusal as well as on
    // success.
    check(parsed == lease.valid);
    if (parsed) {
        check(lease.mode != kova::LeaseMode::Unknown);
        // The process id and start time are written as bare numbers but createdAt as a quoted
        // string, so the reader must accept these forms.
        const std::string canonical = std::string("{\"schema\":\"com.kova.maintenance\",\"version\":1,\"mode\":\"") +
                                      modeText(lease.mode) + "\",\"ownerPid\":" + std::to_string(lease.ownerPid) +
                                      ",\"ownerStartTime\":" + std::to_string(lease.ownerStartTime) +
                                      ",\"createdAt\":\"" + std::to_string(lease.createdAt) + "\"}";
        kova::MaintenanceLease again;
        check(kova::parseMaintenanceLease(canonical, again));
        // Compares field by field with the first parse, so a value that changes between reading
        // and rewriting aborts.
        check(again.mode == lease.mode && again.ownerPid == lease.ownerPid &&
              again.ownerStartTime == lease.ownerStartTime && again.createdAt == lease.createdAt);
    }
    (void)kova::parseUpdateTransaction(text);
    std::string value;
    // A found value must be strictly shorter than the text, so even an empty value found in empty
    // input would abort, since 0 < 0 is false.
    if (kova::extractLeaseField(text, "phase", value)) check(value.size() < text.size());
    return 0;
}
