// Any bytes as telemetry-v2.json: an accepted state writes back to a text that is read again
// to the same state, within the file's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/services/telemetry/telemetry_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TelemetryClientState state;
    if (!parseTelemetryState(data, size, state)) return 0;
    if ((state.events || state.crashes) && (!state.explicitChoice || state.choiceAtMs == 0)) std::abort();
    if (state.dumps.size() > kMaxDumpRecords) std::abort();
    const juce::String written = writeTelemetryState(state);
    TelemetryClientState again;
    if (!parseTelemetryState(written.toRawUTF8(), written.getNumBytesAsUTF8(), again)) {
        // Only unknown keys dropped by the writer may have made the file larger than the rewrite.
        std::abort();
    }
    if (writeTelemetryState(again) != written) std::abort();
    return 0;
}
