#include "steam_setup/maintenance_marker.h"

#include "common/maintenance_lease.h"
#include "kova/platform/clock.h"
#include "kova/platform/file_system.h"
#include "kova/platform/process.h"
#include "kova/platform/process_info.h"
#include "kova/platform/security.h"
#include "steam_setup/setup_log.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::steam_setup {

namespace p = kova::platform;

namespace {

std::uint64_t value(const p::FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

enum class Created { Written, NoDescriptor, CreateFailed, WriteFailed };

// One CREATE_NEW of the marker and its whole text; a marker made but not completed is gone
// again. `error` is the create's error.
Created createMarker(const std::u16string& path, const std::string& text, p::DWORD& error) {
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(kMarkerSddl, 1, &descriptor, nullptr))
        return Created::NoDescriptor;
    p::SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, p::FALSE};
    const p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_WRITE, 0, &attributes, p::CREATE_NEW,
                                          p::FILE_ATTRIBUTE_NORMAL | p::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    error = p::GetLastError();
    p::LocalFree(descriptor);
    if (file == p::INVALID_HANDLE_VALUE) return Created::CreateFailed;
    p::DWORD wrote = 0;
    const bool ok = p::WriteFile(file, text.data(), static_cast<p::DWORD>(text.size()), &wrote, nullptr) &&
                    wrote == text.size() && p::FlushFileBuffers(file);
    p::CloseHandle(file);
    if (ok) return Created::Written;
    // Readers would take a marker they cannot parse as held for ever; the folder is admin-only.
    p::DeleteFileW(path.c_str());
    return Created::WriteFailed;
}

}  // namespace

std::string maintenanceMarkerText(std::uint32_t ownerPid, std::uint64_t ownerStartTime, std::uint64_t createdAt) {
    std::string text = "{\n  \"schema\": \"";
    text += "com.kova.maintenance";
    text += "\",\n  \"version\": ";
    text += "2";
    text += ",\n  \"mode\": \"apply\",\n  \"ownerPid\": ";
    text += std::to_string(ownerPid);
    text += ",\n  \"ownerStartTime\": \"";
    text += std::to_string(ownerStartTime);
    text += "\",\n  \"createdAt\": \"";
    text += std::to_string(createdAt);
    text += "\"\n}\n";
    return text;
}

bool writeMaintenanceMarker(const std::u16string& productFolder) {
    p::FILETIME now{};
    p::GetSystemTimeAsFileTime(&now);
    p::FILETIME created{}, exited{}, kernel{}, user{};
    const std::uint64_t start =
        p::GetProcessTimes(p::GetCurrentProcess(), &created, &exited, &kernel, &user) ? value(created) : 0;
    const std::string text = maintenanceMarkerText(p::GetCurrentProcessId(), start, value(now));
    const std::u16string path = maintenanceMarkerPath(productFolder);

    p::DWORD error = 0;
    Created outcome = createMarker(path, text, error);
    if (outcome == Created::CreateFailed && error == p::ERROR_FILE_EXISTS) {
        // One left by a setup killed while it held it: readers already ignore it, since its
        // owner is gone, but it would fail every later swap. A live owner's, or one that does
        // not parse, stays.
        MaintenanceLease lease;
        if (readMaintenanceMarker(productFolder, lease) && lease.valid &&
            leaseOwnerLiveness(lease) == OwnerLiveness::Gone && privileged_input::deleteProtectedFile(path)) {
            logLine(u"replaced an abandoned maintenance marker of pid %lu", static_cast<p::DWORD>(lease.ownerPid));
            outcome = createMarker(path, text, error);
        }
    }
    if (outcome == Created::CreateFailed) logLine(u"could not write the maintenance marker (error %lu)", error);
    return outcome == Created::Written;
}

void removeMaintenanceMarker(const std::u16string& productFolder) {
    const std::u16string path = maintenanceMarkerPath(productFolder);
    if (p::DeleteFileW(path.c_str())) return;
    const p::DWORD error = p::GetLastError();
    if (error != p::ERROR_FILE_NOT_FOUND) logLine(u"could not remove the maintenance marker (error %lu)", error);
}

}  // namespace kova::steam_setup
