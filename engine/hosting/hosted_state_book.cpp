/*
 * Starts the book on the system tick count, clears instrument records by cable and builds chain
 * state keys.
 */
#include "engine/hosting/hosted_state_book.h"

#include "kova/platform/clock.h"

namespace kova {

HostedStateBook::HostedStateBook() : tick([] { return platform::GetTickCount64(); }) {}

void HostedStateBook::clearInstrumentRecord(std::uint32_t cable) {
    if (cable < kCables) instruments[cable] = InstrumentStateRecord{};
}

std::string chainStateKey(const std::string& instanceId, const std::string& typeId) {
    // The separator keeps "ab" + "c" distinct from "a" + "bc".
    return instanceId + '\x1F' + typeId;
}

}  // namespace kova
