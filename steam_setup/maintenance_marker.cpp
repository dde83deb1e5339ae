#include "steam_setup/maintenance_marker.h"

#include "common/maintenance_lease.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/security/security.h"
#include "steam_setup/setup_log.h"
#include "updater/frame/test_hooks.h"
#include "updater/trust/stuck_marker.h"

namespace kova::steam_setup {

namespace p = kova::platform;

namespace {

std::uint64_t value(const p::FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

enum class Created { Written, NoDescriptor, Exists, CreateFailed, WriteFailed };

p::HANDLE createPending(const std::u16string& pending, p::SECURITY_ATTRIBUTES& attributes) {
    return p::CreateFileW(pending.c_str(), p::GENERIC_WRITE, 0, &attributes, p::CREATE_NEW,
                          p::FILE_ATTRIBUTE_NORMAL | p::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The whole text under the pending name, then the marker's name; `error` is the failed call's
// error. A pending text that a killed writer left is deleted first; one that a live writer has
// open makes this one fail as if the marker were there. Should another writer take a closed
// pending text for a killed writer's, the move finds it gone and this writer fails: the marker
// is never anyone's but one writer's.
Created createMarker(const std::u16string& path, const std::string& text, p::DWORD& error) {
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(kMarkerSddl, 1, &descriptor, nullptr))
        return Created::NoDescriptor;
    p::SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, p::FALSE};
    const std::u16string pending = updater::pendingMarkerPath(path);
    p::HANDLE file = createPending(pending, attributes);
    error = p::GetLastError();
    if (file == p::INVALID_HANDLE_VALUE && error == p::ERROR_FILE_EXISTS) {
        if (updater::clearLeftPendingMarker(path)) {
            file = createPending(pending, attributes);
            error = p::GetLastError();
        }
    }
    p::LocalFree(descriptor);
    if (file == p::INVALID_HANDLE_VALUE) return Created::CreateFailed;
    updater::crashPoint("marker-pending-created");
    p::DWORD wrote = 0;
    const bool ok = p::WriteFile(file, text.data(), static_cast<p::DWORD>(text.size()), &wrote, nullptr) &&
                    wrote == text.size() && p::FlushFileBuffers(file);
    p::CloseHandle(file);
    if (!ok) {
        p::DeleteFileW(pending.c_str());
        return Created::WriteFailed;
    }
    updater::crashPoint("marker-pending-written");
    if (p::MoveFileExW(pending.c_str(), path.c_str(), p::MOVEFILE_WRITE_THROUGH)) return Created::Written;
    error = p::GetLastError();
    p::DeleteFileW(pending.c_str());
    // The same answer as a create that found the marker there.
    if (error == p::ERROR_ALREADY_EXISTS) {
        error = p::ERROR_FILE_EXISTS;
        return Created::Exists;
    }
    return Created::CreateFailed;
}

// What a setup killed while it held the marker, or while it wrote it, left: readers already
// ignore the first kind and stay away from the second, but either would fail every later swap.
// True when it was deleted, with its line.
bool clearAbandoned(const std::u16string& path) {
    std::uint32_t owner = 0;
    switch (updater::clearStuckMarker(path, owner)) {
        case updater::StuckMarker::Kept: return false;
        case updater::StuckMarker::Abandoned:
            logLine(u"replaced an abandoned maintenance marker of pid %lu", static_cast<p::DWORD>(owner));
            return true;
        case updater::StuckMarker::Unreadable:
            logLine(u"replaced a maintenance marker that an interrupted write left unreadable");
            return true;
    }
    return false;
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
    // A live owner's stays.
    if (outcome == Created::Exists && clearAbandoned(path)) outcome = createMarker(path, text, error);
    if (outcome == Created::Exists || outcome == Created::CreateFailed)
        logLine(u"could not write the maintenance marker (error %lu)", error);
    return outcome == Created::Written;
}

void removeMaintenanceMarker(const std::u16string& productFolder) {
    const std::u16string path = maintenanceMarkerPath(productFolder);
    // A pending text that a writer killed before it was renamed left behind; a live writer's
    // is open and stays.
    updater::clearLeftPendingMarker(path);
    updater::crashPoint("marker-removing");
    if (p::DeleteFileW(path.c_str())) return;
    const p::DWORD error = p::GetLastError();
    if (error != p::ERROR_FILE_NOT_FOUND) logLine(u"could not remove the maintenance marker (error %lu)", error);
}

}  // namespace kova::steam_setup
