#include "engine/hosting/instruments/instrument.h"

#include "engine/hosting/hosts/fault_guard.h"

namespace kova::instruments {

bool prepareInstrumentGuarded(IInstrument& instrument, std::uint32_t sampleRate, std::uint32_t channels,
                              std::uint32_t maxBlockFrames) {
    // A fault or a throw inside the instrument refuses it; an overflow that cannot be
    // re-armed ends the process inside the guard.
    const GuardedOutcome outcome = runGuarded([&] { instrument.prepare(sampleRate, channels, maxBlockFrames); });
    return outcome.completed && !instrument.isFailed();
}

void resetInstrumentGuarded(IInstrument* instrument) {
    if (instrument == nullptr) return;
    runGuarded([instrument] { instrument->reset(); });
}

}  // namespace kova::instruments
