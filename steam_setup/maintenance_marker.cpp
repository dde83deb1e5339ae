#include "steam_setup/maintenance_marker.h"

#include "common/maintenance_lease.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_status.h"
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
            logLine(updater::kReclaimedMarkerLine, static_cast<unsigned long>(owner));
            return true;
        case updater::StuckMarker::HandedOn:
            logLine(updater::kTakenOverMarkerLine, static_cast<unsigned long>(owner));
            return true;
        case updater::StuckMarker::Unreadable:
            logLine(updater::kReplacedMalformedMarkerLine);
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

namespace {

// A pipe, a device or a socket is no marker any writer has open, whatever opening it says.
bool plainFileAt(const std::u16string& path) {
    p::FILE_STATUS_INFO status{};
    return !p::GetFileStatusW(path.c_str(), p::FALSE, &status) || status.type == p::FileType::Regular;
}

// Why the marker at `path`, which a writer could not replace, stays.
MarkerWrite judgeKept(const std::u16string& folder, const std::u16string& path) {
    MarkerWrite outcome;
    outcome.refusal = MarkerRefusal::NotProvenOurs;
    outcome.error = p::ERROR_FILE_EXISTS;
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    if (attributes == p::INVALID_FILE_ATTRIBUTES) {
        // Gone since: its holder let it go.
        outcome.refusal = MarkerRefusal::None;
        return outcome;
    }
    if ((attributes & (p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT)) != 0 || !plainFileAt(path))
        return outcome;
    MaintenanceLease lease;
    if (readMaintenanceMarker(folder, lease) && lease.valid && leaseOwnerLiveness(lease) != OwnerLiveness::Gone) {
        outcome.refusal = MarkerRefusal::HeldByOwner;
        outcome.ownerPid = lease.ownerPid;
        return outcome;
    }
    if (updater::openMarkerToJudge(path).empty()) outcome.refusal = MarkerRefusal::BeingWritten;
    return outcome;
}

MarkerWrite failed(Created created, p::DWORD error) {
    MarkerWrite outcome;
    outcome.refusal = MarkerRefusal::Failed;
    outcome.error = created == Created::WriteFailed ? 0 : error;
    return outcome;
}

}  // namespace

MarkerWrite tryWriteMaintenanceMarker(const std::u16string& productFolder) {
    p::FILETIME now{};
    p::GetSystemTimeAsFileTime(&now);
    p::FILETIME created{}, exited{}, kernel{}, user{};
    const std::uint64_t start =
        p::GetProcessTimes(p::GetCurrentProcess(), &created, &exited, &kernel, &user) ? value(created) : 0;
    const std::string text = maintenanceMarkerText(p::GetCurrentProcessId(), start, value(now));
    const std::u16string path = maintenanceMarkerPath(productFolder);

    // A marker its holder lets go of while this writer judges it is taken on the next turn.
    constexpr int kTurns = 3;
    for (int turn = 0; turn < kTurns; ++turn) {
        p::DWORD error = 0;
        Created outcome = createMarker(path, text, error);
        // A live owner's stays.
        if (outcome == Created::Exists && clearAbandoned(path)) outcome = createMarker(path, text, error);
        if (outcome == Created::Written) {
            MarkerWrite written;
            written.written = true;
            return written;
        }
        if (outcome == Created::CreateFailed &&
            (error == p::ERROR_FILE_EXISTS || error == p::ERROR_SHARING_VIOLATION || error == p::ERROR_ACCESS_DENIED) &&
            !plainFileAt(updater::pendingMarkerPath(path))) {
            // No writer's pending text: something else in its place.
            MarkerWrite foreign;
            foreign.refusal = MarkerRefusal::NotProvenOurs;
            foreign.error = error;
            return foreign;
        }
        if (outcome == Created::CreateFailed &&
            (error == p::ERROR_FILE_EXISTS || error == p::ERROR_SHARING_VIOLATION)) {
            // The pending text of a writer at work, or the marker a writer has open.
            MarkerWrite busy;
            busy.refusal = MarkerRefusal::BeingWritten;
            busy.error = error;
            return busy;
        }
        if (outcome != Created::Exists) return failed(outcome, error);
        const MarkerWrite kept = judgeKept(productFolder, path);
        if (kept.refusal != MarkerRefusal::None) return kept;
    }
    MarkerWrite busy;
    busy.refusal = MarkerRefusal::BeingWritten;
    busy.error = p::ERROR_FILE_EXISTS;
    return busy;
}

void logMarkerRefusal(const std::u16string& productFolder, const MarkerWrite& outcome) {
    const std::u16string path = maintenanceMarkerPath(productFolder);
    const p::DWORD error = outcome.error;
    switch (outcome.refusal) {
        case MarkerRefusal::None: return;
        case MarkerRefusal::HeldByOwner:
            logLine(u"could not write the maintenance marker \"%ls\" (error %lu): process %lu holds it; it clears when "
                    u"that process ends",
                    path.c_str(), error, static_cast<p::DWORD>(outcome.ownerPid));
            return;
        case MarkerRefusal::BeingWritten:
            logLine(u"could not write the maintenance marker \"%ls\" (error %lu): another process is writing it; it "
                    u"clears when that process ends",
                    path.c_str(), error);
            return;
        case MarkerRefusal::NotProvenOurs:
            logLine(u"could not write the maintenance marker \"%ls\" (error %lu): it is not a marker a KOVA setup or "
                    u"update wrote; an administrator's deleting it, or \"kova_steam_setup uninstall\", clears it",
                    path.c_str(), error);
            return;
        case MarkerRefusal::Failed:
            // A short write or a failed flush has no error of its own, and no line.
            if (error != 0) logLine(u"could not write the maintenance marker \"%ls\" (error %lu)", path.c_str(), error);
            return;
    }
}

bool writeMaintenanceMarker(const std::u16string& productFolder) {
    const MarkerWrite outcome = tryWriteMaintenanceMarker(productFolder);
    if (!outcome.written) logMarkerRefusal(productFolder, outcome);
    return outcome.written;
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
