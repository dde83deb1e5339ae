// The development-only check of per-application routing (--route-test <pid> <cable>).
// Stand-in until application routing lands: this world offers no per-application audio
// policy, so the test always reports it as unsupported and routes nothing.
#pragma once

#include <cstdint>
#include <string>

namespace kova {

struct RouteTestResult {
    bool supported = false;  // the system offers per-application audio policy
    bool applied = false;    // the process's output reached the cable's render endpoint
    std::string report;      // what was tried, for the console
};

// Never fails: every failure is worded in the report with `applied` false.
RouteTestResult runRouteTest(std::int32_t pid, std::int32_t cable);

}  // namespace kova
