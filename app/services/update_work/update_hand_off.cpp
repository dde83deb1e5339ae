/*
 * Starts the updater for the staged list and leaves a record of the attempt for the next start.
 * doUpdateApply claims the list by moving the client from ready to applying, pins and verifies the
 * updater image and writes a plan. It prefers the scheduled broker task, which needs no prompt,
 * and falls back to an elevated launch when that route is closed or the task never takes the plan.
 * handOffStagedDriverAtQuit uses the broker alone, and for drivers only. A declined prompt or an
 * unsuccessful hand-off at quit puts the client back to ready.
 */
#include "app/services/update_work/update_hand_off.h"

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "app/services/transport/body_digest.h"
#include "app/services/drive_file.h"
#include "app/services/install_folders.h"
#include "app/services/update_access/data_folder_guard.h"
#include "app/services/update_files/pending_apply.h"
#include "app/services/update_files/update_folders.h"
#include "app/services/update_files/update_plan_writer.h"
#include "app/services/update_work/broker_drop_watch.h"
#include "app/services/update_work/allowed_signers.h"
#include "common/install_dir_hash.h"
#include "kova/platform/security/code_trust.h"
#include "kova/platform/com.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_image.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/security/security.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/system/task_scheduler.h"
#include "kova/platform/text.h"
#include "kova/platform/processes/toolhelp.h"

namespace p = kova::platform;

namespace {

// Both texts must be 64 hex digits, so the empty digest that leafDigest gives on failure matches
// no slot.
bool slotMatches(const char* slot, const juce::String& digest) {
    const juce::String pin(slot);
    return pin.length() == 64 && digest.length() == 64 && pin.containsOnly("0123456789abcdefABCDEF") &&
           digest.containsOnly("0123456789abcdefABCDEF") && pin.equalsIgnoreCase(digest);
}

// Hashes the encoded certificate at position 0 of the first signer's chain, which is the signing
// certificate itself. A renewed certificate therefore has another digest and needs its own slot.
// The state must still be open, as the chain belongs to it.
juce::String leafDigest(p::HANDLE state) {
    p::CRYPT_PROVIDER_DATA* data = p::WTHelperProvDataFromStateData(state);
    p::CRYPT_PROVIDER_SGNR* signer = data ? p::WTHelperGetProvSignerFromChain(data, 0, p::FALSE, 0) : nullptr;
    p::CRYPT_PROVIDER_CERT* leaf = signer ? p::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (!leaf || !leaf->pCert) return {};
    std::array<p::BYTE, 32> hash{};
    p::DWORD size = static_cast<p::DWORD>(hash.size());
    if (!p::CryptHashCertificate2(u"SHA256", 0, nullptr, leaf->pCert->pbCertEncoded, leaf->pCert->cbCertEncoded,
                                  hash.data(), &size) ||
        size != 32)
        return {};
    return juce::String::toHexString(hash.data(), 32, 0).toUpperCase();
}

bool fileExists(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Reads the file back, so the digest covers the bytes that are really on disk. Above 65536 bytes
// the result is empty, which handToBroker treats like a failed write.
juce::String fileDigest(const std::u16string& path) {
    juce::MemoryBlock bytes;
    const juce::File file = driveFile(path);
    if (file == juce::File() || file.getSize() > 65536 || !file.loadFileAsData(bytes)) return {};
    return sha256LowerHex(bytes.getData(), bytes.getSize());
}

// Shared by doApply and the launch thread; whichever ends last lets it go.
struct Launch {
    // False makes the event reset itself after one successful wait, which is enough as only
    // doUpdateApply waits. Both results are stored before it is signalled.
    juce::WaitableEvent done{false};
    std::atomic<bool> succeeded{false};
    std::atomic<p::DWORD> error{0};
    // Keeps the updater image open until the launch call has returned, even if doUpdateApply has
    // left before.
    std::shared_ptr<PinnedUpdaterImage> pin;
};

// Runs on a detached thread. The texts are taken by value because info only points to them and the
// caller may be gone while the prompt is still open.
void launchUpdaterElevated(std::shared_ptr<Launch> launch, std::u16string file, std::u16string parameters,
                           std::u16string folder) {
    const p::HRESULT com = p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED | p::COINIT_DISABLE_OLE1DDE);
    p::SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC makes the call finish its work before it returns, which matters as this thread ends
    // soon after and runs no message loop. The process handle is closed below without waiting for
    // the updater to end.
    info.fMask = p::SEE_MASK_NOCLOSEPROCESS | p::SEE_MASK_NOASYNC;
    info.lpVerb = u"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = p::SW_SHOWNORMAL;
    const bool ok = p::ShellExecuteExW(&info) != p::FALSE;
    // The error code has to be read straight after the launch, before another call can change it.
    launch->error.store(ok ? 0 : p::GetLastError());
    launch->succeeded.store(ok);
    if (info.hProcess) p::CloseHandle(info.hProcess);
    if (com >= 0) p::CoUninitialize();
    launch->pin.reset();
    launch->done.signal();
}

void recordFailedPerComponent(const std::vector<StagedUpdate>& staged, const UpdateEventSink& recordEvent) {
    if (!recordEvent) return;
    for (const StagedUpdate& u : staged) {
        auto* properties = new juce::DynamicObject();
        properties->setProperty("component", u.component);
        recordEvent("update_failed", juce::var(properties));
    }
}

bool readableBySystem(const std::vector<StagedUpdate>& staged) {
    if (!stagedUpdateReadableBySystem(driveFile(userUpdatesFolder()))) return false;
    for (const StagedUpdate& u : staged) {
        if (!stagedUpdateReadableBySystem(driveFile(p::widen(u.zipPath.toStdString())))) return false;
    }
    return true;
}

// Writes the broker drop and starts the task; the drop's digest, or empty when either failed
// (the drop is then gone again).
juce::String handToBroker(const juce::String& planText, const std::u16string& installDir) {
    const std::u16string drop = brokerPlanPath();
    if (drop.empty()) return {};
    juce::String digest;
    // The drop must be complete before the task starts, as the helper may look for it at once. It
    // is deleted on failure so that a later run of the task finds no plan that nobody is waiting
    // for.
    if (replaceUpdateFile(drop, planText)) {
        digest = fileDigest(drop);
        if (digest.isNotEmpty() && runUpdateBrokerTask(installDir)) return digest;
    }
    p::DeleteFileW(drop.c_str());
    return {};
}

}  // namespace

PinnedUpdaterImage::~PinnedUpdaterImage() { reset(); }

// Takes ownership of the new handle and closes the one held before, so it must not be given the
// handle it already holds.
void PinnedUpdaterImage::reset(void* handle) {
    if (handle_ && handle_ != p::INVALID_HANDLE_VALUE) p::CloseHandle(handle_);
    handle_ = handle;
}

// The file is shared for reading alone, so while the handle is open it cannot be opened for
// writing or deleting, and what is verified here is what the launch starts. That is why it is
// opened before the signature check. The pin is kept only if the signer is allowed; on failure an
// earlier pin is gone too.
bool pinUpdaterImage(PinnedUpdaterImage& pin, const std::u16string& path) {
    const p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_READ | p::FILE_READ_ATTRIBUTES, p::FILE_SHARE_READ,
                                          nullptr, p::OPEN_EXISTING,
                                          p::FILE_ATTRIBUTE_NORMAL | p::FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    pin.reset();
    if (file == p::INVALID_HANDLE_VALUE) return false;
    pin.reset(file);
    p::WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = path.c_str();
    p::WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = p::WTD_UI_NONE;
    // With this and the cache-only flag below, the check asks for no revocation status and does
    // not wait for the network.
    data.fdwRevocationChecks = p::WTD_REVOKE_NONE;
    data.dwUnionChoice = p::WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = p::WTD_STATEACTION_VERIFY;
    data.dwProvFlags = p::WTD_CACHE_ONLY_URL_RETRIEVAL;
    p::GUID action = p::WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const p::LONG status = p::WinVerifyTrust(nullptr, &action, &data);
    bool allowed = false;
    // A valid signature alone does not do; its signer must also be among the allowed ones. The
    // digest is taken here because the close below frees the state it comes from.
    if (status == 0) {
        const juce::String digest = leafDigest(data.hWVTStateData);
        for (const char* slot : kova::update_work::kAllowedSigners) allowed = allowed || slotMatches(slot, digest);
    }
    // Each verify call needs this matching close, also after a failed verification, or its state
    // data leaks.
    data.dwStateAction = p::WTD_STATEACTION_CLOSE;
    p::WinVerifyTrust(nullptr, &action, &data);
    if (!allowed) pin.reset();
    return allowed;
}

// The hash of the folder gives each installation its own task, so two copies side by side do not
// start each other's broker.
std::u16string updateBrokerTaskName(const std::u16string& installDir) {
    const std::u16string hash = kova::installDirTaskHash(installDir);
    return hash.empty() ? std::u16string() : u"KOVA Update Broker " + hash;
}

// True means that the scheduler accepted the start, not that the helper ran; doUpdateApply learns
// that from awaitBrokerTakesDrop.
bool runUpdateBrokerTask(const std::u16string& installDir) {
    if (!UpdateClient::updaterAllowed()) return false;
    const std::u16string name = updateBrokerTaskName(installDir);
    if (name.empty()) return false;
    const p::HRESULT com = p::CoInitializeEx(nullptr, p::COINIT_APARTMENTTHREADED | p::COINIT_DISABLE_OLE1DDE);
    // RPC_E_CHANGED_MODE means that the thread already uses COM in another mode. That will do, and
    // as this call then added nothing, it is not undone below.
    if (com < 0 && com != p::RPC_E_CHANGED_MODE) return false;
    bool started = false;
    {
        // The inner scope releases these interfaces before CoUninitialize runs.
        p::ComPtr<p::ITaskService> service;
        p::ComPtr<p::ITaskFolder> root;
        p::ComPtr<p::IRegisteredTask> task;
        p::VARIANT empty;
        p::VariantInit(&empty);
        if (p::CoCreateInstance(p::CLSID_TaskScheduler, nullptr, p::CLSCTX_INPROC_SERVER, p::IID_ITaskService,
                                service.putVoid()) >= 0 &&
            service->Connect(empty, empty, empty, empty) >= 0 && service->GetFolder(u"\\", root.put()) >= 0 &&
            root->GetTask(name.c_str(), task.put()) >= 0) {
            void* running = nullptr;
            started = task->Run(empty, &running) >= 0;
            if (running) static_cast<p::IUnknown*>(running)->Release();
        }
    }
    if (com >= 0) p::CoUninitialize();
    return started;
}

// In doubt the answer is true: without a snapshot, or with an engine process that cannot be opened
// or named, the hand-off at quit does not take place.
bool findRunningEngine(const std::u16string& installDir) {
    const std::u16string expected = installDir + u"\\engine\\kova_engine.exe";
    const p::HANDLE snapshot = p::CreateToolhelp32Snapshot(p::TH32CS_SNAPPROCESS, 0);
    if (snapshot == p::INVALID_HANDLE_VALUE) return true;
    bool running = false;
    p::PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (bool more = p::Process32FirstW(snapshot, &entry) != p::FALSE; more && !running;
         more = p::Process32NextW(snapshot, &entry) != p::FALSE) {
        // The short name sorts out other processes; the full path then tells this installation's
        // engine from one in another folder.
        if (!juce::String(p::narrow(entry.szExeFile)).equalsIgnoreCase("kova_engine.exe")) continue;
        const p::HANDLE process = p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, entry.th32ProcessID);
        if (!process) {
            running = true;
            break;
        }
        std::u16string image(1024, u'\0');
        p::DWORD size = static_cast<p::DWORD>(image.size());
        if (!p::QueryFullProcessImageNameW(process, 0, image.data(), &size)) {
            running = true;
        } else {
            image.resize(size);
            running = juce::String(p::narrow(image)).equalsIgnoreCase(juce::String(p::narrow(expected)));
        }
        p::CloseHandle(process);
    }
    p::CloseHandle(snapshot);
    return running;
}

bool userCanElevate() {
    p::HANDLE token = nullptr;
    if (!p::OpenProcessToken(p::GetCurrentProcess(), p::TOKEN_QUERY, &token)) return false;
    p::DWORD type = 0, size = 0;
    bool can = false;
    // A type other than the default means that the account has both a full and a filtered token,
    // so a prompt can raise it even while the current token is the filtered one.
    if (p::GetTokenInformation(token, p::TokenElevationType, &type, sizeof type, &size) &&
        type != p::TokenElevationTypeDefault) {
        can = true;
    } else {
        p::BYTE administrators[p::SECURITY_MAX_SID_SIZE];
        p::DWORD sidSize = sizeof administrators;
        p::BOOL member = p::FALSE;
        can = p::CreateWellKnownSid(p::WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize) &&
              p::CheckTokenMembership(token, administrators, &member) && member;
    }
    p::CloseHandle(token);
    return can;
}

// May block as long as the broker wait or the prompt lasts. After a successful start the state
// stays applying and the application is asked to quit.
void doUpdateApply(UpdateClient& client, bool userStarted, const HandOffContext& context) {
    if (!UpdateClient::updaterAllowed()) return;
    std::vector<StagedUpdate> staged;
    client.withLocked(
        [&](UpdateClient::Locked& l) {
            // Test and claim share one lock, so of two calls at once only one gets the list; the
            // other finds applying and leaves with an empty copy. runUpdateCheck does not replace
            // the list in that state either.
            if (l.state != UpdateClientState::ready || l.staged.empty()) return;
            staged = l.staged;
            l.state = UpdateClientState::applying;
            l.error.clear();
            l.lastApply.clear();
            l.lastApplyUserStarted = false;
        },
        true);
    if (staged.empty()) return;
    const std::u16string installDir = kova::bridge::applicationFolder();
    const std::u16string updater = installDir + u"\\kova_updater.exe";
    if (installDir.empty() || !fileExists(updater)) {
        // The state is no longer ready, so another apply has no effect until a check sets it
        // again.
        client.setState(UpdateClientState::error, "kova_updater.exe not found");
        return;
    }
    auto pin = std::make_shared<PinnedUpdaterImage>();
    if (!pinUpdaterImage(*pin, updater)) {
        client.setState(UpdateClientState::error, "kova_updater.exe is untrusted or could not be pinned");
        return;
    }
    const juce::String plan = writeUpdatePlan(staged, juce::String(p::narrow(installDir)), true, false);
    bool readable = readableBySystem(staged);
    // Access is repaired once and tested again; if that does not help, the broker is left out.
    if (!readable) {
        restoreDataDirectoryAccess(driveFile(userUpdatesFolder()).getParentDirectory());
        readable = readableBySystem(staged);
    }
    // The page learns that nothing was started and can ask again.
    const auto notAttempted = [&client, userStarted] {
        client.withLocked(
            [&](UpdateClient::Locked& l) {
                l.state = UpdateClientState::ready;
                l.error.clear();
                l.lastApply = "not_attempted";
                l.lastApplyUserStarted = userStarted;
            },
            true);
    };
    // Once the task has failed to take a plan, the wait for it is not spent again.
    if (readable && client.brokerFoundNotRunning()) {
        juce::Logger::writeToLog("[UpdateClient] the update broker task did not run the update helper earlier in this "
                                 "session; using the elevated launch");
    } else if (readable) {
        // An empty digest means that no plan is waiting for the broker, so control runs on to the
        // elevated launch.
        const juce::String digest = handToBroker(plan, installDir);
        if (digest.isNotEmpty()) {
            // Written before the wait: a kill during it still leaves the next start what to report,
            // and that start removes a drop that no helper took.
            writePendingApply(staged, digest, userStarted);
            // A task the service accepted may still never run: quitting is for a helper that runs.
            switch (awaitBrokerTakesDrop(brokerPlanPath(), digest, context.brokerTakeWaitMs, context.shouldExit)) {
            case BrokerDropFate::taken:
                juce::Logger::writeToLog("[UpdateClient] apply handed to the update broker task (no elevation prompt)");
                if (context.requestQuit) context.requestQuit();
                return;
            case BrokerDropFate::withdrawn:
                // The drop is gone and no helper will act on it, so the next start must not find a
                // record of it.
                removePendingApply();
                // Taken back because the application is ending: no prompt while it quits.
                if (context.shouldExit && context.shouldExit()) return;
                // A task that never took the plan did not start: as for one the service refused.
                client.setBrokerFoundNotRunning();
                juce::Logger::writeToLog("[UpdateClient] the update broker task did not run the update helper; "
                                         "the hand-off is withdrawn and the elevated launch follows");
                break;
            // This must not go on to the elevated launch: the plan still lies there, and a late
            // run of the task could apply the same update beside it. The pending record is kept
            // for that late run.
            case BrokerDropFate::stuck:
                // The next start tells whether a late run applied it.
                client.setBrokerFoundNotRunning();
                juce::Logger::writeToLog("[UpdateClient] the update broker task did not run the update helper and "
                                         "its plan could not be withdrawn; the update was not started");
                notAttempted();
                return;
            }
        }
    } else if (userCanElevate()) {
        juce::Logger::writeToLog(
            "[UpdateClient] staged update is not readable by SYSTEM; using the elevated launch instead of the update broker");
    } else {
        juce::Logger::writeToLog("[UpdateClient] staged update is not readable by SYSTEM and this user cannot elevate; "
                                 "not starting the update");
        notAttempted();
        return;
    }
    const std::u16string planPath = userUpdatesFolder() + u"\\plan.json";
    // The folder is tested first, as an empty one would make planPath point at the root of the
    // drive.
    if (userUpdatesFolder().empty() || !replaceUpdateFile(planPath, plan)) {
        client.setState(UpdateClientState::error, "could not write plan.json");
        return;
    }
    auto launch = std::make_shared<Launch>();
    launch->pin = pin;
    // The path is quoted since it may hold spaces. The thread is detached because the prompt can
    // stay open for any length of time and a quit must not wait for it.
    std::thread(launchUpdaterElevated, launch, updater, u"apply \"" + planPath + u"\"", installDir).detach();
    // The wait is cut into steps of 100 ms so that a quit is noticed while the prompt is open.
    while (!launch->done.wait(100)) {
        if (context.shouldExit && context.shouldExit()) {
            juce::Logger::writeToLog(
                "[UpdateClient] quit requested while the elevation prompt was open; leaving the launch to finish on its own");
            return;
        }
    }
    if (launch->succeeded.load()) {
        // There is no drop on this route, hence the empty digest.
        writePendingApply(staged, {}, userStarted);
        if (context.requestQuit) context.requestQuit();
        return;
    }
    const p::DWORD error = launch->error.load();
    // A declined prompt is a choice and not a failure: the update can be applied again and no
    // event is recorded.
    if (error == p::ERROR_CANCELLED) {
        client.setState(UpdateClientState::ready, {});
        return;
    }
    recordFailedPerComponent(staged, context.recordEvent);
    client.setState(UpdateClientState::error, "updater launch failed (error " + juce::String(error) + ")");
}

// True only when the scheduler accepted the task. Unlike doUpdateApply it neither waits for the
// helper to take the drop nor falls back to a prompt.
bool handOffStagedDriverAtQuit(UpdateClient& client) {
    if (!UpdateClient::updaterAllowed()) return false;
    std::vector<StagedUpdate> staged;
    client.withLocked(
        [&](UpdateClient::Locked& l) {
            if (l.state != UpdateClientState::ready || l.staged.empty()) return;
            // One app or engine entry, or one missing archive, leaves the whole list alone: the
            // return ends just the lambda, with staged still empty.
            for (const StagedUpdate& u : l.staged) {
                if (u.component != "driver" || !fileExists(p::widen(u.zipPath.toStdString()))) return;
            }
            staged = l.staged;
            l.state = UpdateClientState::applying;
        },
        false);
    if (staged.empty()) return false;
    // Undoes the claim made above; its result is false so that each early exit can return it
    // directly.
    auto backToReady = [&client] {
        client.withLocked([](UpdateClient::Locked& l) { l.state = UpdateClientState::ready; }, false);
        return false;
    };
    const std::u16string installDir = kova::bridge::applicationFolder();
    if (client.brokerFoundNotRunning() || findRunningEngine(installDir)) return backToReady();
    const juce::String plan = writeUpdatePlan(staged, juce::String(p::narrow(installDir)), false, true);
    const juce::String digest = handToBroker(plan, installDir);
    if (digest.isEmpty()) return backToReady();
    writePendingApply(staged, digest, false);
    juce::Logger::writeToLog("[UpdateClient] staged driver update handed to the broker at quit");
    return true;
}
