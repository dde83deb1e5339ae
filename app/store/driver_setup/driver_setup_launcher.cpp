/*
 * Runs the driver setup helper once at a time and keeps its result as a word that can be polled.
 * startSteamDriverSetup claims the running flag, clears the last outcome and answers as soon as a
 * detached worker exists. The worker proves the release folder, the application and the helper,
 * checks that this process is that application, then launches the helper and waits for it. The
 * flag and the mutex-guarded outcome text are the shared state: a run stores its outcome before it
 * clears the flag, so whoever sees the flag drop can read the finished result.
 */
#include "app/store/driver_setup/driver_setup_launcher.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/store/native_release/executable_image.h"
#include "app/store/native_release/release_proof.h"
#include "app/store/steamworks_runtime.h"
#include "common/maintenance_lease.h"
#include "kova/platform/com.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_image.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::steam {

namespace p = kova::platform;
namespace release = kova::native_release;
using kova::privileged_input::Directory;
using kova::privileged_input::File;

namespace {

// Marks that no exit code was read; the log line then leaves the code out.
constexpr std::uint32_t kExitCodeNotObtained = 0xFFFFFFFFu;
constexpr p::DWORD kImageNameUnits = 32768;
constexpr p::DWORD kElevationDeclined = 1223;

std::atomic<std::uint8_t> driverSetupRunning{0};
std::mutex outcomeMutex;
std::string outcomeText;  // guarded by outcomeMutex

std::mutex holdMutex;
std::condition_variable holdChanged;
bool workersHeld = false;  // guarded by holdMutex

// The predicate is tested under the lock, so a worker that was never held passes straight through
// and a spurious wake-up goes back to waiting.
void waitWhileHeld() {
    std::unique_lock lock(holdMutex);
    holdChanged.wait(lock, [] { return !workersHeld; });
}

void storeOutcome(const std::string& outcome) {
    std::lock_guard lock(outcomeMutex);
    outcomeText = outcome;
}

bool usable(p::HANDLE handle) { return handle != nullptr && handle != p::INVALID_HANDLE_VALUE; }

// Compares volume serial and file index instead of paths, since one file can be reached by several
// spellings. Both handles must be usable first, so two failed opens never count as the same file.
bool sameFile(const File& a, const File& b) {
    return a.state() != nullptr && b.state() != nullptr && usable(a.state()->handle) && usable(b.state()->handle) &&
           a.state()->volumeSerial == b.state()->volumeSerial && a.state()->fileIndex == b.state()->fileIndex;
}

// The folder of a full path: the text before its last backslash (a drive root keeps it).
std::u16string folderOf(const std::u16string& path) {
    const auto slash = path.find_last_of(u"\\/");
    if (slash == std::u16string::npos) return {};
    // For "C:\app.exe" the slash is at index 2 and the result is "C:\"; a bare "C:" would mean the
    // current folder on that drive.
    return slash == 2 ? path.substr(0, 3) : path.substr(0, slash);
}

// Ends a run whose checks failed before anything was launched. The caller must return right after
// it, because clearing the flag lets the next run begin.
void blocked() {
    storeOutcome("helper_verification_failed");
    driverSetupRunning.store(0);
    juce::Logger::writeToLog("[steam] driver setup blocked: authenticated cohort proof unavailable");
}

// The store setup refuses with 27 while another setup or update holds the maintenance marker in
// its product folder, and records nothing of its own: the marker's live owner tells it.
bool anotherSetupRuns() {
    p::LPWSTR known = nullptr;
    const bool found = p::SHGetKnownFolderPath(p::FOLDERID_ProgramFiles, p::KF_FLAG_DONT_VERIFY, nullptr, &known) == p::S_OK;
    const std::u16string programFiles = found && known != nullptr ? std::u16string(known) : std::u16string();
    p::CoTaskMemFree(known);
    if (programFiles.empty()) return false;
    MaintenanceLease lease;
    // A marker left by a process that is gone does not count; the owner must still be alive.
    return readMaintenanceMarker(programFiles + u"\\KOVA", lease) && lease.valid &&
           leaseOwnerLiveness(lease) == OwnerLiveness::Alive;
}

}  // namespace

// Code 27 has no word here and falls to "internal_error"; the worker replaces that when it finds a
// live maintenance marker.
const char* outcomeOfExitCode(std::uint32_t code) {
    switch (code) {
        case 0: return "ok";
        case 20: return "not_elevated";
        case 21: return "invalid_arguments";
        case 22: return "website_install_present";
        case 23: return "verification_failed";
        case 24: return "device_busy";
        case 25: return "device_not_started";
        case 26: return "busy_retries_exhausted";
        case kElevationDeclined: return "elevation_declined";
        default: return "internal_error";
    }
}

namespace detail {
void holdDriverSetupWorkersForTesting(bool hold) {
    {
        std::lock_guard lock(holdMutex);
        workersHeld = hold;
    }
    holdChanged.notify_all();
}
}  // namespace detail

bool driverSetupIsRunning() { return driverSetupRunning.load() != 0; }

std::string lastDriverSetupOutcome() {
    std::lock_guard lock(outcomeMutex);
    return outcomeText;
}

std::u16string currentProcessImagePath() {
    std::u16string path(kImageNameUnits + 1, u'\0');
    // `size` goes in as the buffer's capacity and comes back as the path's length without the
    // terminator, which the resize below relies on.
    p::DWORD size = kImageNameUnits;
    if (!p::QueryFullProcessImageNameW(p::GetCurrentProcess(), 0, path.data(), &size) || size == 0 ||
        size >= kImageNameUnits)
        return {};
    path.resize(size);
    return path;
}

void startSteamDriverSetup(const NativeCompletion& completion) {
    const RuntimeContext context = SteamworksRuntime::instance().snapshot();
    if (!context.steamManaged || context.kind == RuntimeKind::unresolved) {
        completeError(completion, "Steam installation context is unresolved");
        return;
    }
    // The exchange tests and claims the flag in one step, so of two simultaneous calls just one
    // goes on. The loser must leave flag and outcome alone, as they belong to the run in progress.
    if (driverSetupRunning.exchange(1) == 1) {
        completeError(completion, "driver setup is already running");
        return;
    }
    const std::u16string folder = folderOf(currentProcessImagePath());
    // Cleared only after the claim, and before the thread starts: earlier it could wipe another
    // run's result, later it could wipe this run's own.
    storeOutcome("");
    try {
        // Ownership passes to the thread, and driverSetupThreadMain deletes the string.
        auto* argument = new std::u16string(folder);
        std::thread(driverSetupThreadMain, argument).detach();
    } catch (const std::exception&) {
        // No thread: the run ends here, as one whose exit code was never obtained.
        storeOutcome("internal_error");
        driverSetupRunning.store(0);
        juce::Logger::writeToLog("[steam] driver setup finished: internal_error");
        completeError(completion, "driver setup could not start");
        return;
    }
    auto* data = new juce::DynamicObject();
    data->setProperty("started", true);
    completeOk(completion, juce::var(data));
}

void driverSetupThreadMain(std::u16string* folder) {
    const std::u16string path = *folder;
    delete folder;
    runSteamDriverSetupWorker(path);
}

// Expects the running flag to be set already, and clears it on each path that returns. The outcome
// starts as "internal_error", so a launch or exit code query that fails without a more exact word
// still reports something.
void runSteamDriverSetupWorker(const std::u16string& folder) {
    waitWhileHeld();
    std::string outcome = "internal_error";
    std::uint32_t exitCode = kExitCodeNotObtained;
    const privileged_input::NativeApi api = privileged_input::loadNativeApi();

    // The proof, and with it the folder and both proof files, stays open until the helper is done.
    release::ReleaseProofState proof;
    release::VerifiedExecutable application;
    release::VerifiedExecutable helper;
    std::string reason;
    const Directory root = Directory::openAbsolute(folder, api);
    // The order matters: both executables are checked against the proof that the first call fills
    // in.
    if (!release::verifyReleaseProof(root, proof, reason) ||
        !release::verifyExecutableBinding(proof, release::kApplicationRole, application, reason) ||
        !release::verifyExecutableBinding(proof, release::kUserSetupRole, helper, reason)) {
        blocked();
        return;
    }
    // The proof covers the files in the folder, not the process that is running. Matching the
    // running image to the proved application ties the two together.
    const File running = File::openAbsolute(currentProcessImagePath(), release::kExecutableFileLimit,
                                            privileged_input::kReadAccess, api);
    if (!sameFile(application.image, running)) {
        blocked();
        return;
    }

    const p::HRESULT com = p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED | p::COINIT_DISABLE_OLE1DDE);
    p::SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS supplies the process handle to wait on, NOASYNC makes the call finish its
    // work before returning, as this thread pumps no messages, and FLAG_NO_UI keeps error boxes
    // away.
    info.fMask = p::SEE_MASK_NOCLOSEPROCESS | p::SEE_MASK_NOASYNC | p::SEE_MASK_FLAG_NO_UI;
    info.lpVerb = u"open";
    info.lpFile = helper.shellPath.c_str();
    info.lpParameters = u"repair";
    info.lpDirectory = folder.c_str();
    info.nShow = p::SW_HIDE;
    if (p::ShellExecuteExW(&info) && info.hProcess != nullptr) {
        p::WaitForSingleObject(info.hProcess, p::INFINITE);
        p::DWORD code = 0;
        if (p::GetExitCodeProcess(info.hProcess, &code)) {
            exitCode = code;
            outcome = outcomeOfExitCode(code);
            // Asked only for 27, and after the helper has exited, so a live marker found now
            // belongs to some other process.
            if (code == 27 && anotherSetupRuns()) outcome = "another_setup_running";
        }
        p::CloseHandle(info.hProcess);
    } else if (p::GetLastError() == kElevationDeclined) {
        outcome = "elevation_declined";
    }
    // Only a successful initialisation may be balanced; S_FALSE, for COM already initialised on
    // this thread, counts as success.
    if (p::SUCCEEDED(com)) p::CoUninitialize();

    storeOutcome(outcome);
    driverSetupRunning.store(0);
    juce::String line = juce::String("[steam] driver setup finished: ") + juce::String(outcome);
    if (exitCode != kExitCodeNotObtained) line << " (exit " << juce::String(static_cast<juce::uint64>(exitCode)) << ")";
    juce::Logger::writeToLog(line);
}

}  // namespace kova::steam
