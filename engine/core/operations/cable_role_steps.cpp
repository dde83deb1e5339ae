/*
 * Small per-cable steps that take the driver's playback stream away or back, create the effect
 * chain, and reset instrument or input fields. Apart from the shared count of mapped cables, the
 * shown steps write only the given cable's entries. No step checks the index, so callers pass one
 * below kCables.
 */
#include "engine/core/operations/cable_role_steps.h"

#include "engine/core/device_layer.h"
#include "engine/core/engine_lifecycle.h"
#include "engine/driver/cable_shared_header.h"
#include "engine/driver/shared_fields.h"

namespace kova {

void unmarkDriverStream(Engine::Impl& s, std::uint32_t cable) {
    // The exchange lets one call per mapping reach the decrement; a repeated call finds false and
    // leaves the count alone.
    if (!s.cableMapped[cable].exchange(false)) return;
    std::uint32_t count = s.mappedCableCount.load();
    // Stopping at zero keeps the unsigned count from wrapping, and a failed exchange reloads it
    // for another try.
    while (count > 0 && !s.mappedCableCount.compare_exchange_weak(count, count - 1)) {
    }
}

void adoptDriverStreamIfPublished(Engine::Impl& s, std::uint32_t cable) {
    const CableSharedHeader* header = s.devices->cableHeader(cable);
    if (header != nullptr && SharedFields::load(header->magic) == kCableMagic && !s.cableMapped[cable].load()) {
        adoptCableStream(s, cable, header);
    }
}

void ensureChain(Engine::Impl& s, std::uint32_t cable) {
    if (!s.chains[cable]) s.chains[cable] = std::make_unique<PluginChain>(cable);
}

void clearInstrumentIdentity(Engine::Impl& s, std::uint32_t cable) {
    s.liveInstrumentPath[cable].clear();
    s.liveInstrumentClassUid[cable].clear();
    s.rememberedInstrumentFormat[cable].clear();
    s.rememberedInstrumentPath[cable].clear();
    s.rememberedInstrumentClassUid[cable].clear();
    s.midiDeviceName[cable].clear();
    s.midiDeviceInterface[cable].clear();
    s.midiDeviceIndex[cable] = -1;
    s.midiChannelFilter[cable] = -1;
    s.instrumentEnabled[cable] = true;
}

void markInputChannel(Engine::Impl& s, std::uint32_t cable) {
    s.cableKind[cable].store(CableKind::InputChannel);
    // With rate 0 the graph build adds no source converter for an input channel.
    s.cableRate[cable].store(0);
    s.cableChannels[cable].store(0);
    s.inputDeviceId[cable].clear();
}

}  // namespace kova
