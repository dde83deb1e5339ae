/*
 * Runs an instrument's prepare and reset so that no C++ exception reaches the caller: a prepare
 * that throws answers false, and a reset that throws simply ends.
 */
#include "engine/hosting/instrument.h"

namespace kova::instruments {

bool prepareInstrumentGuarded(IInstrument& instrument, std::uint32_t sampleRate, std::uint32_t channels,
                              std::uint32_t maxBlockFrames) {
    try {
        instrument.prepare(sampleRate, channels, maxBlockFrames);
        return !instrument.isFailed();
    } catch (...) {
        return false;
    }
}

void resetInstrumentGuarded(IInstrument* instrument) {
    if (instrument == nullptr) return;
    try {
        instrument->reset();
    } catch (...) {
    }
}

}  // namespace kova::instruments
