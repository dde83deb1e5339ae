/*
 * Judges whether an update of the installation is running, was left unfinished or is absent, and
 * can launch the updater's recovery. The judgement combines the maintenance lease, the updater's
 * lock file, the interrupted-update check and, when these show nothing, a leftover transaction
 * file. Nothing is cached, so each query reads the disk again.
 */
#include "app/bridge/engine_client/install_health.h"

#include "app/services/install_folders.h"
#include "common/maintenance_lease.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_attributes.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/shell/shell.h"

namespace {

namespace p = kova::platform;

constexpr std::size_t kPathLimit = 32765;
constexpr std::u16string_view kLockName = u"\\.kova-updater.lock";

std::u16string withoutTrailingSeparators(std::u16string dir) {
    while (!dir.empty() && (dir.back() == u'\\' || dir.back() == u'/')) dir.pop_back();
    return dir;
}

// The lock file's creation time; 0 when it cannot be examined or its path would not fit.
p::ULONGLONG lockCreationTime(const std::u16string& installDir) {
    const std::u16string dir = withoutTrailingSeparators(installDir);
    // The size is compared first because the subtraction below it is unsigned and would wrap for a
    // longer folder. The lock name has 19 characters, so the longest folder accepted is 32765 - 18
    // = 32747. An embedded null would cut the path short at c_str().
    if (dir.empty() || dir.find(u'\0') != std::u16string::npos || dir.size() >= kPathLimit + 1 ||
        kPathLimit - dir.size() < kLockName.size() - 1) {
        return 0;
    }
    const std::u16string path = dir + std::u16string(kLockName);
    p::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!p::GetFileAttributesExW(path.c_str(), p::GetFileExInfoStandard, &data)) return 0;
    return p::fileTimeValue(data.ftCreationTime);
}

p::ULONGLONG bootTime() {
    p::FILETIME now{};
    p::GetSystemTimeAsFileTime(&now);
    // File times count 100 ns units, 10000 to a millisecond: an uptime of 60000 ms takes 600000000
    // units off the current time.
    return p::fileTimeValue(now) - 10000ull * p::GetTickCount64();
}

bool fileExists(const std::u16string& path) { return p::GetFileAttributesW(path.c_str()) != p::INVALID_FILE_ATTRIBUTES; }

}  // namespace

const char* installHealthWord(EngineClient::InstallHealthState state) {
    switch (state) {
        case EngineClient::InstallHealthState::UpdateStalled: return "updateStalled";
        case EngineClient::InstallHealthState::UpdateRunning: return "updateRunning";
        default: return "ok";
    }
}

int updaterActivity(const std::u16string& installDir) {
    kova::MaintenanceLease lease;
    kova::readMaintenanceMarker(installDir, lease);
    const kova::OwnerLiveness owner = kova::leaseOwnerLiveness(lease);
    const p::ULONGLONG lockCreated = lockCreationTime(installDir);
    const bool interrupted = kova::checkInterruptedUpdate(installDir) == 1;
    // A lock file created since the last start of Windows outranks the lease and means running. An
    // older one is ignored, as its creator cannot have survived the restart.
    if (lockCreated != 0 && lockCreated >= bootTime()) return 1;
    if (!lease.present) return interrupted ? 2 : 0;
    // Unlike leaseHeld, an owner that cannot be shown to be alive counts as stalled here, not only
    // one known to be gone.
    if (owner != kova::OwnerLiveness::Alive) return 2;
    return 1;
}

EngineClient::InstallHealthState EngineClient::checkInstallHealth() {
    const std::u16string dir = kova::bridge::applicationFolder();
    switch (updaterActivity(dir)) {
        case 1: return InstallHealthState::UpdateRunning;
        case 2: return InstallHealthState::UpdateStalled;
        default: break;
    }
    // Reached only when updaterActivity reports 0, so a running update's own transaction file is
    // not taken for a stall.
    return fileExists(dir + u"\\.kova-update-transaction.json") ? InstallHealthState::UpdateStalled
                                                                 : InstallHealthState::Ok;
}

bool startUpdaterRecovery() {
    const std::u16string dir = kova::bridge::applicationFolder();
    if (dir.empty()) return false;
    const std::u16string program = dir + u"\\kova_updater.exe";
    const p::DWORD attributes = p::GetFileAttributesW(program.c_str());
    if (attributes == p::INVALID_FILE_ATTRIBUTES || (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    const std::u16string parameters = u"recover \"" + dir + u"\"";
    p::SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC lets the launch finish before the call returns, so the calling thread needs no
    // message loop afterwards; NO_UI suppresses error boxes. A declined elevation prompt makes the
    // call return false.
    info.fMask = p::SEE_MASK_NOASYNC | p::SEE_MASK_FLAG_NO_UI;
    info.lpVerb = u"runas";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = dir.c_str();
    info.nShow = p::SW_SHOWNORMAL;
    return p::ShellExecuteExW(&info) != p::FALSE;
}
