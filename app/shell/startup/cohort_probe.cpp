/*
 * Handles a process start that asks for the probe: it splits the command line, has it parsed, and
 * answers with help on standard output, an error line on standard error, or a load and unload of
 * the bridge module described in a new file. The caller gets back whether the run was handled and
 * the exit code to end with. For a report, the file is created before the module is loaded, so an
 * unusable path costs no load. The module is unloaded before the outcome is chosen, because a
 * failed unload changes both the status word and the code.
 */
#include "app/shell/startup/cohort_probe.h"

#include <juce_core/juce_core.h>

#include "app/shell/startup/safe_report_file.h"
#include "app/store/runtime_context_json.h"
#include "app/store/steam_bridge_module.h"
#include "app/store/steamworks_runtime.h"
#include "kova/build_settings.h"
#include "kova/json/json_format.h"
#include "kova/platform/processes/command_line.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"

using namespace kova::platform;

namespace {

// The cap given to writeNewFileSafely. A longer report is refused whole, not cut, and the run then
// ends as internalFailure.
constexpr std::size_t kLargestReportBytes = 8192;

int code(CohortProbeExit exit) { return static_cast<int>(exit); }

// GetStdHandle answers null when the process has no such stream and INVALID_HANDLE_VALUE when the
// call fails, so both must be ruled out.
bool handleUsable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// Best effort: without a usable stream nothing is written, and the exit code does not depend on
// the result.
void writeToStandard(DWORD which, const std::string& text) {
    HANDLE handle = GetStdHandle(which);
    if (!handleUsable(handle)) return;
    DWORD written = 0;
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string lineOf(const juce::var& document) { return (kova::json::toString(document) + "\n").toStdString(); }

// One `validated` flag fills both abiValidated and functionImagesValidated, so the two cannot
// differ. The raw object passes to the reference-counted var at the return, which frees it.
juce::var reportDocument(const CohortProbeOutcome& outcome, kova::steam::BridgeLoadStatus loaderStatus, bool validated,
                         bool unloadCompleted, const kova::steam::RuntimeContext& context) {
    auto* report = new juce::DynamicObject();
    report->setProperty("schema", "kova.cohort-probe.v1");
    report->setProperty("probe", "steam_module_load");
    report->setProperty("appVersion", kova::build::applicationVersion);
    report->setProperty("status", outcome.status);
    report->setProperty("exitCode", code(outcome.exit));
    report->setProperty("loaderStatus", kova::steam::bridgeLoadStatusName(loaderStatus));
    report->setProperty("abiValidated", validated);
    report->setProperty("functionImagesValidated", validated);
    report->setProperty("unloadCompleted", unloadCompleted);
    report->setProperty("steamApiInitialised", false);
    report->setProperty("runtimeContext", kova::steam::runtimeContextToJson(context));
    return juce::var(report);
}

// `report` is declared before anything that can fail, so every way out without a commit, a throw
// included, leaves its destructor to delete the created file.
int runReport(const std::u16string& path) {
    using kova::steam::BridgeLoadStatus;
    SafeReportFile report;
    if (!validateReportPath(report, path)) return code(CohortProbeExit::reportUnavailable);

    const kova::steam::RuntimeContext context =
        kova::steam::contextWithoutSession(kova::steam::SteamworksRuntime::detect());
    int exitCode = 0;
    {
        kova::steam::SteamBridgeModule module;
        const bool loaded = kova::steam::loadSteamBridge(
            module, kova::steam::getOwnExecutablePath(), kova::build::makerCompanyName, kova::build::makerOrganisation,
            kova::platform::widen(kova::build::applicationVersion));
        const BridgeLoadStatus status = module.status();
        // Must be read before the unload, because the next line counts the unload as good only
        // once api() is null.
        const bool validated = loaded && status == BridgeLoadStatus::verified && module.api() != nullptr;
        const bool unloaded = module.unload() && module.api() == nullptr;
        const CohortProbeOutcome outcome = cohortProbeOutcome(status, validated, unloaded);
        exitCode = code(outcome.exit);
        // JUCE's one-line rendering, as the report's readers expect it.
        const juce::String text =
            juce::JSON::toString(reportDocument(outcome, status, validated, unloaded, context), true) + "\n";
        const std::string bytes = text.toStdString();
        // A failed write overrides the outcome: a verified load (0) whose report cannot be written
        // exits with 74.
        if (!writeNewFileSafely(report, bytes, kLargestReportBytes)) exitCode = code(CohortProbeExit::internalFailure);
    }
    return exitCode;
}

}  // namespace

// The unload is judged before the validation: validated but not unloaded is "error" (74), not
// "verified". The two named statuses also give 74 whatever the flags say; for the others
// `validated` alone decides between 0 and 20.
CohortProbeOutcome cohortProbeOutcome(kova::steam::BridgeLoadStatus status, bool validated, bool unloaded) {
    using kova::steam::BridgeLoadStatus;
    if (!unloaded || status == BridgeLoadStatus::unsupported_platform || status == BridgeLoadStatus::internal_error)
        return {"error", CohortProbeExit::internalFailure};
    return validated ? CohortProbeOutcome{"verified", CohortProbeExit::verified}
                     : CohortProbeOutcome{"rejected", CohortProbeExit::loaderRejected};
}

// The codes are taken from the enum, so the help follows a change there. Properties are printed in
// the order they are set, so moving a line changes the output.
std::string cohortProbeHelpText() {
    auto* exitCodes = new juce::DynamicObject();
    exitCodes->setProperty("verified", code(CohortProbeExit::verified));
    exitCodes->setProperty("loaderRejected", code(CohortProbeExit::loaderRejected));
    exitCodes->setProperty("invalidArguments", code(CohortProbeExit::invalidArguments));
    exitCodes->setProperty("reportUnavailable", code(CohortProbeExit::reportUnavailable));
    exitCodes->setProperty("internalFailure", code(CohortProbeExit::internalFailure));
    auto* help = new juce::DynamicObject();
    help->setProperty("schema", "kova.cohort-probe.help.v1");
    help->setProperty("usage", "KOVA.exe --kova-cohort-probe --report <new absolute local .json path>");
    help->setProperty("reportPath",
                      "ASCII DOS path, at most 240 characters; existing non-reparse directories; new disk file only");
    help->setProperty("exitCodes", juce::var(exitCodes));
    help->setProperty("steamApiInitialised", false);
    return lineOf(juce::var(help));
}

std::string cohortProbeErrorText() {
    auto* error = new juce::DynamicObject();
    error->setProperty("schema", "kova.cohort-probe.error.v1");
    error->setProperty("status", "invalid_arguments");
    error->setProperty("exitCode", code(CohortProbeExit::invalidArguments));
    return lineOf(juce::var(error));
}

// Help returns the same 0 as a verified bridge, so a caller reading only the exit code must know
// which form it asked for.
int writeCohortReport(const CohortProbeRequest& request) {
    switch (request.kind) {
        case CohortProbeRequest::Kind::help:
            writeToStandard(STD_OUTPUT_HANDLE, cohortProbeHelpText());
            return code(CohortProbeExit::verified);
        case CohortProbeRequest::Kind::report:
            return runReport(request.path);
        // Kind::none lands here too and would be answered as an argument error; runCohortProbe
        // returns before this when no argument asks for the probe.
        default:
            writeToStandard(STD_ERROR_HANDLE, cohortProbeErrorText());
            return code(CohortProbeExit::invalidArguments);
    }
}

std::pair<bool, int> runCohortProbe() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return {true, code(CohortProbeExit::internalFailure)};
    // CommandLineToArgvW hands over one block that LocalFree releases; the guard does so on each
    // return below.
    struct FreeArguments {
        LPWSTR* list;
        ~FreeArguments() { LocalFree(list); }
    } freeArguments{argv};

    bool asked = false;
    // Starts at 1 to skip the program name. The option is sought in any position, so a misplaced
    // one still claims the run and is then refused by the parser instead of starting the
    // application.
    for (int i = 1; i < count; ++i) asked = asked || startsCohortProbe(argv[i]);
    if (!asked) return {false, 0};
    // The longest accepted form is option, --report and path, a count of 4 with the program name,
    // so 5 or more is refused without parsing.
    if (count >= 5) {
        writeToStandard(STD_ERROR_HANDLE, cohortProbeErrorText());
        return {true, code(CohortProbeExit::invalidArguments)};
    }
    // Whatever throws while parsing or reporting becomes exit code 74, still marked as handled so
    // that no normal start follows.
    try {
        std::vector<std::u16string> arguments(argv + 1, argv + count);
        return {true, writeCohortReport(parseCohortProbeArguments(arguments))};
    } catch (...) {
        return {true, code(CohortProbeExit::internalFailure)};
    }
}
