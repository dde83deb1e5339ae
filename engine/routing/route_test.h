// The development-only check of per-application routing (--route-test <pid> <cable>): one
// set/read/restore round trip of the process's persisted render default through the
// per-application audio policy, without starting the engine.
#pragma once

#include <cstdint>
#include <string>

namespace kova {

struct RouteTestResult {
    bool supported = false;  // the Windows build offers the per-application policy
    bool applied = false;    // the set succeeded and reading back gave the cable's endpoint
    std::string report;      // what was tried, for the console
};

// Never fails: every failure is worded in the report with `applied` false. The values are
// taken as unsigned, as the command line's integer conversion hands them over.
RouteTestResult runRouteTest(std::int32_t pid, std::int32_t cable);

}  // namespace kova
