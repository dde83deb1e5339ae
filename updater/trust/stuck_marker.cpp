/*
 * Deletes maintenance markers and pending texts left behind, and keeps a marker that may still be
 * in use. One handle serves for reading, judging and deleting, so the file deleted is the one
 * judged, even if names change meanwhile. clearStuckMarker also reads the lease to tell an
 * abandoned marker from a live one.
 */
#include "updater/trust/stuck_marker.h"

#include <vector>

#include "common/lease_takeover.h"
#include "common/maintenance_lease.h"
#include "kova/platform/files/file_identity.h"
#include "updater/trust/install_paths.h"

namespace kova::updater {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

namespace {

bool stillAt(const pi::File& file, const std::u16string& path) {
    std::vector<char16_t> buffer(32768);
    const p::DWORD length =
        p::GetFinalPathNameByHandleW(file.handle(), buffer.data(), static_cast<p::DWORD>(buffer.size()), 0);
    // Zero means failure, and a length of the buffer's size or more means the name did not fit.
    if (length == 0 || length >= buffer.size()) return false;
    std::u16string_view name(buffer.data(), length);
    // The system gives "\\?\C:\..."; the four units come off because `path` is compared as a plain
    // drive path.
    if (name.substr(0, 4) == u"\\\\?\\") name.remove_prefix(4);
    return equalsIgnoringCase(name, path);
}

}  // namespace

pi::File openMarkerToJudge(const std::u16string& path) {
    return pi::File::openAbsolute(path, kMaintenanceFileLimit, pi::kReadAndDeleteAccess, pi::loadNativeApi());
}

bool deleteJudgedMarker(const pi::File& file, const std::u16string& path) {
    return stillAt(file, path) && pi::isAdminOwnedProtected(file.handle()) && pi::deleteByHandle(file);
}

std::u16string pendingMarkerPath(const std::u16string& markerPath) { return markerPath + u".new"; }

bool clearLeftPendingMarker(const std::u16string& markerPath) {
    const std::u16string pending = pendingMarkerPath(markerPath);
    const pi::File left = openMarkerToJudge(pending);
    return !left.empty() && deleteJudgedMarker(left, pending);
}

StuckMarker clearStuckMarker(const std::u16string& path, std::uint32_t& ownerPid) {
    ownerPid = 0;
    pi::File file = openMarkerToJudge(path);
    std::vector<std::uint8_t> bytes;
    if (file.empty() || !pi::readBounded(file, bytes)) return StuckMarker::Kept;
    MaintenanceLease lease;
    const bool parsed = parseMaintenanceLease(std::string(bytes.begin(), bytes.end()), lease);
    // Anything but Gone counts, an owner whose state is unknown included; such a marker is kept
    // unless this process's own original holds it.
    const bool handedOn = parsed && leaseOwnerLiveness(lease) != OwnerLiveness::Gone;
    if (handedOn && !leaseHeldByOwnOriginal(lease)) return StuckMarker::Kept;
    if (!deleteJudgedMarker(file, path)) return StuckMarker::Kept;
    // A deleted file can keep its name until its handle closes, so the handle goes before the
    // caller learns that the name is free.
    file.close();
    ownerPid = lease.ownerPid;
    if (handedOn) return StuckMarker::HandedOn;
    return parsed ? StuckMarker::Abandoned : StuckMarker::Unreadable;
}

}  // namespace kova::updater
