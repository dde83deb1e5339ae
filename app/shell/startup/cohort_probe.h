// The command-line diagnostic: tells an installer or a support script whether this
// installation's store bridge would load, by loading, verifying and unloading it, without the
// store session, a window, the log or a message loop, and writing a one-line report.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/startup/report_path_syntax.h"

enum class CohortProbeExit : int {
    verified = 0,
    loaderRejected = 20,
    invalidArguments = 64,
    reportUnavailable = 73,
    internalFailure = 74,
};

namespace kova::steam {
enum class BridgeLoadStatus : std::uint32_t;
}

// The report's "status" word and the exit code of one load: "verified" (0) for a table that
// validated, "rejected" (20) for a load the loader refused, "error" (74) when the unload
// failed or the loader could not decide.
struct CohortProbeOutcome {
    const char* status;
    CohortProbeExit exit;
};
CohortProbeOutcome cohortProbeOutcome(kova::steam::BridgeLoadStatus status, bool validated, bool unloaded);

struct CohortProbeRequest {
    enum class Kind { none, invalidArguments, help, report };
    Kind kind = Kind::none;
    std::u16string path;  // for report
};

// Reads the process's command line. First: whether the probe handled the run (else the
// application starts normally); second: the exit code.
std::pair<bool, int> runCohortProbe();

// `arguments` are those after the program name.
CohortProbeRequest parseCohortProbeArguments(const std::vector<std::u16string>& arguments);

// Whether an argument asks for the probe: its first 19 units, A-Z folded, are the option.
bool startsCohortProbe(const std::u16string& argument);

// Prints the help or the argument error, or runs the probe into the report; the exit code.
int writeCohortReport(const CohortProbeRequest& request);

// The documents, one compact line each with its line feed.
std::string cohortProbeHelpText();
std::string cohortProbeErrorText();
