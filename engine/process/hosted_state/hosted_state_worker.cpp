/*
 * Runs the autosave loop and the calls that feed it. Producers set a flag or tick first and signal
 * the wake event after; the worker swaps the save flags to zero, saves, and puts back the bits of
 * saves that failed. Each turn waits for the nearest due time, serves requests, runs the full pass
 * if due, then writes the manifest if its changes have settled. A failed manifest is retried
 * through its tick, not through the back-off. The stop event ends the loop at either wait.
 */
#include "engine/process/hosted_state/hosted_state_worker.h"

#include <algorithm>
#include <memory>

#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/sync/sync.h"

namespace kova {
namespace p = kova::platform;

namespace {

constexpr std::uint32_t kCables = 10;
constexpr std::uint64_t kFullPassMs = 60000;
constexpr std::uint64_t kSessionDebounceMs = 750;
constexpr std::uint64_t kFirstBackoffMs = 1000;
constexpr std::uint64_t kBackoffDoublingBelowMs = 30000;
constexpr std::uint64_t kLongestBackoffMs = 60000;
// One below INFINITE, so a clamped wait still times out.
constexpr std::uint64_t kLongestWaitMs = 4294967294ull;

class SystemClock final : public StateWorkerClock {
public:
    std::uint64_t now() override { return p::GetTickCount64(); }
    p::DWORD wait(p::DWORD count, const p::HANDLE* handles, p::DWORD milliseconds) override {
        return p::WaitForMultipleObjects(count, handles, p::FALSE, milliseconds);
    }
};

// Turns an exception into false, so a throwing save is retried like a failed one and does not end
// the thread.
template <typename Save>
bool guarded(Save&& save) {
    try {
        return save();
    } catch (...) {
        return false;
    }
}

}  // namespace

StateWorkerClock& systemStateWorkerClock() {
    static SystemClock clock;
    return clock;
}

void markSessionDirty(HostedStateRequests& requests, p::HANDLE wakeEvent, std::uint64_t tick, bool restoreRunning) {
    if (restoreRunning) return;
    // Zero stands for a saved session, so a change at tick 0 would be lost if stored as it is.
    requests.sessionDirtyTick.store(tick == 0 ? 1 : tick);
    if (wakeEvent != nullptr) p::SetEvent(wakeEvent);
}

void hostedStateChanged(HostedStateRequests& requests, p::HANDLE wakeEvent, int kind, std::uint32_t cable) {
    // Kind 2 ignores the cable. For the others the range check keeps the shift within the ten mask
    // bits; cable 3 sets 0x008.
    if (kind == 2) {
        requests.saveAllRequested.store(true);
    } else if (cable < kCables) {
        (kind == 1 ? requests.instrumentSaveRequestMask : requests.chainSaveRequestMask).fetch_or(1u << cable);
    } else {
        return;
    }
    if (wakeEvent != nullptr) p::SetEvent(wakeEvent);
}

bool saveAllHostedStates(StateWorkerContext& context) {
    std::uint32_t instrumentFailed = 0;
    std::uint32_t chainFailed = 0;
    for (std::uint32_t cable = 0; cable < kCables; ++cable) {
        try {
            if (!context.engine->saveChannelInstrumentState(cable)) instrumentFailed |= 1u << cable;
        } catch (...) {
            instrumentFailed |= 1u << cable;
            logNarrow("[Engine] Instrument-state autosave threw (cable %u)\n", cable);
        }
        try {
            if (!context.engine->saveChainStates(cable)) chainFailed |= 1u << cable;
        } catch (...) {
            chainFailed |= 1u << cable;
            logNarrow("[Engine] Plugin-chain autosave threw (cable %u)\n", cable);
        }
    }
    if (instrumentFailed == 0 && chainFailed == 0) return true;
    logNarrow(
        "[Engine] Hosted-plugin state could not be saved (instrument cables 0x%03x, effect cables 0x%03x); retrying "
        "those only\n",
        instrumentFailed, chainFailed);
    // fetch_or keeps requests that producers added during the pass; a plain store would drop them.
    context.instrumentSaveRequestMask->fetch_or(instrumentFailed);
    context.chainSaveRequestMask->fetch_or(chainFailed);
    return false;
}

p::DWORD hostedStateWorkerMain(StateWorkerContext* raw) {
    const std::unique_ptr<StateWorkerContext> context(raw);
    StateWorkerClock& clock = context->clock != nullptr ? *context->clock : systemStateWorkerClock();
    std::uint64_t deadline = clock.now() + kFullPassMs;
    std::uint64_t backoff = kFirstBackoffMs;
    // The stop event comes first because the wait reports the lowest signalled index, so stopping
    // wins over a pending wake.
    const p::HANDLE handles[2] = {context->stopEvent, context->wakeEvent};
    for (;;) {
        std::uint64_t now = clock.now();
        std::uint64_t waitMs = deadline > now ? deadline - now : 0;
        if (const std::uint64_t tick = context->sessionDirtyTick->load()) {
            // Each newer change moves the due time. With tick 1000 and now 1200, due is 1750 and
            // the wait at most 550 ms. Ticks must come from the same time base as the worker's
            // clock.
            const std::uint64_t due = tick + kSessionDebounceMs;
            waitMs = std::min(waitMs, due > now ? due - now : 0);
        }
        waitMs = std::min(waitMs, kLongestWaitMs);
        bool failed = false;
        const p::DWORD woke = clock.wait(2, handles, static_cast<p::DWORD>(waitMs));
        if (woke == p::WAIT_OBJECT_0) break;
        if (woke == p::WAIT_OBJECT_0 + 1) {
            // The flags are cleared before saving, so a change reported during a save sets its
            // flag again and is served on a later turn.
            const bool all = context->saveAllRequested->exchange(false);
            const std::uint32_t instruments = context->instrumentSaveRequestMask->exchange(0);
            const std::uint32_t chains = context->chainSaveRequestMask->exchange(0);
            if (all) {
                failed = !saveAllHostedStates(*context);
            } else {
                std::uint32_t instrumentFailed = 0;
                std::uint32_t chainFailed = 0;
                for (std::uint32_t cable = 0; cable < kCables; ++cable) {
                    const std::uint32_t bit = 1u << cable;
                    if ((instruments & bit) != 0 &&
                        !guarded([&] { return context->engine->saveChannelInstrumentState(cable); })) {
                        instrumentFailed |= bit;
                    }
                    if ((chains & bit) != 0 && !guarded([&] { return context->engine->saveChainStates(cable); })) {
                        chainFailed |= bit;
                    }
                }
                context->instrumentSaveRequestMask->fetch_or(instrumentFailed);
                context->chainSaveRequestMask->fetch_or(chainFailed);
                failed = instrumentFailed != 0 || chainFailed != 0;
            }
        } else if (woke != p::WAIT_TIMEOUT) {
            logNarrow("[Engine] Hosted-plugin state worker wait failed: %lu\n",
                      static_cast<unsigned long>(p::GetLastError()));
            // A failed wait does not tell what was signalled, so everything is requested, and the
            // back-off below keeps the loop from spinning.
            context->saveAllRequested->store(true);
            failed = true;
        }
        now = clock.now();
        if (now >= deadline) {
            if (!saveAllHostedStates(*context)) failed = true;
            deadline = now + kFullPassMs;
        }
        if (std::uint64_t tick = context->sessionDirtyTick->load(); tick != 0 && tick + kSessionDebounceMs <= now) {
            const bool saved = guarded([&] { return context->engine->saveSessionManifest(); });
            // Writes only if the tick is still the one loaded, so a change made during the save
            // stays dirty. A failed save sets the tick to now, which delays the retry by another
            // 750 ms.
            context->sessionDirtyTick->compare_exchange_strong(tick, saved ? 0 : now);
        }
        if (failed) {
            // Only the stop event is waited on here, so new requests cannot cut the back-off
            // short.
            if (clock.wait(1, handles, static_cast<p::DWORD>(backoff)) == p::WAIT_OBJECT_0) break;
            // The first wait may have used up the auto-reset event, so it is set again to make the
            // next turn pick up the restored bits.
            p::SetEvent(context->wakeEvent);
            // Repeated failures wait 1000, 2000, 4000, 8000, 16000, 32000 and then 60000 ms.
            backoff = backoff < kBackoffDoublingBelowMs ? backoff * 2 : kLongestBackoffMs;
        } else {
            backoff = kFirstBackoffMs;
        }
    }
    return 0;
}

}  // namespace kova
