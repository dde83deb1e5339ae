// The status lane's engine start: the hold of a live update, the back-off between start
// decisions and the launch of "<installation>\engine\kova_engine.exe --background".
#include <juce_core/juce_core.h>

#include <atomic>

#include "app/bridge/engine_client/engine_client.h"
#include "app/services/install_folders.h"
#include "common/maintenance_lease.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"

namespace {

namespace p = kova::platform;

// Process-wide: each reason is told once however many lanes or clients meet it.
std::atomic<bool> leaseHoldLogged{false};
std::atomic<bool> stagedDriverLogged{false};
std::atomic<bool> missingEngineLogged{false};

// exchange returns the previous value, so when several threads meet the same condition at once,
// exactly one of them sees false and writes the line.
void logOnce(std::atomic<bool>& flag, const juce::String& line) {
    if (!flag.exchange(true)) juce::Logger::writeToLog(line);
}

juce::String text(const std::u16string& wide) {
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(wide.c_str())));
}

// A path whose attributes cannot be read counts as absent, and a folder of that name does not
// count as the file.
bool isPlainFile(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Either marker is enough. The empty checks matter because an empty folder would leave a path
// starting with a backslash, which Windows resolves against the root of the current drive.
bool driverUpdateStaged() {
    const std::u16string application = kova::bridge::applicationFolder();
    if (!application.empty() && isPlainFile(application + u"\\.kova-driver-reboot-required")) return true;
    const std::u16string local = kova::bridge::localAppDataFolder();
    return !local.empty() && isPlainFile(local + u"\\KOVA\\Updates\\driver-reboot-required.marker");
}

bool launch(const std::u16string& program) {
    // Kept in a local, writable string because CreateProcessW may modify the command line buffer.
    // The quotes keep a program path with spaces together as one argument.
    std::u16string commandLine = u"\"" + program + u"\" --background";
    p::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    p::PROCESS_INFORMATION process{};
    if (!p::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, p::FALSE,
                           p::CREATE_NO_WINDOW | p::CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process)) {
        return false;
    }
    // The engine outlives the application; nothing of it is kept.
    p::CloseHandle(process.hThread);
    p::CloseHandle(process.hProcess);
    return true;
}

}  // namespace

// A marker that is present holds the start unless it is valid and its owner is known to be gone.
// An unreadable marker, or an owner whose state cannot be settled, therefore still counts as held.
bool EngineClient::leaseHeld(const std::u16string& installFolder) {
    kova::MaintenanceLease lease;
    kova::readMaintenanceMarker(installFolder, lease);
    if (!lease.present) return false;
    return !(lease.valid && kova::leaseOwnerLiveness(lease) == kova::OwnerLiveness::Gone);
}

bool EngineClient::isMaintenanceLeaseHeld() {
    const std::u16string dir = kova::bridge::engineInstallFolder();
    return kova::checkInterruptedUpdate(dir) == 1 || leaseHeld(dir);
}

// The hold is tested before takeSpawnDecision, so a start refused for an update leaves the
// back-off untouched. A missing program or a failed launch is found only after the decision was
// taken.
bool EngineClient::spawnEngine(SpawnBackoff& backoff, juce::uint32& spawnCount, juce::uint32 nowMs) {
    if (isMaintenanceLeaseHeld()) {
        logOnce(leaseHoldLogged,
                "[EngineClient] engine spawn held: an update is in progress (.kova-maintenance is held by a live process)");
        return false;
    }
    // Only logged: a staged driver does not stop the start.
    if (driverUpdateStaged()) {
        logOnce(stagedDriverLogged,
                "[EngineClient] a driver update is staged but not yet active; starting the engine against the resident driver");
    }
    if (!takeSpawnDecision(backoff, nowMs)) return false;
    const std::u16string program = kova::bridge::engineInstallFolder() + u"\\engine\\kova_engine.exe";
    if (!isPlainFile(program)) {
        logOnce(missingEngineLogged, "[EngineClient] no engine to start at " + text(program));
        return false;
    }
    if (!launch(program)) {
        juce::Logger::writeToLog("[EngineClient] could not launch " + text(program));
        return false;
    }
    // Counts successful launches only. The first, third and tenth are logged, so the second, the
    // fourth to ninth and those after the tenth pass silently.
    ++spawnCount;
    if (spawnCount == 1 || spawnCount == 3 || spawnCount == 10) {
        juce::Logger::writeToLog("[EngineClient] started the engine (attempt " + juce::String(spawnCount) + ")");
    }
    return true;
}

void EngineClient::resetLogOnceForTesting() {
    leaseHoldLogged.store(false);
    stagedDriverLogged.store(false);
    missingEngineLogged.store(false);
}
