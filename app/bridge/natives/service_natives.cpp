/*
 * Connects the page's settings and help calls to the update client, the telemetry service, the
 * install checks and the shell. serviceNativeOf picks a factory by name, and the factory returns a
 * lambda that checks its arguments, calls the service and answers through the completion. Those
 * lambdas hold the telemetry object by reference, so it must outlive every native made from it.
 * Feedback is the one call whose answer can come from a callback of the service; the others answer
 * before they return.
 */
#include "app/bridge/natives/service_natives.h"

#include "app/bridge/native_support/feedback_validation.h"
#include "app/services/install_folders.h"
#include "app/bridge/engine_client/install_health.h"
#include "app/bridge/natives/native_answers.h"
#include "app/bridge/native_support/shell_open.h"
#include "app/store/steamworks_runtime.h"
#include "kova/platform/files/file_system.h"

namespace p = kova::platform;

namespace {

using Args = juce::Array<juce::var>;
using kova::ui::NativeFunction;

// Counted in characters of the text, before the dots and the log prefix are added.
constexpr int kDiagnosticLimit = 512;

// An ok means only that the request was accepted. What became of it is read through
// getUpdateStatus.
NativeFunction checkForUpdates(Telemetry& telemetry) {
    return [&telemetry](const Args&, NativeCompletion completion) {
        if (telemetry.getUpdateClient().requestCheck()) {
            completeOk(completion);
        } else {
            completeError(completion, "update check or apply already in progress");
        }
    };
}

NativeFunction getUpdateStatus(Telemetry& telemetry) {
    return [&telemetry](const Args&, NativeCompletion completion) {
        completeOk(completion, telemetry.getUpdateClient().getStatus());
    };
}

NativeFunction applyUpdate(Telemetry& telemetry) {
    return [&telemetry](const Args&, NativeCompletion completion) {
        if (telemetry.getUpdateClient().requestApply()) {
            completeOk(completion);
        } else {
            completeError(completion, "no update ready");
        }
    };
}

NativeFunction getInstallHealth() {
    return [](const Args&, NativeCompletion completion) {
        const auto state = EngineClient::checkInstallHealth();
        auto* data = new juce::DynamicObject();
        data->setProperty("health", installHealthWord(state));
        // Only a stalled update asks for repair; any other state is reported by its word alone.
        data->setProperty("needsRepair", state == EngineClient::InstallHealthState::UpdateStalled);
        completeOk(completion, juce::var(data));
    };
}

NativeFunction repairInstall() {
    return [](const Args&, NativeCompletion completion) {
        // The permission is read afresh on each call and comes first, so recovery is never started
        // where the updater is not allowed.
        if (!kova::steam::SteamworksRuntime::instance().snapshot().updaterAllowed) {
            completeError(completion, "updates are not available in this context");
        } else if (startUpdaterRecovery()) {
            completeOk(completion);
        } else {
            completeError(completion, "repair could not be started");
        }
    };
}

NativeFunction getTelemetryPolicy(Telemetry& telemetry) {
    return [&telemetry](const Args&, NativeCompletion completion) { completeOk(completion, telemetry.getTelemetryPolicy()); };
}

NativeFunction setTelemetryChoices(Telemetry& telemetry) {
    return [&telemetry](const Args& args, NativeCompletion completion) {
        // Exactly two real booleans are accepted. Numbers and texts such as 1 or "true" are
        // refused rather than converted, so a malformed call cannot change a stored choice.
        if (args.size() != 2 || !args[0].isBool() || !args[1].isBool()) {
            completeError(completion, "need (eventsEnabled, crashDumpsEnabled) booleans");
            return;
        }
        if (!telemetry.setTelemetryChoices(static_cast<bool>(args[0]), static_cast<bool>(args[1]))) {
            completeError(completion, "could not save diagnostic choices");
            return;
        }
        // The policy is read again after the save, so the page gets the state now in force and not
        // an echo of its arguments.
        completeOk(completion, telemetry.getTelemetryPolicy());
    };
}

NativeFunction sendFeedback(Telemetry& telemetry) {
    return [&telemetry](const Args& args, NativeCompletion completion) {
        juce::String message;
        // The count is tested first, so the later operands only read arguments that exist.
        // validateFeedback also fills `message`, and that text is sent in place of the raw second
        // argument.
        if (args.size() != 3 || !args[2].isBool() || !validateFeedback(args[0], args[1], message)) {
            completeError(completion, "invalid");
            return;
        }
        juce::String error;
        // The callback keeps its own copy of the completion, which lets it answer after this
        // native has returned. A refusal known at once comes back in `error` and is answered
        // below. The service's result goes to the page as it is, without the ok wrapper.
        telemetry.sendFeedback(error, args[0].toString(), message, static_cast<bool>(args[2]),
                               [completion](juce::var result) { completion(result); });
        if (error.isNotEmpty()) completeError(completion, error);
    };
}

NativeFunction logDiagnostic() {
    return [](const Args& args, NativeCompletion completion) {
        juce::String text = args.isEmpty() ? juce::String() : args[0].toString();
        if (text.length() > kDiagnosticLimit) text = text.substring(0, kDiagnosticLimit) + "...";
        // Each line break character becomes one space, so page text cannot start a new log line:
        // "a\r\nb" is logged with two spaces between the letters.
        text = text.replaceCharacters("\r\n", "  ");
        juce::Logger::writeToLog("[ui] " + text);
        completeOk(completion, true);
    };
}

// A folder that is already there counts as success. The error code must be read straight after the
// failed call, before another system call replaces it.
bool makeFolder(const std::u16string& path) {
    return p::CreateDirectoryW(path.c_str(), nullptr) || p::GetLastError() == p::ERROR_ALREADY_EXISTS;
}

NativeFunction openDiagnosticsFolder() {
    return [](const Args& args, NativeCompletion completion) {
        const std::u16string folder = crashDumpFolder();
        if (!args.isEmpty() || folder.empty()) {
            completeError(completion, "unavailable");
            return;
        }
        // CreateDirectoryW makes only the last part of a path, so the KOVA folder has to be made
        // before CrashDumps inside it. The cut at the last backslash gives that parent.
        const std::u16string parent = folder.substr(0, folder.rfind(u'\\'));
        if (!makeFolder(parent) || !makeFolder(folder) || !openInShell(folder)) {
            completeError(completion, "unavailable");
            return;
        }
        completeOk(completion);
    };
}

}  // namespace

// Only composes the path. The folder itself is made when the page asks to open it.
std::u16string crashDumpFolder() {
    const std::u16string local = kova::bridge::localAppDataFolder();
    return local.empty() ? std::u16string() : local + u"\\KOVA\\CrashDumps";
}

NativeFunction serviceNativeOf(const juce::String& name, Telemetry& telemetry) {
    if (name == "checkForUpdates") return checkForUpdates(telemetry);
    if (name == "getUpdateStatus") return getUpdateStatus(telemetry);
    if (name == "applyUpdate") return applyUpdate(telemetry);
    if (name == "getInstallHealth") return getInstallHealth();
    if (name == "repairInstall") return repairInstall();
    if (name == "getTelemetryPolicy") return getTelemetryPolicy(telemetry);
    if (name == "setTelemetryChoices") return setTelemetryChoices(telemetry);
    if (name == "sendFeedback") return sendFeedback(telemetry);
    if (name == "logDiagnostic") return logDiagnostic();
    if (name == "openDiagnosticsFolder") return openDiagnosticsFolder();
    return {};
}
