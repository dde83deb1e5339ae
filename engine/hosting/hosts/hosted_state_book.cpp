/*
 * Keeps the state records that captures consult before writing; the methods take no lock
 * themselves, so callers hold hostedStateMutex.
 */
#include "engine/hosting/hosts/hosted_state_book.h"

#include "kova/platform/clock.h"

namespace kova {

HostedStateBook::HostedStateBook() : tick([] { return platform::GetTickCount64(); }) {}

void HostedStateBook::clearInstrumentRecord(std::uint32_t cable) {
    if (cable < kCables) instruments[cable] = InstrumentStateRecord{};
}

void HostedStateBook::holdUnreadState(const std::u16string& path, const Sha256Digest& defaults) {
    // An empty path names no file, so nothing is held for it.
    if (!path.empty()) unreadStates_[path] = defaults;
}

void HostedStateBook::releaseUnreadState(const std::u16string& path) { unreadStates_.erase(path); }

// Asking can end the hold: a different digest, or none, erases the entry and lets the write
// proceed.
bool HostedStateBook::unreadStateHeld(const std::u16string& path, bool digested, const Sha256Digest& digest) {
    const auto found = unreadStates_.find(path);
    if (found == unreadStates_.end()) return false;
    if (digested && found->second == digest) return true;
    unreadStates_.erase(found);
    return false;
}

std::string chainStateKey(const std::string& instanceId, const std::string& typeId) {
    return instanceId + '\x1F' + typeId;
}

}  // namespace kova
