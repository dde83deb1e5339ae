// The engine's bookkeeping for hosted plug-in state, guarded by hostedStateMutex: the digest
// of the chunk last written per instrument and per effect slot (so an unchanged chunk is not
// rewritten), and the back-off for chunks above the size cap. Capture and restore of hosted
// state work on it; the engine holds one and wraps the calls in its own engine lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/process/persistence/sha256_chunks.h"

namespace kova {

// What the last capture of one plug-in left: the digest of the chunk written and the
// back-off after a chunk above the size cap.
struct StateCaptureRecord {
    Sha256Digest digest{};
    bool valid = false;
    bool tooLargeLogged = false;
    bool tooLarge = false;
    std::uint64_t retryAfterTick = 0;
};
using InstrumentStateRecord = StateCaptureRecord;
using ChainStateRecord = StateCaptureRecord;

class HostedStateBook {
public:
    static constexpr std::uint32_t kCables = 10;
    static constexpr std::uint64_t kSizeCap = 0x20000000;  // a chunk of exactly this size is still written
    static constexpr std::uint64_t kTooLargeBackoffMs = 600000;
    static constexpr std::size_t kMaxChainRecords = 256;

    HostedStateBook();

    std::mutex hostedStateMutex;
    InstrumentStateRecord instruments[kCables];
    std::unordered_map<std::string, ChainStateRecord> chainStateRecords[kCables];
    // Cables whose plug-ins reported a state change; set by the engine's request service.
    std::atomic<std::uint32_t> instrumentStateChangedMask{0};
    std::atomic<std::uint32_t> chainStateChangedMask{0};

    // Seams the engine fills: its tick count, the session-dirty mark, and (for tests) the cap.
    std::function<std::uint64_t()> tick;
    std::function<void()> markSessionDirty;
    std::uint64_t sizeCap = kSizeCap;

    // A new instrument on the channel starts without a record (under the mutex).
    void clearInstrumentRecord(std::uint32_t cable);

    // State files that were present but could not be read at restore, with the digest of the
    // defaults the plug-in kept instead (under the mutex). A save of those same defaults leaves
    // the unread file in place; a changed state is saved and ends the hold.
    void holdUnreadState(const std::u16string& path, const Sha256Digest& defaults);
    void releaseUnreadState(const std::u16string& path);
    // True when this chunk must not be written to the path.
    bool unreadStateHeld(const std::u16string& path, bool digested, const Sha256Digest& digest);

private:
    std::unordered_map<std::u16string, Sha256Digest> unreadStates_;
};

// The key of an effect slot's record: instance id, 0x1F, type id.
std::string chainStateKey(const std::string& instanceId, const std::string& typeId);

}  // namespace kova
